// Cross-entropy loss and its gradient: the worked values, rows shared over
// threads, and the refusals of the kernels.

#include "cpu-test-util.h"

#include "cpu/cpu-impl.h"

#include <math.h>

namespace {

using qv_cpu::compute;
using qv_cpu::f32_tensor;
using qv_cpu::values;

// Checks the cross-entropy kernels against hand-worked values and a double-precision reference,
// then checks the inputs they must stop on. The fixture builds random logits with matching
// probability rows, and its softmax helper supplies the reference from which both the expected
// loss and the expected gradient are derived. Value tests go through whole graphs at several
// thread counts. Buffer and layout checks call the loss kernel directly, so that the work size can
// be set to an exact number of bytes.
class Loss : public qv_cpu::Fixture {
protected:
    // Random logits and probability rows of nc columns.
    void make_rows(int64_t nc, int64_t nr, uint32_t seed, struct ggml_tensor ** logits, struct ggml_tensor ** targets) {
        *logits = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, nc, nr);
        qv_cpu::fill_uniform(*logits, seed, -3.0f, 3.0f);
        *targets = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, nc, nr);
        // The lower bound of 0.1 keeps each row sum above zero for the division below.
        qv_cpu::fill_uniform(*targets, seed + 1, 0.1f, 1.0f);
        float * t = (float *) (*targets)->data;
        for (int64_t r = 0; r < nr; ++r) {
            double s = 0;
            for (int64_t j = 0; j < nc; ++j) s += t[r*nc + j];
            // Scales the row to sum to 1, as a target distribution must.
            for (int64_t j = 0; j < nc; ++j) t[r*nc + j] = (float) (t[r*nc + j] / s);
        }
    }

    // Softmax of each row in double precision.
    static std::vector<double> softmax_rows(const struct ggml_tensor * x) {
        // Indexing by r*nc + j below requires contiguous rows.
        const int64_t nc = x->ne[0], nr = ggml_nrows(x);
        const float * d = (const float *) x->data;
        std::vector<double> p(nc*nr);
        for (int64_t r = 0; r < nr; ++r) {
            double m = -INFINITY, s = 0;
            for (int64_t j = 0; j < nc; ++j) m = fmax(m, d[r*nc + j]);
            // Subtracting the row maximum keeps each exponent at or below 0, so exp cannot
            // overflow. For a row {1, 3} the terms are 0.1353 and 1, giving 0.1192 and 0.8808.
            for (int64_t j = 0; j < nc; ++j) s += exp(d[r*nc + j] - m);
            for (int64_t j = 0; j < nc; ++j) p[r*nc + j] = exp(d[r*nc + j] - m)/s;
        }
        return p;
    }
};

TEST_F(Loss, WorkedExamples) {
    struct ggml_tensor * x = f32_tensor(ctx, { 2 }, { 0, 0 });
    struct ggml_tensor * t = f32_tensor(ctx, { 2 }, { 1, 0 });
    struct ggml_tensor * loss = ggml_cross_entropy_loss(ctx, x, t);
    ASSERT_EQ(compute(ctx, loss, 1), GGML_EXIT_SUCCESS);
    // Softmax of {0, 0} is {0.5, 0.5}, and only the first place has weight, so the loss is
    // -log(0.5). Exact equality can hold because a term as small as 1e-9 is lost in float rounding
    // beside 0.5.
    EXPECT_EQ(values(loss)[0], -logf(0.5f));
    EXPECT_FLOAT_EQ(values(loss)[0], 0.6931472f);

    struct ggml_tensor * back = ggml_cross_entropy_loss_back(ctx, x, t, ggml_new_f32(ctx, 1.0f));
    ASSERT_EQ(compute(ctx, back, 2), GGML_EXIT_SUCCESS);
    // The gradient is softmax minus target: 0.5 - 1 and 0.5 - 0, for one row and an incoming
    // gradient of 1.
    EXPECT_EQ(values(back), (std::vector<float>{ -0.5f, 0.5f }));

    // a row that is certain everywhere but one place: the others hold eps
    struct ggml_tensor * sure = f32_tensor(ctx, { 3 }, { -INFINITY, 3.0f, -INFINITY });
    struct ggml_tensor * spread = f32_tensor(ctx, { 3 }, { 0.25f, 0.5f, 0.25f });
    struct ggml_tensor * l2 = ggml_cross_entropy_loss(ctx, sure, spread);
    ASSERT_EQ(compute(ctx, l2, 3), GGML_EXIT_SUCCESS);
    // Softmax gives {0, 1, 0}. The middle place adds 0.5*log(1) = 0, and each outer place adds
    // 0.25*log(1e-9), about -5.18.
    const float term = 0.25f*logf(1e-9f);
    // Float terms are summed in double and rounded once at the end; exact equality depends on
    // following that order.
    EXPECT_EQ(values(l2)[0], -(float) ((double) term + (double) term));
    EXPECT_NEAR(values(l2)[0], 0.5f*20.72327f, 1e-4f);
}

