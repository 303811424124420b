// The row sum, causal mask and row sort kernels' thread bodies run on the
// host over the launch's blocks and threads and are held to the CPU kernels:
// the row sum's lanes and the sort's threads as fibers of their own
// (host-block.h), in both orders, the warp's sum lane by lane and the sort's
// exchange steps between its barriers.

#include "host-block.h"
#include "kernels/rows.cuh"
#include "ops/geometry.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

using namespace ggml_cuda_kernels;

namespace {

class CudaRowThreads : public testing::Test {
protected:
    void SetUp() override {
        struct ggml_init_params params = { 16 << 20, nullptr, false };
        ctx = ggml_init(params);
    }
    void TearDown() override { ggml_free(ctx); }

    struct ggml_tensor * tensor(int64_t ne0, int64_t ne1, int64_t ne2, const std::vector<float> & values) {
        struct ggml_tensor * t = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, ne0, ne1, ne2);
        EXPECT_EQ((size_t) ggml_nelements(t), values.size());
        memcpy(t->data, values.data(), ggml_nbytes(t));
        return t;
    }

    std::vector<float> random(int64_t n, bool integers) {
        std::uniform_real_distribution<float> dist(-8.0f, 8.0f);
        std::vector<float> v(n);
        for (auto & x : v) {
            x = integers ? std::round(dist(rng)) : dist(rng);
        }
        return v;
    }

    void compute(struct ggml_tensor * node) {
        struct ggml_cgraph * gf = ggml_new_graph(ctx);
        ggml_build_forward_expand(gf, node);
        ggml_graph_compute_with_ctx(ctx, gf, 1);
    }

    struct ggml_context * ctx = nullptr;
    std::mt19937 rng{3};
};

} // namespace

// One warp per row, the lanes' partial sums added by the butterfly. With
// whole numbers every sum is exact, in any order, so the values equal the
// CPU's exactly; with fractions the CPU's double sum and the warp's
// single-precision partials differ by at most ncols rounding steps.
TEST_F(CudaRowThreads, RowSumsMatchTheCpu) {
    const struct {
        int64_t ncols, nrows;
        bool integers;
    } cases[] = {
        { 5, 3, true },     // lanes 5 .. 31 add nothing
        { 100, 4, true },   // lanes 0 .. 3 add 4 values, the others 3
        { 1000, 3, true },
        { 1000, 3, false },
        { 32, 70, false },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(testing::Message() << c.ncols << " x " << c.nrows << (c.integers ? ", whole numbers" : ""));
        const std::vector<float> x = random(c.ncols * c.nrows, c.integers);
        struct ggml_tensor * r = ggml_sum_rows(ctx, tensor(c.ncols, c.nrows, 1, x));
        compute(r);
        std::vector<float> got(c.nrows, NAN), got_reversed(c.nrows, NAN);
        for (int64_t row = 0; row < c.nrows; ++row) {
            ASSERT_TRUE(host_block_run(32, HOST_BLOCK_LOWEST_FIRST, [&](const host_threads & th) {
                sum_rows_block(th, x.data(), got.data(), c.ncols, row);
            }));
            ASSERT_TRUE(host_block_run(32, HOST_BLOCK_HIGHEST_FIRST, [&](const host_threads & th) {
                sum_rows_block(th, x.data(), got_reversed.data(), c.ncols, row);
            }));
            EXPECT_EQ(got_reversed[row], got[row]) << row;
            double abs_sum = 0.0;
            for (int64_t i = 0; i < c.ncols; ++i) {
                abs_sum += fabs(x[row * c.ncols + i]);
            }
            const float want = ((const float *) r->data)[row];
            if (c.integers) {
                EXPECT_EQ(got[row], want) << row;
            } else {
                EXPECT_NEAR(got[row], want, c.ncols * FLT_EPSILON * abs_sum) << row;
            }
            // the butterfly leaves the total in every lane, not only in lane 0
            float lanes[32];
            for (int t = 0; t < 32; ++t) {
                lanes[t] = sum_rows_thread(x.data() + row * c.ncols, c.ncols, t, 32);
            }
            warp_reduce_host(lanes, reduce_add());
            for (int t = 0; t < 32; ++t) {
                ASSERT_EQ(lanes[t], got[row]) << "lane " << t;
            }
        }
    }
}

