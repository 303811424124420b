// Throughput of the second-generation block formats beside the current
// library's nearest format, one thread: dequantize in bytes of float output
// per second, dot products in bytes of both block rows read per second.

#include "quants/quants-impl.h"
#include "ggml_v2-quants-impl.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace {

// Puts both libraries behind a single Format record, so the same two drivers can time either one.
// The constants below bind each format's functions to its buffer sizes; bench_dequantize and
// bench_vec_dot quantize their input with the record's own functions and then time one call per
// iteration. The functions and sizes in a record must describe the same block layout, because the
// drivers pass untyped bytes between them.
const int k_row = 4096 * 4; // values per call

// Caches two rows by the parity of the seed: 1 uses slot 1 and 2 uses slot 0. Another seed of the
// same parity would return the row already stored, so a third distinct row needs a larger array. A
// filled slot is not resized again, which keeps returned references valid.
const std::vector<float> & row(uint32_t seed) {
    static std::vector<float> rows[2];
    std::vector<float> & x = rows[seed & 1];
    if (x.empty()) {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        x.resize(k_row);
        for (float & f : x) f = u(rng);
    }
    return x;
}

// Each library keeps its own tables, so both need a first init even when a benchmark uses only one
// of them. The contexts can go at once; the tables remain.
void start_libraries() {
    static bool done = [] {
        struct ggml_init_params p = { 1024, NULL, false };
        ggml_free(ggml_init(p));
        struct ggml_v2_init_params q = { 1024, NULL, false };
        ggml_v2_free(ggml_v2_init(q));
        return true;
    }();
    (void) done;
}

// A format of either library: its row functions and block sizes.
struct Format {
    // Must write the layout that dequantize and vec_dot read. The older layouts share a type with
    // the newer ones, so a mismatch would not show in the sizes.
    ggml_from_float_t quantize;
    ggml_to_float_t   dequantize;
    // Produces the second operand of vec_dot, which is stored in an 8-bit format rather than in
    // the format being measured.
    ggml_from_float_t quantize_partner;
    ggml_vec_dot_t    vec_dot;
    size_t            row_bytes;     // k_row values
    size_t            partner_bytes; // k_row values
};

void bench_dequantize(benchmark::State & state, Format f) {
    start_libraries();
    std::vector<uint8_t> blocks(f.row_bytes);
    // Real quantized data, made before timing starts, so the blocks are valid in whichever layout
    // this format uses.
    f.quantize(row(1).data(), blocks.data(), k_row);
    std::vector<float> y(k_row);
    for (auto _ : state) {
        f.dequantize(blocks.data(), y.data(), k_row);
        benchmark::DoNotOptimize(y.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t) state.iterations() * k_row * (int64_t) sizeof(float));
}

void bench_vec_dot(benchmark::State & state, Format f) {
    start_libraries();
    std::vector<uint8_t> x(f.row_bytes), y(f.partner_bytes);
    // Different seeds keep the operands from being two encodings of the same row.
    f.quantize(row(1).data(), x.data(), k_row);
    f.quantize_partner(row(2).data(), y.data(), k_row);
    float s = 0.0f;
    for (auto _ : state) {
        f.vec_dot(k_row, &s, x.data(), y.data());
        // The sum is the only output, so keeping it alive is enough to keep the call.
        benchmark::DoNotOptimize(s);
    }
    // Both operands count, so a format with bigger blocks shows a higher rate at equal speed.
    // Current q4_0 reads 9216 + 17408 = 26624 bytes per call. To compare formats by values
    // handled, use the time per call, since each call covers k_row values.
    state.SetBytesProcessed((int64_t) state.iterations() * (int64_t) (f.row_bytes + f.partner_bytes));
}

// Compiles only while the second generation's function types match the current library's
// signatures, as the pointers go into Format without a cast. Partner sizes assume 32 values per
// block, or 512 blocks per row; a partner with another block size would need its own divisor.
Format v2(ggml_v2_quantize_row_q_t q, ggml_v2_dequantize_row_q_t dq, ggml_v2_quantize_row_q_t qp,
          ggml_v2_vec_dot_q_t dot, enum ggml_v2_type t, enum ggml_v2_type p) {
    return Format { q, dq, qp, dot, (size_t) (k_row / ggml_v2_blck_size(t)) * ggml_v2_type_size(t),
                    (size_t) (k_row / 32) * ggml_v2_type_size(p) };
}

Format cur(ggml_from_float_t q, ggml_to_float_t dq, ggml_from_float_t qp, ggml_vec_dot_t dot, enum ggml_type t,
           enum ggml_type p) {
    return Format { q, dq, qp, dot, ggml_row_size(t, k_row), ggml_row_size(p, k_row) };
}

#define QV_TO_FLOAT(f)   ((ggml_to_float_t) (f))
#define QV_FROM_FLOAT(f) ((ggml_from_float_t) (f))

