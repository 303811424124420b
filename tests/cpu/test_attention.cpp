// Fused attention against the same attention spelled out as graph ops, its
// gradient against finite differences, and the fused feed-forward block
// against its formula.

#include "cpu-test-util.h"

#include <algorithm>
#include <cmath>

using namespace qv_cpu;

namespace {

class Attention : public Fixture {};

// Initialised by position. Each query head has N rows and each key head M rows, all of width D. H
// has to be a multiple of Hk for the tiling in unfused, and a masked case needs N <= M.
struct Shape {
    int64_t D, N, M, H, Hk, B;
    bool masked;
};

// q: D x N x H x B, k: D x M x Hk x B, v (transposed): M x D x Hk x B.
struct Inputs {
    struct ggml_tensor * q, * k, * v;
};

Inputs make_inputs(struct ggml_context * ctx, const Shape & s, ggml_type type, uint32_t seed) {
    Inputs in;
    in.q = ggml_new_tensor_4d(ctx, type, s.D, s.N, s.H, s.B);
    in.k = ggml_new_tensor_4d(ctx, type, s.D, s.M, s.Hk, s.B);
    in.v = ggml_new_tensor_4d(ctx, type, s.M, s.D, s.Hk, s.B);
    // Consecutive seeds keep q, k and v from being scaled copies of one random sequence.
    fill_uniform(in.q, seed, -1.5f, 1.5f);
    fill_uniform(in.k, seed + 1, -1.5f, 1.5f);
    fill_uniform(in.v, seed + 2, -1.0f, 1.0f);
    return in;
}

// Converts at once instead of adding a graph op, so t must already hold its values when this is
// called. The linear index relies on t being contiguous, which fill_uniform asserts for the
// tensors of make_inputs.
struct ggml_tensor * as_f32(struct ggml_context * ctx, struct ggml_tensor * t) {
    struct ggml_tensor * f = ggml_new_tensor(ctx, GGML_TYPE_F32, GGML_MAX_DIMS, t->ne);
    for (int64_t i = 0; i < ggml_nelements(t); i++) {
        ((float *) f->data)[i] = t->type == GGML_TYPE_F16 ? ggml_fp16_to_fp32(((ggml_fp16_t *) t->data)[i]) : ((float *) t->data)[i];
    }
    return f;
}

// softmax(scale * K q [+ causal mask]) V with matrix products; key and value
// heads are tiled to the query heads, so query head h reads head h mod Hk.
struct ggml_tensor * unfused(struct ggml_context * ctx, const Shape & s, const Inputs & in) {
    struct ggml_tensor * q = as_f32(ctx, in.q);
    // The last argument supplies only the target shape. With H = 8 and Hk = 2 the tiled heads are
    // 0 1 0 1 0 1 0 1.
    struct ggml_tensor * k = ggml_repeat(ctx, as_f32(ctx, in.k), ggml_new_tensor_4d(ctx, GGML_TYPE_F32, s.D, s.M, s.H, s.B));
    struct ggml_tensor * v = ggml_repeat(ctx, as_f32(ctx, in.v), ggml_new_tensor_4d(ctx, GGML_TYPE_F32, s.M, s.D, s.H, s.B));
    struct ggml_tensor * kq = ggml_scale(ctx, ggml_mul_mat(ctx, k, q), 1.0f / sqrtf((float) s.D));
    if (s.masked) {
        // The offset lets query row i see keys 0 to M - N + i. With N = 5 and M = 9, row 0 sees
        // five keys and row 4 sees all nine.
        kq = ggml_diag_mask_inf(ctx, kq, (int) (s.M - s.N));
    }
    // v is stored with the key index first, so the product sums over the M keys and leaves D x N
    // per head and batch.
    return ggml_mul_mat(ctx, v, ggml_soft_max(ctx, kq));
}

// The same in double precision, element by element.
double attention_at(const Shape & s, const Inputs & in, int64_t c, int64_t i1, int64_t h, int64_t b) {
    const int64_t hk = h % s.Hk;
    // Number of keys this row may look at. Stopping the loops here has the same effect as the
    // graph's minus infinity, which gives the later keys a softmax weight of zero.
    const int64_t E = s.masked ? s.M - s.N + i1 + 1 : s.M;
    std::vector<double> w(E);
    double max = -INFINITY, sum = 0, out = 0;
    for (int64_t j = 0; j < E; j++) {
        double dot = 0;
        for (int64_t t = 0; t < s.D; t++) dot += (double) at(in.k, t, j, hk, b) * at(in.q, t, i1, h, b);
        w[j] = dot / std::sqrt((double) s.D);
        max = std::max(max, w[j]);
    }
    // Shifting by the maximum makes the largest exponent 0, so exp cannot overflow and the sum is
    // at least 1. The common factor cancels in the division below.
    for (int64_t j = 0; j < E; j++) sum += (w[j] = std::exp(w[j] - max));
    for (int64_t j = 0; j < E; j++) out += w[j] / sum * at(in.v, j, c, hk, b);
    return out;
}

} // namespace

