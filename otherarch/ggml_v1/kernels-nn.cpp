// Kernels of the network ops besides the matrix product: row normalisation,
// causal masking, soft-max, row lookup and the rotary embedding.

#include "kernels.h"

#include <math.h>

// Shifts each row to mean 0 and scales it to a variance of about 1. The row 1, 2, 3 has mean 2 and
// squared deviations summing to 2, so the scale is about 1.2247 and the result about -1.2247, 0,
// 1.2247.
void ggml_v1_compute_forward_norm_f32(const struct ggml_v1_compute_params * params, const struct ggml_v1_tensor * src0,
                                      struct ggml_v1_tensor * dst) {
    GGML_V1_ASSERT(ggml_v1_are_same_shape(src0, dst));
    if (params->type != GGML_V1_TASK_COMPUTE) {
        return;
    }
    GGML_V1_ASSERT(src0->nb[0] == sizeof(float));

    const int ith = params->ith, nth = params->nth;
    const int ne00 = src0->ne[0];
    // Added to the variance under the root, so a constant row gives zeros and not a division by
    // zero.
    const double eps = 1e-5f;

    for (int i03 = 0; i03 < src0->ne[3]; ++i03) {
        for (int i02 = 0; i02 < src0->ne[2]; ++i02) {
            // Rows are dealt out in turn within each plane: with 5 rows and 2 tasks, task 0 takes
            // 0, 2, 4 and task 1 takes 1, 3.
            for (int i01 = ith; i01 < src0->ne[1]; i01 += nth) {
                const float * x = (const float *) ((const char *) src0->data + i01*src0->nb[1] + i02*src0->nb[2] +
                                                   i03*src0->nb[3]);
                float * y = (float *) ((char *) dst->data + i01*dst->nb[1] + i02*dst->nb[2] + i03*dst->nb[3]);

                double mean = 0.0;
                for (int i = 0; i < ne00; ++i) {
                    mean += x[i];
                }
                mean /= ne00;

                double sum2 = 0.0;
                for (int i = 0; i < ne00; ++i) {
                    // The mean is complete before the first write, and x[i] is read before y[i] is
                    // stored, so dst may share src0's storage.
                    const double v = x[i] - mean;
                    y[i] = (float) v;
                    sum2 += v*v;
                }

                const float scale = (float) (1.0/sqrt(sum2/ne00 + eps));
                for (int i = 0; i < ne00; ++i) {
                    y[i] *= scale;
                }
            }
        }
    }
}

// Writes only the masked elements and copies nothing else, so dst must already hold src0's values.
// Soft-max later turns each -INFINITY into a weight of exactly 0.
void ggml_v1_compute_forward_diag_mask_inf_f32(const struct ggml_v1_compute_params * params, const struct ggml_v1_tensor * src0,
                                               const struct ggml_v1_tensor * src1, struct ggml_v1_tensor * dst) {
    if (params->type != GGML_V1_TASK_COMPUTE) {
        return;
    }
    const int n_past = ((const int32_t *) src1->data)[0];
    const int nc = src0->ne[0];
    const int nr = src0->ne[1];
    // Number of planes over ne[2] and ne[3] together; they are stepped with nb[2] alone, so they
    // must lie one after the other.
    const int nz = ggml_v1_nrows(src0)/nr;
    // The first masked column is at least n_past + 1, so nothing would be masked in any row.
    if (n_past >= nc) {
        return;
    }
    for (int k = 0; k < nz; ++k) {
        for (int j = 0; j < nr; ++j) {
            // Row j keeps columns 0 to n_past + j. With n_past = 2 and nc = 5, row 0 masks columns
            // 3 and 4, row 1 masks column 4, and row 2 masks none.
            for (int i = n_past + j + 1; i < nc; ++i) {
                *(float *) ((char *) dst->data + k*dst->nb[2] + j*dst->nb[1] + i*dst->nb[0]) = -INFINITY;
            }
        }
    }
}

// Works in place on dst, row by row; src0 is used for the shape and the row count, so dst must
// already hold the input values.
void ggml_v1_compute_forward_soft_max_f32(const struct ggml_v1_compute_params * params, const struct ggml_v1_tensor * src0,
                                          struct ggml_v1_tensor * dst) {
    GGML_V1_ASSERT(ggml_v1_is_contiguous(src0));
    GGML_V1_ASSERT(ggml_v1_is_contiguous(dst));
    GGML_V1_ASSERT(ggml_v1_are_same_shape(src0, dst));
    if (params->type != GGML_V1_TASK_COMPUTE) {
        return;
    }
    const int nc = src0->ne[0];
    const int nr = ggml_v1_nrows(src0);
    // Rounded-up blocks: 10 rows over 4 tasks give 3, 3, 3 and 1. A task whose r0 lies past nr
    // gets an empty loop.
    const int dr = (nr + params->nth - 1)/params->nth;
    const int r0 = dr*params->ith;
    const int r1 = r0 + dr < nr ? r0 + dr : nr;

    for (int j = r0; j < r1; ++j) {
        float * p = (float *) ((char *) dst->data + (size_t) j*dst->nb[1]);

        double maxd = -INFINITY;
        for (int i = 0; i < nc; ++i) {
            maxd = fmax(maxd, (double) p[i]);
        }
        // Subtracting the row's maximum leaves the ratios of the results unchanged and keeps the
        // exponents at or below 0, so the exponential cannot overflow. The row 1, 2, 3 becomes -2,
        // -1, 0, and after normalising about 0.09, 0.24, 0.67.
        const float max = (float) maxd;

        double sum = 0.0;
        for (int i = 0; i < nc; ++i) {
            // Masked entries skip the table, add nothing to the sum and stay exactly 0 after the
            // final scaling.
            if (p[i] == -INFINITY) {
                p[i] = 0.0f;
            } else {
                // The difference is rounded to half precision and its bits index the table, which
                // must be filled beforehand.
                const ggml_v1_fp16_t s = ggml_v1_fp32_to_fp16(p[i] - max);
                const float v = GGML_V1_FP16_TO_FP32(ggml_v1_table_exp_f16[s]);
                sum += (double) v;
                p[i] = v;
            }
        }

        const float scale = (float) (1.0/sum);
        for (int i = 0; i < nc; ++i) {
            p[i] *= scale;
        }
    }
}

