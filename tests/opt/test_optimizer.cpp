// The optimiser: defaults, Adam and L-BFGS on small objectives, resumption,
// cancellation, accumulation steps, the result codes and the graph dumps.
//
// Objectives are built from element-wise ops and row sums only, so each test
// exercises the optimiser rather than particular kernels.

#include "ggml-impl.h"
#include "temp-files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <math.h>
#include <stdlib.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The tests run ggml's optimiser on separable quadratics whose minimum is known in advance, then
// check the result code, the final parameters and the callback trace. Each objective joins a
// trainable tensor from param with constants from vec, and quadratic reduces them to a one-element
// loss. Tests that look at optimiser state zero a ggml_opt_context, initialise it and resume on
// it, usually with the graph pair from build; the others call ggml_opt once. The parameter tensor
// is updated in place, so values reads the outcome from the same tensor that went in. Tensors and
// graphs live in the fixture's context, made anew for each test.
class Opt : public testing::Test {
protected:
    void SetUp() override {
        // The pool is 32 MiB and the last field, no_alloc, is false, so new tensors have memory
        // behind data at once. vec depends on that for its memcpy.
        struct ggml_init_params p = { 32 << 20, NULL, false };
        ctx = ggml_init(p);
        ASSERT_NE(ctx, nullptr);
    }
    void TearDown() override { ggml_free(ctx); }

    struct ggml_tensor * vec(std::vector<float> v) {
        struct ggml_tensor * t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, (int64_t) v.size());
        memcpy(t->data, v.data(), v.size()*sizeof(float));
        return t;
    }

    // Returns a copy, so a snapshot taken before a run stays valid when the optimiser later
    // overwrites the tensor. The tensor must be contiguous F32.
    static std::vector<float> values(const struct ggml_tensor * t) {
        const float * d = (const float *) t->data;
        return std::vector<float>(d, d + ggml_nelements(t));
    }

    // f(x) = Σ w·(x − t)² + offset, minimum at t
    struct ggml_tensor * quadratic(struct ggml_tensor * x, std::vector<float> t, std::vector<float> w, float offset = 0.0f) {
        // The targets and weights are plain tensors, not parameters, so x is the one thing the
        // optimiser may move.
        struct ggml_tensor * d = ggml_sub(ctx, x, vec(t));
        // For x = {1, 2}, t = {0, 0} and w = {1, 1} this gives 1 + 4 = 5, with gradient 2·w·(x −
        // t) = {2, 4}.
        struct ggml_tensor * f = ggml_sum_rows(ctx, ggml_mul(ctx, ggml_mul(ctx, d, d), vec(w)));
        // The offset shifts the loss without touching the gradient. At zero the extra node is left
        // out of the graph.
        return offset != 0.0f ? ggml_add(ctx, f, vec({ offset })) : f;
    }

    // Call this before building the objective: ggml ops look at whether their inputs need
    // gradients at the moment they are created.
    struct ggml_tensor * param(std::vector<float> v) {
        struct ggml_tensor * x = vec(v);
        ggml_set_param(ctx, x);
        return x;
    }

    // Both dumps are on by default and would print the graph and write .dot files into the working
    // directory of each test.
    static struct ggml_opt_params quiet(enum ggml_opt_type type) {
        struct ggml_opt_params p = ggml_opt_default_params(type);
        p.dump_forward_graph  = false;
        p.dump_backward_graph = false;
        return p;
    }

    struct graphs {
        struct ggml_cgraph * gf;
        struct ggml_cgraph * gb;
    };
    // The order matters. The forward graph must be complete before it is copied, because the
    // backward pass walks its nodes and appends the gradient nodes to the copy, leaving gf for
    // evaluating the loss alone.
    graphs build(struct ggml_tensor * f) {
        graphs g;
        g.gf = ggml_new_graph_custom(ctx, GGML_DEFAULT_GRAPH_SIZE, true);
        ggml_build_forward_expand(g.gf, f);
        g.gb = ggml_graph_dup(ctx, g.gf);
        ggml_build_backward_expand(ctx, g.gf, g.gb, true);
        return g;
    }

    struct ggml_context * ctx = nullptr;
};

