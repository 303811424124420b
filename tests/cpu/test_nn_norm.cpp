// Row normalisations, group normalisation and the RMS_NORM gradient.

#include "cpu-test-util.h"

#include <math.h>

namespace {

using qv_cpu::at;
using qv_cpu::compute;
using qv_cpu::f32_tensor;
using qv_cpu::values;

// Checks the normalisation operators against small worked examples and against the same formulas
// evaluated in double. Tests build their nodes in the fixture's context, run them with compute and
// share no tensors. Where rows or groups are split over threads, the results must not depend on
// the thread count. The gradient is compared with finite differences, and arguments the operators
// refuse are tried in death tests.
class NnNorm : public qv_cpu::Fixture {};

TEST_F(NnNorm, NormAndRmsNormExamples) {
    struct ggml_tensor * a = f32_tensor(ctx, { 4 }, { 1, 2, 3, 4 });
    struct ggml_tensor * n = ggml_norm(ctx, a, 1e-5f);
    ASSERT_EQ(compute(ctx, n, 1), GGML_EXIT_SUCCESS);
    // The mean is 2.5 and the variance 1.25, so the first element is (1 - 2.5)/1.118 = -1.342 and
    // the second -0.5/1.118 = -0.447.
    const float want_n[] = { -1.342f, -0.447f, 0.447f, 1.342f };
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(at(n, i), want_n[i], 1e-3f);

    struct ggml_tensor * b = f32_tensor(ctx, { 2 }, { 3, 4 });
    struct ggml_tensor * r = ggml_rms_norm(ctx, b, 1e-6f);
    ASSERT_EQ(compute(ctx, r, 1), GGML_EXIT_SUCCESS);
    // RMS norm subtracts no mean. The mean square is (9 + 16)/2 = 12.5 with root 3.536, so 3
    // becomes 0.8485 and 4 becomes 1.1314.
    EXPECT_NEAR(at(r, 0), 0.8485f, 1e-4f);
    EXPECT_NEAR(at(r, 1), 1.1314f, 1e-4f);
}

TEST_F(NnNorm, RowsOfEveryDimensionAndEveryThreadCountAgree) {
    // The width of 67 is no multiple of a vector width, so loops with a scalar remainder are
    // exercised. The 30 rows do not divide evenly over 7 threads.
    struct ggml_tensor * a = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 67, 5, 3, 2);
    qv_cpu::fill_uniform(a, 21, -3.0f, 5.0f);
    std::vector<float> ref_norm, ref_rms;
    for (int n_threads : { 1, 2, 7 }) {
        // New nodes are built on each pass, so an old result cannot stand in for one that was not
        // computed.
        struct ggml_tensor * n = ggml_norm(ctx, a, 1e-5f);
        struct ggml_tensor * r = ggml_rms_norm(ctx, a, 1e-6f);
        ASSERT_EQ(compute(ctx, n, n_threads), GGML_EXIT_SUCCESS);
        ASSERT_EQ(compute(ctx, r, n_threads), GGML_EXIT_SUCCESS);
        // The single-threaded pass comes first and sets the reference, and later passes must equal
        // it exactly.
        if (ref_norm.empty()) {
            ref_norm = values(n);
            ref_rms = values(r);
        } else {
            EXPECT_EQ(values(n), ref_norm) << n_threads;
            EXPECT_EQ(values(r), ref_rms) << n_threads;
        }
    }
    // each row against the double-precision formula
    for (int64_t row = 0; row < ggml_nrows(a); ++row) {
        // The tensor is packed, so a flat row number reaches rows of all higher dimensions, and
        // values yields results in the same order.
        const float * x = (const float *) a->data + row*67;
        double s = 0, s2 = 0;
        for (int i = 0; i < 67; ++i) { s += x[i]; s2 += (double) x[i]*x[i]; }
        // Uses the mean of squares minus the squared mean. The epsilons added below must be the
        // ones passed to the two operators above.
        const double mean = s/67, var = s2/67 - mean*mean;
        for (int i = 0; i < 67; ++i) {
            ASSERT_NEAR(ref_norm[row*67 + i], (x[i] - mean)/sqrt(var + 1e-5), 1e-4);
            ASSERT_NEAR(ref_rms[row*67 + i], x[i]/sqrt(s2/67 + 1e-6), 1e-5);
        }
    }
}

TEST_F(NnNorm, ZeroEpsilonIsRefusedByNormAndRmsNorm) {
    struct ggml_tensor * a = f32_tensor(ctx, { 2 }, { 3, 4 });
    // The statement runs in a child process, so the abort does not end the test program. The text
    // must occur in what the child prints.
    EXPECT_DEATH(compute(ctx, ggml_norm(ctx, a, 0.0f), 1), "eps > 0.0f");
    EXPECT_DEATH(compute(ctx, ggml_rms_norm(ctx, a, 0.0f), 1), "eps > 0.0f");
    // the gradient accepts it
    struct ggml_tensor * dz = f32_tensor(ctx, { 2 }, { 1, 0 });
    // With x = { 3, 4 } the mean square is 12.5, so the gradient has a finite value even with no
    // epsilon.
    EXPECT_EQ(compute(ctx, ggml_rms_norm_back(ctx, a, dz, 0.0f), 1), GGML_EXIT_SUCCESS);
}

