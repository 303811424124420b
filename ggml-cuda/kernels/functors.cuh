#pragma once

// Element functions of the broadcast binary and the unary kernels, shared by
// the device and the host tests. On the device the exponentials and divisions
// are the fast approximate instructions; the host form states the same
// formula in plain single precision.

#include "kernels/hd.cuh"

namespace ggml_cuda_kernels {

QV_HD float hd_fast_div(float a, float b) {
#ifdef __CUDA_ARCH__
    return __fdividef(a, b);
#else
    return a / b;
#endif
}

QV_HD float hd_fast_exp(float x) {
#ifdef __CUDA_ARCH__
    return __expf(x);
#else
    return expf(x);
#endif
}

// broadcast binary operations: a from the first operand, b from the second
struct op_add    { QV_HD float operator()(float a, float b) const { return a + b; } };
struct op_mul    { QV_HD float operator()(float a, float b) const { return a * b; } };
struct op_div    { QV_HD float operator()(float a, float b) const { return hd_fast_div(a, b); } };
struct op_repeat { QV_HD float operator()(float a, float b) const { (void) a; return b; } };

// unary element functions
QV_HD float unary_sqr(float x)  { return x * x; }
QV_HD float unary_relu(float x) { return fmaxf(x, 0.0f); }
QV_HD float unary_tanh(float x) { return tanhf(x); }

QV_HD float unary_gelu(float x) {
    const float GELU_COEF_A    = 0.044715f;
    const float SQRT_2_OVER_PI = 0.79788456080286535587989211986876f;
    return 0.5f * x * (1.0f + tanhf(SQRT_2_OVER_PI * x * (1.0f + GELU_COEF_A * x * x)));
}

QV_HD float unary_gelu_quick(float x) {
    const float GELU_QUICK_COEF = -1.702f;
    return x * hd_fast_div(1.0f, 1.0f + hd_fast_exp(GELU_QUICK_COEF * x));
}

QV_HD float unary_silu(float x) {
    return hd_fast_div(x, 1.0f + hd_fast_exp(-x));
}

QV_HD float unary_leaky_relu(float x, float slope) {
    return fmaf(slope, fminf(x, 0.0f), fmaxf(x, 0.0f));
}

QV_HD float unary_scale(float x, float scale) { return scale * x; }

// NaN fails both tests and passes unchanged
QV_HD float unary_clamp(float x, float lo, float hi) {
    return x < lo ? lo : (x > hi ? hi : x);
}

} // namespace ggml_cuda_kernels
