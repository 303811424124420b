// Dot products of the 256-value formats (q2_K .. q6_K, iq2_xxs) against q8_K:
// the single-pair functions of the traits table, their scalar forms and the
// tiled kernel of q4_K.
//
// A super-block is eight runs of 32 values; lane L of a block's sum takes
// values 4L..4L+3 of every run, each product weighted by its sub-block scale.

#include "dot-impl.h"

// ---------------------------------------------------------------------------
// Scale codes

// q4_K / q5_K: the eight 6-bit scales and minimums of the 12 packed bytes.
static inline void dot_scales_k4(const uint8_t * q, int16_t sc[8], int16_t m[8]) {
    for (int j = 0; j < 4; j++) {
        sc[j] = (int16_t) (q[j] & 63);
        m[j]  = (int16_t) (q[j + 4] & 63);
    }
    for (int j = 4; j < 8; j++) {
        sc[j] = (int16_t) ((q[j + 4] & 0x0F) | ((q[j - 4] >> 6) << 4));
        m[j]  = (int16_t) ((q[j + 4] >> 4) | ((q[j] >> 6) << 4));
    }
}

// q3_K: the sixteen scales, 6-bit codes minus 32.
static inline void dot_scales_q3_K(const uint8_t * s, int16_t sc[16]) {
    for (int b = 0; b < 16; b++) {
        const int lo = b < 8 ? (s[b] & 0x0F) : (s[b - 8] >> 4);
        const int hi = (s[8 + (b % 4)] >> (2 * (b / 4))) & 3;
        sc[b] = (int16_t) ((lo | (hi << 4)) - 32);
    }
}

// 16-bit scale factors of run r when its two halves have their own scales.
static inline __m256i dot_run_scales16(const int16_t * sc, int r) {
    return _mm256_setr_m128i(_mm_set1_epi16(sc[2*r]), _mm_set1_epi16(sc[2*r + 1]));
}

static inline __m256i dot_load32(const void * p) {
    return _mm256_loadu_si256((const __m256i *) p);
}

// ---------------------------------------------------------------------------
// AVX2 forms

void ggml_vec_dot_q2_K_q8_K(int n, float * s, const void * vx, const void * vy) {
    const block_q2_K * x = (const block_q2_K *) vx;
    const block_q8_K * y = (const block_q8_K *) vy;
    const int nb = n / QK_K;
    const __m256i m3 = _mm256_set1_epi8(3);

    __m256 acc = _mm256_setzero_ps();
    for (int i = 0; i < nb; i++) {
        const float f = y[i].d * GGML_FP16_TO_FP32(x[i].d);
        const float e = (-y[i].d) * GGML_FP16_TO_FP32(x[i].dmin);

        int16_t sc[16];
        for (int j = 0; j < 16; j++) sc[j] = (int16_t) (x[i].scales[j] & 0x0F);
        const __m128i sb   = _mm_loadu_si128((const __m128i *) x[i].scales);
        const __m256i mins = _mm256_cvtepu8_epi16(_mm_and_si128(_mm_srli_epi16(sb, 4), _mm_set1_epi8(0x0F)));
        const __m256i M    = _mm256_madd_epi16(mins, dot_load32(y[i].bsums));

        __m256i S = _mm256_setzero_si256();
        for (int h = 0; h < 2; h++) {
            const __m256i q = dot_load32(x[i].qs + 32*h);
            for (int g = 0; g < 4; g++) {
                const int r = 4*h + g;
                const __m256i c = _mm256_and_si256(_mm256_srli_epi16(q, 2*g), m3);
                const __m256i p = _mm256_maddubs_epi16(c, dot_load32(y[i].qs + 32*r));
                S = _mm256_add_epi32(S, _mm256_madd_epi16(p, dot_run_scales16(sc, r)));
            }
        }
        // the min term enters before the scale term of the same block
        acc = _mm256_fmadd_ps(_mm256_set1_ps(e), _mm256_cvtepi32_ps(M), acc);
        acc = _mm256_fmadd_ps(_mm256_set1_ps(f), _mm256_cvtepi32_ps(S), acc);
    }
    *s = dot_reduce8(acc);
}

