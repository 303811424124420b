// The fused kernels: 1-D convolutions with stride 1 and 2, attention without
// the score matrix, and the feed-forward block. They keep their intermediate
// values in the work buffer: the convolutions a zero-padded, channel-innermost
// copy of kernel and signal written in INIT, attention and feed-forward one
// private row of scores per task.

#include "ggml_v1-impl.h"
#include "vec.h"

#include <math.h>
#include <string.h>

// ---------------------------------------------------------------------------
// Convolution

template <typename T>
static void ggml_v1_conv_1d(const struct ggml_v1_compute_params * params, const struct ggml_v1_tensor * src0,
                            const struct ggml_v1_tensor * src1, struct ggml_v1_tensor * dst, int stride) {
    // Dimensions of the kernel (width, input channels, output channels) and of the signal (length,
    // channels).
    const int ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2];
    const int ne10 = src1->ne[0], ne11 = src1->ne[1];
    const size_t nb00 = src0->nb[0], nb01 = src0->nb[1], nb02 = src0->nb[2];
    const size_t nb10 = src1->nb[0], nb11 = src1->nb[1];
    // An ordinary if on this constant still compiles both branches for either T, which is why the
    // typed reads and writes below go through pointer casts.
    const bool half = sizeof(T) == sizeof(ggml_v1_fp16_t);

    GGML_V1_ASSERT(src1->type == GGML_V1_TYPE_F32);
    GGML_V1_ASSERT(dst->type == GGML_V1_TYPE_F32);
    // An odd width gives the kernel a middle tap with nh taps on each side.
    GGML_V1_ASSERT(ne00 % 2 == 1);
    if (half) {
        GGML_V1_ASSERT(nb00 == sizeof(ggml_v1_fp16_t));
    } else {
        GGML_V1_ASSERT(nb00 == sizeof(float));
    }
    GGML_V1_ASSERT(nb10 == sizeof(float));

    // The channel count is rounded up to a multiple of 32, so 80 channels occupy 96. The dot
    // products then run over whole padded groups, and the extra channels are zero.
    const int nk  = ne00;
    const int nh  = nk/2;
    const int ew0 = GGML_V1_PAD(ne01, 32);
    T * kernel = (T *) params->wdata;
    // The signal copy starts right behind the kernel copy in the same buffer. With width 3, 96
    // padded channels and 512 output channels it begins at element 147456. Each phase derives both
    // pointers anew, so the formula must agree with the size planned for the work buffer.
    T * signal = kernel + (size_t) nk*ew0*ne02;

    // INIT does the whole preparation without splitting it by task, and COMPUTE only reads the
    // result, so it must have finished before any COMPUTE task starts.
    if (params->type == GGML_V1_TASK_INIT) {
        // The zeros are needed: they fill the padding channels and the nh columns before and after
        // the signal, all of which the dot products read.
        memset(params->wdata, 0, params->wsize);
        for (int i02 = 0; i02 < ne02; ++i02) {
            for (int i01 = 0; i01 < ne01; ++i01) {
                for (int i00 = 0; i00 < ne00; ++i00) {
                    // Turns the kernel around so that the channels of one tap lie next to each
                    // other; src0 has the taps innermost.
                    kernel[(size_t) i02*nk*ew0 + (size_t) i00*ew0 + i01] =
                        *(const T *) ((const char *) src0->data + i00*nb00 + i01*nb01 + i02*nb02);
                }
            }
        }
        for (int i11 = 0; i11 < ne11; ++i11) {
            const float * x = (const float *) ((const char *) src1->data + i11*nb11);
            for (int i10 = 0; i10 < ne10; ++i10) {
                // Shifted by nh columns, which leaves zeros in front for the taps that reach
                // before the first sample.
                T * s = signal + (size_t) (i10 + nh)*ew0 + i11;
                // The signal is F32 but is stored in the kernel's type, since the dot product
                // takes both operands in one format.
                if (half) {
                    *(ggml_v1_fp16_t *) s = ggml_v1_fp32_to_fp16(x[i10]);
                } else {
                    *(float *) s = x[i10];
                }
            }
        }
        return;
    }
    if (params->type == GGML_V1_TASK_FINALIZE) {
        return;
    }

    // Splits the output channels by rounded-up division: 10 channels on 4 tasks give 3, 3, 3 and
    // 1. With 5 channels dr is 2 and the last task gets the range 6 to 5, which its loop skips.
    const int dr  = (ne02 + params->nth - 1)/params->nth;
    const int ir0 = dr*params->ith;
    const int ir1 = ir0 + dr < ne02 ? ir0 + dr : ne02;
    // Rounds down: a signal of length 5 with stride 2 gives 2 outputs, centred on samples 0 and 2.
    const int nout = ne10/stride;

    for (int i1 = ir0; i1 < ir1; ++i1) {
        float * d = (float *) ((char *) dst->data + i1*dst->nb[1]);
        for (int i = 0; i < nout; ++i) {
            const int i0 = i*stride;
            float v = 0.0f;
            // The column i0 + nh + k runs from i0 to i0 + 2*nh, so it never goes below 0. For
            // width 3 at i0 = 0 it reads column 0, which is padding, and then the first two
            // samples.
            for (int k = -nh; k <= nh; ++k) {
                const T * kr = kernel + (size_t) i1*nk*ew0 + (size_t) (nh + k)*ew0;
                const T * sr = signal + (size_t) (i0 + nh + k)*ew0;
                if (half) {
                    v += ggml_v1_vec_dot_f16(ew0, (const ggml_v1_fp16_t *) kr, (const ggml_v1_fp16_t *) sr);
                } else {
                    v += ggml_v1_vec_dot_f32(ew0, (const float *) kr, (const float *) sr);
                }
            }
            d[i] = v;
        }
    }
}

