// The second-generation optimiser: the defaults, Adam and L-BFGS on a
// quadratic and on a tiny linear regression, and the stops and refusals of
// each method.

#include "v2-graph-util.h"

#include <cmath>
#include <cstring>
#include <vector>

namespace {

using Vec = std::vector<float>;

// Copies v into a new one-dimensional float tensor. The copy goes straight to t->data, so ctx has
// to be one that gives its tensors memory at creation.
struct ggml_v2_tensor * filled(struct ggml_v2_context * ctx, const Vec & v) {
    struct ggml_v2_tensor * t = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, (int64_t) v.size());
    memcpy(t->data, v.data(), v.size()*sizeof(float));
    return t;
}

// The default parameters for the method with both printouts off. The tests below change only the
// fields they are about, so everything else has the values checked in DefaultsOfBothMethods.
struct ggml_v2_opt_params quiet(int type) {
    struct ggml_v2_opt_params p = ggml_v2_opt_default_params(type);
    p.print_forward = false;
    p.print_backward = false;
    return p;
}

// sum((x - c)^2) with x the parameter, started at x0.
struct Quadratic {
    struct ggml_v2_tensor * x;
    struct ggml_v2_tensor * f;
    // The parameter mark has to come before f is built: the operations record a gradient path only
    // when an operand already has a gradient. The gradient is 2*(x - c), so the minimum is 0 and
    // lies exactly at c.
    Quadratic(struct ggml_v2_context * ctx, const Vec & x0, const Vec & c) {
        x = filled(ctx, x0);
        ggml_v2_set_param(ctx, x);
        f = ggml_v2_sum(ctx, ggml_v2_sqr(ctx, ggml_v2_sub(ctx, x, filled(ctx, c))));
    }
};

// Both signs occur and no element is zero. AdamIterationLimits relies on this when it derives the
// direction of a step from the sign of the target.
const Vec kTarget = { 1.5f, -2.0f, 0.25f, 3.0f, -0.75f };

TEST(V2Opt, DefaultsOfBothMethods) {
    const struct ggml_v2_opt_params a = ggml_v2_opt_default_params(GGML_V2_OPT_ADAM);
    EXPECT_EQ(a.type, 0);
    EXPECT_EQ(a.n_threads, 1);
    EXPECT_EQ(a.delta_window, 0);
    EXPECT_EQ(a.delta_tolerance, 1e-5f);
    EXPECT_EQ(a.no_improvement_limit, 100);
    EXPECT_TRUE(a.print_forward && a.print_backward);
    EXPECT_EQ(a.adam.n_iter, 10000);
    EXPECT_EQ(a.adam.alpha, 0.001f);
    EXPECT_EQ(a.adam.beta1, 0.9f);
    EXPECT_EQ(a.adam.beta2, 0.999f);
    EXPECT_EQ(a.adam.epsilon, 1e-8f);
    EXPECT_EQ(a.adam.f_tolerance, 1e-5f);
    EXPECT_EQ(a.adam.g_tolerance, 0.001f);
    // The parameters of the method that was not chosen read as zero, here and in the Adam part of
    // the L-BFGS defaults below.
    EXPECT_EQ(a.lbfgs.m, 0);
    EXPECT_EQ(a.lbfgs.n_iter, 0);
    EXPECT_EQ(a.lbfgs.line_search, 0);

    const struct ggml_v2_opt_params l = ggml_v2_opt_default_params(GGML_V2_OPT_LBFGS);
    EXPECT_EQ(l.type, 1);
    EXPECT_EQ(l.no_improvement_limit, 0);
    EXPECT_TRUE(l.print_forward && l.print_backward);
    EXPECT_EQ(l.adam.n_iter, 0);
    EXPECT_EQ(l.adam.alpha, 0.0f);
    EXPECT_EQ(l.lbfgs.m, 6);
    EXPECT_EQ(l.lbfgs.n_iter, 100);
    EXPECT_EQ(l.lbfgs.max_line_search_steps, 20);
    EXPECT_EQ(l.lbfgs.g_tolerance, 1e-5f);
    EXPECT_EQ(l.lbfgs.decrease_factor, 1e-4f);
    EXPECT_EQ(l.lbfgs.curvature_factor, 0.9f);
    EXPECT_EQ(l.lbfgs.min_step, 1e-20f);
    EXPECT_EQ(l.lbfgs.max_step, 1e20f);
    EXPECT_EQ(l.lbfgs.line_search, GGML_V2_LINESEARCH_WOLFE);
}