TEST_F(Loss, RowsSharedOverThreadsGiveTheMeanCrossEntropyAndItsGradient) {
    struct ggml_tensor * x;
    struct ggml_tensor * t;
    make_rows(7, 5, 40, &x, &t);
    const std::vector<double> p = softmax_rows(x);
    const float * td = (const float *) t->data;

    double expect = 0;
    for (size_t i = 0; i < p.size(); ++i) expect -= td[i]*log(p[i]);
    // The loss is the mean over the 5 rows, not their sum.
    expect /= 5;

    const float g = 0.75f;
    // Five rows do not divide evenly over 2, 3 or 4 threads, and with 8 some threads have no row
    // to work on.
    for (int n_threads : { 1, 2, 3, 4, 8 }) {
        struct ggml_tensor * loss = ggml_cross_entropy_loss(ctx, x, t);
        ASSERT_EQ(compute(ctx, loss, n_threads), GGML_EXIT_SUCCESS);
        EXPECT_NEAR(values(loss)[0], expect, 1e-5*fabs(expect)) << n_threads;

        struct ggml_tensor * back = ggml_cross_entropy_loss_back(ctx, x, t, ggml_new_f32(ctx, g));
        ASSERT_EQ(compute(ctx, back, n_threads), GGML_EXIT_SUCCESS);
        const std::vector<float> got = values(back);
        for (size_t i = 0; i < p.size(); ++i) {
            // The incoming gradient is spread over the mean, so each difference is scaled by
            // 0.75/5 = 0.15.
            EXPECT_NEAR(got[i], (p[i] - td[i])*g/5, 1e-6) << n_threads << " " << i;
        }
    }
}

TEST_F(Loss, KernelsRefuseBadBuffersAndLayouts) {
    struct ggml_tensor * x;
    struct ggml_tensor * t;
    make_rows(4, 3, 50, &x, &t);
    struct ggml_tensor * loss = ggml_cross_entropy_loss(ctx, x, t);

    // two threads need 2 + 2*4 floats: one short fails in whichever phase comes first
    std::vector<float> work(10);
    for (enum ggml_task_type phase : { GGML_TASK_INIT, GGML_TASK_COMPUTE, GGML_TASK_FINALIZE }) {
        // Thread 0 of 2 with 36 bytes, where 40 are required.
        struct ggml_compute_params params = { phase, 0, 2, 9*sizeof(float), work.data() };
        // The death check runs the kernel in a child process, so the abort leaves this one able to
        // go on to the next phase.
        EXPECT_DEATH(ggml_compute_forward_cross_entropy_loss(&params, x, t, loss),
                     "params->wsize >= sizeof\\(float\\) \\* \\(nth \\+ nth \\* nc\\)");
    }
    // The boundary itself must be accepted: returning from the call below is the check.
    struct ggml_compute_params exact = { GGML_TASK_INIT, 0, 2, 10*sizeof(float), work.data() };
    ggml_compute_forward_cross_entropy_loss(&exact, x, t, loss);

    struct ggml_tensor * xt = ggml_transpose(ctx, x);
    struct ggml_tensor * tt = ggml_transpose(ctx, t);
    // Transposing leaves 3 columns, which need 2 + 2*3 = 8 floats, so the 10 supplied are enough
    // and the layout is what stops the kernel.
    EXPECT_DEATH(ggml_compute_forward_cross_entropy_loss(&exact, xt, tt, loss), "ggml_is_contiguous\\(src0\\)");

    struct ggml_tensor * one = ggml_new_f32(ctx, 1.0f);
    struct ggml_tensor * h = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 4, 3);
    // Building the node with half-precision inputs succeeds; the type is refused only when the
    // graph is computed.
    struct ggml_tensor * hback = ggml_cross_entropy_loss_back(ctx, h, h, one);
    EXPECT_DEATH(compute(ctx, hback, 1), "GGML_ASSERT: .*: false");
    EXPECT_DEATH(compute(ctx, ggml_cross_entropy_loss(ctx, h, h), 1), "GGML_ASSERT: .*: false");
}

} // namespace
