// Executor overhead: a 500-node graph of small element-wise ops (alternating
// single-task and shared nodes), reported as time per node.

#include "ggml.h"

#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

static void BM_ExecutorSmallNodes(benchmark::State & state) {
    const int n_threads = (int) state.range(0);
    const int n_nodes = 500;

    struct ggml_init_params ip = { 64u << 20, NULL, false };
    struct ggml_context * ctx = ggml_init(ip);

    struct ggml_tensor * x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 16);
    float * d = (float *) x->data;
    for (int i = 0; i < 64*16; ++i) d[i] = 1.0f + 1e-3f*i;

    struct ggml_tensor * cur = x;
    for (int i = 0; i < n_nodes; ++i) {
        switch (i % 4) {
            case 0: cur = ggml_add(ctx, cur, x); break;  // shared
            case 1: cur = ggml_sub(ctx, cur, x); break;  // single task
            case 2: cur = ggml_mul(ctx, cur, x); break;  // shared
            case 3: cur = ggml_abs(ctx, cur);    break;  // single task
        }
    }
    struct ggml_cgraph * gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, cur);

    struct ggml_cplan plan = ggml_graph_plan(gf, n_threads);
    std::vector<uint8_t> work(plan.work_size);
    plan.work_data = work.data();

    for (auto _ : state) {
        ggml_graph_compute(gf, &plan);
    }
    // seconds per node (printed with an SI prefix: "u" is microseconds)
    state.counters["per_node"] = benchmark::Counter(
        (double) gf->n_nodes*state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);

    ggml_free(ctx);
}

static void executor_thread_counts(benchmark::internal::Benchmark * b) {
    const int all = (int) std::thread::hardware_concurrency();
    b->Arg(1)->Arg(4);
    if (all > 8) {
        b->Arg(all/2); // all threads only pay off on an otherwise idle machine
    }
    if (all > 4) {
        b->Arg(all);
    }
}

BENCHMARK(BM_ExecutorSmallNodes)->Apply(executor_thread_counts)->UseRealTime()->Unit(benchmark::kMicrosecond);
