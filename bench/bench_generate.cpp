// A whole request through the exported functions on a generated ~1.1 B
// parameter llama model in Q4_0 (random weights, the same file as the decode
// benchmark): a 512-token prompt, then 128 generated tokens, all threads.
// Reports prompt and generated tokens per second from the library's own
// statistics, beside the memory-bandwidth bound of token generation.

#include "expose.h"
#include "bench-llama-model.h"

namespace {

void load_once(int threads) {
    static bool loaded = false;
    if (loaded) {
        return;
    }
    const std::string path = bench_model_file();
    llama_log_set([](enum llama_log_level, const char *, void *) {}, nullptr);
    load_model_inputs in;
    memset(&in, 0, sizeof(in));
    in.threads = threads;
    in.blas_threads = threads;
    in.max_context_length = kCtx;
    in.executable_dir = "";
    in.model_path = path.c_str();
    in.lora_path = "";
    in.lora_base_path = "";
    in.use_mmap = true;
    in.blas_batch_size = 512;
    in.debug_mode = -1;
    for (auto & t : in.banned_tokens) {
        t = "";
    }
    if (!load_model(in)) {
        fprintf(stderr, "cannot load %s\n", path.c_str());
        exit(1);
    }
    loaded = true;
}

void BM_WholeRequest512Then128(benchmark::State & state) {
    const int threads = bench::n_threads();
    load_once(threads);
    static generation_outputs out;
    double prompt_ms = 0, gen_ms = 0;
    int runs = 0;
    // the better of two reads of memory, before and after: the host's speed drifts
    const size_t bytes = (size_t) bench_bytes_per_token();
    const double bw_before = memory_read_bandwidth(threads, bytes);
    for (auto _ : state) {
        // Letters fall back to one byte token each in this vocabulary: BOS,
        // the three bytes of the leading blank and 508 letters make 512
        // tokens. The first letter changes per run, so only the first four
        // tokens are reused and every run evaluates the prompt again.
        std::string prompt(508, 'a');
        for (size_t i = 0; i < prompt.size(); i++) {
            prompt[i] = (char) ('a' + (i * 7 + (i == 0 ? runs : 0)) % 26);
        }
        generation_inputs g;
        memset(&g, 0, sizeof(g));
        g.seed = 1;
        g.prompt = prompt.c_str();
        g.memory = "";
        g.max_context_length = kCtx;
        g.max_length = 128;
        g.temperature = 0.8f;
        g.top_k = 40;
        g.top_p = 0.95f;
        g.typical_p = 1.0f;
        g.tfs = 1.0f;
        g.rep_pen = 1.1f;
        g.rep_pen_range = 64;
        g.allow_eos_token = false; // exactly 128 generated
        g.grammar_text = "";
        g.quiet = true;
        for (auto & s : g.stop_sequences) {
            s = "";
        }
        generate(g, out);
        if (out.status != 1 || get_last_token_count() != 128) {
            state.SkipWithError("request failed");
            break;
        }
        prompt_ms += get_last_process_time();
        gen_ms += get_last_eval_time();
        runs++;
    }
    if (runs > 0) {
        const double bw = std::max(bw_before, memory_read_bandwidth(threads, bytes));
        state.counters["prompt_tok/s"] = 1000.0 / (prompt_ms / runs);
        state.counters["gen_tok/s"] = 1000.0 / (gen_ms / runs);
        state.counters["bound_tok/s"] = bw / bench_bytes_per_token();
        state.counters["mem_GB/s"] = bw / 1e9;
        state.counters["threads"] = threads;
    }
}

} // namespace

BENCHMARK(BM_WholeRequest512Then128)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();
