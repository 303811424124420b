// Block formats of the unshuffled layout (q4_0, q4_1, q5_0, q5_1) and the
// 8-bit blocks q8_0 (both layouts) and q8_1 (the unshuffled partner).
// Byte j of a nibble array holds value j low and value j + 16 high.

#include "ggml_v2-quants-simd.h"

// ---------------------------------------------------------------------------
// Quantize: reference forms (the 4- and 5-bit fast names forward to them)

void ggml_v2_quantize_row_q4_0_reference(const float * x, void * vy, int k) {
    ggml_v2_block_q4_0 * y = (ggml_v2_block_q4_0 *) vy;
    const int nb = k / QK4_0;
    for (int i = 0; i < nb; i++, x += QK4_0) {
        const float max = ggml_v2_signed_absmax(x, QK4_0);
        const float d   = max * (-1.0f / 8.0f);
        const float id  = d != 0.0f ? 1.0f / d : 0.0f;
        y[i].d = d;
        for (int j = 0; j < QK4_0 / 2; j++) {
            const int q0 = ggml_v2_code_trunc(x[j] * id + 8.5f, 15);
            const int q1 = ggml_v2_code_trunc(x[j + QK4_0 / 2] * id + 8.5f, 15);
            y[i].qs[j] = (uint8_t) (q0 | (q1 << 4));
        }
    }
}

void ggml_v2_quantize_row_q4_1_reference(const float * x, void * vy, int k) {
    ggml_v2_block_q4_1 * y = (ggml_v2_block_q4_1 *) vy;
    const int nb = k / QK4_1;
    for (int i = 0; i < nb; i++, x += QK4_1) {
        float min, max;
        ggml_v2_minmax(x, QK4_1, &min, &max);
        const float d  = (max - min) / 15.0f;
        const float id = d != 0.0f ? 1.0f / d : 0.0f;
        y[i].d = d;
        y[i].m = min;
        for (int j = 0; j < QK4_1 / 2; j++) {
            const int q0 = ggml_v2_code_trunc((x[j] - min) * id + 0.5f, 15);
            const int q1 = ggml_v2_code_trunc((x[j + QK4_1 / 2] - min) * id + 0.5f, 15);
            y[i].qs[j] = (uint8_t) (q0 | (q1 << 4));
        }
    }
}

void ggml_v2_quantize_row_q5_0_reference(const float * x, void * vy, int k) {
    ggml_v2_block_q5_0 * y = (ggml_v2_block_q5_0 *) vy;
    const int nb = k / QK5_0;
    for (int i = 0; i < nb; i++, x += QK5_0) {
        const float max = ggml_v2_signed_absmax(x, QK5_0);
        const float d   = max * (-1.0f / 16.0f);
        const float id  = d != 0.0f ? 1.0f / d : 0.0f;
        y[i].d = GGML_V2_FP32_TO_FP16(d);
        uint32_t qh = 0;
        for (int j = 0; j < QK5_0 / 2; j++) {
            const int q0 = ggml_v2_code_trunc(x[j] * id + 16.5f, 31);
            const int q1 = ggml_v2_code_trunc(x[j + QK5_0 / 2] * id + 16.5f, 31);
            y[i].qs[j] = (uint8_t) ((q0 & 0x0F) | ((q1 & 0x0F) << 4));
            qh |= ((uint32_t) (q0 & 0x10) >> 4) << j;
            qh |= ((uint32_t) (q1 & 0x10) >> 4) << (j + QK5_0 / 2);
        }
        memcpy(y[i].qh, &qh, sizeof(qh));
    }
}

void ggml_v2_quantize_row_q5_1_reference(const float * x, void * vy, int k) {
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
        for (int j = 0; j < QK5_1 / 2; j++) {
            const int q0 = ggml_v2_code_trunc((x[j] - min) * id + 0.5f, 31);
            const int q1 = ggml_v2_code_trunc((x[j + QK5_1 / 2] - min) * id + 0.5f, 31);
            y[i].qs[j] = (uint8_t) ((q0 & 0x0F) | ((q1 & 0x0F) << 4));
            qh |= ((uint32_t) (q0 & 0x10) >> 4) << j;
            qh |= ((uint32_t) (q1 & 0x10) >> 4) << (j + QK5_1 / 2);
        }
        y[i].qh = qh;
    }
}

