// The first-generation optimisers: defaults, convergence of Adam and L-BFGS on
// a quadratic and a small regression, every early result code, the parameter
// limit, the printing and dot files, and the context made for a call.

#include "v1-compute-util.h"

#include "temp-files.h"

#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using v1_tensor_t = struct ggml_v1_tensor;

// The defaults with both graph printouts off. With them on, a run lists its graphs on stdout and
// writes dot files into the current directory, as the print test below shows.
struct ggml_v1_opt_params v1_quiet(enum ggml_v1_opt_type type) {
    struct ggml_v1_opt_params p = ggml_v1_opt_default_params(type);
    p.print_forward_graph  = false;
    p.print_backward_graph = false;
    return p;
}

// sum((x - c)^2) with x a parameter.
v1_tensor_t * v1_quadratic(struct ggml_v1_context * ctx, v1_tensor_t * x, v1_tensor_t * c) {
    // Must precede the ops below: a node gets its gradient at construction, and without one on x
    // the sum would have none to start the backward pass from.
    ggml_v1_set_param(ctx, x);
    // Gives a one-element result with the gradient 2(x - c), on which the worked numbers in the
    // tests below rest.
    return ggml_v1_sum(ctx, ggml_v1_sqr(ctx, ggml_v1_sub(ctx, x, c)));
}

void v1_expect_near(const std::vector<float> & got, const std::vector<float> & want, float tol) {
    // Guards the indexing below. A mismatch leaves this helper alone, and the calling test carries
    // on with its next line.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); i++) EXPECT_NEAR(got[i], want[i], tol) << "element " << i;
}

// Lists each field once for both methods and compares it with a table of literals, so a changed
// default is reported by name.
TEST(V1Opt, DefaultParametersOfEachMethod) {
    const struct ggml_v1_opt_params a = ggml_v1_opt_default_params(GGML_V1_OPT_ADAM);
    const struct ggml_v1_opt_params l = ggml_v1_opt_default_params(GGML_V1_OPT_LBFGS);

    // One field with its value for either method, widened to double so that integers, flags, enums
    // and floats share a type without losing precision.
    struct Row {
        const char * field;
        double adam, lbfgs;
    };
    const Row rows[] = {
        { "type", (double) a.type, (double) l.type },
        { "n_threads", (double) a.n_threads, (double) l.n_threads },
        { "past", (double) a.past, (double) l.past },
        { "delta", a.delta, l.delta },
        { "max_no_improvement", (double) a.max_no_improvement, (double) l.max_no_improvement },
        { "print_forward_graph", (double) a.print_forward_graph, (double) l.print_forward_graph },
        { "print_backward_graph", (double) a.print_backward_graph, (double) l.print_backward_graph },
        { "adam.n_iter", (double) a.adam.n_iter, (double) l.adam.n_iter },
        { "adam.alpha", a.adam.alpha, l.adam.alpha },
        { "adam.beta1", a.adam.beta1, l.adam.beta1 },
        { "adam.beta2", a.adam.beta2, l.adam.beta2 },
        { "adam.eps", a.adam.eps, l.adam.eps },
        { "adam.eps_f", a.adam.eps_f, l.adam.eps_f },
        { "adam.eps_g", a.adam.eps_g, l.adam.eps_g },
        { "lbfgs.m", (double) a.lbfgs.m, (double) l.lbfgs.m },
        { "lbfgs.n_iter", (double) a.lbfgs.n_iter, (double) l.lbfgs.n_iter },
        { "lbfgs.max_linesearch", (double) a.lbfgs.max_linesearch, (double) l.lbfgs.max_linesearch },
        { "lbfgs.eps", a.lbfgs.eps, l.lbfgs.eps },
        { "lbfgs.ftol", a.lbfgs.ftol, l.lbfgs.ftol },
        { "lbfgs.wolfe", a.lbfgs.wolfe, l.lbfgs.wolfe },
        { "lbfgs.min_step", a.lbfgs.min_step, l.lbfgs.min_step },
        { "lbfgs.max_step", a.lbfgs.max_step, l.lbfgs.max_step },
        { "lbfgs.linesearch", (double) a.lbfgs.linesearch, (double) l.lbfgs.linesearch },
    };
    // Matched with the rows above by position and not by name, so both lists have to keep the same
    // order. The f suffixes matter: the comparison is exact, and 0.9f widened to double differs
    // from 0.9. Settings that belong to the other method are expected to be zero, such as lbfgs.m
    // for Adam.
    const Row want[] = {
        { "type", 0, 1 },
        { "n_threads", 1, 1 },
        { "past", 0, 0 },
        { "delta", 1e-5f, 1e-5f },
        { "max_no_improvement", 100, 0 },
        { "print_forward_graph", 1, 1 },
        { "print_backward_graph", 1, 1 },
        { "adam.n_iter", 10000, 0 },
        { "adam.alpha", 0.001f, 0 },
        { "adam.beta1", 0.9f, 0 },
        { "adam.beta2", 0.999f, 0 },
        { "adam.eps", 1e-8f, 0 },
        { "adam.eps_f", 1e-5f, 0 },
        { "adam.eps_g", 0.001f, 0 },
        { "lbfgs.m", 0, 6 },
        { "lbfgs.n_iter", 0, 100 },
        { "lbfgs.max_linesearch", 0, 20 },
        { "lbfgs.eps", 0, 1e-5f },
        { "lbfgs.ftol", 0, 1e-4f },
        { "lbfgs.wolfe", 0, 0.9f },
        { "lbfgs.min_step", 0, 1e-20f },
        { "lbfgs.max_step", 0, 1e20f },
        { "lbfgs.linesearch", 0, 1 },
    };
    // Both arrays have the same element type, so equal sizes mean equal lengths, and a field added
    // to one list alone does not compile.
    static_assert(sizeof(rows) == sizeof(want), "one expectation per field");
    for (size_t i = 0; i < sizeof(rows)/sizeof(rows[0]); i++) {
        EXPECT_EQ(rows[i].adam, want[i].adam) << rows[i].field;
        EXPECT_EQ(rows[i].lbfgs, want[i].lbfgs) << rows[i].field;
    }
}

