// Decode speed of a generated ~1.1 B parameter llama model in Q4_0 (random
// weights): tokens per second at one token per decode and for a 512-token
// prompt batch, all threads, and the same two for the same model as a "ggjt"
// version 3 file through the LLaMA v3 runtime, and one token per evaluation
// of the same model as a "ggjt" version 2 file through the LLaMA v2 runtime
// (key/value heads repeated, 20-byte blocks: it reads more bytes per token,
// reported beside it), beside the memory-bandwidth bound of token
// generation: the time a plain all-core read of one token's weight bytes
// takes (and a balanced one), timed right after every decode. The figures
// are medians; a ratio is the median of the pairs' ratios of read time to
// decode time.

#include "bench-llama-model.h"
#include "llama_v3.h"
#include "llama_v2.h"
#include "ggml_v2.h"

namespace {

struct bench_state {
    llama_model   * model = nullptr;
    llama_context * ctx   = nullptr;
    int    n_threads      = 1;
    double bytes_per_tok  = 0.0; // weights read per generated token
};

bench_state & shared() {
    static bench_state s;
    if (s.model) return s;

    s.n_threads = bench::n_threads();
    const std::string path = bench_model_file();
    llama_backend_init(false);
    llama_log_set([](enum llama_log_level, const char *, void *) {}, nullptr);
    s.model = llama_load_model_from_file(path.c_str(), llama_model_default_params());
    if (!s.model) {
        fprintf(stderr, "cannot load %s\n", path.c_str());
        exit(1);
    }
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx           = kCtx;
    cp.n_batch         = 512;
    cp.n_threads       = s.n_threads;
    cp.n_threads_batch = s.n_threads;
    cp.seed            = 1;
    s.ctx = llama_new_context_with_model(s.model, cp);
    if (!s.ctx) {
        fprintf(stderr, "cannot create a context\n");
        exit(1);
    }

    s.bytes_per_tok = bench_bytes_per_token();
    return s;
}

// One timed run of run() (true when it worked) as the iteration's time, paired
// with a read; a failed run ends the benchmark with the text failed.
template <typename Run>
bool timed_run(benchmark::State & state, bench::paired_read & ref, const char * failed, Run run) {
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = run();
    const double t = bench::seconds_since(t0);
    if (!ok) {
        state.SkipWithError(failed);
        return false;
    }
    state.SetIterationTime(t);
    ref.add(t);
    return true;
}

// One token per iteration at the positions after a 16-token prompt, through
// eval(pos); once the context is full, rewind() (untimed) and the positions
// past the prompt are written again.
template <typename Eval, typename Rewind>
void one_token_runs(benchmark::State & state, bench::paired_read & ref, const char * failed, Eval eval,
                    Rewind rewind) {
    int pos = 16;
    for (auto _ : state) {
        if (pos >= kCtx) {
            rewind();
            pos = 16;
        }
        const int at = pos++;
        if (!timed_run(state, ref, failed, [&] { return eval(at); })) {
            break;
        }
    }
}

void report(benchmark::State & state, const bench_state & s, const bench::paired_read & ref, double tokens_per_pass) {
    state.counters["tok/s"] = tokens_per_pass / ref.plain.median_kernel();
    state.counters["bound_tok/s"] = 1.0 / ref.plain.median_reference();
    state.counters["mem_GB/s"] = s.bytes_per_tok / ref.plain.median_reference() / 1e9;
    state.counters["balanced_bound_tok/s"] = 1.0 / ref.balanced.median_reference();
    state.counters["weights_MB/tok"] = s.bytes_per_tok / 1e6;
    state.counters["threads"] = s.n_threads;
}

void BM_DecodeOneToken(benchmark::State & state) {
    bench_state & s = shared();
    bench::paired_read ref((size_t) s.bytes_per_tok, s.n_threads);
    llama_kv_cache_clear(s.ctx);
    std::vector<llama_token> prompt(16, 300);
    llama_decode(s.ctx, llama_batch_get_one(prompt.data(), (int32_t) prompt.size(), 0, 0));
    llama_token tok = 500;
    one_token_runs(
        state, ref, "decode failed",
        [&](int pos) {
            const llama_batch batch = llama_batch_get_one(&tok, 1, pos, 0);
            return llama_decode(s.ctx, batch) == 0;
        },
        [&] { llama_kv_cache_seq_rm(s.ctx, 0, 16, -1); });
    report(state, s, ref, 1.0);
    state.counters["ratio_to_bound"] = ref.plain.median_ratio();
    state.counters["ratio_to_balanced_bound"] = ref.balanced.median_ratio();
}

void BM_DecodePromptBatch512(benchmark::State & state) {
    bench_state & s = shared();
    bench::paired_read ref((size_t) s.bytes_per_tok, s.n_threads);
    std::vector<llama_token> prompt(512);
    for (size_t i = 0; i < prompt.size(); i++) prompt[i] = (llama_token) (300 + i * 37 % 30000);
    for (auto _ : state) {
        llama_kv_cache_clear(s.ctx);
        const llama_batch batch = llama_batch_get_one(prompt.data(), 512, 0, 0);
        if (!timed_run(state, ref, "decode failed", [&] { return llama_decode(s.ctx, batch) == 0; })) {
            break;
        }
    }
    report(state, s, ref, 512.0);
}

// The same model through the LLaMA v3 runtime.
struct ggjt_state {
    llama_v3_context * ctx = nullptr;
};

ggjt_state & shared_ggjt() {
    static ggjt_state s;
    if (s.ctx) return s;
    const std::string path = bench_ggjt_model_file();
    llama_v3_backend_init(false);
    llama_v3_log_set([](enum llama_v3_log_level, const char *, void *) {}, nullptr);
    llama_v3_context_params p = llama_v3_context_default_params();
    p.n_ctx   = kCtx;
    p.n_batch = 512;
    p.n_gqa   = (int32_t) (kHead / kHeadKv);
    p.seed    = 1;
    s.ctx = llama_v3_init_from_file(path.c_str(), p);
    if (!s.ctx) {
        fprintf(stderr, "cannot load %s\n", path.c_str());
        exit(1);
    }
    return s;
}

void BM_DecodeOneTokenGgjt(benchmark::State & state) {
    bench_state & s = shared(); // threads and bytes per token
    ggjt_state & g = shared_ggjt();
    bench::paired_read ref((size_t) s.bytes_per_tok, s.n_threads);
    std::vector<llama_v3_token> prompt(16, 300);
    llama_v3_eval(g.ctx, prompt.data(), (int) prompt.size(), 0, s.n_threads);
    const llama_v3_token tok = 500;
    one_token_runs(
        state, ref, "evaluation failed", [&](int pos) { return llama_v3_eval(g.ctx, &tok, 1, pos, s.n_threads) == 0; },
        [] {});
    report(state, s, ref, 1.0);
    state.counters["ratio_to_bound"] = ref.plain.median_ratio();
}

void BM_DecodePromptBatch512Ggjt(benchmark::State & state) {
    bench_state & s = shared();
    ggjt_state & g = shared_ggjt();
    bench::paired_read ref((size_t) s.bytes_per_tok, s.n_threads);
    std::vector<llama_v3_token> prompt(512);
    for (size_t i = 0; i < prompt.size(); i++) prompt[i] = (llama_v3_token) (300 + i * 37 % 30000);
    for (auto _ : state) {
        if (!timed_run(state, ref, "evaluation failed",
                       [&] { return llama_v3_eval(g.ctx, prompt.data(), 512, 0, s.n_threads) == 0; })) {
            break;
        }
    }
    report(state, s, ref, 512.0);
}

// The same model through the LLaMA v2 runtime, as a "ggjt" version 2 file.
struct ggjt_v2_state {
    llama_v2_context * ctx = nullptr;
};

ggjt_v2_state & shared_ggjt_v2() {
    static ggjt_v2_state s;
    if (s.ctx) return s;
    const std::string path = bench_ggjt_model_file(2);
    SetQuantsUnshuffled(1); // the block layout of "ggjt" version 2 files
    llama_v2_context_params p = llama_v2_context_default_params();
    p.n_ctx = kCtx;
    p.seed  = 1;
    s.ctx = llama_v2_init_from_file(path.c_str(), p);
    if (!s.ctx) {
        fprintf(stderr, "cannot load %s\n", path.c_str());
        exit(1);
    }
    return s;
}

// Weight bytes the LLaMA v2 runtime reads per token: full-width key and
// value matrices, 20-byte blocks.
double ggjt_v2_bytes_per_token() {
    const double block = 20.0;
    const double per_layer = (4.0 * kEmbd * kEmbd + 3.0 * kEmbd * kFf) / QK4_0 * block;
    return kLayer * per_layer + (kVocab + 1.0) * kEmbd / QK4_0 * block;
}

void BM_DecodeOneTokenGgjtV2(benchmark::State & state) {
    bench_state & s = shared(); // threads
    ggjt_v2_state & g = shared_ggjt_v2();
    const double bytes = ggjt_v2_bytes_per_token();
    bench::paired_read ref((size_t) bytes, s.n_threads);
    std::vector<llama_v2_token> prompt(16, 300);
    llama_v2_eval(g.ctx, prompt.data(), (int) prompt.size(), 0, s.n_threads);
    const llama_v2_token tok = 500;
    one_token_runs(
        state, ref, "evaluation failed", [&](int pos) { return llama_v2_eval(g.ctx, &tok, 1, pos, s.n_threads) == 0; },
        [] {});
    state.counters["tok/s"] = 1.0 / ref.plain.median_kernel();
    state.counters["bound_tok/s"] = 1.0 / ref.plain.median_reference();
    state.counters["weights_MB/tok"] = bytes / 1e6;
    state.counters["threads"] = s.n_threads;
    state.counters["ratio_to_bound"] = ref.plain.median_ratio();
}

} // namespace

BENCHMARK(BM_DecodeOneToken)->Unit(benchmark::kMillisecond)->MinTime(5.0)->UseManualTime();
BENCHMARK(BM_DecodePromptBatch512)->Unit(benchmark::kMillisecond)->MinTime(5.0)->UseManualTime();
BENCHMARK(BM_DecodeOneTokenGgjt)->Unit(benchmark::kMillisecond)->MinTime(5.0)->UseManualTime();
BENCHMARK(BM_DecodePromptBatch512Ggjt)->Unit(benchmark::kMillisecond)->MinTime(5.0)->UseManualTime();
BENCHMARK(BM_DecodeOneTokenGgjtV2)->Unit(benchmark::kMillisecond)->MinTime(5.0)->UseManualTime();