void ggml_vec_dot_q3_K_q8_K(int n, float * s, const void * vx, const void * vy) {
    const block_q3_K * x = (const block_q3_K *) vx;
    const block_q8_K * y = (const block_q8_K *) vy;
    const int nb = n / QK_K;
    const __m256i m3   = _mm256_set1_epi8(3);
    const __m256i four = _mm256_set1_epi8(4);

    __m256 acc = _mm256_setzero_ps();
    for (int i = 0; i < nb; i++) {
        const float f = GGML_FP16_TO_FP32(x[i].d) * y[i].d;
        int16_t sc[16];
        dot_scales_q3_K(x[i].scales, sc);
        const __m256i hm = dot_load32(x[i].hmask);

        __m256i S = _mm256_setzero_si256();
        for (int h = 0; h < 2; h++) {
            const __m256i q = dot_load32(x[i].qs + 32*h);
            for (int g = 0; g < 4; g++) {
                const int r = 4*h + g;
                const __m256i bit = _mm256_set1_epi8((char) (1u << r));
                const __m256i hb  = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_and_si256(hm, bit), bit), four);
                const __m256i u   = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(q, 2*g), m3), hb);
                const __m256i py  = dot_load32(y[i].qs + 32*r);
                // (u - 4)·p with u in 0..7: the offset leaves 16-bit range alone
                const __m256i p   = _mm256_sub_epi16(_mm256_maddubs_epi16(u, py), _mm256_maddubs_epi16(four, py));
                S = _mm256_add_epi32(S, _mm256_madd_epi16(p, dot_run_scales16(sc, r)));
            }
        }
        acc = _mm256_fmadd_ps(_mm256_set1_ps(f), _mm256_cvtepi32_ps(S), acc);
    }
    *s = dot_reduce8(acc);
}

// The integer part of a q4_K block against one partner block.
static inline __m256i dot_q4_K_lanes(const block_q4_K * x, const block_q8_K * y, const int16_t * sc) {
    const __m256i m4 = _mm256_set1_epi8(0x0F);
    __m256i S = _mm256_setzero_si256();
    for (int c = 0; c < 4; c++) {
        const __m256i q  = dot_load32(x->qs + 32*c);
        const __m256i lo = _mm256_and_si256(q, m4);
        const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(q, 4), m4);
        const __m256i p0 = _mm256_maddubs_epi16(lo, dot_load32(y->qs + 64*c));
        const __m256i p1 = _mm256_maddubs_epi16(hi, dot_load32(y->qs + 64*c + 32));
        S = _mm256_add_epi32(S, _mm256_madd_epi16(p0, _mm256_set1_epi16(sc[2*c])));
        S = _mm256_add_epi32(S, _mm256_madd_epi16(p1, _mm256_set1_epi16(sc[2*c + 1])));
    }
    return S;
}

// T(j) = bsums[2j] + bsums[2j + 1], the sums of the eight 32-value sub-blocks.
static inline __m128i dot_q8_K_sums32(const block_q8_K * y) {
    const __m256i b = dot_load32(y->bsums);
    return _mm_hadd_epi16(_mm256_castsi256_si128(b), _mm256_extracti128_si256(b, 1));
}

// ((b0 + b2) + (b1 + b3))
static inline float dot_reduce4(__m128 b) {
    const __m128 u = _mm_add_ps(b, _mm_movehl_ps(b, b));
    return _mm_cvtss_f32(_mm_add_ss(u, _mm_movehdup_ps(u)));
}