// Both methods start from zero and aim at the same random target, whose coordinates are the exact
// minimum.
TEST(V1Opt, BothMethodsFindTheMinimumOfAQuadratic) {
    const std::vector<float> c = v1_random(8, 3, -2.0f, 2.0f);
    for (enum ggml_v1_opt_type type : { GGML_V1_OPT_ADAM, GGML_V1_OPT_LBFGS }) {
        SCOPED_TRACE(type);
        // A new context for each method, so the second one begins with its own x at zero and not
        // with the answer of the first.
        V1Context ctx(1 << 20);
        v1_tensor_t * x = v1_tensor(ctx, GGML_V1_TYPE_F32, { 8 }, std::vector<float>(8, 0.0f));
        v1_tensor_t * f = v1_quadratic(ctx, x, v1_tensor(ctx, GGML_V1_TYPE_F32, { 8 }, c));

        EXPECT_EQ(ggml_v1_opt(ctx, v1_quiet(type), f), GGML_V1_OPT_OK);
        // Reads the answer from x itself, since the optimiser writes the parameters in place.
        // L-BFGS is held to a tolerance a hundred times tighter than Adam's.
        v1_expect_near(v1_floats(x), c, type == GGML_V1_OPT_ADAM ? 1e-2f : 1e-4f);
    }
}

TEST(V1Opt, ANegativeValueDoesNotStopAdamAfterOneStep) {
    // sum((x - c)^2) - 1, negative from the middle of the run on: the relative
    // change is taken against |value|, so a negative one does not pass at once
    V1Context ctx(1 << 20);
    // At x = 0 the value is 1 + 0.25 + 0.0625 - 1 = 0.3125 and at x = c it is -1. It changes sign
    // once the squared distance from c drops below 1, long before the minimum.
    const std::vector<float> c = { 1.0f, -0.5f, 0.25f };
    v1_tensor_t * x = v1_tensor(ctx, GGML_V1_TYPE_F32, { 3 }, { 0.0f, 0.0f, 0.0f });
    v1_tensor_t * f = ggml_v1_sub(ctx, v1_quadratic(ctx, x, v1_tensor(ctx, GGML_V1_TYPE_F32, { 3 }, c)),
                                  ggml_v1_new_f32(ctx, 1.0f));

    // a signed divisor would stop at the first negative value, near x = c/10
    EXPECT_EQ(ggml_v1_opt(ctx, v1_quiet(GGML_V1_OPT_ADAM), f), GGML_V1_OPT_OK);
    v1_expect_near(v1_floats(x), c, 5e-2f);
    // The value tensor keeps the last evaluation. Being below -0.99 means that less than 0.01 of
    // squared distance was left, a second sign that the run did not end early.
    EXPECT_LT(ggml_v1_get_f32_1d(f, 0), -0.99f);
}

