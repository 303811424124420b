// Element types: the per-type tables, the size queries and half precision with
// its three lookup tables.

#include "ggml_v1-impl.h"

// Shared with the current library: its F16C conversions round to nearest even
// and widen exactly, which is what this library's conversions and tables are.
#include "ggml-impl.h"

#include <math.h>

float          ggml_v1_table_f32_f16[1 << 16];
ggml_v1_fp16_t ggml_v1_table_gelu_f16[1 << 16];
ggml_v1_fp16_t ggml_v1_table_exp_f16[1 << 16];

static_assert(GGML_V1_TYPE_COUNT == 7, "type codes are what the runtimes map file codes onto");
static_assert(sizeof(enum ggml_v1_type) == 4, "the type is a 32-bit field of the tensor record");

const int GGML_V1_BLCK_SIZE[GGML_V1_TYPE_COUNT] = {
    /* q4_0 */ 32,
    /* q4_1 */ 32,
    /* i8   */ 1,
    /* i16  */ 1,
    /* i32  */ 1,
    /* f16  */ 1,
    /* f32  */ 1,
};

// A 4-bit block: its scale (Q4_0), or its minimum and step (Q4_1), as floats,
// and 16 bytes of nibbles; the row keeps all floats ahead of all nibbles.
const size_t GGML_V1_TYPE_SIZE[GGML_V1_TYPE_COUNT] = {
    /* q4_0 */ sizeof(float) + 16,
    /* q4_1 */ 2*sizeof(float) + 16,
    /* i8   */ sizeof(int8_t),
    /* i16  */ sizeof(int16_t),
    /* i32  */ sizeof(int32_t),
    /* f16  */ sizeof(ggml_v1_fp16_t),
    /* f32  */ sizeof(float),
};

int    ggml_v1_blck_size(enum ggml_v1_type type) { return GGML_V1_BLCK_SIZE[type]; }
size_t ggml_v1_type_size(enum ggml_v1_type type) { return GGML_V1_TYPE_SIZE[type]; }

float ggml_v1_type_sizef(enum ggml_v1_type type) {
    return ((float) GGML_V1_TYPE_SIZE[type])/GGML_V1_BLCK_SIZE[type];
}

// ---------------------------------------------------------------------------
// Half precision

float ggml_v1_fp16_to_fp32(ggml_v1_fp16_t h) {
    return GGML_V1_FP16_TO_FP32(h);
}

ggml_v1_fp16_t ggml_v1_fp32_to_fp16(float x) {
    return ggml_compute_fp32_to_fp16(x);
}

// GELU and exp are evaluated in double precision and rounded to float, then to
// half; the build never contracts a*b+c, so the operation order is the one
// written.
void ggml_v1_init_tables(void) {
    for (int i = 0; i < (1 << 16); ++i) {
        const float f = ggml_compute_fp16_to_fp32((ggml_fp16_t) i);
        ggml_v1_table_f32_f16[i] = f;

        const double x = f;
        const double gelu = (0.5*x)*(1.0 + tanh(((0.044715*x)*x + 1.0)*(0.7978845608028654*x)));
        ggml_v1_table_gelu_f16[i] = ggml_compute_fp32_to_fp16((float) gelu);
        ggml_v1_table_exp_f16[i]  = ggml_compute_fp32_to_fp16((float) exp(x));
    }
}
