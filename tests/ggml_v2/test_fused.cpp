// Fused attention and feed-forward of the second-generation library against
// the unfused graphs of the same arithmetic, and the paired half dot product
// against the single one.

#include "v2-graph-util.h"
#include "ggml_v2-compute.h"

#include <cmath>
#include <cstring>
#include <vector>

namespace {

using Vec = std::vector<float>;

// Repeatable pseudo-random floats in [-1, 1): the same seed gives the same vector, which lets
// tests rebuild equal inputs in several contexts. The generator wraps at 32 bits and its upper 24
// bits are used, so 0 maps to -1, 2^23 to 0 and 2^24 - 1 to just under 1. Integers of that size
// fit a float exactly.
Vec values(int64_t n, uint32_t seed) {
    Vec v(n);
    uint32_t x = seed*2654435761u + 7;
    for (auto & f : v) {
        x = x*1664525u + 1013904223u;
        f = (float) ((int32_t) (x >> 8) - (1 << 23))*(1.0f/(1 << 23));
    }
    return v;
}

// An f32 or f16 tensor holding v (converted to halves for f16).
struct ggml_v2_tensor * filled(struct ggml_v2_context * ctx, enum ggml_v2_type type, const std::vector<int64_t> & ne,
                               const Vec & v) {
    // The dimensions run from the fastest-varying one, and v is written in that order without
    // gaps. Its length must match their product, because v alone decides how many elements are
    // written.
    struct ggml_v2_tensor * t = ggml_v2_new_tensor(ctx, type, (int) ne.size(), ne.data());
    for (size_t i = 0; i < v.size(); i++) {
        if (type == GGML_V2_TYPE_F16) {
            ((ggml_v2_fp16_t *) t->data)[i] = ggml_v2_fp32_to_fp16(v[i]);
        } else {
            ((float *) t->data)[i] = v[i];
        }
    }
    return t;
}

// v rounded to halves and back, as an f16 tensor's values read as floats.
Vec rounded(Vec v) {
    // Lets a float reference graph start from exactly the values that an f16 tensor holds, so that
    // input rounding does not count as a difference.
    for (auto & f : v) {
        f = ggml_v2_fp16_to_fp32(ggml_v2_fp32_to_fp16(f));
    }
    return v;
}

// Runs the graph ending in node and copies its result out, so the values outlast ctx. Any work
// tensor also comes from ctx, which therefore needs room beyond the operands.
Vec computed(struct ggml_v2_context * ctx, struct ggml_v2_tensor * node, int n_threads) {
    V2Graph g = v2_forward(node);
    EXPECT_TRUE(v2_compute(ctx, g.get(), n_threads));
    const float * p = (const float *) node->data;
    return Vec(p, p + ggml_v2_nelements(node));
}

void expect_near_all(const Vec & got, const Vec & want, float tol) {
    // Stops this helper on a size mismatch, before want could be read past its end.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_NEAR(got[i], want[i], tol) << "element " << i;
    }
}

TEST(V2Fused, PairedHalfDotEqualsSingleOnes) {
    v2_start_library();
    // 32 and 64 are whole multiples of 32, 5 lies below one, and 77 = 2*32 + 13 has both full
    // steps and a remainder.
    for (int n : { 5, 32, 64, 77 }) {
        const Vec a = values(n, 1), b = values(n, 2), y = values(n, 3);
        // Both rows lie back to back in one buffer, the second starting at element n, as the
        // paired call finds them through a stride.
        std::vector<ggml_v2_fp16_t> rows(2*n), yh(n);
        for (int i = 0; i < n; i++) {
            rows[i] = ggml_v2_fp32_to_fp16(a[i]);
            rows[n + i] = ggml_v2_fp32_to_fp16(b[i]);
            yh[i] = ggml_v2_fp32_to_fp16(y[i]);
        }
        float pair[2], one, two;
        // The stride is in bytes: for n = 5 the second row starts 10 bytes after the first.
        ggml_v2_vec_dot_f16_unroll(n, n*sizeof(ggml_v2_fp16_t), pair, rows.data(), yh.data());
        ggml_v2_vec_dot_f16(n, &one, rows.data(), yh.data());
        ggml_v2_vec_dot_f16(n, &two, rows.data() + n, yh.data());
        // Equality is bitwise, so the paired version must round exactly as the single one does.
        EXPECT_EQ(0, memcmp(&pair[0], &one, sizeof(float))) << n;
        EXPECT_EQ(0, memcmp(&pair[1], &two, sizeof(float))) << n;
    }
}

struct AttnCase {
    // M must be at least N: M - N is the number of past positions, and a negative one stops the
    // kernel.
    int64_t D, N, M, planes;
    bool masked;
};

