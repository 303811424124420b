// Rotary position embedding (normal, NeoX and GLM layouts, YaRN context
// extension, xPos) and the ALiBi position bias.
//
// Angles advance by repeated multiplication with theta_scale, pair by pair, so
// the float rounding of every angle is fixed by the pair order.
//
// Normal and NeoX layouts rotate the first n_dims elements of a row and copy
// the rest (models with partial rotary embeddings rely on the copy). In NeoX
// layout the frequency scale is applied once, inside the YaRN mix, and the ramp
// takes each pair's own dimension index, as in the normal layout.

#include "cpu/cpu-impl.h"

#include <math.h>
#include <string.h>

static const float GGML_ROPE_PI = 3.1415927f;

// Dimension whose wavelength fits n_rot times into the original context.
static float ggml_rope_yarn_corr_dim(int n_dims, int n_orig_ctx, float n_rot, float base) {
    return n_dims*logf(n_orig_ctx/(n_rot*2*GGML_ROPE_PI))/(2*logf(base));
}

void ggml_rope_yarn_corr_dims(int n_dims, int n_orig_ctx, float freq_base, float beta_fast, float beta_slow, float dims[2]) {
    const float start = floorf(ggml_rope_yarn_corr_dim(n_dims, n_orig_ctx, beta_fast, freq_base));
    const float end   =  ceilf(ggml_rope_yarn_corr_dim(n_dims, n_orig_ctx, beta_slow, freq_base));
    // fmaxf/fminf keep the bounds finite when a corner (n_orig_ctx 0, beta 0) gives NaN
    dims[0] = fmaxf(0.0f, start);
    dims[1] = fminf((float) (n_dims - 1), end);
}

static inline float ggml_rope_yarn_ramp(const float low, const float high, const int64_t i0) {
    const float y = (i0/2 - low)/fmaxf(0.001f, high - low);
    return 1.0f - fminf(1.0f, fmaxf(0.0f, y));
}

static inline void ggml_rope_yarn_inline(float theta_extrap, float freq_scale, const float corr_dims[2], int64_t i0,
                                         float ext_factor, float mscale, float * cos_theta, float * sin_theta) {
    const float theta_interp = freq_scale*theta_extrap;
    float theta = theta_interp;
    if (ext_factor != 0.0f) {
        const float ramp_mix = ggml_rope_yarn_ramp(corr_dims[0], corr_dims[1], i0)*ext_factor;
        theta = theta_interp*(1 - ramp_mix) + theta_extrap*ramp_mix;
        // magnitude correction of the extended context
        mscale *= 1.0f + 0.1f*logf(1.0f/freq_scale);
    }
    *cos_theta = cosf(theta)*mscale;
    *sin_theta = sinf(theta)*mscale;
}

void ggml_rope_yarn(float theta_extrap, float freq_scale, const float corr_dims[2], int64_t i0,
                    float ext_factor, float mscale, float * cos_theta, float * sin_theta) {
    ggml_rope_yarn_inline(theta_extrap, freq_scale, corr_dims, i0, ext_factor, mscale, cos_theta, sin_theta);
}

// ---------------------------------------------------------------------------
// ROPE and ROPE_BACK

static inline float ggml_rope_load(const char * row, int64_t i, size_t nb0, bool f16) {
    const char * p = row + i*nb0;
    return f16 ? GGML_FP16_TO_FP32(*(const ggml_fp16_t *) p) : *(const float *) p;
}

static inline void ggml_rope_store(char * row, int64_t i, size_t nb0, bool f16, float v) {
    char * p = row + i*nb0;
    if (f16) {
        *(ggml_fp16_t *) p = GGML_FP32_TO_FP16(v);
    } else {
        *(float *) p = v;
    }
}