void ggml_vec_dot_q4_K_q8_K(int n, float * s, const void * vx, const void * vy) {
    const block_q4_K * x = (const block_q4_K *) vx;
    const block_q8_K * y = (const block_q8_K *) vy;
    const int nb = n / QK_K;

    __m256 acc  = _mm256_setzero_ps();
    __m128 accm = _mm_setzero_ps();
    for (int i = 0; i < nb; i++) {
        const float f = y[i].d * GGML_FP16_TO_FP32(x[i].d);
        const float e = (-y[i].d) * GGML_FP16_TO_FP32(x[i].dmin);
        int16_t sc[8], m[8];
        dot_scales_k4(x[i].scales, sc, m);

        const __m128i N = _mm_madd_epi16(_mm_loadu_si128((const __m128i *) m), dot_q8_K_sums32(&y[i]));
        accm = _mm_fmadd_ps(_mm_set1_ps(e), _mm_cvtepi32_ps(N), accm);
        acc  = _mm256_fmadd_ps(_mm256_set1_ps(f), _mm256_cvtepi32_ps(dot_q4_K_lanes(&x[i], &y[i], sc)), acc);
    }
    *s = dot_reduce4(accm) + dot_reduce8(acc);
}

// One q4_K row against four partner rows: scales decoded once per block.
void ggml_vec_dot_q4_K_q8_K_tile(int n, float * s, size_t bs, const void * vx, size_t bx, const void * const * vy) {
    GGML_UNUSED(bx);
    const block_q4_K * x = (const block_q4_K *) vx;
    const block_q8_K * y[4] = { (const block_q8_K *) vy[0], (const block_q8_K *) vy[1],
                                (const block_q8_K *) vy[2], (const block_q8_K *) vy[3] };
    const int nb = n / QK_K;
    const __m256i m4 = _mm256_set1_epi8(0x0F);

    __m256 acc[4];
    __m128 accm[4];
    for (int c = 0; c < 4; c++) {
        acc[c]  = _mm256_setzero_ps();
        accm[c] = _mm_setzero_ps();
    }
    for (int i = 0; i < nb; i++) {
        const float dx = GGML_FP16_TO_FP32(x[i].d);
        const float mx = GGML_FP16_TO_FP32(x[i].dmin);
        int16_t sc[8], m[8];
        dot_scales_k4(x[i].scales, sc, m);
        const __m128i mins = _mm_loadu_si128((const __m128i *) m);

        __m256i S[4] = { _mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256() };
        for (int k = 0; k < 4; k++) {
            const __m256i q  = dot_load32(x[i].qs + 32*k);
            const __m256i lo = _mm256_and_si256(q, m4);
            const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(q, 4), m4);
            const __m256i s0 = _mm256_set1_epi16(sc[2*k]);
            const __m256i s1 = _mm256_set1_epi16(sc[2*k + 1]);
            for (int c = 0; c < 4; c++) {
                const __m256i p0 = _mm256_maddubs_epi16(lo, dot_load32(y[c][i].qs + 64*k));
                const __m256i p1 = _mm256_maddubs_epi16(hi, dot_load32(y[c][i].qs + 64*k + 32));
                S[c] = _mm256_add_epi32(S[c], _mm256_madd_epi16(p0, s0));
                S[c] = _mm256_add_epi32(S[c], _mm256_madd_epi16(p1, s1));
            }
        }
        for (int c = 0; c < 4; c++) {
            const float f = y[c][i].d * dx;
            const float e = (-y[c][i].d) * mx;
            const __m128i N = _mm_madd_epi16(mins, dot_q8_K_sums32(y[c] + i));
            accm[c] = _mm_fmadd_ps(_mm_set1_ps(e), _mm_cvtepi32_ps(N), accm[c]);
            acc[c]  = _mm256_fmadd_ps(_mm256_set1_ps(f), _mm256_cvtepi32_ps(S[c]), acc[c]);
        }
    }
    for (int c = 0; c < 4; c++) {
        s[c*bs] = dot_reduce4(accm[c]) + dot_reduce8(acc[c]);
    }
}

