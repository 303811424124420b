// Evaluation speed of a generated ~400 M parameter RWKV model (24 blocks of
// 1024, 50,277 tokens, channel mixing 4096 wide) with its matrices, embedding
// and head in Q4_0 (random blocks): tokens per second at one token per
// evaluation, with and without the logits, all threads, beside the
// memory-bandwidth bound: the time a plain all-core read of one token's
// weight bytes takes (and a balanced one), timed right after every
// evaluation. The figures are medians; a ratio is the median of the pairs'
// ratios of read time to evaluation time.

#include "bench-memory.h"
#include "rwkv_v3.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Writes a random model file, loads it once and times single-token evaluations of it. write_model
// uses model_writer to emit the header and tensors and to count the weight bytes a token reads;
// shared() calls it on first use, loads the result and keeps the context, state and logits for
// both benchmarks. run() feeds a changing token through that shared state and hands each measured
// time to a paired read of as many bytes. Whichever benchmark runs second continues from the state
// the first one left.
const uint32_t kVocab = 50277, kEmbed = 1024, kLayer = 24, kFfn = 4096;
const uint32_t kQ4_0  = 2, kFP32 = 0; // RWKV data type codes

// Writes numbers in host byte order with plain fwrite. The generator's seed is fixed, so each run
// produces the same weights as long as the tensors are written in the same order.
struct model_writer {
    FILE *       f;
    std::mt19937 rng{ 42 };
    double       matrix_bytes = 0.0; // bytes of the matrices read per token

    void u32(uint32_t v) { fwrite(&v, 4, 1, f); }

    // Writes what precedes a tensor's data; the key follows without a terminating zero, since its
    // length comes first. A height of 1 marks a vector and is left out: 1024 x 1 gives a count of
    // 1 and one size, 1024 x 4096 a count of 2 and both sizes.
    void record(const std::string & key, uint32_t type, uint32_t width, uint32_t height) {
        u32(height == 1 ? 1 : 2);
        u32((uint32_t) key.size());
        u32(type);
        u32(width);
        if (height != 1) u32(height);
        fwrite(key.data(), key.size(), 1, f);
    }

    void vector(const std::string & key, float value) {
        record(key, kFP32, kEmbed, 1);
        std::vector<float> v(kEmbed, value);
        fwrite(v.data(), 4, v.size(), f);
    }

    // Q4_0 blocks of 32 weights: an F16 scale and 16 bytes of nibbles.
    void matrix(const std::string & key, uint32_t width, uint32_t height, bool read_per_token = true) {
        record(key, kQ4_0, width, height);
        const size_t         n_blocks = (size_t) width * height / 32;
        // One row of width / 32 blocks at 18 bytes each, so a width of 1024 takes 576 bytes.
        // Refilling one row's buffer keeps memory small even for 50,277 rows; the width must be a
        // multiple of 32 for the rows to add up to the whole matrix.
        std::vector<uint8_t> row(n_blocks / height * 18);
        for (uint32_t r = 0; r < height; r++) {
            for (size_t b = 0; b < row.size(); b += 18) {
                const uint16_t scale = 0x2000 + (uint16_t) (rng() % 0x400); // about 0.008 to 0.016
                memcpy(&row[b], &scale, 2);
                for (int i = 2; i < 18; i++) row[b + i] = (uint8_t) rng();
            }
            fwrite(row.data(), 1, row.size(), f);
        }
        if (read_per_token) matrix_bytes += (double) n_blocks * 18;
    }
};

