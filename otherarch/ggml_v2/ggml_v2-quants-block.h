#pragma once

// The row functions of the 4- and 5-bit block formats, written once for both
// nibble layouts. A layout says where the two values of nibble byte l sit; a
// rule turns one scaled value into its code. Each source instantiates these
// with its own layout and rules, so every step keeps the order and rounding
// the plain form writes.
//
// Bit i of qh is the fifth bit of value i in both layouts, so a value's index
// is also its bit position.

#include "ggml_v2-quants-simd.h"

// Byte l holds values 2l (low) and 2l + 1 (high).
struct ggml_v2_layout_old {
    static inline int first(int l, int) { return 2 * l; }
    static inline int second(int l, int) { return 2 * l + 1; }
};

// Byte j holds values j (low) and j + n/2 (high).
struct ggml_v2_layout_unshuffled {
    static inline int first(int l, int) { return l; }
    static inline int second(int l, int n) { return l + n / 2; }
};

// Scale and fifth-bit fields come as float or half, and qh as a word or as
// four unaligned bytes.
static inline void  ggml_v2_set_scale(float & dst, float v) { dst = v; }
static inline void  ggml_v2_set_scale(ggml_v2_fp16_t & dst, float v) { dst = GGML_V2_FP32_TO_FP16(v); }
static inline float ggml_v2_get_scale(float v) { return v; }
static inline float ggml_v2_get_scale(ggml_v2_fp16_t v) { return GGML_V2_FP16_TO_FP32(v); }
static inline void  ggml_v2_set_qh(uint32_t & dst, uint32_t qh) { dst = qh; }
static inline void  ggml_v2_set_qh(uint8_t (&dst)[4], uint32_t qh) { memcpy(dst, &qh, sizeof(qh)); }
static inline uint32_t ggml_v2_get_qh(uint32_t qh) { return qh; }
static inline uint32_t ggml_v2_get_qh(const uint8_t (&qh)[4]) { return ggml_v2_load_u32(qh); }

// Codes of n values, code(x[i]) each, two to a byte; returns the fifth bits
// (zero when every code is at most 15).
template <typename Layout, int N, typename Code>
SIMD_INLINE uint32_t ggml_v2_put_codes(const float * x, uint8_t * qs, Code code) {
    uint32_t qh = 0;
    for (int l = 0; l < N / 2; l++) {
        const int a  = Layout::first(l, N);
        const int b  = Layout::second(l, N);
        const int q0 = code(x[a]);
        const int q1 = code(x[b]);
        qs[l] = (uint8_t) ((q0 & 0x0F) | ((q1 & 0x0F) << 4));
        qh |= ((uint32_t) (q0 & 0x10) >> 4) << a;
        qh |= ((uint32_t) (q1 & 0x10) >> 4) << b;
    }
    return qh;
}

// Symmetric blocks: d = (first value of greatest magnitude)·mul, id = 1/d,
// codes rule(x·id).
template <typename Layout, int N, int Bits, typename Block, typename Rule>
SIMD_INLINE void ggml_v2_quantize_sym(const float * x, void * vy, int k, float mul, Rule rule) {
    Block * y = (Block *) vy;
    const int nb = k / N;
    for (int i = 0; i < nb; i++, x += N) {
        const float max = ggml_v2_signed_absmax(x, N);
        const float d   = max * mul;
        const float id  = d != 0.0f ? 1.0f / d : 0.0f;
        ggml_v2_set_scale(y[i].d, d);
        const uint32_t qh = ggml_v2_put_codes<Layout, N>(x, y[i].qs, [&](float v) { return rule(v * id); });
        if constexpr (Bits == 5) ggml_v2_set_qh(y[i].qh, qh);
        (void) qh;
    }
}

// Affine blocks: d = (max - min)/levels, m = min, id = 1/d, codes
// rule((x - min)·id).
template <typename Layout, int N, int Bits, typename Block, typename Rule>
SIMD_INLINE void ggml_v2_quantize_affine(const float * x, void * vy, int k, float levels, Rule rule) {
    Block * y = (Block *) vy;
    const int nb = k / N;
    for (int i = 0; i < nb; i++, x += N) {
        float min, max;
        ggml_v2_minmax(x, N, &min, &max);
        const float d  = (max - min) / levels;
        const float id = d != 0.0f ? 1.0f / d : 0.0f;
        ggml_v2_set_scale(y[i].d, d);
        ggml_v2_set_scale(y[i].m, min);
        const uint32_t qh = ggml_v2_put_codes<Layout, N>(x, y[i].qs, [&](float v) { return rule((v - min) * id); });
        if constexpr (Bits == 5) ggml_v2_set_qh(y[i].qh, qh);
        (void) qh;
    }
}

// Scalar dequantize. Symmetric: (code - 2^(Bits-1))·d; affine: code·d + m.
template <typename Layout, int N, int Bits, bool Affine, typename Block>
SIMD_INLINE void ggml_v2_dequantize_scalar(const void * vx, float * y, int k) {
    const Block * x = (const Block *) vx;
    const int nb = k / N;
    for (int i = 0; i < nb; i++, y += N) {
        const float d = ggml_v2_get_scale(x[i].d);
        float m = 0.0f;
        if constexpr (Affine) m = ggml_v2_get_scale(x[i].m);
        uint32_t qh = 0;
        if constexpr (Bits == 5) qh = ggml_v2_get_qh(x[i].qh);
        for (int l = 0; l < N / 2; l++) {
            const int a = Layout::first(l, N);
            const int b = Layout::second(l, N);
            int q0 = x[i].qs[l] & 0x0F;
            int q1 = x[i].qs[l] >> 4;
            if constexpr (Bits == 5) {
                q0 |= (int) (((qh >> a) & 1) << 4);
                q1 |= (int) (((qh >> b) & 1) << 4);
            }
            if constexpr (Affine) {
                y[a] = (float) q0 * d + m;
                y[b] = (float) q1 * d + m;
            } else {
                y[a] = (float) (q0 - (1 << (Bits - 1))) * d;
                y[b] = (float) (q1 - (1 << (Bits - 1))) * d;
            }
        }
    }
}

