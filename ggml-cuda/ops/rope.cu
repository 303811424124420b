// Rotary position embedding (ROPE), the ALiBi bias (ALIBI) and windowed
// accumulation (ACC).
//
// The RoPE pair rotation itself is kernels/rope.cuh, and the ALiBi and ACC
// elements are kernels/acc-alibi.cuh, shared with the host tests that hold
// them to the CPU kernels.

#include "ops/ops.cuh"
#include "kernels/common.cuh"
#include "kernels/rope.cuh"
#include "kernels/acc-alibi.cuh"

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

static __global__ void alibi_f32(const float * x, float * dst, const int64_t nrows, const alibi_args a) {
    const int64_t col = (int64_t) blockIdx.x * blockDim.x + threadIdx.x;
    if (col >= a.ncols) {
        return;
    }
    for (int64_t row = blockIdx.y; row < nrows; row += gridDim.y) {
        alibi_element(x, dst, a, col, row);
    }
}

static __global__ void acc_f32(const float * x, const float * y, float * dst, const acc_args a) {
    acc_element(x, y, dst, a, (int64_t) blockIdx.x * blockDim.x + threadIdx.x);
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
    const alibi_args a = alibi_args_of(ne00, ne01, n_head, max_bias);
    const dim3 grid((unsigned) ((ne00 + 31) / 32), ggml_cuda_grid_cap(nrows), 1);
    alibi_f32<<<grid, 32, 0, main_stream>>>(src0_ddf, dst_ddf, nrows, a);
}

void ggml_cuda_op_acc(const struct ggml_tensor * src0, const struct ggml_tensor * src1, struct ggml_tensor * dst,
                      const float * src0_ddf, const float * src1_ddf, float * dst_ddf, cudaStream_t main_stream) {
    GGML_ASSERT(src0->type == GGML_TYPE_F32);
    GGML_ASSERT(src1->type == GGML_TYPE_F32);
    GGML_ASSERT(dst->type == GGML_TYPE_F32);
    GGML_ASSERT(dst->ne[3] == 1);
    const acc_args a = acc_args_of(dst, src1);
    if (a.ne == 0) {
        return;
    }
    GGML_ASSERT(a.nb1 > 0 && a.nb2 > 0);
    acc_f32<<<(unsigned) ((a.ne + 255) / 256), 256, 0, main_stream>>>(src0_ddf, src1_ddf, dst_ddf, a);
}
