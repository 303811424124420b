#pragma once

// The memory blocks of the GPT-NeoX evaluators: each evaluator keeps one
// process-wide block as the pool of its per-call tensor context (and the
// current-library ones two scratch blocks), sized in hundreds of MiB. The
// blocks are heap arrays that are never cleared, so their pages commit only
// as computations touch them. Not thread-safe: one evaluation at a time.

#include "llama_v3-util.h"

#include <cstddef>

// Replaces the block's memory by a fresh one of size bytes (contents not
// kept). False when it cannot be allocated: the block keeps its earlier
// memory and size.
bool neox_eval_block_resize(llama_v3_buffer & block, size_t size);

// A byte count computed in double precision, cut to whole bytes; counts
// beyond size_t become SIZE_MAX (which no allocation can give).
size_t neox_eval_bytes(double bytes);

#define NEOX_EVAL_MiB ((size_t) 1024 * 1024)
