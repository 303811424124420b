// Reverse-mode differentiation of the first-generation library: every rule
// against central differences of the forward graph, closed forms, the order in
// which contributions accumulate, detached accumulators, and the ops without a
// rule.

#include "v1-compute-util.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using v1_tensor_t = struct ggml_v1_tensor;
using v1_graph_t  = struct ggml_v1_cgraph;

// The backward graph of gf, on the heap.
std::unique_ptr<v1_graph_t> v1_backward(struct ggml_v1_context * ctx, v1_graph_t * gf, bool keep) {
    // The graph comes back by value and is moved into memory the pointer owns. Its nodes and
    // gradients stay in ctx's pool, so the context must outlive the use of the graph.
    return std::unique_ptr<v1_graph_t>(new v1_graph_t(ggml_v1_build_backward(ctx, gf, keep)));
}

// Value and gradient as the optimisers evaluate them.
void v1_eval_backward(struct ggml_v1_context * ctx, v1_graph_t * gf, v1_graph_t * gb, v1_tensor_t * f) {
    // The reset must come first: it zeroes the accumulators listed in gf, and f's own is among
    // them, so a seed set earlier would be wiped out. The seed of 1 is df/df. The backward graph
    // begins with the forward nodes, so one computation of gb gives both the value and the
    // gradients.
    ggml_v1_graph_reset(gf);
    ggml_v1_set_f32(f->grad, 1.0f);
    gb->n_threads = 1;
    ggml_v1_graph_compute(ctx, gb);
}

// Runs the forward nodes alone, so a caller can change x's data in place and call this again to
// get the new value. Element 0 is the whole result, as f is a sum.
float v1_eval_forward(struct ggml_v1_context * ctx, v1_graph_t * gf, v1_tensor_t * f) {
    gf->n_threads = 1;
    ggml_v1_graph_compute(ctx, gf);
    return ggml_v1_get_f32_1d(f, 0);
}

// A constant of x's shape.
v1_tensor_t * v1_like(struct ggml_v1_context * ctx, const v1_tensor_t * x, unsigned seed, float lo = -1.0f, float hi = 1.0f) {
    // The copy takes x's extents but not its gradient. As it is not marked as a parameter, the ops
    // that use it send nothing back to it.
    std::vector<int32_t> ne(x->ne, x->ne + x->n_dims);
    return v1_tensor(ctx, GGML_V1_TYPE_F32, ne, v1_random(ggml_v1_nelements(x), seed, lo, hi));
}

struct GradCase {
    const char *         name;
    std::vector<int32_t> ne;        // extents of the parameter x
    float                lo, hi;    // range of x's values
    bool                 off_zero;  // keep x's values at least 0.2 from 0 (kinks)
    // Must return a one-element tensor: its gradient is seeded with a single 1 and the finite
    // differences read its element 0. It runs after x has become a parameter.
    std::function<v1_tensor_t *(struct ggml_v1_context *, v1_tensor_t *)> f; // the value, from x
};

// w weights the elements so that every upstream gradient differs.
#define W(t) ggml_v1_mul(c, (t), v1_like(c, (t), 7))

