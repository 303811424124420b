// Soft-max, im2col, pad, upscale and concat. The thread bodies are
// kernels/softmax.cuh and kernels/spatial.cuh, shared with the host tests.

#include "ops/ops.cuh"
#include "kernels/common.cuh"
#include "kernels/softmax.cuh"
#include "kernels/spatial.cuh"

#include <cmath>

namespace ggml_cuda_kernels {

// one block per row; the passes of a thread are kernels/softmax.cuh
static __global__ void soft_max_f32(const float * x, const float * mask, float * dst, const int64_t ncols,
                                    const int64_t mask_rows, const float scale) {
    __shared__ float buf[WARP_SIZE];
    const int tid = threadIdx.x;
    const int block_size = blockDim.x;
    const int warp_id = tid / WARP_SIZE;
    const int lane_id = tid % WARP_SIZE;
    const int64_t rowx = blockIdx.x;
    const int64_t rowy = rowx % mask_rows;
    const float * xr = x + rowx * ncols;
    const float * mr = mask ? mask + rowy * ncols : nullptr;
    float * dr = dst + rowx * ncols;

    float max_val = warp_reduce_max(soft_max_thread_max(xr, mr, ncols, scale, tid, block_size));
    if (block_size > WARP_SIZE) {
        if (warp_id == 0) {
            buf[lane_id] = -INFINITY;
        }
        __syncthreads();
        if (lane_id == 0) {
            buf[warp_id] = max_val;
        }
        __syncthreads();
        max_val = warp_reduce_max(buf[lane_id]);
        __syncthreads();
    }

    float sum = warp_reduce_sum(soft_max_thread_exp(xr, mr, dr, ncols, scale, max_val, tid, block_size));
    if (block_size > WARP_SIZE) {
        if (warp_id == 0) {
            buf[lane_id] = 0.0f;
        }
        __syncthreads();
        if (lane_id == 0) {
            buf[warp_id] = sum;
        }
        __syncthreads();
        sum = warp_reduce_sum(buf[lane_id]);
    }

    soft_max_thread_scale(dr, ncols, soft_max_inv_sum(sum), tid, block_size);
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
    const int64_t ncols = src0->ne[0];
    const int64_t nrows = ggml_nrows(src0);
    const int64_t mask_rows = src1 ? ggml_nrows(src1) : 1;
    const float scale = ggml_cuda_param_f32(dst, 0);
    if (ncols == 0 || nrows == 0 || mask_rows == 0) {
        return;
    }
    const int threads = ggml_cuda_soft_max_threads(ncols);
    soft_max_f32<<<(unsigned) nrows, threads, 0, main_stream>>>(src0_ddf, src1 ? src1_ddf : nullptr, dst_ddf, ncols,
                                                                mask_rows, scale);
}

void ggml_cuda_op_im2col(const struct ggml_tensor * src0, const struct ggml_tensor * src1, struct ggml_tensor * dst,
                         const float * src0_ddf, const float * src1_ddf, float * dst_ddf, cudaStream_t main_stream) {
    GGML_ASSERT(src0->type == GGML_TYPE_F16);
    GGML_ASSERT(src1->type == GGML_TYPE_F32);
    GGML_ASSERT(dst->type == GGML_TYPE_F16);

    const bool is_2D = ggml_cuda_param_i32(dst, 6) == 1;
    size_t nb1[4];
    ggml_cuda_operand_nb(src1, nb1);

    im2col_args a;
    a.s0 = ggml_cuda_param_i32(dst, 0);
    a.s1 = ggml_cuda_param_i32(dst, 1);
    a.p0 = ggml_cuda_param_i32(dst, 2);
    a.p1 = ggml_cuda_param_i32(dst, 3);
    a.d0 = ggml_cuda_param_i32(dst, 4);
    a.d1 = ggml_cuda_param_i32(dst, 5);
    a.N  = is_2D ? src1->ne[3] : src1->ne[2];
    a.IC = is_2D ? src1->ne[2] : src1->ne[1];
    a.IH = is_2D ? src1->ne[1] : 1;
    a.IW = src1->ne[0];
    a.KH = is_2D ? src0->ne[1] : 1;
    a.KW = src0->ne[0];
    a.OH = is_2D ? dst->ne[2] : 1;
    a.OW = dst->ne[1];
    a.batch_stride   = (int64_t) ((is_2D ? nb1[3] : nb1[2]) / sizeof(float));
    a.channel_stride = (int64_t) ((is_2D ? nb1[2] : nb1[1]) / sizeof(float));
    a.row_stride     = (int64_t) (nb1[1] / sizeof(float));

    const int64_t n = a.OW * a.KW * a.KH;
    if (n == 0 || a.OH == 0 || a.IC == 0 || a.N == 0) {
        return;
    }
    const dim3 grid((unsigned) ((n + 255) / 256), ggml_cuda_grid_cap(a.OH), ggml_cuda_grid_cap(a.IC * a.N));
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
