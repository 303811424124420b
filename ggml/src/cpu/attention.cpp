// Fused attention (FLASH_ATTN), the fused feed-forward block (FLASH_FF) and
// the attention gradient (FLASH_ATTN_BACK). Each works one query row (or one
// key head) at a time with a per-thread score row in the work buffer, so no
// M x N attention matrix is ever built.

#include "cpu/cpu-impl.h"
#include "cpu/vec.h"
#include "simd/reduce.h"

#include <math.h>
#include <string.h>

// Floats between the scratch rows of two threads: one 64-byte cache line.
#define ATTN_LINE_F32 16

// ---------------------------------------------------------------------------
// Row primitives

// s[r] = dot(row r of x, y) for the rows x and x + xs bytes, reading y once;
// each is ggml_vec_dot_f16 of its row bit for bit.
static void attn_vec_dot_f16_unroll(int n, size_t xs, float * s, const void * xv, const ggml_fp16_t * y) {
    // The second row is found by a byte offset, hence the char cast before xs is added.
    const ggml_fp16_t * x[2] = { (const ggml_fp16_t *) xv, (const ggml_fp16_t *) ((const char *) xv + xs) };
    // np is the part handled in blocks of 32: n = 70 gives 64 and leaves 6 for the scalar tail.
    // The test on n matters for negative values, where the mask alone would give a negative np and
    // the tail would start before the rows.
    const int np = n > 0 ? (n & ~31) : 0;

    // Four separate accumulators per row. Merging them or changing the block size would change the
    // order of the additions, and so the low bits of the result.
    simd_f32x8 acc[2][4];
    for (int r = 0; r < 2; ++r) {
        for (int k = 0; k < 4; ++k) acc[r][k] = simd_zero();
    }
    for (int i = 0; i < np; i += 32) {
        for (int k = 0; k < 4; ++k) {
            // One load of y serves both rows, which is what pairing them saves.
            const simd_f32x8 vy = simd_load_f16(y + i + 8 * k);
            for (int r = 0; r < 2; ++r) {
                acc[r][k] = simd_fma(simd_load_f16(x[r] + i + 8 * k), vy, acc[r][k]);
            }
        }
    }
    for (int r = 0; r < 2; ++r) {
        double sum = np > 0 ? (double) simd_reduce4x8(acc[r]) : 0.0;
        for (int i = np; i < n; ++i) {
            // The product is rounded in single precision and only then widened. Widening the
            // factors first would give different bits.
            sum += (double) (GGML_FP16_TO_FP32(x[r][i]) * GGML_FP16_TO_FP32(y[i]));
        }
        s[r] = (float) sum;
    }
}

// Only a cast: the row must hold floats lying next to each other, which callers establish by
// asserting nb[0].
static inline const float * attn_row_f32(const struct ggml_tensor * t, int64_t i1, int64_t i2, int64_t i3) {
    return (const float *) ggml_row_ptr(t, i1, i2, i3);
}

static inline const ggml_fp16_t * attn_row_f16(const struct ggml_tensor * t, int64_t i1, int64_t i2, int64_t i3) {
    return (const ggml_fp16_t *) ggml_row_ptr(t, i1, i2, i3);
}

// sum = ((p0 + 0) + p1 + p2) + p3 over four partial sums kept by position
// within groups of four; S[c] == -inf becomes 0.
static inline double attn_softmax_sum(float * dstrow, const float * S, int64_t n_used, int64_t Mup, float max, bool table_exp) {
    // Partial sum j collects the scores whose index is j modulo 4, in double precision.
    double sump[4] = { 0.0, 0.0, 0.0, 0.0 };
    for (int64_t i = 0; i < Mup; i += 4) {
        for (int j = 0; j < 4; ++j) {
            // Slots from n_used on are neither read nor written, so padding up to Mup keeps
            // whatever it held. With n_used = 10 and Mup = 12, the last group handles indices 8
            // and 9 and stops.
            if (i + j >= n_used) break;
            const float s = S[i + j];
            // A masked score adds nothing to the sum and gets weight exactly 0. Each slot is read
            // before it is written, so dstrow may be S itself.
            if (s == -INFINITY) {
                dstrow[i + j] = 0.0f;
                continue;
            }
            float val;
            if (table_exp) {
                // s - max is rounded to half precision and its bit pattern is the table index. The
                // largest score gives 0 and looks up exp(0) = 1.
                const ggml_fp16_t h = GGML_FP32_TO_FP16(s - max);
                val = GGML_FP16_TO_FP32(ggml_table_exp_f16[h]);
            } else {
                val = expf(s - max);
            }
            sump[j] += (double) val;
            dstrow[i + j] = val;
        }
    }
    double sum = 0.0;
    for (int j = 0; j < 4; ++j) sum += sump[j];
    return sum;
}

