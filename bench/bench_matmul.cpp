// MatVec/<type>: one activation row against 1 GiB of weights, far more than
// the last-level cache and enough that starting the call's threads (some
// hundred microseconds on a virtual machine) is a small part of a pass;
// reports the weight bytes read per second and their ratio to a plain
// all-core read of a buffer of the same size, and to a balanced one.
//
// MatMat/<type>: 4096 x 4096 weights times 512 activation rows; reports
// GFLOP/s (2·M·N·K per product) and, when the benchmark was built with
// OpenBLAS, the ratio to cblas_sgemm on the same shape.
//
// Every pass of a product is followed by one pass of its reference; the
// figures are medians, the ratio the median of the pairs' ratios.

#include "ggml-impl.h"
#include "bench-memory.h"
#include "bench-sgemm.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <stdlib.h>
#include <string.h>
#include <thread>
#include <vector>

namespace {

// Byte offsets of the half-float fields of each block type.
std::vector<size_t> fp16_offsets(ggml_type type) {
    switch (type) {
        case GGML_TYPE_Q4_0: case GGML_TYPE_Q5_0: case GGML_TYPE_Q8_0: case GGML_TYPE_IQ2_XXS: return { 0 };
        case GGML_TYPE_Q4_1: case GGML_TYPE_Q5_1: case GGML_TYPE_Q4_K: case GGML_TYPE_Q5_K: return { 0, 2 };
        case GGML_TYPE_Q2_K: return { 80, 82 };
        case GGML_TYPE_Q3_K: return { 108 };
        case GGML_TYPE_Q6_K: return { 208 };
        default: return {};
    }
}

// Random data of any type with small finite scales (no NaN or denormal slows
// the float steps down); the values themselves do not matter for timing.
void fill_random(struct ggml_tensor * t, uint64_t seed) {
    uint64_t s = seed * 0x9E3779B97F4A7C15ull + 1;
    const size_t n = ggml_nbytes(t);
    uint8_t * p = (uint8_t *) t->data;
    if (t->type == GGML_TYPE_F32) {
        float * f = (float *) p;
        for (size_t i = 0; i < n / 4; i++) {
            s ^= s << 13; s ^= s >> 7; s ^= s << 17;
            f[i] = (float) (int) (s & 0xFFFF) / 32768.0f - 1.0f;
        }
        return;
    }
    if (t->type == GGML_TYPE_F16) {
        ggml_fp16_t * h = (ggml_fp16_t *) p;
        for (size_t i = 0; i < n / 2; i++) {
            s ^= s << 13; s ^= s >> 7; s ^= s << 17;
            h[i] = ggml_fp32_to_fp16((float) (int) (s & 0xFFFF) / 32768.0f - 1.0f);
        }
        return;
    }
    for (size_t i = 0; i + 8 <= n; i += 8) {
        s ^= s << 13; s ^= s >> 7; s ^= s << 17;
        memcpy(p + i, &s, 8);
    }
    const size_t bs = ggml_type_size(t->type);
    const ggml_fp16_t scale = ggml_fp32_to_fp16(0.01f);
    for (size_t b = 0; b + bs <= n; b += bs) {
        for (size_t off : fp16_offsets(t->type)) memcpy(p + b + off, &scale, 2);
    }
}

// ---------------------------------------------------------------------------
// A product node with its own context, plan and work buffer.

struct Product {
    struct ggml_context * ctx = nullptr;
    struct ggml_cgraph * gf = nullptr;
    struct ggml_tensor * w = nullptr;
    struct ggml_cplan plan = {};
    std::vector<uint8_t> work;

    Product(ggml_type type, int64_t k, int64_t m, int64_t n) {
        const size_t wbytes = ggml_row_size(type, k) * (size_t) m;
        struct ggml_init_params p = { wbytes + (size_t) (k * n + m * n) * sizeof(float) + (64u << 20), NULL, false };
        ctx = ggml_init(p);
        w = ggml_new_tensor_2d(ctx, type, k, m);
        struct ggml_tensor * x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, k, n);
        fill_random(w, 1);
        fill_random(x, 2);
        struct ggml_tensor * y = ggml_mul_mat(ctx, w, x);
        gf = ggml_new_graph(ctx);
        ggml_build_forward_expand(gf, y);
        plan = ggml_graph_plan(gf, bench::n_threads());
        work.resize(plan.work_size);
        plan.work_data = work.empty() ? NULL : work.data();
    }
    ~Product() { ggml_free(ctx); }
    void run() { ggml_graph_compute(gf, &plan); }

    // One timed pass.
    double seconds() {
        const auto t0 = std::chrono::steady_clock::now();
        run();
        return bench::seconds_since(t0);
    }
};

void BM_MatVec(benchmark::State & state, ggml_type type) {
    const int64_t k = 4096;
    const int64_t m = ((int64_t) (1u << 30) / (int64_t) ggml_row_size(type, k) + 1023) & ~(int64_t) 1023;
    Product prod(type, k, m, 1);
    const size_t wbytes = ggml_nbytes(prod.w);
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

const int64_t kM = 4096, kK = 4096, kN = 512;
const double kFlop = 2.0 * (double) kM * (double) kN * (double) kK;

void BM_MatMat(benchmark::State & state, ggml_type type) {
    Product prod(type, kK, kM, kN);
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

void fill_tables() {
    struct ggml_init_params p = { 1024, NULL, false };
    ggml_free(ggml_init(p));
}

const bool registered = [] {
    fill_tables();
    const std::pair<const char *, ggml_type> vec_types[] = {
        { "q4_0", GGML_TYPE_Q4_0 }, { "q8_0", GGML_TYPE_Q8_0 }, { "q4_K", GGML_TYPE_Q4_K },
        { "q6_K", GGML_TYPE_Q6_K }, { "f16", GGML_TYPE_F16 },
    };
    for (const auto & t : vec_types) {
        benchmark::RegisterBenchmark((std::string("MatVec/") + t.first).c_str(), BM_MatVec, t.second)
            ->Unit(benchmark::kMillisecond)->UseManualTime();
    }
    const std::pair<const char *, ggml_type> mat_types[] = {
        { "f32", GGML_TYPE_F32 }, { "f16", GGML_TYPE_F16 }, { "q4_0", GGML_TYPE_Q4_0 },
        { "q8_0", GGML_TYPE_Q8_0 }, { "q4_K", GGML_TYPE_Q4_K },
    };
    for (const auto & t : mat_types) {
        benchmark::RegisterBenchmark((std::string("MatMat/") + t.first).c_str(), BM_MatMat, t.second)
            ->Unit(benchmark::kMillisecond)->UseManualTime();
    }
    return true;
}();

} // namespace
