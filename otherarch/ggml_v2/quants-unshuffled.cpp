// Block formats of the unshuffled layout (q4_0, q4_1, q5_0, q5_1) and the
// 8-bit blocks q8_0 (both layouts) and q8_1 (the unshuffled partner).
// Byte j of a nibble array holds value j low and value j + 16 high.

#include "ggml_v2-quants-block.h"

using ggml_v2_layout = ggml_v2_layout_unshuffled;

// ---------------------------------------------------------------------------
// Quantize: reference forms (the 4- and 5-bit fast names forward to them)

void ggml_v2_quantize_row_q4_0_reference(const float * x, void * y, int k) {
    // Unlike q4_0 of the old layout, this form rounds by adding 8.5 and truncating, so a scaled
    // -2.5 gets code 6, not 5. The two encoders therefore differ in code values as well as in
    // nibble order.
    ggml_v2_quantize_sym<ggml_v2_layout, QK4_0, 4, ggml_v2_block_q4_0>(
        x, y, k, -1.0f / 8.0f, [](float v) { return ggml_v2_code_trunc(v + 8.5f, 15); });
}

void ggml_v2_quantize_row_q4_1_reference(const float * x, void * y, int k) {
    // The scaled value is counted from the block's minimum, so 0.5 is enough to round it: 6.4
    // becomes 6.9 and code 6, 6.5 becomes 7.0 and code 7.
    ggml_v2_quantize_affine<ggml_v2_layout, QK4_1, 4, ggml_v2_block_q4_1>(
        x, y, k, 15.0f, [](float v) { return ggml_v2_code_trunc(v + 0.5f, 15); });
}

void ggml_v2_quantize_row_q5_0_reference(const float * x, void * y, int k) {
    // If the extreme value is 4, the step is -0.25 and 4 gets code 0. The value -4 scales to 16,
    // is held at code 31 and decodes to (31 - 16) * -0.25 = -3.75, so the side opposite the
    // extreme loses up to one step.
    ggml_v2_quantize_sym<ggml_v2_layout, QK5_0, 5, ggml_v2_block_q5_0>(
        x, y, k, -1.0f / 16.0f, [](float v) { return ggml_v2_code_trunc(v + 16.5f, 31); });
}

void ggml_v2_quantize_row_q5_1_reference(const float * x, void * y, int k) {
    // For a block from -1 to 30 the step is 1; the value 4 lies 5 steps above the minimum, gets
    // code 5 and decodes to 5 * 1 - 1 = 4.
    ggml_v2_quantize_affine<ggml_v2_layout, QK5_1, 5, ggml_v2_block_q5_1>(
        x, y, k, 31.0f, [](float v) { return ggml_v2_code_trunc(v + 0.5f, 31); });
}

void ggml_v2_quantize_row_q4_0(const float * x, void * y, int k) { ggml_v2_quantize_row_q4_0_reference(x, y, k); }
void ggml_v2_quantize_row_q4_1(const float * x, void * y, int k) { ggml_v2_quantize_row_q4_1_reference(x, y, k); }
void ggml_v2_quantize_row_q5_0(const float * x, void * y, int k) { ggml_v2_quantize_row_q5_0_reference(x, y, k); }
void ggml_v2_quantize_row_q5_1(const float * x, void * y, int k) { ggml_v2_quantize_row_q5_1_reference(x, y, k); }

// ---------------------------------------------------------------------------
// q8_0 and q8_1. Reference: id = 1/d, halves away from zero. Fast: id =
// 127/amax, halves to even, saturated.

void ggml_v2_quantize_row_q8_0_reference(const float * x, void * y, int k) {
    // The leading false selects the reference rule and true, further down, the fast one; the block
    // type decides the format written.
    ggml_v2_quantize_q8_scalar<false, ggml_v2_block_q8_0>(x, y, k);
}
void ggml_v2_quantize_row_q8_1_reference(const float * x, void * y, int k) {
    ggml_v2_quantize_q8_scalar<false, ggml_v2_block_q8_1>(x, y, k);
}
void ggml_v2_quantize_row_q8_0_scalar(const float * x, void * y, int k) {
    ggml_v2_quantize_q8_scalar<true, ggml_v2_block_q8_0>(x, y, k);
}
void ggml_v2_quantize_row_q8_1_scalar(const float * x, void * y, int k) {
    ggml_v2_quantize_q8_scalar<true, ggml_v2_block_q8_1>(x, y, k);
}