TEST_F(Attention, FusedAttentionMatchesTheUnfusedGraph) {
    const Shape shapes[] = {
        { 16, 5, 9, 2, 2, 1, false },
        { 16, 5, 9, 2, 2, 1, true },
        { 40, 4, 37, 8, 2, 2, true },   // H = 8 over Hk = 2; blocks of 32 plus a tail
        { 8, 6, 6, 3, 1, 1, true },     // N = M: row 0 sees key 0 only
        { 7, 3, 10, 4, 2, 1, false },   // odd D, even M
        { 33, 2, 7, 2, 1, 2, true },    // odd M
    };
    // The same seed is used for both types, so the F16 inputs are the rounded F32 inputs.
    for (ggml_type type : { GGML_TYPE_F32, GGML_TYPE_F16 }) {
        for (const Shape & s : shapes) {
            const Inputs in = make_inputs(ctx, s, type, 11);
            struct ggml_tensor * fused = ggml_flash_attn(ctx, in.q, in.k, in.v, s.masked);
            struct ggml_tensor * ref = unfused(ctx, s, in);
            // Different thread counts on the two sides, so a fault in dividing the work among
            // threads is not shared by the reference.
            ASSERT_EQ(compute(ctx, fused, 3), GGML_EXIT_SUCCESS);
            ASSERT_EQ(compute(ctx, ref, 1), GGML_EXIT_SUCCESS);
            // the softmax of the graph and the F16 kernel both take exponentials
            // and probabilities through half precision
            const std::vector<float> a = values(fused), b = values(ref);
            ASSERT_EQ(a.size(), b.size());
            for (size_t i = 0; i < a.size(); i++) {
                ASSERT_NEAR(a[i], b[i], 4e-3f) << ggml_type_name(type) << " D " << s.D << " M " << s.M << " H " << s.H << " at " << i;
            }
            // The double-precision reference is held to 1e-5, far below the error that rounding
            // through half precision brings in, so it is applied to F32 alone.
            if (type != GGML_TYPE_F32) continue;
            for (int64_t bb = 0; bb < s.B; bb++)
            for (int64_t h = 0; h < s.H; h++)
            for (int64_t i1 = 0; i1 < s.N; i1++)
            for (int64_t c = 0; c < s.D; c++) {
                ASSERT_NEAR(at(fused, c, i1, h, bb), attention_at(s, in, c, i1, h, bb), 1e-5)
                    << "D " << s.D << " M " << s.M << " H " << s.H << " head " << h << " row " << i1;
            }
        }
    }
}

TEST_F(Attention, CausalFirstRowIsTheFirstValue) {
    const Shape s = { 8, 4, 4, 2, 2, 1, true };
    const Inputs in = make_inputs(ctx, s, GGML_TYPE_F32, 3);
    struct ggml_tensor * out = ggml_flash_attn(ctx, in.q, in.k, in.v, true);
    ASSERT_EQ(compute(ctx, out, 2), GGML_EXIT_SUCCESS);
    for (int64_t h = 0; h < s.H; h++) {
        // N equals M here, so row 0 has a single visible key with weight exp(0) / 1 = 1. The
        // output is that value unchanged, which is why exact equality can be asked for.
        for (int64_t c = 0; c < s.D; c++) EXPECT_EQ(at(out, c, 0, h), at(in.v, 0, c, h % s.Hk));
    }
}

