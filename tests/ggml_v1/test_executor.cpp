// The graph executor of the first-generation library: the thread count it
// uses, the work tensor it plans, makes and reuses, the bookkeeping it
// advances, its fatal checks, and results that do not depend on the number of
// threads.

#include "v1-compute-util.h"

#include <functional>

namespace {

// Runs whole graphs through ggml_v1_graph_compute and checks what the executor leaves behind in
// the graph and its nodes: thread and task counts, the work tensor, run counters and results. A
// graph is built from its output tensor, given a thread count and then computed; the work tensor
// comes from the context passed to that call and stays with the graph for later runs. The death
// tests change a graph or tensor after it was built, or leave too little memory, to reach the
// fatal checks. The last part computes the same operations with one to four threads and compares
// the results.
class V1Executor : public testing::Test {
protected:
    V1Context ctx{ 16 << 20 };

    // The element count is the product of the sizes, and the same seed gives the same values, so a
    // case can be repeated.
    struct ggml_v1_tensor * f32(std::vector<int32_t> ne, unsigned seed) {
        size_t n = 1;
        for (int32_t e : ne) n *= e;
        return v1_tensor(ctx, GGML_V1_TYPE_F32, ne, v1_random(n, seed));
    }
};

TEST_F(V1Executor, AThreadCountOfZeroOrLessComputesWithEightAndIsWrittenBack) {
    for (int n_threads : { 0, -3 }) {
        struct ggml_v1_tensor * a = f32({ 40, 3 }, 1);
        struct ggml_v1_tensor * b = f32({ 40, 3 }, 2);
        struct ggml_v1_tensor * c = ggml_v1_add(ctx, a, b);
        std::unique_ptr<struct ggml_v1_cgraph> g = v1_graph(c);
        g->n_threads = n_threads;
        ggml_v1_graph_compute(ctx, g.get());
        EXPECT_EQ(g->n_threads, 8);
        // Eight tasks share only three rows of 40 values, so there are more tasks than rows; the
        // loop below checks that the 120 sums still come out exactly.
        EXPECT_EQ(c->n_tasks, 8);
        for (int i = 0; i < 120; ++i) {
            ASSERT_EQ(((float *) c->data)[i], ((float *) a->data)[i] + ((float *) b->data)[i]);
        }
    }
}

TEST_F(V1Executor, AGraphWithoutNodesMakesNoWorkTensorAndStillCountsTheRun) {
    // A tensor without an operation becomes a leaf, which leaves nothing to plan or to run.
    std::unique_ptr<struct ggml_v1_cgraph> g = v1_graph(f32({ 4 }, 1));
    ASSERT_EQ(g->n_nodes, 0);
    g->n_threads = 3;
    ggml_v1_graph_compute(ctx, g.get());
    EXPECT_EQ(g->work, nullptr);
    EXPECT_EQ(g->work_size, 0u);
    EXPECT_EQ(g->perf_runs, 1);
}

TEST_F(V1Executor, TheWorkTensorHoldsTheLargestNeedPlusACacheLinePerExtraThreadAndIsReused) {
    // half-precision copy of a 4096-element src1: 8192 bytes
    struct ggml_v1_tensor * w = v1_tensor(ctx, GGML_V1_TYPE_F16, { 64, 8 }, v1_random(512, 1));
    // 64*64 = 4096 values of two bytes make the 8192. Four threads add three cache lines of 64
    // bytes, the 192 in the expected size.
    struct ggml_v1_tensor * x = f32({ 64, 64 }, 2);
    struct ggml_v1_tensor * y = ggml_v1_mul_mat(ctx, w, x);
    // The negation adds a second node that runs as a single task, so the graph mixes both kinds
    // and the largest need still comes from the product.
    struct ggml_v1_tensor * z = ggml_v1_neg(ctx, y);
    std::unique_ptr<struct ggml_v1_cgraph> g = v1_graph(z);
    g->n_threads = 4;

    ggml_v1_graph_compute(ctx, g.get());
    EXPECT_EQ(g->n_threads, 4);
    EXPECT_EQ(g->work_size, 8192u + 192u);
    ASSERT_NE(g->work, nullptr);
    EXPECT_EQ(g->work->type, GGML_V1_TYPE_I8);
    EXPECT_EQ(ggml_v1_nelements(g->work), 8192 + 192);
    EXPECT_EQ(y->n_tasks, 4);
    EXPECT_EQ(z->n_tasks, 1);
    for (struct ggml_v1_tensor * node : { y, z }) {
        // The run counter advances with each compute, while the cycle and time fields stay at
        // zero.
        EXPECT_EQ(node->perf_runs, 1);
        EXPECT_EQ(node->perf_cycles, 0);
        EXPECT_EQ(node->perf_time_us, 0);
    }
    EXPECT_EQ(g->perf_cycles, 0);
    EXPECT_EQ(g->perf_time_us, 0);

    struct ggml_v1_tensor * work = g->work;
    // Taken after the first run, so it already includes the work tensor. An equal value after the
    // second run shows that nothing more was allocated.
    const size_t used = ggml_v1_used_mem(ctx);
    ggml_v1_graph_compute(ctx, g.get());
    EXPECT_EQ(g->work, work);
    EXPECT_EQ(ggml_v1_used_mem(ctx), used);
    EXPECT_EQ(y->perf_runs, 2);
    EXPECT_EQ(g->perf_runs, 2);
}

TEST_F(V1Executor, WorkSizesOfTheTransposedProductAndTheFusedOps) {
    struct case_row {
        const char * name;
        // Called inside the loop, so the tensors of a row are made only when its turn comes, and
        // the rows share the fixture's context.
        std::function<struct ggml_v1_tensor * ()> make;
        // The bytes before the cache lines for the extra threads, which the check in the loop
        // adds.
        size_t need; // for 3 threads
    };
    // Worked out: the transposed product has a 24 x 5 result, 480 bytes for each of 3 tasks, 1440
    // in all. The 4-bit products convert 64*6 = 384 values, 12 groups of 32, to 240 or 288 bytes.
    // The convolution pads its 5 channels to 32 and the 7 samples by one on both sides, so 192 +
    // 288 floats take 1920 bytes. Attention pads 5 keys to 8, which gives 8*3*8 = 192 bytes.
    const case_row cases[] = {
        { "transposed F32 product: the result bytes per task",
          [&] { return ggml_v1_mul_mat(ctx, ggml_v1_transpose(ctx, f32({ 24, 16 }, 1)), f32({ 16, 5 }, 2)); },
          24*5*4*3 },
        { "Q4_0 product: 20 bytes per 32 src1 values",
          [&] { return ggml_v1_mul_mat(ctx, v1_tensor(ctx, GGML_V1_TYPE_Q4_0, { 64, 4 }, v1_random(256, 1)), f32({ 64, 6 }, 2)); },
          64*6*20/32 },
        { "Q4_1 product: 24 bytes per 32 src1 values",
          [&] { return ggml_v1_mul_mat(ctx, v1_tensor(ctx, GGML_V1_TYPE_Q4_1, { 64, 4 }, v1_random(256, 1)), f32({ 64, 6 }, 2)); },
          64*6*24/32 },
        { "F32 convolution: kernel and padded signal areas",
          [&] { return ggml_v1_conv_1d_1s(ctx, f32({ 3, 5, 2 }, 1), f32({ 7, 5 }, 2)); },
          (3*32*2 + (2 + 7)*32)*4 },
        { "attention: two floats per padded key per thread",
          [&] { return ggml_v1_flash_attn(ctx, f32({ 8, 2 }, 1), f32({ 8, 5 }, 2), f32({ 5, 8 }, 3), false); },
          8*3*8 },
    };
    for (const case_row & c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<struct ggml_v1_cgraph> g = v1_graph(c.make());
        g->n_threads = 3;
        ggml_v1_graph_compute(ctx, g.get());
        // Three threads add two cache lines, 2*64 = 128 bytes.
        EXPECT_EQ(g->work_size, c.need + 128);
    }
}

using V1ExecutorDeath = V1Executor;

TEST_F(V1ExecutorDeath, AWorkTensorMadeForASmallerNeedStops) {
    struct ggml_v1_tensor * w = v1_tensor(ctx, GGML_V1_TYPE_F16, { 32, 4 }, v1_random(128, 1));
    // The first product converts 32*2 values to half precision, 128 bytes, and one extra thread
    // adds 64. The graph keeps a work tensor of 192 bytes.
    std::unique_ptr<struct ggml_v1_cgraph> g = v1_graph(ggml_v1_mul_mat(ctx, w, f32({ 32, 2 }, 2)));
    g->n_threads = 2;
    ggml_v1_graph_compute(ctx, g.get());
    // Expanding the same graph keeps its work tensor, but this product needs 32*40*2 + 64 = 2624
    // bytes. The executor does not replace a work tensor that is too small; it stops.
    ggml_v1_build_forward_expand(g.get(), ggml_v1_mul_mat(ctx, w, f32({ 32, 40 }, 3)));
    EXPECT_DEATH(ggml_v1_graph_compute(ctx, g.get()), v1_assert_regex("false"));
}

TEST_F(V1ExecutorDeath, AProductWithoutAKernelStopsWhilePlanning) {
    struct ggml_v1_tensor * a = f32({ 8, 2 }, 1);
    struct ggml_v1_tensor * b = f32({ 8, 3 }, 2);
    // A valid node ahead of the product, so the product that cannot be planned is the second node
    // of the graph.
    struct ggml_v1_tensor * first = ggml_v1_neg(ctx, a);
    std::unique_ptr<struct ggml_v1_cgraph> g = v1_graph(first);
    ggml_v1_build_forward_expand(g.get(), ggml_v1_mul_mat(ctx, a, b));
    // Changed after the product was built, so the constructor saw two F32 tensors and the executor
    // is the one to meet F32 times F16.
    b->type = GGML_V1_TYPE_F16; // past the constructor, as a caller's own record could be
    g->n_threads = 1;
    EXPECT_DEATH(ggml_v1_graph_compute(ctx, g.get()), v1_assert_regex("false"));
}

TEST_F(V1ExecutorDeath, AConvolutionOfAThreeDimensionalSignalStops) {
    struct ggml_v1_tensor * k = f32({ 3, 2, 1 }, 1);
    struct ggml_v1_tensor * s = f32({ 5, 2 }, 2);
    struct ggml_v1_tensor * c = ggml_v1_conv_1d_1s(ctx, k, s);
    // Only the size field changes; the tensor's data still covers 5 x 2 values.
    s->ne[2] = 2; // past the constructor, as a caller's own record could be
    std::unique_ptr<struct ggml_v1_cgraph> g = v1_graph(c);
    g->n_threads = 1;
    EXPECT_DEATH(ggml_v1_graph_compute(ctx, g.get()), v1_assert_regex("node->src1->ne[2] == 1"));
}

TEST_F(V1ExecutorDeath, NoRoomForTheWorkTensorStopsBeforeAnyKernelRuns) {
    // The data of x alone takes 32*400*4 = 51200 of the 65536 bytes. The work tensor would need
    // 12800*2 + 64 = 25664, which no longer fits, although the graph itself could be built.
    V1Context small{ 64 << 10 };
    struct ggml_v1_tensor * w = v1_tensor(small, GGML_V1_TYPE_F16, { 32, 4 }, v1_random(128, 1));
    struct ggml_v1_tensor * x = v1_tensor(small, GGML_V1_TYPE_F32, { 32, 400 }, v1_random(12800, 2));
    std::unique_ptr<struct ggml_v1_cgraph> g = v1_graph(ggml_v1_mul_mat(small, w, x));
    g->n_threads = 2;
    EXPECT_DEATH(ggml_v1_graph_compute(small, g.get()), v1_assert_regex("cgraph->work != NULL"));
}

// ---------------------------------------------------------------------------
// Results across thread counts

// A block of a first-generation model: embedding lookup, normalisation with
// gain and bias, 4-bit and half-precision products, GELU, rotary embedding,
// masked soft-max attention scores, a copy into a half-precision cache, and
// the fused attention, feed-forward and convolution on those activations.
std::vector<std::vector<uint32_t>> model_block(int n_threads) {
    V1Context ctx{ 8 << 20 };
    // Seven tokens do not divide evenly among two, three or four threads, so the tasks get shares
    // of unequal size.
    const int n_embd = 64, n_tok = 7;

    struct ggml_v1_tensor * emb  = v1_tensor(ctx, GGML_V1_TYPE_F16, { n_embd, 20 }, v1_random(n_embd*20, 1));
    struct ggml_v1_tensor * idx  = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_I32, n_tok);
    // Picks the rows 3, 10, 17, 4, 11, 18 and 5: distinct, out of order and within the 20 rows of
    // emb.
    for (int i = 0; i < n_tok; ++i) ((int32_t *) idx->data)[i] = (i*7 + 3) % 20;
    struct ggml_v1_tensor * gain = v1_tensor(ctx, GGML_V1_TYPE_F32, { n_embd, 1 }, v1_random(n_embd, 2, 0.5f, 1.5f));
    struct ggml_v1_tensor * bias = v1_tensor(ctx, GGML_V1_TYPE_F32, { n_embd, 1 }, v1_random(n_embd, 3));
    // The four weights have different types, which sends the products through the Q4_0, F16, Q4_1
    // and F32 kernels in a single graph.
    struct ggml_v1_tensor * w0   = v1_tensor(ctx, GGML_V1_TYPE_Q4_0, { n_embd, 96 }, v1_random(n_embd*96, 4));
    struct ggml_v1_tensor * w1   = v1_tensor(ctx, GGML_V1_TYPE_F16, { 96, n_embd }, v1_random(96*n_embd, 5));
    struct ggml_v1_tensor * w2   = v1_tensor(ctx, GGML_V1_TYPE_Q4_1, { n_embd, 32 }, v1_random(n_embd*32, 6));
    struct ggml_v1_tensor * w3   = v1_tensor(ctx, GGML_V1_TYPE_F32, { n_embd, 40 }, v1_random(n_embd*40, 7));
    struct ggml_v1_tensor * cache = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_F16, n_embd*n_tok);

    struct ggml_v1_tensor * x = ggml_v1_get_rows(ctx, emb, idx);
    struct ggml_v1_tensor * n = ggml_v1_norm(ctx, x);
    // repeat takes only the shape from n and spreads the single row of gain or bias over the seven
    // tokens.
    n = ggml_v1_add(ctx, ggml_v1_mul(ctx, ggml_v1_repeat(ctx, gain, n), n), ggml_v1_repeat(ctx, bias, n));
    struct ggml_v1_tensor * h = ggml_v1_gelu(ctx, ggml_v1_mul_mat(ctx, w0, n));
    struct ggml_v1_tensor * y = ggml_v1_mul_mat(ctx, w1, h);
    // The 64 values of a token are viewed as 4 groups of 16 for the rotation, then viewed as one
    // row of 64 again.
    struct ggml_v1_tensor * r = ggml_v1_rope(ctx, ggml_v1_reshape_3d(ctx, y, 16, 4, n_tok), 2, 8, 0);
    struct ggml_v1_tensor * yr = ggml_v1_reshape_2d(ctx, r, n_embd, n_tok);
    // Both inputs have rows of 64 values, so the scores form a 7 x 7 matrix, one row per token.
    // The mask and the soft-max need that square shape with no past tokens.
    struct ggml_v1_tensor * s = ggml_v1_mul_mat(ctx, yr, n);
    s = ggml_v1_soft_max(ctx, ggml_v1_diag_mask_inf(ctx, ggml_v1_scale(ctx, s, ggml_v1_new_f32(ctx, 0.125f)), 0));
    struct ggml_v1_tensor * q1 = ggml_v1_mul_mat(ctx, w2, n);
    struct ggml_v1_tensor * f  = ggml_v1_mul_mat(ctx, w3, n);
    struct ggml_v1_tensor * stored = ggml_v1_cpy(ctx, yr, cache);

    // the fused ops on the same activations
    struct ggml_v1_tensor * vt = ggml_v1_cpy(ctx, ggml_v1_transpose(ctx, yr), ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F32, n_tok, n_embd));
    struct ggml_v1_tensor * att = ggml_v1_flash_attn(ctx, n, yr, vt, true);
    // The feed-forward block gets its activations in half precision, like its two weight matrices,
    // so the F32 result is converted by a copy first.
    struct ggml_v1_tensor * nh = ggml_v1_cpy(ctx, n, ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F16, n_embd, n_tok));
    struct ggml_v1_tensor * ff = ggml_v1_flash_ff(ctx, nh, v1_tensor(ctx, GGML_V1_TYPE_F16, { n_embd, 32 }, v1_random(n_embd*32, 8)),
                                                  v1_tensor(ctx, GGML_V1_TYPE_F32, { 32 }, v1_random(32, 9)),
                                                  v1_tensor(ctx, GGML_V1_TYPE_F16, { 32, n_embd }, v1_random(32*n_embd, 10)),
                                                  v1_tensor(ctx, GGML_V1_TYPE_F32, { n_embd }, v1_random(n_embd, 11)));
    // The kernel has 3 taps, 7 input channels and 5 outputs, and the 7 x 7 soft-max result serves
    // as a signal of 7 samples in 7 channels.
    struct ggml_v1_tensor * conv = ggml_v1_conv_1d_1s(ctx, v1_tensor(ctx, GGML_V1_TYPE_F16, { 3, n_tok, 5 }, v1_random(3*n_tok*5, 12)), s);

    // The seven outputs go into one graph. Expanding adds only nodes that are not listed yet, so
    // shared parts such as n and yr are computed once, and a single work tensor has to serve the
    // operation with the largest need.
    std::unique_ptr<struct ggml_v1_cgraph> g = v1_graph(s);
    ggml_v1_build_forward_expand(g.get(), q1);
    ggml_v1_build_forward_expand(g.get(), f);
    ggml_v1_build_forward_expand(g.get(), stored);
    ggml_v1_build_forward_expand(g.get(), att);
    ggml_v1_build_forward_expand(g.get(), ff);
    ggml_v1_build_forward_expand(g.get(), conv);
    g->n_threads = n_threads;
    ggml_v1_graph_compute(ctx, g.get());

    std::vector<float> half(n_embd*n_tok);
    // The cache holds half-precision values, which are widened here so that they can be returned
    // like the other results. Widening is exact, so a difference in the stored halves stays
    // visible.
    for (int i = 0; i < n_embd*n_tok; ++i) half[i] = ggml_v1_fp16_to_fp32(((ggml_v1_fp16_t *) cache->data)[i]);
    // The position in this list is the number in the failure messages: 0 is the embedding lookup,
    // 4 the soft-max, 7 the cache and 10 the convolution.
    return { v1_bits(v1_floats(x)), v1_bits(v1_floats(n)), v1_bits(v1_floats(h)), v1_bits(v1_floats(yr)),
             v1_bits(v1_floats(s)), v1_bits(v1_floats(q1)), v1_bits(v1_floats(f)), v1_bits(half),
             v1_bits(v1_floats(att)), v1_bits(v1_floats(ff)), v1_bits(v1_floats(conv)) };
}

