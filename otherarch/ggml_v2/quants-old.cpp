// Block formats of the old layout (q4_0, q4_1, q4_2, q4_3, q5_0, q5_1) and its
// dot-product partner q8_1b. Byte l of a nibble array holds value 2l low and
// value 2l + 1 high; bit i of qh is the fifth bit of value i.

#include "ggml_v2-quants-simd.h"

// ---------------------------------------------------------------------------
// Quantize: reference forms

void ggml_v2_quantize_row_q4_0_v2_reference(const float * x, void * vy, int k) {
    ggml_v2_block_q4_0 * y = (ggml_v2_block_q4_0 *) vy;
    const int nb = k / QK4_0;
    for (int i = 0; i < nb; i++, x += QK4_0) {
        const float max = ggml_v2_signed_absmax(x, QK4_0);
        const float d   = max * (-1.0f / 8.0f);
        const float id  = d != 0.0f ? 1.0f / d : 0.0f;
        y[i].d = d;
        for (int l = 0; l < QK4_0 / 2; l++) {
            const int q0 = ggml_v2_code_away(x[2 * l] * id, -8.0f, 7.0f) + 8;
            const int q1 = ggml_v2_code_away(x[2 * l + 1] * id, -8.0f, 7.0f) + 8;
            y[i].qs[l] = (uint8_t) (q0 | (q1 << 4));
        }
    }
}

void ggml_v2_quantize_row_q4_1_v2_reference(const float * x, void * vy, int k) {
    ggml_v2_block_q4_1 * y = (ggml_v2_block_q4_1 *) vy;
    const int nb = k / QK4_1;
    for (int i = 0; i < nb; i++, x += QK4_1) {
        float min, max;
        ggml_v2_minmax(x, QK4_1, &min, &max);
        const float d  = (max - min) / 15.0f;
        const float id = d != 0.0f ? 1.0f / d : 0.0f;
        y[i].d = d;
        y[i].m = min;
        for (int l = 0; l < QK4_1 / 2; l++) {
            const int q0 = ggml_v2_code_away((x[2 * l] - min) * id, 0.0f, 15.0f);
            const int q1 = ggml_v2_code_away((x[2 * l + 1] - min) * id, 0.0f, 15.0f);
            y[i].qs[l] = (uint8_t) (q0 | (q1 << 4));
        }
    }
}

void ggml_v2_quantize_row_q4_2_v2_reference(const float * x, void * vy, int k) {
    ggml_v2_block_q4_2 * y = (ggml_v2_block_q4_2 *) vy;
    const int nb = k / QK4_2;
    for (int i = 0; i < nb; i++, x += QK4_2) {
        const float max = ggml_v2_signed_absmax(x, QK4_2);
        const float d   = max * (-1.0f / 8.0f);
        const float id  = d != 0.0f ? 1.0f / d : 0.0f;
        y[i].d = GGML_V2_FP32_TO_FP16(d);
        for (int l = 0; l < QK4_2 / 2; l++) {
            const int q0 = ggml_v2_code_trunc(x[2 * l] * id + 8.5f, 15);
            const int q1 = ggml_v2_code_trunc(x[2 * l + 1] * id + 8.5f, 15);
            y[i].qs[l] = (uint8_t) (q0 | (q1 << 4));
        }
    }
}

void ggml_v2_quantize_row_q4_3_v2_reference(const float * x, void * vy, int k) {
    ggml_v2_block_q4_3 * y = (ggml_v2_block_q4_3 *) vy;
    const int nb = k / QK4_3;
    for (int i = 0; i < nb; i++, x += QK4_3) {
        float min, max;
        ggml_v2_minmax(x, QK4_3, &min, &max);
        const float d  = (max - min) / 15.0f;
        const float id = d != 0.0f ? 1.0f / d : 0.0f;
        y[i].d = GGML_V2_FP32_TO_FP16(d);
        y[i].m = GGML_V2_FP32_TO_FP16(min);
        for (int l = 0; l < QK4_3 / 2; l++) {
            const int q0 = ggml_v2_code_trunc((x[2 * l] - min) * id + 0.5f, 15);
            const int q1 = ggml_v2_code_trunc((x[2 * l + 1] - min) * id + 0.5f, 15);
            y[i].qs[l] = (uint8_t) (q0 | (q1 << 4));
        }
    }
}

