// Tokenizer speed on long runs of one character (100,000 bytes of blanks,
// letters or digits) on the GPT-2 vocabulary, under the byte-level rules and
// the older rules with raw bytes, in bytes of text per second. Runs this long
// show a pre-split or merge loop whose cost grows faster than the text.

#include "gguf.h"
#include "llama-vocab.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

const size_t k_run = 100000;

const llama_vocab & gpt2_vocab() {
    static const llama_vocab vocab = [] {
        llama_vocab v;
        const std::string path = std::string(QV_SHARED_DIR) + "/vocab/vocab-gpt2.gguf";
        struct gguf_init_params params = { /*no_alloc*/ true, /*ctx*/ nullptr };
        struct gguf_context * ctx = gguf_init_from_file(path.c_str(), params);
        if (ctx == nullptr) {
            fprintf(stderr, "cannot read %s\n", path.c_str());
            exit(1);
        }
        llm_load_vocab_from_gguf(ctx, v);
        gguf_free(ctx);
        return v;
    }();
    return vocab;
}

// The older rules report every raw byte without a token on standard error;
// those lines are not what is timed.
struct quiet_stderr {
    int saved = -1;
    quiet_stderr() {
        fflush(stderr);
        saved = dup(STDERR_FILENO);
        const int null_fd = open("/dev/null", O_WRONLY);
        if (null_fd >= 0) {
            dup2(null_fd, STDERR_FILENO);
            close(null_fd);
        }
    }
    ~quiet_stderr() {
        fflush(stderr);
        if (saved >= 0) {
            dup2(saved, STDERR_FILENO);
            close(saved);
        }
    }
};

void bench_run(benchmark::State & state, char c, bool older) {
    const llama_vocab & vocab = gpt2_vocab();
    const std::string text(k_run, c);
    quiet_stderr quiet;
    use_older_tokenizer = older;
    for (auto _ : state) {
        std::vector<llama_vocab::id> ids = llama_tokenize_internal(vocab, text, false, false);
        benchmark::DoNotOptimize(ids.data());
    }
    use_older_tokenizer = false;
    state.SetBytesProcessed((int64_t) state.iterations() * (int64_t) k_run);
}

} // namespace

BENCHMARK_CAPTURE(bench_run, blanks, ' ', false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bench_run, letters, 'a', false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bench_run, digits, '7', false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bench_run, older_blanks, ' ', true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bench_run, older_letters, 'a', true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bench_run, older_digits, '5', true)->Unit(benchmark::kMillisecond);
