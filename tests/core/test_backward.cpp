// Reverse-mode differentiation: how contributions accumulate, which tensors
// are rewired, the refusals, and finite-difference checks of the gradients the
// executor computes from the backward graph.

#include "../cpu/cpu-test-util.h"

#include <functional>
#include <math.h>
#include <string>

namespace {

using qv_cpu::f32_tensor;

class Backward : public qv_cpu::Fixture {
protected:
    struct ggml_tensor * param(std::vector<int64_t> ne, uint32_t seed, float lo = -1.0f, float hi = 1.0f) {
        struct ggml_tensor * t = ggml_new_tensor(ctx, GGML_TYPE_F32, (int) ne.size(), ne.data());
        qv_cpu::fill_uniform(t, seed, lo, hi);
        ggml_set_param(ctx, t);
        return t;
    }

    struct ggml_cgraph * forward(struct ggml_tensor * f) {
        struct ggml_cgraph * gf = ggml_new_graph_custom(ctx, GGML_DEFAULT_GRAPH_SIZE, true);
        ggml_build_forward_expand(gf, f);
        return gf;
    }

    void run(struct ggml_cgraph * g, int n_threads = 2) {
        struct ggml_cplan plan = ggml_graph_plan(g, n_threads);
        std::vector<uint8_t> work(plan.work_size);
        plan.work_data = work.empty() ? NULL : work.data();
        ASSERT_EQ(ggml_graph_compute(g, &plan), GGML_EXIT_SUCCESS);
    }

