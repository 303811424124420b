// A kernel that shows the device arithmetic the backend is built with.

#include "device-arith.h"
#include "kernels/common.cuh"

#include <cuda_runtime.h>

static __global__ void qv_test_arith_kernel(float * out, float subnormal, float three) {
    out[0] = subnormal * 1.0f;                            // flushed to zero
    out[1] = ggml_cuda_kernels::fast_div(1.0f, three);
    out[2] = ggml_cuda_kernels::fast_rsqrt(4.0f);
    out[3] = ggml_cuda_kernels::fast_exp2(-130.0f);       // a subnormal result, flushed
    out[4] = ggml_cuda_kernels::warp_reduce_sum((float) threadIdx.x); // every lane writes the same values
}

bool qv_test_device_arith(float out[5]) {
    float * d = nullptr;
    if (cudaMalloc((void **) &d, 5 * sizeof(float)) != cudaSuccess) {
        return false;
    }
    qv_test_arith_kernel<<<1, 32>>>(d, 1e-40f, 3.0f);
    const bool ok = cudaGetLastError() == cudaSuccess &&
                    cudaMemcpy(out, d, 5 * sizeof(float), cudaMemcpyDeviceToHost) == cudaSuccess;
    cudaFree(d);
    return ok;
}
