#pragma once

// Vector pieces of the block formats and dot products: codes unpacked from
// nibbles and fifth bits into 32 bytes in value order, and codes widened to
// float lanes. Included only by the row functions' sources.

#include "ggml_v2-quants-impl.h"
#include "simd/f32x8.h"

#include <immintrin.h>

// Unshuffled layout: byte j holds values j (low) and j + 16 (high), so the low
// nibbles are values 0..15 and the high nibbles 16..31.
SIMD_INLINE __m256i ggml_v2_nibbles_unshuffled(const uint8_t * qs) {
    const __m128i q = _mm_loadu_si128((const __m128i *) qs);
    const __m256i b = _mm256_set_m128i(_mm_srli_epi16(q, 4), q);
    return _mm256_and_si256(b, _mm256_set1_epi8(0x0F));
}

// Old layout, 16 values from 8 bytes: byte l holds values 2l (low) and 2l + 1.
SIMD_INLINE __m128i ggml_v2_nibbles_old16(const uint8_t * qs) {
    const __m128i q  = _mm_loadl_epi64((const __m128i *) qs);
    const __m128i m  = _mm_set1_epi8(0x0F);
    const __m128i lo = _mm_and_si128(q, m);
    const __m128i hi = _mm_and_si128(_mm_srli_epi16(q, 4), m);
    return _mm_unpacklo_epi8(lo, hi);
}

// Old layout, 32 values from 16 bytes.
SIMD_INLINE __m256i ggml_v2_nibbles_old(const uint8_t * qs) {
    const __m128i q  = _mm_loadu_si128((const __m128i *) qs);
    const __m128i m  = _mm_set1_epi8(0x0F);
    const __m128i lo = _mm_and_si128(q, m);
    const __m128i hi = _mm_and_si128(_mm_srli_epi16(q, 4), m);
    return _mm256_set_m128i(_mm_unpackhi_epi8(lo, hi), _mm_unpacklo_epi8(lo, hi));
}

// Byte i is 0x10 where bit i of the word is set (the fifth bit of value i, in
// both layouts).
SIMD_INLINE __m256i ggml_v2_fifth_bits(uint32_t bits) {
    const __m256i shuf = _mm256_setr_epi64x(0x0000000000000000LL, 0x0101010101010101LL,
                                            0x0202020202020202LL, 0x0303030303030303LL);
    const __m256i sel  = _mm256_set1_epi64x((long long) 0x8040201008040201ULL);
    const __m256i b    = _mm256_shuffle_epi8(_mm256_set1_epi32((int) bits), shuf);
    const __m256i set  = _mm256_cmpeq_epi8(_mm256_and_si256(b, sel), sel);
    return _mm256_and_si256(set, _mm256_set1_epi8(0x10));
}

// Signed bytes 8g..8g+7 of the codes as eight float lanes (exact).
SIMD_INLINE simd_f32x8 ggml_v2_codes_to_f32(__m128i codes8) {
    return simd_from_i32(_mm256_cvtepi8_epi32(codes8));
}

// 32 signed codes: value i = codes[i]·d, stored at y[0..31].
SIMD_INLINE void ggml_v2_store_scaled(__m256i codes, float d, float * y) {
    const simd_f32x8 vd = simd_set1(d);
    const __m128i lo = _mm256_castsi256_si128(codes);
    const __m128i hi = _mm256_extracti128_si256(codes, 1);
    simd_store(y +  0, simd_mul(ggml_v2_codes_to_f32(lo), vd));
    simd_store(y +  8, simd_mul(ggml_v2_codes_to_f32(_mm_srli_si128(lo, 8)), vd));
    simd_store(y + 16, simd_mul(ggml_v2_codes_to_f32(hi), vd));
    simd_store(y + 24, simd_mul(ggml_v2_codes_to_f32(_mm_srli_si128(hi, 8)), vd));
}

// 16 signed codes: value i = codes[i]·d.
SIMD_INLINE void ggml_v2_store_scaled16(__m128i codes, float d, float * y) {
    const simd_f32x8 vd = simd_set1(d);
    simd_store(y + 0, simd_mul(ggml_v2_codes_to_f32(codes), vd));
    simd_store(y + 8, simd_mul(ggml_v2_codes_to_f32(_mm_srli_si128(codes, 8)), vd));
}

// 32 codes: value i = codes[i]·d + m (product and sum rounded separately).
SIMD_INLINE void ggml_v2_store_affine(__m256i codes, float d, float m, float * y) {
    const simd_f32x8 vd = simd_set1(d);
    const simd_f32x8 vm = simd_set1(m);
    const __m128i lo = _mm256_castsi256_si128(codes);
    const __m128i hi = _mm256_extracti128_si256(codes, 1);
    simd_store(y +  0, simd_add(simd_mul(ggml_v2_codes_to_f32(lo), vd), vm));
    simd_store(y +  8, simd_add(simd_mul(ggml_v2_codes_to_f32(_mm_srli_si128(lo, 8)), vd), vm));
    simd_store(y + 16, simd_add(simd_mul(ggml_v2_codes_to_f32(hi), vd), vm));
    simd_store(y + 24, simd_add(simd_mul(ggml_v2_codes_to_f32(_mm_srli_si128(hi, 8)), vd), vm));
}