// The current library's formats nearest to the second generation's.
const Format cur_q4_0 = cur(QV_FROM_FLOAT(quantize_row_q4_0_reference), QV_TO_FLOAT(dequantize_row_q4_0),
                            quantize_row_q8_0, ggml_vec_dot_q4_0_q8_0, GGML_TYPE_Q4_0, GGML_TYPE_Q8_0);
// The _1 formats store an offset beside the scale, so their dot product also needs the sum of the
// partner's values. The q8_1 partner carries such a sum per block, while the _0 formats do without
// it and use q8_0.
const Format cur_q4_1 = cur(QV_FROM_FLOAT(quantize_row_q4_1_reference), QV_TO_FLOAT(dequantize_row_q4_1),
                            quantize_row_q8_1, ggml_vec_dot_q4_1_q8_1, GGML_TYPE_Q4_1, GGML_TYPE_Q8_1);
const Format cur_q5_0 = cur(QV_FROM_FLOAT(quantize_row_q5_0_reference), QV_TO_FLOAT(dequantize_row_q5_0),
                            quantize_row_q8_0, ggml_vec_dot_q5_0_q8_0, GGML_TYPE_Q5_0, GGML_TYPE_Q8_0);
const Format cur_q5_1 = cur(QV_FROM_FLOAT(quantize_row_q5_1_reference), QV_TO_FLOAT(dequantize_row_q5_1),
                            quantize_row_q8_1, ggml_vec_dot_q5_1_q8_1, GGML_TYPE_Q5_1, GGML_TYPE_Q8_1);
// Both operands are q8_0, but the first comes from the reference quantizer and the second from the
// regular one.
const Format cur_q8_0 = cur(QV_FROM_FLOAT(quantize_row_q8_0_reference), QV_TO_FLOAT(dequantize_row_q8_0),
                            quantize_row_q8_0, ggml_vec_dot_q8_0_q8_0, GGML_TYPE_Q8_0, GGML_TYPE_Q8_0);

const Format v2_q4_0 = v2(ggml_v2_quantize_row_q4_0, ggml_v2_dequantize_row_q4_0, ggml_v2_quantize_row_q8_0,
                          ggml_v2_vec_dot_q4_0_q8_0, GGML_V2_TYPE_Q4_0, GGML_V2_TYPE_Q8_0);
const Format v2_q4_1 = v2(ggml_v2_quantize_row_q4_1, ggml_v2_dequantize_row_q4_1, ggml_v2_quantize_row_q8_1,
                          ggml_v2_vec_dot_q4_1_q8_1, GGML_V2_TYPE_Q4_1, GGML_V2_TYPE_Q8_1);
const Format v2_q5_0 = v2(ggml_v2_quantize_row_q5_0, ggml_v2_dequantize_row_q5_0, ggml_v2_quantize_row_q8_0,
                          ggml_v2_vec_dot_q5_0_q8_0, GGML_V2_TYPE_Q5_0, GGML_V2_TYPE_Q8_0);
const Format v2_q5_1 = v2(ggml_v2_quantize_row_q5_1, ggml_v2_dequantize_row_q5_1, ggml_v2_quantize_row_q8_1,
                          ggml_v2_vec_dot_q5_1_q8_1, GGML_V2_TYPE_Q5_1, GGML_V2_TYPE_Q8_1);
const Format v2_q8_0 = v2(ggml_v2_quantize_row_q8_0, ggml_v2_dequantize_row_q8_0, ggml_v2_quantize_row_q8_0,
                          ggml_v2_vec_dot_q8_0_q8_0, GGML_V2_TYPE_Q8_0, GGML_V2_TYPE_Q8_0);
// Same type as v2_q4_0 and therefore the same sizes; only the functions select the older layout.
const Format v2_q4_0_old = v2(ggml_v2_quantize_row_q4_0_v2, ggml_v2_dequantize_row_q4_0_v2, ggml_v2_quantize_row_q8_0,
                              ggml_v2_vec_dot_q4_0_q8_0_v2, GGML_V2_TYPE_Q4_0, GGML_V2_TYPE_Q8_0);
// The older layout needs a different partner from v2_q4_1, and the partner's type has to change
// with its quantizer so that partner_bytes fits what is written.
const Format v2_q4_1_old = v2(ggml_v2_quantize_row_q4_1_v2, ggml_v2_dequantize_row_q4_1_v2, ggml_v2_quantize_row_q8_1b,
                              ggml_v2_vec_dot_q4_1_q8_1b, GGML_V2_TYPE_Q4_1, GGML_V2_TYPE_Q8_1B);
const Format v2_q4_2 = v2(ggml_v2_quantize_row_q4_2_v2, ggml_v2_dequantize_row_q4_2_v2, ggml_v2_quantize_row_q8_0,
                          ggml_v2_vec_dot_q4_2_q8_0, GGML_V2_TYPE_Q4_2, GGML_V2_TYPE_Q8_0);