TEST_F(NnNorm, RmsNormGradientMatchesFiniteDifferences) {
    const int n = 9;
    const float eps = 1e-3f;
    struct ggml_tensor * x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n, 2);
    struct ggml_tensor * dz = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n, 2);
    qv_cpu::fill_uniform(x, 31);
    qv_cpu::fill_uniform(dz, 32);
    struct ggml_tensor * dx = ggml_rms_norm_back(ctx, x, dz, eps);
    ASSERT_EQ(compute(ctx, dx, 2), GGML_EXIT_SUCCESS);

    // d/dx_j of sum_i dz_i * x_i/sqrt(mean(x^2) + eps), in double
    for (int r = 0; r < 2; ++r) {
        // Evaluates the loss for row r alone, because a row's norm depends on no other row. v is
        // passed by value, so the shifted copies stay independent.
        auto loss = [&](std::vector<double> v) {
            double ss = 0, l = 0;
            for (double e : v) ss += e*e;
            const double rr = 1.0/sqrt(ss/n + eps);
            for (int i = 0; i < n; ++i) l += at(dz, i, r)*v[i]*rr;
            return l;
        };
        std::vector<double> v(n);
        for (int i = 0; i < n; ++i) v[i] = at(x, i, r);
        for (int j = 0; j < n; ++j) {
            std::vector<double> hi = v, lo = v;
            hi[j] += 1e-6;
            lo[j] -= 1e-6;
            // A central difference: the two points lie 2e-6 apart, hence the divisor. A step this
            // small works only because the loss is in double; in float the difference would drown
            // in rounding.
            EXPECT_NEAR(at(dx, j, r), (loss(hi) - loss(lo))/2e-6, 1e-4) << r << " " << j;
        }
    }
}

TEST_F(NnNorm, GroupNormUsesCeilingGroupsAndItsOwnEpsilon) {
    // 5 channels in 4 groups: {0, 1}, {2, 3}, {4}, and nothing for the fourth
    const int64_t ne0 = 3, ne1 = 2, ch = 5;
    struct ggml_tensor * a = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, ne0, ne1, ch);
    qv_cpu::fill_uniform(a, 41, -1.0f, 3.0f);
    struct ggml_tensor * g = ggml_group_norm(ctx, a, 4);
    ASSERT_EQ(compute(ctx, g, 3), GGML_EXIT_SUCCESS);

    // Half-open channel ranges. Five channels over four groups round up to two per group, which
    // uses up the channels after three groups.
    const int groups[][2] = { { 0, 2 }, { 2, 4 }, { 4, 5 } };
    for (auto gr : groups) {
        double s = 0, s2 = 0;
        // The first two groups average over 3*2*2 = 12 values, the last over 6.
        const int count = (int) (ne0*ne1*(gr[1] - gr[0]));
        for (int c = gr[0]; c < gr[1]; ++c)
            for (int i1 = 0; i1 < ne1; ++i1)
                for (int i0 = 0; i0 < ne0; ++i0) s += at(a, i0, i1, c);
        const double mean = s/count;
        // The deviations need the finished mean, so the channels are walked a second time.
        for (int c = gr[0]; c < gr[1]; ++c)
            for (int i1 = 0; i1 < ne1; ++i1)
                for (int i0 = 0; i0 < ne0; ++i0) s2 += (at(a, i0, i1, c) - mean)*(at(a, i0, i1, c) - mean);
        const double scale = 1.0/sqrt(s2/count + 1e-6);
        for (int c = gr[0]; c < gr[1]; ++c)
            for (int i1 = 0; i1 < ne1; ++i1)
                for (int i0 = 0; i0 < ne0; ++i0)
                    EXPECT_NEAR(at(g, i0, i1, c), (at(a, i0, i1, c) - mean)*scale, 1e-5) << "channel " << c;
    }

    // a single-channel group of one constant row normalises to zeros, not NaN: eps is 1e-6
    struct ggml_tensor * flat = f32_tensor(ctx, { 2, 1, 1 }, { 7, 7 });
    struct ggml_tensor * gf = ggml_group_norm(ctx, flat, 1);
    ASSERT_EQ(compute(ctx, gf, 1), GGML_EXIT_SUCCESS);
    EXPECT_EQ(values(gf), (std::vector<float>{ 0, 0 }));
}

TEST_F(NnNorm, GroupNormRefusesZeroGroups) {
    struct ggml_tensor * a = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 2, 2, 4);
    qv_cpu::fill_uniform(a, 1);
    // The group size is the channel count divided by the group count, so zero has to be stopped
    // before that division.
    EXPECT_DEATH(compute(ctx, ggml_group_norm(ctx, a, 0), 1), "n_groups > 0");
}

} // namespace
