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
    // Bytes 0..3 give scales 0..3 and bytes 4..7 give minimums 0..3 in their low six bits. The two
    // bits left at the top of those bytes belong to entries 4..7 and are picked up by the second
    // loop.
    for (int j = 0; j < 4; j++) {
        sc[j] = (int16_t) (q[j] & 63);
        m[j]  = (int16_t) (q[j + 4] & 63);
    }
    // Entries 4..7 are split: bytes 8..11 hold the low four bits, scale in the low nibble and
    // minimum in the high one, and the top two bits come from bytes 0..3 and 4..7. With q[9] =
    // 0xA3 and q[1] = 0x80, sc[5] = 3 | (2 << 4) = 35, and m[5] starts from the nibble 10.
    for (int j = 4; j < 8; j++) {
        sc[j] = (int16_t) ((q[j + 4] & 0x0F) | ((q[j - 4] >> 6) << 4));
        m[j]  = (int16_t) ((q[j + 4] >> 4) | ((q[j] >> 6) << 4));
    }
}

// q3_K: the sixteen scales, 6-bit codes minus 32.
static inline void dot_scales_q3_K(const uint8_t * s, int16_t sc[16]) {
    // Bytes 0..7 hold the low nibbles of scales 0..7 and, in their upper halves, of scales 8..15.
    // Bytes 8..11 hold four 2-bit tops each, byte 8 + b % 4 at bit 2*(b / 4). Scale 6 therefore
    // takes the low nibble of s[6] and bits 2, 3 of s[10]. The result lies in -32..31, so later
    // products must be signed.
    for (int b = 0; b < 16; b++) {
        const int lo = b < 8 ? (s[b] & 0x0F) : (s[b - 8] >> 4);
        const int hi = (s[8 + (b % 4)] >> (2 * (b / 4))) & 3;
        sc[b] = (int16_t) ((lo | (hi << 4)) - 32);
    }
}

// 16-bit scale factors of run r when its two halves have their own scales.
static inline __m256i dot_run_scales16(const int16_t * sc, int r) {
    // The low half carries the factor of the run's first 16 values and the high half that of the
    // last 16, matching the order of the pair sums that come out of maddubs.
    return _mm256_setr_m128i(_mm_set1_epi16(sc[2*r]), _mm_set1_epi16(sc[2*r + 1]));
}

// Unaligned load: block fields are read at byte offsets that need not be multiples of 32.
static inline __m256i dot_load32(const void * p) {
    return _mm256_loadu_si256((const __m256i *) p);
}

// ---------------------------------------------------------------------------
// AVX2 forms

void ggml_vec_dot_q2_K_q8_K(int n, float * s, const void * vx, const void * vy) {
    // The division by QK_K drops a tail shorter than a super-block, so n should be a multiple of
    // it; with no whole block the result is the reduction of a zero accumulator.
    const block_q2_K * x = (const block_q2_K *) vx;
    const block_q8_K * y = (const block_q8_K *) vy;
    const int nb = n / QK_K;
    const __m256i m3 = _mm256_set1_epi8(3);

    simd_f32x8 acc = simd_zero();
    for (int i = 0; i < nb; i++) {
        // A weight stands for d*scale*code - dmin*min. The minimum part therefore needs no codes,
        // just the sums of the partner's values, and enters with a negated factor.
        const float f = y[i].d * GGML_FP16_TO_FP32(x[i].d);
        const float e = (-y[i].d) * GGML_FP16_TO_FP32(x[i].dmin);

        int16_t sc[16];
        // Low nibbles are the scales of the sixteen 16-value sub-blocks, high nibbles their
        // minimums.
        for (int j = 0; j < 16; j++) sc[j] = (int16_t) (x[i].scales[j] & 0x0F);
        const __m128i sb   = _mm_loadu_si128((const __m128i *) x[i].scales);
        // There is no 8-bit shift, so the bytes are shifted as 16-bit words, and the mask then
        // removes the bits that came down from the neighbouring byte.
        const __m256i mins = _mm256_cvtepu8_epi16(_mm_and_si128(_mm_srli_epi16(sb, 4), _mm_set1_epi8(0x0F)));
        // bsums[j] pairs with minimum j, and madd adds neighbours, so lane L holds
        // min[2L]*bsums[2L] + min[2L+1]*bsums[2L+1]. These lanes don't follow the value lanes of
        // S; that is harmless because both end in one total, but the scalar form has to group them
        // the same way.
        const __m256i M    = _mm256_madd_epi16(mins, dot_load32(y[i].bsums));

        __m256i S = _mm256_setzero_si256();
        // A 32-byte stretch of qs covers 128 values: byte l holds values l, 32 + l, 64 + l and 96
        // + l in successive bit pairs. Value 200 is h = 1, g = 2, l = 8, that is bits 4, 5 of
        // qs[40].
        for (int h = 0; h < 2; h++) {
            const __m256i q = dot_load32(x[i].qs + 32*h);
            for (int g = 0; g < 4; g++) {
                const int r = 4*h + g;
                const __m256i c = _mm256_and_si256(_mm256_srli_epi16(q, 2*g), m3);
                // maddubs takes the unsigned operand first, so the codes must stay on the left. A
                // pair sum is at most 2*3*128 = 768 in size, far from the 16-bit saturation limit.
                const __m256i p = _mm256_maddubs_epi16(c, dot_load32(y[i].qs + 32*r));
                // The second pairing leaves four neighbouring values in each 32-bit lane; lanes
                // 0..3 use scale 2r and lanes 4..7 scale 2r + 1.
                S = _mm256_add_epi32(S, _mm256_madd_epi16(p, dot_run_scales16(sc, r)));
            }
        }
        // the min term enters before the scale term of the same block
        acc = simd_fma(simd_set1(e), simd_from_i32(M), acc);
        // The scalar form nests its two fmaf calls in this same order. Swapping the two steps can
        // change the rounding of a lane, and with it the agreement of the two forms.
        acc = simd_fma(simd_set1(f), simd_from_i32(S), acc);
    }
    *s = simd_reduce8(acc);
}

