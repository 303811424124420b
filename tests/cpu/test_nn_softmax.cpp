// Row softmax with scale and mask, and its gradient.

#include "cpu-test-util.h"

#include <math.h>

namespace {

using qv_cpu::at;
using qv_cpu::compute;
using qv_cpu::f32_tensor;
using qv_cpu::values;

class NnSoftmax : public qv_cpu::Fixture {};

// The arithmetic written out plainly: scale, add mask row r % m, subtract the
// max, exponential as the half of expf at the half of (v - max), double sum,
// one multiplication by the float reciprocal.
std::vector<float> softmax_emulated(const std::vector<float> & x, int64_t nc, float scale,
                                    const std::vector<float> * mask, int64_t mask_rows) {
    std::vector<float> out(x.size());
    const int64_t nr = (int64_t) x.size()/nc;
    for (int64_t r = 0; r < nr; ++r) {
        std::vector<float> w(nc);
        for (int64_t i = 0; i < nc; ++i) {
            w[i] = x[r*nc + i]*scale;
            if (mask) w[i] = w[i] + (*mask)[(r % mask_rows)*nc + i];
        }
        float max = -INFINITY;
        for (float v : w) max = max > v ? max : v;
        double sum = 0.0;
        for (int64_t i = 0; i < nc; ++i) {
            float e = 0.0f;
            if (w[i] != -INFINITY) {
                const float hx = ggml_fp16_to_fp32(ggml_fp32_to_fp16(w[i] - max));
                e = ggml_fp16_to_fp32(ggml_fp32_to_fp16(expf(hx)));
                sum += e;
            }
            out[r*nc + i] = e;
        }
        const float inv = (float) (1.0/sum);
        for (int64_t i = 0; i < nc; ++i) out[r*nc + i] *= inv;
    }
    return out;
}

TEST_F(NnSoftmax, BitExactWithTheHalfTableAndARepeatingMask) {
    const int64_t nc = 37, nr = 6;
    struct ggml_tensor * a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, nc, nr);
    struct ggml_tensor * mask = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, nc, 2);
    qv_cpu::fill_uniform(a, 11, -6.0f, 6.0f);
    qv_cpu::fill_uniform(mask, 12, -1.0f, 1.0f);
    // mask row 1 hides a few columns, so odd rows have exact zeros there
    for (int i : { 0, 5, 36 }) ((float *) mask->data)[nc + i] = -INFINITY;

    const std::vector<float> mv = values(mask);
    const std::vector<float> want = softmax_emulated(values(a), nc, 0.125f, &mv, 2);

    for (int n_threads : { 1, 3, 8 }) {
        struct ggml_tensor * y = ggml_soft_max_ext(ctx, a, mask, 0.125f);
        ASSERT_EQ(compute(ctx, y, n_threads), GGML_EXIT_SUCCESS);
        const std::vector<float> got = values(y);
        for (size_t i = 0; i < got.size(); ++i) {
            ASSERT_EQ(got[i], want[i]) << "element " << i << " with " << n_threads << " threads";
        }
    }
    // the mask really is taken row by row modulo 2, not only row 0
    struct ggml_tensor * y = ggml_soft_max_ext(ctx, a, mask, 0.125f);
    ASSERT_EQ(compute(ctx, y, 2), GGML_EXIT_SUCCESS);
    for (int r = 1; r < nr; r += 2) {
        EXPECT_EQ(at(y, 0, r), 0.0f);
        EXPECT_EQ(at(y, 36, r), 0.0f);
        EXPECT_GT(at(y, 0, r - 1), 0.0f);
    }
}

TEST_F(NnSoftmax, CloseToTheExactSoftmaxAndSumsToOne) {
    struct ggml_tensor * a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 512, 3);
    qv_cpu::fill_uniform(a, 13, -8.0f, 8.0f);
    struct ggml_tensor * y = ggml_soft_max(ctx, a);
    ASSERT_EQ(compute(ctx, y, 4), GGML_EXIT_SUCCESS);
    for (int r = 0; r < 3; ++r) {
        double max = -INFINITY, sum = 0, total = 0;
        for (int i = 0; i < 512; ++i) max = std::max(max, (double) at(a, i, r));
        for (int i = 0; i < 512; ++i) sum += exp(at(a, i, r) - max);
        for (int i = 0; i < 512; ++i) {
            const double exact = exp(at(a, i, r) - max)/sum;
            // v - max is rounded to half before the exponential (up to 2^-11 of |v - max| off),
            // and exponentials below 2^-14 are half subnormals
            EXPECT_NEAR(at(y, i, r), exact, 1e-2*exact + 1e-7);
            total += at(y, i, r);
        }
        EXPECT_NEAR(total, 1.0, 1e-5);
    }
}

TEST_F(NnSoftmax, MinusInfinityGivesZeroAndAFullyMaskedRowGivesNaN) {
    struct ggml_tensor * a = f32_tensor(ctx, { 3, 2 }, { 1.0f, -INFINITY, 1.0f,
                                                         -INFINITY, -INFINITY, -INFINITY });
    struct ggml_tensor * y = ggml_soft_max(ctx, a);
    ASSERT_EQ(compute(ctx, y, 2), GGML_EXIT_SUCCESS);
    EXPECT_EQ(at(y, 0, 0), 0.5f);
    EXPECT_EQ(at(y, 1, 0), 0.0f);
    EXPECT_FALSE(signbit(at(y, 1, 0)));
    EXPECT_EQ(at(y, 2, 0), 0.5f);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(isnan(at(y, i, 1)));
}

TEST_F(NnSoftmax, GradientExample) {
    struct ggml_tensor * dy = f32_tensor(ctx, { 2, 2 }, { 1.0f, 0.0f, 0.5f, -1.0f });
    struct ggml_tensor * y  = f32_tensor(ctx, { 2, 2 }, { 0.5f, 0.5f, 0.25f, 0.75f });
    struct ggml_tensor * dx = ggml_soft_max_back(ctx, dy, y);
    ASSERT_EQ(compute(ctx, dx, 2), GGML_EXIT_SUCCESS);
    // dot = 0.125 - 0.75 = -0.625: dx = y*(dy - dot)
    EXPECT_EQ(values(dx), (std::vector<float>{ 0.25f, -0.25f, 0.28125f, -0.28125f }));
}

} // namespace
