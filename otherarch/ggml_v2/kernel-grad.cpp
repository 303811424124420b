// Kernels of the backward graphs only: the gradients of SiLU and of RMS
// normalisation, and the scatter of gradient rows back to the rows a gather
// read. SiLU's derivative is taken at the half-precision input that the
// forward SiLU table used.

#include "ggml_v2-compute.h"

#include <math.h>

void ggml_v2_compute_forward_silu_back_f32(const struct ggml_v2_compute_params * params,
                                           const struct ggml_v2_tensor * src0, const struct ggml_v2_tensor * grad,
                                           struct ggml_v2_tensor * dst) {
    GGML_V2_KERNEL_F32(src0);
    // Rows of the three tensors are located by flat number below, which relies on contiguous
    // storage and equal shapes.
    GGML_V2_ASSERT(ggml_v2_is_contiguous(grad));
    GGML_V2_ASSERT(ggml_v2_is_contiguous(src0));
    GGML_V2_ASSERT(ggml_v2_is_contiguous(dst));
    GGML_V2_ASSERT(ggml_v2_are_same_shape(src0, dst));
    GGML_V2_ASSERT(ggml_v2_are_same_shape(src0, grad));
    if (params->type != GGML_V2_TASK_COMPUTE) {
        return;
    }
    const int64_t nc = src0->ne[0];
    int64_t ir0, ir1;
    ggml_v2_block_rows(ggml_v2_nrows(src0), params->ith, params->nth, &ir0, &ir1);
    for (int64_t ir = ir0; ir < ir1; ir++) {
        const float * x = (const float *) ggml_v2_row_flat(src0, ir);
        const float * dy = (const float *) ggml_v2_row_flat(grad, ir);
        float * dx = (float *) ggml_v2_row_flat(dst, ir);
        for (int64_t i = 0; i < nc; i++) {
            const float xh = GGML_V2_FP16_TO_FP32(GGML_V2_FP32_TO_FP16(x[i]));
            // s is the logistic sigmoid of the rounded input, and the next line applies the
            // derivative of x*sigmoid(x), which is s*(1 + x*(1 - s)). At x = 0, s is 0.5 and the
            // incoming gradient is halved.
            const float s = 1.0f/(1.0f + expf(-xh));
            dx[i] = dy[i]*s*(1.0f + xh*(1.0f - s));
        }
    }
}

// Takes the normalisation's input in src0 and the gradient of its output in src1. For each row it
// removes from dz the part that lies along x, then divides by the root mean square of x.
void ggml_v2_compute_forward_rms_norm_back_f32(const struct ggml_v2_compute_params * params,
                                               const struct ggml_v2_tensor * src0, const struct ggml_v2_tensor * src1,
                                               struct ggml_v2_tensor * dst) {
    GGML_V2_KERNEL_F32(src0);
    GGML_V2_ASSERT(ggml_v2_are_same_shape(src0, dst) && ggml_v2_are_same_shape(src0, src1));
    if (params->type != GGML_V2_TASK_COMPUTE) {
        return;
    }
    GGML_V2_ASSERT(src0->nb[0] == sizeof(float));

    const int64_t ne00 = src0->ne[0];
    // The result is the gradient of the forward normalisation only if that adds the same eps to
    // its mean.
    const float eps = 1e-6f;
    for (int64_t i03 = 0; i03 < src0->ne[3]; i03++) {
        for (int64_t i02 = 0; i02 < src0->ne[2]; i02++) {
            for (int64_t i01 = params->ith; i01 < src0->ne[1]; i01 += params->nth) {
                const float * x = (const float *) ggml_v2_row_4d(src0, i01, i02, i03);
                const float * dz = (const float *) ggml_v2_row_4d(src1, i01, i02, i03);
                float * dx = (float *) ggml_v2_row_4d(dst, i01, i02, i03);

                // Both sums are kept in double so that long rows lose little precision, although
                // each product is formed in float first.
                double sum_xx = 0.0;
                double sum_xdz = 0.0;
                for (int64_t i00 = 0; i00 < ne00; i00++) {
                    sum_xx += (double) (x[i00]*x[i00]);
                    sum_xdz += (double) (x[i00]*dz[i00]);
                }
                // sum_eps is mean_eps times ne00, so eps enters both divisors consistently. For a
                // row of zeros f is 0 and rrms is 1/sqrt(1e-6), about 1000, so the row yields
                // about 1000*dz and no division by zero.
                const float mean_eps = (float) sum_xx/ne00 + eps;
                const float sum_eps = (float) sum_xx + eps*ne00;
                const float rrms = 1.0f/sqrtf(mean_eps);
                const float f = (float) (-sum_xdz)/sum_eps;
                // Leaving eps aside, x = (3, 4) and dz = (1, 0) give sums of 25 and 3, f = -0.12
                // and rrms = 0.283, so dx is about (0.181, -0.136). The sums are finished before
                // the first write and each step reads index i00 alone, so dst may share storage
                // with x or dz.
                for (int64_t i00 = 0; i00 < ne00; i00++) {
                    float v = x[i00];
                    v = v*f;
                    v = v + dz[i00];
                    dx[i00] = v*rrms;
                }
            }
        }
    }
}

