// Dot products of the 32-value formats against their 8-bit partners (q8_0,
// q8_1): the single-pair functions of the traits table, their scalar forms and
// the tiled kernels of the matrix products.

#include "dot-impl.h"

// ---------------------------------------------------------------------------
// Weight codes, one register per block

static inline __m256i dot_codes_q4_0(const block_q4_0 * b) {
    return _mm256_sub_epi8(dot_nibbles32(b->qs), _mm256_set1_epi8(8));
}

static inline __m256i dot_codes_q5_0(const block_q5_0 * b) {
    const __m256i hi = _mm256_and_si256(dot_bits_to_bytes(quants_load_u32(b->qh)), _mm256_set1_epi8(16));
    return _mm256_sub_epi8(_mm256_or_si256(dot_nibbles32(b->qs), hi), _mm256_set1_epi8(16));
}

static inline __m256i dot_codes_q8_0(const block_q8_0 * b) {
    return _mm256_loadu_si256((const __m256i *) b->qs);
}

static inline __m256i dot_codes_q4_1(const block_q4_1 * b) {
    return dot_nibbles32(b->qs);
}

static inline __m256i dot_codes_q5_1(const block_q5_1 * b) {
    const __m256i hi = _mm256_and_si256(dot_bits_to_bytes(quants_load_u32(b->qh)), _mm256_set1_epi8(16));
    return _mm256_or_si256(dot_nibbles32(b->qs), hi);
}

// ---------------------------------------------------------------------------
// Signed-code formats against q8_0: aL = fma(y.d * x.d, S(L), aL)

template <typename B, __m256i (*codes)(const B *)>
static inline void dot_signed_q8_0(int n, float * s, const void * vx, const void * vy) {
    const B * x = (const B *) vx;
    const block_q8_0 * y = (const block_q8_0 *) vy;
    const int nb = n / QK8_0;

    simd_f32x8 acc = simd_zero();
    for (int i = 0; i < nb; i++) {
        const __m256i S = dot_lanes_i8(codes(x + i), _mm256_loadu_si256((const __m256i *) y[i].qs));
        const float f = GGML_FP16_TO_FP32(y[i].d) * GGML_FP16_TO_FP32(x[i].d);
        acc = simd_fma(simd_set1(f), simd_from_i32(S), acc);
    }
    *s = simd_reduce8(acc);
}

void ggml_vec_dot_q4_0_q8_0(int n, float * s, const void * x, const void * y) {
    dot_signed_q8_0<block_q4_0, dot_codes_q4_0>(n, s, x, y);
}

void ggml_vec_dot_q5_0_q8_0(int n, float * s, const void * x, const void * y) {
    dot_signed_q8_0<block_q5_0, dot_codes_q5_0>(n, s, x, y);
}

void ggml_vec_dot_q8_0_q8_0(int n, float * s, const void * x, const void * y) {
    dot_signed_q8_0<block_q8_0, dot_codes_q8_0>(n, s, x, y);
}

