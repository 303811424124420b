// Throughput of ggml_quantize_chunk on a 4096 x 4096 matrix of Gaussian
// floats, in megabytes of float input per second (one thread, whole matrix
// per call, as the model quantizer calls it for a tensor).

#include "ggml.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace {

// Every case converts the same 64 MiB of floats, built once on first use by matrix() and then
// shared, so results differ by target type and not by input. bench_chunk prepares the library and
// the output buffer outside the timed loop.
const int k_n = 4096 * 4096;

const std::vector<float> & matrix() {
    static const std::vector<float> x = [] {
        std::mt19937 rng(1);
        std::normal_distribution<float> g(0.0f, 1.0f);
        std::vector<float> v(k_n);
        for (float & f : v) f = g(rng);
        return v;
    }();
    return x;
}

void bench_chunk(benchmark::State & state, enum ggml_type type) {
    // The first ggml_init of a process fills the half-precision lookup tables, which stay valid
    // after the small context is freed. Doing it here keeps that cost out of the first
    // measurement.
    static bool tables = [] {
        struct ggml_init_params p = { 1024, NULL, false };
        ggml_free(ggml_init(p));
        return true;
    }();
    (void) tables;
    const std::vector<float> & x = matrix();
    std::vector<uint8_t> y(ggml_row_size(type, k_n));
    // Adds up over all iterations and is not read; the call just needs somewhere to count.
    int64_t hist[16] = {};
    for (auto _ : state) {
        benchmark::DoNotOptimize(ggml_quantize_chunk(type, x.data(), y.data(), 0, k_n, hist));
        benchmark::ClobberMemory();
    }
    // The 64-bit cast comes first because 32 iterations of 2^26 bytes already exceed an int.
    state.SetBytesProcessed((int64_t) state.iterations() * k_n * (int64_t) sizeof(float));
}

} // namespace

BENCHMARK_CAPTURE(bench_chunk, f16,  GGML_TYPE_F16)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bench_chunk, q4_0, GGML_TYPE_Q4_0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bench_chunk, q4_1, GGML_TYPE_Q4_1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bench_chunk, q5_0, GGML_TYPE_Q5_0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bench_chunk, q5_1, GGML_TYPE_Q5_1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bench_chunk, q8_0, GGML_TYPE_Q8_0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bench_chunk, q2_K, GGML_TYPE_Q2_K)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bench_chunk, q3_K, GGML_TYPE_Q3_K)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bench_chunk, q4_K, GGML_TYPE_Q4_K)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bench_chunk, q5_K, GGML_TYPE_Q5_K)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bench_chunk, q6_K, GGML_TYPE_Q6_K)->Unit(benchmark::kMillisecond);