// Codes are signed, -4..3, and the format has no minimums, so one scale term per block is enough.
// The low two bits are laid out as in q2_K; the third bit sits apart in hmask.
void ggml_vec_dot_q3_K_q8_K(int n, float * s, const void * vx, const void * vy) {
    const block_q3_K * x = (const block_q3_K *) vx;
    const block_q8_K * y = (const block_q8_K *) vy;
    const int nb = n / QK_K;
    const __m256i m3   = _mm256_set1_epi8(3);
    const __m256i four = _mm256_set1_epi8(4);

    simd_f32x8 acc = simd_zero();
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
                // Bit r of hmask[l] is the third bit of value 32r + l, so one 32-byte mask serves
                // the eight runs and is loaded once per block.
                const __m256i bit = _mm256_set1_epi8((char) (1u << r));
                // Comparing with the bit itself turns a set bit at any position, bit 7 included,
                // into 0xFF, and the mask with 4 then places it above the two low bits without a
                // shift that depends on r.
                const __m256i hb  = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_and_si256(hm, bit), bit), four);
                // u is the code plus 4, which keeps it unsigned as maddubs requires. Low bits 3
                // with the hmask bit clear give u = 3, weight -1; low bits 0 with the bit set give
                // u = 4, weight 0.
                const __m256i u   = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(q, 2*g), m3), hb);
                const __m256i py  = dot_load32(y[i].qs + 32*r);
                // (u - 4)·p with u in 0..7: the offset leaves 16-bit range alone
                const __m256i p   = _mm256_sub_epi16(_mm256_maddubs_epi16(u, py), _mm256_maddubs_epi16(four, py));
                // The scales may be negative here; madd is signed on both sides, so the sign
                // carries through to the 32-bit lanes.
                S = _mm256_add_epi32(S, _mm256_madd_epi16(p, dot_run_scales16(sc, r)));
            }
        }
        acc = simd_fma(simd_set1(f), simd_from_i32(S), acc);
    }
    *s = simd_reduce8(acc);
}

// q4_K / q5_K: the scales of dot_scales_k4 as bytes, sc[0..7] in bytes 0..7
// and m[0..7] in bytes 8..15. Reads 16 bytes at q (the 12 scale bytes and the
// codes that follow them in the block).
static inline __m128i dot_scales_k4_bytes(const uint8_t * q) {
    // The load runs four bytes past the scales, so q must point into a whole block and not at a
    // separate 12-byte copy.
    const __m128i b = _mm_loadu_si128((const __m128i *) q);
    // dwords (q0, q2, q1, q2): sc0..3 = q0 & 63, low nibbles of q2, m0..3 = q1 & 63, high nibbles of q2
    const __m128i a = _mm_shuffle_epi32(b, _MM_SHUFFLE(2, 1, 2, 0));
    // Just the last dword is shifted, to bring the high nibbles of bytes 8..11 down. The shift
    // works on the whole dword, and the 0x0F mask clears what crossed over from the next byte.
    const __m128i lo = _mm_and_si128(_mm_srlv_epi32(a, _mm_setr_epi32(0, 0, 0, 4)),
                                     _mm_setr_epi32(0x3F3F3F3F, 0x0F0F0F0F, 0x3F3F3F3F, 0x0F0F0F0F));
    // the top two bits of q0 (for sc4..7) and q1 (for m4..7) moved to bits 4, 5
    const __m128i t = _mm_shuffle_epi32(b, _MM_SHUFFLE(1, 1, 0, 0));
    // Shifting right by two takes bits 6, 7 to bits 4, 5. The zero dwords in the mask leave
    // entries 0..3 alone, since their six bits are already complete in lo. A byte q[1] = 0x80 adds
    // 0x20 = 32 to sc5.
    const __m128i hi = _mm_and_si128(_mm_srli_epi16(t, 2), _mm_setr_epi32(0, 0x30303030, 0, 0x30303030));
    // The two parts share no bits, and the sixteen result bytes lie in 0..63.
    return _mm_or_si128(lo, hi);
}

// Word k of both halves: byte j of b, zero-extended (control of one pshufb).
static inline __m256i dot_bcast_byte16(int j) {
    // The low control byte selects byte j and the high one, 0x80, makes pshufb write zero. pshufb
    // looks up within its own 128-bit half, so b must hold the same bytes in both halves, as the
    // broadcast scales do.
    return _mm256_set1_epi16((short) (0x8000 | j));
}

// T(j) = bsums[2j] + bsums[2j + 1], the sums of the eight 32-value sub-blocks.
static inline __m128i dot_q8_K_sums32(const block_q8_K * y) {
    // Adding across the two 128-bit halves gives T0..T7 in order; a 256-bit hadd would work per
    // half and need a further permute. A sum of 32 signed bytes is at most 4096 in size, so 16
    // bits suffice.
    const __m256i b = dot_load32(y->bsums);
    return _mm_hadd_epi16(_mm256_castsi256_si128(b), _mm256_extracti128_si256(b, 1));
}

