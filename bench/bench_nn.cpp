// Throughput of the transformer kernels SOFT_MAX, RMS_NORM and ROPE on the
// shapes of a 4096-wide model (32 heads of 128) for one token and for a
// 512-token batch, in bytes moved per second (inputs read plus output written).
//   RMS_NORM: [4096, T]
//   ROPE:     [128, 32, T], all 128 dimensions rotated, normal layout
//   SOFT_MAX: [512, T, 32] attention scores with a [512, T] mask and a scale

#include "ggml.h"

#include <benchmark/benchmark.h>

#include <math.h>
#include <thread>
#include <vector>

// Times a single ggml operator at a time through the graph interface. The registrations at the end
// choose the operator, nn_shapes supplies token and thread counts, and BM_Nn builds the inputs,
// graph and plan before the timed loop, so that only graph computation is measured. The context
// owns the tensors and the graph, while the plan borrows its scratch memory from a local vector,
// so both have to outlive the loop.
enum bench_nn_op { BENCH_SOFT_MAX, BENCH_RMS_NORM, BENCH_ROPE };

static void BM_Nn(benchmark::State & state, bench_nn_op op) {
    const int n_tokens  = (int) state.range(0);
    const int n_threads = (int) state.range(1);
    const int64_t n_embd = 4096, n_head = 32, head_dim = 128, n_kv = 512;

    // Soft_max needs the most room: at 512 tokens its scores and its result take 32 MiB each and
    // the mask 1 MiB, against 128 + 32 + 4 MiB reserved here. A ggml context does not grow, so
    // larger shapes must still fit this sum.
    struct ggml_init_params ip = { (size_t) 4*n_kv*n_tokens*n_head*sizeof(float) + (size_t) 4*n_embd*n_tokens*sizeof(float) + (4u << 20),
                                   NULL, false };
    struct ggml_context * ctx = ggml_init(ip);

    struct ggml_tensor * out = NULL;
    size_t bytes = 0;
    switch (op) {
        case BENCH_RMS_NORM: {
            struct ggml_tensor * x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_embd, n_tokens);
            float * d = (float *) x->data;
            for (int64_t i = 0; i < ggml_nelements(x); ++i) d[i] = 0.25f + (i % 101)*0.01f;
            out = ggml_rms_norm(ctx, x, 1e-5f);
            // The result has the shape of the input, hence twice the input's size.
            bytes = 2*ggml_nbytes(x);
        } break;
        case BENCH_ROPE: {
            struct ggml_tensor * x = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, head_dim, n_head, n_tokens);
            float * d = (float *) x->data;
            for (int64_t i = 0; i < ggml_nelements(x); ++i) d[i] = 0.5f - (i % 89)*0.01f;
            struct ggml_tensor * pos = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_tokens);
            for (int i = 0; i < n_tokens; ++i) ((int32_t *) pos->data)[i] = 100 + i;
            out = ggml_rope_custom(ctx, x, pos, (int) head_dim, 0, 0, 4096, 10000.0f, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
            bytes = 2*ggml_nbytes(x) + ggml_nbytes(pos);
        } break;
        case BENCH_SOFT_MAX: {
            struct ggml_tensor * kq = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, n_kv, n_tokens, n_head);
            float * d = (float *) kq->data;
            for (int64_t i = 0; i < ggml_nelements(kq); ++i) d[i] = (float) ((i*7919) % 2000)*0.01f - 10.0f;
            struct ggml_tensor * mask = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_kv, n_tokens);
            float * m = (float *) mask->data;
            // Causal mask aligned to the end of the 512 slots: one token sees all of them (k <=
            // 511), while in a batch of 512 row t sees only slots 0 to t.
            for (int64_t t = 0; t < n_tokens; ++t)
                for (int64_t k = 0; k < n_kv; ++k) m[t*n_kv + k] = k <= n_kv - n_tokens + t ? 0.0f : -INFINITY;
            out = ggml_soft_max_ext(ctx, kq, mask, 1.0f/sqrtf((float) head_dim));
            // The mask counts once, although all 32 heads share it.
            bytes = 2*ggml_nbytes(kq) + ggml_nbytes(mask);
        } break;
    }

    struct ggml_cgraph * gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, out);
    struct ggml_cplan plan = ggml_graph_plan(gf, n_threads);
    std::vector<uint8_t> work(plan.work_size);
    plan.work_data = work.empty() ? NULL : work.data();

    for (auto _ : state) {
        ggml_graph_compute(gf, &plan);
    }
    state.SetBytesProcessed((int64_t) state.iterations()*(int64_t) bytes);
    ggml_free(ctx);
}

static void nn_shapes(benchmark::internal::Benchmark * b) {
    // May be 0 when the count is unknown; then, as on machines with up to 4 threads, only the 1
    // and 4 thread cases run.
    const int all = (int) std::thread::hardware_concurrency();
    for (int n_tokens : { 1, 512 }) {
        b->Args({ n_tokens, 1 })->Args({ n_tokens, 4 });
        if (all > 4) {
            b->Args({ n_tokens, all });
        }
    }
    b->ArgNames({ "tokens", "threads" });
}

// Wall time is needed because the work is spread over threads that the caller's CPU time would not
// include.
BENCHMARK_CAPTURE(BM_Nn, soft_max, BENCH_SOFT_MAX)->Apply(nn_shapes)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Nn, rms_norm, BENCH_RMS_NORM)->Apply(nn_shapes)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Nn, rope,     BENCH_ROPE)->Apply(nn_shapes)->UseRealTime()->Unit(benchmark::kMicrosecond);
