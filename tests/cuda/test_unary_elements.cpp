// The unary kernels' element functions, run on the host over a launch of
// 257 threads (two blocks of 256, the second with one active thread),
// against the CPU backend's nodes of the same values.

#include "kernels/functors.cuh"
#include "cpu-graph.h"

#include <gtest/gtest.h>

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

} // namespace

// Exact where the CPU and the kernel compute the same single roundings
// (SQR, RELU, TANH, SCALE, CLAMP; LEAKY_RELU's one product plus a zero is
// the kernel's fused form exactly). GELU, GELU_QUICK and SILU come from the
// CPU's half-precision tables, the function's half value at the input
// rounded to half: within 2^-11 of the input times the slope (at most 1.2)
// plus 2^-11 of the value, and 1e-7 for the half's subnormal steps. On the
// device the fast exponential and division add a few ulps more.
TEST(CudaUnaryElements, MatchTheCpuNodes) {
    const struct {
        const char * what;
        std::function<struct ggml_tensor *(struct ggml_context *, struct ggml_tensor *)> node;
        std::function<float(float)> kernel;
        bool table;
    } cases[] = {
        { "sqr", [](struct ggml_context * c, struct ggml_tensor * a) { return ggml_sqr(c, a); }, unary_sqr, false },
        { "relu", [](struct ggml_context * c, struct ggml_tensor * a) { return ggml_relu(c, a); }, unary_relu, false },
        { "tanh", [](struct ggml_context * c, struct ggml_tensor * a) { return ggml_tanh(c, a); }, unary_tanh, false },
        { "gelu", [](struct ggml_context * c, struct ggml_tensor * a) { return ggml_gelu(c, a); }, unary_gelu, true },
        { "gelu_quick", [](struct ggml_context * c, struct ggml_tensor * a) { return ggml_gelu_quick(c, a); },
          unary_gelu_quick, true },
        { "silu", [](struct ggml_context * c, struct ggml_tensor * a) { return ggml_silu(c, a); }, unary_silu, true },
        { "leaky_relu 0.1", [](struct ggml_context * c, struct ggml_tensor * a) { return ggml_leaky_relu(c, a, 0.1f, false); },
          [](float x) { return unary_leaky_relu(x, 0.1f); }, false },
        { "scale 0.125", [](struct ggml_context * c, struct ggml_tensor * a) { return ggml_scale(c, a, 0.125f); },
          [](float x) { return unary_scale(x, 0.125f); }, false },
        { "scale 1/3", [](struct ggml_context * c, struct ggml_tensor * a) { return ggml_scale(c, a, 1.0f / 3.0f); },
          [](float x) { return unary_scale(x, 1.0f / 3.0f); }, false },
        { "clamp -1 1", [](struct ggml_context * c, struct ggml_tensor * a) { return ggml_clamp(c, a, -1.0f, 1.0f); },
          [](float x) { return unary_clamp(x, -1.0f, 1.0f); }, false },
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
            if (c.table) {
                const float tol = (1.2f * std::fabs(x[i]) + std::fabs(want[i])) / 2048.0f + 1e-7f;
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