// One q4_K block against the partner codes yq with sub-block sums T:
// accm += e * (m·T) over four lanes, acc += f * S(L) over eight, where
// fe = (f, e, ...).
static inline void dot_q4_K_fold(const block_q4_K * x, const int8_t * yq, __m128i T, __m128 fe,
                                 simd_f32x8 * acc, __m128 * accm) {
    // Minimums sit in bytes 8..15 of scm; the shuffle below widens them, index -1 giving the zero
    // high bytes. Lane k of N is then m[2k]*T[2k] + m[2k+1]*T[2k+1], and the permute by 0x55
    // spreads e from lane 1 of fe.
    const __m128i scm = dot_scales_k4_bytes(x->scales);
    const __m128i m16 = _mm_shuffle_epi8(scm, _mm_setr_epi8(8, -1, 9, -1, 10, -1, 11, -1, 12, -1, 13, -1, 14, -1, 15, -1));
    const __m128i N = _mm_madd_epi16(m16, T);
    *accm = _mm_fmadd_ps(_mm_permute_ps(fe, 0x55), _mm_cvtepi32_ps(N), *accm);

    // Both halves get the full set of bytes so that dot_bcast_byte16 can fetch any scale into
    // either half.
    const __m256i sc = _mm256_broadcastsi128_si256(scm);
    const __m256i m4 = _mm256_set1_epi8(0x0F);
    __m256i S0 = _mm256_setzero_si256();
    __m256i S1 = _mm256_setzero_si256();
    // 32 bytes of qs hold 64 values: the low nibbles are the first 32, the high nibbles the next
    // 32. Pass c therefore covers runs 2c and 2c + 1, with scales 2c and 2c + 1. Value 100 is c =
    // 1, run 3: the high nibble of qs[36].
    for (int c = 0; c < 4; c++) {
        const __m256i q  = dot_load32(x->qs + 32*c);
        const __m256i lo = _mm256_and_si256(q, m4);
        const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(q, 4), m4);
        const __m256i p0 = _mm256_maddubs_epi16(lo, dot_load32(yq + 64*c));
        const __m256i p1 = _mm256_maddubs_epi16(hi, dot_load32(yq + 64*c + 32));
        // Even runs go to S0 and odd runs to S1, which makes two independent chains of additions.
        // The sums are integers, so joining them after the loop gives the same result as a single
        // chain.
        S0 = _mm256_add_epi32(S0, _mm256_madd_epi16(p0, _mm256_shuffle_epi8(sc, dot_bcast_byte16(2*c))));
        S1 = _mm256_add_epi32(S1, _mm256_madd_epi16(p1, _mm256_shuffle_epi8(sc, dot_bcast_byte16(2*c + 1))));
    }
    const __m256i S = _mm256_add_epi32(S0, S1);
    *acc = simd_fma(_mm256_broadcastss_ps(fe), simd_from_i32(S), *acc);
}

// (x.d, x.dmin) of a q4_K block as floats in lanes 0, 1.
static inline __m128 dot_q4_K_factors(const block_q4_K * x) {
    // One 4-byte read covers d and dmin, so the two half-precision fields must stay adjacent and
    // in this order in the block. The remaining input bits are zero, which makes lanes 2, 3 of the
    // result 0.0.
    return _mm_cvtph_ps(_mm_cvtsi32_si128((int) quants_load_u32((const uint8_t *) &x->d)));
}

void ggml_vec_dot_q4_K_q8_K(int n, float * s, const void * vx, const void * vy) {
    const block_q4_K * x = (const block_q4_K *) vx;
    const block_q8_K * y = (const block_q8_K *) vy;
    const int nb = n / QK_K;

    // Scale and minimum terms run in separate accumulators of eight and four lanes and meet in the
    // final sum. The prepared and tiled kernels keep the same split.
    simd_f32x8 acc  = simd_zero();
    __m128 accm = _mm_setzero_ps();
    for (int i = 0; i < nb; i++) {
        // f = y.d * x.d, e = (-y.d) * x.dmin
        const __m128 fe = _mm_mul_ps(dot_q4_K_factors(&x[i]), _mm_setr_ps(y[i].d, -y[i].d, 0.0f, 0.0f));
        dot_q4_K_fold(&x[i], y[i].qs, dot_q8_K_sums32(&y[i]), fe, &acc, &accm);
    }
    *s = simd_reduce4(accm) + simd_reduce8(acc);
}

// A q4_K matrix times one q8_K row: the sub-block sums T and the factors
// (y.d, -y.d) of a partner block depend on it alone and are formed once for
// all the weight rows, 32 bytes per block.
struct dot_mv_q4_K_block {
    // T comes first and the factors at offset 16, so each can be moved with an aligned 16-byte
    // access. Loading d as four floats also reads pad, which is why pad is part of the layout.
    int16_t T[8];
    float d[2];
    float pad[2];
};
// A size that is a multiple of 16 keeps the aligned accesses valid for the later blocks of the
// array, given that prep itself is aligned.
static_assert(sizeof(dot_mv_q4_K_block) == 32, "q4_K prepared block");
// This bounds the buffer for up to GGML_MV_KB_K blocks per prepare call; a longer row has to be
// handled in stretches.
static_assert(GGML_MV_KB_K*sizeof(dot_mv_q4_K_block) <= GGML_MV_PREP_BYTES, "q4_K stretch");

void ggml_mv_q4_K_prepare(const void * vy, int nb, void * prep) {
    const block_q8_K * y = (const block_q8_K *) vy;
    dot_mv_q4_K_block * p = (dot_mv_q4_K_block *) prep;
    for (int i = 0; i < nb; i++) {
        // Aligned store: prep must lie on a 16-byte boundary.
        _mm_store_si128((__m128i *) p[i].T, dot_q8_K_sums32(&y[i]));
        p[i].d[0] = y[i].d;
        p[i].d[1] = -y[i].d;
        // The padding is multiplied along with the factors in ggml_mv_q4_K, so it must hold
        // defined values.
        p[i].pad[0] = p[i].pad[1] = 0.0f;
    }
}

