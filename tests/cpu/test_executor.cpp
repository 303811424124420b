// Planning, the multi-threaded executor, aborts, and results that do not
// depend on the thread count.

#include "cpu/cpu-impl.h"
#include "cpu-test-util.h"

#include <atomic>
#include <chrono>
#include <pthread.h>
#include <sched.h>

namespace {

using qv_cpu::compute;

// Checks how a graph is planned and run: the threads and work buffer a plan asks for, the run
// counters, the dispatch of nodes by phase, how a callback stops a run, and whether outputs stay
// the same to the byte at different thread counts. Tests that compute build nodes in a ggml
// context, expand them into a graph and plan it. Where the plan reports a nonzero work_size, the
// caller must attach a buffer of that size before ggml_graph_compute, or leave this to
// ggml_graph_compute_with_ctx. AbortProbe and mixed_chain serve the abort tests, random_graph and
// node_outputs the comparison across thread counts.
class Executor : public qv_cpu::Fixture {};

// ---------------------------------------------------------------------------
// Planning

TEST_F(Executor, NonPositiveThreadCountsPlanAsFour) {
    struct ggml_cgraph * gf = ggml_new_graph(ctx);
    for (int n : { 0, -3 }) {
        EXPECT_EQ(ggml_graph_plan(gf, n).n_threads, GGML_DEFAULT_N_THREADS);
    }
    // A positive count is kept as given. The plan only describes what is needed: an empty graph
    // needs 0 bytes, and the buffer and the callback are left for the caller to fill in.
    struct ggml_cplan p = ggml_graph_plan(gf, 7);
    EXPECT_EQ(p.n_threads, 7);
    EXPECT_EQ(p.work_size, 0u);
    EXPECT_EQ(p.work_data, nullptr);
    EXPECT_EQ(p.abort_callback, nullptr);
}

TEST_F(Executor, EmptyGraphSucceedsAndCountsTheRun) {
    struct ggml_cgraph * gf = ggml_new_graph(ctx);
    for (int n : { 1, 4 }) {
        struct ggml_cplan p = ggml_graph_plan(gf, n);
        EXPECT_EQ(ggml_graph_compute(gf, &p), GGML_EXIT_SUCCESS);
    }
    EXPECT_EQ(gf->perf_runs, 2);
}

// Serves only to build custom nodes whose thread count is queried; ThreadCountsPerOp never
// computes them, so the body can stay empty.
static void no_op_custom(struct ggml_tensor *, const struct ggml_tensor *, int, int, void *) {}

TEST_F(Executor, ThreadCountsPerOp) {
    struct ggml_tensor * a  = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 8, 3);
    struct ggml_tensor * big = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 8, 100);
    struct {
        const char * what;
        struct ggml_tensor * node;
        int expected;
    } cases[] = {
        { "SUB is a single task",          ggml_sub(ctx, a, a),                             1 },
        { "ADD takes all threads",         ggml_add(ctx, a, a),                             8 },
        { "MUL takes all threads",         ggml_mul(ctx, a, a),                             8 },
        { "CONT is a single task",         ggml_cont(ctx, ggml_transpose(ctx, a)),          1 },
        { "CPY takes all threads",         ggml_cpy(ctx, a, ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 8, 3)), 8 },
        { "ABS is a single task",          ggml_abs(ctx, a),                                1 },
        { "GELU takes all threads",        ggml_gelu(ctx, a),                               8 },
        { "SOFT_MAX by rows",              ggml_soft_max(ctx, a),                           3 },
        { "SOFT_MAX at most 4",            ggml_soft_max(ctx, big),                         4 },
        { "custom op asks for 3",          ggml_map_custom1(ctx, a, no_op_custom, 3, NULL), 3 },
        { "custom op asks for all",        ggml_map_custom1(ctx, a, no_op_custom, GGML_N_TASKS_MAX, NULL), 8 },
        { "custom op capped",              ggml_map_custom1(ctx, a, no_op_custom, 20, NULL), 8 },
        { "VIEW describes memory",         ggml_view_1d(ctx, a, 4, 0),                      1 },
    };
    for (const auto & c : cases) {
        // Each answer is for 8 available threads and comes from the node alone, so nothing is
        // computed and a and big need no data. SOFT_MAX takes the least of 8, 4 and the row count:
        // 3 rows give 3, 100 rows give 4. A custom op takes the smaller of its request and 8, so
        // 20 becomes 8.
        EXPECT_EQ(ggml_get_n_tasks(c.node, 8), c.expected) << c.what;
    }
}