    // Backward graph of the scalar f, computed; then every parameter element
    // is compared with a central difference of the forward graph.
    void check_gradients(struct ggml_tensor * f, std::vector<struct ggml_tensor *> params, float tol = 2e-2f, float eps = 1e-3f) {
        ASSERT_TRUE(ggml_is_scalar(f));
        struct ggml_cgraph * gf = forward(f);
        struct ggml_cgraph * gb = ggml_graph_dup(ctx, gf);
        ggml_build_backward_expand(ctx, gf, gb, false);

        ggml_set_f32(f->grad, 1.0f);
        run(gb, 2);

        for (struct ggml_tensor * p : params) {
            const std::vector<float> analytic = qv_cpu::values(p->grad);
            float * x = (float *) p->data;
            for (int64_t i = 0; i < ggml_nelements(p); ++i) {
                const float x0 = x[i];
                x[i] = x0 + eps;
                run(gf, 1);
                const double fp = ggml_get_f32_1d(f, 0);
                x[i] = x0 - eps;
                run(gf, 1);
                const double fm = ggml_get_f32_1d(f, 0);
                x[i] = x0;
                const double numeric = (fp - fm) / (2.0 * eps);
                const double err = fabs(numeric - analytic[i]);
                EXPECT_LE(err, tol * (1.0 + fabs(numeric)))
                    << ggml_get_name(p) << "[" << i << "]: analytic " << analytic[i] << " numeric " << numeric;
            }
        }
    }
};

TEST_F(Backward, SquareByMulAddsItsTwoContributions) {
    struct ggml_tensor * x = param({ 3 }, 1);
    struct ggml_tensor * y = ggml_mul(ctx, x, x);
    struct ggml_cgraph * gf = forward(y);
    struct ggml_cgraph * gb = ggml_graph_dup(ctx, gf);
    struct ggml_tensor * g = y->grad;

    ggml_build_backward_expand(ctx, gf, gb, false);

    // the first contribution replaced the zero gradient, the second was added to it
    ASSERT_EQ(x->grad->op, GGML_OP_ADD);
    struct ggml_tensor * first  = x->grad->src[0];
    struct ggml_tensor * second = x->grad->src[1];
    EXPECT_EQ(first->op, GGML_OP_MUL);
    EXPECT_EQ(second->op, GGML_OP_MUL);
    EXPECT_EQ(first->src[1], g);
    EXPECT_EQ(second->src[1], g);
    EXPECT_EQ(gb->nodes[gb->n_nodes - 1], x->grad);

    ggml_set_f32(g, 1.0f);
    run(gb);
    for (int i = 0; i < 3; ++i) {
        EXPECT_FLOAT_EQ(ggml_get_f32_1d(x->grad, i), 2.0f * ggml_get_f32_1d(x, i));
    }
}

TEST_F(Backward, KeepGivesFreshGradientsAndLeavesTheConstructorsAlone) {
    struct ggml_tensor * x = param({ 4 }, 2);
    struct ggml_tensor * y = ggml_mul(ctx, x, x);
    struct ggml_tensor * x_grad0 = x->grad;
    struct ggml_tensor * y_grad0 = y->grad;
    struct ggml_cgraph * gf = forward(y);
    struct ggml_cgraph * gb = ggml_graph_dup(ctx, gf);

    ggml_build_backward_expand(ctx, gf, gb, true);

    EXPECT_NE(x->grad, x_grad0);
    EXPECT_NE(y->grad, y_grad0);
    for (struct ggml_tensor * t : { x_grad0, y_grad0 }) {
        EXPECT_EQ(t->op, GGML_OP_NONE);
        for (int k = 0; k < GGML_MAX_SRC; ++k) EXPECT_EQ(t->src[k], nullptr);
    }
    // the gradient array now records the fresh seed of y
    EXPECT_EQ(gf->grads[gf->n_nodes - 1], y->grad);
    // both contributions read the fresh seed
    ASSERT_EQ(x->grad->op, GGML_OP_ADD);
    EXPECT_EQ(x->grad->src[0]->src[1], y->grad);
}

TEST_F(Backward, SumOfAZeroGradientIsARepeatAndLaterOnesAdd1) {
    struct ggml_tensor * x = param({ 5 }, 3);
    struct ggml_tensor * f = ggml_add(ctx, ggml_sum(ctx, x), ggml_sum(ctx, x));
    struct ggml_cgraph * gf = forward(f);
    struct ggml_cgraph * gb = ggml_graph_dup(ctx, gf);
    ggml_build_backward_expand(ctx, gf, gb, false);

    // processed last to first: the later SUM sets a repeat, the earlier adds to it
    ASSERT_EQ(x->grad->op, GGML_OP_ADD1);
    EXPECT_EQ(x->grad->src[0]->op, GGML_OP_REPEAT);
}

TEST_F(Backward, AParameterAloneExpandsItsZeroedGradient) {
    struct ggml_tensor * x = param({ 3 }, 4);
    struct ggml_tensor * y = ggml_mul(ctx, x, f32_tensor(ctx, { 3 }, { 1, 2, 3 }));
    // z reaches the loss only through a step, so nothing flows back to it
    struct ggml_tensor * z = param({ 3 }, 5);
    memset(z->grad->data, 0x7f, ggml_nbytes(z->grad)); // stale memory
    struct ggml_tensor * f = ggml_sum_rows(ctx, ggml_add(ctx, y, ggml_step(ctx, z)));
    struct ggml_cgraph * gf = forward(f);
    struct ggml_cgraph * gb = ggml_graph_dup(ctx, gf);
    const int n_before = gb->n_nodes;
    ggml_build_backward_expand(ctx, gf, gb, false);
    EXPECT_GT(gb->n_nodes, n_before);

    ggml_set_f32(f->grad, 1.0f);
    run(gb);
    EXPECT_EQ(qv_cpu::values(x->grad), (std::vector<float>{ 1, 2, 3 }));
    EXPECT_EQ(qv_cpu::values(z->grad), (std::vector<float>{ 0, 0, 0 }));

    // a graph of one parameter node adds no gradient nodes
    struct ggml_tensor * p = param({ 2 }, 6);
    struct ggml_cgraph * gf1 = forward(p);
    ASSERT_EQ(gf1->n_nodes, 1);
    struct ggml_cgraph * gb1 = ggml_graph_dup(ctx, gf1);
    ggml_build_backward_expand(ctx, gf1, gb1, false);
    EXPECT_EQ(gb1->n_nodes, 1);
    EXPECT_EQ(gb1->leafs[gb1->n_leafs - 1], p->grad);
}

TEST_F(Backward, RefusesWhatItCannotDifferentiate) {
    struct ggml_cgraph * empty = ggml_new_graph_custom(ctx, 16, true);
    EXPECT_DEATH(ggml_build_backward_expand(ctx, empty, empty, false), "gf->n_nodes > 0");

    struct ggml_tensor * x = param({ 4 }, 7);
    struct ggml_tensor * y = ggml_mul(ctx, x, x);
    struct ggml_cgraph * plain = ggml_new_graph(ctx);
    ggml_build_forward_expand(plain, y);
    EXPECT_DEATH(ggml_build_backward_expand(ctx, plain, plain, false), "gf->grads != NULL");

    // an op without a rule is fatal only when its node carries a gradient
    struct ggml_tensor * t = ggml_tanh(ctx, x);
    struct ggml_cgraph * gt = forward(ggml_sum_rows(ctx, t));
    EXPECT_DEATH(ggml_build_backward_expand(ctx, gt, ggml_graph_dup(ctx, gt), false), "GGML_ASSERT: .*: false");

    struct ggml_tensor * c = f32_tensor(ctx, { 4 }, { 1, 2, 3, 4 });
    struct ggml_tensor * no_grad = ggml_tanh(ctx, c);
    struct ggml_tensor * f = ggml_sum_rows(ctx, ggml_add(ctx, y, no_grad));
    struct ggml_cgraph * gok = forward(f);
    ggml_build_backward_expand(ctx, gok, ggml_graph_dup(ctx, gok), false);
    EXPECT_EQ(x->grad->op, GGML_OP_ADD);
}

// Probability rows (each sums to 1) for the cross-entropy targets.
static struct ggml_tensor * distribution_rows(struct ggml_context * ctx, int64_t nc, int64_t nr, uint32_t seed) {
    struct ggml_tensor * t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, nc, nr);
    qv_cpu::fill_uniform(t, seed, 0.1f, 1.0f);
    float * d = (float *) t->data;
    for (int64_t r = 0; r < nr; ++r) {
        float s = 0.0f;
        for (int64_t j = 0; j < nc; ++j) s += d[r*nc + j];
        for (int64_t j = 0; j < nc; ++j) d[r*nc + j] /= s;
    }
    return t;
}

