// Vector primitives: fixed reduction orders bit for bit, and the element
// routines' edge values.

#include "cpu/vec.h"
#include "cpu-test-util.h"

#include <math.h>

namespace {

// Compares the vector routines with scalar versions or with sums written out in the expected
// order. Floating-point addition is not associative, so a changed reduction order can change the
// last bits; bits exposes them, and also tells -0.0 from 0.0, which == does not. random_floats
// supplies repeatable inputs from a seed. The later tests cover the edge values of element
// routines, the activations evaluated at half-precision inputs, and the type traits that lead to
// the dot products.
uint32_t bits(float f) {
    uint32_t u;
    memcpy(&u, &f, sizeof(u));
    return u;
}

std::vector<float> random_floats(int n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-3.0f, 3.0f);
    std::vector<float> v(n);
    for (auto & x : v) x = dist(rng);
    return v;
}

class Vec : public qv_cpu::Fixture {};

TEST_F(Vec, DotF32MatchesTheFixedOrderBitForBit) {
    // The lengths sit around the block size of 32: below it there is just a tail, 32 is one block,
    // 33 adds one tail element, and 4096 + 17 is 128 blocks with a tail of 17.
    for (int n : { 0, 1, 31, 32, 33, 63, 64, 100, 1000, 4096 + 17 }) {
        const auto x = random_floats(n, 1 + n);
        const auto y = random_floats(n, 1000 + n);
        // The two start values differ, so a routine that leaves its result unwritten fails the
        // comparison, even at n = 0.
        float simd = -1.0f, scalar = -2.0f;
        ggml_vec_dot_f32(n, &simd, x.data(), y.data());
        ggml_vec_dot_f32_scalar(n, &scalar, x.data(), y.data());
        EXPECT_EQ(bits(simd), bits(scalar)) << "n = " << n;
    }
}

TEST_F(Vec, DotF32TailIsASequentialFloatSum) {
    const auto x = random_floats(31, 7);
    const auto y = random_floats(31, 8);
    float expected = 0.0f;
    for (int i = 0; i < 31; ++i) {
        // The product is rounded to float before it is added. Fusing both steps would round once
        // and could change the last bit.
        const float p = x[i]*y[i];
        expected += p;
    }
    // Starting from 1 shows that the routine overwrites the result instead of adding to it.
    float got = 1.0f;
    ggml_vec_dot_f32(31, &got, x.data(), y.data());
    EXPECT_EQ(bits(got), bits(expected));

    float empty = 1.0f;
    ggml_vec_dot_f32(0, &empty, x.data(), y.data());
    EXPECT_EQ(bits(empty), bits(0.0f));
}

TEST_F(Vec, DotF32BlockUsesPairwiseLaneReduction) {
    // One product per lane: lane l of accumulator k holds x[8k + l]·y[8k + l].
    std::vector<float> x(32), y(32, 1.0f);
    // Floats near 1e8 are 8 apart, so a value near 1 added to one of them is rounded away. Which
    // small terms survive depends on the order, so a different reduction can show up in the sum.
    for (int i = 0; i < 32; ++i) x[i] = (i % 3 == 0) ? 1e8f : 1.0f + i*1e-3f;
    float u[8];
    // Accumulators 0 and 2 are added, then 1 and 3, then the two sums. The eight lanes left are
    // folded upper half onto lower half, and the last four are added in pairs.
    for (int l = 0; l < 8; ++l) u[l] = (x[l] + x[16 + l]) + (x[8 + l] + x[24 + l]);
    float t[4];
    for (int j = 0; j < 4; ++j) t[j] = u[j + 4] + u[j];
    const float expected = (t[0] + t[1]) + (t[2] + t[3]);

    float got = 0.0f;
    ggml_vec_dot_f32(32, &got, x.data(), y.data());
    EXPECT_EQ(bits(got), bits(expected));
}

TEST_F(Vec, DotF16MatchesScalarAndAddsTheTailInDouble) {
    for (int n : { 0, 5, 32, 33, 1000 }) {
        const auto xf = random_floats(n, 3 + n);
        const auto yf = random_floats(n, 4 + n);
        std::vector<ggml_fp16_t> x(n), y(n);
        for (int i = 0; i < n; ++i) { x[i] = ggml_fp32_to_fp16(xf[i]); y[i] = ggml_fp32_to_fp16(yf[i]); }
        float simd = -1.0f, scalar = -2.0f;
        ggml_vec_dot_f16(n, &simd, x.data(), y.data());
        ggml_vec_dot_f16_scalar(n, &scalar, x.data(), y.data());
        EXPECT_EQ(bits(simd), bits(scalar)) << "n = " << n;
    }

    // n = 33: the block sum plus one tail product, rounded once from double.
    std::vector<ggml_fp16_t> x(33, ggml_fp32_to_fp16(1.0f)), y(33, ggml_fp32_to_fp16(1.0f));
    // The first 32 products are 1, so the block sum is 32. The tail term is read back from x[32]
    // in the check because half precision has already rounded 0.000123.
    x[32] = ggml_fp32_to_fp16(0.000123f);
    float block = 0.0f;
    ggml_vec_dot_f16(32, &block, x.data(), y.data());
    float all = 0.0f;
    ggml_vec_dot_f16(33, &all, x.data(), y.data());
    EXPECT_EQ(all, (float) ((double) block + (double) ggml_fp16_to_fp32(x[32])));
}

