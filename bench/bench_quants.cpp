// Throughput of the quantized row functions, in bytes of float data per
// second (the float side: input of quantizers, output of dequantizers).

#include "quants/quants-impl.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace {

// Calls the row functions directly through two generic drivers, one for each direction, without
// building a graph. Quantizers read a shared row of uniform floats; dequantizers read random bytes
// cleaned of infinite and NaN scales, so they need no matching quantizer. Both drivers first make
// sure the lookup tables exist, then time repeated calls on buffers that are reused. The
// registrations pair a function with the type that describes its block layout, and the two must
// agree because the type alone sets the buffer size.
const int k_row = 4096 * 4; // floats per call: a few rows of a mid-size matrix

const std::vector<float> & row() {
    static const std::vector<float> x = [] {
        std::mt19937 rng(1);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        std::vector<float> v(k_row);
        for (float & f : v) f = u(rng);
        return v;
    }();
    return x;
}

// The static initializer runs once per process, however many benchmarks call this. The tables
// filled by the first ggml_init outlast the context, and half-precision scales may be converted
// through them.
void fill_tables() {
    static bool done = [] {
        struct ggml_init_params p = { 1024, NULL, false };
        ggml_free(ggml_init(p));
        return true;
    }();
    (void) done;
}

void bench_quantize(benchmark::State & state, ggml_from_float_t q, enum ggml_type type) {
    fill_tables();
    const std::vector<float> & x = row();
    // Room for exactly k_row values in the target format: for q4_0, 16384 / 32 = 512 blocks of 18
    // bytes, or 9216 bytes. A function that writes a larger block than the type describes would
    // overrun it.
    std::vector<uint8_t> y(ggml_row_size(type, k_row));
    for (auto _ : state) {
        q(x.data(), y.data(), k_row);
        benchmark::DoNotOptimize(y.data());
        // Makes the compiler assume that memory is read and changed, so the stores into y cannot
        // be dropped or moved out of the loop.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t) state.iterations() * k_row * (int64_t) sizeof(float));
}

void bench_dequantize(benchmark::State & state, ggml_to_float_t dq, enum ggml_type type) {
    fill_tables();
    std::vector<uint8_t> blocks(ggml_row_size(type, k_row));
    std::mt19937 rng(2);
    // The fixed seed gives each function of a format the same blocks, so scalar and vector
    // variants decode identical input.
    for (uint8_t & b : blocks) b = (uint8_t) rng();
    // Any byte may be the high half of an fp16 scale: clear an exponent bit
    // wherever it would make one infinite or NaN, so timing is of plain arithmetic.
    const size_t bs = ggml_type_size(type);
    // Every byte is treated alike, since the scale sits at a different offset in each format. For
    // example, 0x7C becomes 0x3C and 0xFF becomes 0xBF; the exponent bits are then no longer all
    // ones. Packed values that match the pattern change too, which is harmless for timing.
    for (size_t i = 0; i < blocks.size(); i += bs) {
        for (size_t j = 0; j < bs; j++) {
            if ((blocks[i + j] & 0x7C) == 0x7C) blocks[i + j] &= 0xBF;
        }
    }
    std::vector<float> y(k_row);
    for (auto _ : state) {
        dq(blocks.data(), y.data(), k_row);
        benchmark::DoNotOptimize(y.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t) state.iterations() * k_row * (int64_t) sizeof(float));
}

// These bring functions declared with a format's own block pointer to the generic signature the
// drivers take; functions passed without them already have it. Being macros, they remain usable
// after the namespace closes.
#define QV_TO_FLOAT(f)   ((ggml_to_float_t) (f))
#define QV_FROM_FLOAT(f) ((ggml_from_float_t) (f))

} // namespace