void ggml_v2_quantize_row_q4_0(const float * x, void * y, int k) { ggml_v2_quantize_row_q4_0_reference(x, y, k); }
void ggml_v2_quantize_row_q4_1(const float * x, void * y, int k) { ggml_v2_quantize_row_q4_1_reference(x, y, k); }
void ggml_v2_quantize_row_q5_0(const float * x, void * y, int k) { ggml_v2_quantize_row_q5_0_reference(x, y, k); }
void ggml_v2_quantize_row_q5_1(const float * x, void * y, int k) { ggml_v2_quantize_row_q5_1_reference(x, y, k); }

// ---------------------------------------------------------------------------
// q8_0 and q8_1. Reference: id = 1/d, halves away from zero. Fast: id =
// 127/amax, halves to even, saturated.

void ggml_v2_quantize_row_q8_0_reference(const float * x, void * vy, int k) {
    ggml_v2_block_q8_0 * y = (ggml_v2_block_q8_0 *) vy;
    const int nb = k / QK8_0;
    for (int i = 0; i < nb; i++, x += QK8_0) {
        const float amax = ggml_v2_absmax(x, QK8_0);
        const float d    = amax / 127.0f;
        const float id   = d != 0.0f ? 1.0f / d : 0.0f;
        y[i].d = d;
        for (int j = 0; j < QK8_0; j++) {
            y[i].qs[j] = (int8_t) ggml_v2_code_away(x[j] * id, -128.0f, 127.0f);
        }
    }
}

void ggml_v2_quantize_row_q8_1_reference(const float * x, void * vy, int k) {
    ggml_v2_block_q8_1 * y = (ggml_v2_block_q8_1 *) vy;
    const int nb = k / 32;
    for (int i = 0; i < nb; i++, x += 32) {
        const float amax = ggml_v2_absmax(x, 32);
        const float d    = amax / 127.0f;
        const float id   = d != 0.0f ? 1.0f / d : 0.0f;
        int sum = 0;
        for (int j = 0; j < 32; j++) {
            y[i].qs[j] = (int8_t) ggml_v2_code_away(x[j] * id, -128.0f, 127.0f);
            sum += y[i].qs[j];
        }
        y[i].d = d;
        y[i].s = d * (float) sum;
    }
}

void ggml_v2_quantize_row_q8_0_scalar(const float * x, void * vy, int k) {
    ggml_v2_block_q8_0 * y = (ggml_v2_block_q8_0 *) vy;
    const int nb = k / QK8_0;
    for (int i = 0; i < nb; i++, x += QK8_0) {
        const float amax = ggml_v2_absmax(x, QK8_0);
        const float id   = amax != 0.0f ? 127.0f / amax : 0.0f;
        y[i].d = amax / 127.0f;
        for (int j = 0; j < QK8_0; j++) {
            y[i].qs[j] = (int8_t) ggml_v2_code_even(x[j] * id, -128.0f, 127.0f);
        }
    }
}

void ggml_v2_quantize_row_q8_1_scalar(const float * x, void * vy, int k) {
    ggml_v2_block_q8_1 * y = (ggml_v2_block_q8_1 *) vy;
    const int nb = k / 32;
    for (int i = 0; i < nb; i++, x += 32) {
        const float amax = ggml_v2_absmax(x, 32);
        const float id   = amax != 0.0f ? 127.0f / amax : 0.0f;
        const float d    = amax / 127.0f;
        int sum = 0;
        for (int j = 0; j < 32; j++) {
            y[i].qs[j] = (int8_t) ggml_v2_code_even(x[j] * id, -128.0f, 127.0f);
            sum += y[i].qs[j];
        }
        y[i].d = d;
        y[i].s = d * (float) sum;
    }
}

