// The first-generation tensor library's Q4_0 matrix x vector product: one
// activation row against 1 GiB of 4-bit weights, through the library's own
// executor (which starts its threads for every computation), on one thread and
// on all. Reports the weight bytes read per second beside a plain and a
// balanced all-core read of a buffer of the same size, timed right after each
// pass; the figures are medians, the ratios the medians of the pairs' ratios.

#include "ggml_v1-impl.h"
#include "bench-memory.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string.h>

namespace {

struct V1Product {
    struct ggml_v1_context * ctx = nullptr;
    struct ggml_v1_tensor * w = nullptr;
    std::unique_ptr<struct ggml_v1_cgraph> gf{ new struct ggml_v1_cgraph() };

    V1Product(int k, int m, int n_threads) {
        const size_t wbytes = (size_t) k*m*20/32;
        struct ggml_v1_init_params p = { wbytes + ((size_t) 8 << 20), NULL };
        ctx = ggml_v1_init(p);
        w = ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_Q4_0, k, m);

        // random nibbles and modest finite scales: no denormals, no NaN
        uint64_t s = 0x9E3779B97F4A7C15ull;
        uint8_t * data = (uint8_t *) w->data;
        for (size_t i = 0; i + 8 <= wbytes; i += 8) {
            s ^= s << 13; s ^= s >> 7; s ^= s << 17;
            memcpy(data + i, &s, 8);
        }
        const int nb = k/32;
        for (int r = 0; r < m; ++r) {
            float * d = (float *) (data + (size_t) r*w->nb[1]);
            for (int b = 0; b < nb; ++b) d[b] = 0.001f*(float) ((r + b) % 17 + 1);
        }

        struct ggml_v1_tensor * x = ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F32, k, 1);
        for (int i = 0; i < k; ++i) ((float *) x->data)[i] = (float) ((i % 13) - 6)*0.1f;
        ggml_v1_build_forward_expand(gf.get(), ggml_v1_mul_mat(ctx, w, x));
        gf->n_threads = n_threads;
    }
    ~V1Product() { ggml_v1_free(ctx); }

    double seconds() {
        const auto t0 = std::chrono::steady_clock::now();
        ggml_v1_graph_compute(ctx, gf.get());
        return bench::seconds_since(t0);
    }
};

void BM_V1_Q4_0_MatVec(benchmark::State & state) {
    const int n_threads = state.range(0) == 0 ? bench::n_threads() : (int) state.range(0);
    const int k = 4096;
    const int m = (int) ((((size_t) 1 << 30)/((size_t) k*20/32) + 1023) & ~(size_t) 1023);
    V1Product prod(k, m, n_threads);
    const size_t wbytes = ggml_v1_nbytes(prod.w);
    bench::paired_read ref(wbytes, bench::n_threads());
    prod.seconds(); // makes the work tensor and touches every page
    for (auto _ : state) {
        const double t = prod.seconds();
        state.SetIterationTime(t);
        ref.add(t);
    }
    state.SetBytesProcessed((int64_t) state.iterations() * (int64_t) wbytes);
    state.counters["threads"] = n_threads;
    state.counters["weight_MiB"] = (double) wbytes / (1 << 20);
    state.counters["weight_GBps"] = (double) wbytes / ref.plain.median_kernel() / 1e9;
    state.counters["read_GBps"] = (double) wbytes / ref.plain.median_reference() / 1e9;
    state.counters["ratio_to_read"] = ref.plain.median_ratio();
    state.counters["balanced_read_GBps"] = (double) wbytes / ref.balanced.median_reference() / 1e9;
    state.counters["ratio_to_balanced"] = ref.balanced.median_ratio();
}

// 1 thread, then all cores (0)
BENCHMARK(BM_V1_Q4_0_MatVec)->Arg(1)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace
