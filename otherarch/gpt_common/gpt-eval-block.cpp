// Evaluator blocks: large ones are mappings whose pages commit on first touch.

#include "gpt-eval-block.h"

#include "ggml-pages.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cstdlib>

// Keeps the reusable memory an evaluator builds its per-call context in, and wraps the steps
// around one evaluation for three library generations. A block starts at 256 MiB and grows by a
// rule from the batch and the measured bytes per token, which the end functions fill in while the
// figure is still zero. Growing drops the contents, so it has to come before a context is built
// over the block. The batch checks come earlier still, because the copies and divisions here rely
// on a non-empty batch of valid token ids.
bool gpt_eval_block::ensure(size_t n) noexcept {
    if (mem != nullptr) {
        return true;
    }
    return replace(n);
}

// Takes the fresh memory before giving up the old, so a refusal leaves the block usable at its
// earlier size. Both exist for a moment, and every pointer into the old memory is dead afterwards.
bool gpt_eval_block::replace(size_t n) noexcept {
    void * fresh = ggml_pages_alloc(n);
    if (fresh == nullptr) {
        return false;
    }
    // The old pointer has to be freed with its own length, so mem and len change only after this.
    ggml_pages_free(mem, len);
    mem = fresh;
    len = n;
    return true;
}

void gpt_eval_block::release() noexcept {
    ggml_pages_free(mem, len);
    mem = nullptr;
    len = 0;
}

void gpt_eval_print_alloc_failure(const char * func, enum gpt_eval_growth_rule rule, size_t bytes) {
    if (rule == GPT_EVAL_GROW_CURRENT) {
        fprintf(stderr, "%s: failed to allocate %zu bytes. Try reducing batch size.\n", func, bytes);
    } else {
        fprintf(stderr, "%s: failed to allocate %zu bytes\n", func, bytes);
    }
}

bool gpt_eval_block::start(const char * func, enum gpt_eval_growth_rule rule) noexcept {
    // A block that already has memory passes at whatever size it has, so one grown earlier is not
    // cut back to the initial size.
    if (ensure(GPT_EVAL_BLOCK_INITIAL)) {
        return true;
    }
    gpt_eval_print_alloc_failure(func, rule, GPT_EVAL_BLOCK_INITIAL);
    return false;
}

bool gpt_eval_block::grow(const char * func, enum gpt_eval_growth_rule rule, size_t m, size_t n,
                          size_t reserve) noexcept {
    const size_t wanted = gpt_eval_growth(rule, size(), m, n, reserve);
    // A wanted size of 0 means the present block is large enough, which counts as success.
    if (wanted == 0 || replace(wanted)) {
        return true;
    }
    gpt_eval_print_alloc_failure(func, rule, wanted);
    return false;
}

size_t gpt_eval_growth(enum gpt_eval_growth_rule rule, size_t size, size_t m, size_t n, size_t reserve) {
    // Nothing has been measured before the first evaluation, so that one runs in the block as it
    // stands.
    if (m == 0) {
        return 0;
    }
    // in double precision the sums below are exact up to 2^53 bytes, and a
    // batch beyond that cannot wrap around to a small size
    const double batch = (double) m * (double) n;
    switch (rule) {
        case GPT_EVAL_GROW_FIRST:
            // With a block of 256 MiB, a batch of 300 MiB asks for about 330 MiB, while a batch of
            // exactly 256 MiB asks for nothing.
            return batch > (double) size ? gpt_eval_bytes(1.1 * (double) m * (double) n) : 0;
        case GPT_EVAL_GROW_SECOND:
            // With a block of 256 MiB, a batch of 96 MiB gives 192 + 64 = 256 and stays; 100 MiB
            // gives 264, so the block goes to 200 MiB plus reserve.
            return 2.0 * batch + (double) (64 * GPT_EVAL_MiB) > (double) size ? gpt_eval_bytes(2.0 * batch + (double) reserve)
                                                                             : 0;
        case GPT_EVAL_GROW_CURRENT:
            if (2.0 * batch + (double) (64 * GPT_EVAL_MiB) > (double) size) {
                const size_t wanted = gpt_eval_bytes(1.2 * (double) m * (double) n + (double) reserve);
                // The test doubles the batch but the new size takes only 1.2 times it, so the
                // result can be below the present size. With 256 MiB, a batch of 100 MiB and no
                // reserve, 264 passes the test but only 120 MiB is wanted, and the block stays.
                return wanted > size ? wanted : 0;
            }
            return 0;
    }
    return 0;
}

bool gpt_eval_scratch::ensure(const char * func, size_t first_bytes, size_t second_bytes) noexcept {
    // first_size stands for both sizes. They are stored before any allocation, so they hold even
    // when that allocation fails.
    if (first_size == 0) {
        first_size  = first_bytes;
        second_size = second_bytes;
    }
    if (!first.ensure(first_size)) {
        gpt_eval_print_alloc_failure(func, GPT_EVAL_GROW_CURRENT, first_size);
        return false;
    }
    // A failure here keeps the first buffer, and the next call then tries only for this one.
    if (!second.ensure(second_size)) {
        gpt_eval_print_alloc_failure(func, GPT_EVAL_GROW_CURRENT, second_size);
        return false;
    }
    return true;
}

void gpt_eval_use_scratch(struct ggml_context * ctx, const gpt_eval_block * block) {
    // The offset starts at 0 on each call, so switching to a block again overwrites the tensors
    // placed there earlier.
    struct ggml_scratch s = { 0, block != nullptr ? block->size() : 0, block != nullptr ? block->addr() : nullptr };
    ggml_set_scratch(ctx, s);
}

