// The block-layout switch and the row-function tables of the two layouts.

#include "ggml_v2-impl.h"
#include "ggml_v2-quants.h"

uint8_t quants_unshuffled = 0;

void SetQuantsUnshuffled(int unshuffled) {
    quants_unshuffled = (uint8_t) unshuffled;
}

int GetQuantsUnshuffled(void) {
    return quants_unshuffled;
}

// Rows of types the layout does not have are entirely null (partner type 0).
const ggml_v2_quantize_fns_t ggml_v2_quantize_fns[GGML_V2_TYPE_COUNT] = {
    /* f32   */ {},
    /* f16   */ {},
    /* q4_0  */ { ggml_v2_dequantize_row_q4_0, ggml_v2_quantize_row_q4_0, ggml_v2_quantize_row_q4_0_reference,
                  ggml_v2_quantize_row_q8_0, ggml_v2_vec_dot_q4_0_q8_0, GGML_V2_TYPE_Q8_0 },
    /* q4_1  */ { ggml_v2_dequantize_row_q4_1, ggml_v2_quantize_row_q4_1, ggml_v2_quantize_row_q4_1_reference,
                  ggml_v2_quantize_row_q8_1, ggml_v2_vec_dot_q4_1_q8_1, GGML_V2_TYPE_Q8_1 },
    /* q4_2  */ {},
    /* q4_3  */ {},
    /* q5_0  */ { ggml_v2_dequantize_row_q5_0, ggml_v2_quantize_row_q5_0, ggml_v2_quantize_row_q5_0_reference,
                  ggml_v2_quantize_row_q8_0, ggml_v2_vec_dot_q5_0_q8_0, GGML_V2_TYPE_Q8_0 },
    /* q5_1  */ { ggml_v2_dequantize_row_q5_1, ggml_v2_quantize_row_q5_1, ggml_v2_quantize_row_q5_1_reference,
                  ggml_v2_quantize_row_q8_1, ggml_v2_vec_dot_q5_1_q8_1, GGML_V2_TYPE_Q8_1 },
    /* q8_0  */ { ggml_v2_dequantize_row_q8_0, ggml_v2_quantize_row_q8_0, ggml_v2_quantize_row_q8_0_reference,
                  ggml_v2_quantize_row_q8_0, ggml_v2_vec_dot_q8_0_q8_0, GGML_V2_TYPE_Q8_0 },
    /* q8_1  */ { NULL, ggml_v2_quantize_row_q8_1, ggml_v2_quantize_row_q8_1_reference,
                  ggml_v2_quantize_row_q8_1, NULL, GGML_V2_TYPE_Q8_1 },
    /* i8    */ {},
    /* i16   */ {},
    /* i32   */ {},
    /* q8_1b */ {},
};

// The q8_0 row is the same in both layouts.
const ggml_v2_quantize_fns_t ggml_v2_quantize_fns_v2[GGML_V2_TYPE_COUNT] = {
    /* f32   */ {},
    /* f16   */ {},
    /* q4_0  */ { ggml_v2_dequantize_row_q4_0_v2, ggml_v2_quantize_row_q4_0_v2, ggml_v2_quantize_row_q4_0_v2_reference,
                  ggml_v2_quantize_row_q8_0, ggml_v2_vec_dot_q4_0_q8_0_v2, GGML_V2_TYPE_Q8_0 },
    /* q4_1  */ { ggml_v2_dequantize_row_q4_1_v2, ggml_v2_quantize_row_q4_1_v2, ggml_v2_quantize_row_q4_1_v2_reference,
                  ggml_v2_quantize_row_q8_1b, ggml_v2_vec_dot_q4_1_q8_1b, GGML_V2_TYPE_Q8_1B },
    /* q4_2  */ { ggml_v2_dequantize_row_q4_2_v2, ggml_v2_quantize_row_q4_2_v2, ggml_v2_quantize_row_q4_2_v2_reference,
                  ggml_v2_quantize_row_q8_0, ggml_v2_vec_dot_q4_2_q8_0, GGML_V2_TYPE_Q8_0 },
    /* q4_3  */ { ggml_v2_dequantize_row_q4_3_v2, ggml_v2_quantize_row_q4_3_v2, ggml_v2_quantize_row_q4_3_v2_reference,
                  ggml_v2_quantize_row_q8_1b, ggml_v2_vec_dot_q4_3_q8_1b, GGML_V2_TYPE_Q8_1B },
    /* q5_0  */ { ggml_v2_dequantize_row_q5_0_v2, ggml_v2_quantize_row_q5_0_v2, ggml_v2_quantize_row_q5_0_v2_reference,
                  ggml_v2_quantize_row_q8_0, ggml_v2_vec_dot_q5_0_q8_0_v2, GGML_V2_TYPE_Q8_0 },
    /* q5_1  */ { ggml_v2_dequantize_row_q5_1_v2, ggml_v2_quantize_row_q5_1_v2, ggml_v2_quantize_row_q5_1_v2_reference,
                  ggml_v2_quantize_row_q8_1b, ggml_v2_vec_dot_q5_1_q8_1b, GGML_V2_TYPE_Q8_1B },
    /* q8_0  */ { ggml_v2_dequantize_row_q8_0, ggml_v2_quantize_row_q8_0, ggml_v2_quantize_row_q8_0_reference,
                  ggml_v2_quantize_row_q8_0, ggml_v2_vec_dot_q8_0_q8_0, GGML_V2_TYPE_Q8_0 },
    /* q8_1  */ {},
    /* i8    */ {},
    /* i16   */ {},
    /* i32   */ {},
    /* q8_1b */ { NULL, ggml_v2_quantize_row_q8_1b, ggml_v2_quantize_row_q8_1b_reference,
                  ggml_v2_quantize_row_q8_1b, NULL, GGML_V2_TYPE_Q8_1B },
};

ggml_v2_quantize_fns_t ggml_v2_select_quantize_fns(enum ggml_v2_type type) {
    // read at every call: a later load may have switched the layout
    return quants_unshuffled ? ggml_v2_quantize_fns[type] : ggml_v2_quantize_fns_v2[type];
}

ggml_v2_quantize_fns_t ggml_v2_internal_get_quantize_fn(size_t i) {
    GGML_V2_ASSERT(i < GGML_V2_TYPE_COUNT);
    return ggml_v2_quantize_fns[i];
}
