// One transformer layer on the CPU, end to end, against a plain double-precision
// computation of the same layer: embedding rows, RMS norm, projections, RoPE,
// causal scaled softmax attention, residual, SiLU-gated feed-forward.

#include "cpu-test-util.h"

#include <math.h>

namespace {

using qv_cpu::at;
using qv_cpu::compute;

// Computes one small layer twice from the same weight tensors and compares the outputs.
// layer_reference works in double with plain loops, using project for the matrix products and
// rope_reference for the rotation. The test builds the same layer as a graph and runs it on one
// and on four threads. Each run must stay near the reference, and the two runs must agree bit for
// bit. D has to equal H*HD, here 4*8 = 32, because a row of D values is cut into heads, and HD
// must be even because rotation works on pairs.
const int D = 32, H = 4, HD = 8, T = 5, V = 11, F = 48;
const float EPS = 1e-5f;

typedef std::vector<std::vector<double>> mat; // [row][col]

// y[t][o] = sum_d w[o][d]*x[t][d], w an F32 tensor of ne0 = in, ne1 = out
mat project(const struct ggml_tensor * w, const mat & x) {
    // The width comes from w, not from x, so the same function serves the square projections, the
    // widening D to F and the way back. Rows of x need at least w->ne[0] entries.
    mat y(x.size(), std::vector<double>(w->ne[1]));
    for (size_t t = 0; t < x.size(); ++t)
        for (int64_t o = 0; o < w->ne[1]; ++o) {
            double s = 0;
            for (int64_t d = 0; d < w->ne[0]; ++d) s += at(w, d, o)*x[t][d];
            y[t][o] = s;
        }
    return y;
}

// Rotates x in place. Pairs are the neighbours 2k and 2k + 1 within a head, and k starts again at
// 0 for each head, so the heads turn by the same angles.
void rope_reference(mat & x, const std::vector<int32_t> & pos) {
    for (int t = 0; t < T; ++t)
        for (int h = 0; h < H; ++h)
            for (int k = 0; k < HD/2; ++k) {
                // With HD = 8 the rates for k = 0 to 3 are 1, 0.1, 0.01 and 0.001. Position 2
                // therefore turns pair 1 by 0.2 radians.
                const double th = pos[t]*pow(10000.0, -2.0*k/HD);
                double & a = x[t][h*HD + 2*k];
                double & b = x[t][h*HD + 2*k + 1];
                // a and b refer into the row itself, so the old values are saved first; otherwise
                // b would be computed from the a that has just been overwritten.
                const double a0 = a, b0 = b;
                a = a0*cos(th) - b0*sin(th);
                b = a0*sin(th) + b0*cos(th);
            }
}

// Returns T rows of D values. The order is normalise, attend, add the input, then feed forward,
// with no second normalisation and no second residual. The graph in the test has the same shape,
// so a change to one needs the same change in the other.
mat layer_reference(const struct ggml_tensor * emb, const std::vector<int32_t> & tok, const std::vector<int32_t> & pos,
                    const struct ggml_tensor * wq, const struct ggml_tensor * wk, const struct ggml_tensor * wv,
                    const struct ggml_tensor * wo, const struct ggml_tensor * wg, const struct ggml_tensor * wu,
                    const struct ggml_tensor * wd) {
    mat x(T, std::vector<double>(D)), n = x;
    for (int t = 0; t < T; ++t) {
        double ss = 0;
        for (int d = 0; d < D; ++d) { x[t][d] = at(emb, d, tok[t]); ss += x[t][d]*x[t][d]; }
        // Needs the complete sum of squares, hence a second loop. EPS is added under the root, to
        // the mean and not to the sum.
        for (int d = 0; d < D; ++d) n[t][d] = x[t][d]/sqrt(ss/D + EPS);
    }
    mat q = project(wq, n), k = project(wk, n), v = project(wv, n);
    rope_reference(q, pos);
    rope_reference(k, pos);

    mat attn(T, std::vector<double>(D, 0.0));
    for (int h = 0; h < H; ++h)
        for (int tq = 0; tq < T; ++tq) {
            std::vector<double> s(T, -INFINITY);
            double max = -INFINITY, sum = 0;
            // A query sees keys up to its own position. Later entries of s keep their minus
            // infinity and are never read.
            for (int tk = 0; tk <= tq; ++tk) {
                double dot = 0;
                for (int d = 0; d < HD; ++d) dot += q[tq][h*HD + d]*k[tk][h*HD + d];
                s[tk] = dot/sqrt((double) HD);
                max = std::max(max, s[tk]);
            }
            // Subtracting the maximum makes the largest exponent 0, so exp cannot overflow, and
            // the ratio used as the weight does not change. Token 0 sees only itself and gets
            // weight 1.
            for (int tk = 0; tk <= tq; ++tk) sum += exp(s[tk] - max);
            for (int tk = 0; tk <= tq; ++tk)
                for (int d = 0; d < HD; ++d) attn[tq][h*HD + d] += exp(s[tk] - max)/sum*v[tk][h*HD + d];
        }
    mat o = project(wo, attn);
    // The residual adds the raw embedding x, not the normalised n.
    for (int t = 0; t < T; ++t)
        for (int d = 0; d < D; ++d) o[t][d] += x[t][d];

    mat g = project(wg, o), u = project(wu, o);
    for (int t = 0; t < T; ++t)
        for (int f = 0; f < F; ++f) g[t][f] = g[t][f]/(1.0 + exp(-g[t][f]))*u[t][f];
    return project(wd, g);
}

class NnLayer : public qv_cpu::Fixture {
protected:
    struct ggml_tensor * weights(int64_t in, int64_t out, uint32_t seed) {
        struct ggml_tensor * w = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, in, out);
        // A sum of in random terms grows with sqrt(in), so dividing by that root keeps the
        // projections at a similar size whatever their width. For in = 32 the range is about
        // ±0.27, for 48 about ±0.22.
        const float r = 1.5f/sqrtf((float) in);
        qv_cpu::fill_uniform(w, seed, -r, r);
        return w;
    }
    struct ggml_tensor * ints(const std::vector<int32_t> & v) {
        struct ggml_tensor * t = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, (int64_t) v.size());
        memcpy(t->data, v.data(), v.size()*sizeof(int32_t));
        return t;
    }
};

