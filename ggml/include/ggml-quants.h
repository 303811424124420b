#pragma once

// Quantized block formats: the byte layouts of quantized tensor data and the
// row functions that write and read them.
//
// The layouts are a file format (tensor bytes of model files, shared with the
// GPU kernels): little-endian, packed back to back without padding. The
// records are packed to alignment 1, so a block may sit at any address; read
// multi-byte fields through the members or memcpy, not through pointers to
// them.
//
// Every row function takes k, a count of floats, and handles k / (values per
// block) whole blocks; the remainder is neither read nor written and a k below
// one block does nothing. Row functions keep no state, never allocate, check
// nothing and report nothing: any number of threads may run them at once on
// disjoint outputs. fp16 fields are read through ggml_table_f32_f16, which the
// first ggml_init fills; before that every scale reads as 0.

#include "ggml.h"

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <assert.h> // static_assert in C11
#endif

#define QK4_0 32
#define QK4_1 32
#define QK5_0 32
#define QK5_1 32
#define QK8_0 32
#define QK8_1 32
#define QK_K  256

#define GGML_QUANTS_PACKED __attribute__((packed))

// ---------------------------------------------------------------------------
// 32-value blocks

typedef struct GGML_QUANTS_PACKED {
    ggml_fp16_t d;             // scale
    uint8_t     qs[QK4_0 / 2]; // value j: low nibble of qs[j % 16] (j < 16), else high nibble
} block_q4_0;
static_assert(sizeof(block_q4_0) == 18, "block_q4_0 is a file layout");

typedef struct GGML_QUANTS_PACKED {
    ggml_fp16_t d; // scale
    ggml_fp16_t m; // minimum
    uint8_t     qs[QK4_1 / 2];
} block_q4_1;
static_assert(sizeof(block_q4_1) == 20, "block_q4_1 is a file layout");

typedef struct GGML_QUANTS_PACKED {
    ggml_fp16_t d;
    uint8_t     qh[4];         // bit 4 of value j is bit j of this little-endian word
    uint8_t     qs[QK5_0 / 2]; // low four bits, as q4_0
} block_q5_0;
static_assert(sizeof(block_q5_0) == 22, "block_q5_0 is a file layout");

typedef struct GGML_QUANTS_PACKED {
    ggml_fp16_t d;
    ggml_fp16_t m;
    uint8_t     qh[4];
    uint8_t     qs[QK5_1 / 2];
} block_q5_1;
static_assert(sizeof(block_q5_1) == 24, "block_q5_1 is a file layout");

typedef struct GGML_QUANTS_PACKED {
    ggml_fp16_t d;
    int8_t      qs[QK8_0];
} block_q8_0;
static_assert(sizeof(block_q8_0) == 34, "block_q8_0 is a file layout");

// The CPU form of q8_1 (float scales); not the 36-byte block of the GPU kernels.
typedef struct GGML_QUANTS_PACKED {
    float  d;  // scale
    float  s;  // d times the sum of the 32 codes
    int8_t qs[QK8_1];
} block_q8_1_cpu;
static_assert(sizeof(block_q8_1_cpu) == 40, "block_q8_1_cpu is a file layout");

// ---------------------------------------------------------------------------
// 256-value super-blocks

typedef struct GGML_QUANTS_PACKED {
    uint8_t     scales[QK_K / 16]; // per 16 values: low nibble scale code, high nibble minimum code
    uint8_t     qs[QK_K / 4];      // 2-bit codes
    ggml_fp16_t d;
    ggml_fp16_t dmin;
} block_q2_K;
static_assert(sizeof(block_q2_K) == 84, "block_q2_K is a file layout");

typedef struct GGML_QUANTS_PACKED {
    uint8_t     hmask[QK_K / 8]; // third code bit
    uint8_t     qs[QK_K / 4];    // low two code bits
    uint8_t     scales[12];      // sixteen 6-bit scale codes
    ggml_fp16_t d;
} block_q3_K;
static_assert(sizeof(block_q3_K) == 110, "block_q3_K is a file layout");

typedef struct GGML_QUANTS_PACKED {
    ggml_fp16_t d;
    ggml_fp16_t dmin;
    uint8_t     scales[12]; // eight 6-bit scale and eight 6-bit minimum codes
    uint8_t     qs[QK_K / 2];
} block_q4_K;
static_assert(sizeof(block_q4_K) == 144, "block_q4_K is a file layout");

