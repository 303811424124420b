// Reductions (sums and means in double precision) and tiling.

#include "ggml_v2-compute.h"

#include <string.h>

// The sum of n packed floats, added in order in double precision.
static double ggml_v2_row_sum(const float * x, int64_t n) {
    // The double total keeps small values from being lost against a large running sum; callers
    // narrow the result to float themselves. An empty row gives 0.
    double sum = 0.0;
    for (int64_t i = 0; i < n; i++) {
        sum += (double) x[i];
    }
    return sum;
}

// Adds up the whole tensor into the first float of dst. Row totals stay in double until the final
// store, so rounding to float happens once; a tensor with no values stores 0.
void ggml_v2_compute_forward_sum(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0,
                                 struct ggml_v2_tensor * dst) {
    GGML_V2_KERNEL_F32(src0);
    if (params->type != GGML_V2_TASK_COMPUTE) {
        return;
    }
    double sum = 0.0;
    for (int64_t i3 = 0; i3 < src0->ne[3]; i3++) {
        for (int64_t i2 = 0; i2 < src0->ne[2]; i2++) {
            for (int64_t i1 = 0; i1 < src0->ne[1]; i1++) {
                sum += ggml_v2_row_sum((const float *) ggml_v2_row_4d(src0, i1, i2, i3), src0->ne[0]);
            }
        }
    }
    ((float *) dst->data)[0] = (float) sum;
}

// Replaces each row by its sum and keeps the other three extents: rows {1, 2, 3} and {4, 5, 6}
// give {6} and {15}. The work is not split, hence the demand for task 0, which holds in every
// phase because it is tested before the phase.
void ggml_v2_compute_forward_sum_rows(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0,
                                      struct ggml_v2_tensor * dst) {
    GGML_V2_KERNEL_F32(src0);
    GGML_V2_ASSERT(params->ith == 0);
    if (params->type != GGML_V2_TASK_COMPUTE) {
        return;
    }

    // ggml_v2_row_sum steps through packed floats, so a source with strided elements, such as a
    // transposed view, is refused.
    GGML_V2_ASSERT(src0->nb[0] == sizeof(float));
    GGML_V2_ASSERT(dst->nb[0] == sizeof(float));

    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    const int64_t ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];

    // dst must already have the shape ggml_v2_sum_rows gives it, one value per source row; the
    // loops below index both tensors with the same i1, i2, i3.
    GGML_V2_ASSERT(ne0 == 1);
    GGML_V2_ASSERT(ne1 == ne01);
    GGML_V2_ASSERT(ne2 == ne02);
    GGML_V2_ASSERT(ne3 == ne03);

    for (int64_t i3 = 0; i3 < ne03; i3++) {
        for (int64_t i2 = 0; i2 < ne02; i2++) {
            for (int64_t i1 = 0; i1 < ne01; i1++) {
                const double sum = ggml_v2_row_sum((const float *) ggml_v2_row_4d(src0, i1, i2, i3), src0->ne[0]);
                *(float *) ggml_v2_row_4d(dst, i1, i2, i3) = (float) sum;
            }
        }
    }
}

// Stores each row's sum divided by its length, one value per row, in the {1, ne1, ne2, ne3} float
// tensor that ggml_v2_mean creates. The sum is narrowed to float before the division, so the
// quotient is computed in single precision.
void ggml_v2_compute_forward_mean(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0,
                                  struct ggml_v2_tensor * dst) {
    GGML_V2_KERNEL_F32(src0);
    if (params->type != GGML_V2_TASK_COMPUTE) {
        return;
    }
    const int64_t ne00 = src0->ne[0];
    for (int64_t i3 = 0; i3 < src0->ne[3]; i3++) {
        for (int64_t i2 = 0; i2 < src0->ne[2]; i2++) {
            for (int64_t i1 = 0; i1 < src0->ne[1]; i1++) {
                const float sum = (float) ggml_v2_row_sum((const float *) ggml_v2_row_4d(src0, i1, i2, i3), ne00);
                *(float *) ggml_v2_row_4d(dst, i1, i2, i3) = sum/(float) ne00;
            }
        }
    }
}

// Tiles src0 over dst, whole rows at a time. A source {2, 1} and a dst {6, 2} give three copies
// along a row and two along the rows, six copies of two floats in all.
void ggml_v2_compute_forward_repeat(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0,
                                    struct ggml_v2_tensor * dst) {
    GGML_V2_KERNEL_F32(src0);
    GGML_V2_ASSERT(params->ith == 0);
    // Guarantees that each dst extent is a multiple of the source extent, so the divisions below
    // leave no remainder and the tiles fill dst exactly.
    GGML_V2_ASSERT(ggml_v2_can_repeat(src0, dst));
    if (params->type != GGML_V2_TASK_COMPUTE) {
        return;
    }

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const size_t nb0 = dst->nb[0], nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];
    const size_t nb00 = src0->nb[0];

    // Only values within a row must be packed, because memcpy moves a row in one piece; rows and
    // planes are reached through their own strides.
    GGML_V2_ASSERT(nb0 == sizeof(float));
    GGML_V2_ASSERT(nb00 == sizeof(float));

    // Must come before the divisions, which would otherwise divide by zero. ggml_v2_can_repeat has
    // already made sure that dst is empty too.
    if (ne00 == 0 || ne01 == 0 || ne02 == 0 || ne03 == 0) {
        return; // nothing to tile
    }

    const int64_t nr0 = dst->ne[0]/ne00;
    const int64_t nr1 = dst->ne[1]/ne01;
    const int64_t nr2 = dst->ne[2]/ne02;
    const int64_t nr3 = dst->ne[3]/ne03;

    // In each dimension j counts tiles and k the position inside the source, so the dst index is
    // j·ne + k: with ne01 = 3, j1 = 1 and k1 = 2 address dst row 5.
    for (int64_t j3 = 0; j3 < nr3; j3++) {
        for (int64_t k3 = 0; k3 < ne03; k3++) {
            for (int64_t j2 = 0; j2 < nr2; j2++) {
                for (int64_t k2 = 0; k2 < ne02; k2++) {
                    for (int64_t j1 = 0; j1 < nr1; j1++) {
                        for (int64_t k1 = 0; k1 < ne01; k1++) {
                            const char * x = ggml_v2_row_4d(src0, k1, k2, k3);
                            for (int64_t j0 = 0; j0 < nr0; j0++) {
                                char * d = (char *) dst->data + (j3*ne03 + k3)*nb3 + (j2*ne02 + k2)*nb2 +
                                           (j1*ne01 + k1)*nb1 + j0*ne00*nb0;
                                memcpy(d, x, ne00*sizeof(float));
                            }
                        }
                    }
                }
            }
        }
    }
}
