// The row and group normalisation kernels' blocks run on the host over the
// launch's grid, each thread a fiber of its own (host-block.h) in both
// orders, their sums reduced lane by lane as the device does (within each
// warp, then across the 32 warps of a 1024-thread block), and are held to
// the CPU kernels: rows shorter than one 32-thread block, rows that take
// several values per thread or leave threads idle, groups whose last one is
// short or empty, several slabs, and groups of so small a variance that the
// epsilon matters.

#include "host-block.h"
#include "kernels/norm.cuh"
#include "ops/geometry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

using namespace ggml_cuda_kernels;

namespace {

class CudaNormBlocks : public testing::Test {
protected:
    void SetUp() override {
        struct ggml_init_params params = { 64 << 20, nullptr, false };
        ctx = ggml_init(params);
    }
    void TearDown() override { ggml_free(ctx); }

    // values with an offset, so that the mean matters (or of a small spread
    // around 0, where the epsilon does)
    struct ggml_tensor * random(int64_t ne0, int64_t ne1, int64_t ne2 = 1, int64_t ne3 = 1, float lo = -1.0f,
                                float hi = 3.0f) {
        struct ggml_tensor * t = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, ne0, ne1, ne2, ne3);
        std::uniform_real_distribution<float> dist(lo, hi);
        for (int64_t i = 0; i < ggml_nelements(t); ++i) {
            ((float *) t->data)[i] = dist(rng);
        }
        return t;
    }

    void compute(struct ggml_tensor * node) {
        struct ggml_cgraph * gf = ggml_new_graph(ctx);
        ggml_build_forward_expand(gf, node);
        ggml_graph_compute_with_ctx(ctx, gf, 1);
    }

    // The CPU sums in double precision and forms the variance from the
    // centred values; the kernels sum single-precision thread partials in
    // the block's order and NORM forms the variance as E[x²] - mean². With
    // values of magnitude below 3 and at most 4096 per row, that differs by
    // a few rounding steps (below 3e-7 of a normalised value, of magnitude
    // about 2). The device's approximate division and reciprocal square root
    // (2 units in the last place each) and its contracted multiply-adds add
    // as much again; 2e-6 covers both.
    static void expect_close(const std::vector<float> & got, const struct ggml_tensor * want) {
        const float * w = (const float *) want->data;
        for (int64_t i = 0; i < ggml_nelements(want); ++i) {
            ASSERT_NEAR(got[i], w[i], 2e-6f * (1.0f + fabsf(w[i]))) << i;
        }
    }

    struct ggml_context * ctx = nullptr;
    std::mt19937 rng{5};
};

} // namespace

TEST_F(CudaNormBlocks, RowNormalisationsMatchTheCpu) {
    const struct {
        const char * what;
        int64_t ncols, nrows;
    } cases[] = {
        { "32 columns: one value per lane", 32, 3 },
        { "992 columns: 32 threads of 31 values", 992, 2 },
        { "1024 columns: 1024 threads of one value", 1024, 2 },
        { "1056 columns: the first warp takes a second value", 1056, 2 },
        { "4096 columns: 1024 threads of 4 values", 4096, 7 },
    };
    const float eps = 1e-5f;
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        struct ggml_tensor * x = random(c.ncols, c.nrows);
        struct ggml_tensor * norm = ggml_norm(ctx, x, eps);
        struct ggml_tensor * rms  = ggml_rms_norm(ctx, x, eps);
        compute(norm);
        compute(rms);

        // one block per row
        const int bs = ggml_cuda_norm_block_size(c.ncols);
        const float * xd = (const float *) x->data;
        for (host_block_order order : host_block_orders) {
            SCOPED_TRACE(host_block_order_name(order));
            std::vector<float> got_norm(c.ncols * c.nrows, NAN), got_rms(c.ncols * c.nrows, NAN);
            std::vector<float> s_sum(32, NAN), s_sq(32, NAN); // shared memory as it comes
            for (int64_t row = 0; row < c.nrows; ++row) {
                ASSERT_TRUE(host_block_run(bs, order, [&](const host_threads & th) {
                    norm_block(th, xd, got_norm.data(), (int) c.ncols, eps, row, s_sum.data(), s_sq.data());
                }));
                ASSERT_TRUE(host_block_run(bs, order, [&](const host_threads & th) {
                    rms_norm_block(th, xd, got_rms.data(), (int) c.ncols, eps, row, s_sum.data());
                }));
            }
            {
                SCOPED_TRACE("NORM");
                expect_close(got_norm, norm);
            }
            {
                SCOPED_TRACE("RMS_NORM");
                expect_close(got_rms, rms);
            }
        }
    }
}

// The spread of +-1.7e-3 gives a variance near 1e-6, the epsilon's size: an
// epsilon left out changes every value by about 40 %.
TEST_F(CudaNormBlocks, GroupNormalisationMatchesTheCpu) {
    const struct {
        const char * what;
        int64_t ne0, ne1, ne2, ne3;
        int groups;
        float spread; // 0: values in [-1, 3]
    } cases[] = {
        { "groups of 3 channels, the last of one", 8, 8, 10, 1, 4, 0.0f },
        { "groups of 3 channels, the fourth empty", 8, 8, 9, 1, 4, 0.0f },
        { "groups of 3072 values: 1024 threads of 3", 32, 32, 6, 1, 2, 0.0f },
        { "two slabs, 1024 threads, the last values on the first threads", 33, 33, 4, 2, 4, 0.0f },
        { "variance near the epsilon, 32 threads", 8, 8, 10, 1, 4, 1.7e-3f },
        { "variance near the epsilon, 1024 threads", 32, 32, 6, 1, 2, 1.7e-3f },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        struct ggml_tensor * x = c.spread > 0.0f ? random(c.ne0, c.ne1, c.ne2, c.ne3, -c.spread, c.spread)
                                                 : random(c.ne0, c.ne1, c.ne2, c.ne3);
        struct ggml_tensor * r = ggml_group_norm(ctx, x, c.groups);
        compute(r);

        struct ggml_cuda_group_norm_plan p;
        ggml_cuda_group_norm_plan_make(x, r, &p);
        for (host_block_order order : host_block_orders) {
            SCOPED_TRACE(host_block_order_name(order));
            std::vector<float> got(ggml_nelements(x), NAN);
            std::vector<float> s_sum(32, NAN), s_sq(32, NAN);
            // grid (groups, slabs)
            for (int64_t s = 0; s < p.slabs; ++s) {
                for (int64_t j = 0; j < p.groups; ++j) {
                    ASSERT_TRUE(host_block_run(p.block_size, order, [&](const host_threads & th) {
                        group_norm_block(th, (const float *) x->data + s * p.slab, got.data() + s * p.slab,
                                         p.group_size, p.slab, p.eps, j, s_sum.data(), s_sq.data());
                    }));
                }
            }
            expect_close(got, r);
        }
    }
}