// Serves in both directions: the test sets cancel_at and lr_scale to steer the callback, and the
// callback appends the accumulation steps it was given.
struct callback_log {
    std::vector<int> steps;
    // At -1 it can't equal a call count, so the run isn't cancelled.
    int cancel_at = -1; // call index that cancels
    // Negative means leave the optimiser's factor alone, which keeps 0 free as a real setting.
    float lr_scale = -1.0f;
};

// data must point to a callback_log that outlives the resume call.
void record_callback(void * data, int accum_step, float * lr_scale, bool * cancel) {
    callback_log * log = (callback_log *) data;
    if (log->lr_scale >= 0.0f) {
        *lr_scale = log->lr_scale;
    }
    // Compared before the push, so cancel_at = 0 cancels the very first call, and that call is
    // still recorded.
    if ((int) log->steps.size() == log->cancel_at) {
        *cancel = true;
    }
    log->steps.push_back(accum_step);
}

TEST(OptParams, DefaultsOfBothMethods) {
    const struct ggml_opt_params a = ggml_opt_default_params(GGML_OPT_ADAM);
    EXPECT_EQ(a.type, GGML_OPT_ADAM);
    EXPECT_EQ(a.graph_capacity, (size_t) GGML_DEFAULT_GRAPH_SIZE);
    EXPECT_EQ(a.n_threads, 1);
    EXPECT_EQ(a.history_len, 0);
    EXPECT_FLOAT_EQ(a.history_tol, 1e-5f);
    EXPECT_EQ(a.patience, 100);
    EXPECT_TRUE(a.dump_forward_graph);
    EXPECT_TRUE(a.dump_backward_graph);
    EXPECT_EQ(a.n_accum_steps, 1);
    EXPECT_EQ(a.adam.max_iter, 10000);
    EXPECT_FLOAT_EQ(a.adam.lr_scale, 1.0f);
    EXPECT_EQ(a.adam.weight_decay_min_dims, 2);
    EXPECT_FLOAT_EQ(a.adam.alpha, 0.001f);
    EXPECT_FLOAT_EQ(a.adam.beta1, 0.9f);
    EXPECT_FLOAT_EQ(a.adam.beta2, 0.999f);
    EXPECT_FLOAT_EQ(a.adam.eps, 1e-8f);
    EXPECT_FLOAT_EQ(a.adam.tol_loss, 1e-5f);
    EXPECT_FLOAT_EQ(a.adam.tol_grad, 1e-3f);
    // The settings of the method that wasn't asked for stay zero; the L-BFGS half checks the same
    // for the Adam fields.
    EXPECT_EQ(a.lbfgs.m, 0);
    EXPECT_EQ(a.lbfgs.max_iter, 0);

    const struct ggml_opt_params l = ggml_opt_default_params(GGML_OPT_LBFGS);
    EXPECT_EQ(l.type, GGML_OPT_LBFGS);
    EXPECT_EQ(l.patience, 0);
    EXPECT_EQ(l.lbfgs.m, 6);
    EXPECT_EQ(l.lbfgs.max_iter, 100);
    EXPECT_EQ(l.lbfgs.max_ls_trials, 20);
    EXPECT_FLOAT_EQ(l.lbfgs.eps, 1e-5f);
    EXPECT_FLOAT_EQ(l.lbfgs.armijo_c, 1e-4f);
    EXPECT_FLOAT_EQ(l.lbfgs.curvature_c, 0.9f);
    EXPECT_FLOAT_EQ(l.lbfgs.step_min, 1e-20f);
    EXPECT_FLOAT_EQ(l.lbfgs.step_max, 1e20f);
    EXPECT_EQ(l.lbfgs.ls_kind, GGML_LINESEARCH_WOLFE);
    EXPECT_EQ(l.adam.max_iter, 0);
    EXPECT_EQ(l.adam.alpha, 0.0f);
}