// dst = opt0 with row i of src0 added to row src1[i] of dst, for every index
// in order (rows named twice receive both). Every index is checked against
// dst's rows, as the forward gather checks them against its table.
void ggml_v2_compute_forward_get_rows_back(const struct ggml_v2_compute_params * params,
                                           const struct ggml_v2_tensor * src0, const struct ggml_v2_tensor * src1,
                                           const struct ggml_v2_tensor * opt0, struct ggml_v2_tensor * dst) {
    const bool half = src0->type == GGML_V2_TYPE_F16;
    if (src0->type != GGML_V2_TYPE_F32 && !half) {
        GGML_V2_ASSERT(false);
    }
    // Indices may repeat, so two tasks could add to the same row at once; the scatter is therefore
    // confined to task 0.
    GGML_V2_ASSERT(params->ith == 0);
    GGML_V2_ASSERT(ggml_v2_are_same_shape(opt0, dst));
    GGML_V2_ASSERT(ggml_v2_is_contiguous(opt0));
    GGML_V2_ASSERT(ggml_v2_is_contiguous(dst));

    // Called before the phase test, so the copy routine sees each phase through params. The
    // additions below rely on dst already holding opt0.
    ggml_v2_compute_forward_dup_same_cont(params, opt0, dst);

    if (params->type != GGML_V2_TASK_COMPUTE) {
        return;
    }

    const int64_t nc = src0->ne[0];
    // All elements of src1 count as indices, read as one packed run of 32-bit integers, and index
    // i pairs with row i of src0 along dimension 1.
    const int64_t nr = ggml_v2_nelements(src1);
    GGML_V2_ASSERT(dst->ne[0] == nc);
    if (half) {
        GGML_V2_ASSERT(src0->nb[0] == sizeof(ggml_v2_fp16_t));
    } else {
        GGML_V2_ASSERT(src0->nb[0] == sizeof(float));
    }

    for (int64_t i = 0; i < nr; i++) {
        const int64_t r = ((const int32_t *) src1->data)[i];
        GGML_V2_ASSERT(r >= 0 && r < dst->ne[1]);
        float * out = (float *) ggml_v2_row_flat(dst, r);
        const char * row = (const char *) src0->data + i*src0->nb[1];
        for (int64_t j = 0; j < nc; j++) {
            // With indices (2, 0, 2), row 2 of dst ends as opt0's row 2 plus rows 0 and 2 of src0,
            // and row 1 keeps opt0's values. Half-precision gradients are widened one element at a
            // time, since dst accumulates floats.
            out[j] += half ? GGML_V2_FP16_TO_FP32(((const ggml_v2_fp16_t *) row)[j]) : ((const float *) row)[j];
        }
    }
}