TEST_F(Executor, WorkSizeIsTheLargestNodeNeedPlusCacheLines) {
    // Only sizes matter here, so tensors are created without data; none of these graphs may be
    // computed.
    ggml_set_no_alloc(ctx, true);
    const int n = 8;
    // One 64-byte gap between neighbouring threads keeps their parts of the buffer on separate
    // cache lines; 8 threads have 7 gaps, 448 bytes. A node that needs no buffer gets no padding
    // either.
    const size_t pad = 64*(n - 1);

    struct ggml_tensor * f   = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 2);
    struct ggml_tensor * q   = ggml_new_tensor_2d(ctx, GGML_TYPE_Q4_0, 64, 2);
    struct ggml_tensor * q8  = ggml_new_tensor_2d(ctx, GGML_TYPE_Q8_0, 64, 2);
    struct ggml_tensor * act = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 5);

    struct ggml_tensor * qk = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 4, 3, 1); // D = 4, 3 rows
    struct ggml_tensor * fab = ggml_flash_attn_back(ctx, qk, qk, ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 3, 4, 1), qk, false);

    struct {
        const char * what;
        struct ggml_tensor * node;
        // A quantized ADD needs one float row for each of 8 threads, 4 * 64 * 8 = 2048 bytes, plus
        // 448. SOFT_MAX over 2 rows runs as 2 tasks and needs just 2 such rows, yet the padding
        // still follows the 8 planned threads: 512 + 448 = 960.
        size_t expected;
    } cases[] = {
        { "F32 ADD needs nothing",      ggml_add(ctx, f, f),                 0 },
        { "F32 matrix product",         ggml_mul_mat(ctx, f, act),           0 },
        { "quantized ADD: a float row per thread", ggml_add(ctx, q, f),      4*64*n + pad },
        { "CPY into Q8_0",              ggml_cpy(ctx, f, q8),                4*64*n + pad },
        { "SOFT_MAX over 2 rows",       ggml_soft_max(ctx, f),               4*64*2 + pad },
        { "quantized product converts src1",
                                        ggml_mul_mat(ctx, q, act),           ggml_row_size(GGML_TYPE_Q8_0, 64*5) + pad },
        // 2·(X + 16) floats per thread, X = max(D, P rounded up to 4) = 4
        { "FLASH_ATTN_BACK per-thread runs", fab,                           4*2*(4 + 16)*n + pad },
        { "CROSS_ENTROPY_LOSS",         ggml_cross_entropy_loss(ctx, f, f),  4*n*(64 + 1) + pad },
    };
    for (const auto & c : cases) {
        // A plan takes the maximum over the nodes of its graph, so each case gets a graph of its
        // own; in a shared one the largest need would hide the rest.
        struct ggml_cgraph * gf = ggml_new_graph(ctx);
        ggml_build_forward_expand(gf, c.node);
        EXPECT_EQ(ggml_graph_plan(gf, n).work_size, c.expected) << c.what;
    }
}

// ---------------------------------------------------------------------------
// Computing