TEST_F(Opt, BothMethodsMinimiseAQuadratic) {
    for (enum ggml_opt_type type : { GGML_OPT_ADAM, GGML_OPT_LBFGS }) {
        struct ggml_tensor * x = param({ 0, 0, 0 });
        struct ggml_tensor * f = quadratic(x, { 1.5f, -2.0f, 0.25f }, { 1, 2, 0.5f });
        struct ggml_opt_params p = quiet(type);
        // Adam moves a parameter by roughly alpha per iteration, so the default 0.001 would need
        // about 2000 iterations just to cover the distance to -2.
        p.adam.alpha = 0.05f;
        p.adam.max_iter = 2000;
        const enum ggml_opt_result r = ggml_opt(ctx, p, f);
        // Adam may still be hovering around the minimum when its iterations run out, so the limit
        // is accepted for it. L-BFGS has to report convergence.
        EXPECT_TRUE(r == GGML_OPT_RESULT_OK || (type == GGML_OPT_ADAM && r == GGML_OPT_RESULT_ITERATION_LIMIT)) << type << " " << r;
        const std::vector<float> got = values(x);
        EXPECT_NEAR(got[0], 1.5f, 2e-2f) << type;
        EXPECT_NEAR(got[1], -2.0f, 2e-2f) << type;
        EXPECT_NEAR(got[2], 0.25f, 2e-2f) << type;
    }

    // without a context the optimiser makes and frees its own
    struct ggml_tensor * y = param({ 3 });
    struct ggml_opt_params p = quiet(GGML_OPT_LBFGS);
    // The objective and y belong to the fixture's context, so y can still be read after the
    // optimiser has released its own.
    EXPECT_EQ(ggml_opt(NULL, p, quadratic(y, { -1 }, { 1 })), GGML_OPT_RESULT_OK);
    EXPECT_NEAR(values(y)[0], -1.0f, 1e-3f);
}

// Passes only if the moments and the iteration count survive between calls; restarting either
// would change the bias correction and so the fourth step.
TEST_F(Opt, AdamResumesWhereItStopped) {
    // five iterations in one call, or three and then two: the same point
    std::vector<float> finals[2];
    int iters[2];
    for (int split = 0; split < 2; ++split) {
        struct ggml_tensor * x = param({ 0.5f, -1.0f });
        struct ggml_tensor * f = quadratic(x, { 2, 3 }, { 1, 1 });
        struct ggml_opt_params p = quiet(GGML_OPT_ADAM);
        p.adam.alpha = 0.1f;
        // With this and patience at zero, the iteration limit is left to end the run. Five steps
        // of about 0.1 from 0.5 towards 2 stay far from the gradient tolerance as well.
        p.adam.tol_loss = 0.0f;
        p.patience = 0;

        struct ggml_opt_context opt;
        memset(&opt, 0, sizeof(opt));
        ggml_opt_init(ctx, &opt, p, 0);
        graphs g = build(f);
        if (split == 0) {
            opt.params.adam.max_iter = 5;
            EXPECT_EQ(ggml_opt_resume_g(ctx, &opt, f, g.gf, g.gb, NULL, NULL), GGML_OPT_RESULT_ITERATION_LIMIT);
        } else {
            opt.params.adam.max_iter = 3;
            EXPECT_EQ(ggml_opt_resume_g(ctx, &opt, f, g.gf, g.gb, NULL, NULL), GGML_OPT_RESULT_ITERATION_LIMIT);
            EXPECT_EQ(opt.iter, 3);
            // max_iter counts the iterations of one call, not the total: 3 and then 2 bring
            // opt.iter to 5. It is changed in opt.params, the copy that resume works from.
            opt.params.adam.max_iter = 2;
            EXPECT_EQ(ggml_opt_resume_g(ctx, &opt, f, g.gf, g.gb, NULL, NULL), GGML_OPT_RESULT_ITERATION_LIMIT);
        }
        finals[split] = values(x);
        iters[split] = opt.iter;
        EXPECT_LT(opt.loss_after, opt.loss_before);
    }
    EXPECT_EQ(iters[0], 5);
    EXPECT_EQ(iters[1], 5);
    // Compared exactly, since both routes should perform the same arithmetic in the same order.
    EXPECT_EQ(finals[0], finals[1]);
}

