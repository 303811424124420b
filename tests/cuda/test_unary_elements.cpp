// The unary kernels' element functions, run on the host over a launch of
// 257 threads (two blocks of 256, the second with one active thread),
// against the CPU backend's nodes of the same values.

#include "kernels/functors.cuh"
#include "cpu-graph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

using namespace ggml_cuda_kernels;

namespace {

// -12 .. 12 in uneven steps, with zero of both signs, tiny and wide values
std::vector<float> inputs() {
    std::vector<float> v;
    for (int i = 0; i < 251; ++i) {
        v.push_back(-12.0f + 24.0f * (float) i / 250.0f + 0.0013f * (float) (i % 7));
    }
    for (float e : { 0.0f, -0.0f, 1e-30f, -3e-7f, 40.0f, -40.0f }) {
        v.push_back(e);
    }
    return v;
}

// Slopes of the exact functions, in double.
double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

double gelu_slope(double x) {
    const double c = 0.7978845608028654, a = 0.044715;
    const double t = std::tanh(c * x * (1.0 + a * x * x));
    return 0.5 * (1.0 + t) + 0.5 * x * (1.0 - t * t) * c * (1.0 + 3.0 * a * x * x);
}

double gelu_quick_slope(double x) {
    const double s = sigmoid(1.702 * x);
    return s + 1.702 * x * s * (1.0 - s);
}

double silu_slope(double x) {
    const double s = sigmoid(x);
    return s * (1.0 + x * (1.0 - s));
}

} // namespace

// Exact where the CPU and the kernel compute the same single roundings
// (SQR, RELU, TANH, SCALE, CLAMP; LEAKY_RELU's one product plus a zero is
// the kernel's fused form exactly). GELU, GELU_QUICK and SILU come from the
// CPU's half-precision tables, the function's half value at the input
// rounded to half h: within |x - h| times the function's slope there (the
// larger at x and h) plus 2^-11 of the value and 2^-24, a step of the
// half's subnormals. The fast exponential and division of the device and
// the single-precision formulas add a few ulps more: 2^-20 of the value.
// GELU's 1 + tanh cancels where tanh nears -1, which leaves both sides'
// tanhf errors (2 units in the last place, 2^-23, each) times x / 2: another
// 2^-23 of |x|. At x = -12 that allows SILU 1e-7 on its value of -7.4e-5.
TEST(CudaUnaryElements, MatchTheCpuNodes) {
    const struct {
        const char * what;
        std::function<struct ggml_tensor *(struct ggml_context *, struct ggml_tensor *)> node;
        std::function<float(float)> kernel;
        double (*slope)(double); // null: exact
        double cancel;           // times |x|
    } cases[] = {
        { "sqr", [](struct ggml_context * c, struct ggml_tensor * a) { return ggml_sqr(c, a); }, unary_sqr, nullptr, 0.0 },
        { "relu", [](struct ggml_context * c, struct ggml_tensor * a) { return ggml_relu(c, a); }, unary_relu, nullptr, 0.0 },
        { "tanh", [](struct ggml_context * c, struct ggml_tensor * a) { return ggml_tanh(c, a); }, unary_tanh, nullptr, 0.0 },
        { "gelu", [](struct ggml_context * c, struct ggml_tensor * a) { return ggml_gelu(c, a); }, unary_gelu, gelu_slope,
          0x1p-23 },
        { "gelu_quick", [](struct ggml_context * c, struct ggml_tensor * a) { return ggml_gelu_quick(c, a); },
          unary_gelu_quick, gelu_quick_slope, 0.0 },
        { "silu", [](struct ggml_context * c, struct ggml_tensor * a) { return ggml_silu(c, a); }, unary_silu, silu_slope, 0.0 },
        { "leaky_relu 0.1", [](struct ggml_context * c, struct ggml_tensor * a) { return ggml_leaky_relu(c, a, 0.1f, false); },
          [](float x) { return unary_leaky_relu(x, 0.1f); }, nullptr, 0.0 },
        { "scale 0.125", [](struct ggml_context * c, struct ggml_tensor * a) { return ggml_scale(c, a, 0.125f); },
          [](float x) { return unary_scale(x, 0.125f); }, nullptr, 0.0 },
        { "scale 1/3", [](struct ggml_context * c, struct ggml_tensor * a) { return ggml_scale(c, a, 1.0f / 3.0f); },
          [](float x) { return unary_scale(x, 1.0f / 3.0f); }, nullptr, 0.0 },
        { "clamp -1 1", [](struct ggml_context * c, struct ggml_tensor * a) { return ggml_clamp(c, a, -1.0f, 1.0f); },
          [](float x) { return unary_clamp(x, -1.0f, 1.0f); }, nullptr, 0.0 },
    };
    const std::vector<float> x = inputs();
    ASSERT_EQ(x.size(), 257u);
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        struct ggml_context * ctx = cpu_graph_context(1 << 20);
        struct ggml_tensor * a = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, (int64_t) x.size());
        memcpy(a->data, x.data(), x.size() * sizeof(float));
        struct ggml_tensor * node = c.node(ctx, a);
        cpu_graph_compute(ctx, node);
        const float * want = (const float *) node->data;

        const int k = (int) x.size();
        std::vector<float> got(k, NAN);
        for (int i = 0; i < 256 * ((k + 255) / 256); ++i) {
            if (i < k) {
                got[i] = c.kernel(x[i]);
            }
        }
        for (int i = 0; i < k; ++i) {
            if (c.slope) {
                const double h = ggml_fp16_to_fp32(ggml_fp32_to_fp16(x[i]));
                const double slope = std::max(std::fabs(c.slope(x[i])), std::fabs(c.slope(h)));
                const double tol = slope * std::fabs(x[i] - h) + std::fabs(want[i]) * (0x1p-11 + 0x1p-20) + 0x1p-24 +
                                   c.cancel * std::fabs(x[i]);
                EXPECT_NEAR(got[i], want[i], tol) << "x = " << x[i];
            } else {
                EXPECT_EQ(got[i], want[i]) << "x = " << x[i]; // -0 and 0 alike
            }
        }
        ggml_free(ctx);
    }
}

// Where the two backends part: the kernel compares x with min, then with
// max, so a NaN passes through and, with min above max, every value from min
// on becomes max; the CPU's max(min(x, max), min) writes max for a NaN and
// min for every value from max on.
TEST(CudaUnaryElements, ClampPartsFromTheCpuOnNaNAndCrossedBounds) {
    const struct {
        float x, lo, hi, kernel, cpu;
    } cases[] = {
        { NAN, -1.0f, 1.0f, NAN, 1.0f },
        { 0.0f, 2.0f, 1.0f, 2.0f, 2.0f },
        { 1.5f, 2.0f, 1.0f, 2.0f, 2.0f },
        { 2.5f, 2.0f, 1.0f, 1.0f, 2.0f },
        { 7.0f, 2.0f, 1.0f, 1.0f, 2.0f },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.x);
        struct ggml_context * ctx = cpu_graph_context(1 << 20);
        struct ggml_tensor * a = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1);
        ((float *) a->data)[0] = c.x;
        struct ggml_tensor * node = ggml_clamp(ctx, a, c.lo, c.hi);
        cpu_graph_compute(ctx, node);
        EXPECT_EQ(((const float *) node->data)[0], c.cpu);
        const float k = unary_clamp(c.x, c.lo, c.hi);
        if (std::isnan(c.kernel)) {
            EXPECT_TRUE(std::isnan(k));
        } else {
            EXPECT_EQ(k, c.kernel);
        }
        ggml_free(ctx);
    }
}
