// Growth and allocation of the GPT-2 evaluation blocks.

#include "gpt2-eval-block.h"

bool gpt2_eval_block_reserve(struct gpt2_eval_block & block, enum gpt_eval_growth_rule rule, size_t mem_per_token,
                             size_t n_tokens, const char * func) {
    const size_t wanted = gpt_eval_growth(rule, block.size, mem_per_token, n_tokens, 320 * GPT_EVAL_MiB);
    if (wanted == 0 && block.started) {
        return true;
    }
    if (wanted != 0) {
        block.size = wanted;
    }
    block.started = true;
    // the old block goes first: the two are never held at once
    block.mem.release();
    if (block.mem.replace(block.size)) {
        return true;
    }
    gpt_eval_print_alloc_failure(func, rule, block.size);
    return false;
}