// Checks both methods against the closed-form least-squares line, with gradients that have to flow
// back through a repeated one-element parameter.
TEST(V1Opt, BothMethodsFitALineThroughNoisyPoints) {
    // y = 2 t - 1 plus small noise: slope and intercept are two parameters,
    // each of one element repeated over the points
    const int n = 16;
    std::vector<float> t(n), y(n);
    const std::vector<float> noise = v1_random(n, 5, -0.01f, 0.01f);
    for (int i = 0; i < n; i++) {
        // Spreads the points evenly from -1 at i = 0 to 1 at i = 15.
        t[i] = -1.0f + 2.0f*i/(n - 1);
        y[i] = 2.0f*t[i] - 1.0f + noise[i];
    }
    // the least-squares answer in double precision
    double st = 0, sy = 0, stt = 0, sty = 0;
    // Collects the four sums of the normal equations. The casts make the products double before
    // they are added.
    for (int i = 0; i < n; i++) {
        st += t[i]; sy += y[i]; stt += (double) t[i]*t[i]; sty += (double) t[i]*y[i];
    }
    // The divisor is n times the spread of t around its mean and is positive here, because the
    // points are distinct.
    const double slope     = (n*sty - st*sy)/(n*stt - st*st);
    const double intercept = (sy - slope*st)/n;

    for (enum ggml_v1_opt_type type : { GGML_V1_OPT_ADAM, GGML_V1_OPT_LBFGS }) {
        SCOPED_TRACE(type);
        V1Context ctx(2 << 20);
        v1_tensor_t * tt = v1_tensor(ctx, GGML_V1_TYPE_F32, { n }, t);
        v1_tensor_t * yy = v1_tensor(ctx, GGML_V1_TYPE_F32, { n }, y);
        // Slope and intercept are separate parameters of one element, so the optimiser has to
        // gather two tensors into one vector of unknowns.
        v1_tensor_t * a  = ggml_v1_new_f32(ctx, 0.0f);
        v1_tensor_t * b  = ggml_v1_new_f32(ctx, 0.0f);
        ggml_v1_set_param(ctx, a);
        ggml_v1_set_param(ctx, b);
        // a*t + b for the 16 points at once: repeat stretches each one-element parameter to the
        // shape of tt, which the elementwise ops need.
        v1_tensor_t * pred = ggml_v1_add(ctx, ggml_v1_mul(ctx, ggml_v1_repeat(ctx, a, tt), tt), ggml_v1_repeat(ctx, b, tt));
        v1_tensor_t * f    = ggml_v1_sum(ctx, ggml_v1_sqr(ctx, ggml_v1_sub(ctx, pred, yy)));

        struct ggml_v1_opt_params p = v1_quiet(type);
        // Adam moves a parameter by roughly alpha per step. The slope has to travel about 2, which
        // is some 2000 steps at the default 0.001 and some 200 at this rate.
        if (type == GGML_V1_OPT_ADAM) p.adam.alpha = 0.01f;
        EXPECT_EQ(ggml_v1_opt(ctx, p, f), GGML_V1_OPT_OK);
        // Compared with the fitted answer and not with 2 and -1, because the noise shifts the true
        // minimum slightly.
        EXPECT_NEAR(ggml_v1_get_f32_1d(a, 0), slope, 1e-2);
        EXPECT_NEAR(ggml_v1_get_f32_1d(b, 0), intercept, 1e-2);
    }
}