static void ggml_v1_conv_1d_any(const struct ggml_v1_compute_params * params, const struct ggml_v1_tensor * src0,
                                const struct ggml_v1_tensor * src1, struct ggml_v1_tensor * dst, int stride) {
    // The kernel's type picks the instance; the signal has to be F32 in both cases.
    switch (src0->type) {
        case GGML_V1_TYPE_F16: ggml_v1_conv_1d<ggml_v1_fp16_t>(params, src0, src1, dst, stride); break;
        case GGML_V1_TYPE_F32: ggml_v1_conv_1d<float>(params, src0, src1, dst, stride); break;
        default: GGML_V1_ASSERT(false);
    }
}

void ggml_v1_compute_forward_conv_1d_1s(const struct ggml_v1_compute_params * params, const struct ggml_v1_tensor * src0,
                                        const struct ggml_v1_tensor * src1, struct ggml_v1_tensor * dst) {
    ggml_v1_conv_1d_any(params, src0, src1, dst, 1);
}

// The kernel is still centred on the sample; only every second sample gets an output, so a length
// of 3000 gives 1500.
void ggml_v1_compute_forward_conv_1d_2s(const struct ggml_v1_compute_params * params, const struct ggml_v1_tensor * src0,
                                        const struct ggml_v1_tensor * src1, struct ggml_v1_tensor * dst) {
    ggml_v1_conv_1d_any(params, src0, src1, dst, 2);
}

// ---------------------------------------------------------------------------
// Attention

// Soft-max over S[0..M-1] with the padding S[M..Mup-1] = -inf: exponentials
// through the half-precision table, four double partial sums by i mod 4.
static void ggml_v1_flash_soft_max(float * S, int M, int Mup) {
    // Starts at minus infinity so that negative scores are found too. At least one score must be
    // finite: with none, total would be 0 and the division below meaningless. The caller's mask
    // leaves column 0 of each row open.
    double maxd = -INFINITY;
    for (int i = 0; i < M; ++i) {
        maxd = fmax(maxd, (double) S[i]);
    }
    const float max = (float) maxd;

    double sum[4] = { 0.0, 0.0, 0.0, 0.0 };
    // Runs over the padding too, which turns to 0 and adds nothing; the scaling at the end can
    // therefore stop at M.
    for (int i = 0; i < Mup; ++i) {
        // Masked and padded entries get a weight of exactly 0 without a table lookup.
        if (S[i] == -INFINITY) {
            S[i] = 0.0f;
        } else {
            // With the maximum subtracted the exponents are at most 0, so the exponentials can't
            // overflow and the largest score contributes 1. The bit pattern of the rounded
            // half-precision value is the table index.
            const ggml_v1_fp16_t s = ggml_v1_fp32_to_fp16(S[i] - max);
            const float v = GGML_V1_FP16_TO_FP32(ggml_v1_table_exp_f16[s]);
            sum[i % 4] += (double) v;
            S[i] = v;
        }
    }
    // The partial sums are added in fixed order and rounded to float after each step. Another
    // order or number of partial sums could change the last bits of the result.
    float total = (float) sum[0];
    for (int k = 1; k < 4; ++k) {
        total = (float) (total + sum[k]);
    }
    const float inv = 1.0f/total;
    for (int i = 0; i < M; ++i) {
        S[i] *= inv;
    }
}

