// Every vector kernel against its scalar form, bit for bit: the fixed
// reduction orders and the fused / unfused split between whole groups and
// tails. Sizes cover empty rows, single groups of 8 and 32, tails after them
// and odd lengths; inputs span many binades, so any other summation order
// shows in the last bits.

#include "cpu/vec.h"
#include "simd/reduce.h"

#include <gtest/gtest.h>

#include <math.h>
#include <random>
#include <string.h>
#include <vector>

namespace {

// Values of mixed sign and magnitude (2^-12 .. 2^12).
std::vector<float> wide_floats(int n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> mant(-1.0f, 1.0f);
    std::uniform_int_distribution<int> expo(-12, 12);
    std::vector<float> v(n);
    for (auto & x : v) x = ldexpf(mant(rng), expo(rng));
    return v;
}

std::vector<ggml_fp16_t> wide_halves(int n, uint32_t seed) {
    std::vector<ggml_fp16_t> h(n);
    const std::vector<float> f = wide_floats(n, seed);
    for (int i = 0; i < n; ++i) h[i] = ggml_fp32_to_fp16(f[i]);
    return h;
}

typedef std::vector<uint8_t> bytes;

template <typename T>
void append(bytes & out, const T * p, size_t count) {
    const size_t at = out.size();
    out.resize(at + count*sizeof(T));
    if (count > 0) memcpy(out.data() + at, p, count*sizeof(T));
}

// Each kernel runs its SIMD form (scalar == false) or its scalar form on the
// inputs made from n and seed, and returns everything it produced.
bytes dot_f32(int n, bool scalar, uint32_t seed) {
    const auto x = wide_floats(n, seed), y = wide_floats(n, seed + 1);
    float s = -1.0f;
    (scalar ? ggml_vec_dot_f32_scalar : ggml_vec_dot_f32)(n, &s, x.data(), y.data());
    bytes out;
    append(out, &s, 1);
    return out;
}

bytes dot_f16(int n, bool scalar, uint32_t seed) {
    const auto x = wide_halves(n, seed), y = wide_halves(n, seed + 1);
    float s = -1.0f;
    (scalar ? ggml_vec_dot_f16_scalar : ggml_vec_dot_f16)(n, &s, x.data(), y.data());
    bytes out;
    append(out, &s, 1);
    return out;
}

bytes scale_f32(int n, bool scalar, uint32_t seed) {
    auto y = wide_floats(n, seed);
    (scalar ? ggml_vec_scale_f32_scalar : ggml_vec_scale_f32)(n, y.data(), 0.3712f);
    bytes out;
    append(out, y.data(), y.size());
    return out;
}

bytes mad_f32(int n, bool scalar, uint32_t seed) {
    auto y = wide_floats(n, seed);
    const auto x = wide_floats(n, seed + 1);
    (scalar ? ggml_vec_mad_f32_scalar : ggml_vec_mad_f32)(n, y.data(), x.data(), -1.0625f);
    bytes out;
    append(out, y.data(), y.size());
    return out;
}

bytes mad_f32_unroll(int n, bool scalar, uint32_t seed) {
    // the 32 rows one row and a few floats apart, the factors every third float
    const int stride = n + 3;
    auto y = wide_floats(n, seed);
    const auto x = wide_floats(GGML_VEC_MAD_UNROLL*stride, seed + 1);
    const auto v = wide_floats(3*GGML_VEC_MAD_UNROLL, seed + 2);
    (scalar ? ggml_vec_mad_f32_unroll_scalar : ggml_vec_mad_f32_unroll)(
        n, stride*sizeof(float), 3*sizeof(float), y.data(), x.data(), v.data());
    bytes out;
    append(out, y.data(), y.size());
    return out;
}

bytes soft_max_f32(int n, bool scalar, uint32_t seed) {
    auto x = wide_floats(n, seed);
    for (int i = 2; i < n; i += 7) x[i] = -INFINITY; // masked columns give 0
    float max = -INFINITY;
    ggml_vec_max_f32(n, &max, x.data());
    std::vector<float> y(n, 1.0f);
    const double sum = (scalar ? ggml_vec_soft_max_f32_scalar : ggml_vec_soft_max_f32)(n, y.data(), x.data(), max);
    bytes out;
    append(out, y.data(), y.size());
    append(out, &sum, 1);
    return out;
}

// The reductions on their own: one result per whole group of 32 (or 8, 4)
// input values read as accumulator lanes.
bytes reduce4x8(int n, bool scalar, uint32_t seed) {
    const auto v = wide_floats(n, seed);
    std::vector<float> r;
    for (int i = 0; i + 32 <= n; i += 32) {
        if (scalar) {
            float acc[4][8];
            memcpy(acc, v.data() + i, sizeof(acc));
            r.push_back(simd_reduce4x8_scalar(acc));
        } else {
            const simd_f32x8 acc[4] = { simd_load(&v[i]), simd_load(&v[i + 8]), simd_load(&v[i + 16]), simd_load(&v[i + 24]) };
            r.push_back(simd_reduce4x8(acc));
        }
    }
    bytes out;
    append(out, r.data(), r.size());
    return out;
}

bytes reduce8(int n, bool scalar, uint32_t seed) {
    const auto v = wide_floats(n, seed);
    std::vector<float> r;
    for (int i = 0; i + 8 <= n; i += 8) {
        r.push_back(scalar ? simd_reduce8_scalar(&v[i]) : simd_reduce8(simd_load(&v[i])));
    }
    bytes out;
    append(out, r.data(), r.size());
    return out;
}

bytes reduce4(int n, bool scalar, uint32_t seed) {
    const auto v = wide_floats(n, seed);
    std::vector<float> r;
    for (int i = 0; i + 4 <= n; i += 4) {
        r.push_back(scalar ? simd_reduce4_scalar(&v[i]) : simd_reduce4(_mm_loadu_ps(&v[i])));
    }
    bytes out;
    append(out, r.data(), r.size());
    return out;
}

const struct {
    const char * name;
    bytes (*run)(int n, bool scalar, uint32_t seed);
} k_kernels[] = {
    { "dot_f32",        dot_f32 },
    { "dot_f16",        dot_f16 },
    { "scale_f32",      scale_f32 },
    { "mad_f32",        mad_f32 },
    { "mad_f32_unroll", mad_f32_unroll },
    { "soft_max_f32",   soft_max_f32 },
    { "reduce4x8",      reduce4x8 },
    { "reduce8",        reduce8 },
    { "reduce4",        reduce4 },
};

const int k_sizes[] = { 0, 1, 3, 7, 8, 9, 31, 32, 33, 63, 64, 65, 97, 255, 1000, 4096 + 17 };

TEST(SimdScalar, EveryKernelEqualsItsScalarFormBitForBit) {
    // ggml_init builds the half-precision tables the F16 and softmax kernels read
    struct ggml_init_params p = { 1u << 20, NULL, false };
    struct ggml_context * ctx = ggml_init(p);
    ASSERT_NE(ctx, nullptr);
    for (const auto & k : k_kernels) {
        for (int n : k_sizes) {
            for (uint32_t seed : { 1u, 77u }) {
                const bytes simd = k.run(n, false, seed + (uint32_t) n);
                const bytes scalar = k.run(n, true, seed + (uint32_t) n);
                ASSERT_EQ(simd.size(), scalar.size()) << k.name << " n = " << n;
                size_t i = 0;
                while (i < simd.size() && simd[i] == scalar[i]) i++;
                EXPECT_EQ(i, simd.size()) << k.name << " n = " << n << " seed " << seed
                                          << ": first differing byte " << i << " of " << simd.size();
            }
        }
    }
    ggml_free(ctx);
}

} // namespace
