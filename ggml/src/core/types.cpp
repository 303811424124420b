// Element types: the traits table, the file-type mapping and half precision.

#include "ggml-impl.h"
#include "ggml-quants.h"
#include "cpu/vec.h"

#include <math.h>

// Describes how each tensor element type is stored and converted, and fills lookup tables indexed
// by a half-precision bit pattern. A type code is the position of its row in type_traits, and the
// small getters read that row with no range check, so a code passed to them must be below
// GGML_TYPE_COUNT. A file-type code first goes through ggml_ftype_to_ggml_type, which answers
// GGML_TYPE_COUNT for an unknown value. The five tables hold zeros until ggml_init_tables has run,
// so that call must come before the first lookup.
float       ggml_table_f32_f16[1 << 16];
ggml_fp16_t ggml_table_gelu_f16[1 << 16];
ggml_fp16_t ggml_table_gelu_quick_f16[1 << 16];
ggml_fp16_t ggml_table_silu_f16[1 << 16];
ggml_fp16_t ggml_table_exp_f16[1 << 16];

// Rows of type_traits are matched to codes by position alone, so a new type needs a row at its own
// index. Codes 4 and 5 keep placeholder rows because without them q5_0 would slide from index 6 to
// 4. Raising the count without adding a row would leave a zeroed row with block size 0.
static_assert(GGML_TYPE_COUNT == 20, "type codes are stored in files");

// Row functions of each type; the quantized slots are filled by the block-format
// code, the dot products by the vector primitives.
const ggml_type_traits_t type_traits[GGML_TYPE_COUNT] = {
    /* GGML_TYPE_F32 */     { "f32",        1,   4, false, NULL, NULL, NULL,
                              (ggml_vec_dot_t) ggml_vec_dot_f32, GGML_TYPE_F32 },
    /* GGML_TYPE_F16 */     { "f16",        1,   2, false,
                              (ggml_to_float_t) ggml_fp16_to_fp32_row,
                              (ggml_from_float_t) ggml_fp32_to_fp16_row,
                              (ggml_from_float_t) ggml_fp32_to_fp16_row,
                              (ggml_vec_dot_t) ggml_vec_dot_f16, GGML_TYPE_F16 },
    /* GGML_TYPE_Q4_0 */    { "q4_0",      32,  18, true,
                              (ggml_to_float_t) dequantize_row_q4_0,
                              quantize_row_q4_0,
                              (ggml_from_float_t) quantize_row_q4_0_reference,
                              ggml_vec_dot_q4_0_q8_0, GGML_TYPE_Q8_0 },
    /* GGML_TYPE_Q4_1 */    { "q4_1",      32,  20, true,
                              (ggml_to_float_t) dequantize_row_q4_1,
                              quantize_row_q4_1,
                              (ggml_from_float_t) quantize_row_q4_1_reference,
                              ggml_vec_dot_q4_1_q8_1, GGML_TYPE_Q8_1 },
    /* 4 */                 { "DEPRECATED", 0,   0, false, NULL, NULL, NULL, NULL, GGML_TYPE_COUNT },
    /* 5 */                 { "DEPRECATED", 0,   0, false, NULL, NULL, NULL, NULL, GGML_TYPE_COUNT },
    /* GGML_TYPE_Q5_0 */    { "q5_0",      32,  22, true,
                              (ggml_to_float_t) dequantize_row_q5_0,
                              quantize_row_q5_0,
                              (ggml_from_float_t) quantize_row_q5_0_reference,
                              ggml_vec_dot_q5_0_q8_0, GGML_TYPE_Q8_0 },
    /* GGML_TYPE_Q5_1 */    { "q5_1",      32,  24, true,
                              (ggml_to_float_t) dequantize_row_q5_1,
                              quantize_row_q5_1,
                              (ggml_from_float_t) quantize_row_q5_1_reference,
                              ggml_vec_dot_q5_1_q8_1, GGML_TYPE_Q8_1 },
    /* GGML_TYPE_Q8_0 */    { "q8_0",      32,  34, true,
                              (ggml_to_float_t) dequantize_row_q8_0,
                              quantize_row_q8_0,
                              (ggml_from_float_t) quantize_row_q8_0_reference,
                              ggml_vec_dot_q8_0_q8_0, GGML_TYPE_Q8_0 },
    /* GGML_TYPE_Q8_1 */    { "q8_1",      32,  40, true,
                              NULL,
                              quantize_row_q8_1,
                              (ggml_from_float_t) quantize_row_q8_1_reference,
                              NULL, GGML_TYPE_Q8_1 },
    /* GGML_TYPE_Q2_K */    { "q2_K",     256,  84, true,
                              (ggml_to_float_t) dequantize_row_q2_K,
                              quantize_row_q2_K,
                              (ggml_from_float_t) quantize_row_q2_K_reference,
                              ggml_vec_dot_q2_K_q8_K, GGML_TYPE_Q8_K },
    /* GGML_TYPE_Q3_K */    { "q3_K",     256, 110, true,
                              (ggml_to_float_t) dequantize_row_q3_K,
                              quantize_row_q3_K,
                              (ggml_from_float_t) quantize_row_q3_K_reference,
                              ggml_vec_dot_q3_K_q8_K, GGML_TYPE_Q8_K },
    /* GGML_TYPE_Q4_K */    { "q4_K",     256, 144, true,
                              (ggml_to_float_t) dequantize_row_q4_K,
                              quantize_row_q4_K,
                              (ggml_from_float_t) quantize_row_q4_K_reference,
                              ggml_vec_dot_q4_K_q8_K, GGML_TYPE_Q8_K },
    /* GGML_TYPE_Q5_K */    { "q5_K",     256, 176, true,
                              (ggml_to_float_t) dequantize_row_q5_K,
                              quantize_row_q5_K,
                              (ggml_from_float_t) quantize_row_q5_K_reference,
                              ggml_vec_dot_q5_K_q8_K, GGML_TYPE_Q8_K },
    /* GGML_TYPE_Q6_K */    { "q6_K",     256, 210, true,
                              (ggml_to_float_t) dequantize_row_q6_K,
                              quantize_row_q6_K,
                              (ggml_from_float_t) quantize_row_q6_K_reference,
                              ggml_vec_dot_q6_K_q8_K, GGML_TYPE_Q8_K },
    /* GGML_TYPE_Q8_K */    { "q8_K",     256, 292, true,  NULL, quantize_row_q8_K, NULL, NULL, GGML_TYPE_F32 },
    /* GGML_TYPE_IQ2_XXS */ { "iq2_xxs",  256,  66, true,
                              (ggml_to_float_t) dequantize_row_iq2_xxs,
                              NULL, NULL, // no encoder: decode only
                              ggml_vec_dot_iq2_xxs_q8_K, GGML_TYPE_Q8_K },
    /* GGML_TYPE_I8 */      { "i8",         1,   1, false, NULL, NULL, NULL, NULL, GGML_TYPE_F32 },
    /* GGML_TYPE_I16 */     { "i16",        1,   2, false, NULL, NULL, NULL, NULL, GGML_TYPE_F32 },
    /* GGML_TYPE_I32 */     { "i32",        1,   4, false, NULL, NULL, NULL, NULL, GGML_TYPE_F32 },
};