// Without the weights, the sum would send the same 1 to each element, and a rule that dropped or
// misplaced its upstream gradient could still pass. W pastes its argument twice, so the op is
// built twice; the second copy lends its shape to the weights and is not reachable from f, so it
// costs pool memory but does not enter the graph.
const GradCase k_grad_cases[] = {
    { "dup", { 5 }, -1, 1, false, [](auto c, auto x) { return ggml_v1_sum(c, W(ggml_v1_dup(c, x))); } },
    { "add, first source", { 3, 2 }, -1, 1, false,
      [](auto c, auto x) { return ggml_v1_sum(c, W(ggml_v1_add(c, x, v1_like(c, x, 3)))); } },
    { "add, second source", { 3, 2 }, -1, 1, false,
      [](auto c, auto x) { return ggml_v1_sum(c, W(ggml_v1_add(c, v1_like(c, x, 3), x))); } },
    { "sub, first source", { 5 }, -1, 1, false,
      [](auto c, auto x) { return ggml_v1_sum(c, W(ggml_v1_sub(c, x, v1_like(c, x, 3)))); } },
    { "sub, second source", { 5 }, -1, 1, false,
      [](auto c, auto x) { return ggml_v1_sum(c, W(ggml_v1_sub(c, v1_like(c, x, 3), x))); } },
    { "mul, both sources the parameter", { 5 }, -1, 1, false,
      [](auto c, auto x) { return ggml_v1_sum(c, W(ggml_v1_mul(c, x, x))); } },
    { "div, first source", { 5 }, -1, 1, false,
      [](auto c, auto x) { return ggml_v1_sum(c, W(ggml_v1_div(c, x, v1_like(c, x, 3, 1.0f, 2.0f)))); } },
    { "div, second source", { 5 }, 1, 2, false,
      [](auto c, auto x) { return ggml_v1_sum(c, W(ggml_v1_div(c, v1_like(c, x, 3), x))); } },
    { "sqr", { 3, 2 }, -1, 1, false, [](auto c, auto x) { return ggml_v1_sum(c, W(ggml_v1_sqr(c, x))); } },
    { "sqrt", { 5 }, 0.5f, 2, false, [](auto c, auto x) { return ggml_v1_sum(c, W(ggml_v1_sqrt(c, x))); } },
    { "sum inside, repeated", { 4 }, -1, 1, false,
      [](auto c, auto x) { return ggml_v1_sum(c, W(ggml_v1_repeat(c, ggml_v1_sum(c, x), v1_like(c, x, 3)))); } },
    { "repeat of one element", { 1 }, -1, 1, false,
      [](auto c, auto x) {
          // The 3 by 2 tensor serves as a shape. All six outputs are copies of x's one element, so
          // its gradient is the sum of the six weights.
          return ggml_v1_sum(c, W(ggml_v1_repeat(c, x, ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_F32, 3, 2))));
      } },
    { "abs", { 6 }, -1, 1, true, [](auto c, auto x) { return ggml_v1_sum(c, W(ggml_v1_abs(c, x))); } },
    { "neg", { 5 }, -1, 1, false, [](auto c, auto x) { return ggml_v1_sum(c, W(ggml_v1_neg(c, x))); } },
    { "relu", { 6 }, -1, 1, true, [](auto c, auto x) { return ggml_v1_sum(c, W(ggml_v1_relu(c, x))); } },
    { "sgn", { 6 }, -1, 1, true, [](auto c, auto x) { return ggml_v1_sum(c, W(ggml_v1_sgn(c, x))); } },
    { "step", { 6 }, -1, 1, true, [](auto c, auto x) { return ggml_v1_sum(c, W(ggml_v1_step(c, x))); } },
    { "mul_mat, second source", { 4, 2 }, -1, 1, false,
      [](auto c, auto x) {
          // The product runs over the shared first extent of 4 and gives a 3 by 2 result. The
          // matrix a is a plain tensor, so this exercises the rule for the second source; a
          // gradient on the first source is among the death tests below.
          v1_tensor_t * a = v1_tensor(c, GGML_V1_TYPE_F32, { 4, 3 }, v1_random(12, 11));
          return ggml_v1_sum(c, W(ggml_v1_mul_mat(c, a, x)));
      } },
    { "a least-squares chain", { 4, 2 }, -1, 1, false,
      [](auto c, auto x) {
          v1_tensor_t * a = v1_tensor(c, GGML_V1_TYPE_F32, { 4, 3 }, v1_random(12, 11));
          v1_tensor_t * p = ggml_v1_mul_mat(c, a, x);
          // No weights are needed here: squaring the residual already sends back twice the
          // residual, which differs from element to element. The target is a constant of p's
          // shape.
          return ggml_v1_sum(c, ggml_v1_sqr(c, ggml_v1_sub(c, p, v1_like(c, p, 5))));
      } },
};

#undef W