void ggml_v2_quantize_row_q5_0_v2_reference(const float * x, void * vy, int k) {
    ggml_v2_block_q5_0 * y = (ggml_v2_block_q5_0 *) vy;
    const int nb = k / QK5_0;
    for (int i = 0; i < nb; i++, x += QK5_0) {
        const float max = ggml_v2_signed_absmax(x, QK5_0);
        const float d   = max * (-1.0f / 16.0f);
        const float id  = d != 0.0f ? 1.0f / d : 0.0f;
        y[i].d = GGML_V2_FP32_TO_FP16(d);
        uint32_t qh = 0;
        for (int l = 0; l < QK5_0 / 2; l++) {
            const int q0 = ggml_v2_code_trunc(x[2 * l] * id + 16.5f, 31);
            const int q1 = ggml_v2_code_trunc(x[2 * l + 1] * id + 16.5f, 31);
            y[i].qs[l] = (uint8_t) ((q0 & 0x0F) | ((q1 & 0x0F) << 4));
            qh |= ((uint32_t) (q0 & 0x10) >> 4) << (2 * l);
            qh |= ((uint32_t) (q1 & 0x10) >> 4) << (2 * l + 1);
        }
        memcpy(y[i].qh, &qh, sizeof(qh));
    }
}

void ggml_v2_quantize_row_q5_1_v2_reference(const float * x, void * vy, int k) {
    ggml_v2_block_q5_1 * y = (ggml_v2_block_q5_1 *) vy;
    const int nb = k / QK5_1;
    for (int i = 0; i < nb; i++, x += QK5_1) {
        float min, max;
        ggml_v2_minmax(x, QK5_1, &min, &max);
        const float d  = (max - min) / 31.0f;
        const float id = d != 0.0f ? 1.0f / d : 0.0f;
        y[i].d = GGML_V2_FP32_TO_FP16(d);
        y[i].m = GGML_V2_FP32_TO_FP16(min);
        uint32_t qh = 0;
        for (int l = 0; l < QK5_1 / 2; l++) {
            const int q0 = ggml_v2_code_trunc((x[2 * l] - min) * id + 0.5f, 31);
            const int q1 = ggml_v2_code_trunc((x[2 * l + 1] - min) * id + 0.5f, 31);
            y[i].qs[l] = (uint8_t) ((q0 & 0x0F) | ((q1 & 0x0F) << 4));
            qh |= ((uint32_t) (q0 & 0x10) >> 4) << (2 * l);
            qh |= ((uint32_t) (q1 & 0x10) >> 4) << (2 * l + 1);
        }
        y[i].qh = qh;
    }
}

void ggml_v2_quantize_row_q4_2_v2(const float * x, void * y, int k) { ggml_v2_quantize_row_q4_2_v2_reference(x, y, k); }
void ggml_v2_quantize_row_q4_3_v2(const float * x, void * y, int k) { ggml_v2_quantize_row_q4_3_v2_reference(x, y, k); }
void ggml_v2_quantize_row_q5_0_v2(const float * x, void * y, int k) { ggml_v2_quantize_row_q5_0_v2_reference(x, y, k); }
void ggml_v2_quantize_row_q5_1_v2(const float * x, void * y, int k) { ggml_v2_quantize_row_q5_1_v2_reference(x, y, k); }

void ggml_v2_quantize_row_q8_1b_reference(const float * x, void * vy, int k) {
    ggml_v2_block_q8_1b * y = (ggml_v2_block_q8_1b *) vy;
    const int nb = k / 32;
    for (int i = 0; i < nb; i++, x += 32) {
        const float amax = ggml_v2_absmax(x, 32);
        const float d    = amax / 127.0f;
        const float id   = d != 0.0f ? 1.0f / d : 0.0f;
        int sum0 = 0;
        int sum1 = 0;
        for (int j = 0; j < 16; j++) {
            y[i].qs[j]      = (int8_t) ggml_v2_code_away(x[j] * id, -128.0f, 127.0f);
            y[i].qs[j + 16] = (int8_t) ggml_v2_code_away(x[j + 16] * id, -128.0f, 127.0f);
            sum0 += y[i].qs[j];
            sum1 += y[i].qs[j + 16];
        }
        y[i].d  = d;
        y[i].s0 = d * (float) sum0;
        y[i].s1 = d * (float) sum1;
    }
}

// ---------------------------------------------------------------------------
// Quantize: fast forms (scalar, then vector)

// The scale of the fast q4_0: the block's largest value unless the smallest
// is greater in magnitude (a tie goes to the positive value).
static inline float q4_0_fast_chosen(const float * x) {
    float mn, mx;
    ggml_v2_minmax(x, QK4_0, &mn, &mx);
    return fabsf(mn) <= mx ? mx : mn;
}

