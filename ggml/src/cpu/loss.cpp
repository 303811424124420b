// Cross-entropy between row softmaxes of logits and target rows, and its
// gradient with respect to the logits.
//
// The forward loss is a sum over every row, so each thread keeps a partial sum
// in its own slot of the work buffer and thread 0 adds them up in FINALIZE.

#include "cpu/cpu-impl.h"
#include "cpu/vec.h"

#include <math.h>
#include <string.h>

// Turns logits into probabilities one row at a time with a shared softmax helper, then reduces
// them to a mean loss or writes the gradient of that loss. Both entry points divide the rows among
// threads by ith and nth. The loss depends on the phase order: INIT clears the work buffer,
// COMPUTE adds into it and FINALIZE reduces it to the scalar in dst. The gradient needs no such
// reduction and writes straight into dst.
static const float ggml_ce_eps = 1e-9f;

// p = softmax(x), scaled a hair below one and lifted by eps so that the log
// that follows never sees zero.
static void ggml_ce_softmax_row(const int nc, float * p, const float * x) {
    // Subtracting the row maximum makes the largest exponent 0, so expf cannot overflow. For
    // {1000, 999} the terms are 1 and about 0.368, giving about 0.731 and 0.269.
    float max = -INFINITY;
    ggml_vec_max_f32(nc, &max, x);

    double sum = 0.0;
    for (int j = 0; j < nc; ++j) {
        if (x[j] == -INFINITY) {
            // A masked logit adds nothing to the sum and ends up as just eps.
            p[j] = 0.0f;
        } else {
            const float v = expf(x[j] - max);
            sum += (double) v;
            p[j] = v;
        }
    }

    const float scale = (float) (0.999999999 / sum);
    ggml_vec_scale_f32(nc, p, scale);
    ggml_vec_add1_f32(nc, p, p, ggml_ce_eps);
}

void ggml_compute_forward_cross_entropy_loss(const struct ggml_compute_params * params, const struct ggml_tensor * src0,
                                             const struct ggml_tensor * src1, struct ggml_tensor * dst) {
    GGML_ASSERT(ggml_is_contiguous(src0));
    GGML_ASSERT(ggml_is_contiguous(src1));
    GGML_ASSERT(ggml_is_scalar(dst));
    GGML_ASSERT(ggml_are_same_shape(src0, src1));

    const int ith = params->ith;
    const int nth = params->nth;

    float * sums = (float *) params->wdata;

    const int64_t nc = src0->ne[0];
    const int64_t nr = ggml_nrows(src0);

    // The buffer holds nth partial sums, then one scratch row of nc floats per thread: 4 threads
    // and 10 columns need 44 floats. The planner's size for this op must cover this.
    GGML_ASSERT(params->wsize >= sizeof(float) * (nth + nth * nc));

    if (params->type == GGML_TASK_INIT) {
        if (ith == 0) {
            // COMPUTE adds to the sums with +=, and the buffer is shared by all nodes, so old
            // contents would leak into the loss.
            memset(sums, 0, sizeof(float) * (nth + nth * nc));
        }
        return;
    }

    if (params->type == GGML_TASK_FINALIZE) {
        if (ith == 0) {
            float * dp = (float *) dst->data;
            float total = 0.0f;
            ggml_vec_sum_f32(nth, &total, sums);
            dp[0] = (-1.0f / (float) nr) * total;
        }
        return;
    }

    // Rounding up covers every row: 5 rows on 4 threads give blocks of 2, 2 and 1, and the last
    // thread starts at 6, past its end of 5, so its loop is empty.
    const int dr  = ((int) nr + nth - 1) / nth;
    const int ir0 = dr * ith;
    const int ir1 = ir0 + dr < (int) nr ? ir0 + dr : (int) nr;

    float * st = sums + nth + ith * nc;

    for (int i1 = ir0; i1 < ir1; ++i1) {
        const float * s0 = (const float *) ((const char *) src0->data + i1 * src0->nb[1]);
        const float * s1 = (const float *) ((const char *) src1->data + i1 * src1->nb[1]);

        ggml_ce_softmax_row((int) nc, st, s0);
        ggml_vec_log_f32((int) nc, st, st);
        ggml_vec_mul_f32((int) nc, st, st, s1);

        float row_sum = 0.0f;
        ggml_vec_sum_f32((int) nc, &row_sum, st);
        sums[ith] += row_sum;
    }
}

void ggml_compute_forward_cross_entropy_loss_back(const struct ggml_compute_params * params, const struct ggml_tensor * src0,
                                                  const struct ggml_tensor * src1, const struct ggml_tensor * opt0,
                                                  struct ggml_tensor * dst) {
    if (src0->type != GGML_TYPE_F32) {
        GGML_ASSERT(false);
    }
    GGML_ASSERT(ggml_is_contiguous(dst));
    GGML_ASSERT(ggml_is_contiguous(src0));
    GGML_ASSERT(ggml_is_contiguous(src1));
    GGML_ASSERT(ggml_is_contiguous(opt0));
    GGML_ASSERT(ggml_are_same_shape(src0, src1) && ggml_are_same_shape(src0, dst));

    if (params->type != GGML_TASK_COMPUTE) {
        return;
    }

    const int64_t ith = params->ith;
    const int64_t nth = params->nth;

    const int64_t nc = src0->ne[0];
    const int64_t nr = ggml_nrows(src0);

    // Dividing by the row count matches the mean taken in the forward pass.
    const float d_by_nr = ((const float *) opt0->data)[0] / (float) nr;

    const int64_t dr  = (nr + nth - 1) / nth;
    const int64_t ir0 = dr * ith;
    const int64_t ir1 = ir0 + dr < nr ? ir0 + dr : nr;

    for (int64_t i1 = ir0; i1 < ir1; ++i1) {
        float       * ds0 = (float *) ((char *) dst->data + i1 * dst->nb[1]);
        const float * s0  = (const float *) ((const char *) src0->data + i1 * src0->nb[1]);
        const float * s1  = (const float *) ((const char *) src1->data + i1 * src1->nb[1]);

        // The dst row first holds the probabilities, then becomes (p - target) * d_by_nr in place,
        // so no work buffer is needed.
        ggml_ce_softmax_row((int) nc, ds0, s0);
        ggml_vec_subtract_f32((int) nc, ds0, ds0, s1);
        ggml_vec_scale_f32((int) nc, ds0, d_by_nr);
    }
}