void ggml_vec_dot_q5_K_q8_K(int n, float * s, const void * vx, const void * vy) {
    const block_q5_K * x = (const block_q5_K *) vx;
    const block_q8_K * y = (const block_q8_K *) vy;
    const int nb = n / QK_K;
    const __m256i m4      = _mm256_set1_epi8(0x0F);
    const __m256i sixteen = _mm256_set1_epi8(16);

    __m256 acc = _mm256_setzero_ps();
    float t = 0.0f;
    for (int i = 0; i < nb; i++) {
        const float f = y[i].d * GGML_FP16_TO_FP32(x[i].d);
        const float e = (-y[i].d) * GGML_FP16_TO_FP32(x[i].dmin);
        int16_t sc[8], m[8];
        dot_scales_k4(x[i].scales, sc, m);

        const __m128i N4 = _mm_madd_epi16(_mm_loadu_si128((const __m128i *) m), dot_q8_K_sums32(&y[i]));
        const __m128i N2 = _mm_add_epi32(N4, _mm_unpackhi_epi64(N4, N4));
        const int32_t N  = _mm_cvtsi128_si32(_mm_add_epi32(N2, _mm_shuffle_epi32(N2, 1)));
        t = t + (float) N * e;

        const __m256i qh = dot_load32(x[i].qh);
        __m256i S = _mm256_setzero_si256();
        for (int c = 0; c < 4; c++) {
            const __m256i q  = dot_load32(x[i].qs + 32*c);
            const __m256i u1 = _mm256_set1_epi8((char) (1u << (2*c)));
            const __m256i u2 = _mm256_set1_epi8((char) (2u << (2*c)));
            const __m256i h1 = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_and_si256(qh, u1), u1), sixteen);
            const __m256i h2 = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_and_si256(qh, u2), u2), sixteen);
            const __m256i lo = _mm256_or_si256(_mm256_and_si256(q, m4), h1);
            const __m256i hi = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(q, 4), m4), h2);
            const __m256i p0 = _mm256_maddubs_epi16(lo, dot_load32(y[i].qs + 64*c));
            const __m256i p1 = _mm256_maddubs_epi16(hi, dot_load32(y[i].qs + 64*c + 32));
            S = _mm256_add_epi32(S, _mm256_madd_epi16(p0, _mm256_set1_epi16(sc[2*c])));
            S = _mm256_add_epi32(S, _mm256_madd_epi16(p1, _mm256_set1_epi16(sc[2*c + 1])));
        }
        acc = _mm256_fmadd_ps(_mm256_set1_ps(f), _mm256_cvtepi32_ps(S), acc);
    }
    *s = dot_reduce8(acc) + t;
}

void ggml_vec_dot_q6_K_q8_K(int n, float * s, const void * vx, const void * vy) {
    const block_q6_K * x = (const block_q6_K *) vx;
    const block_q8_K * y = (const block_q8_K *) vy;
    const int nb = n / QK_K;
    const __m256i m4 = _mm256_set1_epi8(0x0F);
    const __m256i m2 = _mm256_set1_epi8(3);
    const __m256i k32 = _mm256_set1_epi8(32);

    __m256 acc = _mm256_setzero_ps();
    for (int i = 0; i < nb; i++) {
        const float f = GGML_FP16_TO_FP32(x[i].d) * y[i].d;
        int16_t sc[16];
        for (int j = 0; j < 16; j++) sc[j] = x[i].scales[j];

        __m256i S = _mm256_setzero_si256();
        for (int h = 0; h < 2; h++) {
            const __m256i ql0 = dot_load32(x[i].ql + 64*h);
            const __m256i ql1 = dot_load32(x[i].ql + 64*h + 32);
            const __m256i qh  = dot_load32(x[i].qh + 32*h);
            __m256i u[4];
            u[0] = _mm256_or_si256(_mm256_and_si256(ql0, m4), _mm256_slli_epi16(_mm256_and_si256(qh, m2), 4));
            u[1] = _mm256_or_si256(_mm256_and_si256(ql1, m4),
                                   _mm256_slli_epi16(_mm256_and_si256(_mm256_srli_epi16(qh, 2), m2), 4));
            u[2] = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(ql0, 4), m4),
                                   _mm256_slli_epi16(_mm256_and_si256(_mm256_srli_epi16(qh, 4), m2), 4));
            u[3] = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(ql1, 4), m4),
                                   _mm256_slli_epi16(_mm256_and_si256(_mm256_srli_epi16(qh, 6), m2), 4));
            for (int k = 0; k < 4; k++) {
                const int r = 4*h + k;
                const __m256i py = dot_load32(y[i].qs + 32*r);
                // (u - 32)·p with u in 0..63, the offset taken in 16 bits
                const __m256i p = _mm256_sub_epi16(_mm256_maddubs_epi16(u[k], py), _mm256_maddubs_epi16(k32, py));
                S = _mm256_add_epi32(S, _mm256_madd_epi16(p, dot_run_scales16(sc, r)));
            }
        }
        acc = _mm256_fmadd_ps(_mm256_set1_ps(f), _mm256_cvtepi32_ps(S), acc);
    }
    *s = dot_reduce8(acc);
}