// 32 values times id, rounded half to even and saturated, as bytes.
static inline __m256i q8_codes_even(const float * x, float id) {
    const simd_f32x8 vid = simd_set1(id);
    const __m256i a = ggml_v2_round_even_clamped(simd_mul(simd_load(x +  0), vid), -128.0f, 127.0f);
    const __m256i b = ggml_v2_round_even_clamped(simd_mul(simd_load(x +  8), vid), -128.0f, 127.0f);
    const __m256i c = ggml_v2_round_even_clamped(simd_mul(simd_load(x + 16), vid), -128.0f, 127.0f);
    const __m256i e = ggml_v2_round_even_clamped(simd_mul(simd_load(x + 24), vid), -128.0f, 127.0f);
    return ggml_v2_pack_i32_to_i8(a, b, c, e);
}

void ggml_v2_quantize_row_q8_0(const float * x, void * vy, int k) {
    ggml_v2_block_q8_0 * y = (ggml_v2_block_q8_0 *) vy;
    const int nb = k / QK8_0;
    for (int i = 0; i < nb; i++, x += QK8_0) {
        const float amax = ggml_v2_absmax32(x);
        const float id   = amax != 0.0f ? 127.0f / amax : 0.0f;
        y[i].d = amax / 127.0f;
        _mm256_storeu_si256((__m256i *) y[i].qs, q8_codes_even(x, id));
    }
}

void ggml_v2_quantize_row_q8_1(const float * x, void * vy, int k) {
    ggml_v2_block_q8_1 * y = (ggml_v2_block_q8_1 *) vy;
    const int nb = k / 32;
    for (int i = 0; i < nb; i++, x += 32) {
        const float amax = ggml_v2_absmax32(x);
        const float id   = amax != 0.0f ? 127.0f / amax : 0.0f;
        const float d    = amax / 127.0f;
        const __m256i q  = q8_codes_even(x, id);
        _mm256_storeu_si256((__m256i *) y[i].qs, q);
        const int sum = ggml_v2_sum16_i8(_mm256_castsi256_si128(q)) + ggml_v2_sum16_i8(_mm256_extracti128_si256(q, 1));
        y[i].d = d;
        y[i].s = d * (float) sum;
    }
}

// ---------------------------------------------------------------------------
// Dequantize

void ggml_v2_dequantize_row_q4_0_scalar(const void * vx, float * y, int k) {
    const ggml_v2_block_q4_0 * x = (const ggml_v2_block_q4_0 *) vx;
    const int nb = k / QK4_0;
    for (int i = 0; i < nb; i++, y += QK4_0) {
        const float d = x[i].d;
        for (int j = 0; j < QK4_0 / 2; j++) {
            y[j]             = (float) ((x[i].qs[j] & 0x0F) - 8) * d;
            y[j + QK4_0 / 2] = (float) ((x[i].qs[j] >> 4) - 8) * d;
        }
    }
}

void ggml_v2_dequantize_row_q4_1_scalar(const void * vx, float * y, int k) {
    const ggml_v2_block_q4_1 * x = (const ggml_v2_block_q4_1 *) vx;
    const int nb = k / QK4_1;
    for (int i = 0; i < nb; i++, y += QK4_1) {
        const float d = x[i].d;
        const float m = x[i].m;
        for (int j = 0; j < QK4_1 / 2; j++) {
            y[j]             = (float) (x[i].qs[j] & 0x0F) * d + m;
            y[j + QK4_1 / 2] = (float) (x[i].qs[j] >> 4) * d + m;
        }
    }
}

void ggml_v2_dequantize_row_q5_0_scalar(const void * vx, float * y, int k) {
    const ggml_v2_block_q5_0 * x = (const ggml_v2_block_q5_0 *) vx;
    const int nb = k / QK5_0;
    for (int i = 0; i < nb; i++, y += QK5_0) {
        const float    d  = GGML_V2_FP16_TO_FP32(x[i].d);
        const uint32_t qh = ggml_v2_load_u32(x[i].qh);
        for (int j = 0; j < QK5_0 / 2; j++) {
            const int q0 = (x[i].qs[j] & 0x0F) | (int) (((qh >> j) & 1) << 4);
            const int q1 = (x[i].qs[j] >> 4) | (int) (((qh >> (j + QK5_0 / 2)) & 1) << 4);
            y[j]             = (float) (q0 - 16) * d;
            y[j + QK5_0 / 2] = (float) (q1 - 16) * d;
        }
    }
}