TEST_F(Executor, EveryNodeCountsOneRunPerComputation) {
    struct ggml_tensor * a = qv_cpu::f32_tensor(ctx, { 4, 2 }, { 1, 2, 3, 4, 5, 6, 7, 8 });
    struct ggml_tensor * s = ggml_sub(ctx, a, a);          // inline
    struct ggml_tensor * m = ggml_mul(ctx, a, a);          // shared
    struct ggml_tensor * r = ggml_add(ctx, m, s);          // shared
    struct ggml_tensor * v = ggml_view_1d(ctx, r, 4, 0);   // inline, no work
    struct ggml_tensor * out = ggml_abs(ctx, v);

    struct ggml_cgraph * gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, out);
    for (int n : { 1, 3 }) {
        // The plan is made anew for each thread count. These F32 nodes need no work buffer, so
        // work_data can stay NULL.
        struct ggml_cplan p = ggml_graph_plan(gf, n);
        ASSERT_EQ(ggml_graph_compute(gf, &p), GGML_EXIT_SUCCESS);
    }
    for (int i = 0; i < gf->n_nodes; ++i) {
        EXPECT_EQ(gf->nodes[i]->perf_runs, 2) << ggml_op_name(gf->nodes[i]->op);
        EXPECT_EQ(gf->nodes[i]->perf_cycles, 0);
    }
    EXPECT_EQ(gf->perf_runs, 2);
    EXPECT_EQ(qv_cpu::values(out), (std::vector<float>{ 1, 4, 9, 16 }));
}

// Threads sharing one processor: a waiter must not keep it for a whole time
// slice while the thread it waits for sits queued behind it.
TEST_F(Executor, ThreadsOnOneProcessorDoNotStallEachOther) {
    cpu_set_t one, saved;
    ASSERT_EQ(sched_getaffinity(0, sizeof(saved), &saved), 0);
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0); // the new threads inherit it

    struct ggml_tensor * cur = qv_cpu::f32_tensor(ctx, { 4 }, { 1, 2, 3, 4 });
    // Each sum needs the one before it, so the 4 threads must meet at every node: 20 nodes over 10
    // runs make 200 such meetings. Doubling 20 times takes 4 to 4194304, still exact in a float.
    for (int i = 0; i < 20; ++i) {
        cur = ggml_add(ctx, cur, cur); // shared nodes, none a matrix product
    }
    struct ggml_cgraph * gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, cur);
    struct ggml_cplan p = ggml_graph_plan(gf, 4);

    const auto start = std::chrono::steady_clock::now();
    for (int run = 0; run < 10; ++run) {
        ASSERT_EQ(ggml_graph_compute(gf, &p), GGML_EXIT_SUCCESS);
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    sched_setaffinity(0, sizeof(saved), &saved);
    // about a millisecond when waiters give way; seconds when they spin out their slices
    EXPECT_LT(secs, 0.5);
}

TEST_F(Executor, ComputeWithContextTakesTheBufferFromThePool) {
    struct ggml_tensor * a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 4);
    qv_cpu::fill_uniform(a, 5);
    struct ggml_tensor * q = ggml_cpy(ctx, a, ggml_new_tensor_2d(ctx, GGML_TYPE_Q8_0, 64, 4));
    struct ggml_tensor * back = ggml_cpy(ctx, q, ggml_new_tensor_2d(ctx, GGML_TYPE_Q8_0, 64, 4));
    struct ggml_cgraph * gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, back);

    const size_t before = ggml_used_mem(ctx);
    ggml_graph_compute_with_ctx(ctx, gf, 4);
    // The copy into Q8_0 needs a float row per thread: 4 * 64 * 4 + 64 * 3 = 1216 bytes. The
    // comparison is >= because the pool also stores an object header for the buffer.
    EXPECT_GE(ggml_used_mem(ctx) - before, ggml_graph_plan(gf, 4).work_size);
    EXPECT_EQ(memcmp(q->data, back->data, ggml_nbytes(q)), 0);
    EXPECT_EQ(gf->perf_runs, 1);
}