// Adds nb blocks of one weight row to running sums. acc is read as well as written, so the caller
// clears it before the first stretch and calls ggml_mv_q4_K_reduce after the last. prep must come
// from ggml_mv_q4_K_prepare for the same partner blocks; vy is still needed for the codes
// themselves.
void ggml_mv_q4_K(int nb, const void * vx, const void * vy, const void * prep, simd_f32x8 * acc) {
    const block_q4_K * x = (const block_q4_K *) vx;
    const block_q8_K * y = (const block_q8_K *) vy;
    const dot_mv_q4_K_block * p = (const dot_mv_q4_K_block *) prep;
    simd_f32x8 a = acc[0];
    // acc[0] carries the eight scale lanes, and the low half of acc[1] the four minimum lanes.
    __m128 am = _mm256_castps256_ps128(acc[1]);
    for (int i = 0; i < nb; i++) {
        // the weights are read once: ask for them ahead of the hardware's
        // prefetcher, every line of the block 2 KB on
        const char * ahead = (const char *) (x + i) + 2048;
        // Prefetches are hints and do not fault, so the address may run beyond the last block of
        // the matrix.
        _mm_prefetch(ahead, _MM_HINT_T0);
        _mm_prefetch(ahead + 64, _MM_HINT_T0);
        _mm_prefetch(ahead + 128, _MM_HINT_T0);
        // Lane 0 becomes x.d * y.d and lane 1 x.dmin * (-y.d), the same fe that the single-pair
        // function forms for itself.
        const __m128 fe = _mm_mul_ps(dot_q4_K_factors(&x[i]), _mm_load_ps(p[i].d));
        dot_q4_K_fold(&x[i], y[i].qs, _mm_load_si128((const __m128i *) p[i].T), fe, &a, &am);
    }
    acc[0] = a;
    // The cast leaves the upper half of acc[1] undefined. ggml_mv_q4_K and the reduction read the
    // low half alone, and other code must not rely on the rest.
    acc[1] = _mm256_castps128_ps256(am);
}

// Joins the two sums in the same order as ggml_vec_dot_q4_K_q8_K does at its end.
float ggml_mv_q4_K_reduce(const simd_f32x8 * acc) {
    return simd_reduce4(_mm256_castps256_ps128(acc[1])) + simd_reduce8(acc[0]);
}

// One q4_K row against four partner rows: scales decoded once per block.
void ggml_vec_dot_q4_K_q8_K_tile(int n, float * s, size_t bs, const void * vx, size_t bx, const void * const * vy) {
    // There is a single weight row, so its stride plays no part; bs spaces the four results,
    // counted in floats.
    GGML_UNUSED(bx);
    const block_q4_K * x = (const block_q4_K *) vx;
    const block_q8_K * y[4] = { (const block_q8_K *) vy[0], (const block_q8_K *) vy[1],
                                (const block_q8_K *) vy[2], (const block_q8_K *) vy[3] };
    const int nb = n / QK_K;
    const __m256i m4 = _mm256_set1_epi8(0x0F);

    simd_f32x8 acc[4];
    __m128 accm[4];
    for (int c = 0; c < 4; c++) {
        acc[c]  = simd_zero();
        accm[c] = _mm_setzero_ps();
    }
    for (int i = 0; i < nb; i++) {
        const float dx = GGML_FP16_TO_FP32(x[i].d);
        const float mx = GGML_FP16_TO_FP32(x[i].dmin);
        const __m128i scm = dot_scales_k4_bytes(x[i].scales);
        // The minimums move from the upper eight bytes to the lower eight and are widened, giving
        // the same words as the shuffle in dot_q4_K_fold.
        const __m128i mins = _mm_cvtepu8_epi16(_mm_unpackhi_epi64(scm, scm));
        const __m256i sc = _mm256_broadcastsi128_si256(scm);

        __m256i S[4] = { _mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256() };
        for (int k = 0; k < 4; k++) {
            const __m256i q  = dot_load32(x[i].qs + 32*k);
            const __m256i lo = _mm256_and_si256(q, m4);
            const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(q, 4), m4);
            // Codes and scale factors depend on the weight row alone, so they are formed outside
            // the loop over the partners and shared by the four columns.
            const __m256i s0 = _mm256_shuffle_epi8(sc, dot_bcast_byte16(2*k));
            const __m256i s1 = _mm256_shuffle_epi8(sc, dot_bcast_byte16(2*k + 1));
            for (int c = 0; c < 4; c++) {
                const __m256i p0 = _mm256_maddubs_epi16(lo, dot_load32(y[c][i].qs + 64*k));
                const __m256i p1 = _mm256_maddubs_epi16(hi, dot_load32(y[c][i].qs + 64*k + 32));
                S[c] = _mm256_add_epi32(S[c], _mm256_madd_epi16(p0, s0));
                S[c] = _mm256_add_epi32(S[c], _mm256_madd_epi16(p1, s1));
            }
        }
        // From here each column repeats the float steps of dot_q4_K_fold with its own y.d and
        // sub-block sums. A change to the rounding steps in one place has to be made in the other
        // for a tile and four single calls to stay in agreement.
        for (int c = 0; c < 4; c++) {
            const float f = y[c][i].d * dx;
            const float e = (-y[c][i].d) * mx;
            const __m128i N = _mm_madd_epi16(mins, dot_q8_K_sums32(y[c] + i));
            accm[c] = _mm_fmadd_ps(_mm_set1_ps(e), _mm_cvtepi32_ps(N), accm[c]);
            acc[c]  = simd_fma(simd_set1(f), simd_from_i32(S[c]), acc[c]);
        }
    }
    for (int c = 0; c < 4; c++) {
        s[c*bs] = simd_reduce4(accm[c]) + simd_reduce8(acc[c]);
    }
}