TEST(V2Opt, BothMethodsFindTheMinimumOfAQuadratic) {
    for (int type : { GGML_V2_OPT_ADAM, GGML_V2_OPT_LBFGS }) {
        // A new context for each method, since the optimiser writes its result into x itself and
        // the second method would otherwise start at the answer of the first.
        V2Context ctx(1 << 22);
        Quadratic q(ctx, Vec(5, 0.0f), kTarget);
        struct ggml_v2_opt_params p = quiet(type);
        // An Adam step is about alpha long. At the default 0.001 the element with target 3.0 would
        // need some 3000 steps just to cover the distance; at 0.05 it needs about 60, which leaves
        // the rest of the iterations for settling.
        p.adam.alpha = 0.05f;
        p.adam.n_iter = 3000;
        p.n_threads = 2;
        const int result = ggml_v2_opt(ctx, p, q.f);
        // Adam may use up its iterations while hovering close to the minimum, so that result is
        // accepted too and the element checks decide. L-BFGS has to report success, and is held to
        // a tolerance ten times tighter.
        EXPECT_TRUE(result == GGML_V2_OPT_OK || (type == GGML_V2_OPT_ADAM && result == GGML_V2_OPT_NOT_CONVERGED))
            << "type " << type << " result " << result;
        for (int i = 0; i < 5; i++) {
            EXPECT_NEAR(ggml_v2_get_f32_1d(q.x, i), kTarget[i], type == GGML_V2_OPT_ADAM ? 1e-2f : 1e-3f)
                << "type " << type << " element " << i;
        }
    }
}

// y = w*x + b over six points on the line w = 2, b = -0.5.
TEST(V2Opt, BothMethodsFitATinyLinearRegression) {
    const Vec xs = { -1.0f, -0.5f, 0.0f, 0.5f, 1.0f, 1.5f };
    Vec ys;
    for (float x : xs) {
        ys.push_back(2.0f*x - 0.5f);
    }
    for (int type : { GGML_V2_OPT_ADAM, GGML_V2_OPT_LBFGS }) {
        V2Context ctx(1 << 22);
        // Both unknowns are tensors of one element: the scale operation takes its factor as a
        // scalar tensor, so a gradient reaches w, and b is repeated to the shape of x before the
        // addition.
        struct ggml_v2_tensor * w = filled(ctx, { 0.0f });
        struct ggml_v2_tensor * b = filled(ctx, { 0.0f });
        ggml_v2_set_param(ctx, w);
        ggml_v2_set_param(ctx, b);
        struct ggml_v2_tensor * x = filled(ctx, xs);
        struct ggml_v2_tensor * pred = ggml_v2_add(ctx, ggml_v2_scale(ctx, x, w), ggml_v2_repeat(ctx, b, x));
        struct ggml_v2_tensor * f = ggml_v2_sum(ctx, ggml_v2_sqr(ctx, ggml_v2_sub(ctx, pred, filled(ctx, ys))));
        struct ggml_v2_opt_params p = quiet(type);
        p.adam.alpha = 0.05f;
        p.adam.n_iter = 3000;
        const int result = ggml_v2_opt(ctx, p, f);
        // A negative code fails here, while running out of iterations does not; the two checks
        // below judge the fit itself.
        EXPECT_GE(result, 0) << "type " << type;
        EXPECT_NEAR(ggml_v2_get_f32_1d(w, 0), 2.0f, 1e-2f) << "type " << type;
        EXPECT_NEAR(ggml_v2_get_f32_1d(b, 0), -0.5f, 1e-2f) << "type " << type;
    }
}

TEST(V2Opt, AdamIterationLimits) {
    V2Context ctx(1 << 22);
    Quadratic q(ctx, Vec(5, 0.0f), kTarget);
    struct ggml_v2_opt_params p = quiet(GGML_V2_OPT_ADAM);
    // With no iterations allowed the parameters have to come back exactly as they went in, hence
    // the comparison without a tolerance.
    p.adam.n_iter = 0;
    EXPECT_EQ(ggml_v2_opt(ctx, p, q.f), GGML_V2_OPT_NOT_CONVERGED);
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(ggml_v2_get_f32_1d(q.x, i), 0.0f);
    }

    V2Context ctx1(1 << 22);
    Quadratic q1(ctx1, Vec(5, 0.0f), kTarget);
    // The first step does not depend on the size of the gradient. Element 0 has gradient 2*(0 -
    // 1.5) = -3; after bias correction the moments are -3 and 9, so the step is -alpha*(-3/3), or
    // +0.001 at the default alpha.
    p.adam.n_iter = 1;
    EXPECT_EQ(ggml_v2_opt(ctx1, p, q1.f), GGML_V2_OPT_NOT_CONVERGED);
    for (int i = 0; i < 5; i++) {
        // one step of about alpha towards the target
        EXPECT_NEAR(ggml_v2_get_f32_1d(q1.x, i), kTarget[i] > 0 ? 0.001f : -0.001f, 1e-6f) << i;
    }
}