const char * ggml_type_name(enum ggml_type type) { return type_traits[type].type_name; }
// Elements per block: 1 for plain types, 32 or 256 for the quantized ones. The placeholder codes 4
// and 5 give 0, which must not reach a division.
int          ggml_blck_size(enum ggml_type type) { return type_traits[type].blck_size; }
// Bytes of one whole block, not of one element: for q4_0, 18 bytes hold 32 elements.
size_t       ggml_type_size(enum ggml_type type) { return type_traits[type].type_size; }
bool         ggml_is_quantized(enum ggml_type type) { return type_traits[type].is_quantized; }

// Average bytes per element, fractional for block types: q4_0 gives 18 / 32 = 0.5625. The cast
// comes before the division, since integer division would give 0 here.
double ggml_type_sizef(enum ggml_type type) {
    return ((double) type_traits[type].type_size) / type_traits[type].blck_size;
}

// Multiplies before dividing so that no fraction is lost: 4096 elements of q4_0 take 18 * 4096 /
// 32 = 2304 bytes. ne has to be a whole number of blocks, because the division rounds down and a
// partial block would not be counted.
size_t ggml_row_size(enum ggml_type type, int64_t ne) {
    return (uint64_t) ggml_type_size(type) * (uint64_t) ne / (uint64_t) ggml_blck_size(type);
}

// Hands out a copy of the row, so a caller can't alter the shared table through it. Unlike the
// getters above, it asserts the range, which also stops the GGML_TYPE_COUNT returned for an
// unknown file type.
ggml_type_traits_t ggml_internal_get_type_traits(enum ggml_type type) {
    GGML_ASSERT(type < GGML_TYPE_COUNT);
    return type_traits[type];
}

