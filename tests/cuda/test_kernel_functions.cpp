// The element functions and block decoders that the CUDA kernels share with
// the host, run here by the C++ compiler: the decoders give the CPU's
// dequantized values bit for bit, the functors the values of their formulas.

#include "kernels/dequant.cuh"
#include "kernels/functors.cuh"
#include "ggml-quants.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <random>
#include <vector>

// Declared at global scope, before the anonymous namespace, so that they refer to the external
// definitions; decode_iq2_xxs takes both tables as pointer arguments.
extern const uint64_t iq2_xxs_grid[256];
extern const uint8_t  iq2_xxs_signs[128];

using namespace ggml_cuda_kernels;

namespace {

// Each test gets its own context, made before the body and freed after it. The tests create no
// tensors in it: they need ggml_init to have run before ggml_fp16_to_fp32 or a to_float row
// converter is called.
class CudaKernelFunctions : public testing::Test {
protected:
    void SetUp() override {
        struct ggml_init_params params = { 1 << 16, nullptr, true };
        ctx = ggml_init(params); // fills the CPU's half-precision table
    }
    void TearDown() override { ggml_free(ctx); }
    struct ggml_context * ctx = nullptr;
};

// Comparing bit patterns tells -0 from +0, which float equality would let pass.
uint32_t bits_of(float f) {
    uint32_t u;
    memcpy(&u, &f, sizeof(u));
    return u;
}

// Random block bytes; the half scales get finite values of either sign and
// a wide range of exponents, subnormal halves included.
std::vector<uint8_t> random_blocks(size_t block_bytes, int nblocks, const std::vector<size_t> & half_offsets, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> b(block_bytes * nblocks);
    // Every byte is random first, scales included; the loop below then overwrites just the half
    // fields, so the quants and any packed scales keep arbitrary bits.
    for (auto & v : b) {
        v = (uint8_t) rng();
    }
    for (int i = 0; i < nblocks; ++i) {
        for (size_t off : half_offsets) {
            uint16_t h = (uint16_t) (rng() & 0xFFFF);
            // An exponent of all ones loses its top bit and becomes 0x0F, with sign and mantissa
            // kept: 0x7C00 (infinity) turns into 0x3C00 (1.0), and 0xFE00 (a NaN) into 0xBE00
            // (-1.5).
            if (((h >> 10) & 0x1F) == 0x1F) {
                h &= 0xBFFF; // no infinity or NaN
            }
            memcpy(&b[i * block_bytes + off], &h, 2);
        }
    }
    return b;
}

} // namespace

TEST_F(CudaKernelFunctions, HalfWideningIsExactForEveryHalf) {
    // The counter is wider than the half because a uint16_t would wrap at 65535 and the loop would
    // never end.
    for (uint32_t h = 0; h < 65536; ++h) {
        const float ours = hd_half_to_float((uint16_t) h);
        const float cpu  = ggml_fp16_to_fp32((ggml_fp16_t) h);
        // For NaN inputs just the NaN-ness is compared, so the payload bits may differ.
        if (std::isnan(cpu)) {
            ASSERT_TRUE(std::isnan(ours)) << h;
        } else {
            ASSERT_EQ(bits_of(ours), bits_of(cpu)) << h;
        }
    }
}

TEST_F(CudaKernelFunctions, BlockDecodersGiveTheCpuRowsBitForBit) {
    const int nblocks = 64;
    const struct {
        enum ggml_type type;
        size_t bytes;
        std::vector<size_t> halves;
    } cases[] = {
        { GGML_TYPE_Q4_0, QV_Q4_0_BYTES, { offsetof(block_q4_0, d) } },
        { GGML_TYPE_Q4_1, QV_Q4_1_BYTES, { offsetof(block_q4_1, d), offsetof(block_q4_1, m) } },
        { GGML_TYPE_Q5_0, QV_Q5_0_BYTES, { offsetof(block_q5_0, d) } },
        { GGML_TYPE_Q5_1, QV_Q5_1_BYTES, { offsetof(block_q5_1, d), offsetof(block_q5_1, m) } },
        { GGML_TYPE_Q8_0, QV_Q8_0_BYTES, { offsetof(block_q8_0, d) } },
        { GGML_TYPE_Q2_K, QV_Q2_K_BYTES, { offsetof(block_q2_K, d), offsetof(block_q2_K, dmin) } },
        { GGML_TYPE_Q3_K, QV_Q3_K_BYTES, { offsetof(block_q3_K, d) } },
        { GGML_TYPE_Q4_K, QV_Q4_K_BYTES, { offsetof(block_q4_K, d), offsetof(block_q4_K, dmin) } },
        { GGML_TYPE_Q5_K, QV_Q5_K_BYTES, { offsetof(block_q5_K, d), offsetof(block_q5_K, dmin) } },
        { GGML_TYPE_Q6_K, QV_Q6_K_BYTES, { offsetof(block_q6_K, d) } },
        { GGML_TYPE_IQ2_XXS, QV_IQ2_XXS_BYTES, { offsetof(block_iq2_xxs, d) } },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(ggml_type_name(c.type));
        // The bytes are laid out with the kernels' block size but read by the CPU with ggml's, so
        // the two must agree before either decoder runs.
        ASSERT_EQ(ggml_type_size(c.type), c.bytes);
        const int qk = (int) ggml_blck_size(c.type);
        const int k = qk * nblocks;
        // The type's number gives each case its own bytes, the same on every run.
        const std::vector<uint8_t> x = random_blocks(c.bytes, nblocks, c.halves, (uint32_t) c.type + 1);

        // A position that no decoder writes stays NaN and fails the comparison below, since finite
        // scales give finite CPU values.
        std::vector<float> cpu(k), ours(k, NAN);
        ggml_internal_get_type_traits(c.type).to_float(x.data(), cpu.data(), k);

        for (int ib = 0; ib < nblocks; ++ib) {
            const uint8_t * b = x.data() + ib * c.bytes;
            float * y = ours.data() + ib * qk;
            switch (c.type) {
                // the converters' placement: quant position p gives values
                // p and p + 16 (p < 16), or p and p + 1 for q8_0 (p even)
                case GGML_TYPE_Q4_0: for (int p = 0; p < 16; ++p) decode_pair_q4_0(b, p, y[p], y[p + 16]); break;
                case GGML_TYPE_Q4_1: for (int p = 0; p < 16; ++p) decode_pair_q4_1(b, p, y[p], y[p + 16]); break;
                case GGML_TYPE_Q5_0: for (int p = 0; p < 16; ++p) decode_pair_q5_0(b, p, y[p], y[p + 16]); break;
                case GGML_TYPE_Q5_1: for (int p = 0; p < 16; ++p) decode_pair_q5_1(b, p, y[p], y[p + 16]); break;
                // Here a pair is two neighbours, so p steps by 2 and the 16 calls fill all 32
                // values.
                case GGML_TYPE_Q8_0: for (int p = 0; p < 32; p += 2) decode_pair_q8_0(b, p, y[p], y[p + 1]); break;
                case GGML_TYPE_Q2_K: for (int v = 0; v < 256; ++v) y[v] = decode_q2_K(b, v); break;
                case GGML_TYPE_Q3_K: for (int v = 0; v < 256; ++v) y[v] = decode_q3_K(b, v); break;
                case GGML_TYPE_Q4_K: for (int v = 0; v < 256; ++v) y[v] = decode_q4_K(b, v); break;
                case GGML_TYPE_Q5_K: for (int v = 0; v < 256; ++v) y[v] = decode_q5_K(b, v); break;
                case GGML_TYPE_Q6_K: for (int v = 0; v < 256; ++v) y[v] = decode_q6_K(b, v); break;
                // Takes IQ2_XXS, the one case left; a type added to the table above needs its own
                // label or it would be decoded as this one.
                default: for (int v = 0; v < 256; ++v) y[v] = decode_iq2_xxs(b, v, iq2_xxs_grid, iq2_xxs_signs); break;
            }
        }
        for (int i = 0; i < k; ++i) {
            ASSERT_EQ(bits_of(ours[i]), bits_of(cpu[i])) << "value " << i << ": " << ours[i] << " vs " << cpu[i];
        }
    }
}

