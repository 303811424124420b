#pragma once

// The vector of the CPU kernels: eight floats in one AVX register, with the
// operations the kernels are made of, each beside its scalar form (the same
// arithmetic lane by lane, one rounding per operation as written). Nothing
// here fixes how lanes are summed across a register: the horizontal steps
// below are single shuffles and additions, and each reduction order is a
// function built from them (reduce.h holds the ones the current kernels use).
//
// Everything is inlined into the kernel that uses it; a call across this
// layer would cost the kernels their register allocation.

#include "ggml-impl.h"

#include <immintrin.h>
#include <math.h>

#define SIMD_INLINE static inline __attribute__((always_inline))

typedef __m256  simd_f32x8; // lanes 0..7
typedef __m128  simd_f32x4; // one half of a simd_f32x8
typedef __m256i simd_i32x8; // eight int32 lanes

// ---------------------------------------------------------------------------
// Load, store, broadcast (no alignment required)

SIMD_INLINE simd_f32x8 simd_zero(void) { return _mm256_setzero_ps(); }
SIMD_INLINE simd_f32x8 simd_set1(float v) { return _mm256_set1_ps(v); }
SIMD_INLINE simd_f32x8 simd_load(const float * p) { return _mm256_loadu_ps(p); }
SIMD_INLINE void simd_store(float * p, simd_f32x8 v) { _mm256_storeu_ps(p, v); }

static inline void simd_zero_scalar(float r[8]) {
    for (int l = 0; l < 8; ++l) r[l] = 0.0f;
}
static inline void simd_set1_scalar(float r[8], float v) {
    for (int l = 0; l < 8; ++l) r[l] = v;
}
static inline void simd_load_scalar(float r[8], const float * p) {
    for (int l = 0; l < 8; ++l) r[l] = p[l];
}
static inline void simd_store_scalar(float * p, const float v[8]) {
    for (int l = 0; l < 8; ++l) p[l] = v[l];
}

// ---------------------------------------------------------------------------
// Conversions. Half to float is exact; float to half rounds to nearest even,
// as GGML_FP32_TO_FP16 does.

SIMD_INLINE simd_f32x8 simd_load_f16(const ggml_fp16_t * p) {
    return _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *) p));
}
SIMD_INLINE void simd_store_f16(ggml_fp16_t * p, simd_f32x8 v) {
    _mm_storeu_si128((__m128i *) p, _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT));
}
// int32 lanes to float, nearest even (exact up to 2^24)
SIMD_INLINE simd_f32x8 simd_from_i32(simd_i32x8 v) { return _mm256_cvtepi32_ps(v); }

static inline void simd_load_f16_scalar(float r[8], const ggml_fp16_t * p) {
    for (int l = 0; l < 8; ++l) r[l] = GGML_FP16_TO_FP32(p[l]);
}
static inline void simd_store_f16_scalar(ggml_fp16_t * p, const float v[8]) {
    for (int l = 0; l < 8; ++l) p[l] = GGML_FP32_TO_FP16(v[l]);
}
static inline void simd_from_i32_scalar(float r[8], const int32_t v[8]) {
    for (int l = 0; l < 8; ++l) r[l] = (float) v[l];
}

// ---------------------------------------------------------------------------
// Lane arithmetic; simd_fma(a, b, c) = a*b + c with one rounding.

SIMD_INLINE simd_f32x8 simd_add(simd_f32x8 a, simd_f32x8 b) { return _mm256_add_ps(a, b); }
SIMD_INLINE simd_f32x8 simd_sub(simd_f32x8 a, simd_f32x8 b) { return _mm256_sub_ps(a, b); }
SIMD_INLINE simd_f32x8 simd_mul(simd_f32x8 a, simd_f32x8 b) { return _mm256_mul_ps(a, b); }
SIMD_INLINE simd_f32x8 simd_fma(simd_f32x8 a, simd_f32x8 b, simd_f32x8 c) { return _mm256_fmadd_ps(a, b, c); }

static inline void simd_add_scalar(float r[8], const float a[8], const float b[8]) {
    for (int l = 0; l < 8; ++l) r[l] = a[l] + b[l];
}
static inline void simd_sub_scalar(float r[8], const float a[8], const float b[8]) {
    for (int l = 0; l < 8; ++l) r[l] = a[l] - b[l];
}
static inline void simd_mul_scalar(float r[8], const float a[8], const float b[8]) {
    for (int l = 0; l < 8; ++l) r[l] = a[l]*b[l];
}
static inline void simd_fma_scalar(float r[8], const float a[8], const float b[8], const float c[8]) {
    for (int l = 0; l < 8; ++l) r[l] = fmaf(a[l], b[l], c[l]);
}

// ---------------------------------------------------------------------------
// Horizontal steps. Operands are added in the order the names give them
// (a + b, lower lane first), which also fixes which NaN payload survives.

// lanes 0..3 and 4..7
SIMD_INLINE simd_f32x4 simd_lo(simd_f32x8 v) { return _mm256_castps256_ps128(v); }
SIMD_INLINE simd_f32x4 simd_hi(simd_f32x8 v) { return _mm256_extractf128_ps(v, 1); }
SIMD_INLINE simd_f32x4 simd_add_x4(simd_f32x4 a, simd_f32x4 b) { return _mm_add_ps(a, b); }
// (a0 + a1, a2 + a3, b0 + b1, b2 + b3)
SIMD_INLINE simd_f32x4 simd_hadd_x4(simd_f32x4 a, simd_f32x4 b) { return _mm_hadd_ps(a, b); }
// (a0 + a2, a1 + a3, a2 + a2, a3 + a3): the upper pair folded onto the lower
SIMD_INLINE simd_f32x4 simd_fold_pair_x4(simd_f32x4 a) { return _mm_add_ps(a, _mm_movehl_ps(a, a)); }
// a0 + a1
SIMD_INLINE float simd_sum01_x4(simd_f32x4 a) { return _mm_cvtss_f32(_mm_add_ss(a, _mm_movehdup_ps(a))); }
SIMD_INLINE float simd_first_x4(simd_f32x4 a) { return _mm_cvtss_f32(a); }

static inline void simd_lo_scalar(float r[4], const float v[8]) {
    for (int j = 0; j < 4; ++j) r[j] = v[j];
}
static inline void simd_hi_scalar(float r[4], const float v[8]) {
    for (int j = 0; j < 4; ++j) r[j] = v[j + 4];
}
static inline void simd_add_x4_scalar(float r[4], const float a[4], const float b[4]) {
    for (int j = 0; j < 4; ++j) r[j] = a[j] + b[j];
}
static inline void simd_hadd_x4_scalar(float r[4], const float a[4], const float b[4]) {
    const float t[4] = { a[0] + a[1], a[2] + a[3], b[0] + b[1], b[2] + b[3] };
    for (int j = 0; j < 4; ++j) r[j] = t[j];
}
static inline void simd_fold_pair_x4_scalar(float r[4], const float a[4]) {
    const float t[4] = { a[0] + a[2], a[1] + a[3], a[2] + a[2], a[3] + a[3] };
    for (int j = 0; j < 4; ++j) r[j] = t[j];
}
static inline float simd_sum01_x4_scalar(const float a[4]) { return a[0] + a[1]; }
static inline float simd_first_x4_scalar(const float a[4]) { return a[0]; }