TEST_F(Vec, ScaleEqualsAnElementLoop) {
    auto x = random_floats(77, 11);
    auto expected = x;
    for (auto & v : expected) v *= 0.37f;
    ggml_vec_scale_f32(77, x.data(), 0.37f);
    // Scaling is one rounded multiplication per element with no sum, so no order is involved and
    // bit equality can be demanded.
    for (int i = 0; i < 77; ++i) EXPECT_EQ(bits(x[i]), bits(expected[i]));
}

TEST_F(Vec, ElementRoutinesAtEdgeValues) {
    const float nan = NAN;
    float out[4];

    const float signs[4] = { -0.0f, nan, -2.0f, 3.0f };
    ggml_vec_sgn_f32(4, out, signs);
    // Both negative zero and NaN must give positive zero, and == would accept -0.0 here.
    EXPECT_EQ(bits(out[0]), bits(0.0f));
    EXPECT_EQ(bits(out[1]), bits(0.0f));
    EXPECT_EQ(out[2], -1.0f);
    EXPECT_EQ(out[3], 1.0f);

    ggml_vec_abs_f32(1, out, signs);
    EXPECT_EQ(bits(out[0]), bits(0.0f));

    float m = 0.0f;
    // An empty maximum is negative infinity, the neutral start value.
    ggml_vec_max_f32(0, &m, signs);
    EXPECT_EQ(m, -INFINITY);
    const float nan_first[3] = { nan, 1.0f, 0.5f };
    // This fits a running maximum that takes the next element whenever max > x is false: -inf,
    // NaN, 1, 1. With NaN last, nothing replaces it, so the result is NaN.
    ggml_vec_max_f32(3, &m, nan_first);
    EXPECT_EQ(m, 1.0f);
    const float nan_last[3] = { 1.0f, 2.0f, nan };
    ggml_vec_max_f32(3, &m, nan_last);
    EXPECT_TRUE(isnan(m));

    const float big[3] = { 1e6f, 1.0f, 2.0f };
    ggml_vec_sum_f32(3, &m, big);
    EXPECT_EQ(m, (float) (1e6 + 1.0 + 2.0));
}

TEST_F(Vec, TableActivationsLookUpTheHalfInput) {
    // two inputs with one half-precision value give one output
    const float a[2] = { 0.30000001f, 0.30001f };
    // Half-precision values between 0.25 and 0.5 are 2^-12, about 0.00024, apart, so inputs
    // 0.00001 apart can share one. The rest of the test depends on that.
    ASSERT_EQ(ggml_fp32_to_fp16(a[0]), ggml_fp32_to_fp16(a[1]));
    float g[2], q[2], s[2];
    ggml_vec_gelu_f32(2, g, a);
    ggml_vec_gelu_quick_f32(2, q, a);
    ggml_vec_silu_f32(2, s, a);
    EXPECT_EQ(bits(g[0]), bits(g[1]));
    EXPECT_EQ(bits(q[0]), bits(q[1]));
    EXPECT_EQ(bits(s[0]), bits(s[1]));
    const float h = ggml_fp16_to_fp32(ggml_fp32_to_fp16(a[0]));
    // The result passes through half precision too, so the expected value is rounded twice: on
    // input and on output.
    EXPECT_EQ(g[0], ggml_fp16_to_fp32(ggml_fp32_to_fp16(ggml_gelu_f32(h))));
    EXPECT_EQ(s[0], ggml_fp16_to_fp32(ggml_fp32_to_fp16(ggml_silu_f32(h))));

    // 1e6 exceeds the largest finite half value, 65504, so the input becomes infinity and so does
    // the result.
    const float huge[1] = { 1e6f };
    ggml_vec_silu_f32(1, s, huge);
    EXPECT_EQ(s[0], INFINITY);
}

TEST_F(Vec, SiluGradientIsTakenAtTheHalfInput) {
    const float x[2] = { 0.1f, 0.0f };
    const float dy[2] = { 1.0f, 1.0f };
    float dx[2];
    ggml_vec_silu_backward_f32(2, dx, x, dy);
    // Near 0.1 half values are 2^-14 apart: 0.1 * 16384 = 1638.4 rounds to 1638, and 1638 / 16384
    // = 0.0999755859375.
    EXPECT_EQ(ggml_fp16_to_fp32(ggml_fp32_to_fp16(0.1f)), 0.0999755859375f);
    EXPECT_EQ(bits(dx[0]), bits(ggml_silu_backward_f32(0.0999755859375f, 1.0f)));
    EXPECT_EQ(dx[1], 0.5f);
}

TEST_F(Vec, TypeTraitsReachTheDotProducts) {
    const auto x = random_floats(40, 21);
    float direct = 0.0f, traits = 1.0f;
    ggml_vec_dot_f32(40, &direct, x.data(), x.data());
    ggml_internal_get_type_traits(GGML_TYPE_F32).vec_dot(40, &traits, x.data(), x.data());
    EXPECT_EQ(bits(direct), bits(traits));
    EXPECT_NE(ggml_internal_get_type_traits(GGML_TYPE_F16).vec_dot, nullptr);
}

} // namespace