// Index check: a row index outside src0 is a broken invariant of the caller's
// graph, stopped before anything is read.
void ggml_v1_compute_forward_get_rows(const struct ggml_v1_compute_params * params, const struct ggml_v1_tensor * src0,
                                      const struct ggml_v1_tensor * src1, struct ggml_v1_tensor * dst) {
    if (params->type != GGML_V1_TASK_COMPUTE) {
        return;
    }
    const int nc = src0->ne[0];
    // All elements of src1 count as one flat list of packed indices; row i of dst receives the row
    // named by the i-th. Repeated indices simply copy the same row again.
    const int nr = ggml_v1_nelements(src1);
    for (int i = 0; i < nr; ++i) {
        const int r = ((const int32_t *) src1->data)[i];
        GGML_V1_ASSERT(r >= 0 && r < src0->ne[1]);

        const char * x = (const char *) src0->data + (size_t) r*src0->nb[1];
        float * y = (float *) ((char *) dst->data + (size_t) i*dst->nb[1]);
        // Whatever the source type, dst receives floats. The quantized cases hand over the whole
        // row, because its values cannot be addressed one at a time by pointer.
        switch (src0->type) {
            case GGML_V1_TYPE_F32:
                for (int j = 0; j < nc; ++j) y[j] = ((const float *) x)[j];
                break;
            case GGML_V1_TYPE_F16:
                for (int j = 0; j < nc; ++j) y[j] = GGML_V1_FP16_TO_FP32(((const ggml_v1_fp16_t *) x)[j]);
                break;
            case GGML_V1_TYPE_Q4_0:
                ggml_v1_dequantize_row_q4_0(x, y, nc);
                break;
            case GGML_V1_TYPE_Q4_1:
                ggml_v1_dequantize_row_q4_1(x, y, nc);
                break;
            default:
                GGML_V1_ASSERT(false);
        }
    }
}

// Turns pairs of neighbouring values by an angle that grows with the position. The work is done on
// the stored data itself, so running it twice over the same data adds the angles up.
void ggml_v1_compute_forward_rope(const struct ggml_v1_compute_params * params, const struct ggml_v1_tensor * src0,
                                  const struct ggml_v1_tensor * src1, struct ggml_v1_tensor * dst) {
    (void) dst; // a view of src0: rotated in place through src0's strides
    if (params->type != GGML_V1_TASK_COMPUTE) {
        return;
    }
    const int32_t * p = (const int32_t *) src1->data;
    const int n_past = p[0];
    const int n_dims = p[1];
    const int mode   = p[2];
    const bool f16   = src0->type == GGML_V1_TYPE_F16;

    for (int i3 = 0; i3 < src0->ne[3]; ++i3) {
        // In mode 0 all of ne[2] is rotated, and index i2 stands for position n_past + i2. In
        // other modes the first n_past entries are left as they are, and i2 is itself the
        // position.
        for (int i2 = mode == 0 ? 0 : n_past; i2 < src0->ne[2]; ++i2) {
            const int pos = mode == 0 ? n_past + i2 : i2;
            for (int i1 = 0; i1 < src0->ne[1]; ++i1) {
                // Each step handles elements i0 and i0 + 1, so n_dims must be even; values from
                // n_dims onwards stay unrotated.
                for (int i0 = 0; i0 < n_dims; i0 += 2) {
                    // The rate falls along the row: with n_dims = 4 the pairs get 1 and 0.01, so
                    // position 3 turns them by 3 and 0.03 radians.
                    const double theta = pow(10000.0, ((double) -i0)/n_dims);
                    const double angle = pos*theta;
                    const double c = cos(angle);
                    const double s = sin(angle);

                    char * e = (char *) src0->data + i3*src0->nb[3] + i2*src0->nb[2] + i1*src0->nb[1] + i0*src0->nb[0];
                    if (f16) {
                        ggml_v1_fp16_t * h = (ggml_v1_fp16_t *) e;
                        // Both old values are read before either is overwritten, since each new
                        // value needs both.
                        const double x0 = GGML_V1_FP16_TO_FP32(h[0]);
                        const double x1 = GGML_V1_FP16_TO_FP32(h[1]);
                        h[0] = ggml_v1_fp32_to_fp16((float) (x0*c - x1*s));
                        h[1] = ggml_v1_fp32_to_fp16((float) (x0*s + x1*c));
                    } else {
                        float * f = (float *) e;
                        const double x0 = f[0];
                        const double x1 = f[1];
                        f[0] = (float) (x0*c - x1*s);
                        f[1] = (float) (x0*s + x1*c);
                    }
                }
            }
        }
    }
}