TEST_F(NnLayer, OneLayerMatchesTheDoublePrecisionReference) {
    // Token 3 appears twice, so its two queries start from the same embedding and differ only
    // through position and mask. Ids 0 and 10 are the first and last rows of the embedding.
    const std::vector<int32_t> tok = { 3, 0, 10, 3, 7 };
    const std::vector<int32_t> pos = { 0, 1, 2, 3, 4 };
    struct ggml_tensor * emb = weights(D, V, 1);
    // Each matrix has its own seed, so swapping two of them changes the output.
    struct ggml_tensor * wq = weights(D, D, 2), * wk = weights(D, D, 3), * wv = weights(D, D, 4), * wo = weights(D, D, 5);
    struct ggml_tensor * wg = weights(D, F, 6), * wu = weights(D, F, 7), * wd = weights(F, D, 8);
    struct ggml_tensor * tok_t = ints(tok), * pos_t = ints(pos);

    struct ggml_tensor * mask = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, T, T);
    // Rows are queries and columns keys. The mask is added to the scores before the softmax, so 0
    // leaves a score alone and minus infinity gives it weight 0.
    for (int tq = 0; tq < T; ++tq)
        for (int tk = 0; tk < T; ++tk) ((float *) mask->data)[tq*T + tk] = tk <= tq ? 0.0f : -INFINITY;

    struct ggml_tensor * x = ggml_get_rows(ctx, emb, tok_t);
    struct ggml_tensor * n = ggml_rms_norm(ctx, x, EPS);
    // Rotation takes one position per index of the third dimension, so the row is first split into
    // [HD, H, T], with tokens in third place.
    struct ggml_tensor * q = ggml_rope(ctx, ggml_reshape_3d(ctx, ggml_mul_mat(ctx, wq, n), HD, H, T), pos_t, HD, 0, 0);
    struct ggml_tensor * k = ggml_rope(ctx, ggml_reshape_3d(ctx, ggml_mul_mat(ctx, wk, n), HD, H, T), pos_t, HD, 0, 0);
    struct ggml_tensor * v = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, wv, n), HD, H, T);

    // The permutes swap heads and tokens to give [HD, T, H]. The product then sums over HD and
    // leaves keys along ne0 and queries along ne1 for each head, the orientation the mask was
    // built in.
    struct ggml_tensor * kq = ggml_mul_mat(ctx, ggml_permute(ctx, k, 0, 2, 1, 3), ggml_permute(ctx, q, 0, 2, 1, 3)); // [T, T, H]
    struct ggml_tensor * p = ggml_soft_max_ext(ctx, kq, mask, 1.0f/sqrtf((float) HD));
    // Keys move to ne0 because the next product sums over them. ggml_mul_mat does not accept a
    // transposed first operand, so the permuted view is copied into packed form.
    struct ggml_tensor * vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 2, 0, 3)); // [T, HD, H]
    struct ggml_tensor * kqv = ggml_mul_mat(ctx, vt, p);                        // [HD, T, H]
    // Heads return to the second place, [HD, H, T], before the copy, so that each token's heads
    // lie side by side in one row of D, as in attn of the reference.
    struct ggml_tensor * cur = ggml_cont_2d(ctx, ggml_permute(ctx, kqv, 0, 2, 1, 3), D, T);
    struct ggml_tensor * x2 = ggml_add(ctx, x, ggml_mul_mat(ctx, wo, cur));
    struct ggml_tensor * ff = ggml_mul(ctx, ggml_silu(ctx, ggml_mul_mat(ctx, wg, x2)), ggml_mul_mat(ctx, wu, x2));
    struct ggml_tensor * out = ggml_mul_mat(ctx, wd, ff);

    const mat want = layer_reference(emb, tok, pos, wq, wk, wv, wo, wg, wu, wd);
    double scale = 0;
    for (auto & row : want) for (double e : row) scale = std::max(scale, fabs(e));
    // The tolerance below is a fraction of scale, so the largest expected value must be clearly
    // above zero for the comparison to mean anything.
    ASSERT_GT(scale, 0.1);

    std::vector<float> first;
    // The same graph runs twice. None of its operators works in place, so the weights and inputs
    // are unchanged for the second run.
    for (int n_threads : { 1, 4 }) {
        ASSERT_EQ(compute(ctx, out, n_threads), GGML_EXIT_SUCCESS);
        ASSERT_EQ(out->ne[0], D);
        ASSERT_EQ(out->ne[1], T);
        for (int t = 0; t < T; ++t)
            for (int d = 0; d < D; ++d)
                // SiLU and the softmax exponentials pass through half precision
                ASSERT_NEAR(at(out, d, t), want[t][d], 4e-3*scale) << "token " << t << " element " << d << " threads " << n_threads;
        const std::vector<float> got = qv_cpu::values(out);
        if (first.empty()) first = got;
        else EXPECT_EQ(got, first) << "thread counts disagree";
    }
}

} // namespace
