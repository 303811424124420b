#pragma once

// Row functions of the quantized block formats, named in the row-function
// tables of both layouts. Each takes (source row, destination row, k values)
// and handles k / values-per-block whole blocks; the dot products take (n
// values, result, weight row, partner row) and write one float.

#include "ggml_v2.h"

#define GGML_V2_ROW_FNS_DEQUANTIZE(X) \
    X(ggml_v2_dequantize_row_q4_0)    \
    X(ggml_v2_dequantize_row_q4_1)    \
    X(ggml_v2_dequantize_row_q5_0)    \
    X(ggml_v2_dequantize_row_q5_1)    \
    X(ggml_v2_dequantize_row_q8_0)    \
    X(ggml_v2_dequantize_row_q4_0_v2) \
    X(ggml_v2_dequantize_row_q4_1_v2) \
    X(ggml_v2_dequantize_row_q4_2_v2) \
    X(ggml_v2_dequantize_row_q4_3_v2) \
    X(ggml_v2_dequantize_row_q5_0_v2) \
    X(ggml_v2_dequantize_row_q5_1_v2)

#define GGML_V2_ROW_FNS_QUANTIZE(X)            \
    X(ggml_v2_quantize_row_q4_0)               \
    X(ggml_v2_quantize_row_q4_0_reference)     \
    X(ggml_v2_quantize_row_q4_1)               \
    X(ggml_v2_quantize_row_q4_1_reference)     \
    X(ggml_v2_quantize_row_q5_0)               \
    X(ggml_v2_quantize_row_q5_0_reference)     \
    X(ggml_v2_quantize_row_q5_1)               \
    X(ggml_v2_quantize_row_q5_1_reference)     \
    X(ggml_v2_quantize_row_q8_0)               \
    X(ggml_v2_quantize_row_q8_0_reference)     \
    X(ggml_v2_quantize_row_q8_1)               \
    X(ggml_v2_quantize_row_q8_1_reference)     \
    X(ggml_v2_quantize_row_q4_0_v2)            \
    X(ggml_v2_quantize_row_q4_0_v2_reference)  \
    X(ggml_v2_quantize_row_q4_1_v2)            \
    X(ggml_v2_quantize_row_q4_1_v2_reference)  \
    X(ggml_v2_quantize_row_q4_2_v2)            \
    X(ggml_v2_quantize_row_q4_2_v2_reference)  \
    X(ggml_v2_quantize_row_q4_3_v2)            \
    X(ggml_v2_quantize_row_q4_3_v2_reference)  \
    X(ggml_v2_quantize_row_q5_0_v2)            \
    X(ggml_v2_quantize_row_q5_0_v2_reference)  \
    X(ggml_v2_quantize_row_q5_1_v2)            \
    X(ggml_v2_quantize_row_q5_1_v2_reference)  \
    X(ggml_v2_quantize_row_q8_1b)              \
    X(ggml_v2_quantize_row_q8_1b_reference)

#define GGML_V2_ROW_FNS_VEC_DOT(X)   \
    X(ggml_v2_vec_dot_q4_0_q8_0)     \
    X(ggml_v2_vec_dot_q4_1_q8_1)     \
    X(ggml_v2_vec_dot_q5_0_q8_0)     \
    X(ggml_v2_vec_dot_q5_1_q8_1)     \
    X(ggml_v2_vec_dot_q8_0_q8_0)     \
    X(ggml_v2_vec_dot_q4_0_q8_0_v2)  \
    X(ggml_v2_vec_dot_q4_1_q8_1b)    \
    X(ggml_v2_vec_dot_q4_2_q8_0)     \
    X(ggml_v2_vec_dot_q4_3_q8_1b)    \
    X(ggml_v2_vec_dot_q5_0_q8_0_v2)  \
    X(ggml_v2_vec_dot_q5_1_q8_1b)

#define GGML_V2_DECLARE_DEQUANTIZE(name) GGML_V2_API void name(const void * x, float * y, int k);
#define GGML_V2_DECLARE_QUANTIZE(name)   GGML_V2_API void name(const float * x, void * y, int k);
#define GGML_V2_DECLARE_VEC_DOT(name)    GGML_V2_API void name(const int n, float * s, const void * x, const void * y);

GGML_V2_ROW_FNS_DEQUANTIZE(GGML_V2_DECLARE_DEQUANTIZE)
GGML_V2_ROW_FNS_QUANTIZE(GGML_V2_DECLARE_QUANTIZE)
GGML_V2_ROW_FNS_VEC_DOT(GGML_V2_DECLARE_VEC_DOT)
