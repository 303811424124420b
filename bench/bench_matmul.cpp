// Matrix products at all cores.
//
// MatVec/<type>: one activation row against weights larger than the last-level
// cache; reports the weight bytes read per second and their ratio to a plain
// all-core read of a buffer of the same size.
//
// MatMat/<type>: 4096 x 4096 weights times 512 activation rows; reports
// GFLOP/s (2·M·N·K per product) and, when the benchmark was built with
// OpenBLAS, the ratio to cblas_sgemm on the same shape.
//
// Each reference is measured right before and right after the benchmark's own
// loop, the better figure kept.

#include "ggml-impl.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <stdlib.h>
#include <string.h>
#include <thread>
#include <vector>

#ifdef QV_HAVE_OPENBLAS
#include <cblas.h>
#endif

namespace {

// All cores, unless QV_BENCH_THREADS says otherwise.
int n_threads() {
    if (const char * e = getenv("QV_BENCH_THREADS")) {
        if (atoi(e) > 0) return atoi(e);
    }
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? (int) n : 4;
}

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
// The reference: every core reads its share of one buffer once.

double all_core_read_seconds(const uint8_t * buf, size_t n, int nth) {
    std::vector<std::thread> threads;
    std::atomic<uint64_t> sink{0};
    const auto t0 = std::chrono::steady_clock::now();
    for (int t = 0; t < nth; t++) {
        threads.emplace_back([&, t] {
            const size_t chunk = (n / nth) & ~(size_t) 127;
            const uint8_t * p = buf + chunk * t;
            const size_t len = t == nth - 1 ? n - chunk * t : chunk;
            __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
            size_t i = 0;
            for (; i + 128 <= len; i += 128) {
                a0 = _mm256_add_epi64(a0, _mm256_loadu_si256((const __m256i *) (p + i)));
                a1 = _mm256_add_epi64(a1, _mm256_loadu_si256((const __m256i *) (p + i + 32)));
                a2 = _mm256_add_epi64(a2, _mm256_loadu_si256((const __m256i *) (p + i + 64)));
                a3 = _mm256_add_epi64(a3, _mm256_loadu_si256((const __m256i *) (p + i + 96)));
            }
            const __m256i a = _mm256_add_epi64(_mm256_add_epi64(a0, a1), _mm256_add_epi64(a2, a3));
            uint64_t v[4];
            _mm256_storeu_si256((__m256i *) v, a);
            sink += v[0] + v[1] + v[2] + v[3];
        });
    }
    for (auto & th : threads) th.join();
    const auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(sink.load());
    return std::chrono::duration<double>(t1 - t0).count();
}

// Best of several passes. The host's speed drifts, so each benchmark measures
// its reference right before and right after its own loop and keeps the
// better figure: the ratio compares like with like and never flatters.
double all_core_read_bytes_per_second(size_t n) {
    static std::vector<uint8_t> buf;
    if (buf.size() < n) buf.assign(n, 1);
    double best = 1e30;
    for (int rep = 0; rep < 5; rep++) best = std::min(best, all_core_read_seconds(buf.data(), n, n_threads()));
    return (double) n / best;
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
        plan = ggml_graph_plan(gf, n_threads());
        work.resize(plan.work_size);
        plan.work_data = work.empty() ? NULL : work.data();
    }
    ~Product() { ggml_free(ctx); }
    void run() { ggml_graph_compute(gf, &plan); }
};

void BM_MatVec(benchmark::State & state, ggml_type type) {
    const int64_t k = 4096;
    // at least 256 MiB of weights
    const int64_t m = ((int64_t) (256u << 20) / (int64_t) ggml_row_size(type, k) + 1023) & ~(int64_t) 1023;
    Product prod(type, k, m, 1);
    const size_t wbytes = ggml_nbytes(prod.w);
    const double read_before = all_core_read_bytes_per_second(wbytes);
    prod.run();
    for (auto _ : state) {
        prod.run();
    }
    const double read_bw = std::max(read_before, all_core_read_bytes_per_second(wbytes));
    state.SetBytesProcessed((int64_t) state.iterations() * (int64_t) wbytes);
    state.counters["weight_MiB"] = (double) wbytes / (1 << 20);
    state.counters["read_GBps"] = read_bw / 1e9;
    state.counters["weight_GBps"] = benchmark::Counter((double) wbytes, benchmark::Counter::kIsIterationInvariantRate, benchmark::Counter::kIs1000);
    state.counters["ratio_to_read"] = benchmark::Counter((double) wbytes / read_bw, benchmark::Counter::kIsIterationInvariantRate);
}

const int64_t kM = 4096, kK = 4096, kN = 512;
const double kFlop = 2.0 * (double) kM * (double) kN * (double) kK;

#ifdef QV_HAVE_OPENBLAS
// Seconds of one cblas_sgemm on the same shape, best of several.
double sgemm_seconds() {
    static std::vector<float> a, b, c;
    if (a.empty()) {
        a.resize((size_t) kM * kK);
        b.resize((size_t) kN * kK);
        c.resize((size_t) kN * kM);
        std::mt19937 rng(3);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        for (float & v : a) v = u(rng);
        for (float & v : b) v = u(rng);
    }
    double best = 1e30;
    for (int rep = 0; rep < 5; rep++) {
        const auto t0 = std::chrono::steady_clock::now();
        // C (N x M) = B (N x K) · A^T, A the M x K weights
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, (int) kN, (int) kM, (int) kK,
                    1.0f, b.data(), (int) kK, a.data(), (int) kK, 0.0f, c.data(), (int) kM);
        const auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
    }
    return best;
}

void BM_Sgemm(benchmark::State & state) {
    const double secs = sgemm_seconds();
    for (auto _ : state) {
        benchmark::DoNotOptimize(secs);
    }
    state.counters["GFLOPs"] = kFlop / secs / 1e9;
}
#endif

void BM_MatMat(benchmark::State & state, ggml_type type) {
    Product prod(type, kK, kM, kN);
#ifdef QV_HAVE_OPENBLAS
    const double sgemm_before = sgemm_seconds();
#endif
    prod.run();
    for (auto _ : state) {
        prod.run();
    }
    state.counters["GFLOPs"] = benchmark::Counter(kFlop / 1e9, benchmark::Counter::kIsIterationInvariantRate);
#ifdef QV_HAVE_OPENBLAS
    const double sgemm = std::min(sgemm_before, sgemm_seconds());
    state.counters["sgemm_GFLOPs"] = kFlop / sgemm / 1e9;
    state.counters["ratio_to_sgemm"] = benchmark::Counter(sgemm, benchmark::Counter::kIsIterationInvariantRate);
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
            ->Unit(benchmark::kMillisecond)->UseRealTime();
    }
#ifdef QV_HAVE_OPENBLAS
    benchmark::RegisterBenchmark("MatMat/openblas_sgemm", BM_Sgemm)->Iterations(1);
#endif
    const std::pair<const char *, ggml_type> mat_types[] = {
        { "f32", GGML_TYPE_F32 }, { "f16", GGML_TYPE_F16 }, { "q4_0", GGML_TYPE_Q4_0 },
        { "q8_0", GGML_TYPE_Q8_0 }, { "q4_K", GGML_TYPE_Q4_K },
    };
    for (const auto & t : mat_types) {
        benchmark::RegisterBenchmark((std::string("MatMat/") + t.first).c_str(), BM_MatMat, t.second)
            ->Unit(benchmark::kMillisecond)->UseRealTime();
    }
    return true;
}();

} // namespace
