#pragma once

// The rotation of one RoPE pair, shared by the device kernel and the host
// tests. It follows the CPU kernel step by step: normal and NeoX layouts
// rotate the first n_dims values of a row and copy the rest; the angle of
// pair t is the position multiplied t times by theta_scale = base^(-2/n_dims);
// the YaRN ramp takes the pair's own dimension index 2t in both layouts and
// the frequency scale enters once; xPos scales the float rows of the normal
// layout. Every product and sum is rounded on its own, so the host form gives
// the CPU's values bit for bit and the device differs only by its cos, sin,
// log and pow.

#include "kernels/hd.cuh"
#include "ggml.h"

namespace ggml_cuda_kernels {

struct rope_args {
    int64_t ne00;    // row length
    int64_t ne01;    // rows per plane
    int64_t ne02;    // planes, one position each
    int64_t n_dims;  // rotated values per row
    float theta_scale, freq_scale, ext_factor, attn_factor;
    float corr_dims[2];
    float xpos_base; // 0: no xPos scaling
    bool  xpos_down;
};

QV_HD float rope_load(const float * x, int64_t i)    { return x[i]; }
QV_HD float rope_load(const uint16_t * x, int64_t i) { return hd_half_to_float(x[i]); }
QV_HD void  rope_store(float * y, int64_t i, float v)    { y[i] = v; }
QV_HD void  rope_store(uint16_t * y, int64_t i, float v) { y[i] = hd_float_to_half(v); }
#ifdef __CUDACC__
QV_HD float rope_load(const half * x, int64_t i)     { return hd_half_to_float(__half_as_ushort(x[i])); }
QV_HD void  rope_store(half * y, int64_t i, float v) { y[i] = __ushort_as_half(hd_float_to_half(v)); }
#endif

QV_HD void rope_yarn(float theta_extrap, const rope_args & a, int64_t i0, float & cos_theta, float & sin_theta) {
    const float theta_interp = hd_mul(a.freq_scale, theta_extrap);
    float theta  = theta_interp;
    float mscale = a.attn_factor;
    if (a.ext_factor != 0.0f) {
        const float low  = a.corr_dims[0];
        const float high = a.corr_dims[1];
        const float y = hd_div(hd_sub((float) (i0 / 2), low), fmaxf(0.001f, hd_sub(high, low)));
        const float ramp_mix = hd_mul(hd_sub(1.0f, fminf(1.0f, fmaxf(0.0f, y))), a.ext_factor);
        theta = hd_add(hd_mul(theta_interp, hd_sub(1.0f, ramp_mix)), hd_mul(theta_extrap, ramp_mix));
        mscale = hd_mul(mscale, hd_add(1.0f, hd_mul(0.1f, logf(hd_div(1.0f, a.freq_scale)))));
    }
    cos_theta = hd_mul(cosf(theta), mscale);
    sin_theta = hd_mul(sinf(theta), mscale);
}

// Pair t of row `row`: rotated when 2t < n_dims, else values 2t and 2t + 1
// copied. T is float or an IEEE half (bits or the device's half type).
template <bool neox, typename T>
QV_HD void rope_pair(const T * x, T * dst, const int32_t * pos, const rope_args & a, const int64_t row, const int64_t t) {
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
        theta = hd_mul(theta, a.theta_scale);
    }
    float cos_theta, sin_theta;
    rope_yarn(theta, a, col, cos_theta, sin_theta);

    if (neox) {
        const int64_t i0 = base + t;
        const int64_t i1 = base + t + a.n_dims / 2;
        const float x0 = rope_load(x, i0);
        const float x1 = rope_load(x, i1);
        rope_store(dst, i0, hd_sub(hd_mul(x0, cos_theta), hd_mul(x1, sin_theta)));
        rope_store(dst, i1, hd_add(hd_mul(x0, sin_theta), hd_mul(x1, cos_theta)));
    } else {
        float zeta = 1.0f;
        if (a.xpos_base != 0.0f) {
            const float ne0 = (float) a.ne00;
            zeta = powf(hd_div(hd_add((float) col, hd_mul(0.4f, ne0)), hd_mul(1.4f, ne0)), hd_div(p, a.xpos_base));
            if (a.xpos_down) {
                zeta = hd_div(1.0f, zeta);
            }
        }
        const float x0 = rope_load(x, base + col);
        const float x1 = rope_load(x, base + col + 1);
        rope_store(dst, base + col, hd_sub(hd_mul(hd_mul(x0, cos_theta), zeta), hd_mul(hd_mul(x1, sin_theta), zeta)));
        rope_store(dst, base + col + 1, hd_add(hd_mul(hd_mul(x0, sin_theta), zeta), hd_mul(hd_mul(x1, cos_theta), zeta)));
    }
}

// The kernel arguments of a ROPE node (host only): parameters from the
// node's words, theta_scale and the YaRN bounds computed as the CPU does.
inline rope_args rope_args_of(const struct ggml_tensor * dst) {
    const int32_t * w = dst->op_params;
    float f[7];
    memcpy(f, w + 5, sizeof(f)); // freq_base, freq_scale, ext_factor, attn_factor, beta_fast, beta_slow, xpos_base
    rope_args a;
    a.ne00 = dst->ne[0];
    a.ne01 = dst->ne[1];
    a.ne02 = dst->ne[2] > 0 ? dst->ne[2] : 1;
    a.n_dims = w[1];
    a.theta_scale = powf(f[0], -2.0f / w[1]);
    a.freq_scale  = f[1];
    a.ext_factor  = f[2];
    a.attn_factor = f[3];
    ggml_rope_yarn_corr_dims(w[1], w[4], f[0], f[4], f[5], a.corr_dims);
    // xPos scaling belongs to the float rows
    a.xpos_base = dst->type == GGML_TYPE_F32 ? f[6] : 0.0f;
    a.xpos_down = (w[12] & 0xff) != 0;
    return a;
}

} // namespace ggml_cuda_kernels