// Two weight rows against four partner rows: a weight block is unpacked once
// for four partners, a partner block loaded once for two weights.
template <typename B, __m256i (*codes)(const B *)>
static inline void dot_signed_q8_0_tile(int n, float * s, size_t bs, const void * vx, size_t bx, const void * const * vy) {
    const B * x0 = (const B *) vx;
    const B * x1 = (const B *) ((const char *) vx + bx);
    const block_q8_0 * y[4] = { (const block_q8_0 *) vy[0], (const block_q8_0 *) vy[1],
                                (const block_q8_0 *) vy[2], (const block_q8_0 *) vy[3] };
    const int nb = n / QK8_0;

    simd_f32x8 acc[2][4];
    for (int r = 0; r < 2; r++) {
        for (int c = 0; c < 4; c++) acc[r][c] = simd_zero();
    }
    const __m256i ones = _mm256_set1_epi16(1);
    for (int i = 0; i < nb; i++) {
        const __m256i c0 = codes(x0 + i);
        const __m256i c1 = codes(x1 + i);
        const __m256i a0 = _mm256_sign_epi8(c0, c0);
        const __m256i a1 = _mm256_sign_epi8(c1, c1);
        const float d0 = GGML_FP16_TO_FP32(x0[i].d);
        const float d1 = GGML_FP16_TO_FP32(x1[i].d);
        for (int c = 0; c < 4; c++) {
            const __m256i q = _mm256_loadu_si256((const __m256i *) y[c][i].qs);
            const float dy = GGML_FP16_TO_FP32(y[c][i].d);
            const __m256i S0 = _mm256_madd_epi16(_mm256_maddubs_epi16(a0, _mm256_sign_epi8(q, c0)), ones);
            const __m256i S1 = _mm256_madd_epi16(_mm256_maddubs_epi16(a1, _mm256_sign_epi8(q, c1)), ones);
            acc[0][c] = simd_fma(simd_set1(dy * d0), simd_from_i32(S0), acc[0][c]);
            acc[1][c] = simd_fma(simd_set1(dy * d1), simd_from_i32(S1), acc[1][c]);
        }
    }
    for (int c = 0; c < 4; c++) {
        s[c*bs + 0] = simd_reduce8(acc[0][c]);
        s[c*bs + 1] = simd_reduce8(acc[1][c]);
    }
}

void ggml_vec_dot_q4_0_q8_0_tile(int n, float * s, size_t bs, const void * x, size_t bx, const void * const * y) {
    dot_signed_q8_0_tile<block_q4_0, dot_codes_q4_0>(n, s, bs, x, bx, y);
}

void ggml_vec_dot_q5_0_q8_0_tile(int n, float * s, size_t bs, const void * x, size_t bx, const void * const * y) {
    dot_signed_q8_0_tile<block_q5_0, dot_codes_q5_0>(n, s, bs, x, bx, y);
}

void ggml_vec_dot_q8_0_q8_0_tile(int n, float * s, size_t bs, const void * x, size_t bx, const void * const * y) {
    dot_signed_q8_0_tile<block_q8_0, dot_codes_q8_0>(n, s, bs, x, bx, y);
}

// ---------------------------------------------------------------------------
// A q4_0 matrix times one q8_0 row. The codes stay unsigned: a lane's
// sum((c - 8)*y) is the integer sum(c*y) - 8*sum(y), and the second term
// depends on the partner block alone, so it is formed once for all the weight
// rows. The lane sums are exact either way: each row's result is its vec_dot
// bit for bit, with fewer instructions per block. The prepared stretch is
// the offsets, 16 int16 per block, then the partner factors, one float each.
static_assert(GGML_MV_KB_Q4_0*(16*sizeof(int16_t) + sizeof(float)) <= GGML_MV_PREP_BYTES, "q4_0 stretch");

void ggml_mv_q4_0_prepare(const void * vy, int nb, void * prep) {
    const block_q8_0 * y = (const block_q8_0 *) vy;
    int16_t * c16 = (int16_t *) prep;
    float * dy = (float *) (c16 + 16*nb);
    const __m256i eight = _mm256_set1_epi8(8);
    for (int i = 0; i < nb; i++) {
        const __m256i q = _mm256_loadu_si256((const __m256i *) y[i].qs);
        _mm256_store_si256((__m256i *) (c16 + 16*i), _mm256_maddubs_epi16(eight, q));
        dy[i] = GGML_FP16_TO_FP32(y[i].d);
    }
}

