#pragma once

// Shared by the quantized dot products (dot-32.cpp, dot-k.cpp) and the matrix
// products: the integer lane sums, the plain scalar forms and the tiled
// kernels.
//
// Every dot product folds eight exact int32 lane sums per block into eight
// float lanes with one fma each, then reduces the lanes in one fixed order
// (simd_reduce8 of simd/reduce.h; q4_K's four minimum lanes simd_reduce4).
// Any method that gets the integer sums exact gives the same bits, so the tiled
// kernels and the scalar forms below must equal the single-pair functions bit
// for bit.

#include "quants-impl.h"
#include "simd/reduce.h"

#include <math.h>

// 32 signed codes x against 32 signed partner codes y: the eight sums of four
// adjacent products. |x| may be 128 (read as unsigned); y must not be -128.
static inline __m256i dot_lanes_i8(__m256i x, __m256i y) {
    const __m256i p16 = _mm256_maddubs_epi16(_mm256_sign_epi8(x, x), _mm256_sign_epi8(y, x));
    return _mm256_madd_epi16(p16, _mm256_set1_epi16(1));
}

// 32 unsigned codes (at most 127) against 32 signed partner codes.
static inline __m256i dot_lanes_u8(__m256i x, __m256i y) {
    return _mm256_madd_epi16(_mm256_maddubs_epi16(x, y), _mm256_set1_epi16(1));
}

// Byte j of the result is 0xFF where bit j of the little-endian word is set.
static inline __m256i dot_bits_to_bytes(uint32_t bits) {
    const __m256i shuf = _mm256_setr_epi64x(0x0000000000000000LL, 0x0101010101010101LL,
                                            0x0202020202020202LL, 0x0303030303030303LL);
    const __m256i sel  = _mm256_set1_epi64x((long long) 0x8040201008040201ULL);
    const __m256i b = _mm256_shuffle_epi8(_mm256_set1_epi32((int) bits), shuf);
    return _mm256_cmpeq_epi8(_mm256_and_si256(b, sel), sel);
}

// The 32 nibbles of 16 bytes: low nibbles in bytes 0..15, high in 16..31.
static inline __m256i dot_nibbles32(const uint8_t * qs) {
    const __m128i q = _mm_loadu_si128((const __m128i *) qs);
    const __m256i b = _mm256_set_m128i(_mm_srli_epi16(q, 4), q);
    return _mm256_and_si256(b, _mm256_set1_epi8(0x0F));
}

// ---------------------------------------------------------------------------
// Scalar forms: the codes, scales and lane sums written out value by value.

void ggml_vec_dot_q4_0_q8_0_scalar(int n, float * s, const void * x, const void * y);
void ggml_vec_dot_q4_1_q8_1_scalar(int n, float * s, const void * x, const void * y);
void ggml_vec_dot_q5_0_q8_0_scalar(int n, float * s, const void * x, const void * y);
void ggml_vec_dot_q5_1_q8_1_scalar(int n, float * s, const void * x, const void * y);
void ggml_vec_dot_q8_0_q8_0_scalar(int n, float * s, const void * x, const void * y);
void ggml_vec_dot_q2_K_q8_K_scalar(int n, float * s, const void * x, const void * y);
void ggml_vec_dot_q3_K_q8_K_scalar(int n, float * s, const void * x, const void * y);
void ggml_vec_dot_q4_K_q8_K_scalar(int n, float * s, const void * x, const void * y);
void ggml_vec_dot_q5_K_q8_K_scalar(int n, float * s, const void * x, const void * y);
void ggml_vec_dot_q6_K_q8_K_scalar(int n, float * s, const void * x, const void * y);
void ggml_vec_dot_iq2_xxs_q8_K_scalar(int n, float * s, const void * x, const void * y);

// ---------------------------------------------------------------------------
// Tiled kernels: 2 weight rows (at x + r*bx; q4_K: 1 row) against 4 partner
// rows (y[c]), the result of pair (r, c) stored at s[c*bs + r]. Each result
// equals the type's vec_dot of that pair bit for bit; the tile only shares
// loads and weight unpacking between the pairs.

typedef void (*ggml_vec_dot_tile_t)(int n, float * s, size_t bs, const void * x, size_t bx, const void * const * y);

void ggml_vec_dot_q4_0_q8_0_tile(int n, float * s, size_t bs, const void * x, size_t bx, const void * const * y);
void ggml_vec_dot_q5_0_q8_0_tile(int n, float * s, size_t bs, const void * x, size_t bx, const void * const * y);
void ggml_vec_dot_q8_0_q8_0_tile(int n, float * s, size_t bs, const void * x, size_t bx, const void * const * y);
void ggml_vec_dot_q4_1_q8_1_tile(int n, float * s, size_t bs, const void * x, size_t bx, const void * const * y);
void ggml_vec_dot_q5_1_q8_1_tile(int n, float * s, size_t bs, const void * x, size_t bx, const void * const * y);
void ggml_vec_dot_q4_K_q8_K_tile(int n, float * s, size_t bs, const void * x, size_t bx, const void * const * y);