// Computes one output row at a time: the query row is dotted with each of the M key rows, the
// scores are scaled, masked and normalised, and the weights are then dotted with the rows of v.
// Only one row of scores exists per task, in its own slice of the work buffer, so tasks share
// nothing they write.
template <typename T>
static void ggml_v1_flash_attn(const struct ggml_v1_compute_params * params, const struct ggml_v1_tensor * q,
                               const struct ggml_v1_tensor * k, const struct ggml_v1_tensor * v, bool masked,
                               struct ggml_v1_tensor * dst) {
    const bool half = sizeof(T) == sizeof(ggml_v1_fp16_t);
    const int D = q->ne[0], N = q->ne[1];
    const int M = k->ne[1];
    // The number of key positions that come before the N query positions; the mask below leaves
    // these open to each query.
    const int P = M - N;
    const int ne0 = dst->ne[0], ne1 = dst->ne[1];
    const int nek0 = k->ne[0], nev1 = v->ne[1];
    const size_t nbq0 = q->nb[0], nbk0 = k->nb[0], nbv0 = v->nb[0];
    const size_t nb0 = dst->nb[0], nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];

    GGML_V1_ASSERT(ne0 == D);
    GGML_V1_ASSERT(ne1 == N);
    GGML_V1_ASSERT(P >= 0);
    if (half) {
        GGML_V1_ASSERT(nbq0 == sizeof(ggml_v1_fp16_t));
        GGML_V1_ASSERT(nbk0 == sizeof(ggml_v1_fp16_t));
        GGML_V1_ASSERT(nbv0 == sizeof(ggml_v1_fp16_t));
    } else {
        GGML_V1_ASSERT(nbq0 == sizeof(float));
        GGML_V1_ASSERT(nbk0 == sizeof(float));
        GGML_V1_ASSERT(nbv0 == sizeof(float));
    }
    GGML_V1_ASSERT(nek0 == D);
    // v is expected transposed: one row per output element with the M positions innermost, so a
    // single dot product gives an element of the result.
    GGML_V1_ASSERT(nev1 == D);
    GGML_V1_ASSERT(nb0 == sizeof(float));
    GGML_V1_ASSERT(nb0 <= nb1);
    GGML_V1_ASSERT(nb1 <= nb2);
    GGML_V1_ASSERT(nb2 <= nb3);

    // The shape checks above run in each phase; the work happens in COMPUTE only.
    if (params->type != GGML_V1_TASK_COMPUTE) {
        return;
    }

    const int Q2  = q->ne[2];
    // The rows of all three outer dimensions are numbered through, so the split stays even when N
    // alone is smaller than the number of tasks.
    const int nr  = N*Q2*q->ne[3];
    const int dr  = (nr + params->nth - 1)/params->nth;
    const int ir0 = dr*params->ith;
    const int ir1 = ir0 + dr < nr ? ir0 + dr : nr;
    const float scale = (float) (1.0/sqrt((double) D));
    // For M = 5 this gives 8, and S[5] to S[7] are padding.
    const int Mup = GGML_V1_PAD(M, 4);

    // Each task starts at its own offset. A slice holds Mup floats of scores, for F16 as much
    // again as room for the half-precision weights, and 16 spare floats (64 bytes) that keep
    // neighbouring tasks' rows apart.
    float * S = (float *) params->wdata + (size_t) params->ith*((half ? 2 : 1)*Mup + 16);
    ggml_v1_fp16_t * S16 = (ggml_v1_fp16_t *) (S + Mup);

    for (int ir = ir0; ir < ir1; ++ir) {
        // Undoes the numbering: with N = 4 and Q2 = 3, row 17 has iq3 = 1, iq2 = 1 and iq1 = 1.
        const int iq3 = ir/(Q2*N);
        const int iq2 = (ir - iq3*Q2*N)/N;
        const int iq1 = ir - iq3*Q2*N - iq2*N;

        const char * qr = (const char *) q->data + iq1*q->nb[1] + iq2*q->nb[2] + iq3*q->nb[3];
        // Has to be repeated for each row, because the soft-max overwrites the padding with 0, and
        // a 0 left there would count as a real score in the next row.
        for (int i = M; i < Mup; ++i) {
            S[i] = -INFINITY;
        }
        for (int ic = 0; ic < M; ++ic) {
            const char * kr = (const char *) k->data + ic*k->nb[1] + iq2*k->nb[2] + iq3*k->nb[3];
            S[ic] = half ? ggml_v1_vec_dot_f16(D, (const ggml_v1_fp16_t *) kr, (const ggml_v1_fp16_t *) qr)
                         : ggml_v1_vec_dot_f32(D, (const float *) kr, (const float *) qr);
        }
        for (int ic = 0; ic < M; ++ic) {
            S[ic] *= scale;
        }
        if (masked) {
            // Query iq1 may look at keys 0 to P + iq1. With P = 2, M = 6 and iq1 = 1, entries 4
            // and 5 are shut out.
            for (int i = P + iq1 + 1; i < M; ++i) {
                S[i] = -INFINITY;
            }
        }
        ggml_v1_flash_soft_max(S, M, Mup);

        // The values are half precision as well, so the weights are narrowed before the dot
        // product.
        if (half) {
            for (int i = 0; i < M; ++i) {
                S16[i] = ggml_v1_fp32_to_fp16(S[i]);
            }
        }
        float * d = (float *) ((char *) dst->data + iq1*nb1 + iq2*nb2 + iq3*nb3);
        // Uses M and not Mup, since the rows of v have no padding.
        for (int i = 0; i < D; ++i) {
            const char * vr = (const char *) v->data + i*v->nb[1] + iq2*v->nb[2] + iq3*v->nb[3];
            d[i] = half ? ggml_v1_vec_dot_f16(M, (const ggml_v1_fp16_t *) vr, S16)
                        : ggml_v1_vec_dot_f32(M, (const float *) vr, S);
        }
    }
}

