#pragma once

// What every device kernel of the backend builds on. The kernels live in the
// namespace ggml_cuda_kernels; their launchers (ggml_cuda_op_*) call them.
//
// Device arithmetic is single precision with subnormals flushed to zero and
// approximate division, reciprocal, reciprocal square root and base-2
// exponential: the build sets -ftz=true -prec-div=false -prec-sqrt=false, and
// the helpers below name the intrinsics where a kernel relies on them.

#include <cuda_fp16.h>
#include <cuda_runtime.h>

#include "kernels/reduce.cuh"

namespace ggml_cuda_kernels {

// a / b, approximate (__fdividef)
static __device__ __forceinline__ float fast_div(float a, float b) {
    return __fdividef(a, b);
}

// 1 / x, approximate
static __device__ __forceinline__ float fast_rcp(float x) {
    return __fdividef(1.0f, x);
}

// 1 / sqrt(x), approximate
static __device__ __forceinline__ float fast_rsqrt(float x) {
    return rsqrtf(x);
}

// 2^x, approximate (flushes subnormal results to zero)
static __device__ __forceinline__ float fast_exp2(float x) {
    return exp2f(x);
}

// Sum over the 32 lanes of a warp; every lane gets the total.
static __device__ __forceinline__ float warp_reduce_sum(float x) {
    warp_reduce(device_threads{ WARP_SIZE }, x, reduce_add());
    return x;
}

// Largest value over the 32 lanes of a warp; every lane gets it.
static __device__ __forceinline__ float warp_reduce_max(float x) {
    warp_reduce(device_threads{ WARP_SIZE }, x, reduce_max());
    return x;
}

} // namespace ggml_cuda_kernels
