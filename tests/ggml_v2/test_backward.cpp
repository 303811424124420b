// Backward graphs of the second-generation library: the gradients of a table
// of ops against central finite differences, the rules that settle cases of
// their own, and the gradient kernels against their plain formulas.

#include "v2-graph-util.h"
#include "ggml_v2-compute.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

namespace {

using Vec = std::vector<float>;

// Compares the gradients of backward graphs with central finite differences, and the gradient
// kernels with formulas written out here. Inputs come from this seeded integer generator, so each
// run sees the same numbers. A gradient check marks parameters, builds an op and a weighted loss
// on top, derives the backward graph, runs forward, resets the gradients, seeds the loss gradient
// with 1 and runs backward; that order matters. The kernel tests skip the backward builder and
// compute one node directly through run_node.
Vec values(int64_t n, uint32_t seed) {
    Vec v(n);
    uint32_t x = seed*2654435761u + 9;
    for (auto & f : v) {
        x = x*1664525u + 1013904223u;
        // The upper 24 bits, centred on zero, fit a float without rounding. The result runs from
        // -1 up to but not including 1; for example, 2^23 in those bits gives 0.
        f = (float) ((int32_t) (x >> 8) - (1 << 23))*(1.0f/(1 << 23));
    }
    return v;
}

// Copies as many floats as v holds, without comparing that with ne. The caller must pass exactly
// the product of the extents, since a longer v would write past the tensor and a shorter one would
// leave its tail unset.
struct ggml_v2_tensor * filled(struct ggml_v2_context * ctx, const std::vector<int64_t> & ne, const Vec & v) {
    struct ggml_v2_tensor * t = ggml_v2_new_tensor(ctx, GGML_V2_TYPE_F32, (int) ne.size(), ne.data());
    memcpy(t->data, v.data(), v.size()*sizeof(float));
    return t;
}

// The inputs a (4 x 3), b (4 x 3), s (a scalar), m (3 x 5) and the row
// vector r (4); op builds the output from them.
struct Inputs {
    struct ggml_v2_tensor * a, * b, * s, * m, * r;
};

using Build = std::function<struct ggml_v2_tensor *(struct ggml_v2_context *, const Inputs &)>;

// One op to check. Inputs that the op reads but that are missing from params act as constants and
// get no comparison.
struct GradCase {
    const char * name;
    Build build;
    const char * params; // letters of the inputs that are parameters
    bool positive;       // a and b kept in [0.5, 1.5]
    float eps = 1e-3f;   // wider where the forward pass rounds through halves
};

Inputs make_inputs(struct ggml_v2_context * ctx, bool positive) {
    Vec av = values(12, 1), bv = values(12, 2);
    if (positive) {
        // Maps [-1, 1) to [0.5, 1.5), which keeps divisors and the arguments of sqrt and log clear
        // of zero even after a step of eps.
        for (auto & f : av) f = 1.0f + 0.5f*f;
        for (auto & f : bv) f = 1.0f + 0.5f*f;
    }
    return { filled(ctx, { 4, 3 }, av), filled(ctx, { 4, 3 }, bv), filled(ctx, { 1 }, { 0.75f }),
             filled(ctx, { 3, 5 }, values(15, 3)), filled(ctx, { 4 }, values(4, 4)) };
}

struct ggml_v2_tensor * input_of(const Inputs & in, char c) {
    switch (c) {
        case 'a': return in.a;
        case 'b': return in.b;
        case 's': return in.s;
        case 'm': return in.m;
        // Any letter other than a, b, s and m ends up here, so a mistyped one silently selects r.
        default: return in.r;
    }
}

// loss = sum(out * w), w fixed, so that every output element has its own weight.
struct ggml_v2_tensor * loss_of(struct ggml_v2_context * ctx, struct ggml_v2_tensor * out) {
    struct ggml_v2_tensor * w = ggml_v2_new_tensor(ctx, GGML_V2_TYPE_F32, out->n_dims, out->ne);
    // The add1 test generates these weights again from the same seed, so the two must change
    // together.
    const Vec wv = values(ggml_v2_nelements(w), 77);
    memcpy(w->data, wv.data(), wv.size()*sizeof(float));
    // ggml_v2_cont packs outputs that are transposed or permuted views before the product. Unequal
    // weights matter for ops such as soft_max, whose rows sum to 1: a plain sum would be constant
    // and its gradient zero whatever the rule did.
    return ggml_v2_sum(ctx, ggml_v2_mul(ctx, ggml_v2_cont(ctx, out), w));
}

// Recomputes the whole forward graph from the current input data and returns the loss. It uses
// EXPECT because a gtest ASSERT cannot appear in a function that returns a value.
float forward_value(struct ggml_v2_context * ctx, struct ggml_v2_cgraph * gf, struct ggml_v2_tensor * f) {
    EXPECT_TRUE(v2_compute(ctx, gf, 1));
    return ((float *) f->data)[0];
}

void check_gradients(const GradCase & c) {
    SCOPED_TRACE(c.name);
    V2Context ctx(1 << 22);
    const Inputs in = make_inputs(ctx, c.positive);
    for (const char * p = c.params; *p; p++) {
        // Parameters must be marked before the op is built, because op constructors decide from
        // the gradients of their sources whether the result needs one.
        ggml_v2_set_param(ctx, input_of(in, *p));
    }
    struct ggml_v2_tensor * f = loss_of(ctx, c.build(ctx, in));
    V2Graph gf = v2_forward(f);
    // The returned graph is a large struct, so it goes to the heap rather than staying on the
    // stack.
    V2Graph gb(new struct ggml_v2_cgraph(ggml_v2_build_backward(ctx, gf.get(), false)));

    ASSERT_TRUE(v2_compute(ctx, gf.get(), 1));
    // Resetting clears the gradient tensors, so it has to come before the seed on the next line.
    // The seed is the derivative of the loss with respect to itself; with 0 there, the gradients
    // would come out as zero.
    ggml_v2_graph_reset(gf.get());
    ggml_v2_set_f32_1d(f->grad, 0, 1.0f);
    ASSERT_TRUE(v2_compute(ctx, gb.get(), 3));

    for (const char * p = c.params; *p; p++) {
        struct ggml_v2_tensor * x = input_of(in, *p);
        // x->grad is looked up again here because building the backward graph can replace it with
        // the node that sums the contributions. The values are copied before the inputs are
        // disturbed.
        const Vec analytic((float *) x->grad->data, (float *) x->grad->data + ggml_v2_nelements(x));
        float * xd = (float *) x->data;
        for (size_t i = 0; i < analytic.size(); i++) {
            // Kept so that the input can be restored exactly; adding and subtracting eps could
            // leave a rounding error behind for the elements that follow.
            const float x0 = xd[i];
            const float eps = c.eps;
            xd[i] = x0 + eps;
            const float fp = forward_value(ctx, gf.get(), f);
            xd[i] = x0 - eps;
            const float fm = forward_value(ctx, gf.get(), f);
            xd[i] = x0;
            // For a square at 0.5 with weight 1 and eps 0.001 this is (0.251001 - 0.249001)/0.002
            // = 1, the exact slope.
            const float numeric = (fp - fm)/(2*eps);
            // The bound is absolute near zero and relative for large slopes: 0.02 for a slope of
            // 0, and 0.02*(1 + 4) = 0.1 for a slope of 4.
            EXPECT_NEAR(analytic[i], numeric, 2e-2f*(1.0f + fabsf(numeric))) << "input " << *p << " element " << i;
        }
    }
}

TEST(V2Backward, GradientsMatchFiniteDifferences) {
    v2_start_library();
    // abs and relu have a kink at 0, where a difference across it matches neither slope. If the
    // seeds or eps change, no element of a may lie within eps of zero for those two.
    const GradCase cases[] = {
        { "add", [](auto ctx, const Inputs & in) { return ggml_v2_add(ctx, in.a, in.b); }, "ab", false },
        { "sub", [](auto ctx, const Inputs & in) { return ggml_v2_sub(ctx, in.a, in.b); }, "ab", false },
        { "mul", [](auto ctx, const Inputs & in) { return ggml_v2_mul(ctx, in.a, in.b); }, "ab", false },
        { "div", [](auto ctx, const Inputs & in) { return ggml_v2_div(ctx, in.a, in.b); }, "ab", true },
        { "sqr", [](auto ctx, const Inputs & in) { return ggml_v2_sqr(ctx, in.a); }, "a", false },
        { "sqrt", [](auto ctx, const Inputs & in) { return ggml_v2_sqrt(ctx, in.a); }, "a", true },
        { "log", [](auto ctx, const Inputs & in) { return ggml_v2_log(ctx, in.a); }, "a", true },
        { "abs", [](auto ctx, const Inputs & in) { return ggml_v2_abs(ctx, in.a); }, "a", false },
        { "neg", [](auto ctx, const Inputs & in) { return ggml_v2_neg(ctx, in.a); }, "a", false },
        { "relu", [](auto ctx, const Inputs & in) { return ggml_v2_relu(ctx, in.a); }, "a", false },
        { "rms_norm", [](auto ctx, const Inputs & in) { return ggml_v2_rms_norm(ctx, in.a); }, "a", false },
        { "scale", [](auto ctx, const Inputs & in) { return ggml_v2_scale(ctx, in.a, in.s); }, "as", false },
        { "sum_rows", [](auto ctx, const Inputs & in) { return ggml_v2_sum_rows(ctx, in.a); }, "a", false },
        { "repeat", [](auto ctx, const Inputs & in) { return ggml_v2_repeat(ctx, in.r, in.a); }, "r", false },
        { "mul_mat", [](auto ctx, const Inputs & in) { return ggml_v2_mul_mat(ctx, in.a, in.b); }, "ab", false },
        { "transpose", [](auto ctx, const Inputs & in) { return ggml_v2_transpose(ctx, in.a); }, "a", false },
        { "permute",
          [](auto ctx, const Inputs & in) {
              // The 12 elements are first viewed as 2 x 2 x 3, so that three axes really move.
              return ggml_v2_permute(ctx, ggml_v2_reshape_3d(ctx, in.a, 2, 2, 3), 1, 2, 0, 3);
          },
          "a", false },
        { "reshape", [](auto ctx, const Inputs & in) { return ggml_v2_reshape_2d(ctx, in.a, 6, 2); }, "a", false },
        { "view", [](auto ctx, const Inputs & in) { return ggml_v2_view_2d(ctx, in.a, 2, 2, in.a->nb[1], 4); }, "a", false },
        { "cpy", [](auto ctx, const Inputs & in) { return ggml_v2_cpy(ctx, in.a, in.b); }, "a", false },
        { "acc",
          [](auto ctx, const Inputs & in) {
              // Adds the first two elements of r at byte offset 8, onto the last two elements of
              // a's first row. The other two elements of r do not reach the loss, so their
              // gradient must be 0.
              return ggml_v2_acc(ctx, in.a, ggml_v2_view_1d(ctx, in.r, 2, 0), in.a->nb[1], in.a->nb[2], in.a->nb[3], 8);
          },
          "ar", false },
        { "set",
          [](auto ctx, const Inputs & in) {
              // Writes r as a 2 x 2 block over the middle columns of a's first two rows. The four
              // elements of a that are overwritten no longer affect the loss and must get gradient
              // 0, while r receives the gradient of that block.
              return ggml_v2_set(ctx, in.a, ggml_v2_reshape_2d(ctx, in.r, 2, 2), in.a->nb[1], in.a->nb[2], in.a->nb[3], 4);
          },
          "ar", false },
        { "set, first operand only",
          [](auto ctx, const Inputs & in) {
              // The same op with r as a constant, so the backward pass has to work for a alone
              // when the second operand has no gradient.
              return ggml_v2_set(ctx, in.a, ggml_v2_reshape_2d(ctx, in.r, 2, 2), in.a->nb[1], in.a->nb[2], in.a->nb[3], 4);
          },
          "a", false },
        { "get_rows",
          [](auto ctx, const Inputs & in) {
              struct ggml_v2_tensor * ids = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_I32, 3);
              // Row 2 is picked twice, so its gradient is the sum of two contributions; row 1 is
              // not picked and must get 0.
              const int32_t rows[3] = { 2, 0, 2 };
              memcpy(ids->data, rows, sizeof(rows));
              return ggml_v2_get_rows(ctx, in.a, ids);
          },
          "a", false },
        { "diag_mask_inf, soft_max",
          [](auto ctx, const Inputs & in) {
              // The product is 3 x 3. Masking leaves the first row a single finite entry, whose
              // soft_max is 1 whatever the inputs are, so that row adds nothing to the gradient.
              return ggml_v2_soft_max(ctx, ggml_v2_diag_mask_inf(ctx, ggml_v2_mul_mat(ctx, in.a, in.b), 0));
          },
          "ab", false, 5e-2f },
        { "rope",
          [](auto ctx, const Inputs & in) {
              // Three positions of four values each. With one past position they are rotated as
              // positions 1 to 3, which avoids position 0, where the rotation changes nothing.
              return ggml_v2_rope(ctx, ggml_v2_reshape_4d(ctx, in.a, 4, 1, 3, 1), 1, 4, 0);
          },
          "a", false },
    };
    for (const auto & c : cases) {
        check_gradients(c);
    }
}