TEST_F(Attention, ThreadCountDoesNotChangeTheResult) {
    const Shape s = { 24, 7, 13, 4, 2, 2, true };
    for (ggml_type type : { GGML_TYPE_F32, GGML_TYPE_F16 }) {
        const Inputs in = make_inputs(ctx, s, type, 5);
        struct ggml_tensor * one = ggml_flash_attn(ctx, in.q, in.k, in.v, true);
        // A second node over the same inputs gets its own output memory, so both results still
        // exist when they are compared.
        struct ggml_tensor * many = ggml_flash_attn(ctx, in.q, in.k, in.v, true);
        ASSERT_EQ(compute(ctx, one, 1), GGML_EXIT_SUCCESS);
        ASSERT_EQ(compute(ctx, many, 5), GGML_EXIT_SUCCESS);
        // Bytes are compared, not close values: a row must come out the same whichever thread
        // computes it. The 7 * 4 * 2 = 56 query rows do not divide evenly among 5 threads.
        EXPECT_EQ(memcmp(one->data, many->data, ggml_nbytes(one)), 0) << ggml_type_name(type);
    }
}

TEST_F(Attention, MoreQueriesThanKeysIsRefused) {
    const Shape s = { 8, 5, 4, 1, 1, 1, false };
    const Inputs in = make_inputs(ctx, s, GGML_TYPE_F32, 1);
    // M - N is -1 here. The op is built inside the death statement too, so an abort while building
    // or while computing counts, provided the printed text matches.
    EXPECT_DEATH(compute(ctx, ggml_flash_attn(ctx, in.q, in.k, in.v, false), 1), "P >= 0");
}

TEST_F(Attention, HalfKernelRefusesValueRowsOfAnotherLength) {
    const Shape s = { 8, 2, 4, 1, 1, 1, false };
    Inputs in = make_inputs(ctx, s, GGML_TYPE_F16, 1);
    // Rows of 6 values against M = 4 keys. The tensor stays unfilled because the run is expected
    // to stop at the check. The brackets in the pattern below are escaped since it is a regular
    // expression.
    in.v = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, 6, s.D, 1, 1);
    EXPECT_DEATH(compute(ctx, ggml_flash_attn(ctx, in.q, in.k, in.v, false), 1), "v->ne\\[0\\] == sh.M");
}

// L = sum(d * attn(q, k, v)); its gradient by central differences against the
// three regions of the FLASH_ATTN_BACK result.
TEST_F(Attention, GradientMatchesFiniteDifferences) {
    const Shape shapes[] = {
        { 4, 3, 5, 4, 2, 2, true },  // H = 2 Hk, two batches
        { 5, 3, 3, 2, 1, 1, false },
    };
    for (const Shape & s : shapes) {
        const Inputs in = make_inputs(ctx, s, GGML_TYPE_F32, 21);
        // Has the shape of the attention output and serves as the gradient of L with respect to
        // it.
        struct ggml_tensor * d = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, s.D, s.N, s.H, s.B);
        fill_uniform(d, 24, -1.0f, 1.0f);

        struct ggml_tensor * grads = ggml_flash_attn_back(ctx, in.q, in.k, in.v, d, s.masked);
        // The analytic gradient is computed before the probing below starts to change the inputs.
        ASSERT_EQ(compute(ctx, grads, 3), GGML_EXIT_SUCCESS);

        struct ggml_tensor * out = ggml_flash_attn(ctx, in.q, in.k, in.v, s.masked);
        struct ggml_cgraph * gf = ggml_new_graph(ctx);
        ggml_build_forward_expand(gf, out);
        // Graph, plan and work buffer are made once and reused. Each call of loss recomputes out
        // from whatever the input tensors hold at that moment, so editing their data is enough to
        // probe them.
        struct ggml_cplan plan = ggml_graph_plan(gf, 1);
        std::vector<uint8_t> work(plan.work_size);
        plan.work_data = work.data();
        auto loss = [&]() {
            EXPECT_EQ(ggml_graph_compute(gf, &plan), GGML_EXIT_SUCCESS);
            double L = 0;
            for (int64_t i = 0; i < ggml_nelements(out); i++) L += (double) ((float *) out->data)[i] * ((float *) d->data)[i];
            return L;
        };

        // The regions follow in the order q, k, v, each start rounded up to 16 bytes. In the
        // second shape q has 5 * 3 * 2 = 30 floats or 120 bytes, so k starts at 128; k takes 60
        // bytes, so v starts at 192.
        size_t offset = 0;
        for (struct ggml_tensor * t : { in.q, in.k, in.v }) {
            const float * g = (const float *) ((const char *) grads->data + offset);
            float * x = (float *) t->data;
            for (int64_t i = 0; i < ggml_nelements(t); i++) {
                // A smaller step would cut the truncation error, which falls with the square of
                // eps, but would magnify the float rounding of out when dividing by 2 * eps.
                const float x0 = x[i], eps = 1e-2f;
                x[i] = x0 + eps;
                const double lp = loss();
                x[i] = x0 - eps;
                const double lm = loss();
                // Written back from the saved value, because undoing the step by arithmetic could
                // leave a rounding error that disturbs the probes of later elements.
                x[i] = x0;
                EXPECT_NEAR(g[i], (lp - lm) / (2 * eps), 2e-3) << "tensor " << t->ne[1] << " element " << i;
            }
            offset += GGML_PAD(ggml_nbytes(t), 16);
        }
    }
}