void ggml_v2_quantize_row_q4_0_v2_scalar(const float * x, void * vy, int k) {
    ggml_v2_block_q4_0 * y = (ggml_v2_block_q4_0 *) vy;
    const int nb = k / QK4_0;
    for (int i = 0; i < nb; i++, x += QK4_0) {
        const float chosen = q4_0_fast_chosen(x);
        const float id     = chosen != 0.0f ? -8.0f / chosen : 0.0f;
        y[i].d = chosen * (-1.0f / 8.0f);
        for (int l = 0; l < QK4_0 / 2; l++) {
            const int q0 = ggml_v2_code_even(x[2 * l] * id, -8.0f, 7.0f) + 8;
            const int q1 = ggml_v2_code_even(x[2 * l + 1] * id, -8.0f, 7.0f) + 8;
            y[i].qs[l] = (uint8_t) (q0 | (q1 << 4));
        }
    }
}

void ggml_v2_quantize_row_q4_1_v2_scalar(const float * x, void * vy, int k) {
    ggml_v2_block_q4_1 * y = (ggml_v2_block_q4_1 *) vy;
    const int nb = k / QK4_1;
    for (int i = 0; i < nb; i++, x += QK4_1) {
        float min, max;
        ggml_v2_minmax(x, QK4_1, &min, &max);
        const float d  = (max - min) / 15.0f;
        const float id = d != 0.0f ? 1.0f / d : 0.0f;
        y[i].d = d;
        y[i].m = min;
        for (int l = 0; l < QK4_1 / 2; l++) {
            const int q0 = ggml_v2_code_even((x[2 * l] - min) * id, 0.0f, 15.0f);
            const int q1 = ggml_v2_code_even((x[2 * l + 1] - min) * id, 0.0f, 15.0f);
            y[i].qs[l] = (uint8_t) (q0 | (q1 << 4));
        }
    }
}

void ggml_v2_quantize_row_q8_1b_scalar(const float * x, void * vy, int k) {
    ggml_v2_block_q8_1b * y = (ggml_v2_block_q8_1b *) vy;
    const int nb = k / 32;
    for (int i = 0; i < nb; i++, x += 32) {
        const float amax = ggml_v2_absmax(x, 32);
        const float id   = amax != 0.0f ? 127.0f / amax : 0.0f;
        const float d    = amax / 127.0f;
        int sum0 = 0;
        int sum1 = 0;
        for (int j = 0; j < 16; j++) {
            y[i].qs[j]      = (int8_t) ggml_v2_code_even(x[j] * id, -128.0f, 127.0f);
            y[i].qs[j + 16] = (int8_t) ggml_v2_code_even(x[j + 16] * id, -128.0f, 127.0f);
            sum0 += y[i].qs[j];
            sum1 += y[i].qs[j + 16];
        }
        y[i].d  = d;
        y[i].s0 = d * (float) sum0;
        y[i].s1 = d * (float) sum1;
    }
}

// 32 codes in value order (bytes 0..15), each at most 15, packed two to a
// byte: value 2l low, 2l + 1 high.
static inline __m128i pack_nibbles_old(__m256i codes) {
    const __m256i lo = _mm256_and_si256(codes, _mm256_set1_epi16(0x000F));
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(codes, 4), _mm256_set1_epi16(0x00F0));
    const __m256i w  = _mm256_or_si256(lo, hi); // one byte per 16-bit lane
    return _mm_packus_epi16(_mm256_castsi256_si128(w), _mm256_extracti128_si256(w, 1));
}