TEST(V2Backward, Add1ScalarReceivesTheSumOfTheRowMeans) {
    v2_start_library();
    for (int64_t rows : { 1, 3 }) {
        V2Context ctx(1 << 20);
        struct ggml_v2_tensor * a = filled(ctx, { 4, rows }, values(4*rows, 5));
        struct ggml_v2_tensor * s = filled(ctx, { 1 }, { 0.5f });
        ggml_v2_set_param(ctx, s);
        struct ggml_v2_tensor * f = loss_of(ctx, ggml_v2_add1(ctx, a, s));
        V2Graph gf = v2_forward(f);
        V2Graph gb(new struct ggml_v2_cgraph(ggml_v2_build_backward(ctx, gf.get(), false)));
        ASSERT_TRUE(v2_compute(ctx, gf.get(), 1));
        ggml_v2_graph_reset(gf.get());
        ggml_v2_set_f32_1d(f->grad, 0, 1.0f);
        ASSERT_TRUE(v2_compute(ctx, gb.get(), 1));
        // The gradient that reaches the add1 node is the weight tensor of loss_of, so seed and
        // length must match the ones used there.
        const Vec w = values(4*rows, 77);
        double want = 0.0;
        for (int64_t r = 0; r < rows; r++) {
            want += (double) ((w[4*r] + w[4*r + 1] + w[4*r + 2] + w[4*r + 3])/4);
        }
        EXPECT_NEAR(ggml_v2_get_f32_1d(s->grad, 0), want, 1e-6) << rows << " rows";
    }
}