// The codes are the nibbles of q4_K plus a fifth bit from qh. Unlike q4_K, the minimum term is
// reduced to one integer per block and gathered in the plain float t.
void ggml_vec_dot_q5_K_q8_K(int n, float * s, const void * vx, const void * vy) {
    const block_q5_K * x = (const block_q5_K *) vx;
    const block_q8_K * y = (const block_q8_K *) vy;
    const int nb = n / QK_K;
    const __m256i m4      = _mm256_set1_epi8(0x0F);
    const __m256i sixteen = _mm256_set1_epi8(16);

    simd_f32x8 acc = simd_zero();
    float t = 0.0f;
    for (int i = 0; i < nb; i++) {
        const float f = y[i].d * GGML_FP16_TO_FP32(x[i].d);
        const float e = (-y[i].d) * GGML_FP16_TO_FP32(x[i].dmin);
        const __m128i scm = dot_scales_k4_bytes(x[i].scales);
        const __m256i sc = _mm256_broadcastsi128_si256(scm);
        const __m128i m16 = _mm_cvtepu8_epi16(_mm_unpackhi_epi64(scm, scm));

        const __m128i N4 = _mm_madd_epi16(m16, dot_q8_K_sums32(&y[i]));
        // Two folds add up the four lanes: the upper pair onto the lower, then lane 1 onto lane 0.
        // The total is at most 8*63*4096 = 2064384 in size, below 2^24, so its conversion to float
        // is exact.
        const __m128i N2 = _mm_add_epi32(N4, _mm_unpackhi_epi64(N4, N4));
        const int32_t N  = _mm_cvtsi128_si32(_mm_add_epi32(N2, _mm_shuffle_epi32(N2, 1)));
        t = t + (float) N * e;

        // Byte l of qh serves the eight values at offset l of the eight runs: bit 2c for the
        // low-nibble run, bit 2c + 1 for the high-nibble run. Value 100 takes its fifth bit from
        // bit 3 of qh[4].
        const __m256i qh = dot_load32(x[i].qh);
        __m256i S = _mm256_setzero_si256();
        for (int c = 0; c < 4; c++) {
            const __m256i q  = dot_load32(x[i].qs + 32*c);
            const __m256i u1 = _mm256_set1_epi8((char) (1u << (2*c)));
            const __m256i u2 = _mm256_set1_epi8((char) (2u << (2*c)));
            // As in q3_K, the comparison makes a full byte mask out of the tested bit, and the
            // mask with 16 puts it just above the nibble.
            const __m256i h1 = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_and_si256(qh, u1), u1), sixteen);
            const __m256i h2 = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_and_si256(qh, u2), u2), sixteen);
            const __m256i lo = _mm256_or_si256(_mm256_and_si256(q, m4), h1);
            const __m256i hi = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(q, 4), m4), h2);
            // Codes reach 31, so a pair sum stays within 2*31*128 = 7936 and maddubs does not
            // saturate.
            const __m256i p0 = _mm256_maddubs_epi16(lo, dot_load32(y[i].qs + 64*c));
            const __m256i p1 = _mm256_maddubs_epi16(hi, dot_load32(y[i].qs + 64*c + 32));
            S = _mm256_add_epi32(S, _mm256_madd_epi16(p0, _mm256_shuffle_epi8(sc, dot_bcast_byte16(2*c))));
            S = _mm256_add_epi32(S, _mm256_madd_epi16(p1, _mm256_shuffle_epi8(sc, dot_bcast_byte16(2*c + 1))));
        }
        acc = simd_fma(simd_set1(f), simd_from_i32(S), acc);
    }
    *s = simd_reduce8(acc) + t;
}

// q6_K: the 16 signed scales as 16-bit factors, scales 0..7 in both halves
// of lo, 8..15 in both halves of hi.
struct dot_q6_K_scales {
    __m256i lo, hi;
};

static inline dot_q6_K_scales dot_q6_K_scales_of(const block_q6_K * x) {
    // Scales are signed bytes, hence the sign extension. Repeating eight of them in both halves
    // lets the in-half byte shuffle of dot_q6_K_run_scales reach either scale of a run from either
    // half.
    const __m256i s = _mm256_cvtepi8_epi16(_mm_loadu_si128((const __m128i *) x->scales));
    return { _mm256_permute2x128_si256(s, s, 0x00), _mm256_permute2x128_si256(s, s, 0x11) };
}

// The factors of run r: scale 2r in the low half, 2r + 1 in the high half.
static inline __m256i dot_q6_K_run_scales(const dot_q6_K_scales & s, int r) {
    // Bytes 4k, 4k + 1 are word 2k, and the next two bytes word 2k + 1. For r = 5, k = 1 selects
    // words 2 and 3 of hi, which are scales 10 and 11.
    const int k = r % 4;
    const __m256i ctl = _mm256_setr_epi8(4*k, 4*k + 1, 4*k, 4*k + 1, 4*k, 4*k + 1, 4*k, 4*k + 1,
                                         4*k, 4*k + 1, 4*k, 4*k + 1, 4*k, 4*k + 1, 4*k, 4*k + 1,
                                         4*k + 2, 4*k + 3, 4*k + 2, 4*k + 3, 4*k + 2, 4*k + 3, 4*k + 2, 4*k + 3,
                                         4*k + 2, 4*k + 3, 4*k + 2, 4*k + 3, 4*k + 2, 4*k + 3, 4*k + 2, 4*k + 3);
    return _mm256_shuffle_epi8(r < 4 ? s.lo : s.hi, ctl);
}