TEST_F(Executor, ComputeWithContextWithoutRoomIsFatal) {
    // a pool that holds the tensors and the graph but not a 4-thread work buffer
    const size_t graph_bytes = ggml_graph_overhead();
    // Three tensor headers are used: a, the Q8_0 target and the copy node. The data of a takes
    // 1024 bytes and the target less, which leaves far less than the 4 * 256 * 4 + 64 * 3 = 4288
    // bytes the buffer needs.
    const size_t mem = 4*ggml_tensor_overhead() + graph_bytes + 2*ggml_row_size(GGML_TYPE_F32, 256) + 256;
    struct ggml_init_params ip = { mem, NULL, false };
    struct ggml_context * small = ggml_init(ip);
    ASSERT_NE(small, nullptr);
    struct ggml_tensor * a = ggml_new_tensor_1d(small, GGML_TYPE_F32, 256);
    struct ggml_tensor * q = ggml_cpy(small, a, ggml_new_tensor_1d(small, GGML_TYPE_Q8_0, 256));
    struct ggml_cgraph * gf = ggml_new_graph(small);
    ggml_build_forward_expand(gf, q);
    ASSERT_GT(ggml_graph_plan(gf, 4).work_size, 256u);
    EXPECT_DEATH(ggml_graph_compute_with_ctx(small, gf, 4), "GGML_ASSERT: .*obj != NULL");
    ggml_free(small);
}

TEST_F(Executor, PlanChecksAreFatal) {
    struct ggml_tensor * a = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    struct ggml_tensor * b = ggml_abs(ctx, a);
    struct ggml_cgraph * gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, b);

    struct ggml_cplan p = ggml_graph_plan(gf, 2);
    // Planning turns a count of 0 into the default, but computing does not: a finished plan whose
    // count is changed to 0 is refused.
    p.n_threads = 0;
    EXPECT_DEATH(ggml_graph_compute(gf, &p), "cplan->n_threads > 0");
    EXPECT_DEATH(ggml_graph_compute(gf, NULL), "GGML_ASSERT: .*cplan");

    b->op = (enum ggml_op) (GGML_OP_COUNT + 3);
    // 75 is GGML_OP_COUNT + 3, so the message fixes the count at 72 and has to change whenever an
    // op is added to the enum.
    EXPECT_DEATH(ggml_graph_plan(gf, 2), "ggml_get_n_tasks: op not implemented: 75");
    b->op = GGML_OP_UNARY;
    // A unary node keeps its kind in op parameter 0. The count is one past the last valid kind, so
    // no case matches it.
    ggml_set_op_params_i32(b, 0, GGML_UNARY_OP_COUNT);
    EXPECT_DEATH(ggml_graph_plan(gf, 2), "GGML_ASSERT: .*false");
}

// ---------------------------------------------------------------------------
// Dispatcher

TEST_F(Executor, DispatcherPhaseRules) {
    struct ggml_tensor * x = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 8, 2, 3);
    struct ggml_tensor * pos = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 3);
    struct ggml_tensor * rope = ggml_rope(ctx, x, pos, 8, 0, 0);
    struct ggml_tensor * view = ggml_reshape_1d(ctx, x, 48);
    struct ggml_compute_params p = { GGML_TASK_INIT, 0, 1, 0, NULL };

    // memory-only nodes and RoPE outside COMPUTE do nothing, in any phase
    for (enum ggml_task_type t : { GGML_TASK_INIT, GGML_TASK_COMPUTE, GGML_TASK_FINALIZE }) {
        p.type = t;
        ggml_compute_forward(&p, view);
        // RoPE is called only in INIT and FINALIZE, where it returns at once; in COMPUTE it would
        // read pos, which is never filled.
        if (t != GGML_TASK_COMPUTE) {
            ggml_compute_forward(&p, rope);
        }
    }
    // op values past the table are ignored; the count itself is not
    struct ggml_tensor * odd = ggml_abs(ctx, x);
    odd->op = (enum ggml_op) (GGML_OP_COUNT + 1);
    ggml_compute_forward(&p, odd);
    odd->op = GGML_OP_COUNT;
    EXPECT_DEATH(ggml_compute_forward(&p, odd), "GGML_ASSERT: .*: false");
}

