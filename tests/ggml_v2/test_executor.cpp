// The second-generation executor: task counts and work-buffer needs per op,
// the work tensor (its extra bytes per worker, reuse, a context without room
// for it), counters, threads per call, and the spinning barrier under many
// hand-outs.

#include "v2-graph-util.h"
#include "ggml_v2-compute.h"

#include <pthread.h>

#include <cstring>
#include <dirent.h>
#include <vector>
#include <unistd.h>

namespace {

// Checks how a graph is planned and then run. Planning is tested node by node on contexts that
// keep shapes without data, while v2_compute is used for the work tensor, the counters, the worker
// threads and the equality of results across thread counts. ProductGraph links the two: its
// planned 65,536 bytes are what the work-tensor tests grant or withhold, and the assertion on its
// bent stride shows that a call got past the allocation and into the kernel. The quantization
// layout is state outside any context, so the planning test sets it per case and puts it back to 0
// at the end.
struct PlanCase {
    const char * name;
    int layout; // quants_unshuffled while planning
    // Builds the node inside the context it is given, so each case gets its operands afresh.
    std::function<struct ggml_v2_tensor *(struct ggml_v2_context *)> make;
    int n_tasks; // at 4 threads
    // Work bytes for the node over all threads together. The extra cache line per worker is not
    // part of it; that is added when the work tensor is made.
    size_t cur;
};

TEST(V2Executor, TaskCountsAndWorkNeedsPerOp) {
    using C = struct ggml_v2_context *;
    auto t2 = [](C c, enum ggml_v2_type type, int64_t ne0, int64_t ne1) { return ggml_v2_new_tensor_2d(c, type, ne0, ne1); };
    // The first product converts 4096*8 = 32768 floats to halves of 2 bytes, hence 65536. The
    // quantized ones split the same 32768 floats into 1024 blocks of 32: 36 bytes each give 36864
    // under either layout for q4_0, while q4_1 takes 44 bytes a block in the old layout (45056)
    // and 40 in the unshuffled one (40960).
    const PlanCase cases[] = {
        // src1 converted to half precision
        { "mul_mat f16", 0, [&](C c) { return ggml_v2_mul_mat(c, t2(c, GGML_V2_TYPE_F16, 4096, 4096), t2(c, GGML_V2_TYPE_F32, 4096, 8)); },
          4, 65536 },
        { "mul_mat f32", 0, [&](C c) { return ggml_v2_mul_mat(c, t2(c, GGML_V2_TYPE_F32, 64, 16), t2(c, GGML_V2_TYPE_F32, 64, 8)); },
          4, 0 },
        // src1 quantized to the partner type of the layout in force
        { "mul_mat q4_0 old", 0, [&](C c) { return ggml_v2_mul_mat(c, t2(c, GGML_V2_TYPE_Q4_0, 4096, 64), t2(c, GGML_V2_TYPE_F32, 4096, 8)); },
          4, 36864 },
        { "mul_mat q4_0 unshuffled", 1, [&](C c) { return ggml_v2_mul_mat(c, t2(c, GGML_V2_TYPE_Q4_0, 4096, 64), t2(c, GGML_V2_TYPE_F32, 4096, 8)); },
          4, 36864 },
        { "mul_mat q4_1 old", 0, [&](C c) { return ggml_v2_mul_mat(c, t2(c, GGML_V2_TYPE_Q4_1, 4096, 64), t2(c, GGML_V2_TYPE_F32, 4096, 8)); },
          4, 44*32768/32 },
        { "mul_mat q4_1 unshuffled", 1, [&](C c) { return ggml_v2_mul_mat(c, t2(c, GGML_V2_TYPE_Q4_1, 4096, 64), t2(c, GGML_V2_TYPE_F32, 4096, 8)); },
          4, 40*32768/32 },
        // a row of floats per thread around quantized data
        { "cpy to q4_0", 0, [&](C c) { return ggml_v2_cpy(c, t2(c, GGML_V2_TYPE_F32, 64, 4), t2(c, GGML_V2_TYPE_Q4_0, 64, 4)); },
          4, 4*64*4 },
        { "dup f32", 0, [&](C c) { return ggml_v2_dup(c, t2(c, GGML_V2_TYPE_F32, 64, 4)); }, 4, 0 },
        { "add q4_0", 0, [&](C c) { auto a = t2(c, GGML_V2_TYPE_Q4_0, 96, 2); return ggml_v2_add(c, a, t2(c, GGML_V2_TYPE_F32, 96, 2)); },
          4, 4*96*4 },
        { "acc q4_0", 0, [&](C c) {
              auto n = ggml_v2_acc(c, t2(c, GGML_V2_TYPE_F32, 64, 4), t2(c, GGML_V2_TYPE_F32, 16, 2), 256, 1024, 1024, 0);
              // The node is built on floats and its source swapped afterwards, which works because
              // it is planned and never computed. The need follows the 16-wide added rows and not
              // the 64-wide destination: 4 threads * 16 floats * 4 bytes = 256.
              n->src0 = t2(c, GGML_V2_TYPE_Q4_0, 64, 4);
              return n; },
          4, 4*16*4 },
        // f16 kernel of 3 taps over 10 channels (padded to 32), 4 outputs; signal of 9
        { "conv_1d_1s", 0, [&](C c) {
              // The padded kernel takes 3*32*4 = 384 halves. The signal gets one extra position at
              // each end, half of the 3 taps, so (2*1 + 9)*32 = 352 halves. Together that is 736
              // halves, or 1472 bytes, whatever the thread count.
              return ggml_v2_conv_1d_1s(c, ggml_v2_new_tensor_3d(c, GGML_V2_TYPE_F16, 3, 10, 4), t2(c, GGML_V2_TYPE_F32, 9, 10)); },
          4, 2*(3*32*4 + (2*1 + 9)*32) },
        { "conv_1d_2s f32", 0, [&](C c) {
              // 33 channels pad to 64, and the 5 taps add two positions at each end: 5*64*2 + (2*2
              // + 12)*64 = 1664 floats, or 6656 bytes.
              return ggml_v2_conv_1d_2s(c, ggml_v2_new_tensor_3d(c, GGML_V2_TYPE_F32, 5, 33, 2), t2(c, GGML_V2_TYPE_F32, 12, 33)); },
          4, 4*(5*64*2 + (2*2 + 12)*64) },
        { "flash_attn", 0, [&](C c) {
              // 256 bytes in all, 64 per thread. The 6 keys are deliberately not a multiple of 8,
              // so the padding of the key count shows in the need.
              return ggml_v2_flash_attn(c, ggml_v2_new_tensor_3d(c, GGML_V2_TYPE_F16, 8, 4, 2), ggml_v2_new_tensor_3d(c, GGML_V2_TYPE_F16, 8, 6, 2),
                                        ggml_v2_new_tensor_3d(c, GGML_V2_TYPE_F16, 6, 8, 2), true); },
          4, 8*8*4 },
        { "flash_ff", 0, [&](C c) {
              auto a = t2(c, GGML_V2_TYPE_F16, 8, 4);
              // 192 bytes in all, 48 per thread: the hidden width of 6 enters as it is, without
              // the padding that attention applies.
              return ggml_v2_flash_ff(c, a, t2(c, GGML_V2_TYPE_F16, 8, 6), t2(c, GGML_V2_TYPE_F32, 6, 1), t2(c, GGML_V2_TYPE_F16, 6, 8),
                                      t2(c, GGML_V2_TYPE_F32, 8, 1)); },
          4, 8*6*4 },
        { "soft_max", 0, [&](C c) { return ggml_v2_soft_max(c, t2(c, GGML_V2_TYPE_F32, 8, 4)); }, 4, 0 },
        { "diag_mask_inf", 0, [&](C c) { return ggml_v2_diag_mask_inf(c, t2(c, GGML_V2_TYPE_F32, 8, 4), 1); }, 4, 0 },
        { "diag_mask_zero", 0, [&](C c) { return ggml_v2_diag_mask_zero(c, t2(c, GGML_V2_TYPE_F32, 8, 4), 1); }, 1, 0 },
        { "sub", 0, [&](C c) { auto a = t2(c, GGML_V2_TYPE_F32, 8, 4); return ggml_v2_sub(c, a, a); }, 1, 0 },
        { "get_rows", 0, [&](C c) { return ggml_v2_get_rows(c, t2(c, GGML_V2_TYPE_F32, 8, 4), ggml_v2_new_tensor_1d(c, GGML_V2_TYPE_I32, 2)); },
          1, 0 },
        { "alibi", 0, [&](C c) { return ggml_v2_alibi(c, t2(c, GGML_V2_TYPE_F32, 8, 4), 0, 4); }, 1, 0 },
        { "rope", 0, [&](C c) { return ggml_v2_rope(c, t2(c, GGML_V2_TYPE_F32, 8, 4), 0, 8, 0); }, 4, 0 },
    };
    for (const PlanCase & pc : cases) {
        SCOPED_TRACE(pc.name);
        V2Context ctx(1 << 16, NULL, true); // shapes only
        // The layout has to be in force before the node is planned, since the q4_1 need depends on
        // it.
        SetQuantsUnshuffled(pc.layout);
        // A plan that left the task count unset would keep -1, which no case expects.
        int n_tasks = -1;
        EXPECT_EQ(ggml_v2_graph_plan_node(pc.make(ctx), 4, &n_tasks), pc.cur);
        EXPECT_EQ(n_tasks, pc.n_tasks);
    }
    // Later tests in this process would otherwise inherit the layout of the last case that set it.
    SetQuantsUnshuffled(0);
}

TEST(V2ExecutorDeathTest, PlansRefuseWhatNoKernelTakes) {
    V2Context ctx(1 << 16, NULL, true);
    int n_tasks = 0;
    struct ggml_v2_tensor * f = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 8, 4);
    // The 16-bit integer product is built outside the death check, so the builder accepts it and
    // the refusal comes from the plan.
    struct ggml_v2_tensor * mm = ggml_v2_mul_mat(ctx, ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_I16, 8, 4), f);
    EXPECT_DEATH(ggml_v2_graph_plan_node(mm, 4, &n_tasks), v2_assert_regex("false"));
    struct ggml_v2_tensor * conv = ggml_v2_conv_1d_1s(ctx, ggml_v2_new_tensor_3d(ctx, GGML_V2_TYPE_F16, 3, 4, 2), f);
    // The third dimension is put in after building, so that the plan's own check is the one that
    // fires.
    conv->src1 = ggml_v2_new_tensor_3d(ctx, GGML_V2_TYPE_F32, 8, 4, 2);
    EXPECT_DEATH(ggml_v2_graph_plan_node(conv, 4, &n_tasks), v2_assert_regex("node->src1->ne[2] == 1"));
    struct ggml_v2_tensor * bad = ggml_v2_neg(ctx, f);
    // The count of the operations is not itself an operation, so no branch of the plan covers it.
    bad->op = GGML_V2_OP_COUNT;
    EXPECT_DEATH(ggml_v2_graph_plan_node(bad, 4, &n_tasks), v2_assert_regex("false"));
}