// 32 values as (x - sub)·id, rounded half to even, clamped to [lo, hi], plus add.
static inline __m256i codes_even(const float * x, float sub, float id, float lo, float hi, int add) {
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

void ggml_v2_quantize_row_q4_0_v2(const float * x, void * vy, int k) {
    ggml_v2_block_q4_0 * y = (ggml_v2_block_q4_0 *) vy;
    const int nb = k / QK4_0;
    for (int i = 0; i < nb; i++, x += QK4_0) {
        const float chosen = q4_0_fast_chosen(x);
        const float id     = chosen != 0.0f ? -8.0f / chosen : 0.0f;
        y[i].d = chosen * (-1.0f / 8.0f);
        _mm_storeu_si128((__m128i *) y[i].qs, pack_nibbles_old(codes_even(x, 0.0f, id, -8.0f, 7.0f, 8)));
    }
}

void ggml_v2_quantize_row_q4_1_v2(const float * x, void * vy, int k) {
    ggml_v2_block_q4_1 * y = (ggml_v2_block_q4_1 *) vy;
    const int nb = k / QK4_1;
    for (int i = 0; i < nb; i++, x += QK4_1) {
        float min, max;
        ggml_v2_minmax(x, QK4_1, &min, &max);
        const float d  = (max - min) / 15.0f;
        const float id = d != 0.0f ? 1.0f / d : 0.0f;
        y[i].d = d;
        y[i].m = min;
        _mm_storeu_si128((__m128i *) y[i].qs, pack_nibbles_old(codes_even(x, min, id, 0.0f, 15.0f, 0)));
    }
}

void ggml_v2_quantize_row_q8_1b(const float * x, void * vy, int k) {
    ggml_v2_block_q8_1b * y = (ggml_v2_block_q8_1b *) vy;
    const int nb = k / 32;
    for (int i = 0; i < nb; i++, x += 32) {
        const float amax = ggml_v2_absmax32(x);
        const float id   = amax != 0.0f ? 127.0f / amax : 0.0f;
        const float d    = amax / 127.0f;
        const __m256i q  = codes_even(x, 0.0f, id, -128.0f, 127.0f, 0);
        _mm256_storeu_si256((__m256i *) y[i].qs, q);
        y[i].d  = d;
        y[i].s0 = d * (float) ggml_v2_sum16_i8(_mm256_castsi256_si128(q));
        y[i].s1 = d * (float) ggml_v2_sum16_i8(_mm256_extracti128_si256(q, 1));
    }
}

// ---------------------------------------------------------------------------
// Dequantize

void ggml_v2_dequantize_row_q4_0_v2_scalar(const void * vx, float * y, int k) {
    const ggml_v2_block_q4_0 * x = (const ggml_v2_block_q4_0 *) vx;
    const int nb = k / QK4_0;
    for (int i = 0; i < nb; i++, y += QK4_0) {
        const float d = x[i].d;
        for (int l = 0; l < QK4_0 / 2; l++) {
            y[2 * l]     = (float) ((x[i].qs[l] & 0x0F) - 8) * d;
            y[2 * l + 1] = (float) ((x[i].qs[l] >> 4) - 8) * d;
        }
    }
}

void ggml_v2_dequantize_row_q4_1_v2_scalar(const void * vx, float * y, int k) {
    const ggml_v2_block_q4_1 * x = (const ggml_v2_block_q4_1 *) vx;
    const int nb = k / QK4_1;
    for (int i = 0; i < nb; i++, y += QK4_1) {
        const float d = x[i].d;
        const float m = x[i].m;
        for (int l = 0; l < QK4_1 / 2; l++) {
            y[2 * l]     = (float) (x[i].qs[l] & 0x0F) * d + m;
            y[2 * l + 1] = (float) (x[i].qs[l] >> 4) * d + m;
        }
    }
}

void ggml_v2_dequantize_row_q4_2_v2_scalar(const void * vx, float * y, int k) {
    const ggml_v2_block_q4_2 * x = (const ggml_v2_block_q4_2 *) vx;
    const int nb = k / QK4_2;
    for (int i = 0; i < nb; i++, y += QK4_2) {
        const float d = GGML_V2_FP16_TO_FP32(x[i].d);
        for (int l = 0; l < QK4_2 / 2; l++) {
            y[2 * l]     = (float) ((x[i].qs[l] & 0x0F) - 8) * d;
            y[2 * l + 1] = (float) ((x[i].qs[l] >> 4) - 8) * d;
        }
    }
}

void ggml_v2_dequantize_row_q4_3_v2_scalar(const void * vx, float * y, int k) {
    const ggml_v2_block_q4_3 * x = (const ggml_v2_block_q4_3 *) vx;
    const int nb = k / QK4_3;
    for (int i = 0; i < nb; i++, y += QK4_3) {
        const float d = GGML_V2_FP16_TO_FP32(x[i].d);
        const float m = GGML_V2_FP16_TO_FP32(x[i].m);
        for (int l = 0; l < QK4_3 / 2; l++) {
            y[2 * l]     = (float) (x[i].qs[l] & 0x0F) * d + m;
            y[2 * l + 1] = (float) (x[i].qs[l] >> 4) * d + m;
        }
    }
}

void ggml_v2_dequantize_row_q5_0_v2_scalar(const void * vx, float * y, int k) {
    const ggml_v2_block_q5_0 * x = (const ggml_v2_block_q5_0 *) vx;
    const int nb = k / QK5_0;
    for (int i = 0; i < nb; i++, y += QK5_0) {
        const float    d  = GGML_V2_FP16_TO_FP32(x[i].d);
        const uint32_t qh = ggml_v2_load_u32(x[i].qh);
        for (int l = 0; l < QK5_0 / 2; l++) {
            const int q0 = (x[i].qs[l] & 0x0F) | (int) (((qh >> (2 * l)) & 1) << 4);
            const int q1 = (x[i].qs[l] >> 4) | (int) (((qh >> (2 * l + 1)) & 1) << 4);
            y[2 * l]     = (float) (q0 - 16) * d;
            y[2 * l + 1] = (float) (q1 - 16) * d;
        }
    }
}

void ggml_v2_dequantize_row_q5_1_v2_scalar(const void * vx, float * y, int k) {
    const ggml_v2_block_q5_1 * x = (const ggml_v2_block_q5_1 *) vx;
    const int nb = k / QK5_1;
    for (int i = 0; i < nb; i++, y += QK5_1) {
        const float    d  = GGML_V2_FP16_TO_FP32(x[i].d);
        const float    m  = GGML_V2_FP16_TO_FP32(x[i].m);
        const uint32_t qh = x[i].qh;
        for (int l = 0; l < QK5_1 / 2; l++) {
            const int q0 = (x[i].qs[l] & 0x0F) | (int) (((qh >> (2 * l)) & 1) << 4);
            const int q1 = (x[i].qs[l] >> 4) | (int) (((qh >> (2 * l + 1)) & 1) << 4);
            y[2 * l]     = (float) q0 * d + m;
            y[2 * l + 1] = (float) q1 * d + m;
        }
    }
}

void ggml_v2_dequantize_row_q4_0_v2(const void * vx, float * y, int k) {
    const ggml_v2_block_q4_0 * x = (const ggml_v2_block_q4_0 *) vx;
    const int nb = k / QK4_0;
    for (int i = 0; i < nb; i++, y += QK4_0) {
        const __m256i q = _mm256_sub_epi8(ggml_v2_nibbles_old(x[i].qs), _mm256_set1_epi8(8));
        ggml_v2_store_scaled(q, x[i].d, y);
    }
}

void ggml_v2_dequantize_row_q4_1_v2(const void * vx, float * y, int k) {
    const ggml_v2_block_q4_1 * x = (const ggml_v2_block_q4_1 *) vx;
    const int nb = k / QK4_1;
    for (int i = 0; i < nb; i++, y += QK4_1) {
        ggml_v2_store_affine(ggml_v2_nibbles_old(x[i].qs), x[i].d, x[i].m, y);
    }
}

void ggml_v2_dequantize_row_q4_2_v2(const void * vx, float * y, int k) {
    const ggml_v2_block_q4_2 * x = (const ggml_v2_block_q4_2 *) vx;
    const int nb = k / QK4_2;
    for (int i = 0; i < nb; i++, y += QK4_2) {
        const __m128i q = _mm_sub_epi8(ggml_v2_nibbles_old16(x[i].qs), _mm_set1_epi8(8));
        ggml_v2_store_scaled16(q, GGML_V2_FP16_TO_FP32(x[i].d), y);
    }
}

void ggml_v2_dequantize_row_q4_3_v2(const void * vx, float * y, int k) {
    const ggml_v2_block_q4_3 * x = (const ggml_v2_block_q4_3 *) vx;
    const int nb = k / QK4_3;
    for (int i = 0; i < nb; i++, y += QK4_3) {
        ggml_v2_store_affine16(ggml_v2_nibbles_old16(x[i].qs), GGML_V2_FP16_TO_FP32(x[i].d),
                               GGML_V2_FP16_TO_FP32(x[i].m), y);
    }
}

void ggml_v2_dequantize_row_q5_0_v2(const void * vx, float * y, int k) {
    const ggml_v2_block_q5_0 * x = (const ggml_v2_block_q5_0 *) vx;
    const int nb = k / QK5_0;
    for (int i = 0; i < nb; i++, y += QK5_0) {
        __m256i q = _mm256_or_si256(ggml_v2_nibbles_old(x[i].qs), ggml_v2_fifth_bits(ggml_v2_load_u32(x[i].qh)));
        q = _mm256_sub_epi8(q, _mm256_set1_epi8(16));
        ggml_v2_store_scaled(q, GGML_V2_FP16_TO_FP32(x[i].d), y);
    }
}

void ggml_v2_dequantize_row_q5_1_v2(const void * vx, float * y, int k) {
    const ggml_v2_block_q5_1 * x = (const ggml_v2_block_q5_1 *) vx;
    const int nb = k / QK5_1;
    for (int i = 0; i < nb; i++, y += QK5_1) {
        const __m256i q = _mm256_or_si256(ggml_v2_nibbles_old(x[i].qs), ggml_v2_fifth_bits(x[i].qh));
        ggml_v2_store_affine(q, GGML_V2_FP16_TO_FP32(x[i].d), GGML_V2_FP16_TO_FP32(x[i].m), y);
    }
}