TEST_F(Executor, SourcesOnTheGpuNeverReachTheCpuKernels) {
    struct ggml_tensor * a = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    struct ggml_tensor * b = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    struct ggml_tensor * sum = ggml_add(ctx, a, b);
    // The backend is changed after the node is built, because the rule is enforced when the node
    // is computed; sum itself stays on the CPU.
    b->backend = GGML_BACKEND_GPU;
    EXPECT_DEATH(compute(ctx, sum, 2), "tensor->src\\[1\\] == NULL \\|\\| tensor->src\\[1\\]->backend == GGML_BACKEND_CPU");
    b->backend = GGML_BACKEND_CPU;
    a->backend = GGML_BACKEND_GPU_SPLIT;
    EXPECT_DEATH(compute(ctx, sum, 2), "tensor->src\\[0\\] == NULL");
}

// ---------------------------------------------------------------------------
// Aborts

struct AbortProbe {
    // Atomic because several threads of one run may call the probe at the same time.
    std::atomic<int> calls{0};
    int after = 0;            // answer true from this call on
    pthread_t caller{};
    bool only_workers = false;
};

// Works in two ways. With only_workers it answers true on every thread but caller, which must be
// set first, and leaves calls alone. Otherwise fetch_add returns the count before this call: with
// after = 2, calls 0 and 1 answer false, and call 2 and later ones true. With after = 0 the first
// question already stops the run.
static bool abort_probe(void * data) {
    AbortProbe * p = (AbortProbe *) data;
    if (p->only_workers) {
        return !pthread_equal(pthread_self(), p->caller);
    }
    return p->calls.fetch_add(1) >= p->after;
}

// A chain with inline nodes and shared nodes, each depending on the last.
static struct ggml_tensor * mixed_chain(struct ggml_context * ctx, struct ggml_tensor * x, int length) {
    struct ggml_tensor * cur = x;
    for (int i = 0; i < length; ++i) {
        switch (i % 4) {
            case 0: cur = ggml_sub(ctx, cur, x); break;                 // inline
            case 1: cur = ggml_mul(ctx, cur, x); break;                 // shared
            case 2: cur = ggml_diag_mask_inf(ctx, cur, 1); break;       // shared, with INIT
            case 3: cur = ggml_add(ctx, cur, x); break;                 // shared
        }
    }
    return cur;
}

TEST_F(Executor, AnAbortAtAnyPointIsReported) {
    struct ggml_tensor * x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 32, 32);
    qv_cpu::fill_uniform(x, 3);
    struct ggml_cgraph * gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, mixed_chain(ctx, x, 24));

    for (int n : { 1, 2, 5, 8 }) {
        // The chain has 24 nodes, and even the largest value must be reached within one run: the
        // callback has to be asked at least 21 times at each thread count, 1 included.
        for (int after : { 0, 1, 2, 3, 7, 20 }) {
            AbortProbe probe;
            probe.after = after;
            struct ggml_cplan p = ggml_graph_plan(gf, n);
            std::vector<uint8_t> work(p.work_size);
            p.work_data = work.data();
            p.abort_callback = abort_probe;
            p.abort_callback_data = &probe;
            EXPECT_EQ(ggml_graph_compute(gf, &p), GGML_EXIT_ABORTED) << n << " threads, abort after " << after;
        }
        // a callback that never answers true changes nothing
        AbortProbe never;
        never.after = 1 << 30;
        struct ggml_cplan p = ggml_graph_plan(gf, n);
        std::vector<uint8_t> work(p.work_size);
        p.work_data = work.data();
        p.abort_callback = abort_probe;
        p.abort_callback_data = &never;
        EXPECT_EQ(ggml_graph_compute(gf, &p), GGML_EXIT_SUCCESS);
        for (int i = 0; i < gf->n_nodes; ++i) {
            // The exact count is not fixed, since the aborted runs before also counted the nodes
            // they finished; only a value above 0 is certain after a full run.
            EXPECT_GT(gf->nodes[i]->perf_runs, 0);
        }
    }
}

