// Block formats of the old layout (q4_0, q4_1, q4_2, q4_3, q5_0, q5_1) and its
// dot-product partner q8_1b. Byte l of a nibble array holds value 2l low and
// value 2l + 1 high; bit i of qh is the fifth bit of value i.

#include "ggml_v2-quants-block.h"

using ggml_v2_layout = ggml_v2_layout_old;

// ---------------------------------------------------------------------------
// Quantize: reference forms

void ggml_v2_quantize_row_q4_0_v2_reference(const float * x, void * y, int k) {
    // The factor -1/8 turns the block's extreme value into the step, so that value scales to -8.
    // The lambda's range of -8 to 7, plus 8, gives codes 0 to 15, which is what a nibble can hold.
    ggml_v2_quantize_sym<ggml_v2_layout, QK4_0, 4, ggml_v2_block_q4_0>(
        x, y, k, -1.0f / 8.0f, [](float v) { return ggml_v2_code_away(v, -8.0f, 7.0f) + 8; });
}

void ggml_v2_quantize_row_q4_1_v2_reference(const float * x, void * y, int k) {
    // Fifteen steps span the block from its minimum to its maximum, so codes start at 0 and need
    // no bias. The minimum is stored as m and puts the offset back on decoding.
    ggml_v2_quantize_affine<ggml_v2_layout, QK4_1, 4, ggml_v2_block_q4_1>(
        x, y, k, 15.0f, [](float v) { return ggml_v2_code_away(v, 0.0f, 15.0f); });
}

void ggml_v2_quantize_row_q4_2_v2_reference(const float * x, void * y, int k) {
    // Adding 8.5 before the truncation does two jobs: 8 moves the signed range up to start at 0,
    // and 0.5 makes the cut a rounding. A scaled -2.5 becomes 6.0 and code 6, while q4_0 above,
    // with halves away from zero, gives -3 + 8 = 5. A scaled +8 becomes 16.5, and the limit of 15
    // keeps it inside the nibble.
    ggml_v2_quantize_sym<ggml_v2_layout, QK4_2, 4, ggml_v2_block_q4_2>(
        x, y, k, -1.0f / 8.0f, [](float v) { return ggml_v2_code_trunc(v + 8.5f, 15); });
}

void ggml_v2_quantize_row_q4_3_v2_reference(const float * x, void * y, int k) {
    ggml_v2_quantize_affine<ggml_v2_layout, QK4_3, 4, ggml_v2_block_q4_3>(
        x, y, k, 15.0f, [](float v) { return ggml_v2_code_trunc(v + 0.5f, 15); });
}

void ggml_v2_quantize_row_q5_0_v2_reference(const float * x, void * y, int k) {
    // Five bits give 32 codes, hence the step of 1/16 and the bias of 16. The extreme value scales
    // to -16, becomes 0.5 and gets code 0; its opposite scales to +16, becomes 32.5 and is held at
    // 31.
    ggml_v2_quantize_sym<ggml_v2_layout, QK5_0, 5, ggml_v2_block_q5_0>(
        x, y, k, -1.0f / 16.0f, [](float v) { return ggml_v2_code_trunc(v + 16.5f, 31); });
}

void ggml_v2_quantize_row_q5_1_v2_reference(const float * x, void * y, int k) {
    // The bit count 5, the 31 steps and the limit of 31 belong together; changing one alone would
    // give codes that do not match the stored scale or do not fit the block.
    ggml_v2_quantize_affine<ggml_v2_layout, QK5_1, 5, ggml_v2_block_q5_1>(
        x, y, k, 31.0f, [](float v) { return ggml_v2_code_trunc(v + 0.5f, 31); });
}

// These four names share the reference encoders, so a change to a reference form also changes what
// they write. q4_0 and q4_1 have separate fast forms below, which round halves to even.
void ggml_v2_quantize_row_q4_2_v2(const float * x, void * y, int k) { ggml_v2_quantize_row_q4_2_v2_reference(x, y, k); }
void ggml_v2_quantize_row_q4_3_v2(const float * x, void * y, int k) { ggml_v2_quantize_row_q4_3_v2_reference(x, y, k); }
void ggml_v2_quantize_row_q5_0_v2(const float * x, void * y, int k) { ggml_v2_quantize_row_q5_0_v2_reference(x, y, k); }
void ggml_v2_quantize_row_q5_1_v2(const float * x, void * y, int k) { ggml_v2_quantize_row_q5_1_v2_reference(x, y, k); }

void ggml_v2_quantize_row_q8_1b_reference(const float * x, void * y, int k) {
    ggml_v2_quantize_q8_scalar<false, ggml_v2_block_q8_1b>(x, y, k);
}

// ---------------------------------------------------------------------------
// Quantize: fast forms (scalar, then vector)

