#pragma once

// The memory blocks of the GPT-family evaluators: each evaluator keeps one
// process-wide block as the pool of its per-call tensor context (and the
// current-library ones two scratch blocks), sized in hundreds of MiB. A block
// comes from the heap and is never cleared, so its pages commit only as
// computations touch them. Not thread-safe: one evaluation at a time.

#include <cstddef>
#include <cstdint>

struct gpt_eval_block {
    uint8_t * addr = nullptr;
    size_t    size = 0;

    gpt_eval_block() = default;
    ~gpt_eval_block();
    gpt_eval_block(const gpt_eval_block &) = delete;
    gpt_eval_block & operator=(const gpt_eval_block &) = delete;
};

// Replaces the block's memory by a fresh one of size bytes (contents not
// kept). False when it cannot be allocated: the block keeps its earlier
// memory and size.
bool gpt_eval_block_resize(gpt_eval_block & block, size_t size);

// A byte count computed in double precision, cut to whole bytes; counts
// beyond size_t become SIZE_MAX (which no allocation can give).
size_t gpt_eval_bytes(double bytes);

#define GPT_EVAL_MiB ((size_t) 1024 * 1024)