TEST_F(Executor, AbortSeenOnlyByAWorkerIsReported) {
    struct ggml_tensor * x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 16, 16);
    qv_cpu::fill_uniform(x, 4);
    struct ggml_cgraph * gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, mixed_chain(ctx, x, 8));

    AbortProbe probe;
    probe.only_workers = true;
    // The thread that calls ggml_graph_compute takes part in the work, and its own questions are
    // answered false. GGML_EXIT_ABORTED can then come only from a worker's answer being passed on
    // to the return value.
    probe.caller = pthread_self();
    struct ggml_cplan p = ggml_graph_plan(gf, 4);
    std::vector<uint8_t> work(p.work_size);
    p.work_data = work.data();
    p.abort_callback = abort_probe;
    p.abort_callback_data = &probe;
    EXPECT_EQ(ggml_graph_compute(gf, &p), GGML_EXIT_ABORTED);
}

TEST_F(Executor, AbortAfterAnInlineNodeStopsBeforeTheNext) {
    struct ggml_tensor * x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 8, 8);
    qv_cpu::fill_uniform(x, 6);
    struct ggml_tensor * s = ggml_sub(ctx, x, x);
    struct ggml_tensor * m = ggml_diag_mask_inf(ctx, s, 0);
    struct ggml_cgraph * gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, m);

    // one thread: call 0 opens the first pass, call 1 follows the SUB node
    AbortProbe probe;
    probe.after = 1;
    struct ggml_cplan p = ggml_graph_plan(gf, 1);
    p.abort_callback = abort_probe;
    p.abort_callback_data = &probe;
    EXPECT_EQ(ggml_graph_compute(gf, &p), GGML_EXIT_ABORTED);
    EXPECT_EQ(s->perf_runs, 1);
    EXPECT_EQ(m->perf_runs, 0);
}

// ---------------------------------------------------------------------------
// Thread-count independence

// A graph of the kernels built so far, in random order and shapes; every
// result is a tensor of its own so intermediate outputs are compared too.
static struct ggml_tensor * random_graph(struct ggml_context * ctx, std::mt19937 & rng) {
    std::uniform_int_distribution<int> dim(1, 48);
    // Rows are 32, 64 or 96 floats long, since Q8_0 stores blocks of 32 and case 12 needs whole
    // blocks.
    const int64_t ne0 = 32*std::uniform_int_distribution<int>(1, 3)(rng);
    const int64_t ne1 = dim(rng), ne2 = std::uniform_int_distribution<int>(1, 3)(rng);

    struct ggml_tensor * x = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, ne0, ne1, ne2);
    struct ggml_tensor * y = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, ne0, ne1, ne2);
    struct ggml_tensor * row = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, ne0);
    qv_cpu::fill_uniform(x, rng());
    // Case 2 divides by y, so its range starts at 0.5 and excludes zero.
    qv_cpu::fill_uniform(y, rng(), 0.5f, 2.0f);
    qv_cpu::fill_uniform(row, rng());

    struct ggml_tensor * cur = x;
    const int steps = std::uniform_int_distribution<int>(3, 12)(rng);
    for (int s = 0; s < steps; ++s) {
        switch (std::uniform_int_distribution<int>(0, 13)(rng)) {
            case 0:  cur = ggml_add(ctx, cur, row); break;
            case 1:  cur = ggml_mul(ctx, cur, y); break;
            case 2:  cur = ggml_div(ctx, cur, y); break;
            case 3:  cur = ggml_sub(ctx, cur, x); break;
            case 4:  cur = ggml_gelu(ctx, cur); break;
            case 5:  cur = ggml_silu(ctx, cur); break;
            case 6:  cur = ggml_tanh(ctx, cur); break;
            case 7:  cur = ggml_cpy(ctx, cur, ggml_new_tensor_3d(ctx, GGML_TYPE_F16, ne0, ne1, ne2));
                     cur = ggml_add_cast(ctx, cur, x, GGML_TYPE_F32); break; // F16 + F32 into F32
            // The first pass swaps rows and columns, the second swaps them back, so cur again has
            // the shape ne0 x ne1 x ne2 that the next step relies on.
            case 8:  cur = ggml_cont(ctx, ggml_permute(ctx, cur, 1, 0, 2, 3));
                     cur = ggml_cont(ctx, ggml_permute(ctx, cur, 1, 0, 2, 3)); break;
            case 9:  cur = ggml_diag_mask_inf(ctx, cur, 2);
                     // Adding 100 leaves the -inf entries of the mask infinite, and relu then
                     // turns them into 0, so the mask passes no infinity to later steps.
                     cur = ggml_relu(ctx, ggml_add1(ctx, cur, ggml_new_f32(ctx, 100.0f))); break;
            case 10: cur = ggml_acc(ctx, cur, row, cur->nb[1], cur->nb[2], cur->nb[3], 0); break;
            case 11: cur = ggml_silu_back(ctx, cur, y); break;
            case 12: cur = ggml_cpy(ctx, cur, ggml_new_tensor_3d(ctx, GGML_TYPE_Q8_0, ne0, ne1, ne2));
                     cur = ggml_add(ctx, cur, y);                              // Q8_0 + F32 into Q8_0
                     cur = ggml_add_cast(ctx, cur, y, GGML_TYPE_F32); break;   // and into F32
            case 13: cur = ggml_cpy(ctx, cur, ggml_new_tensor_3d(ctx, GGML_TYPE_F32, ne0, ne1, ne2)); break;
        }
    }
    return cur;
}