// The scale of the fast q4_0: the block's largest value unless the smallest
// is greater in magnitude (a tie goes to the positive value).
static inline float q4_0_fast_chosen(const float * x) {
    float mn, mx;
    ggml_v2_minmax(x, QK4_0, &mn, &mx);
    // The sign is kept, because the scale must map this very value to -8. With mn = -5 and mx = 2
    // the result is -5; a block of negative values has mx below zero, fails the test and also
    // yields mn.
    return fabsf(mn) <= mx ? mx : mn;
}

void ggml_v2_quantize_row_q4_0_v2_scalar(const float * x, void * vy, int k) {
    ggml_v2_block_q4_0 * y = (ggml_v2_block_q4_0 *) vy;
    // Whole blocks are counted, so k has to be a multiple of QK4_0; a shorter tail would get no
    // codes.
    const int nb = k / QK4_0;
    for (int i = 0; i < nb; i++, x += QK4_0) {
        const float chosen = q4_0_fast_chosen(x);
        // A block of zeros would divide by zero here; id = 0 sends its values to code 8, which
        // decodes to zero. Otherwise id is 1/d: with chosen = 4, d is -0.5 and id is -2, so 4 gets
        // code 0, while -4 scales to 8, is held at 7 and gets code 15, decoding to -3.5.
        const float id     = chosen != 0.0f ? -8.0f / chosen : 0.0f;
        y[i].d = chosen * (-1.0f / 8.0f);
        ggml_v2_put_codes<ggml_v2_layout, QK4_0>(
            x, y[i].qs, [&](float v) { return ggml_v2_code_even(v * id, -8.0f, 7.0f) + 8; });
    }
}

void ggml_v2_quantize_row_q4_1_v2_scalar(const float * x, void * y, int k) {
    // Same scale and minimum as the reference form; the rounding of halves is what differs: 2.5
    // gives code 2 here and 3 there.
    ggml_v2_quantize_affine<ggml_v2_layout, QK4_1, 4, ggml_v2_block_q4_1>(
        x, y, k, 15.0f, [](float v) { return ggml_v2_code_even(v, 0.0f, 15.0f); });
}

void ggml_v2_quantize_row_q8_1b_scalar(const float * x, void * y, int k) {
    ggml_v2_quantize_q8_scalar<true, ggml_v2_block_q8_1b>(x, y, k);
}

// 32 codes in value order (bytes 0..15), each at most 15, packed two to a
// byte: value 2l low, 2l + 1 high.
static inline __m128i pack_nibbles_old(__m256i codes) {
    // In a 16-bit lane the even value sits in the low byte and the odd one in the high byte. Codes
    // 3 and 10 make 0x0A03: the mask leaves 0x03, the shift by 4 and its mask leave 0xA0, and
    // together they give the byte 0xA3.
    const __m256i lo = _mm256_and_si256(codes, _mm256_set1_epi16(0x000F));
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(codes, 4), _mm256_set1_epi16(0x00F0));
    const __m256i w  = _mm256_or_si256(lo, hi); // one byte per 16-bit lane
    // Lanes hold at most 255, so the saturating pack changes nothing. The two halves are packed as
    // 128-bit registers because the 256-bit pack works within its halves and would leave the bytes
    // out of value order.
    return _mm_packus_epi16(_mm256_castsi256_si128(w), _mm256_extracti128_si256(w, 1));
}

void ggml_v2_quantize_row_q4_0_v2(const float * x, void * vy, int k) {
    ggml_v2_block_q4_0 * y = (ggml_v2_block_q4_0 *) vy;
    const int nb = k / QK4_0;
    for (int i = 0; i < nb; i++, x += QK4_0) {
        const float chosen = q4_0_fast_chosen(x);
        const float id     = chosen != 0.0f ? -8.0f / chosen : 0.0f;
        y[i].d = chosen * (-1.0f / 8.0f);
        // The arguments mirror the scalar form: offset 0, factor id, limits -8 and 7, then bias 8.
        // Keep the two in step, since both write the same block format.
        _mm_storeu_si128((__m128i *) y[i].qs, pack_nibbles_old(ggml_v2_codes_even(x, 0.0f, id, -8.0f, 7.0f, 8)));
    }
}