// Each case changes the settings so that the run ends for one particular reason, then checks the
// returned code and where the parameter was left.
TEST(V1Opt, EarlyEndsAndTheirCodes) {
    struct Case {
        const char *         name;
        std::vector<float>   x0, c;
        // Applied on top of the quiet defaults, so a case names just the settings that matter to
        // it.
        std::function<void(struct ggml_v1_opt_params &)> set;
        enum ggml_v1_opt_type type;
        int                  want;
        // Left empty where the end point is not checked, as for the iteration limit.
        std::vector<float>   x_after; // the parameter's values on return
    };
    // The line search starts with a step of 1/|d| and does not roll back on failure, which
    // explains the end points. From 0.1 it tries 0.1 - 5*0.2 = -0.9, where the value rises from
    // 0.01 to 0.81; a limit of one evaluation, or a min_step of 10 above the step of 5, ends it
    // there. From 100 the trial point is 99: the value falls from 10000 to 9801, but the slope is
    // 198 against the 0.9*200 = 180 that wolfe allows, and the step of 0.005 exceeds the max_step
    // of 0.001.
    const Case cases[] = {
        { "adam without iterations", { 1.0f, 2.0f }, { 0.0f, 0.0f }, [](auto & p) { p.adam.n_iter = 0; },
          GGML_V1_OPT_ADAM, GGML_V1_OPT_DID_NOT_CONVERGE, { 1.0f, 2.0f } },
        { "wolfe not above ftol", { 1.0f, 2.0f }, { 0.0f, 0.0f },
          [](auto & p) { p.lbfgs.wolfe = 0.5f; p.lbfgs.ftol = 0.6f; }, GGML_V1_OPT_LBFGS, GGML_V1_OPT_INVALID_WOLFE,
          { 1.0f, 2.0f } },
        { "strong wolfe at 1", { 1.0f, 2.0f }, { 0.0f, 0.0f },
          [](auto & p) { p.lbfgs.wolfe = 1.0f; p.lbfgs.linesearch = GGML_V1_LINESEARCH_BACKTRACKING_STRONG_WOLFE; },
          GGML_V1_OPT_LBFGS, GGML_V1_OPT_INVALID_WOLFE, { 1.0f, 2.0f } },
        { "a zero gradient at the start", { 0.5f, -3.0f }, { 0.5f, -3.0f }, [](auto &) {}, GGML_V1_OPT_LBFGS,
          GGML_V1_OPT_OK, { 0.5f, -3.0f } },
        // one element: g = 0.2, d = -0.2, step 5, the trial point 0.1 - 1 overshoots
        { "one line-search evaluation allowed", { 0.1f }, { 0.0f }, [](auto & p) { p.lbfgs.max_linesearch = 1; },
          GGML_V1_OPT_LBFGS, GGML_V1_LINESEARCH_MAXIMUM_ITERATIONS, { -0.9f } },
        { "step below min_step", { 0.1f }, { 0.0f }, [](auto & p) { p.lbfgs.min_step = 10.0f; }, GGML_V1_OPT_LBFGS,
          GGML_V1_LINESEARCH_MINIMUM_STEP, { -0.9f } },
        // from 100: step 1/200 decreases enough but is still steep, so it would grow
        { "step above max_step", { 100.0f }, { 0.0f }, [](auto & p) { p.lbfgs.max_step = 1e-3f; }, GGML_V1_OPT_LBFGS,
          GGML_V1_LINESEARCH_MAXIMUM_STEP, { 99.0f } },
        { "lbfgs iteration limit", { 1.0f, 2.0f }, { 0.0f, 0.0f },
          [](auto & p) { p.lbfgs.n_iter = 1; p.lbfgs.linesearch = GGML_V1_LINESEARCH_BACKTRACKING_ARMIJO; },
          GGML_V1_OPT_LBFGS, GGML_V1_OPT_DID_NOT_CONVERGE, {} },
    };
    for (const Case & tc : cases) {
        SCOPED_TRACE(tc.name);
        V1Context ctx(1 << 20);
        const int n = (int) tc.x0.size();
        v1_tensor_t * x = v1_tensor(ctx, GGML_V1_TYPE_F32, { n }, tc.x0);
        v1_tensor_t * f = v1_quadratic(ctx, x, v1_tensor(ctx, GGML_V1_TYPE_F32, { n }, tc.c));
        // A sum of squares cannot be negative, so this value can survive only if the graph was not
        // computed.
        ggml_v1_set_f32(f, -7.0f); // stays when nothing is evaluated

        struct ggml_v1_opt_params p = v1_quiet(tc.type);
        tc.set(p);
        EXPECT_EQ(ggml_v1_opt(ctx, p, f), tc.want);
        if (!tc.x_after.empty()) {
            v1_expect_near(v1_floats(x), tc.x_after, 1e-4f);
        }
        // Bad Wolfe settings are turned down before the first evaluation, so the marker has to be
        // intact.
        if (tc.want == GGML_V1_OPT_INVALID_WOLFE) {
            EXPECT_EQ(ggml_v1_get_f32_1d(f, 0), -7.0f);
        }
    }
}