void ggml_mv_q4_0(int nb, const void * vx, const void * vy, const void * prep, simd_f32x8 * acc) {
    const block_q4_0 * x = (const block_q4_0 *) vx;
    const block_q8_0 * y = (const block_q8_0 *) vy;
    const __m256i * c16 = (const __m256i *) prep;
    const float * dy = (const float *) (c16 + nb);
    const __m256i ones = _mm256_set1_epi16(1);
    const __m256i mask = _mm256_set1_epi8(0x0F);
    const __m256i shift = _mm256_setr_epi64x(0, 0, 4, 4);
    simd_f32x8 a = *acc;
    // low nibbles in bytes 0..15, high ones in 16..31;
    // |c*y0 + c*y1| <= 3840 and |8*(y0 + y1)| <= 2048: no int16 overflow
#define MV_Q4_0_STEP(k) {                                                                                     \
        const __m256i b = _mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i *) x[k].qs));               \
        const __m256i c = _mm256_and_si256(_mm256_srlv_epi64(b, shift), mask);                                   \
        const __m256i u = _mm256_maddubs_epi16(c, _mm256_loadu_si256((const __m256i *) y[k].qs));               \
        const __m256i S = _mm256_madd_epi16(_mm256_sub_epi16(u, _mm256_load_si256(c16 + k)), ones);             \
        a = simd_fma(simd_set1(dy[k] * GGML_FP16_TO_FP32(x[k].d)), simd_from_i32(S), a);                        \
    }
    int i = 0;
    for (; i + 2 <= nb; i += 2, x += 2, y += 2, c16 += 2, dy += 2) {
        // the weights are read once: ask for them ahead of the hardware's
        // prefetcher, which restarts at every claimed piece of rows
        _mm_prefetch((const char *) x + 2048, _MM_HINT_T0);
        MV_Q4_0_STEP(0)
        MV_Q4_0_STEP(1)
    }
    if (i < nb) {
        MV_Q4_0_STEP(0)
    }
#undef MV_Q4_0_STEP
    *acc = a;
}

float ggml_mv_reduce8(const simd_f32x8 * acc) {
    return simd_reduce8(acc[0]);
}

// ---------------------------------------------------------------------------
// Matrix-product tiles of the signed-code formats against q8_0 rows: one
// weight row against 8 or 4 partner rows over a stretch of blocks, the float
// lanes of each pair carried in and out, so that a product can walk K in
// stretches that stay in L1.

// The conversion instruction gives the table's values (the table is made with
// it) without the table's cache misses.
void ggml_mm_factors_q8_0(const void * vx, int nb, float * d, int dstride) {
    const block_q8_0 * x = (const block_q8_0 *) vx;
    for (int i = 0; i < nb; i++) {
        d[(size_t) i*dstride] = _cvtsh_ss(x[i].d);
    }
}

template <typename B, __m256i (*codes)(const B *)>
static inline void dot_unpack_i8(const void * vx, int nb, int8_t * q, float * d, int dstride) {
    const B * x = (const B *) vx;
    for (int i = 0; i < nb; i++) {
        _mm256_store_si256((__m256i *) (q + 32*i), codes(x + i));
        d[(size_t) i*dstride] = _cvtsh_ss(x[i].d);
    }
}

void ggml_unpack_q4_0_i8(const void * x, int nb, int8_t * q, float * d, int dstride) {
    dot_unpack_i8<block_q4_0, dot_codes_q4_0>(x, nb, q, d, dstride);
}

void ggml_unpack_q5_0_i8(const void * x, int nb, int8_t * q, float * d, int dstride) {
    dot_unpack_i8<block_q5_0, dot_codes_q5_0>(x, nb, q, d, dstride);
}