void ggml_v2_quantize_row_q4_1_v2(const float * x, void * vy, int k) {
    ggml_v2_block_q4_1 * y = (ggml_v2_block_q4_1 *) vy;
    const int nb = k / QK4_1;
    for (int i = 0; i < nb; i++, x += QK4_1) {
        float min, max;
        ggml_v2_minmax(x, QK4_1, &min, &max);
        const float d  = (max - min) / 15.0f;
        // A constant block has d = 0; id = 0 then gives code 0 throughout, and decoding returns m,
        // the constant itself. For min = -1 and max = 2, d is 0.2 and id is 5, so the value 0 gets
        // code 5.
        const float id = d != 0.0f ? 1.0f / d : 0.0f;
        y[i].d = d;
        y[i].m = min;
        _mm_storeu_si128((__m128i *) y[i].qs, pack_nibbles_old(ggml_v2_codes_even(x, min, id, 0.0f, 15.0f, 0)));
    }
}

void ggml_v2_quantize_row_q8_1b(const float * x, void * y, int k) { ggml_v2_quantize_q8_simd<ggml_v2_block_q8_1b>(x, y, k); }

// ---------------------------------------------------------------------------
// Dequantize

void ggml_v2_dequantize_row_q4_0_v2_scalar(const void * x, float * y, int k) {
    ggml_v2_dequantize_scalar<ggml_v2_layout, QK4_0, 4, false, ggml_v2_block_q4_0>(x, y, k);
}
void ggml_v2_dequantize_row_q4_1_v2_scalar(const void * x, float * y, int k) {
    ggml_v2_dequantize_scalar<ggml_v2_layout, QK4_1, 4, true, ggml_v2_block_q4_1>(x, y, k);
}
void ggml_v2_dequantize_row_q4_2_v2_scalar(const void * x, float * y, int k) {
    ggml_v2_dequantize_scalar<ggml_v2_layout, QK4_2, 4, false, ggml_v2_block_q4_2>(x, y, k);
}
void ggml_v2_dequantize_row_q4_3_v2_scalar(const void * x, float * y, int k) {
    ggml_v2_dequantize_scalar<ggml_v2_layout, QK4_3, 4, true, ggml_v2_block_q4_3>(x, y, k);
}
void ggml_v2_dequantize_row_q5_0_v2_scalar(const void * x, float * y, int k) {
    ggml_v2_dequantize_scalar<ggml_v2_layout, QK5_0, 5, false, ggml_v2_block_q5_0>(x, y, k);
}
void ggml_v2_dequantize_row_q5_1_v2_scalar(const void * x, float * y, int k) {
    ggml_v2_dequantize_scalar<ggml_v2_layout, QK5_1, 5, true, ggml_v2_block_q5_1>(x, y, k);
}

void ggml_v2_dequantize_row_q4_0_v2(const void * x, float * y, int k) {
    ggml_v2_dequantize_simd<ggml_v2_nibbles_old, 4, false, ggml_v2_block_q4_0>(x, y, k);
}
void ggml_v2_dequantize_row_q4_1_v2(const void * x, float * y, int k) {
    ggml_v2_dequantize_simd<ggml_v2_nibbles_old, 4, true, ggml_v2_block_q4_1>(x, y, k);
}

void ggml_v2_dequantize_row_q4_2_v2(const void * vx, float * y, int k) {
    const ggml_v2_block_q4_2 * x = (const ggml_v2_block_q4_2 *) vx;
    const int nb = k / QK4_2;
    for (int i = 0; i < nb; i++, y += QK4_2) {
        // Codes 0 to 15 become signed bytes -8 to 7, undoing the bias of the encoder. Code 3 with
        // d = 0.5 gives -5 * 0.5 = -2.5. The scale is stored as a 16-bit float and is widened
        // first.
        const __m128i q = _mm_sub_epi8(ggml_v2_nibbles_old16(x[i].qs), _mm_set1_epi8(8));
        ggml_v2_store_scaled16(q, GGML_V2_FP16_TO_FP32(x[i].d), y);
    }
}

void ggml_v2_dequantize_row_q4_3_v2(const void * vx, float * y, int k) {
    const ggml_v2_block_q4_3 * x = (const ggml_v2_block_q4_3 *) vx;
    const int nb = k / QK4_3;
    for (int i = 0; i < nb; i++, y += QK4_3) {
        // No bias is taken off here: the result is code * d + m, and m already carries the block's
        // offset. Both d and m are 16-bit floats in this format.
        ggml_v2_store_affine16(ggml_v2_nibbles_old16(x[i].qs), GGML_V2_FP16_TO_FP32(x[i].d),
                               GGML_V2_FP16_TO_FP32(x[i].m), y);
    }
}

void ggml_v2_dequantize_row_q5_0_v2(const void * x, float * y, int k) {
    ggml_v2_dequantize_simd<ggml_v2_nibbles_old, 5, false, ggml_v2_block_q5_0>(x, y, k);
}
void ggml_v2_dequantize_row_q5_1_v2(const void * x, float * y, int k) {
    ggml_v2_dequantize_simd<ggml_v2_nibbles_old, 5, true, ggml_v2_block_q5_1>(x, y, k);
}