// A graph whose work need is the product's 65,536 bytes, built without data;
// the result's element stride is bent so that the kernel, once reached, stops
// at its check of that stride before it touches any data.
struct ProductGraph {
    // Members are initialised in the order they are declared: the node is made in this context and
    // the graph from the node, so the order must stay.
    V2Context shapes{ 1 << 16, NULL, true };
    struct ggml_v2_tensor * node = bent(ggml_v2_mul_mat(shapes, ggml_v2_new_tensor_2d(shapes, GGML_V2_TYPE_F16, 4096, 4096),
                                                        ggml_v2_new_tensor_2d(shapes, GGML_V2_TYPE_F32, 4096, 8)));
    V2Graph graph = v2_forward(node);

    static struct ggml_v2_tensor * bent(struct ggml_v2_tensor * t) {
        // 8 bytes instead of 4. Planning does not object to it, which is why the work tensor is
        // dealt with before the kernel stops.
        t->nb[0] = 2*sizeof(float);
        return t;
    }
};

// A context with room for exactly one tensor of bytes data bytes.
size_t room_for(size_t bytes) {
    // Bookkeeping for the object and the tensor comes on top, so the argument is what remains for
    // data alone.
    return GGML_V2_OBJECT_SIZE + GGML_V2_TENSOR_SIZE + bytes;
}