void ggml_vec_dot_iq2_xxs_q8_K(int n, float * s, const void * vx, const void * vy) {
    const block_iq2_xxs * x = (const block_iq2_xxs *) vx;
    const block_q8_K * y = (const block_q8_K *) vy;
    const int nb = n / QK_K;

    __m256 acc = _mm256_setzero_ps();
    for (int i = 0; i < nb; i++) {
        const float f = GGML_FP16_TO_FP32(x[i].d) * y[i].d;
        const uint8_t * q = (const uint8_t *) x[i].qs;
        __m256i S = _mm256_setzero_si256();
        for (int g = 0; g < 8; g++) {
            const uint32_t aux0 = quants_load_u32(q + 8*g);
            const uint32_t aux1 = quants_load_u32(q + 8*g + 4);
            const __m256i mag = _mm256_setr_epi64x((long long) iq2_xxs_grid[aux0 & 255],
                                                   (long long) iq2_xxs_grid[(aux0 >> 8) & 255],
                                                   (long long) iq2_xxs_grid[(aux0 >> 16) & 255],
                                                   (long long) iq2_xxs_grid[aux0 >> 24]);
            const __m256i sgn = _mm256_setr_epi64x((long long) iq2_xxs_even_signs[aux1 & 127],
                                                   (long long) iq2_xxs_even_signs[(aux1 >> 7) & 127],
                                                   (long long) iq2_xxs_even_signs[(aux1 >> 14) & 127],
                                                   (long long) iq2_xxs_even_signs[(aux1 >> 21) & 127]);
            const __m256i py = _mm256_sign_epi8(dot_load32(y[i].qs + 32*g), sgn);
            const __m256i p  = _mm256_maddubs_epi16(mag, py);
            S = _mm256_add_epi32(S, _mm256_madd_epi16(p, _mm256_set1_epi16((short) (2*(aux1 >> 28) + 1))));
        }
        acc = _mm256_fmadd_ps(_mm256_set1_ps(f), _mm256_cvtepi32_ps(S), acc);
    }
    *s = 0.125f * dot_reduce8(acc);
}

// ---------------------------------------------------------------------------
// Scalar forms: c[v] the weight code, w[v] the integer scale of v's sub-block.

static inline int32_t dot_laneK_scalar(const int * c, const int * w, const int8_t * p, int L) {
    int32_t S = 0;
    for (int r = 0; r < 8; r++) {
        for (int v = 32*r + 4*L; v < 32*r + 4*L + 4; v++) S += w[v] * c[v] * p[v];
    }
    return S;
}

