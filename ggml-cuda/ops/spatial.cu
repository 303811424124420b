// Soft-max, im2col, pad, upscale and concat.

#include "ops/ops.cuh"
#include "kernels/common.cuh"

#include <cmath>

namespace ggml_cuda_kernels {

// one block per row. A value of -infinity contributes 0, as on the CPU; a row
// with no finite value then sums to 0 and, as there, every result is 0 times
// an infinite reciprocal (NaN).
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

    float max_val = -INFINITY;
    for (int64_t col = tid; col < ncols; col += block_size) {
        const float v = __fmul_rn(xr[col], scale) + (mr ? mr[col] : 0.0f);
        max_val = fmaxf(max_val, v);
    }
    max_val = warp_reduce_max(max_val);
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

    float sum = 0.0f;
    for (int64_t col = tid; col < ncols; col += block_size) {
        const float v = __fmul_rn(xr[col], scale) + (mr ? mr[col] : 0.0f);
        const float e = v == -INFINITY ? 0.0f : expf(v - max_val);
        dr[col] = e;
        sum += e;
    }
    sum = warp_reduce_sum(sum);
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

    const float inv_sum = sum == 0.0f ? INFINITY : fast_rcp(sum);
    for (int64_t col = tid; col < ncols; col += block_size) {
        dr[col] *= inv_sum;
    }
}

struct im2col_args {
    int64_t batch_stride, channel_stride, row_stride; // of the image, in floats
    int64_t IW, IH, OW, OH, KW, KH, IC, N;
    int s0, s1, p0, p1, d0, d1;
};

// x: kernel position and output column; y: output row; z: image and channel
static __global__ void im2col_f32_f16(const float * x, half * dst, const im2col_args a) {
    const int64_t i = (int64_t) blockIdx.x * blockDim.x + threadIdx.x;
    const int64_t n = a.OW * a.KW * a.KH;
    if (i >= n) {
        return;
    }
    const int64_t ow = i % a.OW;
    const int64_t kx = (i / a.OW) % a.KW;
    const int64_t ky = i / (a.OW * a.KW);
    const int64_t CHW = a.IC * a.KH * a.KW;
    for (int64_t oh = blockIdx.y; oh < a.OH; oh += gridDim.y) {
        for (int64_t z = blockIdx.z; z < a.IC * a.N; z += gridDim.z) {
            const int64_t in = z / a.IC;
            const int64_t ic = z % a.IC;
            const int64_t iiw = ow * a.s0 + kx * a.d0 - a.p0;
            const int64_t iih = oh * a.s1 + ky * a.d1 - a.p1;
            const int64_t o = (in * a.OH * a.OW + oh * a.OW + ow) * CHW + (ic * a.KH + ky) * a.KW + kx;
            if (iih < 0 || iih >= a.IH || iiw < 0 || iiw >= a.IW) {
                dst[o] = __float2half_rn(0.0f);
            } else {
                dst[o] = __float2half_rn(x[in * a.batch_stride + ic * a.channel_stride + iih * a.row_stride + iiw]);
            }
        }
    }
}

static __global__ void pad_f32(const float * x, float * dst, const int64_t ne0, const int64_t ne1, const int64_t ne2,
                               const int64_t ne00, const int64_t ne01, const int64_t ne02) {
    const int64_t i0 = (int64_t) blockIdx.x * blockDim.x + threadIdx.x;
    if (i0 >= ne0) {
        return;
    }
    for (int64_t i2 = blockIdx.z; i2 < ne2; i2 += gridDim.z) {
        for (int64_t i1 = blockIdx.y; i1 < ne1; i1 += gridDim.y) {
            const int64_t o = i0 + i1 * ne0 + i2 * ne0 * ne1;
            dst[o] = (i0 < ne00 && i1 < ne01 && i2 < ne02) ? x[i0 + i1 * ne00 + i2 * ne00 * ne01] : 0.0f;
        }
    }
}

static __global__ void upscale_f32(const float * x, float * dst, const int64_t ne00, const int64_t ne01,
                                   const int64_t ne02, const int sf) {
    const int64_t ne0 = ne00 * sf;
    const int64_t ne1 = ne01 * sf;
    const int64_t i0 = (int64_t) blockIdx.x * blockDim.x + threadIdx.x;
    if (i0 >= ne0) {
        return;
    }
    for (int64_t i2 = blockIdx.z; i2 < ne02; i2 += gridDim.z) {
        for (int64_t i1 = blockIdx.y; i1 < ne1; i1 += gridDim.y) {
            dst[i0 + (i1 + i2 * ne1) * ne0] = x[i0 / sf + (i1 / sf) * ne00 + i2 * ne00 * ne01];
        }
    }
}

static __global__ void concat_f32(const float * x, const float * y, float * dst, const int64_t ne0, const int64_t ne1,
                                  const int64_t ne2, const int64_t ne02) {
    const int64_t i0 = (int64_t) blockIdx.x * blockDim.x + threadIdx.x;
    if (i0 >= ne0) {
        return;
    }
    for (int64_t i2 = blockIdx.z; i2 < ne2; i2 += gridDim.z) {
        for (int64_t i1 = blockIdx.y; i1 < ne1; i1 += gridDim.y) {
            const int64_t o = i0 + i1 * ne0 + i2 * ne0 * ne1;
            dst[o] = i2 < ne02 ? x[o] : y[i0 + i1 * ne0 + (i2 - ne02) * ne0 * ne1];
        }
    }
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