const Format v2_q4_3 = v2(ggml_v2_quantize_row_q4_3_v2, ggml_v2_dequantize_row_q4_3_v2, ggml_v2_quantize_row_q8_1b,
                          ggml_v2_vec_dot_q4_3_q8_1b, GGML_V2_TYPE_Q4_3, GGML_V2_TYPE_Q8_1B);
const Format v2_q5_0_old = v2(ggml_v2_quantize_row_q5_0_v2, ggml_v2_dequantize_row_q5_0_v2, ggml_v2_quantize_row_q8_0,
                              ggml_v2_vec_dot_q5_0_q8_0_v2, GGML_V2_TYPE_Q5_0, GGML_V2_TYPE_Q8_0);
const Format v2_q5_1_old = v2(ggml_v2_quantize_row_q5_1_v2, ggml_v2_dequantize_row_q5_1_v2, ggml_v2_quantize_row_q8_1b,
                              ggml_v2_vec_dot_q5_1_q8_1b, GGML_V2_TYPE_Q5_1, GGML_V2_TYPE_Q8_1B);

} // namespace

// The first name labels the case and the second is the Format constant passed to the driver. Cases
// are grouped by bit width and kind, with the current library's format first as the baseline for
// those after it.
BENCHMARK_CAPTURE(bench_dequantize, cur_q4_0, cur_q4_0);
BENCHMARK_CAPTURE(bench_dequantize, v2_q4_0, v2_q4_0);
BENCHMARK_CAPTURE(bench_dequantize, v2_q4_0_old, v2_q4_0_old);
BENCHMARK_CAPTURE(bench_dequantize, v2_q4_2, v2_q4_2);
BENCHMARK_CAPTURE(bench_dequantize, cur_q4_1, cur_q4_1);
BENCHMARK_CAPTURE(bench_dequantize, v2_q4_1, v2_q4_1);
BENCHMARK_CAPTURE(bench_dequantize, v2_q4_1_old, v2_q4_1_old);
BENCHMARK_CAPTURE(bench_dequantize, v2_q4_3, v2_q4_3);
BENCHMARK_CAPTURE(bench_dequantize, cur_q5_0, cur_q5_0);
BENCHMARK_CAPTURE(bench_dequantize, v2_q5_0, v2_q5_0);
BENCHMARK_CAPTURE(bench_dequantize, v2_q5_0_old, v2_q5_0_old);
BENCHMARK_CAPTURE(bench_dequantize, cur_q5_1, cur_q5_1);
BENCHMARK_CAPTURE(bench_dequantize, v2_q5_1, v2_q5_1);
BENCHMARK_CAPTURE(bench_dequantize, v2_q5_1_old, v2_q5_1_old);
BENCHMARK_CAPTURE(bench_dequantize, cur_q8_0, cur_q8_0);
BENCHMARK_CAPTURE(bench_dequantize, v2_q8_0, v2_q8_0);

// Repeats the dequantize list in the same order, so a new format needs a constant above and a line
// in both lists.
BENCHMARK_CAPTURE(bench_vec_dot, cur_q4_0, cur_q4_0);
BENCHMARK_CAPTURE(bench_vec_dot, v2_q4_0, v2_q4_0);
BENCHMARK_CAPTURE(bench_vec_dot, v2_q4_0_old, v2_q4_0_old);
BENCHMARK_CAPTURE(bench_vec_dot, v2_q4_2, v2_q4_2);
BENCHMARK_CAPTURE(bench_vec_dot, cur_q4_1, cur_q4_1);
BENCHMARK_CAPTURE(bench_vec_dot, v2_q4_1, v2_q4_1);
BENCHMARK_CAPTURE(bench_vec_dot, v2_q4_1_old, v2_q4_1_old);
BENCHMARK_CAPTURE(bench_vec_dot, v2_q4_3, v2_q4_3);
BENCHMARK_CAPTURE(bench_vec_dot, cur_q5_0, cur_q5_0);
BENCHMARK_CAPTURE(bench_vec_dot, v2_q5_0, v2_q5_0);
BENCHMARK_CAPTURE(bench_vec_dot, v2_q5_0_old, v2_q5_0_old);
BENCHMARK_CAPTURE(bench_vec_dot, cur_q5_1, cur_q5_1);
BENCHMARK_CAPTURE(bench_vec_dot, v2_q5_1, v2_q5_1);
BENCHMARK_CAPTURE(bench_vec_dot, v2_q5_1_old, v2_q5_1_old);
BENCHMARK_CAPTURE(bench_vec_dot, cur_q8_0, cur_q8_0);
BENCHMARK_CAPTURE(bench_vec_dot, v2_q8_0, v2_q8_0);
