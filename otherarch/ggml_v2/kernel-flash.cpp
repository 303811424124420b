// Fused attention and feed-forward: each task computes whole output rows with
// one row of scratch (scores or hidden values) in its own stretch of the work
// buffer; the score matrix and the hidden activations are never stored.
//
// Scratch of task ith, in floats from the start of the work buffer (the 16
// spare floats keep the tasks on separate cache lines):
//   attention, f32 sources: ith*(Mup + 16)    S, Mup scores
//   attention, f16 sources: ith*(2*Mup + 16)  S, then M halves of S
//   feed-forward:           ith*(2*M + 16)    S, M hidden values, then M halves
// with Mup = M rounded up to GGML_V2_SOFT_MAX_UNROLL.

#include "ggml_v2-compute.h"

#include <math.h>

// Scales S[0, M), masks the future keys of query iq1 and turns the row into
// its soft-max; S[M, Mup) are -inf on entry and 0 on return.
static void ggml_v2_flash_soft_max(float * S, int64_t M, int64_t Mup, int64_t P, int64_t iq1, float scale, bool masked) {
    // Scaling stops at M; the padding is already -infinity and has to stay that way for the test
    // in the summing loop.
    for (int64_t i = 0; i < M; i++) {
        S[i] *= scale;
    }
    // Query iq1 sees the P earlier keys and the keys up to its own position. With M = 6, N = 4, P
    // = 2 and iq1 = 1 the loop starts at 4, so keys 0 to 3 stay and keys 4 and 5 are masked. The
    // last query, iq1 = N - 1, starts at M and masks nothing.
    if (masked) {
        for (int64_t i = P + iq1 + 1; i < M; i++) {
            S[i] = -INFINITY;
        }
    }
    // Subtracting the maximum keeps each exponent at or below 0, so the largest score maps to 1
    // and large scores cannot overflow the half-precision table.
    float max = -INFINITY;
    for (int64_t i = 0; i < M; i++) {
        max = S[i] > max ? S[i] : max;
    }
    // One partial sum per lane, in double to limit rounding. The total below names four lanes, so
    // changing GGML_V2_SOFT_MAX_UNROLL means changing that line too.
    double sum[GGML_V2_SOFT_MAX_UNROLL] = { 0.0 };
    // Runs to Mup rather than M so that the padding goes from -infinity to 0. Masked keys and
    // padding take the first branch and add nothing to the sums.
    for (int64_t i = 0; i < Mup; i++) {
        if (S[i] == -INFINITY) {
            S[i] = 0.0f;
        } else {
            const ggml_v2_fp16_t h = GGML_V2_FP32_TO_FP16(S[i] - max);
            const float val = GGML_V2_FP16_TO_FP32(ggml_v2_table_exp_f16[h]);
            sum[i % GGML_V2_SOFT_MAX_UNROLL] += (double) val;
            S[i] = val;
        }
    }
    // Key 0 is never masked, since the mask starts at P + iq1 + 1 >= 1. With finite scores the
    // largest one therefore contributes 1, and the division does not meet a zero total.
    const double total = ((sum[0] + sum[1]) + sum[2]) + sum[3];
    const float inv = (float) (1.0/total);
    for (int64_t i = 0; i < M; i++) {
        S[i] *= inv;
    }
}

