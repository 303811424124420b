// The unshuffled GPU unit's matrix-vector kernel, run on the host: each
// row's 32 lanes (every 32nd column, decoded by the unit's block decoders)
// summed in the warp's butterfly order, against the library's CPU product
// of the same weights and vector. Built with or without GPU code.

#include "v2-graph-util.h"
#include "v2-quants-test-util.h"
#include "cuda-dequant.cuh"
#include "kernels/reduce.cuh"

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace {

namespace k = ggml_v2_cuda_kernels;

// Sets the layout switch for a scope.
struct UnshuffledLayout {
    UnshuffledLayout() { SetQuantsUnshuffled(1); }
    ~UnshuffledLayout() { SetQuantsUnshuffled(0); }
};

// Weights uniform in every block at a scale of its own, and a vector on the
// 8-bit grid of every block (whole numbers up to 127 times a power of two,
// 127 reached), which the CPU's partner blocks and halves hold exactly. No
// block of either is zero, so every block of a row adds to it.
std::vector<float> matvec_weights(int n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> w(n);
    for (int b = 0; b < n; b += 32) {
        const float scale = std::ldexp(1.0f, (int) (rng() % 5) - 2);
        for (int i = b; i < b + 32; ++i) {
            w[i] = u(rng) * scale;
        }
    }
    return w;
}

std::vector<float> matvec_vector(int n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<float> x(n);
    for (int b = 0; b < n; b += 32) {
        const int e = -4 - (int) (rng() % 4);
        for (int i = b; i < b + 32; ++i) {
            x[i] = std::ldexp((float) ((int) (rng() % 255) - 127), e);
        }
        x[b + (int) (rng() % 32)] = std::ldexp(rng() % 2 ? 127.0f : -127.0f, e);
    }
    return x;
}

} // namespace

// Rows of 160 columns (five blocks; every lane takes one value of each) and
// seven rows. The lanes' sums against the weights' dequantized values times
// the vector, in double, and against the CPU's product (its partner blocks
// hold the vector exactly): within 1e-5 of the sum of magnitudes (the device
// fuses each product with its sum, the host rounds both; the CPU sums in
// another order). That resolves every block: each block's share of every
// row is checked to exceed ten times the bound.
TEST(V2GpuMatVec, UnshuffledKernelMatchesTheCpuProduct) {
    v2_start_library();
    UnshuffledLayout layout;
    const struct {
        enum ggml_v2_type type;
        k::dequantize_t decode;
        float (*lane)(const void *, const float *, int, int, int);
    } cases[] = {
        { GGML_V2_TYPE_F16, k::convert_f16, k::dmmv_lane<k::QK_F16, k::convert_f16> },
        { GGML_V2_TYPE_Q4_0, k::dequantize_q4_0, k::dmmv_lane<QK4_0, k::dequantize_q4_0> },
        { GGML_V2_TYPE_Q4_1, k::dequantize_q4_1, k::dmmv_lane<QK4_1, k::dequantize_q4_1> },
        { GGML_V2_TYPE_Q5_0, k::dequantize_q5_0, k::dmmv_lane<QK5_0, k::dequantize_q5_0> },
        { GGML_V2_TYPE_Q5_1, k::dequantize_q5_1, k::dmmv_lane<QK5_1, k::dequantize_q5_1> },
        { GGML_V2_TYPE_Q8_0, k::dequantize_q8_0, k::dmmv_lane<QK8_0, k::dequantize_q8_0> },
    };
    const int ncols = 160, nrows = 7, nblocks = ncols / 32;
    const std::vector<float> w = matvec_weights(ncols * nrows, 21);
    const std::vector<float> x = matvec_vector(ncols, 22);
    for (const auto & c : cases) {
        SCOPED_TRACE(ggml_v2_type_name(c.type));
        V2Context ctx(4 << 20);
        struct ggml_v2_tensor * a = ggml_v2_new_tensor_2d(ctx, c.type, ncols, nrows);
        if (c.type == GGML_V2_TYPE_F16) {
            ggml_v2_fp32_to_fp16_row(w.data(), (ggml_v2_fp16_t *) a->data, w.size());
        } else {
            ggml_v2_select_quantize_fns(c.type).quantize_row_q_reference(w.data(), a->data, (int) w.size());
        }
        struct ggml_v2_tensor * b = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, ncols);
        memcpy(b->data, x.data(), sizeof(float) * ncols);
        struct ggml_v2_tensor * y = ggml_v2_mul_mat(ctx, a, b);
        V2Graph g = v2_forward(y);
        ASSERT_TRUE(v2_compute(ctx, g.get(), 1));
        const float * cpu = (const float *) y->data;

        for (int row = 0; row < nrows; ++row) {
            float lanes[32];
            for (int lane = 0; lane < 32; ++lane) {
                lanes[lane] = c.lane(a->data, x.data(), ncols, row, lane);
            }
            ggml_cuda_kernels::warp_reduce_host(lanes, ggml_cuda_kernels::reduce_add());
            const float got = lanes[0];

            double ref = 0.0, mag = 0.0, block[nblocks] = {};
            for (int col = 0; col < ncols; ++col) {
                const int qk = c.type == GGML_V2_TYPE_F16 ? 1 : 32;
                const double wv = c.decode(a->data, (row * ncols + col) / qk, col % qk);
                ref += wv * x[col];
                mag += std::fabs(wv * x[col]);
                block[col / 32] += wv * x[col];
            }
            const double tol = 1e-5 * mag;
            for (int ib = 0; ib < nblocks; ++ib) {
                ASSERT_GT(std::fabs(block[ib]), 10.0 * tol) << "row " << row << " block " << ib;
            }
            EXPECT_NEAR(got, ref, tol) << "row " << row;
            EXPECT_NEAR(got, cpu[row], tol) << "row " << row;
        }
    }
}

// The butterfly order: with 2^24, 1, 1 and -2^24 in lanes 0, 1, 16 and 17,
// lanes 0 and 16 meet first (the 1 is lost), lanes 1 and 17 give 1 - 2^24,
// and the two meet last: 1. Adding the lanes one by one loses both ones: 0.
TEST(V2GpuMatVec, WarpSumAddsInButterflyOrder) {
    float lanes[32] = {};
    lanes[0] = 16777216.0f;
    lanes[16] = 1.0f;
    lanes[1] = 1.0f;
    lanes[17] = -16777216.0f;
    float serial = 0.0f;
    for (float v : lanes) {
        serial += v;
    }
    EXPECT_EQ(serial, 0.0f);
    ggml_cuda_kernels::warp_reduce_host(lanes, ggml_cuda_kernels::reduce_add());
    EXPECT_EQ(lanes[0], 1.0f);
}