SIMD_INLINE void ggml_v2_store_affine16(__m128i codes, float d, float m, float * y) {
    const simd_f32x8 vd = simd_set1(d);
    const simd_f32x8 vm = simd_set1(m);
    simd_store(y + 0, simd_add(simd_mul(ggml_v2_codes_to_f32(codes), vd), vm));
    simd_store(y + 8, simd_add(simd_mul(ggml_v2_codes_to_f32(_mm_srli_si128(codes, 8)), vd), vm));
}

// Largest |x| of 32 values (order-free: a maximum of non-negative values).
SIMD_INLINE float ggml_v2_absmax32(const float * x) {
    const simd_f32x8 sign = simd_set1(-0.0f);
    simd_f32x8 a = _mm256_andnot_ps(sign, simd_load(x));
    a = _mm256_max_ps(a, _mm256_andnot_ps(sign, simd_load(x + 8)));
    a = _mm256_max_ps(a, _mm256_andnot_ps(sign, simd_load(x + 16)));
    a = _mm256_max_ps(a, _mm256_andnot_ps(sign, simd_load(x + 24)));
    __m128 m = _mm_max_ps(simd_lo(a), simd_hi(a));
    m = _mm_max_ps(m, _mm_movehl_ps(m, m));
    m = _mm_max_ss(m, _mm_movehdup_ps(m));
    return _mm_cvtss_f32(m);
}

// Eight products x·id rounded half to even and clamped to [lo, hi], as int32
// (ggml_v2_code_even lane by lane).
SIMD_INLINE __m256i ggml_v2_round_even_clamped(simd_f32x8 v, float lo, float hi) {
    simd_f32x8 r = _mm256_round_ps(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    r = _mm256_min_ps(r, simd_set1(hi));
    r = _mm256_max_ps(r, simd_set1(lo));
    return _mm256_cvtps_epi32(r);
}

// Four vectors of eight int32 (values 0..31 in order, each in -128..127) to 32
// bytes in value order.
SIMD_INLINE __m256i ggml_v2_pack_i32_to_i8(__m256i a, __m256i b, __m256i c, __m256i d) {
    const __m256i ab = _mm256_packs_epi32(a, b); // a0-3 b0-3 | a4-7 b4-7
    const __m256i cd = _mm256_packs_epi32(c, d);
    const __m256i p  = _mm256_packs_epi16(ab, cd); // a0-3 b0-3 c0-3 d0-3 | a4-7 b4-7 c4-7 d4-7
    return _mm256_permutevar8x32_epi32(p, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// Sum of 16 int8 codes (exact).
SIMD_INLINE int ggml_v2_sum16_i8(__m128i q) {
    const __m128i one = _mm_set1_epi16(1);
    __m128i s = _mm_add_epi32(_mm_madd_epi16(_mm_cvtepi8_epi16(q), one),
                              _mm_madd_epi16(_mm_cvtepi8_epi16(_mm_srli_si128(q, 8)), one));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(1, 0, 3, 2)));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtsi128_si32(s);
}

// The eight int32 sums of four adjacent products: signed codes x (|x| <= 127)
// against signed partner codes y.
SIMD_INLINE __m256i ggml_v2_dot_groups_i8(__m256i x, __m256i y) {
    const __m256i p16 = _mm256_maddubs_epi16(_mm256_sign_epi8(x, x), _mm256_sign_epi8(y, x));
    return _mm256_madd_epi16(p16, _mm256_set1_epi16(1));
}

// Unsigned codes (at most 31) against signed partner codes.
SIMD_INLINE __m256i ggml_v2_dot_groups_u8(__m256i x, __m256i y) {
    return _mm256_madd_epi16(_mm256_maddubs_epi16(x, y), _mm256_set1_epi16(1));
}

// ---------------------------------------------------------------------------
// This library's reduction of the dot products' eight float lanes: the halves
// added (t_j = a_j + a_{j+4}), then neighbours: (t0 + t1) + (t2 + t3).

SIMD_INLINE float ggml_v2_reduce8(simd_f32x8 a) {
    const simd_f32x4 t = simd_add_x4(simd_lo(a), simd_hi(a));
    return simd_sum01_x4(simd_hadd_x4(t, t));
}

static inline float ggml_v2_reduce8_scalar(const float a[8]) {
    float lo[4], hi[4], t[4], h[4];
    simd_lo_scalar(lo, a);
    simd_hi_scalar(hi, a);
    simd_add_x4_scalar(t, lo, hi);
    simd_hadd_x4_scalar(h, t, t);
    return simd_sum01_x4_scalar(h);
}