void ggml_v2_dequantize_row_q5_1_scalar(const void * vx, float * y, int k) {
    const ggml_v2_block_q5_1 * x = (const ggml_v2_block_q5_1 *) vx;
    const int nb = k / QK5_1;
    for (int i = 0; i < nb; i++, y += QK5_1) {
        const float    d  = GGML_V2_FP16_TO_FP32(x[i].d);
        const float    m  = GGML_V2_FP16_TO_FP32(x[i].m);
        const uint32_t qh = x[i].qh;
        for (int j = 0; j < QK5_1 / 2; j++) {
            const int q0 = (x[i].qs[j] & 0x0F) | (int) (((qh >> j) & 1) << 4);
            const int q1 = (x[i].qs[j] >> 4) | (int) (((qh >> (j + QK5_1 / 2)) & 1) << 4);
            y[j]             = (float) q0 * d + m;
            y[j + QK5_1 / 2] = (float) q1 * d + m;
        }
    }
}

void ggml_v2_dequantize_row_q8_0_scalar(const void * vx, float * y, int k) {
    const ggml_v2_block_q8_0 * x = (const ggml_v2_block_q8_0 *) vx;
    const int nb = k / QK8_0;
    for (int i = 0; i < nb; i++, y += QK8_0) {
        for (int j = 0; j < QK8_0; j++) {
            y[j] = (float) x[i].qs[j] * x[i].d;
        }
    }
}

void ggml_v2_dequantize_row_q4_0(const void * vx, float * y, int k) {
    const ggml_v2_block_q4_0 * x = (const ggml_v2_block_q4_0 *) vx;
    const int nb = k / QK4_0;
    for (int i = 0; i < nb; i++, y += QK4_0) {
        const __m256i q = _mm256_sub_epi8(ggml_v2_nibbles_unshuffled(x[i].qs), _mm256_set1_epi8(8));
        ggml_v2_store_scaled(q, x[i].d, y);
    }
}

void ggml_v2_dequantize_row_q4_1(const void * vx, float * y, int k) {
    const ggml_v2_block_q4_1 * x = (const ggml_v2_block_q4_1 *) vx;
    const int nb = k / QK4_1;
    for (int i = 0; i < nb; i++, y += QK4_1) {
        ggml_v2_store_affine(ggml_v2_nibbles_unshuffled(x[i].qs), x[i].d, x[i].m, y);
    }
}

void ggml_v2_dequantize_row_q5_0(const void * vx, float * y, int k) {
    const ggml_v2_block_q5_0 * x = (const ggml_v2_block_q5_0 *) vx;
    const int nb = k / QK5_0;
    for (int i = 0; i < nb; i++, y += QK5_0) {
        __m256i q = _mm256_or_si256(ggml_v2_nibbles_unshuffled(x[i].qs), ggml_v2_fifth_bits(ggml_v2_load_u32(x[i].qh)));
        q = _mm256_sub_epi8(q, _mm256_set1_epi8(16));
        ggml_v2_store_scaled(q, GGML_V2_FP16_TO_FP32(x[i].d), y);
    }
}

void ggml_v2_dequantize_row_q5_1(const void * vx, float * y, int k) {
    const ggml_v2_block_q5_1 * x = (const ggml_v2_block_q5_1 *) vx;
    const int nb = k / QK5_1;
    for (int i = 0; i < nb; i++, y += QK5_1) {
        const __m256i q = _mm256_or_si256(ggml_v2_nibbles_unshuffled(x[i].qs), ggml_v2_fifth_bits(x[i].qh));
        ggml_v2_store_affine(q, GGML_V2_FP16_TO_FP32(x[i].d), GGML_V2_FP16_TO_FP32(x[i].m), y);
    }
}

void ggml_v2_dequantize_row_q8_0(const void * vx, float * y, int k) {
    const ggml_v2_block_q8_0 * x = (const ggml_v2_block_q8_0 *) vx;
    const int nb = k / QK8_0;
    for (int i = 0; i < nb; i++, y += QK8_0) {
        ggml_v2_store_scaled(_mm256_loadu_si256((const __m256i *) x[i].qs), x[i].d, y);
    }
}
