// Matrix products of the second-generation library on the CPU.
//
// MatVec/<type>: 4096 x 4096 weights times one activation row; reports the
// weight bytes read per second and their ratio to a plain all-core read of a
// buffer of the same size, and to a balanced one.
//
// MatMat/<type>: 4096 x 4096 weights times 512 activation rows; reports
// GFLOP/s (2·M·N·K per product) and, when the benchmark was built with
// OpenBLAS, the ratio to cblas_sgemm on the same shape.
//
// Block types run in the layout their name gives (_old: the older layout).
// Every pass of a product is followed by one pass of its reference; the
// figures are medians, the ratio the median of the pairs' ratios.

#include "ggml_v2-impl.h"
#include "bench-memory.h"
#include "bench-sgemm.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <string.h>
#include <string>
#include <vector>

namespace {

const int64_t kM = 4096, kK = 4096, kN = 512;
const double kFlop = 2.0 * (double) kM * (double) kN * (double) kK;

// Random data with small finite scales (the block types of this generation
// keep a float scale first, or a half one for q4_2 and q5_x).
void fill_random(struct ggml_v2_tensor * t, uint64_t seed) {
    uint64_t s = seed * 0x9E3779B97F4A7C15ull + 1;
    auto next = [&s] {
        s ^= s << 13; s ^= s >> 7; s ^= s << 17;
        return s;
    };
    const size_t n = ggml_v2_nbytes(t);
    uint8_t * p = (uint8_t *) t->data;
    if (t->type == GGML_V2_TYPE_F32) {
        float * f = (float *) p;
        for (size_t i = 0; i < n / 4; i++) f[i] = (float) (int) (next() & 0xFFFF) / 32768.0f - 1.0f;
        return;
    }
    if (t->type == GGML_V2_TYPE_F16) {
        ggml_v2_fp16_t * h = (ggml_v2_fp16_t *) p;
        for (size_t i = 0; i < n / 2; i++) h[i] = ggml_v2_fp32_to_fp16((float) (int) (next() & 0xFFFF) / 32768.0f - 1.0f);
        return;
    }
    for (size_t i = 0; i + 8 <= n; i += 8) {
        const uint64_t v = next();
        memcpy(p + i, &v, 8);
    }
    const size_t bs = ggml_v2_type_size(t->type);
    const float scale = 0.01f;
    for (size_t b = 0; b + bs <= n; b += bs) memcpy(p + b, &scale, sizeof(scale)); // q4_0, q8_0: float d
}

// A product node with its own context and graph.
struct Product {
    struct ggml_v2_context * ctx = nullptr;
    struct ggml_v2_tensor * w = nullptr;
    struct ggml_v2_cgraph gf = {};

    Product(enum ggml_v2_type type, int64_t k, int64_t m, int64_t n) {
        const size_t wbytes = (size_t) (k / ggml_v2_blck_size(type)) * ggml_v2_type_size(type) * (size_t) m;
        struct ggml_v2_init_params p = { wbytes + (size_t) (k * n + m * n) * sizeof(float) * 2 + (64u << 20), NULL, false };
        ctx = ggml_v2_init(p);
        w = ggml_v2_new_tensor_2d(ctx, type, k, m);
        struct ggml_v2_tensor * x = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, k, n);
        fill_random(w, 1);
        fill_random(x, 2);
        gf = ggml_v2_build_forward(ggml_v2_mul_mat(ctx, w, x));
        gf.n_threads = bench::n_threads();
    }
    ~Product() { ggml_v2_free(ctx); }
    void run() { ggml_v2_graph_compute(ctx, &gf); }

    double seconds() {
        const auto t0 = std::chrono::steady_clock::now();
        run();
        return bench::seconds_since(t0);
    }
};

struct Case {
    enum ggml_v2_type type;
    bool unshuffled;
};

void BM_MatVec(benchmark::State & state, Case c) {
    SetQuantsUnshuffled(c.unshuffled);
    Product prod(c.type, kK, kM, 1);
    const size_t wbytes = ggml_v2_nbytes(prod.w);
    bench::paired_read ref(wbytes, bench::n_threads());
    prod.run();
    for (auto _ : state) {
        const double t = prod.seconds();
        state.SetIterationTime(t);
        ref.add(t);
    }
    state.SetBytesProcessed((int64_t) state.iterations() * (int64_t) wbytes);
    state.counters["weight_MiB"] = (double) wbytes / (1 << 20);
    state.counters["weight_GBps"] = (double) wbytes / ref.plain.median_kernel() / 1e9;
    state.counters["read_GBps"] = (double) wbytes / ref.plain.median_reference() / 1e9;
    state.counters["ratio_to_read"] = ref.plain.median_ratio();
    state.counters["balanced_read_GBps"] = (double) wbytes / ref.balanced.median_reference() / 1e9;
    state.counters["ratio_to_balanced"] = ref.balanced.median_ratio();
}

void BM_MatMat(benchmark::State & state, Case c) {
    SetQuantsUnshuffled(c.unshuffled);
    Product prod(c.type, kK, kM, kN);
    bench::paired_times times;
    prod.run();
#ifdef QV_HAVE_OPENBLAS
    bench::sgemm_seconds(kM, kK, kN);
#endif
    for (auto _ : state) {
        const double t = prod.seconds();
        state.SetIterationTime(t);
#ifdef QV_HAVE_OPENBLAS
        times.add(t, bench::sgemm_seconds(kM, kK, kN));
#else
        times.add(t, t);
#endif
    }
    state.counters["GFLOPs"] = kFlop / times.median_kernel() / 1e9;
#ifdef QV_HAVE_OPENBLAS
    state.counters["sgemm_GFLOPs"] = kFlop / times.median_reference() / 1e9;
    state.counters["ratio_to_sgemm"] = times.median_ratio();
#endif
}

const bool registered = [] {
    struct ggml_v2_init_params p = { 1024, NULL, false };
    ggml_v2_free(ggml_v2_init(p)); // the half-precision tables
    const std::pair<const char *, Case> vec_types[] = {
        { "q4_0", { GGML_V2_TYPE_Q4_0, true } }, { "q4_0_old", { GGML_V2_TYPE_Q4_0, false } },
        { "q8_0", { GGML_V2_TYPE_Q8_0, true } }, { "f16", { GGML_V2_TYPE_F16, true } },
    };
    for (const auto & t : vec_types) {
        benchmark::RegisterBenchmark((std::string("MatVec/") + t.first).c_str(), BM_MatVec, t.second)
            ->Unit(benchmark::kMillisecond)->UseManualTime();
    }
    const std::pair<const char *, Case> mat_types[] = {
        { "f32", { GGML_V2_TYPE_F32, true } }, { "f16", { GGML_V2_TYPE_F16, true } },
        { "q4_0", { GGML_V2_TYPE_Q4_0, true } }, { "q4_0_old", { GGML_V2_TYPE_Q4_0, false } },
        { "q8_0", { GGML_V2_TYPE_Q8_0, true } },
    };
    for (const auto & t : mat_types) {
        benchmark::RegisterBenchmark((std::string("MatMat/") + t.first).c_str(), BM_MatMat, t.second)
            ->Unit(benchmark::kMillisecond)->UseManualTime();
    }
    return true;
}();

} // namespace