// Elements [from, ne0) of a row, unchanged.
static inline void ggml_rope_copy_tail(const char * x, size_t nb00, char * y, size_t nb0, int64_t from, int64_t ne0, size_t es) {
    if (x == y && nb00 == nb0) {
        return;
    }
    for (int64_t i = from; i < ne0; i++) {
        memcpy(y + i*nb0, x + i*nb00, es);
    }
}

static void ggml_compute_forward_rope_impl(const struct ggml_compute_params * params, const struct ggml_tensor * src0,
                                           const struct ggml_tensor * src1, struct ggml_tensor * dst, const bool forward,
                                           const bool f16) {
    if (params->type == GGML_TASK_INIT || params->type == GGML_TASK_FINALIZE) {
        return;
    }

    float freq_base, freq_scale, ext_factor, attn_factor, beta_fast, beta_slow, xpos_base;
    const int n_dims     = ggml_get_op_params_i32(dst, 1);
    const int mode       = ggml_get_op_params_i32(dst, 2);
    const int n_ctx      = ggml_get_op_params_i32(dst, 3);
    const int n_orig_ctx = ggml_get_op_params_i32(dst, 4);
    memcpy(&freq_base,   dst->op_params +  5, sizeof(float));
    memcpy(&freq_scale,  dst->op_params +  6, sizeof(float));
    memcpy(&ext_factor,  dst->op_params +  7, sizeof(float));
    memcpy(&attn_factor, dst->op_params +  8, sizeof(float));
    memcpy(&beta_fast,   dst->op_params +  9, sizeof(float));
    memcpy(&beta_slow,   dst->op_params + 10, sizeof(float));
    memcpy(&xpos_base,   dst->op_params + 11, sizeof(float));
    const bool xpos_down = (dst->op_params[12] & 0xff) != 0;
    // xPos scaling belongs to the float kernel only
    const bool use_xpos = !f16 && xpos_base != 0.0f;

    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    const size_t nb00 = src0->nb[0], nb0 = dst->nb[0];
    const size_t es = f16 ? sizeof(ggml_fp16_t) : sizeof(float);

    GGML_ASSERT(ggml_are_same_shape(src0, dst) && src0->type == dst->type);
    GGML_ASSERT(n_dims >= 0);
    GGML_ASSERT(n_dims <= ne0);
    GGML_ASSERT(n_dims % 2 == 0);
    GGML_ASSERT(src1->type == GGML_TYPE_I32 && src1->ne[0] >= ne2);

    const bool is_glm  = (mode & 4) != 0;
    const bool is_neox = (mode & 2) != 0;
    if (is_glm) {
        // the GLM layout reaches element ne0/4 - 1 + 3*n_dims/2 of each row
        GGML_ASSERT(ne0/4 == 0 || ne0/4 - 1 + 3*(n_dims/2) < ne0);
    }

    const int nr = (int) (ne1*ne2*ne3);
    int ir0, ir1;
    ggml_thread_rows(nr, params->ith, params->nth, &ir0, &ir1);

    const float theta_scale = powf(freq_base, -2.0f/n_dims);
    float corr_dims[2];
    ggml_rope_yarn_corr_dims(n_dims, n_orig_ctx, freq_base, beta_fast, beta_slow, corr_dims);
    const float sin_sign = forward ? 1.0f : -1.0f;

    const int32_t * pos = (const int32_t *) src1->data;

    // Rows of one token (all heads) share their angles: the cos/sin (and xPos)
    // factors of a position are computed once and reused while i2 stays the
    // same; rows wider than the cache compute them in place.
    enum { ROPE_CACHE_PAIRS = 512 };
    float cache_cos[ROPE_CACHE_PAIRS], cache_sin[ROPE_CACHE_PAIRS], cache_zeta[ROPE_CACHE_PAIRS];
    const bool use_cache = !is_glm && n_dims/2 <= ROPE_CACHE_PAIRS;
    int64_t cached_i2 = -1, cached_i3 = -1;

    for (int ir = ir0; ir < ir1; ir++) {
        int64_t i1, i2, i3;
        ggml_row_index(ir, ne1, ne2, &i1, &i2, &i3);
        const char * x = ggml_row_ptr(src0, i1, i2, i3);
        char * y = ggml_row_ptr(dst, i1, i2, i3);
        const float p = (float) pos[i2];

        if (is_glm) {
            const int64_t h = n_dims/2;
            float theta = fminf(p, (float) (n_ctx - 2));
            float block_theta = fmaxf(p - (float) (n_ctx - 2), 0.0f);
            for (int64_t i0 = 0; i0 < ne0/4; i0++) {
                const float cos_theta = cosf(theta);
                const float sin_theta = sinf(theta)*sin_sign;
                const float cos_block = cosf(block_theta);
                const float sin_block = sinf(block_theta)*sin_sign;
                theta *= theta_scale;
                block_theta *= theta_scale;

                const float x0 = ggml_rope_load(x, i0,          nb00, f16);
                const float x1 = ggml_rope_load(x, i0 + h,      nb00, f16);
                const float x2 = ggml_rope_load(x, i0 + n_dims, nb00, f16);
                const float x3 = ggml_rope_load(x, i0 + 3*h,    nb00, f16);
                ggml_rope_store(y, i0,          nb0, f16, x0*cos_theta - x1*sin_theta);
                ggml_rope_store(y, i0 + h,      nb0, f16, x0*sin_theta + x1*cos_theta);
                ggml_rope_store(y, i0 + n_dims, nb0, f16, x2*cos_block - x3*sin_block);
                ggml_rope_store(y, i0 + 3*h,    nb0, f16, x2*sin_block + x3*cos_block);
            }
            continue;
        }

        // pair k: its angle factors, from the cache or computed on the spot
        const bool fill = use_cache && (i2 != cached_i2 || i3 != cached_i3);
        if (fill) {
            cached_i2 = i2;
            cached_i3 = i3;
        }
        float theta = p;
        for (int64_t ic = 0; ic < n_dims; ic += 2) {
            const int64_t k = ic/2;
            float cos_theta, sin_theta, zeta = 1.0f;
            if (use_cache && !fill) {
                cos_theta = cache_cos[k];
                sin_theta = cache_sin[k];
                zeta = cache_zeta[k];
            } else {
                ggml_rope_yarn_inline(theta, freq_scale, corr_dims, ic, ext_factor, attn_factor, &cos_theta, &sin_theta);
                sin_theta *= sin_sign;
                if (use_xpos && !is_neox) {
                    zeta = powf((ic + 0.4f*ne0)/(1.4f*ne0), p/xpos_base);
                    if (xpos_down) {
                        zeta = 1.0f/zeta;
                    }
                }
                theta *= theta_scale;
                if (fill) {
                    cache_cos[k] = cos_theta;
                    cache_sin[k] = sin_theta;
                    cache_zeta[k] = zeta;
                }
            }

            if (is_neox) {
                // element k pairs with element k + n_dims/2
                const int64_t i0 = k, i1p = k + n_dims/2;
                const float x0 = ggml_rope_load(x, i0,  nb00, f16);
                const float x1 = ggml_rope_load(x, i1p, nb00, f16);
                ggml_rope_store(y, i0,  nb0, f16, x0*cos_theta - x1*sin_theta);
                ggml_rope_store(y, i1p, nb0, f16, x0*sin_theta + x1*cos_theta);
            } else {
                // neighbours ic, ic + 1; zeta is 1 without xPos, which leaves the products exact
                const float x0 = ggml_rope_load(x, ic,     nb00, f16);
                const float x1 = ggml_rope_load(x, ic + 1, nb00, f16);
                ggml_rope_store(y, ic,     nb0, f16, x0*cos_theta*zeta - x1*sin_theta*zeta);
                ggml_rope_store(y, ic + 1, nb0, f16, x0*sin_theta*zeta + x1*cos_theta*zeta);
            }
        }
        ggml_rope_copy_tail(x, nb00, y, nb0, n_dims, ne0, es);
    }
}

