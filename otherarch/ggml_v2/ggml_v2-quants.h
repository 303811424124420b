#pragma once

// Quantized block formats of both layouts: the block records, the row
// functions named in the row-function tables, and the quantize API with
// histograms. Each row function takes (source row, destination row, k values)
// and handles k / values-per-block whole blocks, leaving a remainder alone;
// the dot products take (n values, result, weight row, partner row), use n / 32
// whole steps and write one float. Fast and reference quantizers may differ
// where a product lands on a half. No state: any thread may call them. The
// fp16 scales are read through the lookup table, so dequantize rows and dot
// products need a first ggml_v2_init.

#include "ggml_v2.h"

// ---------------------------------------------------------------------------
// Block records, stored byte for byte in second-generation model files. All
// fields little-endian; fp16 fields are IEEE binary16 words.
//
// Unshuffled layout: byte j of qs carries value j in its low nibble and value
// j + 16 in its high nibble. Old layout: byte l carries value 2l low and value
// 2l + 1 high. In both, bit i of qh is the fifth bit of value i. q4_0, q4_1,
// q5_0, q5_1 have the same records in both layouts; q8_0 is the same block.

typedef struct {
    float   d;
    uint8_t qs[QK4_0 / 2];
} ggml_v2_block_q4_0;

typedef struct {
    float   d;
    float   m;
    uint8_t qs[QK4_1 / 2];
} ggml_v2_block_q4_1;

typedef struct {
    ggml_v2_fp16_t d;
    uint8_t        qs[QK4_2 / 2];
} ggml_v2_block_q4_2; // old layout only

typedef struct {
    ggml_v2_fp16_t d;
    ggml_v2_fp16_t m;
    uint8_t        qs[QK4_3 / 2];
} ggml_v2_block_q4_3; // old layout only

typedef struct {
    ggml_v2_fp16_t d;
    uint8_t        qh[4]; // one 32-bit word, unaligned
    uint8_t        qs[QK5_0 / 2];
} ggml_v2_block_q5_0;

typedef struct {
    ggml_v2_fp16_t d;
    ggml_v2_fp16_t m;
    uint32_t       qh;
    uint8_t        qs[QK5_1 / 2];
} ggml_v2_block_q5_1;

typedef struct {
    float  d;
    int8_t qs[QK8_0];
} ggml_v2_block_q8_0;

// Dot-product partner of the unshuffled layout: s = d * (sum of qs).
typedef struct {
    float  d;
    float  s;
    int8_t qs[32];
} ggml_v2_block_q8_1;

// Dot-product partner of the old layout: s0, s1 = d * (sum of qs[0..15],
// sum of qs[16..31]).
typedef struct {
    float  d;
    float  s0;
    float  s1;
    int8_t qs[32];
} ggml_v2_block_q8_1b;

#ifdef __cplusplus
static_assert(sizeof(ggml_v2_block_q4_0) == 20, "q4_0 block is stored in model files");
static_assert(sizeof(ggml_v2_block_q4_1) == 24, "q4_1 block is stored in model files");
static_assert(sizeof(ggml_v2_block_q4_2) == 10, "q4_2 block is stored in model files");
static_assert(sizeof(ggml_v2_block_q4_3) == 12, "q4_3 block is stored in model files");
static_assert(sizeof(ggml_v2_block_q5_0) == 22, "q5_0 block is stored in model files");
static_assert(sizeof(ggml_v2_block_q5_1) == 24, "q5_1 block is stored in model files");
static_assert(sizeof(ggml_v2_block_q8_0) == 36, "q8_0 block is stored in model files");
static_assert(sizeof(ggml_v2_block_q8_1) == 40, "q8_1 block size is fixed by the type table");
static_assert(sizeof(ggml_v2_block_q8_1b) == 44, "q8_1b block size is fixed by the type table");
#endif

// ---------------------------------------------------------------------------
// Row functions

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

// ---------------------------------------------------------------------------
// Quantize API: float weights to the block bytes of a model file, counting
// each value's code in hist[16] (a nibble; a 5-bit code halved; a q8_0 code
// / 16 + 8). The counters are incremented, never cleared. n values in rows of
// k (both multiples of the block size); returns the bytes written,
// (n / values per block) * bytes per block. Always the reference row
// quantizers. Plain names write the unshuffled layout, _v2 names the old one,
// whatever quants_unshuffled says. No state: threads may quantize different
// chunks at once, each with its own histogram.

GGML_V2_API size_t ggml_v2_quantize_q4_0(const float * src, void * dst, int n, int k, int64_t * hist);
GGML_V2_API size_t ggml_v2_quantize_q4_1(const float * src, void * dst, int n, int k, int64_t * hist);
GGML_V2_API size_t ggml_v2_quantize_q5_0(const float * src, void * dst, int n, int k, int64_t * hist);
GGML_V2_API size_t ggml_v2_quantize_q5_1(const float * src, void * dst, int n, int k, int64_t * hist);
GGML_V2_API size_t ggml_v2_quantize_q8_0(const float * src, void * dst, int n, int k, int64_t * hist);

GGML_V2_API size_t ggml_v2_quantize_q4_0_v2(const float * src, void * dst, int n, int k, int64_t * hist);
GGML_V2_API size_t ggml_v2_quantize_q4_1_v2(const float * src, void * dst, int n, int k, int64_t * hist);
GGML_V2_API size_t ggml_v2_quantize_q4_2_v2(const float * src, void * dst, int n, int k, int64_t * hist);
GGML_V2_API size_t ggml_v2_quantize_q4_3_v2(const float * src, void * dst, int n, int k, int64_t * hist);
GGML_V2_API size_t ggml_v2_quantize_q5_0_v2(const float * src, void * dst, int n, int k, int64_t * hist);
GGML_V2_API size_t ggml_v2_quantize_q5_1_v2(const float * src, void * dst, int n, int k, int64_t * hist);
GGML_V2_API size_t ggml_v2_quantize_q8_0_v2(const float * src, void * dst, int n, int k, int64_t * hist);

// n values of one row starting at value start of src, written at the block of
// start in dst; start must be a multiple of the type's block size (fatal
// otherwise). Unshuffled: q4_0, q4_1, q5_0, q5_1, q8_0; old (_v2): also q4_2
// and q4_3. Any other type returns 0 and writes nothing.
GGML_V2_API size_t ggml_v2_quantize_chunk(int type, const float * src, void * dst, int start, int n,
                                          int64_t * hist);
GGML_V2_API size_t ggml_v2_quantize_chunk_v2(int type, const float * src, void * dst, int start, int n,
                                             int64_t * hist);