// Uses the pair of 0.5 and 0.6 that the table above sees refused. The Armijo search has no
// curvature condition, so wolfe plays no part and the run goes through.
TEST(V1Opt, TheArmijoSearchAcceptsWhatWolfeRejects) {
    V1Context ctx(1 << 20);
    v1_tensor_t * x = v1_tensor(ctx, GGML_V1_TYPE_F32, { 2 }, { 1.0f, 2.0f });
    v1_tensor_t * f = v1_quadratic(ctx, x, v1_tensor(ctx, GGML_V1_TYPE_F32, { 2 }, { -1.0f, 0.5f }));
    struct ggml_v1_opt_params p = v1_quiet(GGML_V1_OPT_LBFGS);
    p.lbfgs.wolfe      = 0.5f;
    // Demands 0.6 of the decrease that the slope predicts. At the start the value is 6.25 and the
    // gradient has length 5, so the first step of 0.2 moves x by 1 and leaves 1.5*1.5 = 2.25. That
    // is below the bound of 6.25 - 0.6*0.2*25 = 3.25, and the step is accepted.
    p.lbfgs.ftol       = 0.6f;
    p.lbfgs.linesearch = GGML_V1_LINESEARCH_BACKTRACKING_ARMIJO;
    EXPECT_EQ(ggml_v1_opt(ctx, p, f), GGML_V1_OPT_OK);
    v1_expect_near(v1_floats(x), { -1.0f, 0.5f }, 1e-4f);
}

// sum over i < n of (x_i - i)^2, each x_i a one-element parameter at 0.
v1_tensor_t * v1_separable(struct ggml_v1_context * ctx, int n, std::vector<v1_tensor_t *> & xs) {
    // Stays null until the first term exists, so the chain begins with a real term and n terms
    // need n - 1 additions.
    v1_tensor_t * f = NULL;
    for (int i = 0; i < n; i++) {
        v1_tensor_t * x    = ggml_v1_new_f32(ctx, 0.0f);
        // Marks x as a parameter too, so each round adds one more tensor to the optimiser's list.
        v1_tensor_t * term = v1_quadratic(ctx, x, ggml_v1_new_f32(ctx, (float) i));
        f = f == NULL ? term : ggml_v1_add(ctx, f, term);
        // Hands the parameters back in order of i, which is also the value each should reach.
        xs.push_back(x);
    }
    return f;
}

// Solves a problem with exactly the allowed number of parameters, then adds one more and expects
// the process to stop.
TEST(V1Opt, SixteenParametersAreTheLimit) {
    {
        // Lives in its own block, so this context is gone before the second one is made.
        V1Context ctx(2 << 20);
        std::vector<v1_tensor_t *> xs;
        v1_tensor_t * f = v1_separable(ctx, GGML_V1_MAX_PARAMS, xs);
        EXPECT_EQ(ggml_v1_opt(ctx, v1_quiet(GGML_V1_OPT_LBFGS), f), GGML_V1_OPT_OK);
        // The index doubles as the expected answer, so parameters that were mixed up while being
        // packed or unpacked would show.
        for (int i = 0; i < GGML_V1_MAX_PARAMS; i++) EXPECT_NEAR(ggml_v1_get_f32_1d(xs[i], 0), (float) i, 1e-3f);
    }
    V1Context ctx(2 << 20);
    std::vector<v1_tensor_t *> xs;
    v1_tensor_t * f = v1_separable(ctx, GGML_V1_MAX_PARAMS + 1, xs);
    // The count is tested as each parameter is collected: the sixteenth arrives with np = 15 and
    // passes, the seventeenth with np = 16 and stops.
    EXPECT_DEATH(ggml_v1_opt(ctx, v1_quiet(GGML_V1_OPT_ADAM), f), v1_assert_regex("np < GGML_V1_MAX_PARAMS"));
}