// ---------------------------------------------------------------------------
// A matrix times a vector through a row kernel: prepare reads nb blocks of
// the partner row once into the type's own layout at prep (32-byte aligned;
// a stretch of the type's length takes at most GGML_MV_PREP_BYTES), and the
// row kernel folds nb blocks of one weight row into its float lanes
// acc[0..GGML_MV_NACC), carried in and out, as the type's vec_dot does block
// by block; reduce then gives the row's vec_dot bit for bit. q4_K keeps its
// four min lanes in the low half of acc[1].

#define GGML_MV_PREP_BYTES 10240
#define GGML_MV_NACC 2
#define GGML_MV_KB_Q4_0 256 // blocks per stretch
#define GGML_MV_KB_K 32

typedef void (*ggml_mv_prepare_t)(const void * y, int nb, void * prep);
typedef void (*ggml_mv_row_t)(int nb, const void * x, const void * y, const void * prep, simd_f32x8 * acc);
typedef float (*ggml_mv_reduce_t)(const simd_f32x8 * acc);

void ggml_mv_q4_0_prepare(const void * y, int nb, void * prep);
void ggml_mv_q4_0(int nb, const void * x, const void * y, const void * prep, simd_f32x8 * acc);
float ggml_mv_reduce8(const simd_f32x8 * acc);

void ggml_mv_q4_K_prepare(const void * y, int nb, void * prep);
void ggml_mv_q4_K(int nb, const void * x, const void * y, const void * prep, simd_f32x8 * acc);
float ggml_mv_q4_K_reduce(const simd_f32x8 * acc);

void ggml_mv_q6_K_prepare(const void * y, int nb, void * prep);
void ggml_mv_q6_K(int nb, const void * x, const void * y, const void * prep, simd_f32x8 * acc);

// ---------------------------------------------------------------------------
// Matrix-product tiles of the signed-code formats (q4_0, q5_0, q8_0) against
// q8_0 rows, walking K in stretches of at most GGML_MM_MAX_NB blocks.
//
// q4_0 and q5_0 weights are unpacked, nb blocks of one row at a time, to 32
// signed byte codes per block (at q, 32-byte aligned) and one float factor per
// block (at d, dstride floats apart); q8_0 rows hold their codes already, and
// only the factors are converted. The codes are exactly the ones the type's
// vec_dot multiplies and the factors the exact conversions of the fp16 fields.

#define GGML_MM_MAX_NB 32

typedef void (*ggml_unpack_i8_t)(const void * x, int nb, int8_t * q, float * d, int dstride);

void ggml_unpack_q4_0_i8(const void * x, int nb, int8_t * q, float * d, int dstride);
void ggml_unpack_q5_0_i8(const void * x, int nb, int8_t * q, float * d, int dstride);
void ggml_mm_factors_q8_0(const void * x, int nb, float * d, int dstride);

// One weight row (codes of its first block at wq, factors wd[ws*k]) against
// NC = 8 or 4 q8_0 rows (codes of the first block at yq[j], factors
// ad[as*k + j]) over nb blocks. acc[j] holds the eight float lanes of pair j,
// carried in from the rows' previous blocks: each block adds
// fma(dy * dx, S(L), aL) per lane, in block order, as the single-pair dot
// product does, so the pair's reduction gives its vec_dot bit for bit. The
// weight codes are unpacked ones (i8) or the q8_0 blocks' own (q8_0).
typedef void (*ggml_mm_tile_t)(int nb, const int8_t * wq, const float * wd, int ws,
                               const int8_t * const * yq, const float * ad, int as, simd_f32x8 * acc);

void ggml_mm_i8_tile_1x8(int nb, const int8_t * wq, const float * wd, int ws,
                         const int8_t * const * yq, const float * ad, int as, simd_f32x8 * acc);
void ggml_mm_i8_tile_1x4(int nb, const int8_t * wq, const float * wd, int ws,
                         const int8_t * const * yq, const float * ad, int as, simd_f32x8 * acc);
void ggml_mm_q8_0_tile_1x8(int nb, const int8_t * wq, const float * wd, int ws,
                           const int8_t * const * yq, const float * ad, int as, simd_f32x8 * acc);
void ggml_mm_q8_0_tile_1x4(int nb, const int8_t * wq, const float * wd, int ws,
                           const int8_t * const * yq, const float * ad, int as, simd_f32x8 * acc);