TEST(V1Backward, EveryRuleMatchesCentralDifferencesOfTheForwardGraph) {
    for (const GradCase & tc : k_grad_cases) {
        SCOPED_TRACE(tc.name);
        V1Context ctx(4 << 20);

        v1_tensor_t * x = ggml_v1_new_tensor(ctx, GGML_V1_TYPE_F32, (int) tc.ne.size(), tc.ne.data());
        const int n = ggml_v1_nelements(x);
        std::vector<float> values = v1_random(n, 1, tc.lo, tc.hi);
        for (float & v : values) {
            // Moves values away from the kink at 0, for example 0.05 to 0.25 and -0.05 to -0.25.
            // The step of 0.01 used below then cannot carry a value across zero, where abs, relu,
            // sgn and step have no usable difference quotient.
            if (tc.off_zero) v += v < 0 ? -0.2f : 0.2f;
        }
        memcpy(x->data, values.data(), n*sizeof(float));
        // Must precede the building of f: an op gets a gradient, and so a place among the nodes,
        // when one of its sources has one at that moment.
        ggml_v1_set_param(ctx, x);

        v1_tensor_t * f = tc.f(ctx, x);
        std::unique_ptr<v1_graph_t> gf = v1_graph(f);
        // Building the backward graph may replace x->grad with a new addition node, so x->grad is
        // read after this point and not saved before it.
        std::unique_ptr<v1_graph_t> gb = v1_backward(ctx, gf.get(), false);

        v1_eval_backward(ctx, gf.get(), gb.get(), f);
        // Copied out before the loop below starts to change x's data.
        const std::vector<float> grad = v1_floats(x->grad);

        // A smaller step is not better in single precision: dividing by 2h = 0.02 multiplies the
        // rounding error of fp - fm by 50, and a step of 0.001 would multiply it by 500.
        const float h = 1e-2f;
        float * xd = (float *) x->data;
        for (int i = 0; i < n; i++) {
            xd[i] = values[i] + h;
            const float fp = v1_eval_forward(ctx, gf.get(), f);
            xd[i] = values[i] - h;
            const float fm = v1_eval_forward(ctx, gf.get(), f);
            // Puts back the exact original and not the perturbed value minus h, so that rounding
            // does not build up and the next element is varied around the same point.
            xd[i] = values[i];

            const float fd = (fp - fm)/(2*h);
            // The tolerance is absolute for small slopes and relative for large ones: a slope of
            // 0.2 may be off by 0.01, a slope of 3 by 0.03.
            EXPECT_NEAR(grad[i], fd, 1e-2f*std::max(1.0f, fabsf(fd))) << "element " << i;
        }
    }
}

TEST(V1Backward, ClosedFormsAndSourcesWithoutAGradientGetNothing) {
    V1Context ctx(1 << 20);
    const std::vector<float> xv = { -1.5f, 0.25f, 2.0f, 3.0f };

    {   // d/dx sum(x^2) = 2x, exactly
        v1_tensor_t * x = v1_tensor(ctx, GGML_V1_TYPE_F32, { 4 }, xv);
        ggml_v1_set_param(ctx, x);
        v1_tensor_t * f = ggml_v1_sum(ctx, ggml_v1_sqr(ctx, x));
        std::unique_ptr<v1_graph_t> gf = v1_graph(f);
        std::unique_ptr<v1_graph_t> gb = v1_backward(ctx, gf.get(), false);
        v1_eval_backward(ctx, gf.get(), gb.get(), f);
        // Exact comparison is sound because the doubled values, such as 2 * 0.25 = 0.5, are all
        // representable floats.
        EXPECT_EQ(v1_floats(x->grad), (std::vector<float>{ -3.0f, 0.5f, 4.0f, 6.0f }));
    }
    {   // d/dx sum(x*y) = y; y, a plain tensor, neither gets a gradient nor joins the nodes
        v1_tensor_t * x = v1_tensor(ctx, GGML_V1_TYPE_F32, { 4 }, xv);
        v1_tensor_t * y = v1_tensor(ctx, GGML_V1_TYPE_F32, { 4 }, { 4.0f, -2.0f, 0.5f, 7.0f });
        ggml_v1_set_param(ctx, x);
        v1_tensor_t * f = ggml_v1_sum(ctx, ggml_v1_mul(ctx, x, y));
        std::unique_ptr<v1_graph_t> gf = v1_graph(f);
        std::unique_ptr<v1_graph_t> gb = v1_backward(ctx, gf.get(), false);
        v1_eval_backward(ctx, gf.get(), gb.get(), f);
        // The sum sends 1 to each product and the rule multiplies it by y, which changes no bit,
        // so equality can be exact.
        EXPECT_EQ(v1_floats(x->grad), v1_floats(y));
        EXPECT_EQ(y->grad, nullptr);
        for (int i = 0; i < gb->n_nodes; i++) EXPECT_NE(gb->nodes[i], y);
    }
    {   // sgn and step add nothing: the gradient is the zeroed accumulator itself
        v1_tensor_t * x = v1_tensor(ctx, GGML_V1_TYPE_F32, { 4 }, xv);
        ggml_v1_set_param(ctx, x);
        // Kept so that the pointer can be compared after the build: an unchanged x->grad shows
        // that neither rule put an addition on top of it. The zeros read at the end are then those
        // written by the reset.
        v1_tensor_t * acc = x->grad;
        v1_tensor_t * f   = ggml_v1_sum(ctx, ggml_v1_add(ctx, ggml_v1_sgn(ctx, x), ggml_v1_step(ctx, x)));
        std::unique_ptr<v1_graph_t> gf = v1_graph(f);
        std::unique_ptr<v1_graph_t> gb = v1_backward(ctx, gf.get(), false);
        EXPECT_EQ(x->grad, acc);
        v1_eval_backward(ctx, gf.get(), gb.get(), f);
        EXPECT_EQ(v1_floats(x->grad), std::vector<float>(4, 0.0f));
    }
}