TEST(V1OptDeathTest, FatalChecksOfTheMethods) {
    V1Context ctx(1 << 20);
    // Adam needs a one-element value
    v1_tensor_t * x = v1_tensor(ctx, GGML_V1_TYPE_F32, { 3 }, { 1.0f, 2.0f, 3.0f });
    ggml_v1_set_param(ctx, x);
    // Without the closing sum the value keeps three elements, so there is no single number to
    // minimise.
    EXPECT_DEATH(ggml_v1_opt(ctx, v1_quiet(GGML_V1_OPT_ADAM), ggml_v1_sqr(ctx, x)), v1_assert_regex("ggml_v1_is_scalar(f)"));

    // L-BFGS needs a memory of at least one correction
    v1_tensor_t * y = ggml_v1_new_f32(ctx, 2.0f);
    // A valid problem of its own, which leaves the memory size set below as the one reason to
    // stop.
    v1_tensor_t * f = v1_quadratic(ctx, y, ggml_v1_new_f32(ctx, 0.0f));
    struct ggml_v1_opt_params p = v1_quiet(GGML_V1_OPT_LBFGS);
    p.lbfgs.m = 0;
    EXPECT_DEATH(ggml_v1_opt(ctx, p, f), v1_assert_regex("params.lbfgs.m >= 1"));

    // a value that depends on no parameter has no gradient to seed
    v1_tensor_t * k = ggml_v1_sum(ctx, ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_F32, 2));
    EXPECT_DEATH(ggml_v1_opt(ctx, v1_quiet(GGML_V1_OPT_LBFGS), k), v1_assert_regex("pr->f->grad != NULL"));
}

// Runs the same problem quietly and then with the default flags, and checks the output and the
// directory after each run.
TEST(V1Opt, ThePrintFlagsListTheGraphsAndWriteTheDotFilesIntoTheCurrentDirectory) {
    const std::string dir = qv_temp_subdir("opt-dot");
    ASSERT_FALSE(dir.empty());
    // The dot files are opened by bare name, so the working directory decides where they land. An
    // empty directory of its own makes the listings below exact.
    ASSERT_EQ(chdir(dir.c_str()), 0);

    V1Context ctx(1 << 20);
    {
        v1_tensor_t * x = v1_tensor(ctx, GGML_V1_TYPE_F32, { 2 }, { 1.0f, 2.0f });
        v1_tensor_t * f = v1_quadratic(ctx, x, v1_tensor(ctx, GGML_V1_TYPE_F32, { 2 }, { 0.0f, 0.0f }));
        testing::internal::CaptureStdout();
        EXPECT_EQ(ggml_v1_opt(ctx, v1_quiet(GGML_V1_OPT_LBFGS), f), GGML_V1_OPT_OK);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        // Checked before the second run, which writes into the same directory.
        EXPECT_EQ(qv_dir_entries(dir), std::vector<std::string>{});
    }
    {
        v1_tensor_t * x = v1_tensor(ctx, GGML_V1_TYPE_F32, { 2 }, { 1.0f, 2.0f });
        v1_tensor_t * f = v1_quadratic(ctx, x, v1_tensor(ctx, GGML_V1_TYPE_F32, { 2 }, { 0.0f, 0.0f }));
        testing::internal::CaptureStdout();
        // Takes the defaults as they are, since both print flags are on in them.
        EXPECT_EQ(ggml_v1_opt(ctx, ggml_v1_opt_default_params(GGML_V1_OPT_LBFGS), f), GGML_V1_OPT_OK);
        const std::string out = testing::internal::GetCapturedStdout();

        // forward listing, its dot file, backward listing, its dot file
        const std::string fwd = "ggml_v1_graph_dump_dot: dot -Tpng opt-forward.dot -o opt-forward.dot.png && open opt-forward.dot.png\n";
        const std::string bwd = "ggml_v1_graph_dump_dot: dot -Tpng opt-backward.dot -o opt-backward.dot.png && open opt-backward.dot.png\n";
        // The four nodes are x, the difference, its square and the sum. The target has no gradient
        // and counts as a leaf, not as a node.
        const size_t g1 = out.find("=== GRAPH ===\nn_nodes = 4\n");
        const size_t d1 = out.find(fwd);
        // Both listings open with the same header, so the search for the second starts at the
        // first dot message. If that message is absent it starts from the beginning, and the check
        // on d1 below reports the cause.
        const size_t g2 = out.find("=== GRAPH ===\nn_nodes = ", d1 == std::string::npos ? 0 : d1);
        const size_t d2 = out.find(bwd);
        EXPECT_EQ(g1, 0u) << out;
        EXPECT_NE(d1, std::string::npos);
        EXPECT_NE(g2, std::string::npos);
        EXPECT_NE(d2, std::string::npos);
        EXPECT_TRUE(g1 < d1 && d1 < g2 && g2 < d2);
        // The last message ends exactly where the output ends, so nothing is printed after it.
        // Together with the zero offset of the first listing this rules out stray text at both
        // ends.
        EXPECT_EQ(d2 + bwd.size(), out.size());

        EXPECT_EQ(qv_dir_entries(dir), (std::vector<std::string>{ "opt-backward.dot", "opt-forward.dot" }));
        const std::string back = qv_file_text(dir + "/opt-backward.dot");
        // Searching backwards from position 0 can match only at the start, so this asks whether
        // the file begins with the graph header.
        EXPECT_EQ(back.rfind("digraph G {\n", 0), 0u);
        EXPECT_NE(back.find("fillcolor = yellow"), std::string::npos);
        EXPECT_NE(back.find("fillcolor = lightblue"), std::string::npos);
    }
}

