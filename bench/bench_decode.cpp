// Decode speed of a generated ~1.1 B parameter llama model in Q4_0 (random
// weights): tokens per second at one token per decode and for a 512-token
// prompt batch, all threads, beside the memory-bandwidth bound of token
// generation (weight bytes read per token over an all-core read of memory
// measured in the same run).

#include "bench-llama-model.h"

namespace {

struct bench_state {
    llama_model   * model = nullptr;
    llama_context * ctx   = nullptr;
    int    n_threads      = 1;
    double bytes_per_tok  = 0.0; // weights read per generated token
    double bandwidth      = 0.0;
};

bench_state & shared() {
    static bench_state s;
    if (s.model) return s;

    s.n_threads = bench_n_threads();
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

// The bound uses the better of two reads of memory, right before and right
// after the benchmark's loop: the host's speed drifts.
void report(benchmark::State & state, bench_state & s, double tokens, double bandwidth_before) {
    s.bandwidth = std::max(bandwidth_before, memory_read_bandwidth(s.n_threads));
    state.counters["tok/s"] = benchmark::Counter(tokens, benchmark::Counter::kIsRate);
    state.counters["bound_tok/s"] = s.bandwidth / s.bytes_per_tok;
    state.counters["mem_GB/s"]    = s.bandwidth / 1e9;
    state.counters["weights_MB/tok"] = s.bytes_per_tok / 1e6;
    state.counters["threads"] = s.n_threads;
}

void BM_DecodeOneToken(benchmark::State & state) {
    bench_state & s = shared();
    const double bandwidth_before = memory_read_bandwidth(s.n_threads);
    llama_kv_cache_clear(s.ctx);
    std::vector<llama_token> prompt(16, 300);
    llama_decode(s.ctx, llama_batch_get_one(prompt.data(), (int32_t) prompt.size(), 0, 0));
    llama_pos pos = (llama_pos) prompt.size();
    llama_token tok = 500;
    double n = 0;
    for (auto _ : state) {
        if (pos >= kCtx) {
            llama_kv_cache_seq_rm(s.ctx, 0, 16, -1);
            pos = 16;
        }
        if (llama_decode(s.ctx, llama_batch_get_one(&tok, 1, pos++, 0)) != 0) {
            state.SkipWithError("decode failed");
            break;
        }
        n += 1;
    }
    report(state, s, n, bandwidth_before);
}

void BM_DecodePromptBatch512(benchmark::State & state) {
    bench_state & s = shared();
    const double bandwidth_before = memory_read_bandwidth(s.n_threads);
    std::vector<llama_token> prompt(512);
    for (size_t i = 0; i < prompt.size(); i++) prompt[i] = (llama_token) (300 + i * 37 % 30000);
    double n = 0;
    for (auto _ : state) {
        llama_kv_cache_clear(s.ctx);
        if (llama_decode(s.ctx, llama_batch_get_one(prompt.data(), 512, 0, 0)) != 0) {
            state.SkipWithError("decode failed");
            break;
        }
        n += 512;
    }
    report(state, s, n, bandwidth_before);
}

} // namespace

BENCHMARK(BM_DecodeOneToken)->Unit(benchmark::kMillisecond)->MinTime(5.0)->UseRealTime();
BENCHMARK(BM_DecodePromptBatch512)->Unit(benchmark::kMillisecond)->MinTime(5.0)->UseRealTime();
