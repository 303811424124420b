// The windowed accumulation (ACC) and ALiBi bias kernels' thread bodies, run
// on the host over their launch grids with the launchers' own arguments,
// against the CPU backend's nodes bit for bit: both add one rounded sum (the
// bias a rounded product first) in the CPU's order.

#include "kernels/acc-alibi.cuh"

#include "cpu-graph.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

using namespace ggml_cuda_kernels;

namespace {

std::vector<float> random_fill(struct ggml_tensor * t, std::mt19937 & rng) {
    std::uniform_real_distribution<float> dist(-3.0f, 3.0f);
    std::vector<float> v(ggml_nelements(t));
    for (auto & x : v) {
        x = dist(rng);
    }
    memcpy(t->data, v.data(), v.size() * sizeof(float));
    return v;
}

void expect_same_bits(const std::vector<float> & got, const struct ggml_tensor * want) {
    ASSERT_EQ(got.size(), (size_t) ggml_nelements(want));
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(memcmp(&got[i], (const float *) want->data + i, sizeof(float)), 0)
            << "element " << i << ": " << got[i] << " vs " << ((const float *) want->data)[i];
    }
}

} // namespace

// A 16 × 6 × 3 destination (288 values: two blocks of 256 threads, the
// second partial) and windows of a 5 × 4 × 2 tensor: packed at the
// destination's strides from element 2 (an offset of 8 bytes), and spread
// at row and plane strides of 20 and 100 values from element 7. Elements
// outside the window are copied.
TEST(CudaAcc, WindowsAddAsTheCpuDoes) {
    const struct {
        const char * what;
        size_t nb1, nb2, offset; // bytes; 0: the destination's own strides
    } cases[] = {
        { "destination strides, offset 8 bytes", 0, 0, 8 },
        { "strides of 20 and 100 values, offset 28 bytes", 80, 400, 28 },
    };
    std::mt19937 rng(9);
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        struct ggml_context * ctx = cpu_graph_context(4 << 20);
        struct ggml_tensor * a = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 16, 6, 3);
        struct ggml_tensor * b = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 5, 4, 2);
        const std::vector<float> x = random_fill(a, rng);
        const std::vector<float> y = random_fill(b, rng);
        const size_t nb1 = c.nb1 ? c.nb1 : a->nb[1], nb2 = c.nb2 ? c.nb2 : a->nb[2];
        struct ggml_tensor * node = ggml_acc(ctx, a, b, nb1, nb2, a->nb[3], c.offset);
        cpu_graph_compute(ctx, node);

        const acc_args args = acc_args_of(node, b);
        ASSERT_EQ(args.ne, 288);
        std::vector<float> got(288, NAN);
        for (int64_t i = 0; i < 256 * ((args.ne + 255) / 256); ++i) {
            acc_element(x.data(), y.data(), got.data(), args, i);
        }
        expect_same_bits(got, node);
        // the elements before the window are the destination's own
        for (size_t i = 0; i < c.offset / 4; ++i) {
            EXPECT_EQ(got[i], x[i]) << i;
        }
        ggml_free(ctx);
    }
}

// Rows of 40 values (two blocks of 32 threads, the second partial), three
// rows per head. Twelve heads take slopes m0^1 .. m0^8 for heads 0 to 7 and
// m1^1, m1^3, m1^5, m1^7 for heads 8 to 11; four heads in two 3-D planes
// number the heads of the second plane on (4 to 7, slopes of m1).
TEST(CudaAlibi, BiasesRowsAsTheCpuDoes) {
    const struct {
        int64_t ne2, ne3;
        int n_head;
        float max_bias;
    } cases[] = {
        { 12, 1, 12, 8.0f },
        { 4, 2, 4, 8.0f },
        { 8, 1, 8, 0.5f },
    };
    std::mt19937 rng(4);
    for (const auto & c : cases) {
        SCOPED_TRACE(c.n_head);
        struct ggml_context * ctx = cpu_graph_context(4 << 20);
        struct ggml_tensor * a = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 40, 3, c.ne2, c.ne3);
        const std::vector<float> x = random_fill(a, rng); // the node overwrites a
        struct ggml_tensor * node = ggml_alibi(ctx, a, 0, c.n_head, c.max_bias);
        cpu_graph_compute(ctx, node);

        const alibi_args args = alibi_args_of(40, 3, c.n_head, c.max_bias);
        EXPECT_EQ(args.n_heads_log2_floor, c.n_head == 12 ? 8 : c.n_head);
        const int64_t nrows = 3 * c.ne2 * c.ne3;
        std::vector<float> got(x.size(), NAN);
        for (int64_t bx = 0; bx < 2; ++bx) {
            for (int64_t tx = 0; tx < 32; ++tx) {
                for (int64_t row = 0; row < nrows; ++row) {
                    alibi_element(x.data(), got.data(), args, 32 * bx + tx, row);
                }
            }
        }
        expect_same_bits(got, node);
        ggml_free(ctx);
    }
}
