#pragma once

// The vector loops of the first-generation kernels, each beside its scalar
// form with the same arithmetic in the same order; the two agree bit for bit.
//
// Float and half dot products: the first n rounded down to 32 go 32 at a time
// into four accumulators of eight lanes with fused multiply-add (acc[k] lane l
// takes term 8k + l of each step); the accumulators are added as (a0 + a1) +
// (a2 + a3), the upper half onto the lower half, then two pairwise additions;
// the leftover products are formed in float and added in double, and the total
// is rounded to float.

#include "ggml_v1-impl.h"

#include "simd/f32x8.h"

// (a0 + a1) + (a2 + a3), t_j = u_{j+4} + u_j, then (t0 + t1) + (t2 + t3).
SIMD_INLINE float ggml_v1_reduce4x8(const simd_f32x8 acc[4]) {
    const simd_f32x8 u = simd_add(simd_add(acc[0], acc[1]), simd_add(acc[2], acc[3]));
    const simd_f32x4 t = simd_add_x4(simd_hi(u), simd_lo(u));
    const simd_f32x4 h = simd_hadd_x4(t, t);
    return simd_first_x4(simd_hadd_x4(h, h));
}

static inline float ggml_v1_reduce4x8_scalar(const float acc[4][8]) {
    float p[8], q[8], u[8];
    simd_add_scalar(p, acc[0], acc[1]);
    simd_add_scalar(q, acc[2], acc[3]);
    simd_add_scalar(u, p, q);
    float lo[4], hi[4], t[4], h[4], r[4];
    simd_lo_scalar(lo, u);
    simd_hi_scalar(hi, u);
    simd_add_x4_scalar(t, hi, lo);
    simd_hadd_x4_scalar(h, t, t);
    simd_hadd_x4_scalar(r, h, h);
    return simd_first_x4_scalar(r);
}

SIMD_INLINE float ggml_v1_vec_dot_f32(int n, const float * x, const float * y) {
    const int np = n & ~31;
    simd_f32x8 acc[4] = { simd_zero(), simd_zero(), simd_zero(), simd_zero() };
    for (int i = 0; i < np; i += 32) {
        for (int k = 0; k < 4; ++k) {
            acc[k] = simd_fma(simd_load(x + i + 8*k), simd_load(y + i + 8*k), acc[k]);
        }
    }
    double sum = ggml_v1_reduce4x8(acc);
    for (int i = np; i < n; ++i) {
        sum += (double) (x[i]*y[i]);
    }
    return (float) sum;
}

static inline float ggml_v1_vec_dot_f32_scalar(int n, const float * x, const float * y) {
    const int np = n & ~31;
    float acc[4][8];
    for (int k = 0; k < 4; ++k) simd_zero_scalar(acc[k]);
    for (int i = 0; i < np; i += 32) {
        for (int k = 0; k < 4; ++k) {
            float a[8], b[8];
            simd_load_scalar(a, x + i + 8*k);
            simd_load_scalar(b, y + i + 8*k);
            simd_fma_scalar(acc[k], a, b, acc[k]);
        }
    }
    double sum = ggml_v1_reduce4x8_scalar(acc);
    for (int i = np; i < n; ++i) {
        sum += (double) (x[i]*y[i]);
    }
    return (float) sum;
}

SIMD_INLINE float ggml_v1_vec_dot_f16(int n, const ggml_v1_fp16_t * x, const ggml_v1_fp16_t * y) {
    const int np = n & ~31;
    simd_f32x8 acc[4] = { simd_zero(), simd_zero(), simd_zero(), simd_zero() };
    for (int i = 0; i < np; i += 32) {
        for (int k = 0; k < 4; ++k) {
            acc[k] = simd_fma(simd_load_f16(x + i + 8*k), simd_load_f16(y + i + 8*k), acc[k]);
        }
    }
    double sum = ggml_v1_reduce4x8(acc);
    for (int i = np; i < n; ++i) {
        sum += (double) (GGML_V1_FP16_TO_FP32(x[i])*GGML_V1_FP16_TO_FP32(y[i]));
    }
    return (float) sum;
}

static inline float ggml_v1_vec_dot_f16_scalar(int n, const ggml_v1_fp16_t * x, const ggml_v1_fp16_t * y) {
    const int np = n & ~31;
    float acc[4][8];
    for (int k = 0; k < 4; ++k) simd_zero_scalar(acc[k]);
    for (int i = 0; i < np; i += 32) {
        for (int k = 0; k < 4; ++k) {
            float a[8], b[8];
            for (int l = 0; l < 8; ++l) {
                a[l] = GGML_V1_FP16_TO_FP32(x[i + 8*k + l]);
                b[l] = GGML_V1_FP16_TO_FP32(y[i + 8*k + l]);
            }
            simd_fma_scalar(acc[k], a, b, acc[k]);
        }
    }
    double sum = ggml_v1_reduce4x8_scalar(acc);
    for (int i = np; i < n; ++i) {
        sum += (double) (GGML_V1_FP16_TO_FP32(x[i])*GGML_V1_FP16_TO_FP32(y[i]));
    }
    return (float) sum;
}

// y += x*v: fused multiply-add over steps of 32, then a multiply and an add
// for each leftover value.
SIMD_INLINE void ggml_v1_vec_mad_f32(int n, float * y, const float * x, float v) {
    const int np = n & ~31;
    const simd_f32x8 vv = simd_set1(v);
    for (int i = 0; i < np; i += 8) {
        simd_store(y + i, simd_fma(simd_load(x + i), vv, simd_load(y + i)));
    }
    for (int i = np; i < n; ++i) {
        y[i] += x[i]*v;
    }
}

static inline void ggml_v1_vec_mad_f32_scalar(int n, float * y, const float * x, float v) {
    const int np = n & ~31;
    for (int i = 0; i < np; ++i) {
        y[i] = fmaf(x[i], v, y[i]);
    }
    for (int i = np; i < n; ++i) {
        y[i] += x[i]*v;
    }
}

// y = half(x*v + y) with one rounding to float, then to half; n a multiple of 32
// (the caller checks).
SIMD_INLINE void ggml_v1_vec_mad_f16(int n, ggml_v1_fp16_t * y, const ggml_v1_fp16_t * x, float v) {
    const simd_f32x8 vv = simd_set1(v);
    for (int i = 0; i < n; i += 8) {
        simd_store_f16(y + i, simd_fma(simd_load_f16(x + i), vv, simd_load_f16(y + i)));
    }
}

static inline void ggml_v1_vec_mad_f16_scalar(int n, ggml_v1_fp16_t * y, const ggml_v1_fp16_t * x, float v) {
    for (int i = 0; i < n; ++i) {
        y[i] = ggml_v1_fp32_to_fp16(fmaf(GGML_V1_FP16_TO_FP32(x[i]), v, GGML_V1_FP16_TO_FP32(y[i])));
    }
}

// Lane-wise operations: one rounding per element either way, so the vector and
// scalar forms agree whatever the grouping.
SIMD_INLINE void ggml_v1_vec_add_f32(int n, float * z, const float * x, const float * y) {
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        simd_store(z + i, simd_add(simd_load(x + i), simd_load(y + i)));
    }
    for (; i < n; ++i) {
        z[i] = x[i] + y[i];
    }
}

SIMD_INLINE void ggml_v1_vec_scale_f32(int n, float * y, float v) {
    const simd_f32x8 vv = simd_set1(v);
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        simd_store(y + i, simd_mul(simd_load(y + i), vv));
    }
    for (; i < n; ++i) {
        y[i] *= v;
    }
}