void ggml_vec_dot_q2_K_q8_K_scalar(int n, float * s, const void * vx, const void * vy) {
    const block_q2_K * x = (const block_q2_K *) vx;
    const block_q8_K * y = (const block_q8_K *) vy;
    float a[8] = {};
    for (int i = 0; i < n / QK_K; i++) {
        int c[256], w[256];
        for (int v = 0; v < 256; v++) {
            const int h = v / 128, g = (v % 128) / 32, l = v % 32;
            c[v] = (x[i].qs[32*h + l] >> (2*g)) & 3;
            w[v] = x[i].scales[v / 16] & 0x0F;
        }
        const float f = y[i].d * GGML_FP16_TO_FP32(x[i].d);
        const float e = (-y[i].d) * GGML_FP16_TO_FP32(x[i].dmin);
        for (int L = 0; L < 8; L++) {
            const int32_t M = (x[i].scales[2*L] >> 4) * y[i].bsums[2*L] + (x[i].scales[2*L + 1] >> 4) * y[i].bsums[2*L + 1];
            a[L] = fmaf(f, (float) dot_laneK_scalar(c, w, y[i].qs, L), fmaf(e, (float) M, a[L]));
        }
    }
    *s = dot_reduce8_scalar(a);
}

void ggml_vec_dot_q3_K_q8_K_scalar(int n, float * s, const void * vx, const void * vy) {
    const block_q3_K * x = (const block_q3_K *) vx;
    const block_q8_K * y = (const block_q8_K *) vy;
    float a[8] = {};
    for (int i = 0; i < n / QK_K; i++) {
        int16_t sc[16];
        dot_scales_q3_K(x[i].scales, sc);
        int c[256], w[256];
        for (int v = 0; v < 256; v++) {
            const int h = v / 128, g = (v % 128) / 32, l = v % 32;
            const int hb = (x[i].hmask[l] >> (4*h + g)) & 1;
            c[v] = ((x[i].qs[32*h + l] >> (2*g)) & 3) + 4*hb - 4;
            w[v] = sc[v / 16];
        }
        const float f = GGML_FP16_TO_FP32(x[i].d) * y[i].d;
        for (int L = 0; L < 8; L++) a[L] = fmaf(f, (float) dot_laneK_scalar(c, w, y[i].qs, L), a[L]);
    }
    *s = dot_reduce8_scalar(a);
}

// q4_K / q5_K codes: value v = 64k + l is the low nibble of qs[32k + l] for
// l < 32 and the high nibble of qs[32k + l - 32] otherwise.
static inline int dot_nibble_k4(const uint8_t * qs, int v) {
    const int k = v / 64, l = v % 64;
    return l < 32 ? (qs[32*k + l] & 0x0F) : (qs[32*k + l - 32] >> 4);
}

void ggml_vec_dot_q4_K_q8_K_scalar(int n, float * s, const void * vx, const void * vy) {
    const block_q4_K * x = (const block_q4_K *) vx;
    const block_q8_K * y = (const block_q8_K *) vy;
    float a[8] = {};
    float b[4] = {};
    for (int i = 0; i < n / QK_K; i++) {
        int16_t sc[8], m[8];
        dot_scales_k4(x[i].scales, sc, m);
        int c[256], w[256];
        for (int v = 0; v < 256; v++) {
            c[v] = dot_nibble_k4(x[i].qs, v);
            w[v] = sc[v / 32];
        }
        const float f = y[i].d * GGML_FP16_TO_FP32(x[i].d);
        const float e = (-y[i].d) * GGML_FP16_TO_FP32(x[i].dmin);
        int T[8];
        for (int j = 0; j < 8; j++) T[j] = y[i].bsums[2*j] + y[i].bsums[2*j + 1];
        for (int k = 0; k < 4; k++) b[k] = fmaf(e, (float) (m[2*k] * T[2*k] + m[2*k + 1] * T[2*k + 1]), b[k]);
        for (int L = 0; L < 8; L++) a[L] = fmaf(f, (float) dot_laneK_scalar(c, w, y[i].qs, L), a[L]);
    }
    *s = ((b[0] + b[2]) + (b[1] + b[3])) + dot_reduce8_scalar(a);
}