static struct ggml_tensor * ids(struct ggml_context * ctx, std::vector<int32_t> v) {
    struct ggml_tensor * t = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, (int64_t) v.size());
    memcpy(t->data, v.data(), v.size()*sizeof(int32_t));
    return t;
}

// Arithmetic, unary functions, repeats, gathers, transposes and permutes,
// masks, accumulation, SET (with and without a gradient on the written
// tensor) and the loss.
TEST_F(Backward, ElementwiseMovementAndLossGradientsMatchFiniteDifferences) {
    struct ggml_tensor * a = param({ 4, 3 }, 11);
    struct ggml_tensor * b = param({ 4, 3 }, 12, 0.5f, 2.0f);
    struct ggml_tensor * c = param({ 4, 1 }, 13);
    struct ggml_tensor * e = param({ 2 }, 14);

    // u = a*b / (|b| + repeat(c*c)) - (-a)
    struct ggml_tensor * den = ggml_add(ctx, ggml_abs(ctx, b), ggml_repeat(ctx, ggml_mul(ctx, c, c), b));
    struct ggml_tensor * u = ggml_sub(ctx, ggml_div(ctx, ggml_mul(ctx, a, b), den), ggml_neg(ctx, a));
    struct ggml_tensor * loss = ggml_cross_entropy_loss(ctx, u, distribution_rows(ctx, 4, 3, 15));

    // rows gathered twice, a transposed copy, and windows written into a
    struct ggml_tensor * rows = ggml_get_rows(ctx, a, ids(ctx, { 2, 0, 2 }));
    struct ggml_tensor * tr = ggml_cont(ctx, ggml_transpose(ctx, b));
    struct ggml_tensor * acc = ggml_acc(ctx, a, e, a->nb[1], a->nb[2], a->nb[3], 2*sizeof(float));
    // (flat targets: the window's negation runs on a view whose outer strides match)
    struct ggml_tensor * set = ggml_set_1d(ctx, ggml_reshape_1d(ctx, b, 12), e, 5*sizeof(float));
    struct ggml_tensor * set_const = ggml_set_1d(ctx, ggml_reshape_1d(ctx, a, 12), f32_tensor(ctx, { 3 }, { 4, 5, 6 }), 4*sizeof(float));

    struct ggml_tensor * perm = ggml_permute(ctx, ggml_reshape_3d(ctx, a, 2, 2, 3), 2, 0, 1, 3);
    struct ggml_tensor * masked = ggml_diag_mask_zero(ctx, ggml_dup(ctx, b), 1);

    struct ggml_tensor * w = f32_tensor(ctx, { 12 }, { 1, -2, 3, .5f, -1, 2, .25f, 3, -4, 1, 2, -.5f });
    auto weighted = [&](struct ggml_tensor * t) {
        struct ggml_tensor * flat = ggml_reshape_1d(ctx, ggml_cont(ctx, t), ggml_nelements(t));
        struct ggml_tensor * wv = ggml_nelements(t) == 12 ? w : ggml_view_1d(ctx, w, ggml_nelements(t), 0);
        return ggml_sum_rows(ctx, ggml_mul(ctx, flat, wv));
    };

    struct ggml_tensor * f = loss;
    for (struct ggml_tensor * t : { rows, tr, acc, set, set_const, perm, masked }) {
        f = ggml_add(ctx, f, weighted(t));
    }

    check_gradients(f, { a, b, c, e });
}