// The relative change is taken against |loss|: a falling negative loss does
// not pass the test after the first step.
TEST(V2Opt, AdamNegativeLossDoesNotPassTheChangeTestAtOnce) {
    V2Context ctx(1 << 22);
    struct ggml_v2_tensor * x = filled(ctx, Vec(4, 1.0f));
    ggml_v2_set_param(ctx, x);
    struct ggml_v2_tensor * f = ggml_v2_neg(ctx, ggml_v2_sum(ctx, ggml_v2_sqr(ctx, x)));
    struct ggml_v2_opt_params p = quiet(GGML_V2_OPT_ADAM);
    // The loss starts at -4 and is about -4.008 after one step, a relative change near 0.002, well
    // above the tolerance of 1e-5. Divided by the signed loss, the change could come out negative
    // and count as small enough. The value 1.003 below shows that all three steps were taken.
    p.adam.n_iter = 3;
    EXPECT_EQ(ggml_v2_opt(ctx, p, f), GGML_V2_OPT_NOT_CONVERGED);
    EXPECT_NEAR(ggml_v2_get_f32_1d(x, 0), 1.003f, 1e-5f);
}

TEST(V2Opt, LbfgsStopsAndRefusals) {
    {
        // curvature factor below the decrease factor: refused for Wolfe only
        V2Context ctx(1 << 22);
        Quadratic q(ctx, Vec(5, 0.0f), kTarget);
        struct ggml_v2_opt_params p = quiet(GGML_V2_OPT_LBFGS);
        // 0.95 lies above the default curvature factor of 0.9. The refusal has to come before x is
        // touched, which the check on element 0 confirms.
        p.lbfgs.decrease_factor = 0.95f;
        EXPECT_EQ(ggml_v2_opt(ctx, p, q.f), GGML_V2_OPT_BAD_WOLFE);
        EXPECT_EQ(ggml_v2_get_f32_1d(q.x, 0), 0.0f);
        // The Armijo rule has no curvature condition, so the same pair of factors is acceptable.
        // Only the refusal is ruled out here; how the run ends is left open.
        p.lbfgs.line_search = GGML_V2_LINESEARCH_ARMIJO;
        EXPECT_NE(ggml_v2_opt(ctx, p, q.f), GGML_V2_OPT_BAD_WOLFE);
    }
    {
        // started at the minimum: done before any line search
        V2Context ctx(1 << 22);
        Quadratic q(ctx, kTarget, kTarget);
        struct ggml_v2_opt_params p = quiet(GGML_V2_OPT_LBFGS);
        // The gradient is exactly zero at the target. With no line search steps allowed, success
        // has to come from the test made at the starting point.
        p.lbfgs.max_line_search_steps = 0;
        EXPECT_EQ(ggml_v2_opt(ctx, p, q.f), GGML_V2_OPT_OK);
    }
    {
        // an iteration limit of one
        V2Context ctx(1 << 22);
        Quadratic q(ctx, Vec(5, 0.0f), kTarget);
        struct ggml_v2_opt_params p = quiet(GGML_V2_OPT_LBFGS);
        p.lbfgs.n_iter = 1;
        // A zero tolerance keeps a merely small gradient from ending the run, so that the
        // iteration limit is what normally stops it.
        p.lbfgs.g_tolerance = 0.0f;
        const int result = ggml_v2_opt(ctx, p, q.f);
        EXPECT_TRUE(result == GGML_V2_OPT_NOT_CONVERGED || result == GGML_V2_OPT_OK) << result;
    }
}

TEST(V2OptDeathTest, LbfgsNeedsACorrectionSlotAndAdamAScalar) {
    V2Context ctx(1 << 22);
    Quadratic q(ctx, Vec(5, 0.0f), kTarget);
    struct ggml_v2_opt_params p = quiet(GGML_V2_OPT_LBFGS);
    // EXPECT_DEATH runs its statement in a child process, so the abort leaves this process running
    // and the test can go on to the next case.
    p.lbfgs.m = 0;
    EXPECT_DEATH(ggml_v2_opt(ctx, p, q.f), v2_assert_regex("m >= 1"));

    V2Context ctx2(1 << 22);
    struct ggml_v2_tensor * x = filled(ctx2, Vec(3, 1.0f));
    ggml_v2_set_param(ctx2, x);
    // The square of a vector of three is again three values, not a single loss, and the optimiser
    // has to stop on it.
    EXPECT_DEATH(ggml_v2_opt(ctx2, quiet(GGML_V2_OPT_ADAM), ggml_v2_sqr(ctx2, x)), v2_assert_regex("ggml_v2_is_scalar(f)"));
}

} // namespace