// q (D, N), k (D, M), v stored transposed (M, D), `planes` heads each.
TEST(V2Fused, AttentionMatchesUnfusedGraph) {
    const AttnCase cases[] = {
        { 1, 1, 1, 1, false },   // one key: the value row itself
        { 4, 2, 3, 1, true },    // one past position
        { 40, 3, 5, 2, true },   // M padded to 8
        { 64, 4, 8, 2, false },  // even M and D: paired dot products
        { 33, 2, 6, 1, true },   // odd D
    };
    for (const auto & c : cases) {
        for (enum ggml_v2_type type : { GGML_V2_TYPE_F32, GGML_V2_TYPE_F16 }) {
            SCOPED_TRACE(testing::Message() << "D " << c.D << " N " << c.N << " M " << c.M << " type " << type);
            Vec qv = values(c.D*c.N*c.planes, 11), kv = values(c.D*c.M*c.planes, 12), vv = values(c.M*c.D*c.planes, 13);
            for (auto & f : qv) {
                f *= 4.0f; // scores spread enough for the soft-max to matter
            }
            // The unfused graph below runs on floats throughout, so it has to be given the rounded
            // inputs too.
            if (type == GGML_V2_TYPE_F16) {
                qv = rounded(qv);
                kv = rounded(kv);
                vv = rounded(vv);
            }
            Vec first;
            // The one-thread run must come first: it supplies the result that the three-thread run
            // has to match bit for bit.
            for (int n_threads : { 1, 3 }) {
                V2Context ctx(1 << 22);
                struct ggml_v2_tensor * q = filled(ctx, type, { c.D, c.N, c.planes }, qv);
                struct ggml_v2_tensor * k = filled(ctx, type, { c.D, c.M, c.planes }, kv);
                struct ggml_v2_tensor * v = filled(ctx, type, { c.M, c.D, c.planes }, vv);
                const Vec got = computed(ctx, ggml_v2_flash_attn(ctx, q, k, v, c.masked), n_threads);
                if (n_threads == 1) {
                    first = got;
                } else {
                    EXPECT_EQ(0, memcmp(got.data(), first.data(), got.size()*sizeof(float)));
                }
            }

            V2Context ctx(1 << 22);
            struct ggml_v2_tensor * q = filled(ctx, GGML_V2_TYPE_F32, { c.D, c.N, c.planes }, qv);
            struct ggml_v2_tensor * k = filled(ctx, GGML_V2_TYPE_F32, { c.D, c.M, c.planes }, kv);
            struct ggml_v2_tensor * v = filled(ctx, GGML_V2_TYPE_F32, { c.M, c.D, c.planes }, vv);
            // Keys and queries share the dimension D, which the product sums over, leaving M
            // scores for each of the N queries.
            struct ggml_v2_tensor * kq = ggml_v2_mul_mat(ctx, k, q);
            // Scores are scaled by 1/sqrt(D), for example 0.5 at D = 4 and 0.125 at D = 64.
            kq = ggml_v2_scale(ctx, kq, ggml_v2_new_f32(ctx, 1.0f/sqrtf((float) c.D)));
            if (c.masked) {
                // With M = 3 and N = 2 there is one past position: query 0 sees keys 0 and 1,
                // query 1 sees all three. The masked scores become zero weights in the soft-max.
                kq = ggml_v2_diag_mask_inf(ctx, kq, (int) (c.M - c.N));
            }
            kq = ggml_v2_soft_max(ctx, kq);
            // v is stored as (M, D) so that this product can sum over the keys, giving D values
            // per query.
            const Vec want = computed(ctx, ggml_v2_mul_mat(ctx, v, kq), 1);
            // the f16 kernel rounds the probabilities to halves
            expect_near_all(first, want, type == GGML_V2_TYPE_F16 ? 4e-3f : 1e-5f);
            // A lone key gets weight 1 whatever its score, so the value row must come through
            // exactly, in either type.
            if (c.M == 1) {
                for (int64_t i = 0; i < c.D; i++) {
                    EXPECT_EQ(first[i], vv[i]);
                }
            }
        }
    }
}

TEST(V2Fused, AttentionWithMoreQueriesThanKeysStops) {
    v2_start_library();
    V2Context ctx(1 << 20);
    struct ggml_v2_tensor * q = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 4, 3);
    struct ggml_v2_tensor * k = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 4, 2);
    struct ggml_v2_tensor * v = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 2, 4);
    // Two keys for three queries make P = 2 - 3 = -1. Building the node is accepted; the stop
    // comes when it is computed, even though no mask is asked for.
    struct ggml_v2_tensor * node = ggml_v2_flash_attn(ctx, q, k, v, false);
    V2Graph g = v2_forward(node);
    EXPECT_DEATH(v2_compute(ctx, g.get(), 1), v2_assert_regex("P >= 0"));
}

