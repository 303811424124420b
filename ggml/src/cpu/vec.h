#pragma once

// Innermost loops of the CPU kernels: n consecutive values, no strides, no
// threads, no allocation. The dot products have a fixed reduction order (the
// results are compared bit for bit across thread counts and with the scalar
// forms below); every other routine is one float operation per element, so any
// loop structure gives the same result.

#include "ggml-impl.h"
#include "simd/f32x8.h"

#include <math.h>
#include <string.h>

// Dot products: the F32 and F16 rows of the type traits point here.
void ggml_vec_dot_f32(int n, float * s, const float * x, const float * y);
void ggml_vec_dot_f16(int n, float * s, const ggml_fp16_t * x, const ggml_fp16_t * y);
void ggml_vec_scale_f32(int n, float * y, float v);

// y[i] += x[i]*v: fused in whole groups of 32, multiply then add in the tail.
// Inline: the attention gradient calls it once per row of a few dozen values.
static inline void ggml_vec_mad_f32(const int n, float * y, const float * x, const float v) {
    const int np = n > 0 ? (n & ~31) : 0;
    const simd_f32x8 vv = simd_set1(v);
    for (int i = 0; i < np; i += 32) {
        for (int k = 0; k < 4; k++) {
            const int j = i + 8*k;
            simd_store(y + j, simd_fma(simd_load(x + j), vv, simd_load(y + j)));
        }
    }
    for (int i = np; i < n; i++) {
        y[i] += x[i]*v;
    }
}

// y[i] += sum over k < 32 of v_k*x_k[i], x_k at xv + k*xs bytes, v_k at vv + k*vs
// bytes, the terms in order k = 0..31 (fused in whole groups of 32 elements).
#define GGML_VEC_MAD_UNROLL 32
void ggml_vec_mad_f32_unroll(const int n, const size_t xs, const size_t vs, float * y, const float * xv, const float * vv);

// Softmax exponentials of a row whose maximum is max: y[i] = the half table's
// exp at fp16(x[i] - max), 0 where x[i] is -inf; returns the sum of the y[i]
// in element order, in double. y may be x.
double ggml_vec_soft_max_f32(const int n, float * y, const float * x, const float max);

// Plain statements of the same arithmetic (lane by lane, same rounding points);
// the SIMD forms must equal them bit for bit.
void ggml_vec_dot_f32_scalar(int n, float * s, const float * x, const float * y);
void ggml_vec_dot_f16_scalar(int n, float * s, const ggml_fp16_t * x, const ggml_fp16_t * y);
void ggml_vec_scale_f32_scalar(int n, float * y, float v);
void ggml_vec_mad_f32_scalar(const int n, float * y, const float * x, const float v);
void ggml_vec_mad_f32_unroll_scalar(const int n, const size_t xs, const size_t vs, float * y, const float * xv, const float * vv);
double ggml_vec_soft_max_f32_scalar(const int n, float * y, const float * x, const float max);

// ---------------------------------------------------------------------------
// Scalar activations: each operation rounds to float on its own (the build
// never contracts to fma), in the order written.

static inline float ggml_gelu_f32(float x) {
    const float GELU_COEF_A    = 0.044715f;
    const float SQRT_2_OVER_PI = 0.7978846f;
    const float t = tanhf(((GELU_COEF_A*x)*x + 1.0f)*(SQRT_2_OVER_PI*x));
    return (0.5f*x)*(t + 1.0f);
}

static inline float ggml_gelu_quick_f32(float x) {
    const float GELU_QUICK_COEF = -1.702f;
    const float e = expf(x*GELU_QUICK_COEF);
    return (1.0f/(e + 1.0f))*x;
}

static inline float ggml_silu_f32(float x) {
    return x/(expf(-x) + 1.0f);
}

static inline float ggml_silu_backward_f32(float x, float dy) {
    const float s = 1.0f/(expf(-x) + 1.0f);
    return ((1.0f - s)*x + 1.0f)*(s*dy);
}

// ---------------------------------------------------------------------------
// Element-wise routines. Output may be the same array as an input.

static inline void ggml_vec_add_f32(const int n, float * z, const float * x, const float * y) {
    for (int i = 0; i < n; ++i) z[i] = x[i] + y[i];
}

static inline void ggml_vec_acc_f32(const int n, float * y, const float * x) {
    for (int i = 0; i < n; ++i) y[i] += x[i];
}

