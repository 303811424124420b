// The soft-max kernel's blocks run on the host over the launch's grid, each
// thread a fiber of its own (host-block.h) in both orders, with the
// launcher's arguments taken from the node and the maximum and the sum
// reduced lane by lane as the device does: within a warp, then across the
// warps of a longer row. The rows are held to the CPU kernel and to a
// double-precision soft-max, with masks that repeat over the rows,
// -infinity entries and a fully masked row.

#include "host-block.h"
#include "kernels/softmax.cuh"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

using namespace ggml_cuda_kernels;

namespace {

// every row of the node through the kernel, one block per row, from the
// node's own inputs (empty if a block's threads cannot go on)
std::vector<float> soft_max_on_host(const struct ggml_tensor * node, host_block_order order) {
    const struct ggml_tensor * x = node->src[0];
    const struct ggml_tensor * mask = node->src[1];
    const soft_max_args a = soft_max_args_of(x, mask, node);
    std::vector<float> dst(a.ncols * a.nrows, -7.0f);
    std::vector<float> slots(32, NAN); // shared memory as it comes
    for (int64_t row = 0; row < a.nrows; ++row) {
        if (!host_block_run(a.threads, order, [&](const host_threads & th) {
                soft_max_block(th, (const float *) x->data, mask ? (const float *) mask->data : nullptr, dst.data(),
                               a, row, slots.data());
            })) {
            return {};
        }
    }
    return dst;
}

} // namespace

TEST(CudaSoftMaxRows, MatchTheCpuKernelAndTheExactSoftMax) {
    const struct {
        const char * what;
        int64_t ncols, nrows, mask_rows; // mask_rows 0: no mask
        float scale;
        float offset; // added to every score
        bool peak;    // the last column of every row dominates it
    } cases[] = {
        { "10 columns: one warp, most lanes idle", 10, 3, 0, 1.0f, 0.0f, false },
        { "100 columns: four warps through the shared slots", 100, 4, 1, 0.5f, 0.0f, false },
        { "very negative scores across four warps", 100, 3, 1, 1.0f, -200.0f, false },
        { "1000 columns: 1024 threads, the last 24 idle", 1000, 2, 2, 0.125f, 0.0f, false },
        { "4096 columns: 1024 threads of 4 columns", 4096, 2, 0, 1.0f, 0.0f, true },
        { "1500 columns: the first threads take a second column", 1500, 3, 1, 2.0f, 0.0f, true },
        { "mask of 4 rows over 32 rows", 64, 32, 4, 0.25f, 0.0f, false },
    };
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> dist(-4.0f, 4.0f);
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        struct ggml_init_params params = { 64 << 20, nullptr, false };
        struct ggml_context * ctx = ggml_init(params);
        struct ggml_tensor * x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, c.ncols, c.nrows);
        float * xd = (float *) x->data;
        for (int64_t i = 0; i < c.ncols * c.nrows; ++i) {
            xd[i] = c.peak && i % c.ncols == c.ncols - 1 ? 60.0f : dist(rng) + c.offset;
        }
        struct ggml_tensor * mask = nullptr;
        if (c.mask_rows > 0) {
            mask = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, c.ncols, c.mask_rows);
            float * md = (float *) mask->data;
            for (int64_t i = 0; i < c.ncols * c.mask_rows; ++i) {
                // a causal-style mask: a few entries of every row are -infinity
                md[i] = (i % 7 == 3) ? -INFINITY : dist(rng) * 0.25f;
            }
        }
        struct ggml_tensor * r = ggml_soft_max_ext(ctx, x, mask, c.scale);
        struct ggml_cgraph * gf = ggml_new_graph(ctx);
        ggml_build_forward_expand(gf, r);
        ggml_graph_compute_with_ctx(ctx, gf, 1);

        const float * md = mask ? (const float *) mask->data : nullptr;
        for (host_block_order order : host_block_orders) {
            SCOPED_TRACE(host_block_order_name(order));
            const std::vector<float> got = soft_max_on_host(r, order);
            ASSERT_EQ(got.size(), (size_t) (c.ncols * c.nrows));
            const float * want = (const float *) r->data;
            for (int64_t row = 0; row < c.nrows; ++row) {
                // the exact soft-max of the same values, in double precision
                std::vector<double> e(c.ncols);
                double max_val = -INFINITY, sum = 0.0;
                for (int64_t col = 0; col < c.ncols; ++col) {
                    e[col] = (double) (xd[row * c.ncols + col] * c.scale) +
                             (md ? md[(row % c.mask_rows) * c.ncols + col] : 0.0);
                    max_val = std::max(max_val, e[col]);
                }
                for (auto & v : e) {
                    v = std::exp(v - max_val);
                    sum += v;
                }
                for (int64_t col = 0; col < c.ncols; ++col) {
                    const int64_t i = row * c.ncols + col;
                    if (want[i] == 0.0f && md && md[(row % c.mask_rows) * c.ncols + col] == -INFINITY) {
                        ASSERT_EQ(got[i], 0.0f) << "row " << row << " col " << col;
                        continue;
                    }
                    // single-precision exponentials and sums in the
                    // block's order: a few units in the last place, as many
                    // again on the device (its exponential and approximate
                    // reciprocal)
                    ASSERT_NEAR(got[i], e[col] / sum, 2e-5 * e[col] / sum + 1e-12) << "row " << row << " col " << col;
                    // the CPU rounds the exponent and the exponential to half
                    // precision (up to 2^-8 absolute in an exponent below 16,
                    // 0.4 % of the value) and sums in double
                    ASSERT_NEAR(got[i], want[i], 1e-2f * want[i] + 1e-7f) << "row " << row << " col " << col;
                }
            }
        }
        ggml_free(ctx);
    }
}

// The value of every column of a row with no finite value is NaN, as on the
// CPU (0 divided by a zero sum); equal values give 1 / ncols exactly.
TEST(CudaSoftMaxRows, FullyMaskedAndUniformRows) {
    const int64_t ncols = 200, nrows = 2;
    struct ggml_init_params params = { 4 << 20, nullptr, false };
    struct ggml_context * ctx = ggml_init(params);
    struct ggml_tensor * xt = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, ncols, nrows);
    struct ggml_tensor * mt = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, ncols, nrows);
    for (int64_t i = 0; i < ncols * nrows; ++i) {
        ((float *) xt->data)[i] = 3.0f;
        ((float *) mt->data)[i] = i < ncols ? -INFINITY : 0.0f; // row 0 fully masked
    }
    struct ggml_tensor * r = ggml_soft_max_ext(ctx, xt, mt, 1.0f);
    struct ggml_cgraph * gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, r);
    ggml_graph_compute_with_ctx(ctx, gf, 1);
    const float * want = (const float *) r->data;
    for (host_block_order order : host_block_orders) {
        SCOPED_TRACE(host_block_order_name(order));
        const std::vector<float> got = soft_max_on_host(r, order);
        ASSERT_EQ(got.size(), (size_t) (ncols * nrows));
        for (int64_t col = 0; col < ncols; ++col) {
            EXPECT_TRUE(std::isnan(got[col])) << col;
            EXPECT_TRUE(std::isnan(want[col])) << col;
            EXPECT_EQ(got[ncols + col], 1.0f / ncols) << col;
            EXPECT_EQ(want[ncols + col], got[ncols + col]) << col;
        }
    }
    ggml_free(ctx);
}