std::string write_model(double * bytes_per_token) {
    const std::string path = "/tmp/qv-bench-rwkv-430m-q4_0.bin";
    model_writer      w{ fopen(path.c_str(), "wb") };
    if (!w.f) {
        fprintf(stderr, "cannot write %s\n", path.c_str());
        exit(1);
    }
    const uint32_t header[6] = { 0x67676d66, 101, kVocab, kEmbed, kLayer, kQ4_0 };
    fwrite(header, 4, 6, w.f);
    w.matrix("emb.weight", kEmbed, kVocab, false); // one row per token
    w.vector("blocks.0.ln0.weight", 1.0f);
    w.vector("blocks.0.ln0.bias", 0.0f);
    for (uint32_t i = 0; i < kLayer; i++) {
        const std::string p = "blocks." + std::to_string(i) + ".";
        w.vector(p + "ln1.weight", 1.0f);
        w.vector(p + "ln1.bias", 0.0f);
        w.vector(p + "att.time_mix_k", 0.5f);
        w.vector(p + "att.time_mix_v", 0.5f);
        w.vector(p + "att.time_mix_r", 0.5f);
        w.vector(p + "att.time_first", 0.1f);
        w.vector(p + "att.time_decay", -1.0f);
        w.matrix(p + "att.key.weight", kEmbed, kEmbed);
        w.matrix(p + "att.value.weight", kEmbed, kEmbed);
        w.matrix(p + "att.receptance.weight", kEmbed, kEmbed);
        w.matrix(p + "att.output.weight", kEmbed, kEmbed);
        w.vector(p + "ln2.weight", 1.0f);
        w.vector(p + "ln2.bias", 0.0f);
        w.vector(p + "ffn.time_mix_k", 0.5f);
        w.vector(p + "ffn.time_mix_r", 0.5f);
        w.matrix(p + "ffn.key.weight", kEmbed, kFfn);
        w.matrix(p + "ffn.value.weight", kFfn, kEmbed);
        w.matrix(p + "ffn.receptance.weight", kEmbed, kEmbed);
    }
    w.vector("ln_out.weight", 1.0f);
    w.vector("ln_out.bias", 0.0f);
    // Taken before the head is counted: a layer has 425,984 blocks or 7,667,712 bytes, so 24
    // layers make 184,025,088. The head adds 50,277 x 576 = 28,959,552.
    const double blocks = w.matrix_bytes;
    w.matrix("head.weight", kEmbed, kVocab);
    fclose(w.f);
    bytes_per_token[0] = w.matrix_bytes; // with the head
    bytes_per_token[1] = blocks;         // without it
    return path;
}

struct bench_state {
    rwkv_context *     ctx = nullptr;
    int                n_threads = 1;
    double             bytes_per_tok[2] = { 0.0, 0.0 };
    std::vector<float> state, logits;
};

// Builds everything on the first call and returns the same object afterwards; a non-null ctx shows
// that this is done. Failures end the process, so callers get a loaded context.
bench_state & shared() {
    static bench_state s;
    if (s.ctx) return s;
    s.n_threads            = bench::n_threads();
    const std::string path = write_model(s.bytes_per_tok);
    s.ctx                  = rwkv_init_from_file(path.c_str(), (uint32_t) s.n_threads);
    // Deleted before the load is checked, so the temporary file goes away whether or not loading
    // succeeded.
    remove(path.c_str());
    if (!s.ctx) {
        fprintf(stderr, "cannot load the generated model\n");
        exit(1);
    }
    s.state.resize(rwkv_get_state_len(s.ctx));
    s.logits.resize(rwkv_get_logits_len(s.ctx));
    rwkv_init_state(s.ctx, s.state.data());
    return s;
}

void run(benchmark::State & state, bool with_logits) {
    bench_state &      s     = shared();
    const double       bytes = s.bytes_per_tok[with_logits ? 0 : 1];
    bench::paired_read ref((size_t) bytes, s.n_threads);
    uint32_t           tok = 500;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        // The state goes in and comes out through the same buffer, so each evaluation continues
        // the sequence. The run with a null logits pointer is compared with the byte count that
        // leaves out the head.
        const bool ok = rwkv_eval(s.ctx, (uint32_t) s.n_threads, tok, s.state.data(), s.state.data(),
                                  with_logits ? s.logits.data() : nullptr);
        const double t = bench::seconds_since(t0);
        if (!ok) {
            state.SkipWithError("evaluation failed");
            break;
        }
        // Changes the embedding row each time: 500 is followed by 18511, then 31317. The largest
        // product, 50276 x 37 + 11 = 1,860,223, fits in 32 bits, and the remainder stays a valid
        // token.
        tok = (tok * 37 + 11) % kVocab;
        // Only the evaluation is reported as iteration time, which takes effect through
        // UseManualTime on the registrations; the paired reads stay out of it.
        state.SetIterationTime(t);
        ref.add(t);
    }
    state.counters["tok/s"]                   = 1.0 / ref.plain.median_kernel();
    state.counters["bound_tok/s"]             = 1.0 / ref.plain.median_reference();
    state.counters["balanced_bound_tok/s"]    = 1.0 / ref.balanced.median_reference();
    state.counters["ratio_to_bound"]          = ref.plain.median_ratio();
    state.counters["ratio_to_balanced_bound"] = ref.balanced.median_ratio();
    state.counters["mem_GB/s"]                = bytes / ref.plain.median_reference() / 1e9;
    state.counters["weights_MB/tok"]          = bytes / 1e6;
    state.counters["threads"]                 = s.n_threads;
}

void BM_RwkvOneToken(benchmark::State & state) { run(state, true); }
void BM_RwkvOneTokenWithoutLogits(benchmark::State & state) { run(state, false); }

} // namespace

BENCHMARK(BM_RwkvOneToken)->Unit(benchmark::kMillisecond)->MinTime(5.0)->UseManualTime();
BENCHMARK(BM_RwkvOneTokenWithoutLogits)->Unit(benchmark::kMillisecond)->MinTime(5.0)->UseManualTime();