void ggml_v1_compute_forward_flash_attn_f32(const struct ggml_v1_compute_params * params, const struct ggml_v1_tensor * q,
                                            const struct ggml_v1_tensor * k, const struct ggml_v1_tensor * v, bool masked,
                                            struct ggml_v1_tensor * dst) {
    ggml_v1_flash_attn<float>(params, q, k, v, masked, dst);
}

void ggml_v1_compute_forward_flash_attn_f16(const struct ggml_v1_compute_params * params, const struct ggml_v1_tensor * q,
                                            const struct ggml_v1_tensor * k, const struct ggml_v1_tensor * v, bool masked,
                                            struct ggml_v1_tensor * dst) {
    ggml_v1_flash_attn<ggml_v1_fp16_t>(params, q, k, v, masked, dst);
}

// ---------------------------------------------------------------------------
// Feed-forward (half-precision weights)

void ggml_v1_compute_forward_flash_ff(const struct ggml_v1_compute_params * params, const struct ggml_v1_tensor * a,
                                      const struct ggml_v1_tensor * b0, const struct ggml_v1_tensor * b1,
                                      const struct ggml_v1_tensor * c0, const struct ggml_v1_tensor * c1,
                                      struct ggml_v1_tensor * dst) {
    // Only the type of b0 is checked by name; a and c0 are held to half precision through their
    // element strides below.
    if (b0->type != GGML_V1_TYPE_F16) {
        GGML_V1_ASSERT(false);
    }
    const int ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2];
    const int nea0 = a->ne[0], nea1 = a->ne[1], nea2 = a->ne[2];
    const int neb00 = b0->ne[0], neb10 = b1->ne[0], neb11 = b1->ne[1];
    const int nec00 = c0->ne[0], nec01 = c0->ne[1], nec10 = c1->ne[0], nec11 = c1->ne[1];
    const size_t nba0 = a->nb[0], nbb00 = b0->nb[0], nbb10 = b1->nb[0], nbc00 = c0->nb[0], nbc10 = c1->nb[0];
    const size_t nb0 = dst->nb[0], nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];
    // The block goes from D inputs to M hidden values and back to D outputs.
    const int D = nea0;
    const int M = b0->ne[1];

    GGML_V1_ASSERT(ne0 == nea0);
    GGML_V1_ASSERT(ne1 == nea1);
    GGML_V1_ASSERT(ne2 == nea2);
    GGML_V1_ASSERT(nba0 == sizeof(ggml_v1_fp16_t));
    GGML_V1_ASSERT(nbb00 == sizeof(ggml_v1_fp16_t));
    GGML_V1_ASSERT(nbb10 == sizeof(float));
    GGML_V1_ASSERT(nbc00 == sizeof(ggml_v1_fp16_t));
    GGML_V1_ASSERT(nbc10 == sizeof(float));
    GGML_V1_ASSERT(neb00 == D);
    GGML_V1_ASSERT(neb10 == M);
    // Each bias is a single row, added alike to all rows of the batch.
    GGML_V1_ASSERT(neb11 == 1);
    GGML_V1_ASSERT(nec00 == M);
    GGML_V1_ASSERT(nec01 == D);
    GGML_V1_ASSERT(nec10 == D);
    GGML_V1_ASSERT(nec11 == 1);
    GGML_V1_ASSERT(nb0 == sizeof(float));
    GGML_V1_ASSERT(nb0 <= nb1);
    GGML_V1_ASSERT(nb1 <= nb2);
    GGML_V1_ASSERT(nb2 <= nb3);

    if (params->type != GGML_V1_TASK_COMPUTE) {
        return;
    }

    const int nr  = nea1*nea2*a->ne[3];
    const int dr  = (nr + params->nth - 1)/params->nth;
    const int ir0 = dr*params->ith;
    const int ir1 = ir0 + dr < nr ? ir0 + dr : nr;

    // Per task: M floats of scores, room for their half-precision form behind them, and 16 spare
    // floats before the next task's slice.
    float * S = (float *) params->wdata + (size_t) params->ith*(2*M + 16);
    ggml_v1_fp16_t * S16 = (ggml_v1_fp16_t *) (S + M);
    const float * bias1 = (const float *) b1->data;
    const float * bias2 = (const float *) c1->data;

    for (int ir = ir0; ir < ir1; ++ir) {
        // Splits the running row number into the three outer indices, as in the attention kernel.
        const int ia3 = ir/(nea2*nea1);
        const int ia2 = (ir - ia3*nea2*nea1)/nea1;
        const int ia1 = ir - ia3*nea2*nea1 - ia2*nea1;

        const ggml_v1_fp16_t * ar =
            (const ggml_v1_fp16_t *) ((const char *) a->data + ia1*a->nb[1] + ia2*a->nb[2] + ia3*a->nb[3]);
        for (int ic = 0; ic < M; ++ic) {
            const ggml_v1_fp16_t * br =
                (const ggml_v1_fp16_t *) ((const char *) b0->data + ic*b0->nb[1] + ia2*b0->nb[2] + ia3*b0->nb[3]);
            S[ic] = ggml_v1_vec_dot_f16(D, br, ar);
        }
        // The bias is added in F32, before the activation narrows the value.
        for (int ic = 0; ic < M; ++ic) {
            S[ic] = S[ic] + bias1[ic];
        }
        for (int ic = 0; ic < M; ++ic) {
            // The activation is a table lookup by the bit pattern of the half-precision score. Its
            // result is half precision too, which is the format the second product needs.
            S16[ic] = ggml_v1_table_gelu_f16[ggml_v1_fp32_to_fp16(S[ic])];
        }

        float * d = (float *) ((char *) dst->data + ia1*nb1 + ia2*nb2 + ia3*nb3);
        for (int i = 0; i < D; ++i) {
            const ggml_v1_fp16_t * cr =
                (const ggml_v1_fp16_t *) ((const char *) c0->data + i*c0->nb[1] + ia2*c0->nb[2] + ia3*c0->nb[3]);
            d[i] = ggml_v1_vec_dot_f16(M, cr, S16);
        }
        // Done after the product and in F32, so the output isn't rounded to half precision again.
        for (int i = 0; i < D; ++i) {
            d[i] = d[i] + bias2[i];
        }
    }
}