// File-type codes are numbered apart from type codes: 7 maps to Q8_0, whose type code is 8, while
// 8 maps to Q5_0, whose type code is 6. Never cast one to the other. Callers must test for
// GGML_TYPE_COUNT before using the result as an index.
enum ggml_type ggml_ftype_to_ggml_type(enum ggml_ftype ftype) {
    switch ((int) ftype) {
        case 0:  return GGML_TYPE_F32;
        case 1:  return GGML_TYPE_F16;
        case 2:  return GGML_TYPE_Q4_0;
        case 3:  return GGML_TYPE_Q4_1;
        case 7:  return GGML_TYPE_Q8_0;
        case 8:  return GGML_TYPE_Q5_0;
        case 9:  return GGML_TYPE_Q5_1;
        case 10: return GGML_TYPE_Q2_K;
        case 11: return GGML_TYPE_Q3_K;
        case 12: return GGML_TYPE_Q4_K;
        case 13: return GGML_TYPE_Q5_K;
        case 14: return GGML_TYPE_Q6_K;
        case 15: return GGML_TYPE_IQ2_XXS;
        default: return GGML_TYPE_COUNT;
    }
}

float ggml_fp16_to_fp32(ggml_fp16_t h) { return GGML_FP16_TO_FP32(h); }
ggml_fp16_t ggml_fp32_to_fp16(float f) { return GGML_FP32_TO_FP16(f); }

// x and y must not overlap: y[0] is four bytes wide and would overwrite x[1] before it is read.
void ggml_fp16_to_fp32_row(const ggml_fp16_t * x, float * y, int n) {
    for (int i = 0; i < n; i++) {
        y[i] = GGML_FP16_TO_FP32(x[i]);
    }
}

void ggml_fp32_to_fp16_row(const float * x, ggml_fp16_t * y, int n) {
    int i = 0;
    // The bound i + 7 < n admits only full groups of eight, so nothing is read past x + n. For n =
    // 15 this loop converts 8 values, the next 4 and the last 3.
    for (; i + 7 < n; i += 8) {
        __m256 x_vec = _mm256_loadu_ps(x + i);
        // The rounding mode is given explicitly, to nearest with ties to even, so it doesn't
        // depend on the thread's current rounding mode.
        __m128i y_vec = _mm256_cvtps_ph(x_vec, _MM_FROUND_TO_NEAREST_INT);
        _mm_storeu_si128((__m128i *)(y + i), y_vec);
    }
    for (; i + 3 < n; i += 4) {
        __m128 x_vec = _mm_loadu_ps(x + i);
        __m128i y_vec = _mm_cvtps_ph(x_vec, _MM_FROUND_TO_NEAREST_INT);
        // Stores only the low 64 bits, which are the four converted halves. A full 128-bit store
        // would write four more elements, possibly past the end of y.
        _mm_storel_epi64((__m128i *)(y + i), y_vec);
    }
    for (; i < n; i++) {
        y[i] = GGML_FP32_TO_FP16(x[i]);
    }
}

// All five entries of pattern i are written before i + 1; each formula keeps its
// single-precision operation order (the build never contracts to fma).
void ggml_init_tables(void) {
    const float GELU_COEF_A    = 0.044715f;
    const float SQRT_2_OVER_PI = 0.79788456080286535587989211986876f;
    // Negative so that expf(GELU_QUICK_COEF*x) is the exp(-1.702x) of a sigmoid.
    const float GELU_QUICK_COEF = -1.702f;

    // The counter has to be wider than 16 bits: a 16-bit one would wrap to 0 and never reach
    // 65536.
    for (int i = 0; i < (1 << 16); ++i) {
        // i is taken as a bit pattern, not as a number: i = 0x3C00 stands for x = 1.0.
        const ggml_fp16_t h = (ggml_fp16_t) i;
        // Decodes by computation, so this step doesn't depend on the table that the loop is still
        // filling.
        const float x = ggml_compute_fp16_to_fp32(h);
        ggml_table_f32_f16[i]        = x;
        // Tanh form of GELU: x = 1 gives 0.5 * (1 + tanh(0.8336)), about 0.841.
        ggml_table_gelu_f16[i]       = GGML_FP32_TO_FP16(0.5f*x*(1.0f + tanhf(SQRT_2_OVER_PI*x*(1.0f + GELU_COEF_A*x*x))));
        // x times sigmoid(1.702x): x = 1 gives about 0.846.
        ggml_table_gelu_quick_f16[i] = GGML_FP32_TO_FP16(x*(1.0f/(1.0f + expf(GELU_QUICK_COEF*x))));
        ggml_table_silu_f16[i]       = GGML_FP32_TO_FP16(x/(1.0f + expf(-x)));
        // Results too large for half precision become infinity, from x of about 11.1 upwards. The
        // softmax in attention.cpp looks up only score minus maximum, which is at most 0, so its
        // values stay between 0 and 1.
        ggml_table_exp_f16[i]        = GGML_FP32_TO_FP16(expf(x));
    }
}