// w[c] = softmax of the first n scores S[c] (w may be S); S[c] == -inf gives 0.
static inline void attn_softmax(float * w, const float * S, int64_t n, int64_t Mup, bool table_exp) {
    // Subtracting the maximum keeps the exponentials at or below 1, so they can't overflow, and
    // leaves the ratios unchanged. Scores {1, 2} become {0.368, 1}, their sum is 1.368 and the
    // weights are about {0.269, 0.731}. At least one score must be finite, since otherwise the sum
    // is 0 and the division has no usable result.
    float max = -INFINITY;
    ggml_vec_max_f32((int) n, &max, S);
    const double sum = attn_softmax_sum(w, S, n, Mup, max, table_exp);
    ggml_vec_scale_f32((int) n, w, (float) (1.0 / sum));
}

// S[c] = scale*dot(key row c, qrow) for c < E, -inf for E <= c < Mup; the key
// rows are those of plane (ik2, ik3) of the F32 tensor k.
static inline void attn_scores_f32(float * S, const float * qrow, const struct ggml_tensor * k, int64_t ik2, int64_t ik3,
                                   int64_t D, int64_t E, int64_t M, int64_t Mup, float scale) {
    for (int64_t i = M; i < Mup; i++) S[i] = -INFINITY;
    // Keys from E on are hidden from this query, so their dot products are never computed. The
    // last loop below marks them with -inf instead.
    for (int64_t ic = 0; ic < E; ++ic) {
        ggml_vec_dot_f32((int) D, S + ic, attn_row_f32(k, ic, ik2, ik3), qrow);
    }
    ggml_vec_scale_f32((int) E, S, scale);
    for (int64_t i = E; i < M; i++) S[i] = -INFINITY;
}

// s[r] = dot(x row r, y) over n F16 values for the nr rows x + r*xs bytes,
// two rows at a time when nr is even.
static inline void attn_dot_rows_f16(int64_t nr, int n, const void * x, size_t xs, float * s, const ggml_fp16_t * y) {
    // With an odd count the pairwise loop would read one row past the end, so every row is then
    // done singly: 7 rows take seven calls, 8 rows take four. The results are written to
    // consecutive floats, so s must be a packed row.
    if (nr % 2 != 0) {
        for (int64_t r = 0; r < nr; ++r) {
            ggml_vec_dot_f16(n, s + r, (const ggml_fp16_t *) ((const char *) x + r * xs), y);
        }
    } else {
        for (int64_t r = 0; r < nr; r += 2) {
            attn_vec_dot_f16_unroll(n, xs, s + r, (const char *) x + r * xs, y);
        }
    }
}

// ---------------------------------------------------------------------------
// FLASH_ATTN

struct attn_shape {
    // Filled by attn_check: D is the length of a query row, N the number of query rows, M the
    // number of key rows, P = M - N the keys in excess of the queries, and Mup is M rounded up to
    // a multiple of 4. With 4 queries and 10 keys, P = 6, M = 10 and Mup = 12.
    int64_t D, N, M, P, Mup;
};