// The layers of a transformer block in miniature: rotary positions, a matrix
// product, RMS normalisation, softmax, squares and sums, a view and a scalar add.
TEST_F(Backward, TransformerOpGradientsMatchFiniteDifferences) {
    struct ggml_tensor * q = param({ 4, 2, 3 }, 21);
    struct ggml_tensor * w = param({ 8, 5 }, 22);
    struct ggml_tensor * k = param({ 1 }, 23);

    struct ggml_tensor * r = ggml_rope(ctx, q, ids(ctx, { 0, 1, 2 }), 4, 0, 0);
    struct ggml_tensor * h = ggml_mul_mat(ctx, w, ggml_reshape_2d(ctx, r, 8, 3)); // [5, 3]
    struct ggml_tensor * n = ggml_rms_norm(ctx, h, 1e-5f);
    struct ggml_tensor * sm = ggml_soft_max(ctx, n);
    struct ggml_tensor * tgt = distribution_rows(ctx, 5, 3, 24);

    struct ggml_tensor * f = ggml_sum(ctx, ggml_sqr(ctx, ggml_sub(ctx, sm, tgt)));
    // a window of the normalised rows, scaled
    struct ggml_tensor * win = ggml_view_2d(ctx, n, 2, 3, n->nb[1], sizeof(float));
    f = ggml_add(ctx, f, ggml_scale(ctx, ggml_sum(ctx, ggml_mul(ctx, win, win)), 0.25f));
    // (only at the top: the mean in its rule refuses a gradient that has a gradient)
    f = ggml_add1(ctx, f, k);

    // softmax exponentiates through a half-precision table: the forward values
    // are steps of about 5e-4, so the differences take a wider stride
    check_gradients(f, { q, w, k }, 3e-2f, 2e-2f);
}

TEST_F(Backward, CheckpointingRecomputesAllButCheckpointsAndGivesTheSameGradients) {
    struct ggml_tensor * x = param({ 6 }, 31);
    struct ggml_tensor * c = f32_tensor(ctx, { 6 }, { 1, 2, 3, -1, -2, .5f });
    struct ggml_tensor * y1 = ggml_mul(ctx, x, c);
    struct ggml_tensor * y2 = ggml_mul(ctx, y1, y1);
    struct ggml_tensor * y3 = ggml_mul(ctx, y2, x);
    struct ggml_tensor * f = ggml_sum_rows(ctx, y3);
    ggml_set_name(y1, "y1");
    ggml_set_name(y2, "y2");

    struct ggml_cgraph * gf = forward(f);
    struct ggml_cgraph * gb = ggml_new_graph_custom(ctx, GGML_DEFAULT_GRAPH_SIZE, true);
    struct ggml_cgraph * gb_tmp = ggml_new_graph_custom(ctx, GGML_DEFAULT_GRAPH_SIZE, true);
    struct ggml_tensor * checkpoints[] = { y1 };
    ggml_build_backward_gradient_checkpointing(ctx, gf, gb, gb_tmp, checkpoints, 1);

    bool y2_cloned = false;
    for (int i = 0; i < gb->n_nodes; ++i) {
        const std::string name = ggml_get_name(gb->nodes[i]);
        EXPECT_NE(name, "y1 (clone)");
        y2_cloned = y2_cloned || name == "y2 (clone)";
    }
    EXPECT_TRUE(y2_cloned);

    ggml_set_f32(f->grad, 1.0f);
    run(gb);
    const std::vector<float> grad = qv_cpu::values(x->grad);
    // d/dx (x c)^2 x = 3 c^2 x^2
    for (int i = 0; i < 6; ++i) {
        const float xi = ggml_get_f32_1d(x, i), ci = ggml_get_f32_1d(c, i);
        EXPECT_NEAR(grad[i], 3*ci*ci*xi*xi, 1e-5f) << i;
    }

    struct ggml_tensor * twice[] = { y1, y1 };
    struct ggml_cgraph * gb2 = ggml_new_graph_custom(ctx, GGML_DEFAULT_GRAPH_SIZE, true);
    EXPECT_DEATH(ggml_build_backward_gradient_checkpointing(ctx, gf, gb2, gb_tmp, twice, 2), "replacements->set.keys\\[k\\] == NULL");

    // without checkpoints the plain backward graph comes back
    struct ggml_cgraph * gb3 = ggml_new_graph_custom(ctx, GGML_DEFAULT_GRAPH_SIZE, true);
    ggml_build_backward_gradient_checkpointing(ctx, gf, gb3, gb_tmp, NULL, 0);
    EXPECT_EQ(gb3->n_nodes, gb_tmp->n_nodes);
}

} // namespace
