// q8_K (the 8-bit partner of the K formats) and the iq2_xxs decoder.

#include "quants-impl.h"

#include <math.h>
#include <stddef.h>

// ---------------------------------------------------------------------------
// q8_K

// The first value of largest magnitude, sign included; NaN never replaces it.
static inline float quants_q8_K_max(const float * x, float * pamax) {
    float amax = 0.0f;
    float max  = 0.0f;
    for (int j = 0; j < QK_K; j++) {
        const float ax = fabsf(x[j]);
        if (ax > amax) {
            amax = ax;
            max  = x[j];
        }
    }
    *pamax = amax;
    return max;
}

static inline void quants_q8_K_zero(block_q8_K * y) {
    y->d = 0.0f;
    memset(y->qs, 0, sizeof(y->qs));
    for (int j = 0; j < QK_K / 16; j++) y->bsums[j] = 0;
}

void quantize_row_q8_K_reference(const float * x, block_q8_K * y, int k) {
    const int nb = k / QK_K;
    for (int i = 0; i < nb; i++) {
        const float * xb = x + i * QK_K;
        float amax;
        const float max = quants_q8_K_max(xb, &amax);
        if (amax == 0.0f) {
            quants_q8_K_zero(&y[i]);
            continue;
        }
        // Negative for a positive max: the extreme always gets code -127.
        const float iscale = -127.0f / max;
        for (int j = 0; j < QK_K; j++) {
            const int v = round_to_int(iscale * xb[j]);
            y[i].qs[j] = (int8_t) (v < 127 ? v : 127);
        }
        for (int j = 0; j < QK_K / 16; j++) {
            int sum = 0;
            for (int l = 0; l < 16; l++) sum += y[i].qs[16 * j + l];
            y[i].bsums[j] = (int16_t) sum;
        }
        y[i].d = 1.0f / iscale;
    }
}

// The same result as the scan: the lane-wise maximum keeps its accumulator
// (second operand) when a value is NaN, and the first value reaching the
// maximum magnitude is the one the scan would have kept.
static inline float quants_q8_K_max_avx2(const float * x, float * pamax) {
    const __m256 sign = _mm256_set1_ps(-0.0f);
    __m256 acc = _mm256_setzero_ps();
    for (int j = 0; j < QK_K; j += 8) {
        acc = _mm256_max_ps(_mm256_andnot_ps(sign, _mm256_loadu_ps(x + j)), acc);
    }
    __m128 m = _mm_max_ps(_mm256_extractf128_ps(acc, 1), _mm256_castps256_ps128(acc));
    m = _mm_max_ps(m, _mm_movehl_ps(m, m));
    m = _mm_max_ss(m, _mm_movehdup_ps(m));
    const float amax = _mm_cvtss_f32(m);
    *pamax = amax;
    if (amax == 0.0f) {
        return 0.0f;
    }
    const __m256 target = _mm256_set1_ps(amax);
    for (int j = 0; j < QK_K; j += 8) {
        const __m256 ax = _mm256_andnot_ps(sign, _mm256_loadu_ps(x + j));
        const int hit = _mm256_movemask_ps(_mm256_cmp_ps(ax, target, _CMP_EQ_OQ));
        if (hit) return x[j + __builtin_ctz((unsigned) hit)];
    }
    return 0.0f; // not reached: amax is one of the magnitudes
}

// Eight lanes of round_to_int, clamped above at 127 and cut to the low byte
// (sign-extended) exactly as the scalar store to int8 does, so the packs that
// follow never saturate and the two forms agree for any input.
static inline __m256i quants_q8_K_codes8(const float * x, __m256 iscale) {
    const __m256 t = _mm256_add_ps(_mm256_mul_ps(iscale, _mm256_loadu_ps(x)), _mm256_set1_ps(12582912.0f));
    __m256i v = _mm256_sub_epi32(_mm256_and_si256(_mm256_castps_si256(t), _mm256_set1_epi32(0x007fffff)),
                                 _mm256_set1_epi32(0x00400000));
    v = _mm256_min_epi32(v, _mm256_set1_epi32(127));
    return _mm256_srai_epi32(_mm256_slli_epi32(v, 24), 24);
}