typedef struct GGML_QUANTS_PACKED {
    ggml_fp16_t d;
    ggml_fp16_t dmin;
    uint8_t     scales[12];
    uint8_t     qh[QK_K / 8]; // fifth code bit
    uint8_t     qs[QK_K / 2];
} block_q5_K;
static_assert(sizeof(block_q5_K) == 176, "block_q5_K is a file layout");

typedef struct GGML_QUANTS_PACKED {
    uint8_t     ql[QK_K / 2];  // low four code bits
    uint8_t     qh[QK_K / 4];  // high two code bits
    int8_t      scales[QK_K / 16];
    ggml_fp16_t d;
} block_q6_K;
static_assert(sizeof(block_q6_K) == 210, "block_q6_K is a file layout");

// 8-bit partner of the K formats and of iq2_xxs; an in-memory form only.
typedef struct GGML_QUANTS_PACKED {
    float   d;
    int8_t  qs[QK_K];
    int16_t bsums[QK_K / 16]; // bsums[j] = qs[16j] + ... + qs[16j + 15]
} block_q8_K;
static_assert(sizeof(block_q8_K) == 292, "block_q8_K is a file layout");

typedef struct GGML_QUANTS_PACKED {
    ggml_fp16_t d;
    uint16_t    qs[QK_K / 8]; // per 32 values: grid indices word, then signs and scale word
} block_iq2_xxs;
static_assert(sizeof(block_iq2_xxs) == 66, "block_iq2_xxs is a file layout");

// ---------------------------------------------------------------------------
// Row functions of the 32-value formats

// Reference quantizers: what the model quantizer stores. The fast forms of
// q4_0 .. q5_1 run these; the fast q8 forms round differently (ties to even,
// 127/amax as multiplier) and may write codes one step apart.
GGML_API void quantize_row_q4_0_reference(const float * x, block_q4_0 * y, int k);
GGML_API void quantize_row_q4_1_reference(const float * x, block_q4_1 * y, int k);
GGML_API void quantize_row_q5_0_reference(const float * x, block_q5_0 * y, int k);
GGML_API void quantize_row_q5_1_reference(const float * x, block_q5_1 * y, int k);
GGML_API void quantize_row_q8_0_reference(const float * x, block_q8_0 * y, int k);
GGML_API void quantize_row_q8_1_reference(const float * x, block_q8_1_cpu * y, int k);

// Fast quantizers: used when graphs convert floats at run time.
GGML_API void quantize_row_q4_0(const float * x, void * y, int k);
GGML_API void quantize_row_q4_1(const float * x, void * y, int k);
GGML_API void quantize_row_q5_0(const float * x, void * y, int k);
GGML_API void quantize_row_q5_1(const float * x, void * y, int k);
GGML_API void quantize_row_q8_0(const float * x, void * y, int k);
GGML_API void quantize_row_q8_1(const float * x, void * y, int k);

// Dequantizers (q8_1 has none).
GGML_API void dequantize_row_q4_0(const block_q4_0 * x, float * y, int k);
GGML_API void dequantize_row_q4_1(const block_q4_1 * x, float * y, int k);
GGML_API void dequantize_row_q5_0(const block_q5_0 * x, float * y, int k);
GGML_API void dequantize_row_q5_1(const block_q5_1 * x, float * y, int k);
GGML_API void dequantize_row_q8_0(const block_q8_0 * x, float * y, int k);

// ---------------------------------------------------------------------------
// Row functions of the K formats

// Dequantizers: k / 256 super-blocks; equal to the value formulas bit for bit.
GGML_API void dequantize_row_q2_K(const block_q2_K * x, float * y, int k);
GGML_API void dequantize_row_q3_K(const block_q3_K * x, float * y, int k);
GGML_API void dequantize_row_q4_K(const block_q4_K * x, float * y, int k);
GGML_API void dequantize_row_q5_K(const block_q5_K * x, float * y, int k);
GGML_API void dequantize_row_q6_K(const block_q6_K * x, float * y, int k);

