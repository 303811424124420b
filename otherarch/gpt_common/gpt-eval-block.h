#pragma once

// The process-wide memory blocks of the GPT-family evaluators: the block each
// evaluator builds its per-call context in, and the scratch buffers of the
// current-library evaluators. Pages are committed only as a computation
// touches them, so blocks sized in hundreds of MiB or several GiB cost nothing
// until used. Not thread-safe: one evaluation at a time.

#include "llama_v3-util.h"

#include <cstddef>
#include <cstdint>
#include <vector>

#define GPT_EVAL_MiB ((size_t) 1024 * 1024)

// The evaluators' first block: 256 MiB.
#define GPT_EVAL_BLOCK_INITIAL (256 * GPT_EVAL_MiB)

struct gpt_eval_block {
    llama_v3_buffer buf;

    // Allocates len bytes once, on the first call; false (the block stays
    // empty) when they cannot be had.
    bool ensure(size_t len) noexcept;

    // Replaces the block by a fresh one of len bytes, contents dropped. False
    // when it cannot be had: the earlier block and size then stay.
    bool replace(size_t len) noexcept;

    void * addr() const { return buf.addr; }
    size_t size() const { return buf.addr != nullptr ? buf.size : 0; }
};

// A byte count computed in double precision, cut to whole bytes; counts
// beyond size_t become SIZE_MAX (which no allocation can give).
size_t gpt_eval_bytes(double bytes);

// The checks every evaluator makes before it builds anything: a loaded model
// (loaded false answers at once), at least one token, n_past not negative,
// n_past + N within the positions its key and value memory holds, and every
// token id below n_vocab. A failure prints one line beginning with func on
// standard error and answers false.
bool gpt_eval_check_batch(const char * func, bool loaded, int n_past, const std::vector<int32_t> & tokens,
                          int64_t positions, int32_t n_vocab);