// out = c1 + c0 . gelu(b0 . a + b1) per row of a, the hidden activations
// rounded to half precision before the second product.
TEST_F(Attention, FusedFeedForwardMatchesItsFormula) {
    const int64_t D = 12, M = 40, N = 3, N2 = 2;
    struct ggml_tensor * a  = ggml_new_tensor_3d(ctx, GGML_TYPE_F16, D, N, N2);
    struct ggml_tensor * b0 = ggml_new_tensor_3d(ctx, GGML_TYPE_F16, D, M, N2);
    struct ggml_tensor * b1 = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, M);
    // The hidden index comes first in c0, so one output value is a sum along one row of M weights.
    struct ggml_tensor * c0 = ggml_new_tensor_3d(ctx, GGML_TYPE_F16, M, D, N2);
    struct ggml_tensor * c1 = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, D);
    fill_uniform(a, 1, -1, 1);
    fill_uniform(b0, 2, -0.5f, 0.5f);
    fill_uniform(b1, 3, -0.5f, 0.5f);
    fill_uniform(c0, 4, -0.5f, 0.5f);
    fill_uniform(c1, 5, -0.5f, 0.5f);
    struct ggml_tensor * y = ggml_flash_ff(ctx, a, b0, b1, c0, c1);
    ASSERT_EQ(compute(ctx, y, 2), GGML_EXIT_SUCCESS);

    for (int64_t i2 = 0; i2 < N2; i2++)
    for (int64_t i1 = 0; i1 < N; i1++)
    for (int64_t i = 0; i < D; i++) {
        double ref = at(c1, i);
        for (int64_t m = 0; m < M; m++) {
            double hsum = at(b1, m);
            for (int64_t j = 0; j < D; j++) hsum += (double) at(b0, j, m, i2) * at(a, j, i1, i2);
            // The tanh form of gelu, evaluated in double. The reference leaves out the rounding of
            // the activations to half precision, and the 1e-2 tolerance below leaves room for it.
            const double g = 0.5 * hsum * (1.0 + std::tanh(0.7978845608 * (hsum + 0.044715 * hsum * hsum * hsum)));
            ref += (double) at(c0, m, i, i2) * g;
        }
        EXPECT_NEAR(at(y, i, i1, i2), ref, 1e-2) << i2 << " " << i1 << " " << i;
    }
}

TEST_F(Attention, FusedFeedForwardRefusesFloatWeights) {
    struct ggml_tensor * a  = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 4, 2);
    // F32 where the test above passes F16; the other types are the same as there. The tensors need
    // no values because the run is expected to abort.
    struct ggml_tensor * b0 = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 6);
    struct ggml_tensor * b1 = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 6);
    struct ggml_tensor * c0 = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 6, 4);
    struct ggml_tensor * c1 = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    EXPECT_DEATH(compute(ctx, ggml_flash_ff(ctx, a, b0, b1, c0, c1), 1), "false");
}