const char * kProductKernel = "nb0 == sizeof(float)"; // the product kernel's check of the bent stride

TEST(V2ExecutorDeathTest, TheWorkTensorHoldsTheNeedAndACacheLinePerWorker) {
    struct Case {
        int n_threads;
        size_t room;
        bool made;
    };
    // One thread needs just the 65536 bytes; each further thread adds 64, so four need 65536 +
    // 3*64 = 65728. The failing rows next to them are 16 bytes short, one alignment step, which
    // pins the limit from both sides.
    const Case cases[] = {
        { 1, 65536, true },  { 1, 65536 - 16, false },
        { 4, 65536 + 192, true }, { 4, 65536 + 176, false }, { 4, 65536, false },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(testing::Message() << c.n_threads << " threads, room " << c.room);
        // Every case starts from a new graph, because a work tensor left on it would be reused and
        // hide the allocation.
        ProductGraph p;
        std::vector<char> pool(room_for(c.room) + 64);
        // Rounds the address up to a multiple of 16, moving it by at most 15 bytes, which the 64
        // spare bytes of the pool cover. An unaligned start could cost room and upset the exact
        // limits.
        char * aligned = (char *) (((uintptr_t) pool.data() + 15) & ~(uintptr_t) 15);
        V2Context ctx(room_for(c.room), aligned);
        if (c.made) {
            // Dying in the kernel is the success case: it can be reached only once the work tensor
            // exists.
            EXPECT_DEATH(v2_compute(ctx, p.graph.get(), c.n_threads), v2_assert_regex(kProductKernel));
        } else {
            testing::internal::CaptureStdout();
            EXPECT_FALSE(v2_compute(ctx, p.graph.get(), c.n_threads));
            EXPECT_NE(testing::internal::GetCapturedStdout().find("not enough space"), std::string::npos);
            // The refused call leaves no work tensor behind and counts no run, on the graph or on
            // its node.
            EXPECT_EQ(p.graph->work, nullptr);
            EXPECT_EQ(p.graph->perf_runs, 0);
            EXPECT_EQ(p.node->perf_runs, 0);
        }
    }
}