TEST(V1Backward, TheForwardNodesKeepTheirPlacesAndContributionsAccumulateInRuleOrder) {
    V1Context ctx(1 << 20);
    v1_tensor_t * x = v1_tensor(ctx, GGML_V1_TYPE_F32, { 3 }, { 1.0f, 2.0f, 3.0f });
    v1_tensor_t * y = v1_tensor(ctx, GGML_V1_TYPE_F32, { 3 }, { -1.0f, 0.5f, 4.0f });
    ggml_v1_set_param(ctx, x);
    ggml_v1_set_param(ctx, y);
    // Saved before the build, because it redirects x->grad and y->grad to the nodes that hold the
    // accumulated sums.
    v1_tensor_t * x0 = x->grad;
    v1_tensor_t * y0 = y->grad;
    v1_tensor_t * f  = ggml_v1_sum(ctx, ggml_v1_mul(ctx, x, y));

    std::unique_ptr<v1_graph_t> gf = v1_graph(f);
    // Snapshots of gf's arrays, taken before the build so that they show the order the forward
    // pass had on its own. The backward graph must start with exactly these entries and append its
    // own behind them.
    const std::vector<v1_tensor_t *> forward(gf->nodes, gf->nodes + gf->n_nodes);
    const std::vector<v1_tensor_t *> forward_grads(gf->grads, gf->grads + gf->n_nodes);
    std::unique_ptr<v1_graph_t> gb = v1_backward(ctx, gf.get(), false);

    // Fatal on failure, since the next two checks read as many entries from gb as gf has nodes.
    ASSERT_GT(gb->n_nodes, gf->n_nodes);
    EXPECT_EQ(std::vector<v1_tensor_t *>(gb->nodes, gb->nodes + gf->n_nodes), forward);
    EXPECT_EQ(std::vector<v1_tensor_t *>(gb->grads, gb->grads + gf->n_nodes), forward_grads);

    // each accumulation is a new addition onto the constructor's copy
    ASSERT_EQ(x->grad->op, GGML_V1_OP_ADD);
    ASSERT_EQ(y->grad->op, GGML_V1_OP_ADD);
    // The old accumulator is the left operand of the addition and the new contribution the right
    // one. With a single use of x and of y in the product, one addition on top of each is the
    // whole chain.
    EXPECT_EQ(x->grad->src0, x0);
    EXPECT_EQ(y->grad->src0, y0);
    // the first source's contribution is made first (the pool grows upwards) ...
    EXPECT_LT((const char *) x->grad, (const char *) y->grad);
    // ... and the parameters are expanded from the last node back: y's gradient
    // first, x's last
    EXPECT_EQ(gb->nodes[gb->n_nodes - 1], x->grad);
    // Stays -1 if y's gradient is not among the appended nodes, which the lower bound below then
    // reports. The upper bound places it before the last node, already known to be x's gradient.
    int iy = -1;
    for (int i = gf->n_nodes; i < gb->n_nodes; i++) {
        if (gb->nodes[i] == y->grad) iy = i;
    }
    EXPECT_GE(iy, gf->n_nodes);
    EXPECT_LT(iy, gb->n_nodes - 1);

    v1_eval_backward(ctx, gf.get(), gb.get(), f);
    // For a sum of products, each factor's gradient is the other factor.
    EXPECT_EQ(v1_floats(x->grad), v1_floats(y));
    EXPECT_EQ(v1_floats(y->grad), v1_floats(x));
}

