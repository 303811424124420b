// Soft-max, im2col, pad, upscale and concat. The thread bodies are
// kernels/softmax.cuh and kernels/spatial.cuh, shared with the host tests.

#include "ops/ops.cuh"
#include "kernels/common.cuh"
#include "kernels/softmax.cuh"
#include "kernels/spatial.cuh"

#include <cmath>

namespace ggml_cuda_kernels {

// one block per row (kernels/softmax.cuh)
static __global__ void soft_max_f32(const float * x, const float * mask, float * dst, const soft_max_args a) {
    __shared__ float buf[WARP_SIZE];
    soft_max_block(device_threads{ (int) blockDim.x }, x, mask, dst, a, blockIdx.x, buf);
}

// x: kernel position and output column; y: output row; z: image and channel
static __global__ void im2col_f32_f16(const float * x, half * dst, const im2col_args a) {
    im2col_thread(x, dst, a, (int64_t) blockIdx.x * blockDim.x + threadIdx.x, blockIdx.y, gridDim.y, blockIdx.z,
                  gridDim.z);
}

static __global__ void pad_f32(const float * x, float * dst, const int64_t ne0, const int64_t ne1, const int64_t ne2,
                               const int64_t ne00, const int64_t ne01, const int64_t ne02) {
    pad_thread(x, dst, ne0, ne1, ne2, ne00, ne01, ne02, (int64_t) blockIdx.x * blockDim.x + threadIdx.x, blockIdx.y,
               gridDim.y, blockIdx.z, gridDim.z);
}

static __global__ void upscale_f32(const float * x, float * dst, const int64_t ne00, const int64_t ne01,
                                   const int64_t ne02, const int sf) {
    upscale_thread(x, dst, ne00, ne01, ne02, sf, (int64_t) blockIdx.x * blockDim.x + threadIdx.x, blockIdx.y,
                   gridDim.y, blockIdx.z, gridDim.z);
}

static __global__ void concat_f32(const float * x, const float * y, float * dst, const int64_t ne0, const int64_t ne1,
                                  const int64_t ne2, const int64_t ne02) {
    concat_thread(x, y, dst, ne0, ne1, ne2, ne02, (int64_t) blockIdx.x * blockDim.x + threadIdx.x, blockIdx.y,
                  gridDim.y, blockIdx.z, gridDim.z);
}

} // namespace ggml_cuda_kernels

using namespace ggml_cuda_kernels;

void ggml_cuda_op_soft_max(const struct ggml_tensor * src0, const struct ggml_tensor * src1, struct ggml_tensor * dst,
                           const float * src0_ddf, const float * src1_ddf, float * dst_ddf, cudaStream_t main_stream) {
    GGML_ASSERT(src0->type == GGML_TYPE_F32);
    GGML_ASSERT(dst->type == GGML_TYPE_F32);
    GGML_ASSERT(!src1 || src1->type == GGML_TYPE_F32);
    const soft_max_args a = soft_max_args_of(src0, src1, dst);
    if (a.ncols == 0 || a.nrows == 0 || a.mask_rows == 0) {
        return;
    }
    soft_max_f32<<<(unsigned) a.nrows, a.threads, 0, main_stream>>>(src0_ddf, src1 ? src1_ddf : nullptr, dst_ddf, a);
}

void ggml_cuda_op_im2col(const struct ggml_tensor * src0, const struct ggml_tensor * src1, struct ggml_tensor * dst,
                         const float * src0_ddf, const float * src1_ddf, float * dst_ddf, cudaStream_t main_stream) {
    GGML_ASSERT(src0->type == GGML_TYPE_F16);
    GGML_ASSERT(src1->type == GGML_TYPE_F32);
    GGML_ASSERT(dst->type == GGML_TYPE_F16);

    const im2col_args a = im2col_args_of(src0, src1, dst);
    int64_t ext[3];
    im2col_extents(a, ext);
    if (ext[0] == 0 || ext[1] == 0 || ext[2] == 0) {
        return;
    }
    const dim3 grid((unsigned) ((ext[0] + 255) / 256), ggml_cuda_grid_cap(ext[1]), ggml_cuda_grid_cap(ext[2]));
    im2col_f32_f16<<<grid, 256, 0, main_stream>>>(src1_ddf, (half *) dst_ddf, a);
}

void ggml_cuda_op_pad(const struct ggml_tensor * src0, const struct ggml_tensor * src1, struct ggml_tensor * dst,
                      const float * src0_ddf, const float * src1_ddf, float * dst_ddf, cudaStream_t main_stream) {
    GGML_ASSERT(src0->type == GGML_TYPE_F32);
    GGML_ASSERT(dst->type == GGML_TYPE_F32);
    GGML_ASSERT(src0->ne[3] == 1 && dst->ne[3] == 1);
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2];
    if (ne0 == 0 || ne1 == 0 || ne2 == 0) {
        return;
    }
    const dim3 grid((unsigned) ((ne0 + 255) / 256), ggml_cuda_grid_cap(ne1), ggml_cuda_grid_cap(ne2));
    pad_f32<<<grid, 256, 0, main_stream>>>(src0_ddf, dst_ddf, ne0, ne1, ne2, src0->ne[0], src0->ne[1], src0->ne[2]);
}

void ggml_cuda_op_upscale(const struct ggml_tensor * src0, const struct ggml_tensor * src1, struct ggml_tensor * dst,
                          const float * src0_ddf, const float * src1_ddf, float * dst_ddf, cudaStream_t main_stream) {
    GGML_ASSERT(src0->type == GGML_TYPE_F32);
    GGML_ASSERT(dst->type == GGML_TYPE_F32);
    GGML_ASSERT(src0->ne[3] == 1 && dst->ne[3] == 1);
    const int sf = ggml_cuda_param_i32(dst, 0);
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2];
    if (sf <= 0 || ne00 == 0 || ne01 == 0 || ne02 == 0) {
        return;
    }
    const dim3 grid((unsigned) ((sf * ne00 + 255) / 256), ggml_cuda_grid_cap(sf * ne01), ggml_cuda_grid_cap(ne02));
    upscale_f32<<<grid, 256, 0, main_stream>>>(src0_ddf, dst_ddf, ne00, ne01, ne02, sf);
}

void ggml_cuda_op_concat(const struct ggml_tensor * src0, const struct ggml_tensor * src1, struct ggml_tensor * dst,
                         const float * src0_ddf, const float * src1_ddf, float * dst_ddf, cudaStream_t main_stream) {
    GGML_ASSERT(src0->type == GGML_TYPE_F32);
    GGML_ASSERT(src1->type == GGML_TYPE_F32);
    GGML_ASSERT(dst->type == GGML_TYPE_F32);
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2];
    if (ne0 == 0 || ne1 == 0 || ne2 == 0) {
        return;
    }
    size_t nb0[4], nb1[4], nbd[4];
    ggml_cuda_operand_nb(src0, nb0);
    ggml_cuda_operand_nb(src1, nb1);
    ggml_cuda_operand_nb(dst, nbd);
    const dim3 grid((unsigned) ((ne0 + 255) / 256), ggml_cuda_grid_cap(ne1), ggml_cuda_grid_cap(ne2));
    for (int64_t i3 = 0; i3 < dst->ne[3]; i3++) {
        concat_f32<<<grid, 256, 0, main_stream>>>(src0_ddf + i3 * (nb0[3] / 4), src1_ddf + i3 * (nb1[3] / 4),
                                                  dst_ddf + i3 * (nbd[3] / 4), ne0, ne1, ne2, src0->ne[2]);
    }
}