// Block (1, 32), grid (rows, column groups of 32), with a partial last group.
// Kept entries are the input's bits; entries the CPU sets to -infinity are
// lowered by the largest float instead (finite for scores above -1e31).
TEST_F(CudaRowThreads, CausalMaskKeepsWhatTheCpuKeeps) {
    const struct {
        const char * what;
        int64_t ncols, rows_per_channel, channels;
        int n_past;
    } cases[] = {
        { "4 x 4, n_past 0", 4, 4, 1, 0 },
        { "6 x 4, n_past 2", 6, 4, 1, 2 },
        { "two channels of 3 rows restart the mask", 6, 3, 2, 0 },
        { "40 columns: a second, partial column group", 40, 9, 3, 5 },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        const int64_t nrows = c.rows_per_channel * c.channels;
        const std::vector<float> x = random(c.ncols * nrows, false);
        struct ggml_tensor * r = ggml_diag_mask_inf(ctx, tensor(c.ncols, c.rows_per_channel, c.channels, x), c.n_past);
        compute(r);

        std::vector<float> got(x.size(), NAN);
        const unsigned grid_x = (unsigned) nrows, grid_y = ggml_cuda_grid_cap((c.ncols + 31) / 32);
        for (unsigned by = 0; by < grid_y; ++by) for (unsigned bx = 0; bx < grid_x; ++bx) for (unsigned ty = 0; ty < 32; ++ty) {
            diag_mask_inf_thread(x.data(), got.data(), c.ncols, nrows, c.rows_per_channel, c.n_past, (int64_t) by * 32 + ty,
                                 (int64_t) 32 * grid_y, bx, grid_x);
        }
        const float * want = (const float *) r->data;
        int masked = 0;
        for (size_t i = 0; i < x.size(); ++i) {
            if (want[i] == -INFINITY) {
                ++masked;
                ASSERT_EQ(got[i], x[i] - FLT_MAX) << i;
                ASSERT_TRUE(std::isfinite(got[i])) << i;
            } else {
                ASSERT_EQ(got[i], want[i]) << i;
            }
        }
        if (c.ncols == 4 && c.rows_per_channel == 4) {
            EXPECT_EQ(masked, 6); // the entries above the diagonal
        }
    }
}

// Block (ncols), one row per block, its threads as fibers in both orders:
// every exchange step, then the barrier. The CPU's exchange sort gives the same permutation where the
// values differ; among equal values the two orders may differ, so the values
// the indices pick are compared there.
TEST_F(CudaRowThreads, ArgsortOrdersLikeTheCpu) {
    const struct {
        const char * what;
        int64_t ncols, nrows;
        bool ties;
    } cases[] = {
        { "one value", 1, 3, false },
        { "two values", 2, 4, false },
        { "16 values", 16, 5, false },
        { "16 values with ties", 16, 5, true },
        { "1024 values: the largest block", 1024, 2, false },
        { "256 values with ties", 256, 2, true },
    };
    for (const auto & c : cases) {
        for (enum ggml_sort_order order : { GGML_SORT_ASC, GGML_SORT_DESC }) {
            SCOPED_TRACE(testing::Message() << c.what << (order == GGML_SORT_ASC ? ", ascending" : ", descending"));
            std::vector<float> x = random(c.ncols * c.nrows, c.ties);
            struct ggml_tensor * r = ggml_argsort(ctx, tensor(c.ncols, c.nrows, 1, x), order);
            compute(r);

            const int ncols = (int) c.ncols;
            const int32_t * want = (const int32_t *) r->data;
            for (host_block_order threads_order : host_block_orders) {
                SCOPED_TRACE(host_block_order_name(threads_order));
                std::vector<int> got(x.size(), -1);
                for (int64_t row = 0; row < c.nrows; ++row) {
                    const float * x_row = x.data() + row * c.ncols;
                    int * dst_row = got.data() + row * c.ncols;
                    ASSERT_TRUE(host_block_run(ncols, threads_order, [&](const host_threads & th) {
                        if (order == GGML_SORT_ASC) {
                            argsort_block<GGML_SORT_ASC>(th, x_row, dst_row, ncols);
                        } else {
                            argsort_block<GGML_SORT_DESC>(th, x_row, dst_row, ncols);
                        }
                    }));
                }
                for (int64_t row = 0; row < c.nrows; ++row) {
                    std::vector<int> seen(c.ncols, 0);
                    for (int64_t i = 0; i < c.ncols; ++i) {
                        const int64_t o = row * c.ncols + i;
                        ASSERT_TRUE(got[o] >= 0 && got[o] < ncols && seen[got[o]]++ == 0)
                            << "not a permutation at " << i;
                        if (c.ties) {
                            ASSERT_EQ(x[row * c.ncols + got[o]], x[row * c.ncols + want[o]])
                                << "row " << row << " at " << i;
                        } else {
                            ASSERT_EQ(got[o], want[o]) << "row " << row << " at " << i;
                        }
                    }
                }
            }
        }
    }
}