TEST(V2Backward, KeepGivesFreshGradientsAndTheSameValues) {
    v2_start_library();
    V2Context ctx(1 << 20);
    struct ggml_v2_tensor * x = filled(ctx, { 5 }, values(5, 6));
    ggml_v2_set_param(ctx, x);
    // The gradient tensor made by ggml_v2_set_param, remembered to show that keeping replaces it
    // in the forward graph.
    struct ggml_v2_tensor * created = x->grad;
    struct ggml_v2_tensor * f = ggml_v2_sum(ctx, ggml_v2_sqr(ctx, x));
    V2Graph gf = v2_forward(f);
    V2Graph gb(new struct ggml_v2_cgraph(ggml_v2_build_backward(ctx, gf.get(), true)));
    EXPECT_NE(gf->grads[0], created);
    ASSERT_TRUE(v2_compute(ctx, gf.get(), 1));
    ggml_v2_graph_reset(gf.get());
    // The output is the last node of the forward graph. Its gradient is seeded through the graph's
    // own array, which holds the fresh tensors after a build with keep set.
    ggml_v2_set_f32_1d(gf->grads[gf->n_nodes - 1], 0, 1.0f);
    ASSERT_TRUE(v2_compute(ctx, gb.get(), 2));
    for (int i = 0; i < 5; i++) {
        // The loss is the sum of squares, so the gradient is 2x; an element of 0.5 gives 1.
        EXPECT_FLOAT_EQ(ggml_v2_get_f32_1d(x->grad, i), 2*ggml_v2_get_f32_1d(x, i));
    }
}

