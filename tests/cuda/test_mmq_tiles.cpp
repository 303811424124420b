// The quantized matrix-matrix kernels on the host: tile shapes per type and
// device class, the shared memory of their tiles, the launch grid, and every
// type's tile loader and tile dot product run for each thread of the thread
// blocks (a fiber each, host-block.h, in both orders) against the product's
// definition (dequantized weights times the
// q8_1 activations, offsets and minimums through the q8_1 sums for the types
// that use them).

#include "ggml-cuda-impl.h"
#include "host-block.h"
#include "kernels/mmq.cuh"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

using namespace ggml_cuda_kernels;

namespace {

const enum ggml_type mmq_types[] = {
    GGML_TYPE_Q4_0, GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0,
    GGML_TYPE_Q2_K, GGML_TYPE_Q3_K, GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K,
};

} // namespace

TEST(CudaMmqTiles, ShapesPerTypeAndDeviceClass) {
    const struct {
        enum ggml_type type;
        struct ggml_cuda_mmq_shape volta;
    } cases[] = {
        { GGML_TYPE_Q4_0, { 128, 64, 4 } },  { GGML_TYPE_Q4_1, { 128, 64, 4 } },  { GGML_TYPE_Q5_0, { 64, 128, 4 } },
        { GGML_TYPE_Q5_1, { 64, 128, 4 } },  { GGML_TYPE_Q8_0, { 64, 128, 4 } },  { GGML_TYPE_Q2_K, { 128, 64, 4 } },
        { GGML_TYPE_Q3_K, { 128, 128, 4 } }, { GGML_TYPE_Q4_K, { 128, 64, 4 } },  { GGML_TYPE_Q5_K, { 128, 64, 4 } },
        { GGML_TYPE_Q6_K, { 64, 64, 4 } },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(ggml_type_name(c.type));
        for (int cc : { 700, 750, 860, 900 }) {
            const struct ggml_cuda_mmq_shape s = ggml_cuda_mmq_shape_for(c.type, cc);
            EXPECT_EQ(s.m, c.volta.m);
            EXPECT_EQ(s.n, c.volta.n);
            EXPECT_EQ(s.w, c.volta.w);
            // the row split rounds every share to the tile rows
            EXPECT_EQ(ggml_cuda_row_rounding_for(c.type, cc), s.m);
        }
        for (int cc : { 610, 690 }) {
            const struct ggml_cuda_mmq_shape s = ggml_cuda_mmq_shape_for(c.type, cc);
            EXPECT_EQ(s.m, 64);
            EXPECT_EQ(s.n, 64);
            EXPECT_EQ(s.w, 8);
            EXPECT_EQ(ggml_cuda_row_rounding_for(c.type, cc), 64);
        }
        EXPECT_EQ(ggml_cuda_mmq_shape_for(c.type, 600).m, 0);
        EXPECT_EQ(ggml_cuda_mmq_shared_bytes(c.type, 520), 0u);
    }
    for (enum ggml_type other : { GGML_TYPE_IQ2_XXS, GGML_TYPE_F16, GGML_TYPE_F32 }) {
        EXPECT_EQ(ggml_cuda_mmq_shape_for(other, 860).m, 0);
    }
}

// Q3_K at 7.0 and above is the largest: 16,896 + 1,056 + 8,448 + 4,224 bytes
// of weight tiles and 16,384 + 2,048 of activation tiles. Of the 6.x shapes
// the unpacked 32-value types take the most: 16,640 + 2,112 + 8,192 + 1,024.
TEST(CudaMmqTiles, SharedMemoryStaysWithinTheStaticLimit) {
    EXPECT_EQ(ggml_cuda_mmq_shared_bytes(GGML_TYPE_Q3_K, 750), 49056u);
    EXPECT_EQ(ggml_cuda_mmq_shared_bytes(GGML_TYPE_Q5_K, 750), 45136u);
    EXPECT_EQ(ggml_cuda_mmq_shared_bytes(GGML_TYPE_Q4_0, 860), 4u * (128 * 33 + 128 * 8 + 32 + 64 * 32 + 64 * 4));
    size_t largest_pascal = 0;
    for (enum ggml_type type : mmq_types) {
        SCOPED_TRACE(ggml_type_name(type));
        EXPECT_LE(ggml_cuda_mmq_shared_bytes(type, 860), 49056u);
        largest_pascal = std::max(largest_pascal, ggml_cuda_mmq_shared_bytes(type, 610));
    }
    EXPECT_EQ(largest_pascal, 27968u);
    EXPECT_EQ(ggml_cuda_mmq_shared_bytes(GGML_TYPE_Q3_K, 610), 24528u);
}

