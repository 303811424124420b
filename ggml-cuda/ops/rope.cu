// Rotary position embedding (ROPE), the ALiBi bias (ALIBI) and windowed
// accumulation (ACC).
//
// RoPE follows the CPU kernel: normal and NeoX layouts rotate the first
// n_dims values of a row and copy the rest; angles advance by repeated
// multiplication with theta_scale, pair by pair, and every product and sum is
// rounded on its own (no fused multiply-add), so only the device's cos, sin
// and log differ from the host's.

#include "ops/ops.cuh"
#include "kernels/common.cuh"

#include <cmath>

namespace ggml_cuda_kernels {

struct rope_args {
    int64_t ne00;    // row length
    int64_t ne01;    // rows per plane
    int64_t ne02;    // planes per position block
    int64_t n_dims;  // rotated values per row
    float theta_scale, freq_scale, ext_factor, attn_factor;
    float corr_dims[2];
    float xpos_base; // 0: no xPos scaling
    bool  xpos_down;
};

static __device__ __forceinline__ float rope_load(const float * x, int64_t i) { return x[i]; }
static __device__ __forceinline__ float rope_load(const half * x, int64_t i)  { return __half2float(x[i]); }
static __device__ __forceinline__ void rope_store(float * y, int64_t i, float v) { y[i] = v; }
static __device__ __forceinline__ void rope_store(half * y, int64_t i, float v)  { y[i] = __float2half_rn(v); }

static __device__ __forceinline__ void rope_yarn(float theta_extrap, const rope_args & a, int64_t i0,
                                                 float & cos_theta, float & sin_theta) {
    const float theta_interp = __fmul_rn(a.freq_scale, theta_extrap);
    float theta  = theta_interp;
    float mscale = a.attn_factor;
    if (a.ext_factor != 0.0f) {
        const float low  = a.corr_dims[0];
        const float high = a.corr_dims[1];
        const float y = __fdiv_rn(__fsub_rn((float) (i0 / 2), low), fmaxf(0.001f, __fsub_rn(high, low)));
        const float ramp_mix = __fmul_rn(1.0f - fminf(1.0f, fmaxf(0.0f, y)), a.ext_factor);
        theta = __fadd_rn(__fmul_rn(theta_interp, 1.0f - ramp_mix), __fmul_rn(theta_extrap, ramp_mix));
        mscale = __fmul_rn(mscale, __fadd_rn(1.0f, __fmul_rn(0.1f, logf(__fdiv_rn(1.0f, a.freq_scale)))));
    }
    cos_theta = __fmul_rn(cosf(theta), mscale);
    sin_theta = __fmul_rn(sinf(theta), mscale);
}

// grid (rows, pair blocks), block (1, 256): thread t handles pair t of a row,
// or copies values 2t and 2t + 1 beyond n_dims
// one pair of a row: the rotation of pair t, or values 2t and 2t + 1 copied
// beyond n_dims
template <bool neox, typename T>
static __device__ __forceinline__ void rope_pair(const T * x, T * dst, const int32_t * pos, const rope_args & a,
                                                 const int64_t row, const int64_t t) {
    const int64_t col = 2 * t;
    const int64_t base = row * a.ne00;
    if (col >= a.n_dims) {
        dst[base + col]     = x[base + col];
        dst[base + col + 1] = x[base + col + 1];
        return;
    }
    const float p = (float) pos[(row / a.ne01) % a.ne02];
    float theta = p;
    for (int64_t k = 0; k < t; ++k) {
        theta = __fmul_rn(theta, a.theta_scale);
    }
    float cos_theta, sin_theta;
    rope_yarn(theta, a, col, cos_theta, sin_theta);

    if (neox) {
        const int64_t i0 = base + t;
        const int64_t i1 = base + t + a.n_dims / 2;
        const float x0 = rope_load(x, i0);
        const float x1 = rope_load(x, i1);
        rope_store(dst, i0, __fsub_rn(__fmul_rn(x0, cos_theta), __fmul_rn(x1, sin_theta)));
        rope_store(dst, i1, __fadd_rn(__fmul_rn(x0, sin_theta), __fmul_rn(x1, cos_theta)));
    } else {
        float zeta = 1.0f;
        if (a.xpos_base != 0.0f) {
            const float ne0 = (float) a.ne00;
            zeta = powf(__fdiv_rn(__fadd_rn((float) col, __fmul_rn(0.4f, ne0)), __fmul_rn(1.4f, ne0)), __fdiv_rn(p, a.xpos_base));
            if (a.xpos_down) {
                zeta = __fdiv_rn(1.0f, zeta);
            }
        }
        const float x0 = rope_load(x, base + col);
        const float x1 = rope_load(x, base + col + 1);
        rope_store(dst, base + col,
                   __fsub_rn(__fmul_rn(__fmul_rn(x0, cos_theta), zeta), __fmul_rn(__fmul_rn(x1, sin_theta), zeta)));
        rope_store(dst, base + col + 1,
                   __fadd_rn(__fmul_rn(__fmul_rn(x0, sin_theta), zeta), __fmul_rn(__fmul_rn(x1, cos_theta), zeta)));
    }
}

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
    const int64_t ne01 = src0->ne[1];
    const int64_t ne2  = dst->ne[2];
    const int64_t nrows = ggml_nrows(src0);

    const int n_dims     = ggml_cuda_param_i32(dst, 1);
    const int mode       = ggml_cuda_param_i32(dst, 2);
    const int n_orig_ctx = ggml_cuda_param_i32(dst, 4);
    const float freq_base   = ggml_cuda_param_f32(dst, 5);
    const float freq_scale  = ggml_cuda_param_f32(dst, 6);
    const float ext_factor  = ggml_cuda_param_f32(dst, 7);
    const float attn_factor = ggml_cuda_param_f32(dst, 8);
    const float beta_fast   = ggml_cuda_param_f32(dst, 9);
    const float beta_slow   = ggml_cuda_param_f32(dst, 10);
    const float xpos_base   = ggml_cuda_param_f32(dst, 11);
    const bool  xpos_down   = (dst->op_params[12] & 0xff) != 0;

    // every row takes its position from src1, whatever bit 0 of mode says
    GGML_ASSERT(src1 != nullptr && src1->type == GGML_TYPE_I32);
    GGML_ASSERT(src1->ne[0] >= ne2);
    GGML_ASSERT(n_dims >= 0 && n_dims <= ne00 && n_dims % 2 == 0);

    const bool is_glm  = (mode & 4) != 0;
    const bool is_neox = (mode & 2) != 0;
    GGML_ASSERT(!is_glm); // the GLM layout has no GPU kernel
    const int64_t ncols = ne00;
    GGML_ASSERT(ncols % 2 == 0);

    rope_args a;
    a.ne00 = ne00;
    a.ne01 = ne01;
    a.ne02 = ne2 > 0 ? ne2 : 1;
    a.n_dims = n_dims;
    a.theta_scale = powf(freq_base, -2.0f / n_dims);
    a.freq_scale  = freq_scale;
    a.ext_factor  = ext_factor;
    a.attn_factor = attn_factor;
    ggml_rope_yarn_corr_dims(n_dims, n_orig_ctx, freq_base, beta_fast, beta_slow, a.corr_dims);
    // xPos scaling belongs to the float kernel of the normal layout
    a.xpos_base = src0->type == GGML_TYPE_F32 ? xpos_base : 0.0f;
    a.xpos_down = xpos_down;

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