TEST(V2Backward, PermuteGetsTheInverseAxes) {
    v2_start_library();
    V2Context ctx(1 << 20);
    struct ggml_v2_tensor * x = ggml_v2_new_tensor_3d(ctx, GGML_V2_TYPE_F32, 2, 3, 4);
    ggml_v2_set_param(ctx, x);
    // Each argument names the place an axis moves to: extents 2, 3, 4 go to places 1, 2, 0, which
    // gives 4, 2, 3.
    struct ggml_v2_tensor * p = ggml_v2_permute(ctx, x, 1, 2, 0, 3);
    struct ggml_v2_tensor * f = ggml_v2_sum(ctx, ggml_v2_cont(ctx, p));
    V2Graph gf = v2_forward(f);
    // Saved before the build, which puts an ADD node in x->grad with the old tensor as first
    // operand and the new contribution as second. Nothing is computed in this test; the shape of
    // the graph is enough.
    struct ggml_v2_tensor * before = x->grad;
    V2Graph gb(new struct ggml_v2_cgraph(ggml_v2_build_backward(ctx, gf.get(), false)));
    ASSERT_EQ(x->grad->op, GGML_V2_OP_ADD);
    EXPECT_EQ(x->grad->src0, before);
    // g is (4, 2, 3) packed; the inverse (2, 0, 1, 3) brings it back to x's
    // extents with the strides permuted alike
    const struct ggml_v2_tensor * back = x->grad->src1;
    ASSERT_EQ(back->op, GGML_V2_OP_PERMUTE);
    // The packed 4 x 2 x 3 gradient has strides 4, 16 and 32. Moving its axes to places 2, 0 and 1
    // yields these extents and strides.
    const int64_t ne[3] = { 2, 3, 4 };
    const size_t nb[3] = { 16, 32, 4 };
    for (int k = 0; k < 3; k++) {
        EXPECT_EQ(back->ne[k], ne[k]) << k;
        EXPECT_EQ(back->nb[k], nb[k]) << k;
    }
}

