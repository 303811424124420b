// Throughput of ADD, MUL and CPY kernels in bytes moved per second (inputs read
// plus output written), on a 4096 x 1024 F32 tensor.

#include "ggml.h"

#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

// Times one ggml operation per benchmark run and reports bytes moved per second. Each registration
// at the end of the file picks an operation, and elementwise_thread_counts supplies the thread
// counts that BM_Elementwise reads as its range argument. The graph and its plan are built once
// before the timed loop, so an iteration covers only ggml_graph_compute.
enum bench_op { BENCH_ADD, BENCH_MUL, BENCH_CPY_F16, BENCH_CPY_F32_TRANSPOSED };

static void BM_Elementwise(benchmark::State & state, bench_op op) {
    const int n_threads = (int) state.range(0);
    const int64_t ne0 = 4096, ne1 = 1024;

    // Room for four F32 tensors of 16 MiB each, plus 1 MiB for tensor headers and the graph. No
    // case allocates more than three, since the transpose and the copy result are views.
    struct ggml_init_params ip = { (size_t) 4*ne0*ne1*sizeof(float) + (1u << 20), NULL, false };
    struct ggml_context * ctx = ggml_init(ip);

    struct ggml_tensor * a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, ne0, ne1);
    struct ggml_tensor * b = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, ne0, ne1);
    float * da = (float *) a->data;
    float * db = (float *) b->data;
    for (int64_t i = 0; i < ne0*ne1; ++i) { da[i] = 0.5f + (i % 97)*0.01f; db[i] = 1.0f + (i % 13)*0.1f; }

    struct ggml_tensor * out = NULL;
    size_t bytes = 0;
    switch (op) {
        case BENCH_ADD:
            out = ggml_add(ctx, a, b);
            bytes = 3*ggml_nbytes(a);
            break;
        case BENCH_MUL:
            out = ggml_mul(ctx, a, b);
            bytes = 3*ggml_nbytes(a);
            break;
        case BENCH_CPY_F16:
            out = ggml_cpy(ctx, a, ggml_new_tensor_2d(ctx, GGML_TYPE_F16, ne0, ne1));
            // The result is a view of the F16 destination, so this counts 16 MiB read plus 8 MiB
            // written.
            bytes = ggml_nbytes(a) + ggml_nbytes(out);
            break;
        case BENCH_CPY_F32_TRANSPOSED: // a strided source: element by element
            // The transposed view is 1024 x 4096, so the destination swaps its dimensions to
            // match.
            out = ggml_cpy(ctx, ggml_transpose(ctx, a), ggml_new_tensor_2d(ctx, GGML_TYPE_F32, ne1, ne0));
            bytes = 2*ggml_nbytes(a);
            break;
    }
    struct ggml_cgraph * gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, out);
    struct ggml_cplan plan = ggml_graph_plan(gf, n_threads);
    // The buffer must outlive the loop, because the plan keeps only a pointer to it.
    std::vector<uint8_t> work(plan.work_size);
    plan.work_data = work.data();

    for (auto _ : state) {
        ggml_graph_compute(gf, &plan);
    }
    state.SetBytesProcessed((int64_t) state.iterations()*(int64_t) bytes);
    ggml_free(ctx);
}

static void elementwise_thread_counts(benchmark::internal::Benchmark * b) {
    // This may be 0 when the count is unknown; then only 1 and 4 threads run.
    const int all = (int) std::thread::hardware_concurrency();
    b->Arg(1)->Arg(4);
    if (all > 4) {
        b->Arg(all);
    }
}

// Wall time is used because CPU time would by default cover only the calling thread, not ggml's
// workers.
BENCHMARK_CAPTURE(BM_Elementwise, add_f32, BENCH_ADD)->Apply(elementwise_thread_counts)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Elementwise, mul_f32, BENCH_MUL)->Apply(elementwise_thread_counts)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Elementwise, cpy_f32_f16, BENCH_CPY_F16)->Apply(elementwise_thread_counts)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Elementwise, cpy_f32_transposed, BENCH_CPY_F32_TRANSPOSED)->Apply(elementwise_thread_counts)->UseRealTime()->Unit(benchmark::kMillisecond);