TEST(V2ExecutorDeathTest, AWorkTensorFromAnEarlierCallIsReusedWhileItSuffices) {
    V2Context none(16); // no room: a new work tensor could not be made
    V2Context pool(1 << 20);
    {
        ProductGraph p;
        p.graph->work = ggml_v2_new_tensor_1d(pool, GGML_V2_TYPE_I8, 65536);
        // Tensor and size are set together, as an earlier call would leave them. 65536 is just
        // enough because a single thread adds no cache line.
        p.graph->work_size = 65536;
        EXPECT_DEATH(v2_compute(none, p.graph.get(), 1), v2_assert_regex(kProductKernel));
    }
    {
        ProductGraph p;
        // A work tensor that is present but too small stops the process, whereas a graph without
        // one gets false back when room is short.
        p.graph->work = ggml_v2_new_tensor_1d(pool, GGML_V2_TYPE_I8, 1000);
        p.graph->work_size = 1000;
        EXPECT_DEATH(v2_compute(none, p.graph.get(), 1), v2_assert_regex("false"));
    }
}

TEST(V2Executor, AContextWithoutRoomForTheWorkTensorComputesNothing) {
    ProductGraph p;
    V2Context ctx(1 << 16);
    struct ggml_v2_tensor * x = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, 4);
    ggml_v2_set_f32(x, 3.0f);
    struct ggml_v2_tensor * sq = ggml_v2_sqr(ctx, x);
    // A marker: had the node run, the square would be 9.
    ggml_v2_set_f32(sq, -1.0f);
    V2Graph g(new struct ggml_v2_cgraph(ggml_v2_build_forward(sq)));
    // Expanding appends the product behind the square, so the square would run first if nodes were
    // started before the work tensor was secured.
    ggml_v2_build_forward_expand(g.get(), p.node);

    V2Context small(1024);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(v2_compute(small, g.get(), 3));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(ggml_v2_get_f32_1d(sq, 0), -1.0f); // the node before the product did not run
    EXPECT_EQ(sq->perf_runs, 0);
    EXPECT_EQ(g->perf_runs, 0);

    // a context that keeps no data cannot hold it either
    V2Context no_data(1 << 16, NULL, true);
    EXPECT_FALSE(v2_compute(no_data, g.get(), 1));
}

