// Whole-tensor and per-row reductions: SUM, MEAN, ARGMAX. All run on one thread.

#include "cpu/cpu-impl.h"
#include "cpu/vec.h"

#include <math.h>

// ---------------------------------------------------------------------------
// SUM

static void ggml_compute_forward_sum_f32(const struct ggml_tensor * src0, struct ggml_tensor * dst) {
    GGML_ASSERT(ggml_is_scalar(dst));
    GGML_ASSERT(src0->nb[0] == sizeof(float));

    // one running total over every element, so the result does not depend on the row shape
    double sum = 0.0;
    // Rows are found through ggml_row_ptr, so only the elements within a row have to be packed.
    for (int64_t i3 = 0; i3 < src0->ne[3]; i3++) {
        for (int64_t i2 = 0; i2 < src0->ne[2]; i2++) {
            for (int64_t i1 = 0; i1 < src0->ne[1]; i1++) {
                const float * x = (const float *) ggml_row_ptr(src0, i1, i2, i3);
                for (int64_t i0 = 0; i0 < src0->ne[0]; i0++) {
                    sum += (double) x[i0];
                }
            }
        }
    }
    ((float *) dst->data)[0] = (float) sum;
}

// Adds in float, one subtotal per row, so unlike the F32 version the rounding can depend on how
// the elements are divided into rows. The total is narrowed to half precision only at the end;
// that format's largest finite value is 65504, so a total of 70000 does not fit.
static void ggml_compute_forward_sum_f16(const struct ggml_tensor * src0, struct ggml_tensor * dst) {
    GGML_ASSERT(ggml_is_scalar(dst));
    GGML_ASSERT(src0->nb[0] == sizeof(ggml_fp16_t));

    float sum = 0.0f;
    for (int64_t i3 = 0; i3 < src0->ne[3]; i3++) {
        for (int64_t i2 = 0; i2 < src0->ne[2]; i2++) {
            for (int64_t i1 = 0; i1 < src0->ne[1]; i1++) {
                const ggml_fp16_t * x = (const ggml_fp16_t *) ggml_row_ptr(src0, i1, i2, i3);
                float row_sum = 0.0f;
                for (int64_t i0 = 0; i0 < src0->ne[0]; i0++) {
                    row_sum += GGML_FP16_TO_FP32(x[i0]);
                }
                sum += row_sum;
            }
        }
    }
    ((ggml_fp16_t *) dst->data)[0] = GGML_FP32_TO_FP16(sum);
}

// Picks the kernel by source type. The thread check comes before the phase return, so INIT and
// FINALIZE must also be called with ith 0.
void ggml_compute_forward_sum(const struct ggml_compute_params * params, const struct ggml_tensor * src0, struct ggml_tensor * dst) {
    GGML_ASSERT(params->ith == 0);
    if (params->type == GGML_TASK_INIT || params->type == GGML_TASK_FINALIZE) {
        return;
    }
    switch (src0->type) {
        // The kernel writes its result through a pointer of its own element type, so dst has to
        // match the source.
        case GGML_TYPE_F32: GGML_ASSERT(dst->type == GGML_TYPE_F32); ggml_compute_forward_sum_f32(src0, dst); break;
        case GGML_TYPE_F16: GGML_ASSERT(dst->type == GGML_TYPE_F16); ggml_compute_forward_sum_f16(src0, dst); break;
        default: GGML_ASSERT(false);
    }
}

// ---------------------------------------------------------------------------
// MEAN of each row

void ggml_compute_forward_mean(const struct ggml_compute_params * params, const struct ggml_tensor * src0, struct ggml_tensor * dst) {
    if (src0->type != GGML_TYPE_F32) {
        GGML_ASSERT(false);
    }
    GGML_ASSERT(params->ith == 0);
    if (params->type == GGML_TASK_INIT || params->type == GGML_TASK_FINALIZE) {
        return;
    }
    GGML_ASSERT(src0->nb[0] == sizeof(float));
    GGML_ASSERT(dst->ne[0] == 1);
    // dst keeps the three outer dimensions of src0, which lets the same i1, i2, i3 address the
    // source row and its single result.
    GGML_ASSERT(dst->ne[1] == src0->ne[1] && dst->ne[2] == src0->ne[2] && dst->ne[3] == src0->ne[3]);

    const int64_t ne00 = src0->ne[0];
    for (int64_t i3 = 0; i3 < src0->ne[3]; i3++) {
        for (int64_t i2 = 0; i2 < src0->ne[2]; i2++) {
            for (int64_t i1 = 0; i1 < src0->ne[1]; i1++) {
                float * y = (float *) ggml_row_ptr(dst, i1, i2, i3);
                // The sum is written straight to the dst element and then divided there: a row {1,
                // 2, 6} stores 9, then 3.
                ggml_vec_sum_f32((int) ne00, y, (const float *) ggml_row_ptr(src0, i1, i2, i3));
                *y /= (float) ne00;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// ARGMAX of each row of a matrix

void ggml_compute_forward_argmax(const struct ggml_compute_params * params, const struct ggml_tensor * src0, struct ggml_tensor * dst) {
    if (src0->type != GGML_TYPE_F32) {
        GGML_ASSERT(false);
    }
    GGML_ASSERT(params->ith == 0);
    if (params->type == GGML_TASK_INIT || params->type == GGML_TASK_FINALIZE) {
        return;
    }
    GGML_ASSERT(src0->nb[0] == sizeof(float));
    GGML_ASSERT(dst->type == GGML_TYPE_I32);
    // One index is written per source row; dst elements beyond src0->ne[1] are left untouched.
    GGML_ASSERT(dst->ne[0] >= src0->ne[1]);

    const int64_t ne00 = src0->ne[0];
    // Only dimensions 0 and 1 are walked, so of a higher-dimensional src0 just the first matrix is
    // read.
    for (int64_t i1 = 0; i1 < src0->ne[1]; i1++) {
        const float * x = (const float *) ((const char *) src0->data + i1*src0->nb[1]);
        // "not smaller than" keeps the last of equal maxima; a NaN takes the
        // running maximum without the index and loses it to the next element
        float max = -INFINITY;
        // An empty row reports index 0.
        int32_t idx = 0;
        for (int64_t i = 0; i < ne00; i++) {
            const float v = x[i];
            // For {1, 3, 3, 2} the index moves 0, 1, 2 and stays at 2. For {5, NaN, 1} the NaN
            // becomes max while the index stays 0; then 1 < NaN is false, so the result is 2.
            // Writing the test as v >= max would treat NaN differently.
            if (!(v < max)) {
                if (v == v) {
                    idx = (int32_t) i;
                }
                max = v;
            }
        }
        *(int32_t *) ((char *) dst->data + i1*dst->nb[0]) = idx;
    }
}