// The block factors of the tile are formed first, NC per block with one
// multiply, so that the main loop takes each with a broadcast load instead of
// a multiply and a shuffle beside the integer work. WS is the byte step from
// one weight block's codes to the next (32 unpacked, 34 in q8_0 rows).
template <size_t WS, int NC>
static inline void dot_mm_tile(int nb, const int8_t * wq, const float * wd, int ws,
                               const int8_t * const * yq, const float * ad, int as, simd_f32x8 * acc) {
    const size_t YS = sizeof(block_q8_0);
    alignas(32) float f[GGML_MM_MAX_NB*NC];
    for (int k = 0; k < nb; k++) {
        if (NC == 8) {
            _mm256_store_ps(f + 8*k, _mm256_mul_ps(_mm256_loadu_ps(ad + (size_t) as*k), _mm256_broadcast_ss(wd + (size_t) ws*k)));
        } else {
            _mm_store_ps(f + 4*k, _mm_mul_ps(_mm_loadu_ps(ad + (size_t) as*k), _mm_broadcast_ss(wd + (size_t) ws*k)));
        }
    }
    const __m256i ones = _mm256_set1_epi16(1);
    // named accumulators: an array of them is kept in memory by the compiler
    simd_f32x8 a0 = acc[0], a1 = acc[1], a2 = acc[2], a3 = acc[3];
    simd_f32x8 a4 = NC == 8 ? acc[4] : a0, a5 = NC == 8 ? acc[5] : a0;
    simd_f32x8 a6 = NC == 8 ? acc[6] : a0, a7 = NC == 8 ? acc[7] : a0;
    for (int k = 0; k < nb; k++) {
        const __m256i c = _mm256_loadu_si256((const __m256i *) (wq + WS*k));
        const __m256i u = _mm256_abs_epi8(c);
        const float * fk = f + NC*k;
#define DOT_MM_STEP(j) {                                                                              \
            const __m256i p = _mm256_loadu_si256((const __m256i *) (yq[j] + YS*k));                    \
            const __m256i S = _mm256_madd_epi16(_mm256_maddubs_epi16(u, _mm256_sign_epi8(p, c)), ones); \
            a##j = simd_fma(_mm256_broadcast_ss(fk + j), simd_from_i32(S), a##j);                       \
        }
        DOT_MM_STEP(0) DOT_MM_STEP(1) DOT_MM_STEP(2) DOT_MM_STEP(3)
        if (NC == 8) {
            DOT_MM_STEP(4) DOT_MM_STEP(5) DOT_MM_STEP(6) DOT_MM_STEP(7)
        }
#undef DOT_MM_STEP
    }
    acc[0] = a0; acc[1] = a1; acc[2] = a2; acc[3] = a3;
    if (NC == 8) {
        acc[4] = a4; acc[5] = a5; acc[6] = a6; acc[7] = a7;
    }
}

void ggml_mm_i8_tile_1x8(int nb, const int8_t * wq, const float * wd, int ws,
                         const int8_t * const * yq, const float * ad, int as, simd_f32x8 * acc) {
    dot_mm_tile<32, 8>(nb, wq, wd, ws, yq, ad, as, acc);
}

void ggml_mm_i8_tile_1x4(int nb, const int8_t * wq, const float * wd, int ws,
                         const int8_t * const * yq, const float * ad, int as, simd_f32x8 * acc) {
    dot_mm_tile<32, 4>(nb, wq, wd, ws, yq, ad, as, acc);
}

void ggml_mm_q8_0_tile_1x8(int nb, const int8_t * wq, const float * wd, int ws,
                           const int8_t * const * yq, const float * ad, int as, simd_f32x8 * acc) {
    dot_mm_tile<sizeof(block_q8_0), 8>(nb, wq, wd, ws, yq, ad, as, acc);
}

void ggml_mm_q8_0_tile_1x4(int nb, const int8_t * wq, const float * wd, int ws,
                           const int8_t * const * yq, const float * ad, int as, simd_f32x8 * acc) {
    dot_mm_tile<sizeof(block_q8_0), 4>(nb, wq, wd, ws, yq, ad, as, acc);
}

// ---------------------------------------------------------------------------
// Formats with a minimum against q8_1: aL = fma(x.d * y.d, S(L), aL) and the
// scalar t = t + x.m * y.s, in block order.

template <typename B, __m256i (*codes)(const B *)>
static inline void dot_min_q8_1(int n, float * s, const void * vx, const void * vy) {
    const B * x = (const B *) vx;
    const block_q8_1_cpu * y = (const block_q8_1_cpu *) vy;
    const int nb = n / QK8_1;

    simd_f32x8 acc = simd_zero();
    float t = 0.0f;
    for (int i = 0; i < nb; i++) {
        const __m256i S = dot_lanes_u8(codes(x + i), _mm256_loadu_si256((const __m256i *) y[i].qs));
        const float f = GGML_FP16_TO_FP32(x[i].d) * y[i].d;
        acc = simd_fma(simd_set1(f), simd_from_i32(S), acc);
        t = t + GGML_FP16_TO_FP32(x[i].m) * y[i].s;
    }
    *s = simd_reduce8(acc) + t;
}