static inline void ggml_vec_add1_f32(const int n, float * z, const float * x, const float v) {
    for (int i = 0; i < n; ++i) z[i] = x[i] + v;
}

static inline void ggml_vec_subtract_f32(const int n, float * z, const float * x, const float * y) {
    for (int i = 0; i < n; ++i) z[i] = x[i] - y[i];
}

static inline void ggml_vec_mul_f32(const int n, float * z, const float * x, const float * y) {
    for (int i = 0; i < n; ++i) z[i] = x[i]*y[i];
}

static inline void ggml_vec_div_f32(const int n, float * z, const float * x, const float * y) {
    for (int i = 0; i < n; ++i) z[i] = x[i]/y[i];
}

static inline void ggml_vec_cpy_f32(const int n, float * y, const float * x) {
    if (n > 0) memmove(y, x, (size_t) n*sizeof(float));
}

static inline void ggml_vec_sum_f32(const int n, float * s, const float * x) {
    double sum = 0.0;
    for (int i = 0; i < n; ++i) sum += (double) x[i];
    *s = (float) sum;
}

static inline void ggml_vec_max_f32(const int n, float * s, const float * x) {
    float max = -INFINITY;
    for (int i = 0; i < n; ++i) max = max > x[i] ? max : x[i];
    *s = max;
}

static inline void ggml_vec_log_f32(const int n, float * y, const float * x) {
    for (int i = 0; i < n; ++i) y[i] = logf(x[i]);
}

static inline void ggml_vec_abs_f32(const int n, float * y, const float * x) {
    for (int i = 0; i < n; ++i) y[i] = fabsf(x[i]);
}

static inline void ggml_vec_sgn_f32(const int n, float * y, const float * x) {
    for (int i = 0; i < n; ++i) y[i] = (x[i] > 0.0f) ? 1.0f : ((x[i] < 0.0f) ? -1.0f : 0.0f);
}

static inline void ggml_vec_neg_f32(const int n, float * y, const float * x) {
    for (int i = 0; i < n; ++i) y[i] = -x[i];
}

static inline void ggml_vec_step_f32(const int n, float * y, const float * x) {
    for (int i = 0; i < n; ++i) y[i] = (x[i] > 0.0f) ? 1.0f : 0.0f;
}

static inline void ggml_vec_tanh_f32(const int n, float * y, const float * x) {
    for (int i = 0; i < n; ++i) y[i] = tanhf(x[i]);
}

static inline void ggml_vec_elu_f32(const int n, float * y, const float * x) {
    for (int i = 0; i < n; ++i) y[i] = (x[i] > 0.0f) ? x[i] : expf(x[i]) - 1.0f;
}

static inline void ggml_vec_relu_f32(const int n, float * y, const float * x) {
    for (int i = 0; i < n; ++i) y[i] = (x[i] > 0.0f) ? x[i] : 0.0f;
}

// The three table-driven activations: the result is the half-precision value of
// the function at the half-precision input, never the exact formula.
static inline void ggml_vec_gelu_f32(const int n, float * y, const float * x) {
    for (int i = 0; i < n; ++i) {
        const ggml_fp16_t h = GGML_FP32_TO_FP16(x[i]);
        y[i] = GGML_FP16_TO_FP32(ggml_table_gelu_f16[h]);
    }
}

static inline void ggml_vec_gelu_quick_f32(const int n, float * y, const float * x) {
    for (int i = 0; i < n; ++i) {
        const ggml_fp16_t h = GGML_FP32_TO_FP16(x[i]);
        y[i] = GGML_FP16_TO_FP32(ggml_table_gelu_quick_f16[h]);
    }
}

static inline void ggml_vec_silu_f32(const int n, float * y, const float * x) {
    for (int i = 0; i < n; ++i) {
        const ggml_fp16_t h = GGML_FP32_TO_FP16(x[i]);
        y[i] = GGML_FP16_TO_FP32(ggml_table_silu_f16[h]);
    }
}

// The gradient is taken where the forward pass looked up its table: at the
// half-precision input.
static inline void ggml_vec_silu_backward_f32(const int n, float * dx, const float * x, const float * dy) {
    for (int i = 0; i < n; ++i) {
        const float xh = GGML_FP16_TO_FP32(GGML_FP32_TO_FP16(x[i]));
        dx[i] = ggml_silu_backward_f32(xh, dy[i]);
    }
}