// Copies the output bytes of all nodes, since the next run overwrites the same tensors. Comparing
// bytes also catches differences that float comparison hides, such as 0 and -0, and treats equal
// NaN patterns as equal.
static std::vector<std::vector<uint8_t>> node_outputs(const struct ggml_cgraph * gf) {
    std::vector<std::vector<uint8_t>> out;
    for (int i = 0; i < gf->n_nodes; ++i) {
        const struct ggml_tensor * t = gf->nodes[i];
        const uint8_t * d = (const uint8_t *) t->data;
        out.emplace_back(d, d + ggml_nbytes(t));
    }
    return out;
}

TEST_F(Executor, MixedGraphsGiveTheOneThreadResultAtAnyThreadCount) {
    // The fixed seed makes graph number k the same in each run with the same standard library, as
    // long as random_graph keeps the order of its draws.
    std::mt19937 rng(1234);
    const auto start = std::chrono::steady_clock::now();
    int graphs = 0;
    for (; graphs < 300; ++graphs) {
        struct ggml_init_params ip = { 8u << 20, NULL, false };
        struct ggml_context * gctx = ggml_init(ip);
        ASSERT_NE(gctx, nullptr);
        struct ggml_cgraph * gf = ggml_new_graph(gctx);
        ggml_build_forward_expand(gf, random_graph(gctx, rng));

        struct ggml_cplan p1 = ggml_graph_plan(gf, 1);
        std::vector<uint8_t> work1(p1.work_size);
        p1.work_data = work1.data();
        ASSERT_EQ(ggml_graph_compute(gf, &p1), GGML_EXIT_SUCCESS);
        const auto reference = node_outputs(gf);

        // every thread count from 2 to 16 over consecutive graphs, and 16 often
        for (int n : { 2 + graphs % 15, 16 }) {
            struct ggml_cplan p = ggml_graph_plan(gf, n);
            std::vector<uint8_t> work(p.work_size);
            p.work_data = work.data();
            ASSERT_EQ(ggml_graph_compute(gf, &p), GGML_EXIT_SUCCESS);
            ASSERT_TRUE(node_outputs(gf) == reference) << "graph " << graphs << " at " << n << " threads";
        }
        ggml_free(gctx);

        // bounded in time on a loaded machine or under a sanitizer
        if (std::chrono::steady_clock::now() - start > std::chrono::seconds(5) && graphs >= 20) {
            // The break skips the increment, so graphs may be 20 here after 21 graphs were
            // compared; the check below still holds.
            break;
        }
    }
    EXPECT_GE(graphs, 20);
}

} // namespace
