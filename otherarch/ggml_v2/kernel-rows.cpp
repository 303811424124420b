// Row gathering (f32, f16 and block rows) and the caller-function ops.

#include "ggml_v2-compute.h"

#include <string.h>

// Gathers rows of a table into f32 output and runs caller-supplied functions over rows. Gathering
// settles how a row is decoded before the phase test, then treats src1 as a flat list of row
// numbers: {2, 0, 2} writes source rows 2, 0 and 2 to output rows 0, 1 and 2, so repeats are fine.
// The two map kernels pass on whole rows and leave the arithmetic to the callback. None of the
// three divides its rows by task number.
void ggml_v2_compute_forward_get_rows(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0,
                                      const struct ggml_v2_tensor * src1, struct ggml_v2_tensor * dst) {
    ggml_v2_dequantize_row_q_t dequantize_row_q = NULL;
    switch (src0->type) {
        case GGML_V2_TYPE_F32:
        case GGML_V2_TYPE_F16:
            break;
        case GGML_V2_TYPE_I8:
        case GGML_V2_TYPE_I16:
        case GGML_V2_TYPE_I32:
            GGML_V2_ASSERT(false);
            break;
        default:
            // the layout in force at this call decodes the rows
            dequantize_row_q = ggml_v2_select_quantize_fns(src0->type).dequantize_row_q;
            // A layout's table may lack a decoder for a type (q8_1 has a null one), so the pointer
            // is tested before any row is decoded.
            GGML_V2_REQUIRE_ROW_FN(dequantize_row_q, "dequantize_row_q", src0->type);
            break;
    }
    if (params->type != GGML_V2_TASK_COMPUTE) {
        return;
    }

    const int64_t nc = src0->ne[0];
    const int64_t nr = ggml_v2_nelements(src1);

    for (int64_t i = 0; i < nr; i++) {
        const int32_t r = ((const int32_t *) src1->data)[i];
        // a row number from outside (a token id) must name a row of the table
        GGML_V2_ASSERT(r >= 0 && r < src0->ne[1]);

        // Only ne[1] and nb[1] are used, so the table is treated as a single plane of rows.
        const char * x = (const char *) src0->data + r*src0->nb[1];
        float * y = (float *) ((char *) dst->data + i*dst->nb[1]);

        switch (src0->type) {
            case GGML_V2_TYPE_F32:
                memcpy(y, x, nc*sizeof(float));
                break;
            case GGML_V2_TYPE_F16:
                for (int64_t j = 0; j < nc; j++) {
                    y[j] = GGML_V2_FP16_TO_FP32(((const ggml_v2_fp16_t *) x)[j]);
                }
                break;
            default:
                dequantize_row_q(x, y, (int) nc);
                break;
        }
    }
}

// The callback gets the row length, the output row and then the input row, and is called once per
// row in ascending order. Rows need not adjoin, but the callback sees each as a plain float array.
void ggml_v2_compute_forward_map_unary(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0,
                                       struct ggml_v2_tensor * dst, ggml_v2_map_unary_fn fun) {
    GGML_V2_KERNEL_F32(src0);
    GGML_V2_ASSERT(ggml_v2_are_same_shape(src0, dst));
    if (params->type != GGML_V2_TASK_COMPUTE) {
        return;
    }
    const int n  = ggml_v2_nrows(src0);
    const int nc = (int) src0->ne[0];
    for (int r = 0; r < n; r++) {
        fun(nc, (float *) ggml_v2_row_flat(dst, r), (float *) ggml_v2_row_flat(src0, r));
    }
}

// Row r of dst, src0 and src1 is found by the same flat number and the length comes from src0, so
// the other two need at least as many rows of at least that length.
void ggml_v2_compute_forward_map_binary(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0,
                                        const struct ggml_v2_tensor * src1, struct ggml_v2_tensor * dst,
                                        ggml_v2_map_binary_fn fun) {
    GGML_V2_KERNEL_F32(src0);
    if (params->type != GGML_V2_TASK_COMPUTE) {
        return;
    }
    const int n  = ggml_v2_nrows(src0);
    const int nc = (int) src0->ne[0];
    for (int r = 0; r < n; r++) {
        fun(nc, (float *) ggml_v2_row_flat(dst, r), (float *) ggml_v2_row_flat(src0, r),
            (float *) ggml_v2_row_flat(src1, r));
    }
}