void ggml_v2_quantize_row_q8_0(const float * x, void * y, int k) { ggml_v2_quantize_q8_simd<ggml_v2_block_q8_0>(x, y, k); }
void ggml_v2_quantize_row_q8_1(const float * x, void * y, int k) { ggml_v2_quantize_q8_simd<ggml_v2_block_q8_1>(x, y, k); }

// ---------------------------------------------------------------------------
// Dequantize

void ggml_v2_dequantize_row_q4_0_scalar(const void * x, float * y, int k) {
    // The number is the code width in bits and the flag tells whether the block has an offset m to
    // add. Both must agree with the block type that follows them.
    ggml_v2_dequantize_scalar<ggml_v2_layout, QK4_0, 4, false, ggml_v2_block_q4_0>(x, y, k);
}
void ggml_v2_dequantize_row_q4_1_scalar(const void * x, float * y, int k) {
    ggml_v2_dequantize_scalar<ggml_v2_layout, QK4_1, 4, true, ggml_v2_block_q4_1>(x, y, k);
}
void ggml_v2_dequantize_row_q5_0_scalar(const void * x, float * y, int k) {
    ggml_v2_dequantize_scalar<ggml_v2_layout, QK5_0, 5, false, ggml_v2_block_q5_0>(x, y, k);
}
void ggml_v2_dequantize_row_q5_1_scalar(const void * x, float * y, int k) {
    ggml_v2_dequantize_scalar<ggml_v2_layout, QK5_1, 5, true, ggml_v2_block_q5_1>(x, y, k);
}

void ggml_v2_dequantize_row_q8_0_scalar(const void * vx, float * y, int k) {
    const ggml_v2_block_q8_0 * x = (const ggml_v2_block_q8_0 *) vx;
    const int nb = k / QK8_0;
    for (int i = 0; i < nb; i++, y += QK8_0) {
        for (int j = 0; j < QK8_0; j++) {
            // Codes are signed already, so there is no bias to remove: code -64 with d = 0.5 gives
            // -32. Here d is a plain float and needs no widening.
            y[j] = (float) x[i].qs[j] * x[i].d;
        }
    }
}

void ggml_v2_dequantize_row_q4_0(const void * x, float * y, int k) {
    // The nibble reader carries the layout in the vector forms. Value 1 is the low half of byte 1
    // here but the high half of byte 0 in the old layout, so passing the other reader would put
    // values in the wrong places without any error.
    ggml_v2_dequantize_simd<ggml_v2_nibbles_unshuffled, 4, false, ggml_v2_block_q4_0>(x, y, k);
}
void ggml_v2_dequantize_row_q4_1(const void * x, float * y, int k) {
    ggml_v2_dequantize_simd<ggml_v2_nibbles_unshuffled, 4, true, ggml_v2_block_q4_1>(x, y, k);
}
void ggml_v2_dequantize_row_q5_0(const void * x, float * y, int k) {
    // With width 5 the nibbles supply the low four bits, and the fifth must be joined in before
    // the bias of 16 is removed.
    ggml_v2_dequantize_simd<ggml_v2_nibbles_unshuffled, 5, false, ggml_v2_block_q5_0>(x, y, k);
}
void ggml_v2_dequantize_row_q5_1(const void * x, float * y, int k) {
    ggml_v2_dequantize_simd<ggml_v2_nibbles_unshuffled, 5, true, ggml_v2_block_q5_1>(x, y, k);
}

void ggml_v2_dequantize_row_q8_0(const void * vx, float * y, int k) {
    const ggml_v2_block_q8_0 * x = (const ggml_v2_block_q8_0 *) vx;
    const int nb = k / QK8_0;
    for (int i = 0; i < nb; i++, y += QK8_0) {
        // One load takes the 32 codes of a block. It is the unaligned form because the codes share
        // the block with its scale and need not start on a 32-byte boundary.
        ggml_v2_store_scaled(_mm256_loadu_si256((const __m256i *) x[i].qs), x[i].d, y);
    }
}
