// Row normalisations (NORM, RMS_NORM, GROUP_NORM) and the RMS_NORM gradient.
//
// Sums run in double; squares and products are formed in float and widened
// into the sum; every other step is float.

#include "cpu/cpu-impl.h"
#include "cpu/vec.h"

#include <math.h>
#include <string.h>

// Entry of NORM, RMS_NORM and GROUP_NORM: false in the phases without work.
static bool ggml_norm_begin_f32(const struct ggml_compute_params * params, const struct ggml_tensor * src0,
                                const struct ggml_tensor * dst) {
    // Type and shape are checked before the phase return, so a mismatched graph stops already in
    // INIT; the stride check below is reached only in the phase that computes.
    if (src0->type != GGML_TYPE_F32) {
        GGML_ASSERT(false);
    }
    GGML_ASSERT(ggml_are_same_shape(src0, dst));
    if (params->type == GGML_TASK_INIT || params->type == GGML_TASK_FINALIZE) {
        return false;
    }
    // The row kernels walk a row as x[i00], so neighbouring elements must be packed. Rows
    // themselves are located through ggml_row_ptr.
    GGML_ASSERT(src0->nb[0] == sizeof(float));
    return true;
}

// NORM and RMS_NORM: row(x, y, ne00, eps) writes each F32 row y from x, rows
// interleaved over the threads.
template <typename RowFn>
static void ggml_forward_norm_rows_f32(const struct ggml_compute_params * params, const struct ggml_tensor * src0,
                                       struct ggml_tensor * dst, RowFn row) {
    if (!ggml_norm_begin_f32(params, src0, dst)) {
        return;
    }

    const float eps = ggml_get_op_params_f32(dst, 0);
    // A constant row has variance 0, and eps alone then keeps the root above zero. With eps 0 the
    // scale would be infinite and 0*inf would fill the row with NaN.
    GGML_ASSERT(eps > 0.0f);

    const int64_t ne00 = src0->ne[0];
    for (int64_t i03 = 0; i03 < src0->ne[3]; i03++) {
        for (int64_t i02 = 0; i02 < src0->ne[2]; i02++) {
            // Thread ith takes rows ith, ith + nth and so on: with 8 rows and 3 threads, thread 1
            // gets rows 1, 4 and 7. The count restarts in every matrix, so threads numbered at or
            // above ne[1] get nothing.
            for (int64_t i01 = params->ith; i01 < src0->ne[1]; i01 += params->nth) {
                row((const float *) ggml_row_ptr(src0, i01, i02, i03), (float *) ggml_row_ptr(dst, i01, i02, i03), ne00, eps);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// NORM: (x - mean)/sqrt(variance + eps)

void ggml_compute_forward_norm(const struct ggml_compute_params * params, const struct ggml_tensor * src0, struct ggml_tensor * dst) {
    // Two passes over x are needed because the variance depends on the finished mean. The row {1,
    // 2, 3, 4} has mean 2.5, centred values -1.5, -0.5, 0.5, 1.5 and a square sum of 5; the
    // variance 1.25 gives a scale near 0.894 and an output of about -1.342, -0.447, 0.447, 1.342.
    ggml_forward_norm_rows_f32(params, src0, dst, [](const float * x, float * y, int64_t ne00, float eps) {
        double sum = 0.0;
        for (int64_t i00 = 0; i00 < ne00; i00++) {
            sum += (double) x[i00];
        }
        const float mean = (float) (sum/ne00);

        double sum2 = 0.0;
        for (int64_t i00 = 0; i00 < ne00; i00++) {
            // x[i00] is read before y[i00] is written, so the row may be normalised in place.
            const float v = x[i00] - mean;
            y[i00] = v;
            sum2 += (double) (v*v);
        }
        // The divisor is ne00, not ne00 - 1: this is the population variance.
        const float variance = (float) (sum2/ne00);
        const float scale = 1.0f/sqrtf(variance + eps);
        ggml_vec_scale_f32((int) ne00, y, scale);
    });
}

// ---------------------------------------------------------------------------
// RMS_NORM: x/sqrt(mean(x^2) + eps)

void ggml_compute_forward_rms_norm(const struct ggml_compute_params * params, const struct ggml_tensor * src0, struct ggml_tensor * dst) {
    ggml_forward_norm_rows_f32(params, src0, dst, [](const float * x, float * y, int64_t ne00, float eps) {
        double sum = 0.0;
        for (int64_t i00 = 0; i00 < ne00; i00++) {
            sum += (double) (x[i00]*x[i00]);
        }
        // The scaling works on y alone, so y must hold the input first. In place it already does,
        // and memcpy must not be given overlapping ranges.
        if (y != x) {
            memcpy(y, x, (size_t) ne00*sizeof(float));
        }
        const float mean = (float) (sum/ne00);
        // For the row {3, 4} the mean square is 12.5 and the scale about 0.283, giving roughly
        // 0.849 and 1.131. The mean itself is not subtracted.
        const float scale = 1.0f/sqrtf(mean + eps);
        ggml_vec_scale_f32((int) ne00, y, scale);
    });
}

// ---------------------------------------------------------------------------
// RMS_NORM_BACK: src0 = x (forward input), src1 = dz (gradient at the output),
// dst = dx = (dz - x*sum(x*dz)/sum_eps)*rrms

void ggml_compute_forward_rms_norm_back(const struct ggml_compute_params * params, const struct ggml_tensor * src0,
                                        const struct ggml_tensor * src1, struct ggml_tensor * dst) {
    if (src0->type != GGML_TYPE_F32) {
        GGML_ASSERT(false);
    }
    GGML_ASSERT(ggml_are_same_shape(src0, dst) && ggml_are_same_shape(src0, src1));
    if (params->type == GGML_TASK_INIT || params->type == GGML_TASK_FINALIZE) {
        return;
    }
    GGML_ASSERT(src0->nb[0] == sizeof(float));
    GGML_ASSERT(src1->type == GGML_TYPE_F32 && src1->nb[0] == sizeof(float));

    const float eps = ggml_get_op_params_f32(dst, 0);

    const int64_t ne00 = src0->ne[0];
    for (int64_t i03 = 0; i03 < src0->ne[3]; i03++) {
        for (int64_t i02 = 0; i02 < src0->ne[2]; i02++) {
            for (int64_t i01 = params->ith; i01 < src0->ne[1]; i01 += params->nth) {
                const float * x  = (const float *) ggml_row_ptr(src0, i01, i02, i03);
                const float * dz = (const float *) ggml_row_ptr(src1, i01, i02, i03);
                float * dx = (float *) ggml_row_ptr(dst, i01, i02, i03);

                // Both sums are complete before dx is written, because dx may be the same memory
                // as x.
                double sum_xx  = 0.0;
                double sum_xdz = 0.0;
                for (int64_t i00 = 0; i00 < ne00; i00++) {
                    sum_xx  += (double) (x[i00]*x[i00]);
                    sum_xdz += (double) (x[i00]*dz[i00]);
                }

                // sum_eps is ne00 times mean_eps. The forward output is x*rrms, and
                // differentiating rrms as well brings in the x*sum(x*dz)/sum_eps term.
                const float mean_eps = (float) sum_xx/ne00 + eps;
                const float sum_eps  = (float) sum_xx + ne00*eps;
                const float rrms     = 1.0f/sqrtf(mean_eps);

                if (dx != x) {
                    memmove(dx, x, (size_t) ne00*sizeof(float));
                }
                // dx goes through x, then -x*sum_xdz/sum_eps, then plus dz, then times rrms. With
                // x = {3, 4}, dz = {1, 0} and a negligible eps, the factor is -3/25 = -0.12, so dx
                // becomes {-0.36, -0.48}, then {0.64, -0.48}, then about {0.181, -0.136}. dz is
                // read only after dx was overwritten, so dst must not share rows with src1.
                ggml_vec_scale_f32((int) ne00, dx, -(float) sum_xdz/sum_eps);
                ggml_vec_acc_f32((int) ne00, dx, dz);
                ggml_vec_scale_f32((int) ne00, dx, rrms);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// GROUP_NORM over groups of channels (dimension 2), eps fixed at 1e-6

void ggml_compute_forward_group_norm(const struct ggml_compute_params * params, const struct ggml_tensor * src0, struct ggml_tensor * dst) {
    if (!ggml_norm_begin_f32(params, src0, dst)) {
        return;
    }

    const float eps = 1e-6f;
    const int n_groups = ggml_get_op_params_i32(dst, 0);
    // the group width is a division by the group count
    GGML_ASSERT(n_groups > 0);

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2];
    // Rounded up, so the last groups may be short or empty: 10 channels in 4 groups give widths 3,
    // 3, 3 and 1.
    const int64_t per_group = (ne02 + n_groups - 1)/n_groups;

    // A thread takes whole groups, so no statistics are shared between threads, and threads
    // numbered at or above n_groups stay idle.
    for (int64_t g = params->ith; g < n_groups; g += params->nth) {
        const int64_t start = g*per_group;
        const int64_t end   = start + per_group < ne02 ? start + per_group : ne02;
        // With 5 channels in 4 groups the width is 2, and group 3 would start at 6, past the end
        // at 5. Skipping it keeps count from being zero or negative.
        if (start >= end) {
            continue;
        }
        const int64_t count = ne00*ne01*(end - start);

        // Each index of dimension 3 gets its own mean and variance; nothing is pooled across it.
        for (int64_t i03 = 0; i03 < src0->ne[3]; i03++) {
            double sum = 0.0;
            for (int64_t i02 = start; i02 < end; i02++) {
                for (int64_t i01 = 0; i01 < ne01; i01++) {
                    const float * x = (const float *) ggml_row_ptr(src0, i01, i02, i03);
                    for (int64_t i00 = 0; i00 < ne00; i00++) {
                        sum += (double) x[i00];
                    }
                }
            }
            const float mean = (float) (sum/count);

            double sum2 = 0.0;
            for (int64_t i02 = start; i02 < end; i02++) {
                for (int64_t i01 = 0; i01 < ne01; i01++) {
                    const float * x = (const float *) ggml_row_ptr(src0, i01, i02, i03);
                    float * y = (float *) ggml_row_ptr(dst, i01, i02, i03);
                    for (int64_t i00 = 0; i00 < ne00; i00++) {
                        const float v = x[i00] - mean;
                        y[i00] = v;
                        sum2 += (double) (v*v);
                    }
                }
            }
            const float variance = (float) (sum2/count);
            const float scale = 1.0f/sqrtf(variance + eps);

            // The scale is known only after the last row of the group has been centred, so it
            // needs a third pass, this time over dst.
            for (int64_t i02 = start; i02 < end; i02++) {
                for (int64_t i01 = 0; i01 < ne01; i01++) {
                    ggml_vec_scale_f32((int) ne00, (float *) ggml_row_ptr(dst, i01, i02, i03), scale);
                }
            }
        }
    }
}