TEST(V1ExecutorThreads, AModelBlockIsBitIdenticalForOneToFourThreads) {
    const std::vector<std::vector<uint32_t>> one = model_block(1);
    for (size_t k = 0; k < one.size(); ++k) {
        for (uint32_t b : one[k]) {
            // Equal bits would also hold for two runs that both ended in the same NaN, so the
            // single-thread results must be finite first. The comparison below then carries this
            // over to the other thread counts.
            ASSERT_NE(b & 0x7F800000u, 0x7F800000u) << "result " << k << " holds an infinity or NaN";
        }
    }
    for (int n_threads = 2; n_threads <= 4; ++n_threads) {
        SCOPED_TRACE(n_threads);
        const std::vector<std::vector<uint32_t>> many = model_block(n_threads);
        for (size_t k = 0; k < one.size(); ++k) {
            EXPECT_EQ(one[k], many[k]) << "result " << k;
        }
    }
}

// The transposed product sums per-thread areas at the end: equal within rounding.
TEST(V1ExecutorThreads, TheTransposedProductAgreesWithinRoundingForOneToFourThreads) {
    for (enum ggml_v1_type type : { GGML_V1_TYPE_F32, GGML_V1_TYPE_F16, GGML_V1_TYPE_Q4_0, GGML_V1_TYPE_Q4_1 }) {
        SCOPED_TRACE(type);
        std::vector<float> base;
        // The run with one thread has to come first, because it fills base for the others.
        for (int n_threads = 1; n_threads <= 4; ++n_threads) {
            V1Context ctx{ 4 << 20 };
            // The 37 rows leave a remainder for two, three and four threads. The product of the 37
            // x 64 transposed view and the 37 x 5 tensor has 64 x 5 elements.
            struct ggml_v1_tensor * w = v1_tensor(ctx, type, { 64, 37 }, v1_random(64*37, 1));
            struct ggml_v1_tensor * b = v1_tensor(ctx, GGML_V1_TYPE_F32, { 37, 5 }, v1_random(37*5, 2));
            struct ggml_v1_tensor * p = ggml_v1_mul_mat(ctx, ggml_v1_transpose(ctx, w), b);
            v1_compute(ctx, p, n_threads);
            const std::vector<float> out = v1_floats(p);
            if (n_threads == 1) {
                base = out;
                continue;
            }
            for (size_t i = 0; i < out.size(); ++i) {
                // Float addition depends on grouping, and the thread count changes which terms are
                // summed together first, so bit equality cannot be asked for. The F16 case gets a
                // much wider tolerance than the other types.
                ASSERT_NEAR(out[i], base[i], type == GGML_V1_TYPE_F16 ? 2e-2 : 1e-5) << "element " << i;
            }
        }
    }
}

} // namespace