// Both kernels call this before they look at the task phase, so a bad shape stops the program in
// whichever phase comes first. es is the element size expected of q, k and v; dst is held to float
// in both cases.
static struct attn_shape attn_check(const struct ggml_tensor * q, const struct ggml_tensor * k, const struct ggml_tensor * v,
                                    const struct ggml_tensor * dst, size_t es) {
    const int64_t D = q->ne[0];
    const int64_t N = q->ne[1];
    const int64_t P = k->ne[1] - N;
    const int64_t M = P + N;

    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1];
    const size_t nbq0 = q->nb[0], nbk0 = k->nb[0], nbv0 = v->nb[0];
    const int64_t nek0 = k->ne[0], nev1 = v->ne[1];
    const size_t nb0 = dst->nb[0], nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];

    GGML_ASSERT(ne0 == D);
    GGML_ASSERT(ne1 == N);
    // There must be at least as many keys as queries, otherwise the causal limit P + iq1 + 1 would
    // start at or below 0.
    GGML_ASSERT(P >= 0);
    if (es == sizeof(ggml_fp16_t)) {
        GGML_ASSERT(nbq0 == sizeof(ggml_fp16_t));
        GGML_ASSERT(nbk0 == sizeof(ggml_fp16_t));
        GGML_ASSERT(nbv0 == sizeof(ggml_fp16_t));
    } else {
        GGML_ASSERT(nbq0 == sizeof(float));
        GGML_ASSERT(nbk0 == sizeof(float));
        GGML_ASSERT(nbv0 == sizeof(float));
    }
    GGML_ASSERT(nek0 == D);
    // Values are stored transposed: one row per output feature, running over the keys. An output
    // element is therefore a single dot product of a value row with the weights.
    GGML_ASSERT(nev1 == D);
    GGML_ASSERT(nb0 == sizeof(float));
    // Ascending strides rule out a permuted dst, whose rows would not be contiguous.
    GGML_ASSERT(nb0 <= nb1);
    GGML_ASSERT(nb1 <= nb2);
    GGML_ASSERT(nb2 <= nb3);
    // key and value rows are read at the query's batch index
    GGML_ASSERT(k->ne[3] == q->ne[3]);
    GGML_ASSERT(v->ne[3] == q->ne[3]);

    struct attn_shape s = { D, N, M, P, GGML_PAD(M, 4) };
    return s;
}

// Query rows [*ir0, *ir1) of the thread, counted over all of q's planes.
static inline void attn_query_rows(const struct ggml_compute_params * params, const struct ggml_tensor * q, int * ir0, int * ir1) {
    // Each thread writes only the dst rows that match its own query rows, so the output needs no
    // locking.
    const int nr = (int) (q->ne[1] * q->ne[2] * q->ne[3]);
    ggml_thread_rows(nr, params->ith, params->nth, ir0, ir1);
}

static void ggml_compute_forward_flash_attn_f32(const struct ggml_compute_params * params, const struct ggml_tensor * q,
                                                const struct ggml_tensor * k, const struct ggml_tensor * v, bool masked,
                                                struct ggml_tensor * dst) {
    const struct attn_shape sh = attn_check(q, k, v, dst, sizeof(float));
    // a value row shorter than the key count would be read past its end
    GGML_ASSERT(v->ne[0] >= sh.M);
    // Only the compute phase does work here; dst is overwritten, not accumulated, so nothing has
    // to be cleared beforehand.
    if (params->type != GGML_TASK_COMPUTE) {
        return;
    }
    const int64_t D = sh.D, M = sh.M, P = sh.P, Mup = sh.Mup;
    const int64_t neq1 = q->ne[1], neq2 = q->ne[2];
    const float scale = 1.0f / sqrtf((float) D);

    int ir0, ir1;
    attn_query_rows(params, q, &ir0, &ir1);

    // The last thread needs its offset plus one row of Mup floats, with no gap after it. For ith =
    // 1 and Mup = 12 that is 28 + 12 = 40 floats.
    GGML_ASSERT(params->wsize >= sizeof(float) * (size_t) (params->ith * (Mup + ATTN_LINE_F32) + Mup));
    float * S = (float *) params->wdata + params->ith * (Mup + ATTN_LINE_F32);

    for (int ir = ir0; ir < ir1; ++ir) {
        int64_t iq1, iq2, iq3;
        ggml_row_index(ir, neq1, neq2, &iq1, &iq2, &iq3);

        // With a causal mask, query iq1 sees the P earlier keys and those up to its own position.
        // For P = 6 and M = 10, query 0 sees 7 keys and query 3 sees all 10.
        const int64_t E   = masked ? P + iq1 + 1 : M;
        // Planes of k and v are reused in turn when q has more of them: with 2 key planes, query
        // plane 5 reads key plane 1.
        const int64_t ik2 = iq2 % k->ne[2];
        const int64_t iv2 = iq2 % v->ne[2];

        attn_scores_f32(S, attn_row_f32(q, iq1, iq2, iq3), k, ik2, iq3, D, E, M, Mup, scale);
        // Only the first E scores become weights. The rest of S still holds -inf, so the dot
        // products below must stop at E too, or the output would be spoiled.
        attn_softmax(S, S, E, Mup, false);

        float * out = (float *) ggml_row_ptr(dst, iq1, iq2, iq3);
        for (int64_t ic = 0; ic < D; ++ic) {
            ggml_vec_dot_f32((int) E, (float *) ((char *) out + ic * dst->nb[0]), attn_row_f32(v, ic, iv2, iq3), S);
        }
    }
}

