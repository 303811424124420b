// Element types: the per-type tables, the file-type mapping and half precision.

#include "ggml_v2-impl.h"

// Shared with the current library: its F16C conversions round to nearest even
// and widen exactly, which is what this library's tables are built from.
#include "ggml-impl.h"

#include <math.h>

float          ggml_v2_table_f32_f16[1 << 16];
ggml_v2_fp16_t ggml_v2_table_gelu_f16[1 << 16];
ggml_v2_fp16_t ggml_v2_table_silu_f16[1 << 16];
ggml_v2_fp16_t ggml_v2_table_exp_f16[1 << 16];

static_assert(GGML_V2_TYPE_COUNT == 14, "type codes are what the runtimes map file codes onto");
static_assert(sizeof(enum ggml_v2_type) == 4, "the type is a 32-bit field of the tensor record");

const int GGML_V2_BLCK_SIZE[GGML_V2_TYPE_COUNT] = {
    /* f32   */ 1,
    /* f16   */ 1,
    /* q4_0  */ QK4_0,
    /* q4_1  */ QK4_1,
    /* q4_2  */ QK4_2,
    /* q4_3  */ QK4_3,
    /* q5_0  */ QK5_0,
    /* q5_1  */ QK5_1,
    /* q8_0  */ QK8_0,
    /* q8_1  */ 32,
    /* i8    */ 1,
    /* i16   */ 1,
    /* i32   */ 1,
    /* q8_1b */ 32,
};

const size_t GGML_V2_TYPE_SIZE[GGML_V2_TYPE_COUNT] = {
    /* f32   */ 4,
    /* f16   */ 2,
    /* q4_0  */ 20,
    /* q4_1  */ 24,
    /* q4_2  */ 10,
    /* q4_3  */ 12,
    /* q5_0  */ 22,
    /* q5_1  */ 24,
    /* q8_0  */ 36,
    /* q8_1  */ 40,
    /* i8    */ 1,
    /* i16   */ 2,
    /* i32   */ 4,
    /* q8_1b */ 44,
};

const char * const GGML_V2_TYPE_NAME[GGML_V2_TYPE_COUNT] = {
    "f32", "f16", "q4_0", "q4_1", "q4_2", "q4_3", "q5_0", "q5_1", "q8_0", "q8_1", "i8", "i16", "i32", "q8_1b",
};

const bool GGML_V2_IS_QUANTIZED[GGML_V2_TYPE_COUNT] = {
    /* f32   */ false,
    /* f16   */ false,
    /* q4_0  */ true,
    /* q4_1  */ true,
    /* q4_2  */ true,
    /* q4_3  */ true,
    /* q5_0  */ true,
    /* q5_1  */ true,
    /* q8_0  */ true,
    /* q8_1  */ true,
    /* i8    */ false,
    /* i16   */ false,
    /* i32   */ false,
    /* q8_1b */ true,
};

int          ggml_v2_blck_size(enum ggml_v2_type type) { return GGML_V2_BLCK_SIZE[type]; }
size_t       ggml_v2_type_size(enum ggml_v2_type type) { return GGML_V2_TYPE_SIZE[type]; }
const char * ggml_v2_type_name(enum ggml_v2_type type) { return GGML_V2_TYPE_NAME[type]; }
bool         ggml_v2_is_quantized(enum ggml_v2_type type) { return GGML_V2_IS_QUANTIZED[type]; }

float ggml_v2_type_sizef(enum ggml_v2_type type) {
    return ((float) GGML_V2_TYPE_SIZE[type]) / GGML_V2_BLCK_SIZE[type];
}

enum ggml_v2_type ggml_v2_ftype_to_ggml_v2_type(enum ggml_v2_ftype ftype) {
    enum ggml_v2_type wtype = GGML_V2_TYPE_COUNT;
    switch ((int) ftype) {
        case GGML_V2_FTYPE_ALL_F32:     wtype = GGML_V2_TYPE_F32;  break;
        case GGML_V2_FTYPE_MOSTLY_F16:  wtype = GGML_V2_TYPE_F16;  break;
        case GGML_V2_FTYPE_MOSTLY_Q4_0: wtype = GGML_V2_TYPE_Q4_0; break;
        case GGML_V2_FTYPE_MOSTLY_Q4_1: wtype = GGML_V2_TYPE_Q4_1; break;
        case GGML_V2_FTYPE_MOSTLY_Q4_2: wtype = GGML_V2_TYPE_Q4_2; break;
        case GGML_V2_FTYPE_MOSTLY_Q4_3: wtype = GGML_V2_TYPE_Q4_3; break;
        case GGML_V2_FTYPE_MOSTLY_Q8_0: wtype = GGML_V2_TYPE_Q8_0; break;
        case GGML_V2_FTYPE_MOSTLY_Q5_0: wtype = GGML_V2_TYPE_Q5_0; break;
        case GGML_V2_FTYPE_MOSTLY_Q5_1: wtype = GGML_V2_TYPE_Q5_1; break;
        default: break;
    }
    GGML_V2_ASSERT(wtype != GGML_V2_TYPE_COUNT);
    return wtype;
}

// ---------------------------------------------------------------------------
// Half precision

float ggml_v2_fp16_to_fp32(ggml_v2_fp16_t h) {
    return GGML_V2_FP16_TO_FP32(h);
}

ggml_v2_fp16_t ggml_v2_fp32_to_fp16(float x) {
    return ggml_fp32_to_fp16(x);
}

void ggml_v2_fp16_to_fp32_row(const ggml_v2_fp16_t * x, float * y, size_t n) {
    for (size_t i = 0; i < n; i++) {
        y[i] = GGML_V2_FP16_TO_FP32(x[i]);
    }
}

void ggml_v2_fp32_to_fp16_row(const float * x, ggml_v2_fp16_t * y, size_t n) {
    // the shared row conversion counts in int; each value converts on its own,
    // so cutting the row into pieces changes nothing
    const size_t piece = (size_t) 1 << 30;
    while (n > 0) {
        const size_t m = n < piece ? n : piece;
        ggml_fp32_to_fp16_row(x, y, (int) m);
        x += m;
        y += m;
        n -= m;
    }
}

// Every formula keeps its single-precision operation order (the build never
// contracts to fma).
void ggml_v2_init_tables(void) {
    const float GELU_COEF_A    = 0.044715f;
    const float SQRT_2_OVER_PI = 0.7978845608f;

    for (int i = 0; i < (1 << 16); ++i) {
        const float x = ggml_compute_fp16_to_fp32((ggml_fp16_t) i);
        ggml_v2_table_f32_f16[i]  = x;
        ggml_v2_table_gelu_f16[i] = ggml_compute_fp32_to_fp16(
            0.5f*x*(1.0f + tanhf((GELU_COEF_A*x*x + 1.0f)*(SQRT_2_OVER_PI*x))));
        ggml_v2_table_silu_f16[i] = ggml_compute_fp32_to_fp16(x/(1.0f + expf(-x)));
        ggml_v2_table_exp_f16[i]  = ggml_compute_fp32_to_fp16(expf(x));
    }
}
