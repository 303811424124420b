#pragma once

// Helpers of the quantized-format tests: table set-up, random rows and blocks,
// and bitwise comparison of float rows.

#include "quants/quants-impl.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace qtest {

// fp16 scales are read through the half table, which the first context fills.
class QuantsTest : public ::testing::Test {
protected:
    void SetUp() override {
        struct ggml_init_params p = { 1024, NULL, false };
        struct ggml_context * ctx = ggml_init(p);
        ASSERT_NE(ctx, nullptr);
        ggml_free(ctx);
    }
};

inline float fp16_round(float v) { return ggml_fp16_to_fp32(ggml_fp32_to_fp16(v)); }

inline uint32_t float_bits(float v) {
    uint32_t u;
    memcpy(&u, &v, sizeof(u));
    return u;
}

// Rows of mixed scale: most blocks of unit size, some tiny, some large.
inline std::vector<float> random_row(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> x(n);
    for (size_t i = 0; i < n; i += 32) {
        const float scales[] = { 1.0f, 1e-3f, 37.5f, 1.0f };
        const float s = scales[(i / 32) % 4];
        for (size_t j = i; j < i + 32 && j < n; j++) x[j] = u(rng) * s;
    }
    return x;
}

// Random block bytes with every fp16 field (at the given byte offsets) set to
// a finite scale, so that results are comparable bit for bit.
inline std::vector<uint8_t> random_blocks(size_t nblocks, size_t block_size,
                                          std::initializer_list<size_t> fp16_offsets, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-2.0f, 2.0f);
    std::vector<uint8_t> b(nblocks * block_size);
    for (auto & v : b) v = (uint8_t) rng();
    for (size_t i = 0; i < nblocks; i++) {
        for (size_t off : fp16_offsets) {
            const ggml_fp16_t h = ggml_fp32_to_fp16(u(rng));
            memcpy(&b[i * block_size + off], &h, sizeof(h));
        }
    }
    return b;
}

// Equal as bit patterns (distinguishes -0 from 0); reports the first mismatch.
inline ::testing::AssertionResult same_bits(const float * a, const float * b, size_t n) {
    for (size_t i = 0; i < n; i++) {
        if (float_bits(a[i]) != float_bits(b[i])) {
            return ::testing::AssertionFailure() << "index " << i << ": " << a[i] << " vs " << b[i];
        }
    }
    return ::testing::AssertionSuccess();
}

} // namespace qtest