// Contexts come from a fixed number of slots, and the test fills them so that the call first finds
// exactly one free and then none.
TEST(V1Opt, WithoutAContextTheCallMakesAndFreesItsOwn) {
    // the caller's context is one slot; all but one other slot are taken
    V1Context ctx(1 << 20);
    std::vector<struct ggml_v1_context *> taken;
    // With the caller's context this occupies GGML_V1_MAX_CONTEXTS - 1 slots and leaves one for
    // the optimiser.
    for (int i = 0; i < GGML_V1_MAX_CONTEXTS - 2; i++) {
        struct ggml_v1_init_params ip = { 1024, NULL };
        taken.push_back(ggml_v1_init(ip));
        ASSERT_NE(taken.back(), nullptr);
    }

    v1_tensor_t * x = v1_tensor(ctx, GGML_V1_TYPE_F32, { 2 }, { 1.0f, 2.0f });
    v1_tensor_t * f = v1_quadratic(ctx, x, v1_tensor(ctx, GGML_V1_TYPE_F32, { 2 }, { 3.0f, -1.0f }));
    // Taken after the problem is built, so what the optimiser itself might allocate here would
    // show as a difference.
    const size_t used = ggml_v1_used_mem(ctx);

    EXPECT_EQ(ggml_v1_opt(NULL, v1_quiet(GGML_V1_OPT_LBFGS), f), GGML_V1_OPT_OK);
    v1_expect_near(v1_floats(x), { 3.0f, -1.0f }, 1e-4f);
    EXPECT_EQ(ggml_v1_used_mem(ctx), used); // the gradients went to the call's context

    // its slot is free again: take it, and the next call finds none (and prints nothing)
    struct ggml_v1_init_params ip = { 1024, NULL };
    // Succeeds only if the first call released its context, and it takes the last slot, which sets
    // up the failing call below.
    taken.push_back(ggml_v1_init(ip));
    ASSERT_NE(taken.back(), nullptr);

    v1_tensor_t * y = v1_tensor(ctx, GGML_V1_TYPE_F32, { 2 }, { 1.0f, 2.0f });
    v1_tensor_t * g = v1_quadratic(ctx, y, v1_tensor(ctx, GGML_V1_TYPE_F32, { 2 }, { 3.0f, -1.0f }));
    testing::internal::CaptureStdout();
    // The print flags are on here, so the empty output shows that the call gave up before it
    // listed a graph.
    EXPECT_EQ(ggml_v1_opt(NULL, ggml_v1_opt_default_params(GGML_V1_OPT_LBFGS), g), GGML_V1_OPT_NO_CONTEXT);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // Exact equality, because the parameters must not have been touched.
    EXPECT_EQ(v1_floats(y), (std::vector<float>{ 1.0f, 2.0f }));

    // The slots are shared by the whole process, so they have to be returned for the tests that
    // follow.
    for (struct ggml_v1_context * c : taken) ggml_v1_free(c);
}

} // namespace