// The type argument only sizes the output; the function argument decides what is timed. Variants
// of one format share a type, so their rates compare directly.
BENCHMARK_CAPTURE(bench_quantize, q4_0_reference, QV_FROM_FLOAT(quantize_row_q4_0_reference), GGML_TYPE_Q4_0);
BENCHMARK_CAPTURE(bench_quantize, q4_1_reference, QV_FROM_FLOAT(quantize_row_q4_1_reference), GGML_TYPE_Q4_1);
BENCHMARK_CAPTURE(bench_quantize, q5_0_reference, QV_FROM_FLOAT(quantize_row_q5_0_reference), GGML_TYPE_Q5_0);
BENCHMARK_CAPTURE(bench_quantize, q8_0_reference, QV_FROM_FLOAT(quantize_row_q8_0_reference), GGML_TYPE_Q8_0);
BENCHMARK_CAPTURE(bench_quantize, q8_0_fast_scalar, QV_FROM_FLOAT(quantize_row_q8_0_scalar), GGML_TYPE_Q8_0);
BENCHMARK_CAPTURE(bench_quantize, q8_0_fast_avx2, quantize_row_q8_0, GGML_TYPE_Q8_0);
BENCHMARK_CAPTURE(bench_quantize, q8_1_fast_avx2, quantize_row_q8_1, GGML_TYPE_Q8_1);
BENCHMARK_CAPTURE(bench_quantize, q8_K_reference, QV_FROM_FLOAT(quantize_row_q8_K_reference), GGML_TYPE_Q8_K);
BENCHMARK_CAPTURE(bench_quantize, q8_K_avx2, quantize_row_q8_K, GGML_TYPE_Q8_K);

// Here the type also gives the block stride used when the random input is prepared. Rates count
// float output, so they compare across formats despite different block sizes.
BENCHMARK_CAPTURE(bench_dequantize, q4_0_scalar, QV_TO_FLOAT(dequantize_row_q4_0_scalar), GGML_TYPE_Q4_0);
BENCHMARK_CAPTURE(bench_dequantize, q4_0_avx2, QV_TO_FLOAT(dequantize_row_q4_0), GGML_TYPE_Q4_0);
BENCHMARK_CAPTURE(bench_dequantize, q4_1_avx2, QV_TO_FLOAT(dequantize_row_q4_1), GGML_TYPE_Q4_1);
BENCHMARK_CAPTURE(bench_dequantize, q5_0_scalar, QV_TO_FLOAT(dequantize_row_q5_0_scalar), GGML_TYPE_Q5_0);
BENCHMARK_CAPTURE(bench_dequantize, q5_0_avx2, QV_TO_FLOAT(dequantize_row_q5_0), GGML_TYPE_Q5_0);
BENCHMARK_CAPTURE(bench_dequantize, q8_0_scalar, QV_TO_FLOAT(dequantize_row_q8_0_scalar), GGML_TYPE_Q8_0);
BENCHMARK_CAPTURE(bench_dequantize, q8_0_avx2, QV_TO_FLOAT(dequantize_row_q8_0), GGML_TYPE_Q8_0);
BENCHMARK_CAPTURE(bench_dequantize, q2_K_scalar, QV_TO_FLOAT(dequantize_row_q2_K_scalar), GGML_TYPE_Q2_K);
BENCHMARK_CAPTURE(bench_dequantize, q2_K_avx2, QV_TO_FLOAT(dequantize_row_q2_K), GGML_TYPE_Q2_K);
BENCHMARK_CAPTURE(bench_dequantize, q3_K_scalar, QV_TO_FLOAT(dequantize_row_q3_K_scalar), GGML_TYPE_Q3_K);
BENCHMARK_CAPTURE(bench_dequantize, q3_K_avx2, QV_TO_FLOAT(dequantize_row_q3_K), GGML_TYPE_Q3_K);
BENCHMARK_CAPTURE(bench_dequantize, q4_K_scalar, QV_TO_FLOAT(dequantize_row_q4_K_scalar), GGML_TYPE_Q4_K);
BENCHMARK_CAPTURE(bench_dequantize, q4_K_avx2, QV_TO_FLOAT(dequantize_row_q4_K), GGML_TYPE_Q4_K);
BENCHMARK_CAPTURE(bench_dequantize, q5_K_avx2, QV_TO_FLOAT(dequantize_row_q5_K), GGML_TYPE_Q5_K);
BENCHMARK_CAPTURE(bench_dequantize, q6_K_scalar, QV_TO_FLOAT(dequantize_row_q6_K_scalar), GGML_TYPE_Q6_K);
BENCHMARK_CAPTURE(bench_dequantize, q6_K_avx2, QV_TO_FLOAT(dequantize_row_q6_K), GGML_TYPE_Q6_K);
BENCHMARK_CAPTURE(bench_dequantize, iq2_xxs_scalar, QV_TO_FLOAT(dequantize_row_iq2_xxs_scalar), GGML_TYPE_IQ2_XXS);
BENCHMARK_CAPTURE(bench_dequantize, iq2_xxs_avx2, QV_TO_FLOAT(dequantize_row_iq2_xxs), GGML_TYPE_IQ2_XXS);