// For each query row, the dot products with the M keys become weights through
// ggml_v2_flash_soft_max, and each output component is the dot product of those weights with one
// row of v. This needs v laid out with the keys along dimension 0 and the D components along
// dimension 1, so that row ic holds component ic of all keys.
template <bool kHalf>
static void ggml_v2_flash_attn(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * q,
                               const struct ggml_v2_tensor * k, const struct ggml_v2_tensor * v, const bool masked,
                               struct ggml_v2_tensor * dst) {
    const int64_t neq2 = q->ne[2], neq3 = q->ne[3];
    const int64_t nek0 = k->ne[0], nek1 = k->ne[1];
    const int64_t nev1 = v->ne[1];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1];
    const size_t nbq0 = q->nb[0], nbk0 = k->nb[0], nbv0 = v->nb[0];
    const size_t nb0 = dst->nb[0], nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];

    const int64_t D = q->ne[0];
    const int64_t N = q->ne[1];
    const int64_t M = nek1;
    // P is the number of keys that precede the first query, and the assertion below refuses fewer
    // keys than queries.
    const int64_t P = M - N;
    // With an unroll of 4, M = 6 is padded to Mup = 8.
    const int64_t Mup = GGML_V2_PAD(M, (int64_t) GGML_V2_SOFT_MAX_UNROLL);

    GGML_V2_ASSERT(ne0 == D);
    GGML_V2_ASSERT(ne1 == N);
    GGML_V2_ASSERT(P >= 0);
    if (kHalf) {
        GGML_V2_ASSERT(nbq0 == sizeof(ggml_v2_fp16_t));
        GGML_V2_ASSERT(nbk0 == sizeof(ggml_v2_fp16_t));
        GGML_V2_ASSERT(nbv0 == sizeof(ggml_v2_fp16_t));
    } else {
        GGML_V2_ASSERT(nbq0 == sizeof(float));
        GGML_V2_ASSERT(nbk0 == sizeof(float));
        GGML_V2_ASSERT(nbv0 == sizeof(float));
    }
    GGML_V2_ASSERT(nek0 == D);
    GGML_V2_ASSERT(nev1 == D);
    GGML_V2_ASSERT(nb0 == sizeof(float));
    // Ascending strides rule out a transposed or permuted dst, whose rows could not be written as
    // packed floats.
    GGML_V2_ASSERT(nb0 <= nb1);
    GGML_V2_ASSERT(nb1 <= nb2);
    GGML_V2_ASSERT(nb2 <= nb3);

    if (params->type != GGML_V2_TASK_COMPUTE) {
        return;
    }

    int64_t ir0, ir1;
    // The unit of work is one query row across all planes, and each row writes its own row of dst,
    // so tasks share only the sources.
    ggml_v2_block_rows(N*neq2*neq3, params->ith, params->nth, &ir0, &ir1);

    // With D = 64 the scores are multiplied by 0.125.
    const float scale = 1.0f/sqrtf((float) D);
    // For half sources and M = 6, the stride is 2*8 + 16 = 32, so task 1 starts at float 32. The
    // work buffer must hold nth such stretches before the compute phase begins.
    const int64_t stride = kHalf ? 2*Mup + 16 : Mup + 16;
    float * S = (float *) params->wdata + params->ith*stride;

    for (int64_t ir = ir0; ir < ir1; ir++) {
        // iq1 is both the row within the plane and the query's position that decides its mask, so
        // the row split must keep it running fastest.
        const int64_t iq3 = ir/(neq2*N);
        const int64_t iq2 = (ir - iq3*neq2*N)/N;
        const int64_t iq1 = ir - iq3*neq2*N - iq2*N;

        // Must be redone for each row: the soft-max of the previous row left zeros here, and a
        // zero would be summed as if it were a real score.
        for (int64_t i = M; i < Mup; i++) {
            S[i] = -INFINITY;
        }
        const char * qrow = (const char *) q->data + iq1*q->nb[1] + iq2*q->nb[2] + iq3*q->nb[3];
        // Keys and values are taken from the plane with the query's own iq2 and iq3, so both
        // tensors need at least as many planes as q.
        const char * kplane = (const char *) k->data + iq2*k->nb[2] + iq3*k->nb[3];
        if (!kHalf) {
            for (int64_t ic = 0; ic < M; ic++) {
                ggml_v2_vec_dot_f32((int) D, S + ic, (const float *) (kplane + ic*k->nb[1]), (const float *) qrow);
            }
        } else if (M % GGML_V2_VEC_DOT_UNROLL != 0) {
            // The unrolled product yields GGML_V2_VEC_DOT_UNROLL scores per call. If M is not a
            // multiple of that, a last group would run past the final key, so the scores are
            // computed singly instead.
            for (int64_t ic = 0; ic < M; ic++) {
                ggml_v2_vec_dot_f16((int) D, S + ic, (const ggml_v2_fp16_t *) (kplane + ic*k->nb[1]),
                                    (const ggml_v2_fp16_t *) qrow);
            }
        } else {
            for (int64_t ic = 0; ic < M; ic += GGML_V2_VEC_DOT_UNROLL) {
                ggml_v2_vec_dot_f16_unroll((int) D, k->nb[1], S + ic, kplane + ic*k->nb[1],
                                           (const ggml_v2_fp16_t *) qrow);
            }
        }

        ggml_v2_flash_soft_max(S, M, Mup, P, iq1, scale, masked);

        float * out = (float *) ((char *) dst->data + iq1*nb1 + iq2*nb2 + iq3*nb3);
        const char * vplane = (const char *) v->data + iq2*v->nb[2] + iq3*v->nb[3];
        if (!kHalf) {
            for (int64_t ic = 0; ic < D; ic++) {
                ggml_v2_vec_dot_f32((int) M, out + ic, (const float *) (vplane + ic*v->nb[1]), S);
            }
        } else {
            // The weights are converted because the half-precision dot product wants halves on
            // both sides. They sit behind the Mup floats of S, where M halves take up only M/2
            // floats.
            ggml_v2_fp16_t * S16 = (ggml_v2_fp16_t *) (S + Mup);
            for (int64_t i = 0; i < M; i++) {
                S16[i] = GGML_V2_FP32_TO_FP16(S[i]);
            }
            // The choice is made on D this time, since the loop now steps over the D rows of v and
            // not over the keys.
            if (D % GGML_V2_VEC_DOT_UNROLL != 0) {
                for (int64_t ic = 0; ic < D; ic++) {
                    ggml_v2_vec_dot_f16((int) M, out + ic, (const ggml_v2_fp16_t *) (vplane + ic*v->nb[1]), S16);
                }
            } else {
                for (int64_t ic = 0; ic < D; ic += GGML_V2_VEC_DOT_UNROLL) {
                    ggml_v2_vec_dot_f16_unroll((int) M, v->nb[1], out + ic, vplane + ic*v->nb[1], S16);
                }
            }
        }
    }
}

