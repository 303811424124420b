// Rotary position embedding (ROPE), the ALiBi bias (ALIBI) and windowed
// accumulation (ACC).
//
// The RoPE pair rotation itself is kernels/rope.cuh, shared with the host
// tests that hold it to the CPU kernel.

#include "ops/ops.cuh"
#include "kernels/common.cuh"
#include "kernels/rope.cuh"

#include <cmath>

namespace ggml_cuda_kernels {

// grid (rows, pair blocks), block (1, 256); pair blocks beyond the capped
// grid are looped
template <bool neox, typename T>
static __global__ void rope(const T * x, T * dst, const int32_t * pos, const rope_args a) {
    const int64_t row = blockIdx.x;
    for (int64_t t = (int64_t) blockIdx.y * blockDim.y + threadIdx.y; 2 * t < a.ne00; t += (int64_t) blockDim.y * gridDim.y) {
        rope_pair<neox>(x, dst, pos, a, row, t);
    }
}

static __global__ void alibi_f32(const float * x, float * dst, const int64_t ncols, const int64_t k_rows,
                                 const int64_t nrows, const int n_heads_log2_floor, const float m0, const float m1) {
    const int64_t col = (int64_t) blockIdx.x * blockDim.x + threadIdx.x;
    if (col >= ncols) {
        return;
    }
    for (int64_t row = blockIdx.y; row < nrows; row += gridDim.y) {
        const int64_t k = row / k_rows;
        const float m_k = k < n_heads_log2_floor ? powf(m0, (float) (k + 1))
                                                 : powf(m1, (float) (2 * (k - n_heads_log2_floor) + 1));
        const int64_t i = row * ncols + col;
        dst[i] = __fadd_rn(__fmul_rn((float) col, m_k), x[i]);
    }
}

static __global__ void acc_f32(const float * x, const float * y, float * dst, const int64_t ne, const int64_t ne10,
                               const int64_t ne11, const int64_t ne12, const int64_t nb1, const int64_t nb2,
                               const int64_t offset) {
    const int64_t i = (int64_t) blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= ne) {
        return;
    }
    const int64_t j  = i - offset;
    const int64_t oz = j >= 0 ? j / nb2 : -1;
    const int64_t oy = j >= 0 ? (j - oz * nb2) / nb1 : -1;
    const int64_t ox = j >= 0 ? j % nb1 : -1;
    if (j >= 0 && ox < ne10 && oy < ne11 && oz < ne12) {
        dst[i] = x[i] + y[(oz * ne11 + oy) * ne10 + ox];
    } else {
        dst[i] = x[i];
    }
}

} // namespace ggml_cuda_kernels

using namespace ggml_cuda_kernels;

void ggml_cuda_op_rope(const struct ggml_tensor * src0, const struct ggml_tensor * src1, struct ggml_tensor * dst,
                       const float * src0_ddf, const float * src1_ddf, float * dst_ddf, cudaStream_t main_stream) {
    GGML_ASSERT(src0->type == GGML_TYPE_F32 || src0->type == GGML_TYPE_F16);
    GGML_ASSERT(dst->type == GGML_TYPE_F32 || dst->type == GGML_TYPE_F16);
    GGML_ASSERT(src0->type == dst->type);

    const int64_t ne00 = src0->ne[0];
    const int64_t ne2  = dst->ne[2];
    const int64_t nrows = ggml_nrows(src0);

    const int n_dims     = ggml_cuda_param_i32(dst, 1);
    const int mode       = ggml_cuda_param_i32(dst, 2);

    // every row takes its position from src1, whatever bit 0 of mode says
    GGML_ASSERT(src1 != nullptr && src1->type == GGML_TYPE_I32);
    GGML_ASSERT(src1->ne[0] >= ne2);
    GGML_ASSERT(n_dims >= 0 && n_dims <= ne00 && n_dims % 2 == 0);

    const bool is_glm  = (mode & 4) != 0;
    const bool is_neox = (mode & 2) != 0;
    GGML_ASSERT(!is_glm); // the GLM layout has no GPU kernel
    const int64_t ncols = ne00;
    GGML_ASSERT(ncols % 2 == 0);

    const rope_args a = rope_args_of(dst);

    if (ne00 == 0 || nrows == 0) {
        return;
    }
    const int32_t * pos = (const int32_t *) src1_ddf;
    const dim3 block(1, 256, 1);
    const dim3 grid((unsigned) nrows, ggml_cuda_grid_cap((ne00 + 511) / 512), 1);
    if (src0->type == GGML_TYPE_F32) {
        if (is_neox) {
            rope<true><<<grid, block, 0, main_stream>>>(src0_ddf, dst_ddf, pos, a);
        } else {
            rope<false><<<grid, block, 0, main_stream>>>(src0_ddf, dst_ddf, pos, a);
        }
    } else {
        const half * x = (const half *) src0_ddf;
        half * y = (half *) dst_ddf;
        if (is_neox) {
            rope<true><<<grid, block, 0, main_stream>>>(x, y, pos, a);
        } else {
            rope<false><<<grid, block, 0, main_stream>>>(x, y, pos, a);
        }
    }
}