// a (D, rows), b0 (D, M), b1 (M), c0 (M, D), c1 (D).
TEST(V2Fused, FeedForwardMatchesUnfusedGraph) {
    const int64_t D = 40, M = 24, rows = 5;
    // Whatever becomes an f16 tensor is rounded beforehand; the biases stay floats in both graphs
    // and need no rounding.
    const Vec av = rounded(values(D*rows, 21)), b0v = rounded(values(D*M, 22)), b1v = values(M, 23);
    const Vec c0v = rounded(values(M*D, 24)), c1v = values(D, 25);

    Vec first;
    // Five rows over four threads split unevenly, and the result must still equal the one-thread
    // bits.
    for (int n_threads : { 1, 4 }) {
        V2Context ctx(1 << 22);
        struct ggml_v2_tensor * a = filled(ctx, GGML_V2_TYPE_F16, { D, rows }, av);
        struct ggml_v2_tensor * b0 = filled(ctx, GGML_V2_TYPE_F16, { D, M }, b0v);
        struct ggml_v2_tensor * b1 = filled(ctx, GGML_V2_TYPE_F32, { M }, b1v);
        struct ggml_v2_tensor * c0 = filled(ctx, GGML_V2_TYPE_F16, { M, D }, c0v);
        struct ggml_v2_tensor * c1 = filled(ctx, GGML_V2_TYPE_F32, { D }, c1v);
        const Vec got = computed(ctx, ggml_v2_flash_ff(ctx, a, b0, b1, c0, c1), n_threads);
        if (n_threads == 1) {
            first = got;
        } else {
            EXPECT_EQ(0, memcmp(got.data(), first.data(), got.size()*sizeof(float)));
        }
    }

    V2Context ctx(1 << 22);
    // The input is a float tensor here but holds the same rounded values that the fused node reads
    // as halves.
    struct ggml_v2_tensor * a = filled(ctx, GGML_V2_TYPE_F32, { D, rows }, av);
    struct ggml_v2_tensor * b0 = filled(ctx, GGML_V2_TYPE_F16, { D, M }, b0v);
    struct ggml_v2_tensor * b1 = filled(ctx, GGML_V2_TYPE_F32, { M }, b1v);
    struct ggml_v2_tensor * c0 = filled(ctx, GGML_V2_TYPE_F16, { M, D }, c0v);
    struct ggml_v2_tensor * c1 = filled(ctx, GGML_V2_TYPE_F32, { D }, c1v);
    struct ggml_v2_tensor * h = ggml_v2_mul_mat(ctx, b0, a);
    // The bias has M entries and is repeated over the 5 rows to match the hidden layer before the
    // activation.
    h = ggml_v2_gelu(ctx, ggml_v2_add(ctx, h, ggml_v2_repeat(ctx, b1, h)));
    // c0 is stored as (M, D), so this product sums over the hidden width and returns rows of D
    // values, the shape of the input.
    struct ggml_v2_tensor * y = ggml_v2_mul_mat(ctx, c0, h);
    y = ggml_v2_add(ctx, y, ggml_v2_repeat(ctx, c1, y));
    expect_near_all(first, computed(ctx, y, 1), 2e-2f);
}

TEST(V2Fused, FeedForwardWithZeroWeightsGivesTheOutputBias) {
    v2_start_library();
    const int64_t D = 8, M = 6, rows = 3;
    V2Context ctx(1 << 20);
    struct ggml_v2_tensor * a = filled(ctx, GGML_V2_TYPE_F16, { D, rows }, values(D*rows, 31));
    struct ggml_v2_tensor * b0 = filled(ctx, GGML_V2_TYPE_F16, { D, M }, Vec(D*M, 0.0f));
    struct ggml_v2_tensor * b1 = filled(ctx, GGML_V2_TYPE_F32, { M }, values(M, 32));
    // Zero output weights cancel the hidden layer, which is not itself zero because b1 still feeds
    // it.
    struct ggml_v2_tensor * c0 = filled(ctx, GGML_V2_TYPE_F16, { M, D }, Vec(M*D, 0.0f));
    const Vec c1v = values(D, 33);
    struct ggml_v2_tensor * c1 = filled(ctx, GGML_V2_TYPE_F32, { D }, c1v);
    const Vec got = computed(ctx, ggml_v2_flash_ff(ctx, a, b0, b1, c0, c1), 2);
    for (int64_t r = 0; r < rows; r++) {
        for (int64_t i = 0; i < D; i++) {
            // Exact equality holds since adding zero leaves the bias unchanged. All 3 rows are
            // checked, as they are shared between two threads.
            EXPECT_EQ(got[r*D + i], c1v[i]);
        }
    }
}

} // namespace