void gpt_eval_copy_logits(std::vector<float> & embd_w, const float * out, int n_vocab, int N, bool all) {
    if (all) {
        embd_w.resize((size_t) n_vocab * N);
        memcpy(embd_w.data(), out, sizeof(float) * n_vocab * N);
    } else {
        embd_w.resize(n_vocab);
        // N must be at least 1. With n_vocab 50400 and N 3, the last token's values start at index
        // 100800.
        memcpy(embd_w.data(), out + (size_t) n_vocab * (N - 1), sizeof(float) * n_vocab);
    }
}

int64_t gpt_eval_memory_positions(int64_t memory_elements, int64_t n_embd, int32_t n_layer, int32_t n_ctx) {
    // The layer test also keeps the divisor from being zero. With n_embd 4096 and 28 layers,
    // 234881024 elements give 2048 positions.
    return n_layer > 0 ? memory_elements / (n_embd * n_layer) : n_ctx;
}

struct ggml_context * gpt_eval_begin(const char * func, size_t size, void * addr) {
    // The false is no_alloc: tensors get their data in the pool at once, which the token rows need
    // because they write to it right away.
    struct ggml_init_params params = { size, addr, false };
    struct ggml_context * ctx = ggml_init(params);
    if (ctx == nullptr) {
        fprintf(stderr, "%s: ggml_init() failed\n", func);
    }
    return ctx;
}

struct ggml_v2_context * gpt_eval_begin_v2(const char * func, size_t size, void * addr) {
    struct ggml_v2_init_params params = { size, addr, false };
    struct ggml_v2_context * ctx = ggml_v2_init(params);
    if (ctx == nullptr) {
        fprintf(stderr, "%s: ggml_v2_init() failed\n", func);
    }
    return ctx;
}

struct ggml_v1_context * gpt_eval_begin_v1(const char * func, size_t size, void * addr) {
    struct ggml_v1_init_params params = { size, addr };
    struct ggml_v1_context * ctx = ggml_v1_init(params);
    if (ctx == nullptr) {
        fprintf(stderr, "%s: ggml_v1_init() failed\n", func);
    }
    return ctx;
}

struct ggml_tensor * gpt_eval_token_rows(struct ggml_context * ctx, struct ggml_tensor * wte,
                                         const std::vector<int32_t> & tokens) {
    const int N = (int) tokens.size();
    struct ggml_tensor * embd = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, N);
    // The ids are copied now but ggml_get_rows only adds a graph node, so they index wte when the
    // graph is computed. They must be in range before this.
    memcpy(embd->data, tokens.data(), N * ggml_element_size(embd));
    return ggml_get_rows(ctx, wte, embd);
}

struct ggml_v2_tensor * gpt_eval_token_rows_v2(struct ggml_v2_context * ctx, struct ggml_v2_tensor * wte,
                                               const std::vector<int32_t> & tokens) {
    const int N = (int) tokens.size();
    struct ggml_v2_tensor * embd = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_I32, N);
    memcpy(embd->data, tokens.data(), N * ggml_v2_element_size(embd));
    return ggml_v2_get_rows(ctx, wte, embd);
}

struct ggml_v1_tensor * gpt_eval_token_rows_v1(struct ggml_v1_context * ctx, struct ggml_v1_tensor * wte,
                                               const std::vector<int32_t> & tokens) {
    const int N = (int) tokens.size();
    struct ggml_v1_tensor * embd = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_I32, N);
    memcpy(embd->data, tokens.data(), N * ggml_v1_element_size(embd));
    return ggml_v1_get_rows(ctx, wte, embd);
}

void gpt_eval_end(struct ggml_context * ctx, size_t & mem_per_token, int N) {
    if (mem_per_token == 0) {
        // Has to be read before the context is freed, and N must not be 0. A first batch of 8
        // tokens using 80000000 bytes sets 10000000, and later batches leave that figure alone.
        mem_per_token = ggml_used_mem(ctx) / N;
    }
    ggml_free(ctx);
}

void gpt_eval_end_v2(struct ggml_v2_context * ctx, size_t & mem_per_token, int N) {
    if (mem_per_token == 0) {
        mem_per_token = ggml_v2_used_mem(ctx) / N;
    }
    ggml_v2_free(ctx);
}

void gpt_eval_end_v1(struct ggml_v1_context * ctx, size_t & mem_per_token, int N) {
    if (mem_per_token == 0) {
        mem_per_token = ggml_v1_used_mem(ctx) / N;
    }
    ggml_v1_free(ctx);
}

size_t gpt_eval_bytes(double bytes) {
    // The constant is 2^64. The negated comparison also catches NaN, and converting either to
    // size_t would be undefined.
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
    // The sum is taken in 64 bits so that a large n_past cannot overflow. With 2048 positions,
    // n_past 2040 takes 8 more tokens, and 9 are refused.
    if (n_past < 0 || (int64_t) n_past + (int64_t) tokens.size() > positions) {
        fprintf(stderr, "%s: positions %d to %lld do not fit the model's memory of %lld positions\n", func, n_past,
                (long long) n_past + (long long) tokens.size() - 1, (long long) positions);
        return false;
    }
    return gpt_eval_check_tokens(func, tokens, n_vocab);
}

bool gpt_eval_check_tokens(const char * func, const std::vector<int32_t> & tokens, int32_t n_vocab) {
    for (size_t i = 0; i < tokens.size(); ++i) {
        // The ids are signed, so negative ones need their own test. With n_vocab 50257 the highest
        // id accepted is 50256.
        if (tokens[i] < 0 || tokens[i] >= n_vocab) {
            fprintf(stderr, "%s: token %d at batch index %zu is outside the vocabulary of %d\n", func, tokens[i], i,
                    n_vocab);
            return false;
        }
    }
    return true;
}