TEST(V2BackwardDeathTest, MissingRulesAndEmptyGraphsStop) {
    v2_start_library();
    V2Context ctx(1 << 20);
    struct ggml_v2_tensor * x = filled(ctx, { 4 }, values(4, 7));
    struct ggml_v2_tensor * plain = filled(ctx, { 4 }, values(4, 8));
    ggml_v2_set_param(ctx, x);

    V2Graph empty(new struct ggml_v2_cgraph());
    memset(empty.get(), 0, sizeof(*empty));
    EXPECT_DEATH(ggml_v2_build_backward(ctx, empty.get(), false), v2_assert_regex("gf->n_nodes > 0"));

    // x is a parameter, so the GELU needs a gradient, and the builder stops at an op it has no
    // rule for.
    V2Graph with_gelu = v2_forward(ggml_v2_sum(ctx, ggml_v2_gelu(ctx, x)));
    EXPECT_DEATH(ggml_v2_build_backward(ctx, with_gelu.get(), false), v2_assert_regex("false"));

    // a GELU without gradient inputs is not on any gradient path
    V2Graph side = v2_forward(ggml_v2_sum(ctx, ggml_v2_add(ctx, x, ggml_v2_gelu(ctx, plain))));
    // Runs in the test process itself, so an assertion here would end the whole test. The larger
    // node count afterwards shows that gradient ops were added for the ADD.
    struct ggml_v2_cgraph gb = ggml_v2_build_backward(ctx, side.get(), false);
    EXPECT_GT(gb.n_nodes, side->n_nodes);
}

// ---------------------------------------------------------------------------
// Gradient kernels

Vec run_node(struct ggml_v2_context * ctx, struct ggml_v2_tensor * node, int n_threads) {
    // Builds a graph with node as its output, runs it and returns a copy of the result. The copy
    // reads memory straight through, so node must be a packed F32 tensor.
    V2Graph g = v2_forward(node);
    EXPECT_TRUE(v2_compute(ctx, g.get(), n_threads));
    return Vec((float *) node->data, (float *) node->data + ggml_v2_nelements(node));
}

TEST(V2GradKernels, SiluBackAtTheHalfPrecisionInput) {
    v2_start_library();
    V2Context ctx(1 << 20);
    const Vec xv = { 0.0f, 0.1f, -2.0f, 3.5f };
    const Vec dy = { 2.0f, 1.0f, 0.5f, -1.0f };
    const Vec got = run_node(ctx, ggml_v2_silu_back(ctx, filled(ctx, { 4 }, xv), filled(ctx, { 4 }, dy)), 2);
    // The sigmoid of 0 is 0.5 and the term with x vanishes, so the slope is 0.5 and dy = 2 gives
    // 1.
    EXPECT_EQ(got[0], 1.0f); // dy/2 at 0
    for (int i = 0; i < 4; i++) {
        // The kernel works on x rounded to a half, so the formula has to start from the same
        // rounded value to match bit for bit.
        const float xh = ggml_v2_fp16_to_fp32(ggml_v2_fp32_to_fp16(xv[i]));
        const float s = 1.0f/(1.0f + expf(-xh));
        EXPECT_EQ(got[i], dy[i]*s*(1.0f + xh*(1.0f - s))) << i;
    }
    // Shows that 0.1 does change when rounded; 0, -2 and 3.5 are exact halves and could not tell
    // the two inputs apart.
    EXPECT_EQ(ggml_v2_fp16_to_fp32(ggml_v2_fp32_to_fp16(0.1f)), 0.0999755859375f);
}