void quantize_row_q8_K(const float * x, void * vy, int k) {
    block_q8_K * y = (block_q8_K *) vy;
    const int nb = k / QK_K;
    const __m256i perm = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    const __m256i bias = _mm256_set1_epi8((char) 0x80);
    for (int i = 0; i < nb; i++) {
        const float * xb = x + i * QK_K;
        float amax;
        const float max = quants_q8_K_max_avx2(xb, &amax);
        if (amax == 0.0f) {
            quants_q8_K_zero(&y[i]);
            continue;
        }
        const float iscale = -127.0f / max;
        const __m256 vs = _mm256_set1_ps(iscale);
        for (int j = 0; j < QK_K; j += 32) {
            const __m256i i0 = quants_q8_K_codes8(xb + j,      vs);
            const __m256i i1 = quants_q8_K_codes8(xb + j + 8,  vs);
            const __m256i i2 = quants_q8_K_codes8(xb + j + 16, vs);
            const __m256i i3 = quants_q8_K_codes8(xb + j + 24, vs);
            __m256i q = _mm256_packs_epi16(_mm256_packs_epi32(i0, i1), _mm256_packs_epi32(i2, i3));
            q = _mm256_permutevar8x32_epi32(q, perm);
            _mm256_storeu_si256((__m256i *) (y[i].qs + j), q);

            // Biased to unsigned, each 64-bit lane of the SAD is the sum of 8
            // codes plus 8 * 128.
            const __m256i sad = _mm256_sad_epu8(_mm256_xor_si256(q, bias), _mm256_setzero_si256());
            const int64_t s0 = _mm256_extract_epi64(sad, 0) + _mm256_extract_epi64(sad, 1);
            const int64_t s1 = _mm256_extract_epi64(sad, 2) + _mm256_extract_epi64(sad, 3);
            y[i].bsums[j / 16]     = (int16_t) (s0 - 2048);
            y[i].bsums[j / 16 + 1] = (int16_t) (s1 - 2048);
        }
        y[i].d = 1.0f / iscale;
    }
}

void dequantize_row_q8_K(const block_q8_K * x, float * y, int k) {
    const int nb = k / QK_K;
    for (int i = 0; i < nb; i++) {
        const float d = x[i].d;
        for (int j = 0; j < QK_K; j++) {
            y[i * QK_K + j] = d * (float) x[i].qs[j];
        }
    }
}

// ---------------------------------------------------------------------------
// iq2_xxs

// The two 32-bit words of group g: grid indices, then sign indices and scale.
static inline void quants_iq2_xxs_group(const block_iq2_xxs * b, int g, uint32_t * aux0, uint32_t * aux1) {
    const uint8_t * q = (const uint8_t *) b + offsetof(block_iq2_xxs, qs) + 8 * g;
    *aux0 = quants_load_u32(q);
    *aux1 = quants_load_u32(q + 4);
}

static inline float quants_iq2_xxs_db(float dd, uint32_t aux1) {
    return (((float) (aux1 >> 28) + 0.5f) * dd) * 0.25f;
}

void dequantize_row_iq2_xxs_scalar(const block_iq2_xxs * x, float * y, int k) {
    const int nb = k / QK_K;
    for (int i = 0; i < nb; i++) {
        const float dd = GGML_FP16_TO_FP32(x[i].d);
        for (int g = 0; g < QK_K / 32; g++) {
            uint32_t aux0, aux1;
            quants_iq2_xxs_group(&x[i], g, &aux0, &aux1);
            const float db = quants_iq2_xxs_db(dd, aux1);
            for (int l = 0; l < 4; l++) {
                const uint64_t e  = iq2_xxs_grid[(aux0 >> (8 * l)) & 255];
                const uint8_t  sg = iq2_xxs_signs[(aux1 >> (7 * l)) & 127];
                for (int j = 0; j < 8; j++) {
                    const float v = (float) ((e >> (8 * j)) & 255) * db;
                    *y++ = (sg >> j) & 1 ? -v : v;
                }
            }
        }
    }
}

void dequantize_row_iq2_xxs(const block_iq2_xxs * x, float * y, int k) {
    const int nb = k / QK_K;
    const __m256i sign_bit = _mm256_set1_epi32((int) 0x80000000u);
    for (int i = 0; i < nb; i++) {
        const float dd = GGML_FP16_TO_FP32(x[i].d);
        for (int g = 0; g < QK_K / 32; g++) {
            uint32_t aux0, aux1;
            quants_iq2_xxs_group(&x[i], g, &aux0, &aux1);
            const __m256 db = _mm256_set1_ps(quants_iq2_xxs_db(dd, aux1));
            for (int l = 0; l < 4; l++) {
                const __m128i e = _mm_cvtsi64_si128((long long) iq2_xxs_grid[(aux0 >> (8 * l)) & 255]);
                const __m128i s = _mm_cvtsi64_si128((long long) iq2_xxs_even_signs[(aux1 >> (7 * l)) & 127]);
                const __m256 v = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(e)), db);
                // Negation is a flip of the sign bit, as in the scalar form.
                const __m256i neg = _mm256_and_si256(
                    _mm256_cmpgt_epi32(_mm256_setzero_si256(), _mm256_cvtepi8_epi32(s)), sign_bit);
                _mm256_storeu_ps(y, _mm256_xor_ps(v, _mm256_castsi256_ps(neg)));
                y += 8;
            }
        }
    }
}

// No encoder exists for this format: stop rather than leave blocks unwritten
// and let a caller store them as if quantized.
void quantize_row_iq2_xxs_reference(const float * x, block_iq2_xxs * y, int k) {
    GGML_UNUSED(x);
    GGML_UNUSED(y);
    GGML_UNUSED(k);
    GGML_ASSERT(false && "iq2_xxs quantization is not supported");
}

void quantize_row_iq2_xxs(const float * x, void * y, int k) {
    quantize_row_iq2_xxs_reference(x, (block_iq2_xxs *) y, k);
}