void ggml_cuda_op_alibi(const struct ggml_tensor * src0, const struct ggml_tensor * src1, struct ggml_tensor * dst,
                        const float * src0_ddf, const float * src1_ddf, float * dst_ddf, cudaStream_t main_stream) {
    GGML_ASSERT(src0->type == GGML_TYPE_F32);
    GGML_ASSERT(dst->type == GGML_TYPE_F32);
    const int64_t ne00 = src0->ne[0];
    const int64_t ne01 = src0->ne[1];
    const int64_t ne02 = src0->ne[2];
    const int64_t nrows = ggml_nrows(src0);
    const int n_head = ggml_cuda_param_i32(dst, 1);
    const float max_bias = ggml_cuda_param_f32(dst, 2);
    GGML_ASSERT(n_head == ne02);
    if (n_head <= 0 || ne00 == 0 || ne01 == 0) {
        return;
    }
    const int n_heads_log2_floor = 1 << (int) floor(log2(n_head));
    const float m0 = powf(2.0f, -(max_bias) / n_heads_log2_floor);
    const float m1 = powf(2.0f, -(max_bias / 2.0f) / n_heads_log2_floor);
    const dim3 grid((unsigned) ((ne00 + 31) / 32), ggml_cuda_grid_cap(nrows), 1);
    alibi_f32<<<grid, 32, 0, main_stream>>>(src0_ddf, dst_ddf, ne00, ne01, nrows, n_heads_log2_floor, m0, m1);
}

void ggml_cuda_op_acc(const struct ggml_tensor * src0, const struct ggml_tensor * src1, struct ggml_tensor * dst,
                      const float * src0_ddf, const float * src1_ddf, float * dst_ddf, cudaStream_t main_stream) {
    GGML_ASSERT(src0->type == GGML_TYPE_F32);
    GGML_ASSERT(src1->type == GGML_TYPE_F32);
    GGML_ASSERT(dst->type == GGML_TYPE_F32);
    GGML_ASSERT(dst->ne[3] == 1);
    const int64_t nb1    = ggml_cuda_param_i32(dst, 0) / 4;
    const int64_t nb2    = ggml_cuda_param_i32(dst, 1) / 4;
    const int64_t offset = ggml_cuda_param_i32(dst, 3) / 4;
    const int64_t ne = ggml_nelements(dst);
    if (ne == 0) {
        return;
    }
    GGML_ASSERT(nb1 > 0 && nb2 > 0);
    acc_f32<<<(unsigned) ((ne + 255) / 256), 256, 0, main_stream>>>(src0_ddf, src1_ddf, dst_ddf, ne, src1->ne[0], src1->ne[1],
                                                                    src1->ne[2], nb1, nb2, offset);
}