// Quantizers of the K formats: k / 256 super-blocks. Each sub-block scale is
// found by a weighted search and requantized against the stored fp16 scales;
// the fast forms write exactly the reference bytes. Stack state only.
GGML_API void quantize_row_q2_K_reference(const float * x, block_q2_K * y, int k);
GGML_API void quantize_row_q3_K_reference(const float * x, block_q3_K * y, int k);
GGML_API void quantize_row_q4_K_reference(const float * x, block_q4_K * y, int k);
GGML_API void quantize_row_q5_K_reference(const float * x, block_q5_K * y, int k);
GGML_API void quantize_row_q6_K_reference(const float * x, block_q6_K * y, int k);
GGML_API void quantize_row_q2_K(const float * x, void * y, int k);
GGML_API void quantize_row_q3_K(const float * x, void * y, int k);
GGML_API void quantize_row_q4_K(const float * x, void * y, int k);
GGML_API void quantize_row_q5_K(const float * x, void * y, int k);
GGML_API void quantize_row_q6_K(const float * x, void * y, int k);

// Chunk quantizers: n floats as runs of k (k > 0, a multiple of 256 when
// n > k; fatal otherwise), run j starting at block j / 256 of dst. Return
// (n / 256) * block bytes; hist is accepted for the common signature, never read.
GGML_API size_t ggml_quantize_q2_K(const float * src, void * dst, int n, int k, int64_t * hist);
GGML_API size_t ggml_quantize_q3_K(const float * src, void * dst, int n, int k, int64_t * hist);
GGML_API size_t ggml_quantize_q4_K(const float * src, void * dst, int n, int k, int64_t * hist);
GGML_API size_t ggml_quantize_q5_K(const float * src, void * dst, int n, int k, int64_t * hist);
GGML_API size_t ggml_quantize_q6_K(const float * src, void * dst, int n, int k, int64_t * hist);

// ---------------------------------------------------------------------------
// q8_K and iq2_xxs

// q8_K quantizer; the fast form writes the same bytes as the reference.
GGML_API void quantize_row_q8_K_reference(const float * x, block_q8_K * y, int k);
GGML_API void quantize_row_q8_K(const float * x, void * y, int k);
// Not in the traits table (q8_K has no to_float), kept for inspection.
GGML_API void dequantize_row_q8_K(const block_q8_K * x, float * y, int k);

GGML_API void dequantize_row_iq2_xxs(const block_iq2_xxs * x, float * y, int k);

// iq2_xxs has no encoder: both stop with a fatal assertion whatever k is,
// rather than leave blocks unwritten. The traits row has no from_float.
GGML_API void quantize_row_iq2_xxs_reference(const float * x, block_iq2_xxs * y, int k);
GGML_API void quantize_row_iq2_xxs(const float * x, void * y, int k);

// ---------------------------------------------------------------------------
// Dot products against the 8-bit partner formats (the traits' vec_dot)

// One row of n values of a weight type against one row of its vec_dot_type;
// the float result goes to *s. n / (values per block) whole blocks are read,
// n below one block gives +0.0. Stateless and unchecked; partner codes must
// lie in -127..127 (every quantizer of the library keeps to that).
GGML_API void ggml_vec_dot_q4_0_q8_0(int n, float * s, const void * x, const void * y);
GGML_API void ggml_vec_dot_q4_1_q8_1(int n, float * s, const void * x, const void * y);
GGML_API void ggml_vec_dot_q5_0_q8_0(int n, float * s, const void * x, const void * y);
GGML_API void ggml_vec_dot_q5_1_q8_1(int n, float * s, const void * x, const void * y);
GGML_API void ggml_vec_dot_q8_0_q8_0(int n, float * s, const void * x, const void * y);
GGML_API void ggml_vec_dot_q2_K_q8_K(int n, float * s, const void * x, const void * y);
GGML_API void ggml_vec_dot_q3_K_q8_K(int n, float * s, const void * x, const void * y);
GGML_API void ggml_vec_dot_q4_K_q8_K(int n, float * s, const void * x, const void * y);
GGML_API void ggml_vec_dot_q5_K_q8_K(int n, float * s, const void * x, const void * y);
GGML_API void ggml_vec_dot_q6_K_q8_K(int n, float * s, const void * x, const void * y);
GGML_API void ggml_vec_dot_iq2_xxs_q8_K(int n, float * s, const void * x, const void * y);
