#pragma once

// Shared by the block formats (quants-unshuffled.cpp, quants-old.cpp), the dot
// products (quants-dot.cpp) and the quantize API: the plain scalar form of
// every vector row function, and the code conversions both forms are made of.
//
// Every vector row function equals its scalar form bit for bit: the codes are
// integers either way, and each float step is one operation with one rounding
// in the order the scalar form writes it.

#include "ggml_v2-impl.h"
#include "ggml_v2-quants.h"

#include <math.h>
#include <string.h>

// ---------------------------------------------------------------------------
// Scalar forms of the vector row functions.

#define GGML_V2_ROW_FNS_SCALAR_DEQUANTIZE(X) \
    X(ggml_v2_dequantize_row_q4_0_scalar)    \
    X(ggml_v2_dequantize_row_q4_1_scalar)    \
    X(ggml_v2_dequantize_row_q5_0_scalar)    \
    X(ggml_v2_dequantize_row_q5_1_scalar)    \
    X(ggml_v2_dequantize_row_q8_0_scalar)    \
    X(ggml_v2_dequantize_row_q4_0_v2_scalar) \
    X(ggml_v2_dequantize_row_q4_1_v2_scalar) \
    X(ggml_v2_dequantize_row_q4_2_v2_scalar) \
    X(ggml_v2_dequantize_row_q4_3_v2_scalar) \
    X(ggml_v2_dequantize_row_q5_0_v2_scalar) \
    X(ggml_v2_dequantize_row_q5_1_v2_scalar)

// The fast quantizers (the reference ones are scalar already).
#define GGML_V2_ROW_FNS_SCALAR_QUANTIZE(X) \
    X(ggml_v2_quantize_row_q8_0_scalar)    \
    X(ggml_v2_quantize_row_q8_1_scalar)    \
    X(ggml_v2_quantize_row_q8_1b_scalar)   \
    X(ggml_v2_quantize_row_q4_0_v2_scalar) \
    X(ggml_v2_quantize_row_q4_1_v2_scalar)

#define GGML_V2_ROW_FNS_SCALAR_VEC_DOT(X)   \
    X(ggml_v2_vec_dot_q4_0_q8_0_scalar)     \
    X(ggml_v2_vec_dot_q4_1_q8_1_scalar)     \
    X(ggml_v2_vec_dot_q5_0_q8_0_scalar)     \
    X(ggml_v2_vec_dot_q5_1_q8_1_scalar)     \
    X(ggml_v2_vec_dot_q8_0_q8_0_scalar)     \
    X(ggml_v2_vec_dot_q4_0_q8_0_v2_scalar)  \
    X(ggml_v2_vec_dot_q4_1_q8_1b_scalar)    \
    X(ggml_v2_vec_dot_q4_2_q8_0_scalar)     \
    X(ggml_v2_vec_dot_q4_3_q8_1b_scalar)    \
    X(ggml_v2_vec_dot_q5_0_q8_0_v2_scalar)  \
    X(ggml_v2_vec_dot_q5_1_q8_1b_scalar)

#define GGML_V2_DECLARE_SCALAR_DEQUANTIZE(name) void name(const void * x, float * y, int k);
#define GGML_V2_DECLARE_SCALAR_QUANTIZE(name)   void name(const float * x, void * y, int k);
#define GGML_V2_DECLARE_SCALAR_VEC_DOT(name)    void name(const int n, float * s, const void * x, const void * y);

GGML_V2_ROW_FNS_SCALAR_DEQUANTIZE(GGML_V2_DECLARE_SCALAR_DEQUANTIZE)
GGML_V2_ROW_FNS_SCALAR_QUANTIZE(GGML_V2_DECLARE_SCALAR_QUANTIZE)
GGML_V2_ROW_FNS_SCALAR_VEC_DOT(GGML_V2_DECLARE_SCALAR_VEC_DOT)

// ---------------------------------------------------------------------------
// Code conversions. Each clamps where the rules cap a code, and maps what only
// non-finite products can give (a subnormal block makes 1/d infinite) to the
// cap as the vector min/max instructions do: v < hi ? v : hi keeps hi for NaN.

// min(hi, integer part of v) for v >= 0 (the "+ 8.5" and "+ 0.5" rules).
static inline int ggml_v2_code_trunc(float v, int hi) {
    if (!(v < (float) hi)) return hi;
    return v > 0.0f ? (int) v : 0;
}

// v rounded to the nearest integer, halves to even, clamped to [lo, hi].
static inline int ggml_v2_code_even(float v, float lo, float hi) {
    float r = nearbyintf(v);
    r = r < hi ? r : hi;
    r = r > lo ? r : lo;
    return (int) r;
}

// v rounded to the nearest integer, halves away from zero, clamped to [lo, hi].
static inline int ggml_v2_code_away(float v, float lo, float hi) {
    float r = roundf(v);
    r = r < hi ? r : hi;
    r = r > lo ? r : lo;
    return (int) r;
}

// The first value of greatest magnitude, with its sign (0 for an empty or
// all-zero block).
static inline float ggml_v2_signed_absmax(const float * x, int n) {
    float amax = 0.0f;
    float max  = 0.0f;
    for (int i = 0; i < n; i++) {
        const float v = x[i];
        if (fabsf(v) > amax) {
            amax = fabsf(v);
            max  = v;
        }
    }
    return max;
}

static inline void ggml_v2_minmax(const float * x, int n, float * mn, float * mx) {
    float lo = 3.4028235e38f;
    float hi = -3.4028235e38f;
    for (int i = 0; i < n; i++) {
        lo = x[i] < lo ? x[i] : lo;
        hi = x[i] > hi ? x[i] : hi;
    }
    *mn = lo;
    *mx = hi;
}

static inline float ggml_v2_absmax(const float * x, int n) {
    float amax = 0.0f;
    for (int i = 0; i < n; i++) {
        const float a = fabsf(x[i]);
        amax = a > amax ? a : amax;
    }
    return amax;
}

static inline uint32_t ggml_v2_load_u32(const uint8_t * p) {
    uint32_t v;
    memcpy(&v, p, sizeof(v));
    return v;
}
