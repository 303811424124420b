// ARGSORT: the indices that sort each row.

#include "cpu/cpu-impl.h"

// Exchange sort over an index row. It is quadratic in the row length, which
// suits the short rows it is used on (expert selection, small top-k); equal
// values are never swapped with each other directly.
static void ggml_argsort_row_f32(const float * src, int32_t * dst, int64_t n, enum ggml_sort_order order) {
    for (int64_t j = 0; j < n; j++) {
        dst[j] = (int32_t) j;
    }
    if (order != GGML_SORT_ASC && order != GGML_SORT_DESC) {
        return;
    }
    for (int64_t j = 0; j < n - 1; j++) {
        for (int64_t k = j + 1; k < n; k++) {
            const bool swap = order == GGML_SORT_ASC ? src[dst[j]] > src[dst[k]]
                                                     : src[dst[k]] > src[dst[j]];
            if (swap) {
                const int32_t t = dst[j];
                dst[j] = dst[k];
                dst[k] = t;
            }
        }
    }
}

void ggml_compute_forward_argsort(const struct ggml_compute_params * params, const struct ggml_tensor * src0, struct ggml_tensor * dst) {
    if (src0->type != GGML_TYPE_F32) {
        GGML_ASSERT(false);
    }
    if (params->type == GGML_TASK_INIT || params->type == GGML_TASK_FINALIZE) {
        return;
    }
    const size_t nb0 = dst->nb[0];
    GGML_ASSERT(nb0 == sizeof(float));
    // indices are int32 and each one is looked up in the source row
    GGML_ASSERT(dst->type == GGML_TYPE_I32);
    GGML_ASSERT(src0->nb[0] == sizeof(float));
    GGML_ASSERT(dst->ne[0] <= src0->ne[0] && dst->ne[0] <= INT32_MAX);
    GGML_ASSERT(ggml_nrows(dst) == ggml_nrows(src0));

    const enum ggml_sort_order order = (enum ggml_sort_order) ggml_get_op_params_i32(dst, 0);
    const int64_t nr = ggml_nrows(src0);
    for (int64_t ir = params->ith; ir < nr; ir += params->nth) {
        int64_t i1, i2, i3;
        ggml_row_index(ir, src0->ne[1], src0->ne[2], &i1, &i2, &i3);
        const float * src = (const float *) ggml_row_ptr(src0, i1, i2, i3);
        int32_t * d = (int32_t *) ggml_row_ptr(dst, i1, i2, i3);
        ggml_argsort_row_f32(src, d, dst->ne[0], order);
    }
}