TEST(CudaMmqTiles, GridAndRowCheckVariant) {
    const struct {
        const char * what;
        enum ggml_type type;
        int cc;
        int64_t rows, cols;
        struct ggml_cuda_mmq_grid want;
    } cases[] = {
        { "q4_0 4096 x 512, 8.6", GGML_TYPE_Q4_0, 860, 4096, 512, { 32, 8, 4, false } },
        { "q4_0 4096 x 512, 6.1", GGML_TYPE_Q4_0, 610, 4096, 512, { 64, 8, 8, false } },
        { "q6_K 32001 rows, 7.5", GGML_TYPE_Q6_K, 750, 32001, 512, { 501, 8, 4, true } },
        { "q8_0 33 columns, 8.0", GGML_TYPE_Q8_0, 800, 64, 33, { 1, 1, 4, false } },
        { "q3_K one column", GGML_TYPE_Q3_K, 890, 129, 1, { 2, 1, 4, true } },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        const struct ggml_cuda_mmq_grid g = ggml_cuda_mmq_grid_for(ggml_cuda_mmq_shape_for(c.type, c.cc), c.rows, c.cols);
        EXPECT_EQ(g.blocks_x, c.want.blocks_x);
        EXPECT_EQ(g.blocks_y, c.want.blocks_y);
        EXPECT_EQ(g.threads_y, c.want.threads_y);
        EXPECT_EQ(g.row_check, c.want.row_check);
    }
}

namespace {

// The calling thread of a block (lane, warp), its partial sums its own.
template <int K>
struct host_exec {
    const host_threads & th;
    float sum[K];

    template <typename F>
    void each(F f) {
        f(th.tid % 32, th.tid / 32, sum);
    }
    void sync() { th.sync(); }
};

// The whole grid of a product on the host; false if a block's threads
// cannot go on.
template <typename T, int M, int N, int W, bool check>
bool run_grid(const mmq_args & a, host_block_order order) {
    std::vector<int> x_q(mmq_x_q_words<T>(M)), x_dm(mmq_x_dm_words<T>(M)), x_qh(mmq_x_qh_words<T>(M) + 1),
        x_sc(mmq_x_sc_words<T>(M) + 1), y_qs(mmq_y_qs_words(N)), y_ds(mmq_y_ds_words(N));
    const mmq_tiles t = { x_q.data(), x_dm.data(), x_qh.data(), x_sc.data(), y_qs.data(), y_ds.data() };
    for (int bx = 0; bx < (a.nrows_x + M - 1) / M; ++bx) {
        for (int by = 0; by < (a.ncols_y + N - 1) / N; ++by) {
            const bool ran = host_block_run(32 * W, order, [&](const host_threads & th) {
                host_exec<(M / 32) * (N / W)> exec = { th, {} };
                mul_mat_q_tile<T, M, N, W, check>(a, bx, by, t, exec);
            });
            if (!ran) {
                return false;
            }
        }
    }
    return true;
}

typedef bool (*run_t)(const mmq_args & a, host_block_order order);

struct mmq_case {
    enum ggml_type type;
    int bytes, qk;
    run_t run[4]; // (6.x, 7.0+) shapes × (rows a multiple of M, not)
    int m[2];
    int offset;   // what the sums carry: 8 (the −8 of q4_0), 1 (the block minimum), 2 (k-quant minimums), 0 none
    int ncols_x;  // a partial last step
};

#define RUNS(T)                                                                                                  \
    { run_grid<T, T::m_pascal, T::n_pascal, T::w_pascal, false>, run_grid<T, T::m_pascal, T::n_pascal, T::w_pascal, true>, \
      run_grid<T, T::m_volta, T::n_volta, T::w_volta, false>, run_grid<T, T::m_volta, T::n_volta, T::w_volta, true> }, \
    { T::m_pascal, T::m_volta }

const mmq_case mmq_cases[] = {
    { GGML_TYPE_Q4_0, QV_Q4_0_BYTES, 32, RUNS(mmq_q4_0), 8, 352 },
    { GGML_TYPE_Q4_1, QV_Q4_1_BYTES, 32, RUNS(mmq_q4_1), 1, 352 },
    { GGML_TYPE_Q5_0, QV_Q5_0_BYTES, 32, RUNS(mmq_q5_0), 0, 352 },
    { GGML_TYPE_Q5_1, QV_Q5_1_BYTES, 32, RUNS(mmq_q5_1), 1, 352 },
    { GGML_TYPE_Q8_0, QV_Q8_0_BYTES, 32, RUNS(mmq_q8_0), 0, 352 },
    { GGML_TYPE_Q2_K, QV_Q2_K_BYTES, 256, RUNS(mmq_q2_K), 0, 768 },
    { GGML_TYPE_Q3_K, QV_Q3_K_BYTES, 256, RUNS(mmq_q3_K), 0, 768 },
    { GGML_TYPE_Q4_K, QV_Q4_K_BYTES, 256, RUNS(mmq_q4_K), 2, 512 },
    { GGML_TYPE_Q5_K, QV_Q5_K_BYTES, 256, RUNS(mmq_q5_K), 2, 512 },
    { GGML_TYPE_Q6_K, QV_Q6_K_BYTES, 256, RUNS(mmq_q6_K), 0, 256 },
};

#undef RUNS

// Result (r, c) by the definition, and the sum of the magnitudes of its terms.
void reference(const mmq_case & c, const uint8_t * row, const float * w, const block_q8_1 * col, double & value,
               double & magnitude) {
    value = magnitude = 0.0;
    for (int v = 0; v < c.ncols_x; ++v) {
        const block_q8_1 & b = col[v / QK8_1];
        const double term = (double) w[v] * q8_1_d(&b) * b.qs[v % QK8_1];
        value += term;
        magnitude += std::fabs(term);
    }
    if (c.offset == 0) {
        return;
    }
    for (int ib8 = 0; ib8 < c.ncols_x / QK8_1; ++ib8) {
        const block_q8_1 & b = col[ib8];
        int sumq = 0;
        for (int j = 0; j < QK8_1; ++j) {
            sumq += b.qs[j];
        }
        // what the kernels take for d8 · Σq: the block's sum s
        const double through_s = q8_1_d(&b) * sumq - q8_1_s(&b);
        const uint8_t * blk = row + (ib8 * QK8_1 / c.qk) * c.bytes;
        double corr;
        if (c.offset == 8) {
            corr = 8.0 * hd_half_to_float((uint16_t) hd_load_u16(blk)) * through_s;
        } else if (c.offset == 1) {
            corr = -(double) hd_half_to_float((uint16_t) hd_load_u16(blk + 2)) * through_s;
        } else {
            int sc, m;
            decode_scale_min_k4(ib8 % 8, blk + 4, sc, m);
            corr = (double) hd_half_to_float((uint16_t) hd_load_u16(blk + 2)) * m * through_s;
        }
        value += corr;
        magnitude += std::fabs(corr);
    }
}

} // namespace

