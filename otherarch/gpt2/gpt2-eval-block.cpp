// Growth and allocation of the GPT-2 evaluation blocks.

#include "gpt2-eval-block.h"

#include <cstdio>
#include <new>

static const size_t GPT2_EVAL_MiB = 1048576;

size_t gpt2_eval_block_growth(enum gpt2_eval_generation gen, size_t size, size_t mem_per_token, size_t n_tokens) {
    if (mem_per_token == 0) {
        return 0;
    }
    const size_t m = mem_per_token;
    const size_t n = n_tokens;
    switch (gen) {
        case GPT2_EVAL_FIRST:
            if (m * n > size) {
                return (size_t) (1.1 * (double) m * (double) n);
            }
            return 0;
        case GPT2_EVAL_SECOND:
            if (2 * m * n + 64 * GPT2_EVAL_MiB > size) {
                return 2 * m * n + 64 * GPT2_EVAL_MiB + 256 * GPT2_EVAL_MiB;
            }
            return 0;
        case GPT2_EVAL_CURRENT:
            if (2 * m * n + 64 * GPT2_EVAL_MiB > size) {
                const size_t wanted = (size_t) (1.2 * (double) m * (double) n + (double) (320 * GPT2_EVAL_MiB));
                return wanted > size ? wanted : 0;
            }
            return 0;
    }
    return 0;
}

static bool gpt2_eval_block_allocate(struct gpt2_eval_block & block) {
    try {
        block.buf.resize(block.size);
    } catch (const std::bad_alloc &) {
        block.buf.addr = NULL;
        block.buf.size = 0;
        return false;
    }
    return true;
}

bool gpt2_eval_block_reserve(struct gpt2_eval_block & block, enum gpt2_eval_generation gen, size_t mem_per_token,
                            size_t n_tokens, const char * func) {
    const size_t wanted = gpt2_eval_block_growth(gen, block.size, mem_per_token, n_tokens);
    if (wanted == 0 && block.started) {
        return true;
    }
    if (wanted != 0) {
        block.size = wanted;
    }
    block.started = true;
    if (gpt2_eval_block_allocate(block)) {
        return true;
    }
    if (gen == GPT2_EVAL_CURRENT) {
        fprintf(stderr, "%s: failed to allocate %zu bytes. Try reducing batch size.\n", func, block.size);
    } else {
        fprintf(stderr, "%s: failed to allocate %zu bytes\n", func, block.size);
    }
    return false;
}
