#pragma once

// The evaluation block of a GPT-2 evaluator: one process-wide memory
// block per evaluator in which every evaluation builds its context and graph.
// It starts at 256 MiB, is allocated at the evaluator's first call and only
// grows, by the family's growth rule of the evaluator's tensor-library
// generation (reserve 320 MiB), from the bytes per token the first evaluation
// measured. Unlike the other evaluators' blocks, a growth that fails still
// records the wanted size. The pages of the block are committed as
// evaluations touch them.
//
// Threading: a block belongs to one evaluator, and evaluations of one
// evaluator never overlap; nothing here takes a lock.

#include "gpt-eval-block.h"

#include <cstddef>

struct gpt2_eval_block {
    size_t         size = GPT_EVAL_BLOCK_INITIAL; // bytes the next context is given
    gpt_eval_block mem;                           // empty before the first call and after a failed growth
    bool           started = false;               // the first call has been made
};

// Makes the block ready for an evaluation of n_tokens tokens: allocates it at
// the first call and grows it by the rule. When the memory cannot be had,
// prints "<func>: failed to allocate <bytes> bytes" (with the current
// generation's advice to reduce the batch) on standard error and answers
// false; the block then keeps the wanted size but no memory, and a later
// context made over it allocates its own pool of that size.
bool gpt2_eval_block_reserve(struct gpt2_eval_block & block, enum gpt_eval_growth_rule rule, size_t mem_per_token,
                             size_t n_tokens, const char * func);