// Threads of this process now.
int thread_count() {
    int n = 0;
    DIR * d = opendir("/proc/self/task");
    // Linux lists one directory entry per thread here; the names with a leading dot, "." and "..",
    // are not threads.
    while (struct dirent * e = readdir(d)) {
        n += e->d_name[0] != '.';
    }
    closedir(d);
    return n;
}

// The thread count once threads that were just joined have left the task
// list (the kernel may list an exited thread for a moment after its join).
int settled_thread_count(int expected) {
    int n = thread_count();
    // Polls once a millisecond for about a second at most. On a lasting mismatch the last count is
    // returned, so the caller's expectation reports it.
    for (int i = 0; i < 1000 && n != expected; i++) {
        usleep(1000);
        n = thread_count();
    }
    return n;
}

// The map callback has no argument for extra state, so it reports through globals. The test sets
// g_caller before computing and reads the others after the call returns.
int g_threads_seen;
bool g_on_caller;
pthread_t g_caller;
void observe(int n, float * dst, float * src) {
    g_threads_seen = thread_count();
    g_on_caller = pthread_equal(pthread_self(), g_caller);
    for (int i = 0; i < n; i++) dst[i] = src[i];
}

TEST(V2Executor, WorkersLiveForOneCallAndSingleTaskNodesRunOnTheCaller) {
    V2Context ctx(1 << 16);
    struct ggml_v2_tensor * x = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, 4);
    ggml_v2_set_f32(x, 1.0f);
    V2Graph g = v2_forward(ggml_v2_map_unary_f32(ctx, x, observe));
    g_caller = pthread_self();
    // Taken before the first computation as the baseline for both checks in the loop.
    const int before = thread_count();
    for (int n_threads : { 1, 4, 7 }) {
        SCOPED_TRACE(n_threads);
        for (int call = 0; call < 2; call++) {
            ASSERT_TRUE(v2_compute(ctx, g.get(), n_threads));
            // The caller is one of the n_threads: at 4 threads, 3 are added to the baseline.
            EXPECT_EQ(g_threads_seen, before + n_threads - 1); // all workers alive during the call
            EXPECT_TRUE(g_on_caller);
            // Waiting here also keeps a thread that is still listed from inflating the count seen
            // by the next call.
            EXPECT_EQ(settled_thread_count(before), before); // and joined at its end
        }
        // The map node needs no work bytes, so no work tensor is made even with 7 threads.
        EXPECT_EQ(g->work, nullptr);
    }
}