void ggml_vec_dot_q4_1_q8_1(int n, float * s, const void * x, const void * y) {
    dot_min_q8_1<block_q4_1, dot_codes_q4_1>(n, s, x, y);
}

void ggml_vec_dot_q5_1_q8_1(int n, float * s, const void * x, const void * y) {
    dot_min_q8_1<block_q5_1, dot_codes_q5_1>(n, s, x, y);
}

template <typename B, __m256i (*codes)(const B *)>
static inline void dot_min_q8_1_tile(int n, float * s, size_t bs, const void * vx, size_t bx, const void * const * vy) {
    const B * x0 = (const B *) vx;
    const B * x1 = (const B *) ((const char *) vx + bx);
    const block_q8_1_cpu * y[4] = { (const block_q8_1_cpu *) vy[0], (const block_q8_1_cpu *) vy[1],
                                    (const block_q8_1_cpu *) vy[2], (const block_q8_1_cpu *) vy[3] };
    const int nb = n / QK8_1;

    simd_f32x8 acc[2][4];
    float t[2][4];
    for (int r = 0; r < 2; r++) {
        for (int c = 0; c < 4; c++) {
            acc[r][c] = simd_zero();
            t[r][c] = 0.0f;
        }
    }
    for (int i = 0; i < nb; i++) {
        const __m256i c0 = codes(x0 + i);
        const __m256i c1 = codes(x1 + i);
        const float d0 = GGML_FP16_TO_FP32(x0[i].d), m0 = GGML_FP16_TO_FP32(x0[i].m);
        const float d1 = GGML_FP16_TO_FP32(x1[i].d), m1 = GGML_FP16_TO_FP32(x1[i].m);
        for (int c = 0; c < 4; c++) {
            const __m256i q = _mm256_loadu_si256((const __m256i *) y[c][i].qs);
            acc[0][c] = simd_fma(simd_set1(d0 * y[c][i].d), simd_from_i32(dot_lanes_u8(c0, q)), acc[0][c]);
            acc[1][c] = simd_fma(simd_set1(d1 * y[c][i].d), simd_from_i32(dot_lanes_u8(c1, q)), acc[1][c]);
            t[0][c] = t[0][c] + m0 * y[c][i].s;
            t[1][c] = t[1][c] + m1 * y[c][i].s;
        }
    }
    for (int c = 0; c < 4; c++) {
        s[c*bs + 0] = simd_reduce8(acc[0][c]) + t[0][c];
        s[c*bs + 1] = simd_reduce8(acc[1][c]) + t[1][c];
    }
}

void ggml_vec_dot_q4_1_q8_1_tile(int n, float * s, size_t bs, const void * x, size_t bx, const void * const * y) {
    dot_min_q8_1_tile<block_q4_1, dot_codes_q4_1>(n, s, bs, x, bx, y);
}

void ggml_vec_dot_q5_1_q8_1_tile(int n, float * s, size_t bs, const void * x, size_t bx, const void * const * y) {
    dot_min_q8_1_tile<block_q5_1, dot_codes_q5_1>(n, s, bs, x, bx, y);
}

// ---------------------------------------------------------------------------
// Scalar forms

static inline int dot_nibble(const uint8_t * qs, int v) {
    return v < 16 ? (qs[v] & 0x0F) : (qs[v - 16] >> 4);
}

static inline int dot_bit(const uint8_t * qh, int v) {
    return (int) ((quants_load_u32(qh) >> v) & 1);
}

