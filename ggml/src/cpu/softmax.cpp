// Row softmax of attention (scale, optional mask) and its gradient.

#include "cpu/cpu-impl.h"
#include "cpu/vec.h"

#include <math.h>
#include <string.h>

// ---------------------------------------------------------------------------
// SOFT_MAX

void ggml_compute_forward_soft_max(const struct ggml_compute_params * params, const struct ggml_tensor * src0,
                                   const struct ggml_tensor * src1, struct ggml_tensor * dst) {
    if (src0->type != GGML_TYPE_F32) {
        GGML_ASSERT(false);
    }
    GGML_ASSERT(ggml_is_contiguous(dst));
    GGML_ASSERT(ggml_are_same_shape(src0, dst));
    if (params->type == GGML_TASK_INIT || params->type == GGML_TASK_FINALIZE) {
        return;
    }

    const float scale = ggml_get_op_params_f32(dst, 0);
    const int nc = (int) src0->ne[0];
    const int nr = (int) ggml_nrows(src0);

    // the mask is read as ne0 floats per row, rows reused modulo their count
    int64_t mask_rows = 1;
    // Without a mask, mask_rows is not used. With one, it is the divisor of the row modulo below
    // and so must be positive.
    if (src1 != NULL) {
        GGML_ASSERT(src1->type == GGML_TYPE_F32);
        GGML_ASSERT(src1->ne[0] == src0->ne[0] && src1->nb[0] == sizeof(float));
        mask_rows = src1->ne[1];
        GGML_ASSERT(mask_rows > 0);
    }

    int ir0, ir1;
    ggml_thread_rows(nr, params->ith, params->nth, &ir0, &ir1);
    // With more threads than rows, some get an empty range and leave before asking for scratch
    // space.
    if (ir0 >= ir1) {
        return;
    }
    // Scaling and masking happen in this thread's scratch row, so src0 is not modified by them.
    float * wp = ggml_thread_scratch(params, nc);

    for (int i1 = ir0; i1 < ir1; i1++) {
        const float * sp = (const float *) ((const char *) src0->data + i1*src0->nb[1]);
        float * dp = (float *) ((char *) dst->data + i1*dst->nb[1]);

        ggml_vec_cpy_f32(nc, wp, sp);
        // Scaling comes before the mask is added, so mask values take effect unscaled.
        ggml_vec_scale_f32(nc, wp, scale);
        if (src1 != NULL) {
            // A mask of 4 rows serves row 5 with its row 1.
            const float * mp = (const float *) ((const char *) src1->data + (i1 % mask_rows)*src1->nb[1]);
            ggml_vec_acc_f32(nc, wp, mp);
        }

        // Subtracting the row maximum makes the largest exponent 0, so the exponentials stay at or
        // below 1 and cannot overflow.
        float max = -INFINITY;
        ggml_vec_max_f32(nc, &max, wp);

        // the exponential comes from the half-precision table at fp16(v - max)
        double sum = ggml_vec_soft_max_f32(nc, dp, wp, max);

        // The row {0, ln 3} gives exponentials of about 1/3 and 1, a sum of 4/3 and a factor of
        // 0.75, hence {0.25, 0.75}.
        sum = 1.0/sum;
        ggml_vec_scale_f32(nc, dp, (float) sum);
    }
}

// ---------------------------------------------------------------------------
// SOFT_MAX_BACK: dx = y*(dy - y.dy), src0 = dy, src1 = y

void ggml_compute_forward_soft_max_back(const struct ggml_compute_params * params, const struct ggml_tensor * src0,
                                        const struct ggml_tensor * src1, struct ggml_tensor * dst) {
    GGML_ASSERT(ggml_is_contiguous(src0));
    GGML_ASSERT(ggml_is_contiguous(src1));
    GGML_ASSERT(ggml_is_contiguous(dst));
    GGML_ASSERT(ggml_are_same_shape(src0, dst));
    GGML_ASSERT(ggml_are_same_shape(src1, dst));
    if (src0->type != GGML_TYPE_F32 || src1->type != GGML_TYPE_F32) {
        GGML_ASSERT(false);
    }
    if (params->type == GGML_TASK_INIT || params->type == GGML_TASK_FINALIZE) {
        return;
    }

    const int nc = (int) src0->ne[0];
    const int nr = (int) ggml_nrows(src0);
    int ir0, ir1;
    ggml_thread_rows(nr, params->ith, params->nth, &ir0, &ir1);

    for (int i1 = ir0; i1 < ir1; i1++) {
        const float * dy = (const float *) ((const char *) src0->data + i1*src0->nb[1]);
        const float * y  = (const float *) ((const char *) src1->data + i1*src1->nb[1]);
        float * dx = (float *) ((char *) dst->data + i1*dst->nb[1]);

        // The dot product gives the gradient without building the nc by nc Jacobian. With y =
        // {0.25, 0.75} and dy = {1, 0}, it is 0.25, and dx becomes {0.1875, -0.1875}.
        float dot_y_dy = 0.0f;
        ggml_vec_dot_f32(nc, &dot_y_dy, y, dy);
        // From here dx is overwritten while y is still needed for the last multiply, so dst must
        // not share memory with src1.
        ggml_vec_cpy_f32(nc, dx, dy);
        ggml_vec_add1_f32(nc, dx, dx, -dot_y_dy);
        ggml_vec_mul_f32(nc, dx, dx, y);
    }
}
