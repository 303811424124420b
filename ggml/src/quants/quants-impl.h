#pragma once

// Shared by the quantized-format sources: rounding helpers, unaligned field
// access, the iq2_xxs tables and the plain scalar forms that each SIMD row
// function is checked against.

#include "ggml-impl.h"
#include "ggml-quants.h"

#include <stdint.h>
#include <string.h>

// Nearest integer, ties to even, by the 1.5 * 2^23 trick: exact for
// |v| <= 4194303; outside that range the result is whatever the bit
// operations give, so callers clamp where their argument can leave it.
static inline int round_to_int(float v) {
    const float t = v + 12582912.0f;
    int32_t i;
    memcpy(&i, &t, sizeof(i));
    return (i & 0x007fffff) - 0x00400000;
}

// The 4- and 5-bit quantizers' conversion: toward zero, keeping only the low
// 8 bits as a signed byte. cvtt gives 0x80000000 for NaN and values beyond
// int32, which keeps the operation defined for any float.
static inline int8_t quants_trunc_i8(float t) {
    return (int8_t) (uint8_t) (uint32_t) _mm_cvttss_si32(_mm_set_ss(t));
}

static inline uint32_t quants_load_u32(const uint8_t * p) {
    uint32_t v;
    memcpy(&v, p, sizeof(v));
    return v;
}

static inline void quants_store_u32(uint8_t * p, uint32_t v) {
    memcpy(p, &v, sizeof(v));
}

// iq2_xxs tables (iq2-tables.cpp): each entry is 8 bytes read little-endian,
// byte k describing value k of a group of eight.
extern const uint64_t iq2_xxs_grid[256];       // magnitudes: 8, 25 or 43
extern const uint8_t  iq2_xxs_signs[128];      // 7-bit index -> even-parity sign byte
extern const uint64_t iq2_xxs_even_signs[128]; // the sign byte spread to 0xFF (-1) / 0x01 (+1)

// Plain scalar forms of the SIMD row functions (q8_K needs none: its reference
// is the plain form). Each states the arithmetic in the order the SIMD form
// must reproduce; tests hold the two equal.
void quantize_row_q8_0_scalar(const float * x, block_q8_0 * y, int k);
void quantize_row_q8_1_scalar(const float * x, block_q8_1_cpu * y, int k);

void dequantize_row_q4_0_scalar(const block_q4_0 * x, float * y, int k);
void dequantize_row_q4_1_scalar(const block_q4_1 * x, float * y, int k);
void dequantize_row_q5_0_scalar(const block_q5_0 * x, float * y, int k);
void dequantize_row_q5_1_scalar(const block_q5_1 * x, float * y, int k);
void dequantize_row_q8_0_scalar(const block_q8_0 * x, float * y, int k);

void dequantize_row_q2_K_scalar(const block_q2_K * x, float * y, int k);
void dequantize_row_q3_K_scalar(const block_q3_K * x, float * y, int k);
void dequantize_row_q4_K_scalar(const block_q4_K * x, float * y, int k);
void dequantize_row_q5_K_scalar(const block_q5_K * x, float * y, int k);
void dequantize_row_q6_K_scalar(const block_q6_K * x, float * y, int k);

void dequantize_row_iq2_xxs_scalar(const block_iq2_xxs * x, float * y, int k);

// Plain forms of the K quantizers whose searches run eight sub-blocks per
// vector (k-quantize.cpp): one sub-block at a time, the same bytes.
void quantize_row_q2_K_scalar(const float * x, block_q2_K * y, int k);
void quantize_row_q4_K_scalar(const float * x, block_q4_K * y, int k);
void quantize_row_q5_K_scalar(const float * x, block_q5_K * y, int k);
void quantize_row_q6_K_scalar(const float * x, block_q6_K * y, int k);