TEST_F(Opt, AdamKeepsGoingOnANegativeObjective) {
    // f = Σ (x − 1)² − 100: the loss is negative from the start
    struct ggml_tensor * x = param({ 3, -2 });
    // The loss starts at 4 + 9 − 100 = −87. A relative-change test that divided by the signed loss
    // would turn every decrease into a negative number, below tol_loss, and stop at once.
    struct ggml_tensor * f = quadratic(x, { 1, 1 }, { 1, 1 }, -100.0f);
    struct ggml_opt_params p = quiet(GGML_OPT_ADAM);
    p.adam.alpha = 0.1f;
    p.adam.max_iter = 20;

    struct ggml_opt_context opt;
    memset(&opt, 0, sizeof(opt));
    ggml_opt_init(ctx, &opt, p, 0);
    EXPECT_EQ(ggml_opt_resume(ctx, &opt, f), GGML_OPT_RESULT_ITERATION_LIMIT);
    EXPECT_EQ(opt.iter, 20);
    EXPECT_LT(opt.loss_after, opt.loss_before);
}

TEST_F(Opt, CancellingCallbackStopsEitherMethodBeforeAnyChange) {
    for (enum ggml_opt_type type : { GGML_OPT_ADAM, GGML_OPT_LBFGS }) {
        struct ggml_tensor * x = param({ 1, 2 });
        struct ggml_tensor * f = quadratic(x, { 0, 0 }, { 1, 1 });
        struct ggml_opt_context opt;
        memset(&opt, 0, sizeof(opt));
        ggml_opt_init(ctx, &opt, quiet(type), 0);
        graphs g = build(f);

        callback_log log;
        log.cancel_at = 0;
        EXPECT_EQ(ggml_opt_resume_g(ctx, &opt, f, g.gf, g.gb, record_callback, &log), GGML_OPT_RESULT_CANCELLED) << type;
        // Compared exactly: cancelling during the first evaluation must leave no partial step
        // behind.
        EXPECT_EQ(values(x), (std::vector<float>{ 1, 2 })) << type;
        EXPECT_EQ(log.steps.size(), 1u);
    }
}

TEST_F(Opt, AccumulationStepsCallBackAndAverage) {
    struct ggml_tensor * x = param({ 1, 2 });
    struct ggml_tensor * f = quadratic(x, { 0, 0 }, { 1, 1 });
    struct ggml_opt_params p = quiet(GGML_OPT_ADAM);
    p.n_accum_steps = 4;
    p.adam.max_iter = 1;
    p.adam.tol_loss = 0.0f;
    struct ggml_opt_context opt;
    memset(&opt, 0, sizeof(opt));
    ggml_opt_init(ctx, &opt, p, 0);
    graphs g = build(f);

    callback_log log;
    EXPECT_EQ(ggml_opt_resume_g(ctx, &opt, f, g.gf, g.gb, record_callback, &log), GGML_OPT_RESULT_ITERATION_LIMIT);
    // two evaluations of four steps each
    EXPECT_EQ(log.steps, (std::vector<int>{ 0, 1, 2, 3, 0, 1, 2, 3 }));
    // four identical steps average to the plain loss and gradient
    EXPECT_FLOAT_EQ(opt.loss_before, 5.0f);
    // The last evaluation follows the update, so the stored gradient is 2x at the new x, not at
    // the starting value 1. A sum that wasn't averaged would be four times as large.
    EXPECT_FLOAT_EQ(ggml_get_f32_1d(opt.adam.g, 0), 2.0f*ggml_get_f32_1d(x, 0));

    // a schedule factor of 0 from the callback freezes the parameters
    const std::vector<float> before = values(x);
    log.lr_scale = 0.0f;
    opt.params.adam.max_iter = 3;
    EXPECT_EQ(ggml_opt_resume_g(ctx, &opt, f, g.gf, g.gb, record_callback, &log), GGML_OPT_RESULT_ITERATION_LIMIT);
    // Exact equality also rules out movement from the moments gathered in the first call.
    EXPECT_EQ(values(x), before);
}