// The codes u in 0..63 of runs 4h .. 4h + 3 of a q6_K block.
static inline void dot_q6_K_codes(const block_q6_K * x, int h, __m256i u[4]) {
    // Runs 0 and 1 of a half take the low nibbles of ql0 and ql1, runs 2 and 3 their high nibbles,
    // and bit pair k of qh supplies the top two bits of run k. Value 200 is h = 1, k = 2, l = 8:
    // the high nibble of ql[72] with bits 4, 5 of qh[40], already in place and needing no shift.
    const __m256i m4  = _mm256_set1_epi8(0x0F);
    const __m256i m30 = _mm256_set1_epi8(0x30);
    const __m256i ql0 = dot_load32(x->ql + 64*h);
    const __m256i ql1 = dot_load32(x->ql + 64*h + 32);
    const __m256i qh  = dot_load32(x->qh + 32*h);
    // bits 2k, 2k + 1 of qh to bits 4, 5: 16-bit shifts, the neighbour byte's bits masked off
    u[0] = _mm256_or_si256(_mm256_and_si256(ql0, m4), _mm256_and_si256(_mm256_slli_epi16(qh, 4), m30));
    u[1] = _mm256_or_si256(_mm256_and_si256(ql1, m4), _mm256_and_si256(_mm256_slli_epi16(qh, 2), m30));
    u[2] = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(ql0, 4), m4), _mm256_and_si256(qh, m30));
    u[3] = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(ql1, 4), m4),
                           _mm256_and_si256(_mm256_srli_epi16(qh, 2), m30));
}

// The integer lane sums of a q6_K block against partner codes yq. The
// offset term 32·p of run r is c16 + 16r when the caller has formed it
// (PREPARED), else it is formed here.
template <bool PREPARED>
static inline __m256i dot_q6_K_lanes(const block_q6_K * x, const int8_t * yq, const int16_t * c16) {
    const __m256i k32 = _mm256_set1_epi8(32);
    const dot_q6_K_scales sc = dot_q6_K_scales_of(x);
    __m256i S0 = _mm256_setzero_si256();
    __m256i S1 = _mm256_setzero_si256();
    for (int h = 0; h < 2; h++) {
        __m256i u[4];
        dot_q6_K_codes(x, h, u);
        for (int k = 0; k < 4; k++) {
            const int r = 4*h + k;
            const __m256i py = dot_load32(yq + 32*r);
            // The stored offsets are read with an aligned load, so c16 must lie on a 32-byte
            // boundary. Without PREPARED the pointer is not touched and may be NULL. Taking the
            // offset apart keeps u unsigned for maddubs: u = 10 and p = 5 contribute 50 - 160 =
            // -110 = (10 - 32)*5. The pair sums reach at most 2*63*128 = 16128, so neither product
            // saturates.
            const __m256i off = PREPARED ? _mm256_load_si256((const __m256i *) (c16 + 16*r)) : _mm256_maddubs_epi16(k32, py);
            // (u - 32)·p with u in 0..63, the offset taken in 16 bits
            const __m256i p = _mm256_sub_epi16(_mm256_maddubs_epi16(u[k], py), off);
            // k and r have the same parity, so S0 gathers the even runs and S1 the odd ones, as in
            // dot_q4_K_fold.
            if (k % 2 == 0) {
                S0 = _mm256_add_epi32(S0, _mm256_madd_epi16(p, dot_q6_K_run_scales(sc, r)));
            } else {
                S1 = _mm256_add_epi32(S1, _mm256_madd_epi16(p, dot_q6_K_run_scales(sc, r)));
            }
        }
    }
    return _mm256_add_epi32(S0, S1);
}

void ggml_vec_dot_q6_K_q8_K(int n, float * s, const void * vx, const void * vy) {
    const block_q6_K * x = (const block_q6_K *) vx;
    const block_q8_K * y = (const block_q8_K *) vy;
    const int nb = n / QK_K;

    simd_f32x8 acc = simd_zero();
    for (int i = 0; i < nb; i++) {
        // The offset of 32 is taken off the codes in the integer sums, so no minimum term remains
        // and one factor per block is enough.
        const float f = GGML_FP16_TO_FP32(x[i].d) * y[i].d;
        acc = simd_fma(simd_set1(f), simd_from_i32(dot_q6_K_lanes<false>(&x[i], y[i].qs, NULL)), acc);
    }
    *s = simd_reduce8(acc);
}

// A q6_K matrix times one q8_K row: the offset term 32·p of every run depends
// on the partner alone and is formed once for all the weight rows. The
// prepared stretch is the offsets, 8 x 16 int16 per block, then the partner
// factors, one float each.
static_assert(GGML_MV_KB_K*(128*sizeof(int16_t) + sizeof(float)) <= GGML_MV_PREP_BYTES, "q6_K stretch");

void ggml_mv_q6_K_prepare(const void * vy, int nb, void * prep) {
    const block_q8_K * y = (const block_q8_K *) vy;
    int16_t * c16 = (int16_t *) prep;
    // The factors start right after the offsets of nb blocks, so their position depends on nb.
    // ggml_mv_q6_K must be given the same nb, or it reads them from the wrong place.
    float * dy = (float *) (c16 + 128*nb);
    const __m256i k32 = _mm256_set1_epi8(32);
    for (int i = 0; i < nb; i++) {
        for (int r = 0; r < 8; r++) {
            // 16 int16 per run make 32 bytes, so a prep on a 32-byte boundary keeps the later
            // stores aligned too.
            _mm256_store_si256((__m256i *) (c16 + 128*i + 16*r), _mm256_maddubs_epi16(k32, dot_load32(y[i].qs + 32*r)));
        }
        dy[i] = y[i].d;
    }
}