TEST(V1Backward, KeepDetachesTheGradientsAndAccumulatesInPlace) {
    V1Context ctx(1 << 20);
    v1_tensor_t * x = v1_tensor(ctx, GGML_V1_TYPE_F32, { 4 }, { 1.0f, -2.0f, 0.5f, 3.0f });
    ggml_v1_set_param(ctx, x);
    v1_tensor_t * f = ggml_v1_sum(ctx, ggml_v1_mul(ctx, x, x)); // two contributions to x

    std::unique_ptr<v1_graph_t> gf = v1_graph(f);
    // Must be taken before the build, which with keep set overwrites gf's gradient list with fresh
    // accumulators.
    const std::vector<v1_tensor_t *> old_grads(gf->grads, gf->grads + gf->n_nodes);
    std::unique_ptr<v1_graph_t> gb = v1_backward(ctx, gf.get(), true);

    // the result lists the old accumulators, gf the fresh ones
    EXPECT_EQ(std::vector<v1_tensor_t *>(gb->grads, gb->grads + gf->n_nodes), old_grads);
    ASSERT_EQ(gf->nodes[0], x);
    // Entry i of the gradient list belongs to node i, so the check that node 0 is x makes this x's
    // accumulator.
    v1_tensor_t * fresh = gf->grads[0];
    for (int i = 0; i < gf->n_nodes; i++) {
        ASSERT_NE(gf->grads[i], nullptr);
        EXPECT_NE(gf->grads[i], old_grads[i]);
        // A fresh accumulator is a plain leaf and not the result of an operation; the
        // contributions are put on top of it by separate addition nodes.
        EXPECT_EQ(gf->grads[i]->op, GGML_V1_OP_NONE);
    }

    // x's gradient: two in-place additions on the fresh accumulator's data
    ASSERT_EQ(x->grad->op, GGML_V1_OP_ADD);
    ASSERT_EQ(x->grad->src0->op, GGML_V1_OP_ADD);
    // The chain reads from the outside in: the second contribution's addition, then the first
    // one's, then the accumulator. All three share one data block, so the final sum can be read
    // from the accumulator itself.
    EXPECT_EQ(x->grad->src0->src0, fresh);
    EXPECT_EQ(x->grad->data, fresh->data);
    EXPECT_EQ(x->grad->src0->data, fresh->data);

    // The marker value shows whether an evaluation still writes to the detached gradients. The
    // reset, the seed and the additions must all work on the fresh ones, or some 42 below would be
    // gone.
    for (v1_tensor_t * g : old_grads) ggml_v1_set_f32(g, 42.0f);
    v1_eval_backward(ctx, gf.get(), gb.get(), f);
    // The gradient of the sum of x * x is 2x, made of one x from each source; losing a
    // contribution would give half of it, for example 1 in place of 2.
    EXPECT_EQ(v1_floats(fresh), (std::vector<float>{ 2.0f, -4.0f, 1.0f, 6.0f }));
    for (v1_tensor_t * g : old_grads) {
        EXPECT_EQ(v1_floats(g), std::vector<float>(ggml_v1_nelements(g), 42.0f));
    }
}

TEST(V1BackwardDeathTest, AnEmptyGraphAndOpsWithoutARuleStop) {
    // cond is the text of the assertion expected to stop the case, so a case that dies at some
    // other check does not pass.
    struct Case {
        const char * name;
        std::function<v1_tensor_t *(struct ggml_v1_context *, v1_tensor_t *)> f;
        const char * cond;
    };
    // The first case ignores x and returns a plain tensor, which is not a node, so its graph is
    // empty. The repeat case stretches 4 elements to 4 by 2 and is expected to stop at a shape
    // check, where gelu and the first source of mul_mat end at an unconditional stop.
    const Case cases[] = {
        { "no node", [](auto c, auto) { return ggml_v1_new_tensor_1d(c, GGML_V1_TYPE_F32, 4); }, "gf->n_nodes > 0" },
        { "gelu", [](auto c, auto x) { return ggml_v1_sum(c, ggml_v1_gelu(c, x)); }, "false" },
        { "mul_mat with a gradient on the first source",
          [](auto c, auto x) { return ggml_v1_sum(c, ggml_v1_mul_mat(c, x, v1_like(c, x, 3))); }, "false" },
        { "repeat of more than one element",
          [](auto c, auto x) { return ggml_v1_sum(c, ggml_v1_repeat(c, x, ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_F32, 4, 2))); },
          "ggml_v1_are_same_shape(a, b)" },
    };
    for (const Case & tc : cases) {
        SCOPED_TRACE(tc.name);
        // The context, the tensors and the graphs are made inside the statement, so they exist in
        // the child process that dies and nothing is left over for the next case. No graph is
        // computed, so the stop has to come from building.
        EXPECT_DEATH(
            {
                V1Context ctx(1 << 20);
                v1_tensor_t * x = v1_tensor(ctx, GGML_V1_TYPE_F32, { 4 }, v1_random(4, 1));
                ggml_v1_set_param(ctx, x);
                std::unique_ptr<v1_graph_t> gf = v1_graph(tc.f(ctx, x));
                v1_backward(ctx, gf.get(), false);
            },
            v1_assert_regex(tc.cond));
    }
}

} // namespace