void ggml_vec_dot_q5_K_q8_K_scalar(int n, float * s, const void * vx, const void * vy) {
    const block_q5_K * x = (const block_q5_K *) vx;
    const block_q8_K * y = (const block_q8_K *) vy;
    float a[8] = {};
    float t = 0.0f;
    for (int i = 0; i < n / QK_K; i++) {
        int16_t sc[8], m[8];
        dot_scales_k4(x[i].scales, sc, m);
        int c[256], w[256];
        for (int v = 0; v < 256; v++) {
            const int k = v / 64, l = v % 64;
            const int bit = l < 32 ? 2*k : 2*k + 1;
            c[v] = dot_nibble_k4(x[i].qs, v) + 16 * ((x[i].qh[l % 32] >> bit) & 1);
            w[v] = sc[v / 32];
        }
        const float f = y[i].d * GGML_FP16_TO_FP32(x[i].d);
        const float e = (-y[i].d) * GGML_FP16_TO_FP32(x[i].dmin);
        int32_t N = 0;
        for (int j = 0; j < 8; j++) N += m[j] * (y[i].bsums[2*j] + y[i].bsums[2*j + 1]);
        t = t + (float) N * e;
        for (int L = 0; L < 8; L++) a[L] = fmaf(f, (float) dot_laneK_scalar(c, w, y[i].qs, L), a[L]);
    }
    *s = dot_reduce8_scalar(a) + t;
}

void ggml_vec_dot_q6_K_q8_K_scalar(int n, float * s, const void * vx, const void * vy) {
    const block_q6_K * x = (const block_q6_K *) vx;
    const block_q8_K * y = (const block_q8_K *) vy;
    float a[8] = {};
    for (int i = 0; i < n / QK_K; i++) {
        int c[256], w[256];
        for (int v = 0; v < 256; v++) {
            const int h = v / 128, k = (v % 128) / 32, l = v % 32;
            const uint8_t lq = x[i].ql[64*h + 32*(k % 2) + l];
            const int lo = k < 2 ? (lq & 0x0F) : (lq >> 4);
            const int hi = (x[i].qh[32*h + l] >> (2*k)) & 3;
            c[v] = (lo + 16*hi) - 32;
            w[v] = x[i].scales[v / 16];
        }
        const float f = GGML_FP16_TO_FP32(x[i].d) * y[i].d;
        for (int L = 0; L < 8; L++) a[L] = fmaf(f, (float) dot_laneK_scalar(c, w, y[i].qs, L), a[L]);
    }
    *s = dot_reduce8_scalar(a);
}

void ggml_vec_dot_iq2_xxs_q8_K_scalar(int n, float * s, const void * vx, const void * vy) {
    const block_iq2_xxs * x = (const block_iq2_xxs *) vx;
    const block_q8_K * y = (const block_q8_K *) vy;
    float a[8] = {};
    for (int i = 0; i < n / QK_K; i++) {
        int c[256], w[256];
        for (int g = 0; g < 8; g++) {
            const uint32_t aux0 = (uint32_t) x[i].qs[4*g] | ((uint32_t) x[i].qs[4*g + 1] << 16);
            const uint32_t aux1 = (uint32_t) x[i].qs[4*g + 2] | ((uint32_t) x[i].qs[4*g + 3] << 16);
            for (int l = 0; l < 4; l++) {
                const uint64_t mag = iq2_xxs_grid[(aux0 >> (8*l)) & 255];
                const uint64_t sgn = iq2_xxs_even_signs[(aux1 >> (7*l)) & 127];
                for (int j = 0; j < 8; j++) {
                    const int v = 32*g + 8*l + j;
                    const int sg = (int8_t) (uint8_t) (sgn >> (8*j));
                    c[v] = (int) ((mag >> (8*j)) & 255) * sg;
                    w[v] = 2 * (int) (aux1 >> 28) + 1;
                }
            }
        }
        const float f = GGML_FP16_TO_FP32(x[i].d) * y[i].d;
        for (int L = 0; L < 8; L++) a[L] = fmaf(f, (float) dot_laneK_scalar(c, w, y[i].qs, L), a[L]);
    }
    *s = 0.125f * dot_reduce8_scalar(a);
}