// Unlike the F32 path, this one scores every key and hides the masked ones afterwards. Their
// weights come out as 0, which lets the value dot products run over whole rows.
static void ggml_compute_forward_flash_attn_f16(const struct ggml_compute_params * params, const struct ggml_tensor * q,
                                                const struct ggml_tensor * k, const struct ggml_tensor * v, bool masked,
                                                struct ggml_tensor * dst) {
    const struct attn_shape sh = attn_check(q, k, v, dst, sizeof(ggml_fp16_t));
    // the output dot products run over a whole value row against the M scores
    GGML_ASSERT(v->ne[0] == sh.M);
    if (params->type != GGML_TASK_COMPUTE) {
        return;
    }
    const int64_t D = sh.D, M = sh.M, P = sh.P, Mup = sh.Mup;
    const int64_t neq1 = q->ne[1], neq2 = q->ne[2];
    const float scale = 1.0f / sqrtf((float) D);

    int ir0, ir1;
    attn_query_rows(params, q, &ir0, &ir1);

    GGML_ASSERT(params->wsize >= sizeof(float) * (size_t) (params->ith * (2 * Mup + ATTN_LINE_F32) + 2 * Mup));
    float * S = (float *) params->wdata + params->ith * (2 * Mup + ATTN_LINE_F32);
    // The second half of the thread's 2 * Mup floats holds the weights in half precision; they
    // fill only half of that space.
    ggml_fp16_t * S16 = (ggml_fp16_t *) (S + Mup);

    for (int ir = ir0; ir < ir1; ++ir) {
        int64_t iq1, iq2, iq3;
        ggml_row_index(ir, neq1, neq2, &iq1, &iq2, &iq3);

        for (int64_t i = M; i < Mup; i++) S[i] = -INFINITY;

        const int64_t ik2 = iq2 % k->ne[2];
        const int64_t iv2 = iq2 % v->ne[2];
        const ggml_fp16_t * qrow = attn_row_f16(q, iq1, iq2, iq3);

        // Rows are stepped by k->nb[1] from the first key row, so keys need not be packed from row
        // to row.
        attn_dot_rows_f16(M, (int) D, attn_row_f16(k, 0, ik2, iq3), k->nb[1], S, qrow);
        ggml_vec_scale_f32((int) M, S, scale);
        // Has to follow the dot products, which write all M scores and would undo the mask.
        if (masked) {
            for (int64_t i = P + iq1 + 1; i < M; i++) S[i] = -INFINITY;
        }

        // Covers all M keys, so masked entries turn from -inf into 0. The exponentials come from
        // ggml_table_exp_f16, which ggml_init_tables must have filled.
        attn_softmax(S, S, M, Mup, true);

        // The value rows are F16 and the dot product takes both operands in that format.
        for (int64_t i = 0; i < M; i++) S16[i] = GGML_FP32_TO_FP16(S[i]);

        float * out = (float *) ggml_row_ptr(dst, iq1, iq2, iq3);
        // The D results are written as consecutive floats, which relies on the check that dst's
        // nb[0] is sizeof(float).
        attn_dot_rows_f16(D, (int) v->ne[0], attn_row_f16(v, 0, iv2, iq3), v->nb[1], out, S16);
    }
}

