// Which thread runs which phase of which node. Each test registers a GPU hook
// of its own, which the executor offers every phase: it records the call and
// claims the nodes a test marks as taken by the GPU.

#include "cpu/cpu-impl.h"
#include "ggml-gpu-impl.h"
#include "cpu-test-util.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <pthread.h>
#include <set>

namespace {

// Runs small graphs through the CPU executor with a recording hook installed, then checks the
// record for which thread index ran which phase and in what order. The hook appends to the global
// g_trace under its mutex, so positions in the trace give one total order over the worker threads.
// The fixture clears the trace and installs the hook before a test and puts the former hooks back
// afterwards. Claimed and signal nodes must therefore be set inside the test, before the graph is
// computed. The abort test also feeds the trace back into the executor through an abort callback.
struct PhaseCall {
    const struct ggml_tensor * node;
    enum ggml_task_type type;
    int ith, nth;
    pthread_t thread;
};

struct PhaseTrace {
    std::mutex lock;
    std::vector<PhaseCall> calls;
    std::set<const struct ggml_tensor *> claimed;
    const struct ggml_tensor * signal_node = nullptr; // COMPUTE of it raises `signal`
    // Atomic because abort_on_signal reads it from executor threads without taking the lock.
    std::atomic<bool> signal{false};

    // Also drops the tensor pointers, which would dangle once the context they came from is gone.
    void reset() {
        std::lock_guard<std::mutex> g(lock);
        calls.clear();
        claimed.clear();
        signal_node = nullptr;
        signal.store(false);
    }
    // Returns a copy in trace order, so callers can walk it after the lock is released.
    std::vector<PhaseCall> of(const struct ggml_tensor * node, enum ggml_task_type type) {
        std::lock_guard<std::mutex> g(lock);
        std::vector<PhaseCall> out;
        for (const auto & c : calls) if (c.node == node && c.type == type) out.push_back(c);
        return out;
    }
    // position of the first / last call of a node's phase in the trace
    int first(const struct ggml_tensor * node, enum ggml_task_type type) {
        // The result is -1 when there is no such call, which sorts before any real position; check
        // presence before comparing two results.
        std::lock_guard<std::mutex> g(lock);
        for (size_t i = 0; i < calls.size(); ++i) if (calls[i].node == node && calls[i].type == type) return (int) i;
        return -1;
    }
    int last(const struct ggml_tensor * node, enum ggml_task_type type) {
        std::lock_guard<std::mutex> g(lock);
        // Testing before decrementing keeps the unsigned index from wrapping: 3 calls visit 2, 1,
        // 0, and an empty trace visits nothing.
        for (size_t i = calls.size(); i-- > 0;) if (calls[i].node == node && calls[i].type == type) return (int) i;
        return -1;
    }
};

PhaseTrace g_trace;

bool record_phase(struct ggml_compute_params * params, struct ggml_tensor * tensor) {
    std::lock_guard<std::mutex> g(g_trace.lock);
    // Recorded before the signal is raised, so an abort is seen only once the call that caused it
    // is in the trace.
    g_trace.calls.push_back({ tensor, params->type, params->ith, params->nth, pthread_self() });
    if (tensor == g_trace.signal_node && params->type == GGML_TASK_COMPUTE) {
        g_trace.signal.store(true);
    }
    return g_trace.claimed.count(tensor) > 0;
}

// The first slot is the backend's start function; there is nothing to start here.
const struct ggml_gpu_hooks k_tracing_hooks = { nullptr, record_phase };

class Phases : public qv_cpu::Fixture {
protected:
    void SetUp() override {
        qv_cpu::Fixture::SetUp();
        g_trace.reset();
        // Registering returns the hooks that were in place, kept for TearDown.
        previous = ggml_gpu_register(&k_tracing_hooks);
    }
    void TearDown() override {
        ggml_gpu_register(previous);
        qv_cpu::Fixture::TearDown();
    }
    const struct ggml_gpu_hooks * previous = nullptr;
};

// Can stay empty: its node is claimed by the hook, and the test looks at calls rather than values.
static void custom_fill(struct ggml_tensor *, const struct ggml_tensor *, int, int, void *) {}

TEST_F(Phases, InitAndFinalizeRunAloneOnThreadZero) {
    struct ggml_tensor * x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 16, 16);
    qv_cpu::fill_uniform(x, 1);
    struct ggml_tensor * masked = ggml_diag_mask_inf(ctx, x, 0);           // INIT on the CPU
    struct ggml_tensor * loss = ggml_cross_entropy_loss(ctx, masked, x);   // INIT and FINALIZE, taken by the GPU
    struct ggml_cgraph * gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, loss);
    g_trace.claimed.insert(loss);

    const int n = 8;
    ASSERT_EQ(qv_cpu::compute(ctx, loss, n), GGML_EXIT_SUCCESS);

    for (const struct ggml_tensor * node : { masked, loss }) {
        const auto init = g_trace.of(node, GGML_TASK_INIT);
        // Fatal on mismatch, because the lines below index element 0.
        ASSERT_EQ(init.size(), 1u);
        EXPECT_EQ(init[0].ith, 0);
        EXPECT_EQ(init[0].nth, n);

        const auto comp = g_trace.of(node, GGML_TASK_COMPUTE);
        ASSERT_EQ(comp.size(), (size_t) n);
        std::set<int> iths;
        for (const auto & c : comp) { iths.insert(c.ith); EXPECT_EQ(c.nth, n); }
        // Eight calls with eight distinct indices mean that no index ran twice.
        EXPECT_EQ(iths.size(), (size_t) n);
        // INIT must be over before any thread computes. Both phases are known to be present by
        // now, so a -1 cannot satisfy this by accident.
        EXPECT_LT(g_trace.last(node, GGML_TASK_INIT), g_trace.first(node, GGML_TASK_COMPUTE));
    }
    EXPECT_TRUE(g_trace.of(masked, GGML_TASK_FINALIZE).empty());

    const auto fin = g_trace.of(loss, GGML_TASK_FINALIZE);
    ASSERT_EQ(fin.size(), 1u);
    EXPECT_EQ(fin[0].ith, 0);
    EXPECT_EQ(fin[0].nth, n);
    // FINALIZE has to wait for the slowest of the eight COMPUTE calls, hence the comparison with
    // the last one.
    EXPECT_GT(g_trace.first(loss, GGML_TASK_FINALIZE), g_trace.last(loss, GGML_TASK_COMPUTE));

    // the claimed node never reached the CPU kernels (which would stop the
    // program for this op) and still counts its run
    EXPECT_EQ(loss->perf_runs, 1);
}