TEST(V2GradKernels, RmsNormBackOfAZeroRow) {
    v2_start_library();
    V2Context ctx(1 << 20);
    const Vec dz = values(6, 9);
    const Vec got = run_node(ctx, ggml_v2_rms_norm_back(ctx, filled(ctx, { 3, 2 }, Vec(6, 0.0f)), filled(ctx, { 3, 2 }, dz)), 2);
    for (int i = 0; i < 6; i++) {
        // With x all zero, the mean square is 0 and the term that contains x drops out. What
        // remains is dz divided by the root of the epsilon 1e-6, about 1000*dz, rather than a
        // division by zero.
        EXPECT_EQ(got[i], dz[i]*(1.0f/sqrtf(1e-6f))) << i;
    }
}

TEST(V2GradKernels, GetRowsBackAddsRepeatedRowsIntoACopy) {
    v2_start_library();
    for (enum ggml_v2_type type : { GGML_V2_TYPE_F32, GGML_V2_TYPE_F16 }) {
        V2Context ctx(1 << 20);
        // These values are exact as halves, so both types must lead to the same sums.
        const Vec rows = { 1.0f, 2.0f, 0.5f, -0.25f };
        struct ggml_v2_tensor * src = ggml_v2_new_tensor_2d(ctx, type, 2, 2);
        for (int i = 0; i < 4; i++) {
            ggml_v2_set_f32_1d(src, i, rows[i]);
        }
        struct ggml_v2_tensor * ids = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_I32, 2);
        // Both source rows go to target row 2, so the second must add to the first instead of
        // replacing it.
        ggml_v2_set_i32_1d(ids, 0, 2);
        ggml_v2_set_i32_1d(ids, 1, 2);
        const Vec base = values(8, 10);
        const Vec got = run_node(ctx, ggml_v2_get_rows_back(ctx, src, ids, filled(ctx, { 2, 4 }, base)), 1);
        for (int i = 0; i < 8; i++) {
            // Row 2 of a target two wide starts at element 4: 1 + 0.5 = 1.5 there and 2 - 0.25 =
            // 1.75 next to it. Elsewhere the base comes through unchanged.
            const float add = i == 4 ? 1.5f : i == 5 ? 1.75f : 0.0f;
            EXPECT_EQ(got[i], base[i] + add) << i << " type " << type;
        }
    }
}

TEST(V2GradKernelsDeathTest, GetRowsBackChecksEveryIndex) {
    v2_start_library();
    V2Context ctx(1 << 20);
    struct ggml_v2_tensor * src = filled(ctx, { 2, 2 }, values(4, 11));
    struct ggml_v2_tensor * ids = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_I32, 2);
    ggml_v2_set_i32_1d(ids, 0, 1);
    // The target has rows 0 to 2, so 3 is the first index out of range. The index before it is
    // valid, which shows that the check covers later entries too.
    ggml_v2_set_i32_1d(ids, 1, 3);
    struct ggml_v2_tensor * node = ggml_v2_get_rows_back(ctx, src, ids, filled(ctx, { 2, 3 }, values(6, 12)));
    V2Graph g = v2_forward(node);
    EXPECT_DEATH(v2_compute(ctx, g.get(), 1), v2_assert_regex("r >= 0 && r < dst->ne[1]"));
    // The graph refers to ids, so changing its data is enough to run the same graph with a
    // negative index. The earlier failure happened in a child process and left this one as it was.
    ggml_v2_set_i32_1d(ids, 1, -1);
    EXPECT_DEATH(v2_compute(ctx, g.get(), 1), v2_assert_regex("r >= 0 && r < dst->ne[1]"));
}

} // namespace