// Vector dequantize of 32-value blocks, the nibbles unpacked by Nibbles.
template <__m256i (*Nibbles)(const uint8_t *), int Bits, bool Affine, typename Block>
SIMD_INLINE void ggml_v2_dequantize_simd(const void * vx, float * y, int k) {
    const Block * x = (const Block *) vx;
    const int nb = k / 32;
    for (int i = 0; i < nb; i++, y += 32) {
        __m256i q = Nibbles(x[i].qs);
        if constexpr (Bits == 5) q = _mm256_or_si256(q, ggml_v2_fifth_bits(ggml_v2_get_qh(x[i].qh)));
        if constexpr (Affine) {
            ggml_v2_store_affine(q, ggml_v2_get_scale(x[i].d), ggml_v2_get_scale(x[i].m), y);
        } else {
            q = _mm256_sub_epi8(q, _mm256_set1_epi8(1 << (Bits - 1)));
            ggml_v2_store_scaled(q, ggml_v2_get_scale(x[i].d), y);
        }
    }
}

// 32 values as (x - sub)·id, rounded half to even, clamped to [lo, hi], plus add.
SIMD_INLINE __m256i ggml_v2_codes_even(const float * x, float sub, float id, float lo, float hi, int add) {
    const simd_f32x8 vs  = simd_set1(sub);
    const simd_f32x8 vid = simd_set1(id);
    __m256i r[4];
    for (int g = 0; g < 4; g++) {
        // x - (+0) is x itself, so the plain x·id of the symmetric formats is this too
        const simd_f32x8 v = simd_mul(simd_sub(simd_load(x + 8 * g), vs), vid);
        r[g] = _mm256_add_epi32(ggml_v2_round_even_clamped(v, lo, hi), _mm256_set1_epi32(add));
    }
    return ggml_v2_pack_i32_to_i8(r[0], r[1], r[2], r[3]);
}

// 8-bit blocks of 32 values, d = amax/127. Reference: id = 1/d, halves away
// from zero. Fast: id = 127/amax, halves to even. The partners of the dot
// products then store d times the sum of their codes (q8_1 whole, q8_1b by
// halves).
static inline void ggml_v2_q8_sums(ggml_v2_block_q8_0 &) {}
static inline void ggml_v2_q8_sums(ggml_v2_block_q8_1 & y) {
    int sum = 0;
    for (int j = 0; j < 32; j++) sum += y.qs[j];
    y.s = y.d * (float) sum;
}
static inline void ggml_v2_q8_sums(ggml_v2_block_q8_1b & y) {
    int sum0 = 0;
    int sum1 = 0;
    for (int j = 0; j < 16; j++) {
        sum0 += y.qs[j];
        sum1 += y.qs[j + 16];
    }
    y.s0 = y.d * (float) sum0;
    y.s1 = y.d * (float) sum1;
}

template <bool Fast, typename Block>
SIMD_INLINE void ggml_v2_quantize_q8_scalar(const float * x, void * vy, int k) {
    Block * y = (Block *) vy;
    const int nb = k / 32;
    for (int i = 0; i < nb; i++, x += 32) {
        const float amax = ggml_v2_absmax(x, 32);
        float d, id;
        if constexpr (Fast) {
            id = amax != 0.0f ? 127.0f / amax : 0.0f;
            d  = amax / 127.0f;
        } else {
            d  = amax / 127.0f;
            id = d != 0.0f ? 1.0f / d : 0.0f;
        }
        for (int j = 0; j < 32; j++) {
            y[i].qs[j] = (int8_t) (Fast ? ggml_v2_code_even(x[j] * id, -128.0f, 127.0f)
                                        : ggml_v2_code_away(x[j] * id, -128.0f, 127.0f));
        }
        y[i].d = d;
        ggml_v2_q8_sums(y[i]);
    }
}

// The fast 8-bit quantizer, vector form of ggml_v2_quantize_q8_scalar<true>.
static inline void ggml_v2_q8_sums_simd(ggml_v2_block_q8_0 &, __m256i) {}
static inline void ggml_v2_q8_sums_simd(ggml_v2_block_q8_1 & y, __m256i q) {
    const int sum = ggml_v2_sum16_i8(_mm256_castsi256_si128(q)) + ggml_v2_sum16_i8(_mm256_extracti128_si256(q, 1));
    y.s = y.d * (float) sum;
}
static inline void ggml_v2_q8_sums_simd(ggml_v2_block_q8_1b & y, __m256i q) {
    y.s0 = y.d * (float) ggml_v2_sum16_i8(_mm256_castsi256_si128(q));
    y.s1 = y.d * (float) ggml_v2_sum16_i8(_mm256_extracti128_si256(q, 1));
}

template <typename Block>
SIMD_INLINE void ggml_v2_quantize_q8_simd(const float * x, void * vy, int k) {
    Block * y = (Block *) vy;
    const int nb = k / 32;
    for (int i = 0; i < nb; i++, x += 32) {
        const float amax = ggml_v2_absmax32(x);
        const float id   = amax != 0.0f ? 127.0f / amax : 0.0f;
        y[i].d = amax / 127.0f;
        const __m256i q = ggml_v2_codes_even(x, 0.0f, id, -128.0f, 127.0f, 0);
        _mm256_storeu_si256((__m256i *) y[i].qs, q);
        ggml_v2_q8_sums_simd(y[i], q);
    }
}