void ggml_compute_forward_rope_f32(const struct ggml_compute_params * params, const struct ggml_tensor * src0,
                                   const struct ggml_tensor * src1, struct ggml_tensor * dst, const bool forward) {
    const size_t nb00 = src0->nb[0];
    GGML_ASSERT(nb00 == sizeof(float));
    ggml_compute_forward_rope_impl(params, src0, src1, dst, forward, false);
}

void ggml_compute_forward_rope_f16(const struct ggml_compute_params * params, const struct ggml_tensor * src0,
                                   const struct ggml_tensor * src1, struct ggml_tensor * dst, const bool forward) {
    const size_t nb0 = dst->nb[0];
    GGML_ASSERT(nb0 == sizeof(ggml_fp16_t));
    ggml_compute_forward_rope_impl(params, src0, src1, dst, forward, true);
}

// ---------------------------------------------------------------------------
// ALIBI: element i of every row of head k gains i*m_k, in place

void ggml_compute_forward_alibi(const struct ggml_compute_params * params, const struct ggml_tensor * src0, struct ggml_tensor * dst) {
    GGML_ASSERT(params->ith == 0);
    if (params->type == GGML_TASK_INIT || params->type == GGML_TASK_FINALIZE) {
        return;
    }

    const int n_head = ggml_get_op_params_i32(dst, 1);
    const float max_bias = ggml_get_op_params_f32(dst, 2);

    const int64_t ne0 = src0->ne[0], ne1 = src0->ne[1], ne2 = src0->ne[2];
    const size_t nb0 = src0->nb[0];
    bool f16 = false;
    switch (src0->type) {
        case GGML_TYPE_F32:
            GGML_ASSERT(nb0 == sizeof(float));
            GGML_ASSERT(n_head == ne2);
            break;
        case GGML_TYPE_F16:
            GGML_ASSERT(nb0 == sizeof(ggml_fp16_t));
            GGML_ASSERT(n_head == ne2);
            f16 = true;
            break;
        default:
            GGML_ASSERT(false);
    }
    GGML_ASSERT(ggml_are_same_shape(src0, dst) && dst->type == src0->type);
    if (n_head <= 0 || ne1 == 0) {
        return;
    }

    const int n_heads_log2_floor = 1 << (int) floor(log2(n_head));
    const float m0 = powf(2.0f, -(max_bias)/n_heads_log2_floor);
    const float m1 = powf(2.0f, -(max_bias/2.0f)/n_heads_log2_floor);

    // heads run over dimensions 2 and 3 together; each is addressed through its
    // own strides so a tensor that is not packed in dimension 3 stays in bounds
    const int64_t n_heads_all = ggml_nrows(src0)/ne1;
    for (int64_t k = 0; k < n_heads_all; k++) {
        const float m_k = k < n_heads_log2_floor ? powf(m0, (float) (k + 1))
                                                 : powf(m1, (float) (2*(k - n_heads_log2_floor) + 1));
        const size_t off_k = (size_t) (k % ne2)*src0->nb[2] + (size_t) (k / ne2)*src0->nb[3];
        for (int64_t j = 0; j < ne1; j++) {
            const size_t off_j = off_k + (size_t) j*src0->nb[1];
            const char * sp = (const char *) src0->data + off_j;
            char * dp = (char *) dst->data + (size_t) (k % ne2)*dst->nb[2] + (size_t) (k / ne2)*dst->nb[3] + (size_t) j*dst->nb[1];
            for (int64_t i = 0; i < ne0; i++) {
                if (f16) {
                    const float v = GGML_FP16_TO_FP32(((const ggml_fp16_t *) sp)[i]);
                    ((ggml_fp16_t *) dp)[i] = GGML_FP32_TO_FP16(i*m_k + v);
                } else {
                    ((float *) dp)[i] = i*m_k + ((const float *) sp)[i];
                }
            }
        }
    }
}