// The type of q alone picks the kernel; k and v are then held to the matching element size by the
// asserts in attn_check.
void ggml_compute_forward_flash_attn(const struct ggml_compute_params * params, const struct ggml_tensor * q,
                                     const struct ggml_tensor * k, const struct ggml_tensor * v, bool masked,
                                     struct ggml_tensor * dst) {
    switch (q->type) {
        case GGML_TYPE_F32: ggml_compute_forward_flash_attn_f32(params, q, k, v, masked, dst); break;
        case GGML_TYPE_F16: ggml_compute_forward_flash_attn_f16(params, q, k, v, masked, dst); break;
        default: GGML_ASSERT(false);
    }
}

// ---------------------------------------------------------------------------
// FLASH_FF

static void ggml_compute_forward_flash_ff_f16(const struct ggml_compute_params * params, const struct ggml_tensor * a,
                                              const struct ggml_tensor * b0, const struct ggml_tensor * b1,
                                              const struct ggml_tensor * c0, const struct ggml_tensor * c1,
                                              struct ggml_tensor * dst) {
    const int64_t nea0 = a->ne[0], nea1 = a->ne[1], nea2 = a->ne[2], nea3 = a->ne[3];
    const int64_t neb00 = b0->ne[0], neb01 = b0->ne[1];
    const int64_t neb10 = b1->ne[0], neb11 = b1->ne[1];
    const int64_t nec00 = c0->ne[0], nec01 = c0->ne[1];
    const int64_t nec10 = c1->ne[0], nec11 = c1->ne[1];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2];
    const size_t nba0 = a->nb[0], nbb00 = b0->nb[0], nbb10 = b1->nb[0], nbc00 = c0->nb[0], nbc10 = c1->nb[0];
    const size_t nb0 = dst->nb[0], nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];

    // D is the width of the input and output rows, M the width of the layer between them. b0 takes
    // D values to M, c0 takes M values back to D.
    const int64_t D = nea0;
    const int64_t M = neb01;

    GGML_ASSERT(ne0 == nea0);
    GGML_ASSERT(ne1 == nea1);
    GGML_ASSERT(ne2 == nea2);
    GGML_ASSERT(nba0 == sizeof(ggml_fp16_t));
    GGML_ASSERT(nbb00 == sizeof(ggml_fp16_t));
    GGML_ASSERT(nbb10 == sizeof(float));
    GGML_ASSERT(nbc00 == sizeof(ggml_fp16_t));
    GGML_ASSERT(nbc10 == sizeof(float));
    GGML_ASSERT(neb00 == D);
    // b1 and c1 are single bias rows, added to every row, so their lengths must match the outputs
    // of b0 and c0.
    GGML_ASSERT(neb10 == M);
    GGML_ASSERT(neb11 == 1);
    GGML_ASSERT(nec00 == M);
    GGML_ASSERT(nec01 == D);
    GGML_ASSERT(nec10 == D);
    GGML_ASSERT(nec11 == 1);
    GGML_ASSERT(nb0 == sizeof(float));
    GGML_ASSERT(nb0 <= nb1);
    GGML_ASSERT(nb1 <= nb2);
    GGML_ASSERT(nb2 <= nb3);
    // the weight rows are read at a's own indices in dimensions 2 and 3
    GGML_ASSERT(b0->ne[2] == nea2 && b0->ne[3] == nea3);
    GGML_ASSERT(c0->ne[2] == nea2 && c0->ne[3] == nea3);
    GGML_ASSERT(a->type == GGML_TYPE_F16 && c0->type == GGML_TYPE_F16);
    GGML_ASSERT(b1->type == GGML_TYPE_F32 && c1->type == GGML_TYPE_F32);

    if (params->type != GGML_TASK_COMPUTE) {
        return;
    }

    const int nr = (int) (nea1 * nea2 * nea3);
    int ir0, ir1;
    ggml_thread_rows(nr, params->ith, params->nth, &ir0, &ir1);

    GGML_ASSERT(params->wsize >= sizeof(float) * (size_t) (params->ith * (2 * M + ATTN_LINE_F32) + 2 * M));
    // Each thread has M floats for the sums and as much again for the activations, then the gap of
    // one cache line. With M = 32, thread 1 starts 80 floats in.
    float * S = (float *) params->wdata + params->ith * (2 * M + ATTN_LINE_F32);
    ggml_fp16_t * S16 = (ggml_fp16_t *) (S + M);
    const float * bias0 = (const float *) b1->data;
    const float * bias1 = (const float *) c1->data;

    for (int ir = ir0; ir < ir1; ++ir) {
        int64_t ia1, ia2, ia3;
        ggml_row_index(ir, nea1, nea2, &ia1, &ia2, &ia3);

        const ggml_fp16_t * arow = attn_row_f16(a, ia1, ia2, ia3);
        for (int64_t ic = 0; ic < M; ++ic) {
            ggml_vec_dot_f16((int) D, S + ic, attn_row_f16(b0, ic, ia2, ia3), arow);
        }
        // Adds the bias in place and must precede the activation, which is not linear.
        ggml_vec_add_f32((int) M, S, S, bias0);

        for (int64_t i = 0; i < M; i++) {
            // The sum is rounded to half precision and its bit pattern indexes the GELU table. The
            // entry is already in half precision, so it goes straight into the dot product with
            // c0.
            S16[i] = ggml_table_gelu_f16[GGML_FP32_TO_FP16(S[i])];
        }

        float * out = (float *) ggml_row_ptr(dst, ia1, ia2, ia3);
        for (int64_t ic = 0; ic < D; ++ic) {
            ggml_vec_dot_f16((int) M, (float *) ((char *) out + ic * nb0), attn_row_f16(c0, ic, ia2, ia3), S16);
        }
        // The second bias is added to the finished row; no activation follows it.
        ggml_vec_add_f32((int) D, out, out, bias1);
    }
}