// Continues the running sum in acc[0] and leaves acc[1] alone, as this format has no minimum term.
// The offsets come from prep, the partner codes still from vy, so both must describe the same
// blocks.
void ggml_mv_q6_K(int nb, const void * vx, const void * vy, const void * prep, simd_f32x8 * acc) {
    const block_q6_K * x = (const block_q6_K *) vx;
    const block_q8_K * y = (const block_q8_K *) vy;
    const int16_t * c16 = (const int16_t *) prep;
    const float * dy = (const float *) (c16 + 128*nb);
    simd_f32x8 a = acc[0];
    for (int i = 0; i < nb; i++) {
        // every line of the block 2 KB on, ahead of the hardware's prefetcher
        const char * ahead = (const char *) (x + i) + 2048;
        _mm_prefetch(ahead, _MM_HINT_T0);
        _mm_prefetch(ahead + 64, _MM_HINT_T0);
        _mm_prefetch(ahead + 128, _MM_HINT_T0);
        _mm_prefetch(ahead + 192, _MM_HINT_T0);
        const float f = _cvtsh_ss(x[i].d) * dy[i];
        a = simd_fma(simd_set1(f), simd_from_i32(dot_q6_K_lanes<true>(&x[i], y[i].qs, c16 + 128*i)), a);
    }
    acc[0] = a;
}

void ggml_vec_dot_iq2_xxs_q8_K(int n, float * s, const void * vx, const void * vy) {
    const block_iq2_xxs * x = (const block_iq2_xxs *) vx;
    const block_q8_K * y = (const block_q8_K *) vy;
    const int nb = n / QK_K;

    simd_f32x8 acc = simd_zero();
    for (int i = 0; i < nb; i++) {
        const float f = GGML_FP16_TO_FP32(x[i].d) * y[i].d;
        const uint8_t * q = (const uint8_t *) x[i].qs;
        __m256i S = _mm256_setzero_si256();
        // Eight bytes describe 32 values: aux0 holds four 8-bit grid indices, aux1 four 7-bit sign
        // indices in its low 28 bits and the group's scale code in the top four. An index fetches
        // eight bytes, one per value.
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
            // The signs are moved onto the partner values, because the magnitudes have to stay
            // unsigned as the first operand of maddubs.
            const __m256i py = _mm256_sign_epi8(dot_load32(y[i].qs + 32*g), sgn);
            const __m256i p  = _mm256_maddubs_epi16(mag, py);
            // The factor is the odd number 2s + 1, so code 5 gives 11 and code 0 still gives 1.
            // One factor serves the whole group, hence the same word in both halves.
            S = _mm256_add_epi32(S, _mm256_madd_epi16(p, _mm256_set1_epi16((short) (2*(aux1 >> 28) + 1))));
        }
        acc = simd_fma(simd_set1(f), simd_from_i32(S), acc);
    }
    *s = 0.125f * simd_reduce8(acc);
}

// ---------------------------------------------------------------------------
// Scalar forms: c[v] the weight code, w[v] the integer scale of v's sub-block.

static inline int32_t dot_laneK_scalar(const int * c, const int * w, const int8_t * p, int L) {
    // Sums in integers and leaves the conversion to the caller, as the vector forms do, so
    // rounding enters just in the float steps. For L = 2 and r = 1 the inner loop takes values
    // 40..43.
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
            // h picks the 32-byte stretch, g the bit pair and l the byte, the inverse of the loop
            // order in the AVX2 form.
            const int h = v / 128, g = (v % 128) / 32, l = v % 32;
            c[v] = (x[i].qs[32*h + l] >> (2*g)) & 3;
            w[v] = x[i].scales[v / 16] & 0x0F;
        }
        const float f = y[i].d * GGML_FP16_TO_FP32(x[i].d);
        const float e = (-y[i].d) * GGML_FP16_TO_FP32(x[i].dmin);
        for (int L = 0; L < 8; L++) {
            // Groups the minimum products exactly as madd does in the vector form, two sub-blocks
            // to a lane.
            const int32_t M = (x[i].scales[2*L] >> 4) * y[i].bsums[2*L] + (x[i].scales[2*L + 1] >> 4) * y[i].bsums[2*L + 1];
            // The inner fmaf adds the minimum term first and the outer one the scale term,
            // mirroring the order of the two vector steps.
            a[L] = fmaf(f, (float) dot_laneK_scalar(c, w, y[i].qs, L), fmaf(e, (float) M, a[L]));
        }
    }
    *s = simd_reduce8_scalar(a);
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
            // 4*h + g equals v / 32, the run number that selects the bit in the vector form.
            const int hb = (x[i].hmask[l] >> (4*h + g)) & 1;
            // The third bit is worth 4 and the offset is 4, so codes run from -4 to 3.
            c[v] = ((x[i].qs[32*h + l] >> (2*g)) & 3) + 4*hb - 4;
            w[v] = sc[v / 16];
        }
        const float f = GGML_FP16_TO_FP32(x[i].d) * y[i].d;
        for (int L = 0; L < 8; L++) a[L] = fmaf(f, (float) dot_laneK_scalar(c, w, y[i].qs, L), a[L]);
    }
    *s = simd_reduce8_scalar(a);
}

