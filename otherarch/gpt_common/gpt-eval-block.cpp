// Evaluator blocks over the LLaMA v3 runtime's heap buffer, whose large
// allocations commit their pages on first touch.

#include "gpt-eval-block.h"

#include <cstdint>
#include <cstdio>
#include <new>
#include <utility>

bool gpt_eval_block::ensure(size_t len) noexcept {
    if (buf.addr != nullptr) {
        return true;
    }
    return replace(len);
}

bool gpt_eval_block::replace(size_t len) noexcept {
    llama_v3_buffer fresh;
    try {
        fresh.resize(len);
    } catch (const std::bad_alloc &) {
        return false;
    }
    std::swap(fresh.addr, buf.addr);
    std::swap(fresh.size, buf.size);
    return true;
}

size_t gpt_eval_bytes(double bytes) {
    if (!(bytes < 18446744073709551616.0)) {
        return SIZE_MAX;
    }
    return bytes <= 0.0 ? 0 : (size_t) bytes;
}

bool gpt_eval_check_batch(const char * func, bool loaded, int n_past, const std::vector<int32_t> & tokens,
                          int64_t positions, int32_t n_vocab) {
    if (!loaded) {
        fprintf(stderr, "%s: no model is loaded\n", func);
        return false;
    }
    if (tokens.empty()) {
        fprintf(stderr, "%s: no tokens to evaluate\n", func);
        return false;
    }
    if (n_past < 0 || (int64_t) n_past + (int64_t) tokens.size() > positions) {
        fprintf(stderr, "%s: positions %d to %lld do not fit the model's memory of %lld positions\n", func, n_past,
                (long long) n_past + (long long) tokens.size() - 1, (long long) positions);
        return false;
    }
    for (size_t i = 0; i < tokens.size(); ++i) {
        if (tokens[i] < 0 || tokens[i] >= n_vocab) {
            fprintf(stderr, "%s: token %d at batch index %zu is outside the vocabulary of %d\n", func, tokens[i], i,
                    n_vocab);
            return false;
        }
    }
    return true;
}