TEST_F(Phases, AThreeTaskNodeLeavesTheOtherThreadsIdle) {
    struct ggml_tensor * x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 8, 4);
    qv_cpu::fill_uniform(x, 2);
    struct ggml_tensor * c = ggml_map_custom1(ctx, x, custom_fill, 3, NULL);
    struct ggml_tensor * a = ggml_add(ctx, c, x);
    g_trace.claimed.insert(c);

    ASSERT_EQ(qv_cpu::compute(ctx, a, 8), GGML_EXIT_SUCCESS);

    const auto comp = g_trace.of(c, GGML_TASK_COMPUTE);
    std::set<int> iths;
    // nth is the node's own task count, 3, and not the 8 threads of the graph.
    for (const auto & call : comp) { iths.insert(call.ith); EXPECT_EQ(call.nth, 3); }
    EXPECT_EQ(iths, (std::set<int>{ 0, 1, 2 }));
    // The set above hides repeats; the count of 3 shows that each index came once.
    EXPECT_EQ(comp.size(), 3u);
    // all eight threads came through the hand-off to share the next node
    EXPECT_EQ(g_trace.of(a, GGML_TASK_COMPUTE).size(), 8u);
}

TEST_F(Phases, OneThreadDoesEverythingOnTheCaller) {
    struct ggml_tensor * x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 8, 4);
    struct ggml_tensor * out = ggml_add(ctx, ggml_diag_mask_zero(ctx, ggml_mul(ctx, x, x), 1), x);
    ASSERT_EQ(qv_cpu::compute(ctx, out, 1), GGML_EXIT_SUCCESS);
    // Reads calls directly under the lock. Calling of(), first() or last() in this scope would
    // lock the same non-recursive mutex again.
    std::lock_guard<std::mutex> g(g_trace.lock);
    // Without this, an empty trace would let the loop pass with nothing checked.
    ASSERT_FALSE(g_trace.calls.empty());
    for (const auto & c : g_trace.calls) {
        EXPECT_TRUE(pthread_equal(c.thread, pthread_self()));
        EXPECT_EQ(c.ith, 0);
    }
}

TEST_F(Phases, NoneAndShapeNodesAreNeverComputed) {
    struct ggml_tensor * x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 8, 4);
    struct ggml_tensor * none = ggml_abs(ctx, x);
    struct ggml_tensor * view = ggml_view_1d(ctx, none, 8, 0);
    struct ggml_tensor * out = ggml_neg(ctx, view);
    struct ggml_cgraph * gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, out);
    // Changed only after the graph is built: a tensor that is already NONE would be filed as a
    // leaf and not as a node, and the executor would not walk over it.
    none->op = GGML_OP_NONE;

    struct ggml_cplan p = ggml_graph_plan(gf, 4);
    ASSERT_EQ(ggml_graph_compute(gf, &p), GGML_EXIT_SUCCESS);
    EXPECT_TRUE(g_trace.of(none, GGML_TASK_COMPUTE).empty());
    EXPECT_EQ(g_trace.of(view, GGML_TASK_COMPUTE).size(), 1u); // offered, and a no-op on the CPU
    EXPECT_EQ(none->perf_runs, 1);
}

static bool abort_on_signal(void *) {
    return g_trace.signal.load();
}

TEST_F(Phases, AfterAnAbortNoNodeStartsWithoutItsInit) {
    struct ggml_tensor * x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 16, 16);
    qv_cpu::fill_uniform(x, 3);
    struct ggml_tensor * s = ggml_sub(ctx, x, x);             // inline
    struct ggml_tensor * m = ggml_diag_mask_inf(ctx, s, 0);   // shared, INIT first
    struct ggml_tensor * a = ggml_add(ctx, m, x);
    struct ggml_cgraph * gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, a);

    // How far the threads get after the signal depends on timing, so the race is run repeatedly.
    for (int round = 0; round < 20; ++round) {
        g_trace.reset();
        // Must follow reset(), which clears signal_node. The reset also lowers the signal left
        // raised by the round before, which would otherwise abort this one at once.
        g_trace.signal_node = s;
        struct ggml_cplan p = ggml_graph_plan(gf, 8);
        std::vector<uint8_t> work(p.work_size);
        p.work_data = work.data();
        p.abort_callback = abort_on_signal;
        ASSERT_EQ(ggml_graph_compute(gf, &p), GGML_EXIT_ABORTED);

        const int init = g_trace.first(m, GGML_TASK_INIT);
        const int comp = g_trace.first(m, GGML_TASK_COMPUTE);
        // Either m never started, or its INIT came first: init 1 with comp 2 passes, init 1 with
        // comp -1 passes, init -1 with comp 1 fails.
        EXPECT_TRUE(comp < 0 || (init >= 0 && init < comp)) << "round " << round;
        EXPECT_TRUE(g_trace.of(a, GGML_TASK_COMPUTE).empty());
    }
}

} // namespace