void ggml_v2_compute_forward_flash_attn_f32(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * q,
                                            const struct ggml_v2_tensor * k, const struct ggml_v2_tensor * v,
                                            const bool masked, struct ggml_v2_tensor * dst) {
    ggml_v2_flash_attn<false>(params, q, k, v, masked, dst);
}

void ggml_v2_compute_forward_flash_attn_f16(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * q,
                                            const struct ggml_v2_tensor * k, const struct ggml_v2_tensor * v,
                                            const bool masked, struct ggml_v2_tensor * dst) {
    ggml_v2_flash_attn<true>(params, q, k, v, masked, dst);
}

// Computes each output row as c0*gelu(b0*a + b1) + c1, with a's row as input, M hidden values in
// between and D values out. The matrices are stored so that each result is a dot product with one
// of their rows: b0 has M rows of length D, c0 has D rows of length M.
void ggml_v2_compute_forward_flash_ff_f16(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * a,
                                          const struct ggml_v2_tensor * b0, const struct ggml_v2_tensor * b1,
                                          const struct ggml_v2_tensor * c0, const struct ggml_v2_tensor * c1,
                                          struct ggml_v2_tensor * dst) {
    const int64_t nea0 = a->ne[0], nea1 = a->ne[1], nea2 = a->ne[2], nea3 = a->ne[3];
    const int64_t neb00 = b0->ne[0], neb01 = b0->ne[1];
    const int64_t neb10 = b1->ne[0], neb11 = b1->ne[1];
    const int64_t nec00 = c0->ne[0], nec01 = c0->ne[1];
    const int64_t nec10 = c1->ne[0], nec11 = c1->ne[1];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2];
    const size_t nba0 = a->nb[0], nbb00 = b0->nb[0], nbb10 = b1->nb[0], nbc00 = c0->nb[0], nbc10 = c1->nb[0];
    const size_t nb0 = dst->nb[0], nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];

    const int64_t D = nea0;
    const int64_t M = neb01;

    GGML_V2_ASSERT(ne0 == nea0);
    GGML_V2_ASSERT(ne1 == nea1);
    GGML_V2_ASSERT(ne2 == nea2);
    GGML_V2_ASSERT(nba0 == sizeof(ggml_v2_fp16_t));
    GGML_V2_ASSERT(nbb00 == sizeof(ggml_v2_fp16_t));
    // The weights are halves because they feed the half-precision dot product; the biases are
    // floats because they are added to float results.
    GGML_V2_ASSERT(nbb10 == sizeof(float));
    GGML_V2_ASSERT(nbc00 == sizeof(ggml_v2_fp16_t));
    GGML_V2_ASSERT(nbc10 == sizeof(float));
    GGML_V2_ASSERT(neb00 == D);
    GGML_V2_ASSERT(neb10 == M);
    GGML_V2_ASSERT(neb11 == 1);
    GGML_V2_ASSERT(nec00 == M);
    GGML_V2_ASSERT(nec01 == D);
    GGML_V2_ASSERT(nec10 == D);
    GGML_V2_ASSERT(nec11 == 1);
    GGML_V2_ASSERT(nb0 == sizeof(float));
    GGML_V2_ASSERT(nb0 <= nb1);
    GGML_V2_ASSERT(nb1 <= nb2);
    GGML_V2_ASSERT(nb2 <= nb3);

    if (params->type != GGML_V2_TASK_COMPUTE) {
        return;
    }

    int64_t ir0, ir1;
    ggml_v2_block_rows(nea1*nea2*nea3, params->ith, params->nth, &ir0, &ir1);

    // With M = 256, task 2 starts at float 2*(512 + 16) = 1056. The halves at S + M need M/2
    // floats of the second M, so they cannot reach the next task's stretch.
    float * S = (float *) params->wdata + params->ith*(2*M + 16);
    ggml_v2_fp16_t * S16 = (ggml_v2_fp16_t *) (S + M);
    const float * bias1 = (const float *) b1->data;
    const float * bias2 = (const float *) c1->data;

    for (int64_t ir = ir0; ir < ir1; ir++) {
        const int64_t ia3 = ir/(nea2*nea1);
        const int64_t ia2 = (ir - ia3*nea2*nea1)/nea1;
        const int64_t ia1 = ir - ia3*nea2*nea1 - ia2*nea1;

        const ggml_v2_fp16_t * arow =
            (const ggml_v2_fp16_t *) ((const char *) a->data + ia1*a->nb[1] + ia2*a->nb[2] + ia3*a->nb[3]);
        // The weights follow the input's plane, while each bias is a single row reused for all
        // planes.
        const char * b0plane = (const char *) b0->data + ia2*b0->nb[2] + ia3*b0->nb[3];
        for (int64_t ic = 0; ic < M; ic++) {
            ggml_v2_vec_dot_f16((int) D, S + ic, (const ggml_v2_fp16_t *) (b0plane + ic*b0->nb[1]), arow);
        }
        for (int64_t i = 0; i < M; i++) {
            S[i] += bias1[i];
        }
        for (int64_t i = 0; i < M; i++) {
            // The table entry is stored as it is, without going back to float, because the second
            // product takes halves. The bias has to be in S by now, as it belongs inside the
            // activation.
            S16[i] = ggml_v2_table_gelu_f16[GGML_V2_FP32_TO_FP16(S[i])];
        }

        float * out = (float *) ((char *) dst->data + ia1*nb1 + ia2*nb2 + ia3*nb3);
        const char * c0plane = (const char *) c0->data + ia2*c0->nb[2] + ia3*c0->nb[3];
        for (int64_t ic = 0; ic < D; ic++) {
            ggml_v2_vec_dot_f16((int) M, out + ic, (const ggml_v2_fp16_t *) (c0plane + ic*c0->nb[1]), S16);
        }
        // Adds to what the dot products just stored, so this has to follow the loop above.
        for (int64_t i = 0; i < D; i++) {
            out[i] += bias2[i];
        }
    }
}