TEST_F(CudaKernelFunctions, BinaryFunctorsCombineFirstAndBroadcastValues) {
    // Operands and results are exact in binary, so equality holds without a tolerance.
    EXPECT_EQ(op_add()(1.5f, 2.0f), 3.5f);
    EXPECT_EQ(op_mul()(1.5f, -2.0f), -3.0f);
    EXPECT_EQ(op_div()(3.0f, 4.0f), 0.75f);
    // repeat ignores the first operand (0 where it has no data)
    EXPECT_EQ(op_repeat()(7.0f, -2.0f), -2.0f);
}

TEST_F(CudaKernelFunctions, UnaryFunctionsFollowTheirFormulas) {
    EXPECT_EQ(unary_gelu(0.0f), 0.0f);
    EXPECT_EQ(unary_gelu_quick(0.0f), 0.0f);
    EXPECT_EQ(unary_silu(0.0f), 0.0f);
    EXPECT_EQ(unary_relu(-0.5f), 0.0f);
    EXPECT_EQ(unary_sqr(-3.0f), 9.0f);
    // The tolerance is tight enough to tell the tanh approximation from the erf form, which gives
    // about 0.8413447 at 1.
    EXPECT_NEAR(unary_gelu(1.0f), 0.8411920f, 1e-6f);
    EXPECT_NEAR(unary_gelu(-2.0f), -0.0454023f, 1e-6f);
    EXPECT_NEAR(unary_gelu_quick(1.0f), 0.8457957f, 1e-6f);
    EXPECT_NEAR(unary_silu(1.0f), 0.7310586f, 1e-6f);
    // The value is about -4.1e-8, so the 1e-6 used above would accept a plain zero.
    EXPECT_NEAR(unary_silu(-20.0f), -20.0f / (1.0f + std::exp(20.0f)), 1e-12f);
    EXPECT_EQ(unary_tanh(0.5f), std::tanh(0.5f));

    // 0.1f is not exact in binary, hence a comparison within a few ulps.
    EXPECT_FLOAT_EQ(unary_leaky_relu(-2.0f, 0.1f), -0.2f);
    EXPECT_EQ(unary_leaky_relu(3.0f, 0.1f), 3.0f);
    EXPECT_EQ(unary_scale(8.0f, 0.125f), 1.0f);

    EXPECT_EQ(unary_clamp(-3.0f, -1.0f, 1.0f), -1.0f);
    EXPECT_EQ(unary_clamp(0.5f, -1.0f, 1.0f), 0.5f);
    EXPECT_EQ(unary_clamp(7.0f, -1.0f, 1.0f), 1.0f);
    // A clamp built on fmin and fmax would return a bound here instead of the NaN.
    EXPECT_TRUE(std::isnan(unary_clamp(NAN, -1.0f, 1.0f)));
    // min above max: below min gives min, everything else max
    EXPECT_EQ(unary_clamp(0.0f, 2.0f, 1.0f), 2.0f);
    EXPECT_EQ(unary_clamp(5.0f, 2.0f, 1.0f), 1.0f);
    // 1.5 is below min and above max at once, so this pins the order: the test against min decides
    // first.
    EXPECT_EQ(unary_clamp(1.5f, 2.0f, 1.0f), 2.0f);
}