void ggml_compute_forward_flash_ff(const struct ggml_compute_params * params, const struct ggml_tensor * a,
                                   const struct ggml_tensor * b0, const struct ggml_tensor * b1,
                                   const struct ggml_tensor * c0, const struct ggml_tensor * c1,
                                   struct ggml_tensor * dst) {
    switch (b0->type) {
        case GGML_TYPE_F16: ggml_compute_forward_flash_ff_f16(params, a, b0, b1, c0, c1, dst); break;
        default: GGML_ASSERT(false);
    }
}

// ---------------------------------------------------------------------------
// FLASH_ATTN_BACK

static void ggml_compute_forward_flash_attn_back_f32(const struct ggml_compute_params * params, const struct ggml_tensor * q,
                                                     const struct ggml_tensor * k, const struct ggml_tensor * v,
                                                     const struct ggml_tensor * d, bool masked, struct ggml_tensor * dst) {
    const int64_t neq0 = q->ne[0], neq1 = q->ne[1], neq2 = q->ne[2];
    const int64_t nek0 = k->ne[0], nek1 = k->ne[1], nek2 = k->ne[2], nek3 = k->ne[3];
    const int64_t nev0 = v->ne[0], nev1 = v->ne[1], nev2 = v->ne[2];
    const int64_t ned0 = d->ne[0], ned1 = d->ne[1];
    const size_t nbq0 = q->nb[0], nbk0 = k->nb[0], nbv0 = v->nb[0];
    const size_t nb0 = dst->nb[0], nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];

    const int64_t D = neq0;
    const int64_t N = neq1;
    const int64_t P = nek1 - N;
    const int64_t M = P + N;
    const int64_t Mup  = GGML_PAD(M, 4);
    // One length serves both scratch rows S and SM: the larger of D and Mup.
    const int64_t mxDM = D > Mup ? D : Mup;

    GGML_ASSERT(P >= 0);
    GGML_ASSERT(nbq0 == sizeof(float));
    GGML_ASSERT(nbk0 == sizeof(float));
    GGML_ASSERT(nbv0 == sizeof(float));
    GGML_ASSERT(nek0 == D);
    GGML_ASSERT(nev1 == D);
    GGML_ASSERT(ned0 == D);
    GGML_ASSERT(ned1 == N);
    GGML_ASSERT(nb0 == sizeof(float));
    GGML_ASSERT(nb0 <= nb1);
    GGML_ASSERT(nb1 <= nb2);
    GGML_ASSERT(nb2 <= nb3);

    // Gradients are added up during the compute phase, so the result has to start at zero. One
    // thread clears it here, before the compute phase begins to add.
    if (params->type == GGML_TASK_INIT) {
        if (params->ith == 0) {
            memset(dst->data, 0, nb0 * dst->ne[0] * dst->ne[1] * dst->ne[2] * dst->ne[3]);
        }
        return;
    }
    if (params->type == GGML_TASK_FINALIZE) {
        return;
    }

    const enum ggml_type result_type = dst->type;
    // With a block size of 1 the type size is the size of one element, as the offsets below
    // assume.
    GGML_ASSERT(ggml_blck_size(result_type) == 1);
    const size_t tsize = ggml_type_size(result_type);

    // The result holds three gradients one after the other, for q, k and v, each start being
    // aligned. With an alignment of 16, a q of 15 floats takes 60 bytes and the gradient of k
    // starts at byte 64. Whoever reads the result must compute the same offsets.
    const size_t offs_k = GGML_PAD((size_t) ggml_nelements(q) * tsize, GGML_MEM_ALIGN);
    const size_t offs_v = offs_k + GGML_PAD((size_t) ggml_nelements(k) * tsize, GGML_MEM_ALIGN);
    // the three regions must lie inside the result
    GGML_ASSERT(offs_v + (size_t) ggml_nelements(v) * tsize <= ggml_nbytes(dst));

    char * grad_q = (char *) dst->data;
    char * grad_k = grad_q + offs_k;
    char * grad_v = grad_q + offs_v;

    // The gradients are packed, so their strides come from the shapes and not from the nb of q, k
    // or v, which may contain gaps.
    const size_t nbgq1 = nb0 * neq0, nbgq2 = nbgq1 * neq1, nbgq3 = nbgq2 * neq2;
    const size_t nbgk1 = nb0 * nek0, nbgk2 = nbgk1 * nek1, nbgk3 = nbgk2 * nek2;
    const size_t nbgv1 = nb0 * nev0, nbgv2 = nbgv1 * nev1, nbgv3 = nbgv2 * nev2;

    // Work is split by key plane, not by query row. Several query rows add to the same key and
    // value gradients, so one thread must own a whole plane or the sums would race.
    const int nr = (int) (nek2 * nek3);
    int ir0, ir1;
    ggml_thread_rows(nr, params->ith, params->nth, &ir0, &ir1);

    const float scale = 1.0f / sqrtf((float) D);

    GGML_ASSERT(params->wsize >= sizeof(float) * (size_t) (2 * params->ith * (mxDM + ATTN_LINE_F32) + 2 * mxDM + ATTN_LINE_F32));
    // Two rows per thread, each followed by a one-line gap. For mxDM = 64, thread 1 has S at float
    // 160 and SM at 240, and needs 304 floats in total, as asserted above.
    float * S  = (float *) params->wdata + 2 * params->ith * (mxDM + ATTN_LINE_F32);
    float * SM = S + mxDM + ATTN_LINE_F32;

    for (int ir = ir0; ir < ir1; ++ir) {
        const int64_t ik3 = ir / nek2;
        const int64_t ik2 = ir - ik3 * nek2;
        const int64_t iq3 = ik3;

        // Visits the query planes that the forward pass maps to this key plane by iq2 % nek2. With
        // 2 key planes, plane 1 serves query planes 1, 3, 5 and 7 out of 8.
        for (int64_t iq2 = ik2; iq2 < neq2; iq2 += nek2) {
            for (int64_t iq1 = 0; iq1 < neq1; ++iq1) {
                const float * qrow = attn_row_f32(q, iq1, iq2, iq3);
                // Kept as a byte pointer because the element stride of d is not asserted; its
                // values are read through d->nb[0].
                const char * drow = ggml_row_ptr(d, iq1, iq2, iq3);
                const int64_t E = masked ? P + iq1 + 1 : M;

                attn_scores_f32(S, qrow, k, ik2, ik3, D, E, M, Mup, scale);
                // The weights go to SM and must stay intact to the end of this row: the softmax
                // step and the gradient of v both need them, while S is reused for the gradient.
                attn_softmax(SM, S, E, Mup, false);

                // gradient of the scores through V
                for (int64_t i = 0; i < E; i++) S[i] = 0.0f;
                for (int64_t ic = 0; ic < D; ++ic) {
                    const float dv = *(const float *) (drow + ic * d->nb[0]);
                    // After the loop, S[c] is the sum over ic of d[ic] * v[ic][c], the gradient
                    // with respect to weight c.
                    ggml_vec_mad_f32((int) E, S, attn_row_f32(v, ic, ik2, ik3), dv);
                }

                // through the softmax, then the scale
                float dot = 0.0f;
                // The softmax gradient is w[c] * (g[c] - sum of w * g), which needs no E x E
                // Jacobian. With weights {0.25, 0.75} and g = {1, 3}, the sum is 2.5, the
                // differences are {-1.5, 0.5} and the result is {-0.375, 0.375}. The dot product
                // must be taken before S is changed.
                ggml_vec_dot_f32((int) E, &dot, SM, S);
                for (int64_t i = 0; i < M; i++) S[i] -= dot;
                ggml_vec_mul_f32((int) E, S, S, SM);
                // The scores were multiplied by scale on the way forward, so the chain rule
                // multiplies by it once more.
                ggml_vec_scale_f32((int) E, S, scale);

                float * gq = (float *) (grad_q + iq1 * nbgq1 + iq2 * nbgq2 + iq3 * nbgq3);
                // A score is the dot product of query and key, so the gradient of q collects key
                // rows weighted by S, and that of k below collects the query row in the same way.
                // Masked keys from E on receive nothing.
                for (int64_t ic = 0; ic < E; ++ic) {
                    ggml_vec_mad_f32((int) D, gq, attn_row_f32(k, ic, ik2, ik3), S[ic]);
                }
                for (int64_t ic = 0; ic < E; ++ic) {
                    float * gk = (float *) (grad_k + ic * nbgk1 + ik2 * nbgk2 + ik3 * nbgk3);
                    ggml_vec_mad_f32((int) D, gk, qrow, S[ic]);
                }
                // Each output is a value row times the weights, so element c of value row ic gains
                // d[ic] * SM[c]. This uses the weights, not the score gradient in S.
                for (int64_t ic = 0; ic < D; ++ic) {
                    const float dv = *(const float *) (drow + ic * d->nb[0]);
                    float * gv = (float *) (grad_v + ic * nbgv1 + ik2 * nbgv2 + ik3 * nbgv3);
                    ggml_vec_mad_f32((int) E, gv, SM, dv);
                }
            }
        }
    }
}

// Only F32 queries have a gradient kernel; a q of another type ends in the assert.
void ggml_compute_forward_flash_attn_back(const struct ggml_compute_params * params, const struct ggml_tensor * q,
                                          const struct ggml_tensor * k, const struct ggml_tensor * v,
                                          const struct ggml_tensor * d, bool masked, struct ggml_tensor * dst) {
    switch (q->type) {
        case GGML_TYPE_F32: ggml_compute_forward_flash_attn_back_f32(params, q, k, v, d, masked, dst); break;
        default: GGML_ASSERT(false);
    }
}