// q4_K / q5_K codes: value v = 64k + l is the low nibble of qs[32k + l] for
// l < 32 and the high nibble of qs[32k + l - 32] otherwise.
static inline int dot_nibble_k4(const uint8_t * qs, int v) {
    // Value 100 gives k = 1, l = 36: the high nibble of qs[36].
    const int k = v / 64, l = v % 64;
    return l < 32 ? (qs[32*k + l] & 0x0F) : (qs[32*k + l - 32] >> 4);
}

void ggml_vec_dot_q4_K_q8_K_scalar(int n, float * s, const void * vx, const void * vy) {
    const block_q4_K * x = (const block_q4_K *) vx;
    const block_q8_K * y = (const block_q8_K *) vy;
    float a[8] = {};
    // Four lanes of minimum terms, the counterpart of accm; folding them into a would change the
    // order of the float additions.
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
        // Lane k takes sub-blocks 2k and 2k + 1, the pairs that madd forms from m16 and T.
        for (int k = 0; k < 4; k++) b[k] = fmaf(e, (float) (m[2*k] * T[2*k] + m[2*k + 1] * T[2*k + 1]), b[k]);
        for (int L = 0; L < 8; L++) a[L] = fmaf(f, (float) dot_laneK_scalar(c, w, y[i].qs, L), a[L]);
    }
    *s = simd_reduce4_scalar(b) + simd_reduce8_scalar(a);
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
            // The bit number is the run number v / 32, written here through the nibble layout:
            // even for low nibbles, odd for high ones.
            const int bit = l < 32 ? 2*k : 2*k + 1;
            c[v] = dot_nibble_k4(x[i].qs, v) + 16 * ((x[i].qh[l % 32] >> bit) & 1);
            w[v] = sc[v / 32];
        }
        const float f = y[i].d * GGML_FP16_TO_FP32(x[i].d);
        const float e = (-y[i].d) * GGML_FP16_TO_FP32(x[i].dmin);
        int32_t N = 0;
        // The minimum sum is completed in integers before the one conversion per block, as in the
        // AVX2 form.
        for (int j = 0; j < 8; j++) N += m[j] * (y[i].bsums[2*j] + y[i].bsums[2*j + 1]);
        t = t + (float) N * e;
        for (int L = 0; L < 8; L++) a[L] = fmaf(f, (float) dot_laneK_scalar(c, w, y[i].qs, L), a[L]);
    }
    *s = simd_reduce8_scalar(a) + t;
}

void ggml_vec_dot_q6_K_q8_K_scalar(int n, float * s, const void * vx, const void * vy) {
    const block_q6_K * x = (const block_q6_K *) vx;
    const block_q8_K * y = (const block_q8_K *) vy;
    float a[8] = {};
    for (int i = 0; i < n / QK_K; i++) {
        int c[256], w[256];
        for (int v = 0; v < 256; v++) {
            const int h = v / 128, k = (v % 128) / 32, l = v % 32;
            // k % 2 picks one of the two 32-byte parts of the half, and k < 2 decides on the low
            // or the high nibble.
            const uint8_t lq = x[i].ql[64*h + 32*(k % 2) + l];
            const int lo = k < 2 ? (lq & 0x0F) : (lq >> 4);
            const int hi = (x[i].qh[32*h + l] >> (2*k)) & 3;
            // Removing the offset here gives signed codes in -32..31; the vector form subtracts
            // the same 32*p after the multiplication.
            c[v] = (lo + 16*hi) - 32;
            w[v] = x[i].scales[v / 16];
        }
        const float f = GGML_FP16_TO_FP32(x[i].d) * y[i].d;
        for (int L = 0; L < 8; L++) a[L] = fmaf(f, (float) dot_laneK_scalar(c, w, y[i].qs, L), a[L]);
    }
    *s = simd_reduce8_scalar(a);
}

void ggml_vec_dot_iq2_xxs_q8_K_scalar(int n, float * s, const void * vx, const void * vy) {
    const block_iq2_xxs * x = (const block_iq2_xxs *) vx;
    const block_q8_K * y = (const block_q8_K *) vy;
    float a[8] = {};
    for (int i = 0; i < n / QK_K; i++) {
        int c[256], w[256];
        for (int g = 0; g < 8; g++) {
            // qs is an array of 16-bit words, joined low word first, which yields the same values
            // that the AVX2 form loads as 32-bit words.
            const uint32_t aux0 = (uint32_t) x[i].qs[4*g] | ((uint32_t) x[i].qs[4*g + 1] << 16);
            const uint32_t aux1 = (uint32_t) x[i].qs[4*g + 2] | ((uint32_t) x[i].qs[4*g + 3] << 16);
            for (int l = 0; l < 4; l++) {
                const uint64_t mag = iq2_xxs_grid[(aux0 >> (8*l)) & 255];
                const uint64_t sgn = iq2_xxs_even_signs[(aux1 >> (7*l)) & 127];
                for (int j = 0; j < 8; j++) {
                    const int v = 32*g + 8*l + j;
                    // The casts cut out one byte of the sign word and reread it as a signed
                    // number, so that 0xFF becomes -1.
                    const int sg = (int8_t) (uint8_t) (sgn >> (8*j));
                    // The sign is applied to the magnitude here and to the partner value in the
                    // AVX2 form; the product is meant to be the same number, as dot_laneK_scalar
                    // multiplies the two.
                    c[v] = (int) ((mag >> (8*j)) & 255) * sg;
                    w[v] = 2 * (int) (aux1 >> 28) + 1;
                }
            }
        }
        const float f = GGML_FP16_TO_FP32(x[i].d) * y[i].d;
        for (int L = 0; L < 8; L++) a[L] = fmaf(f, (float) dot_laneK_scalar(c, w, y[i].qs, L), a[L]);
    }
    *s = 0.125f * simd_reduce8_scalar(a);
}