TEST_F(Opt, LbfgsResultCodes) {
    // a Wolfe search needs armijo_c < curvature_c < 1: refused before any evaluation
    {
        struct ggml_tensor * x = param({ 1 });
        struct ggml_tensor * f = quadratic(x, { 0 }, { 1 });
        struct ggml_opt_params p = quiet(GGML_OPT_LBFGS);
        // This lies below the default armijo_c of 1e-4, so the required order is broken.
        p.lbfgs.curvature_c = 1e-5f;
        struct ggml_opt_context opt;
        memset(&opt, 0, sizeof(opt));
        ggml_opt_init(ctx, &opt, p, 0);
        graphs g = build(f);
        callback_log log;
        EXPECT_EQ(ggml_opt_resume_g(ctx, &opt, f, g.gf, g.gb, record_callback, &log), GGML_OPT_RESULT_BAD_WOLFE);
        // The callback runs during evaluations, so an empty log shows that none was begun.
        EXPECT_TRUE(log.steps.empty());
    }
    // already at the minimum: done after the first evaluation
    {
        struct ggml_tensor * x = param({ 2, 2 });
        struct ggml_tensor * f = quadratic(x, { 2, 2 }, { 1, 1 });
        struct ggml_opt_context opt;
        memset(&opt, 0, sizeof(opt));
        ggml_opt_init(ctx, &opt, quiet(GGML_OPT_LBFGS), 0);
        graphs g = build(f);
        callback_log log;
        EXPECT_EQ(ggml_opt_resume_g(ctx, &opt, f, g.gf, g.gb, record_callback, &log), GGML_OPT_RESULT_OK);
        EXPECT_EQ(log.steps.size(), 1u);
    }
    // one trial allowed, and the curvature test asks for a longer step: the
    // search gives up and the tensors go back to the starting point
    {
        struct ggml_tensor * x = param({ 0, 0 });
        // The slope is −20 in each coordinate. A trial of unit length would reach about 0.71,
        // where the slope is still 93% of the initial one, above the 90% that curvature_c allows.
        struct ggml_tensor * f = quadratic(x, { 10, 10 }, { 1, 1 });
        struct ggml_opt_params p = quiet(GGML_OPT_LBFGS);
        p.lbfgs.max_ls_trials = 1;
        struct ggml_opt_context opt;
        memset(&opt, 0, sizeof(opt));
        ggml_opt_init(ctx, &opt, p, 0);
        graphs g = build(f);
        EXPECT_EQ(ggml_opt_resume_g(ctx, &opt, f, g.gf, g.gb, NULL, NULL), GGML_OPT_LINESEARCH_TOO_MANY_TRIALS);
        EXPECT_EQ(values(x), (std::vector<float>{ 0, 0 }));
        // The optimiser keeps its own copy of the parameters, which must be rolled back together
        // with x.
        EXPECT_EQ(values(opt.lbfgs.x), (std::vector<float>{ 0, 0 }));
    }
}

TEST_F(Opt, DefaultRunWritesBothGraphDumps) {
    const std::string dir = qv_temp_subdir("opt");
    ASSERT_FALSE(dir.empty());
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    // The dumps have fixed relative names, so the test moves into a directory of its own to keep
    // them out of the caller's.
    ASSERT_EQ(chdir(dir.c_str()), 0);

    struct ggml_tensor * x = param({ 1 });
    struct ggml_opt_params p = ggml_opt_default_params(GGML_OPT_LBFGS);
    testing::internal::CaptureStdout();
    EXPECT_EQ(ggml_opt(ctx, p, quadratic(x, { 0 }, { 1 })), GGML_OPT_RESULT_OK);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("=== GRAPH ==="), std::string::npos);

    for (const char * name : { "opt-forward.dot", "opt-backward.dot" }) {
        // If the dump is absent, getline leaves first empty and the comparison below reports it.
        std::ifstream in(name);
        std::string first;
        std::getline(in, first);
        EXPECT_EQ(first, "digraph G {") << name;
        unlink(name);
    }

    // Step out before removing the directory. rmdir takes only empty directories, which is why the
    // loop unlinks each dump.
    ASSERT_EQ(chdir(cwd), 0);
    rmdir(dir.c_str());
}

} // namespace