TEST(V2Executor, EachComputationCountsOnceOnTheGraphAndItsNodes) {
    V2Context ctx(1 << 16);
    struct ggml_v2_tensor * x = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 8, 3);
    ggml_v2_set_f32(x, 0.5f);
    // Pairs a single-task node with a multi-task one, so the task counts checked below differ
    // within one graph.
    struct ggml_v2_tensor * y = ggml_v2_soft_max(ctx, ggml_v2_neg(ctx, x));
    V2Graph g = v2_forward(y);
    for (int i = 0; i < 2; i++) {
        ASSERT_TRUE(v2_compute(ctx, g.get(), 3));
    }
    EXPECT_EQ(g->perf_runs, 2);
    for (int i = 0; i < g->n_nodes; i++) {
        EXPECT_EQ(g->nodes[i]->perf_runs, 2) << i;
        // Runs add up over the calls while the times stay at zero.
        EXPECT_EQ(g->nodes[i]->perf_time_us, 0);
    }
    EXPECT_EQ(g->perf_time_us, 0);
    EXPECT_EQ(y->n_tasks, 3);
    EXPECT_EQ(y->src0->n_tasks, 1);
    // All 8 entries of a row are equal, so each gets 1/8.
    EXPECT_FLOAT_EQ(ggml_v2_get_f32_1d(y, 0), 0.125f);
}

// Scores of nodes alternating between multi-task and single-task kernels:
// every hand-out and wait, at thread counts that do and do not divide the
// rows, gives the one-thread result.
TEST(V2Executor, ManyHandOutsGiveTheOneThreadResultAtAnyThreadCount) {
    auto run = [](int n_threads, int repeats) {
        V2Context ctx(1 << 22);
        struct ggml_v2_tensor * x = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 24, 13);
        struct ggml_v2_tensor * w = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 24, 13);
        for (int i = 0; i < 24*13; i++) {
            // Spreads the inputs over -1 to 1 without randomness; index 1 gives 37/50 - 1 = -0.26.
            // Every run therefore starts from identical data.
            ggml_v2_set_f32_1d(x, i, (float) ((i*37) % 101)/50.0f - 1.0f);
            // Weights stay between 1 and 1 + 6/64, so twelve rounds of multiplying neither blow up
            // nor fade out.
            ggml_v2_set_f32_1d(w, i, 1.0f + (float) ((i*11) % 7)/64.0f);
        }
        struct ggml_v2_tensor * k = ggml_v2_new_f32(ctx, 0.75f);
        struct ggml_v2_tensor * t = x;
        for (int i = 0; i < 12; i++) {
            t = ggml_v2_mul(ctx, t, w);          // interleaved rows
            t = ggml_v2_neg(ctx, t);             // one task
            t = ggml_v2_rms_norm(ctx, t);        // interleaved within planes
            t = ggml_v2_scale_inplace(ctx, t, k); // blocked
            // Taken for i = 0, 4 and 8, giving 12*4 + 3*2 = 54 nodes for one computation.
            if (i % 4 == 0) {
                t = ggml_v2_soft_max(ctx, t);
                t = ggml_v2_gelu(ctx, t);
            }
        }
        V2Graph g = v2_forward(t);
        // Repeating is sound because x is never overwritten, and the tensor scaled in place is
        // written anew by the norm before it.
        for (int r = 0; r < repeats; r++) {
            EXPECT_TRUE(v2_compute(ctx, g.get(), n_threads));
        }
        const float * p = (const float *) t->data;
        // Copies the scores out, since the context that owns them ends with this lambda.
        return std::vector<float>(p, p + 24*13);
    };
    const std::vector<float> want = run(1, 1);
    for (int n_threads : { 2, 3, 8 }) {
        SCOPED_TRACE(n_threads);
        const std::vector<float> got = run(n_threads, 2);
        // Compared bit by bit, so even a last-digit difference from another split of the rows
        // fails.
        ASSERT_EQ(memcmp(got.data(), want.data(), want.size()*sizeof(float)), 0);
    }
}

} // namespace