// Folds one block's codes c (weights) and p (partner) into the lanes a.
static inline void dot_fold32_scalar(const int * c, const int8_t * p, float f, float a[8]) {
    for (int L = 0; L < 8; L++) {
        int32_t S = 0;
        for (int w = 4*L; w < 4*L + 4; w++) S += c[w] * p[w];
        a[L] = fmaf(f, (float) S, a[L]);
    }
}

void ggml_vec_dot_q4_0_q8_0_scalar(int n, float * s, const void * vx, const void * vy) {
    const block_q4_0 * x = (const block_q4_0 *) vx;
    const block_q8_0 * y = (const block_q8_0 *) vy;
    float a[8] = {};
    for (int i = 0; i < n / QK8_0; i++) {
        int c[32];
        for (int v = 0; v < 32; v++) c[v] = dot_nibble(x[i].qs, v) - 8;
        dot_fold32_scalar(c, y[i].qs, GGML_FP16_TO_FP32(y[i].d) * GGML_FP16_TO_FP32(x[i].d), a);
    }
    *s = simd_reduce8_scalar(a);
}

void ggml_vec_dot_q5_0_q8_0_scalar(int n, float * s, const void * vx, const void * vy) {
    const block_q5_0 * x = (const block_q5_0 *) vx;
    const block_q8_0 * y = (const block_q8_0 *) vy;
    float a[8] = {};
    for (int i = 0; i < n / QK8_0; i++) {
        int c[32];
        for (int v = 0; v < 32; v++) c[v] = (dot_nibble(x[i].qs, v) + 16 * dot_bit(x[i].qh, v)) - 16;
        dot_fold32_scalar(c, y[i].qs, GGML_FP16_TO_FP32(y[i].d) * GGML_FP16_TO_FP32(x[i].d), a);
    }
    *s = simd_reduce8_scalar(a);
}

void ggml_vec_dot_q8_0_q8_0_scalar(int n, float * s, const void * vx, const void * vy) {
    const block_q8_0 * x = (const block_q8_0 *) vx;
    const block_q8_0 * y = (const block_q8_0 *) vy;
    float a[8] = {};
    for (int i = 0; i < n / QK8_0; i++) {
        int c[32];
        for (int v = 0; v < 32; v++) c[v] = x[i].qs[v];
        dot_fold32_scalar(c, y[i].qs, GGML_FP16_TO_FP32(y[i].d) * GGML_FP16_TO_FP32(x[i].d), a);
    }
    *s = simd_reduce8_scalar(a);
}

void ggml_vec_dot_q4_1_q8_1_scalar(int n, float * s, const void * vx, const void * vy) {
    const block_q4_1 * x = (const block_q4_1 *) vx;
    const block_q8_1_cpu * y = (const block_q8_1_cpu *) vy;
    float a[8] = {};
    float t = 0.0f;
    for (int i = 0; i < n / QK8_1; i++) {
        int c[32];
        for (int v = 0; v < 32; v++) c[v] = dot_nibble(x[i].qs, v);
        dot_fold32_scalar(c, y[i].qs, GGML_FP16_TO_FP32(x[i].d) * y[i].d, a);
        t = t + GGML_FP16_TO_FP32(x[i].m) * y[i].s;
    }
    *s = simd_reduce8_scalar(a) + t;
}

void ggml_vec_dot_q5_1_q8_1_scalar(int n, float * s, const void * vx, const void * vy) {
    const block_q5_1 * x = (const block_q5_1 *) vx;
    const block_q8_1_cpu * y = (const block_q8_1_cpu *) vy;
    float a[8] = {};
    float t = 0.0f;
    for (int i = 0; i < n / QK8_1; i++) {
        int c[32];
        for (int v = 0; v < 32; v++) c[v] = dot_nibble(x[i].qs, v) + 16 * dot_bit(x[i].qh, v);
        dot_fold32_scalar(c, y[i].qs, GGML_FP16_TO_FP32(x[i].d) * y[i].d, a);
        t = t + GGML_FP16_TO_FP32(x[i].m) * y[i].s;
    }
    *s = simd_reduce8_scalar(a) + t;
}
