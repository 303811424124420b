#pragma once

// The evaluation block of a GPT-2 evaluator: one process-wide memory
// block per evaluator in which every evaluation builds its context and graph.
// It starts at 256 MiB, is allocated at the evaluator's first call and only
// grows, by the rule of the evaluator's tensor-library generation, from the
// bytes per token the first evaluation measured. The pages of the block are
// committed as evaluations touch them.
//
// Threading: a block belongs to one evaluator, and evaluations of one
// evaluator never overlap; nothing here takes a lock.

#include "llama_v3-util.h"

#include <cstddef>

// Generation of the evaluator, which picks the growth rule.
enum gpt2_eval_generation {
    GPT2_EVAL_FIRST,   // when m*N > size: to 1.1*m*N
    GPT2_EVAL_SECOND,  // when 2*m*N + 64 MiB > size: to 2*m*N + 64 MiB + 256 MiB
    GPT2_EVAL_CURRENT, // when 2*m*N + 64 MiB > size: to 1.2*m*N + 320 MiB, if larger
};

static const size_t GPT2_EVAL_BLOCK_START = 268435456; // 256 MiB

struct gpt2_eval_block {
    size_t          size = GPT2_EVAL_BLOCK_START; // bytes the next context is given
    llama_v3_buffer buf;                         // addr NULL before the first call and after a failed growth
    bool            started = false;             // the first call has been made
};

// The size the generation's rule grows a block of size bytes to for n_tokens
// tokens at mem_per_token bytes each; 0 when the rule does not grow it (always
// 0 while mem_per_token is 0).
size_t gpt2_eval_block_growth(enum gpt2_eval_generation gen, size_t size, size_t mem_per_token, size_t n_tokens);

// Makes the block ready for an evaluation of n_tokens tokens: allocates it at
// the first call and grows it by the rule. When the memory cannot be had,
// prints "<func>: failed to allocate <bytes> bytes" (with the current
// generation's advice to reduce the batch) on standard error and answers
// false; the block then keeps the wanted size but no memory, and a later
// context made over it allocates its own pool of that size.
bool gpt2_eval_block_reserve(struct gpt2_eval_block & block, enum gpt2_eval_generation gen, size_t mem_per_token,
                            size_t n_tokens, const char * func);