// Rows of a tile and a half (the row-check variant: rows past the last read
// as the last, and nothing written past it), or exactly two tiles; 37
// columns, the columns past them read as the last and never written; a row
// length whose last step takes fewer blocks than a full one.
TEST(CudaMmqTiles, EveryTypeMatchesTheProductDefinitionOnEveryShape) {
    // the CPU's quantizers need the tables the first context fills
    struct ggml_init_params params = { 1 << 10, nullptr, true };
    ggml_free(ggml_init(params));
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> wdist(-1.5f, 1.0f), ydist(-2.0f, 3.0f);
    for (const mmq_case & c : mmq_cases) {
        for (int variant = 0; variant < 4; ++variant) {
            const int M = c.m[variant / 2];
            const bool check = variant % 2 == 1;
            SCOPED_TRACE(testing::Message() << ggml_type_name(c.type) << " M " << M << (check ? " checked" : ""));
            const int nrows = check ? M + M / 2 + 3 : 2 * M;
            const int ncols = 37;
            const int padded = (int) ggml_cuda_mul_mat_padded_cols(c.ncols_x);
            const int ldc = nrows + 5;

            std::vector<float> wf((size_t) nrows * c.ncols_x);
            for (auto & v : wf) {
                v = wdist(rng);
            }
            // the weight buffer padded as an upload is, its padding a poison
            std::vector<uint8_t> wq(ggml_cuda_weight_size(c.type, c.ncols_x, nrows), 0xFF);
            ggml_internal_get_type_traits(c.type).from_float(wf.data(), wq.data(), (int) wf.size());
            std::vector<float> wd(wf.size());
            ggml_internal_get_type_traits(c.type).to_float(wq.data(), wd.data(), (int) wd.size());

            std::vector<block_q8_1> y((size_t) ncols * padded / QK8_1);
            std::vector<float> col(padded);
            for (int j = 0; j < ncols; ++j) {
                std::fill(col.begin(), col.end(), 0.0f);
                for (int v = 0; v < c.ncols_x; ++v) {
                    col[v] = ydist(rng);
                }
                for (int ib = 0; ib < padded / QK8_1; ++ib) {
                    q8_1_quantize_block_host(&col[ib * QK8_1], &y[(size_t) j * padded / QK8_1 + ib]);
                }
            }

            for (host_block_order order : host_block_orders) {
                SCOPED_TRACE(host_block_order_name(order));
                std::vector<float> dst((size_t) ncols * ldc, NAN);
                const mmq_args a = { wq.data(), y.data(), dst.data(), c.ncols_x, nrows, ncols, padded, ldc };
                ASSERT_TRUE(c.run[variant](a, order));

                const size_t row_bytes = ggml_row_size(c.type, c.ncols_x);
                int bad = 0;
                for (int j = 0; j < ncols && bad < 5; ++j) {
                    for (int r = 0; r < ldc && bad < 5; ++r) {
                        const float got = dst[(size_t) j * ldc + r];
                        if (r >= nrows) {
                            if (!std::isnan(got)) {
                                ADD_FAILURE() << "row " << r << " past the last written in column " << j;
                                bad++;
                            }
                            continue;
                        }
                        double want, mag;
                        reference(c, wq.data() + r * row_bytes, &wd[(size_t) r * c.ncols_x],
                                  &y[(size_t) j * padded / QK8_1], want, mag);
                        if (!(std::fabs(got - want) <= 2e-5 * mag + 1e-5)) {
                            ADD_FAILURE() << "row " << r << " column " << j << ": " << got << " want " << want;
                            bad++;
                        }
                    }
                }
            }
        }
    }
}
