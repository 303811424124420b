// Row normalisations and the row soft-max (exponentials through the
// half-precision table).

#include "ggml_v2-compute.h"

#include <math.h>
#include <string.h>

// Rows of every (i2, i3) plane, interleaved among the tasks.
template <typename RowFn>
static void ggml_v2_norm_rows(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0,
                              struct ggml_v2_tensor * dst, RowFn row_fn) {
    // The shape test comes before the phase test, so a mismatched dst stops the program in
    // whichever phase reaches this first, not only while computing.
    GGML_V2_KERNEL_F32(src0);
    GGML_V2_ASSERT(ggml_v2_are_same_shape(src0, dst));
    if (params->type != GGML_V2_TASK_COMPUTE) {
        return;
    }
    // row_fn indexes a row as a plain float array, so neighbouring values must lie exactly one
    // float apart.
    GGML_V2_ASSERT(src0->nb[0] == sizeof(float));

    for (int64_t i3 = 0; i3 < src0->ne[3]; i3++) {
        for (int64_t i2 = 0; i2 < src0->ne[2]; i2++) {
            // Task ith takes rows ith, ith + nth, ith + 2·nth and so on of each plane: with nth =
            // 3, task 1 takes rows 1, 4 and 7. No row goes to two tasks, so they need no locking.
            for (int64_t i1 = params->ith; i1 < src0->ne[1]; i1 += params->nth) {
                row_fn((const float *) ggml_v2_row_4d(src0, i1, i2, i3), (float *) ggml_v2_row_4d(dst, i1, i2, i3),
                       src0->ne[0]);
            }
        }
    }
}

// Shifts each row to mean 0 and scales it to a variance near 1. For {1, 3} the mean is 2, the
// deviations are -1 and 1 and the variance is 1, so the row stays at about {-1, 1}. It works in
// place because the mean is complete before y is first written.
void ggml_v2_compute_forward_norm(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0,
                                  struct ggml_v2_tensor * dst) {
    // Keeps the divisor above zero, so a row of equal values (variance 0) gives zeros rather than
    // NaN.
    const float eps = 1e-5f;
    ggml_v2_norm_rows(params, src0, dst, [eps](const float * x, float * y, int64_t n) {
        double sum = 0.0;
        for (int64_t i = 0; i < n; i++) {
            sum += (double) x[i];
        }
        const float mean = (float) (sum/n);

        double sum2 = 0.0;
        for (int64_t i = 0; i < n; i++) {
            const float v = x[i] - mean;
            y[i] = v;
            sum2 += (double) (v*v);
        }
        const float variance = (float) (sum2/n);
        const float scale = 1.0f/sqrtf(variance + eps);
        for (int64_t i = 0; i < n; i++) {
            y[i] *= scale;
        }
    });
}

void ggml_v2_compute_forward_rms_norm(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0,
                                      struct ggml_v2_tensor * dst) {
    const float eps = 1e-6f;
    ggml_v2_norm_rows(params, src0, dst, [eps](const float * x, float * y, int64_t n) {
        double sum = 0.0;
        for (int64_t i = 0; i < n; i++) {
            sum += (double) (x[i]*x[i]);
        }
        const float mean = (float) (sum/n);
        // In place the values are already there, and memcpy must not be given overlapping ranges.
        if (y != x) {
            memcpy(y, x, n*sizeof(float));
        }
        const float scale = 1.0f/sqrtf(mean + eps);
        for (int64_t i = 0; i < n; i++) {
            y[i] *= scale;
        }
    });
}

void ggml_v2_compute_forward_soft_max(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0,
                                      struct ggml_v2_tensor * dst) {
    GGML_V2_KERNEL_F32(src0);
    GGML_V2_ASSERT(ggml_v2_is_contiguous(src0));
    GGML_V2_ASSERT(ggml_v2_is_contiguous(dst));
    GGML_V2_ASSERT(ggml_v2_are_same_shape(src0, dst));
    if (params->type != GGML_V2_TASK_COMPUTE) {
        return;
    }

    const int64_t nc = src0->ne[0];

    int64_t ir0, ir1;
    // Rows are split here into one run of consecutive flat row numbers per task, not interleaved
    // as in ggml_v2_norm_rows.
    ggml_v2_block_rows(ggml_v2_nrows(src0), params->ith, params->nth, &ir0, &ir1);

    for (int64_t r = ir0; r < ir1; r++) {
        const float * sp = (const float *) ggml_v2_row_flat(src0, r);
        float * dp = (float *) ggml_v2_row_flat(dst, r);

        // Subtracting the largest value makes every exponent at most 0, so no exponential exceeds
        // 1 and the sum cannot overflow; the common factor cancels in the division.
        float max = -INFINITY;
        for (int64_t i = 0; i < nc; i++) {
            max = max > sp[i] ? max : sp[i];
        }

        double sum = 0.0;
        for (int64_t i = 0; i < nc; i++) {
            // A masked value gets exactly 0 and adds nothing to the sum. Skipping it also avoids
            // -inf minus -inf, a NaN index, when the whole row is masked.
            if (sp[i] == -INFINITY) {
                dp[i] = 0.0f;
            } else {
                // The table is indexed by the 16 bits of the half-precision difference, so the
                // result has only that precision. For {1, 1, -inf} both differences are 0, the sum
                // is 2 and the row becomes {0.5, 0.5, 0}.
                const float val = GGML_V2_FP16_TO_FP32(ggml_v2_table_exp_f16[GGML_V2_FP32_TO_FP16(sp[i] - max)]);
                sum += (double) val;
                dp[i] = val;
            }
        }

        const float scale = (float) (1.0/sum); // an all-masked row becomes NaN
        for (int64_t i = 0; i < nc; i++) {
            dp[i] *= scale;
        }
    }
}
