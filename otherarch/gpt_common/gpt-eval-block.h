#pragma once

// What the GPT-family evaluators share around their graphs: the process-wide
// memory blocks each evaluator builds its per-call context in, their growth
// rules, the scratch buffers of the current-library evaluators, the request
// checks, and the frame of one evaluation in each library generation (the
// context over the block, the token rows, the logits copy, the measurement of
// bytes per token). Pages are committed only as a computation touches them,
// so blocks sized in hundreds of MiB or several GiB cost nothing until used.
// Not thread-safe: one evaluation at a time.

#include "ggml.h"
#include "ggml_v1.h"
#include "ggml_v2.h"

#include <cstddef>
#include <cstdint>
#include <vector>

#define GPT_EVAL_MiB ((size_t) 1024 * 1024)

// The evaluators' first block: 256 MiB.
#define GPT_EVAL_BLOCK_INITIAL (256 * GPT_EVAL_MiB)

// The growth rules of the evaluators' blocks, one a generation of the tensor
// library: m bytes per token as the first evaluation measured them, n tokens
// in the batch, reserve the bytes a rule adds beyond the batch's own.
enum gpt_eval_growth_rule {
    GPT_EVAL_GROW_FIRST,   // when m*n > size: to 1.1*m*n
    GPT_EVAL_GROW_SECOND,  // when 2*m*n + 64 MiB > size: to 2*m*n + reserve
    GPT_EVAL_GROW_CURRENT, // when 2*m*n + 64 MiB > size: to 1.2*m*n + reserve, if larger
};

// The size the rule grows a block of size bytes to; 0 when it does not grow
// it (always 0 while m is 0). Products are taken in double precision from the
// left, (1.2*m)*n, and cut to whole bytes; an evaluator that rounds the
// batch's bytes first passes m*n as m and 1 as n.
size_t gpt_eval_growth(enum gpt_eval_growth_rule rule, size_t size, size_t m, size_t n, size_t reserve);

// The memory comes from ggml_pages_alloc: a large block is a mapping whose
// pages cost memory only as a computation touches them, under every allocator
// (the sanitizers' included), and a size that cannot be had is refused.
struct gpt_eval_block {
    void * mem = nullptr;
    size_t len = 0;

    gpt_eval_block() = default;
    ~gpt_eval_block() { release(); }
    gpt_eval_block(const gpt_eval_block &) = delete;
    gpt_eval_block & operator=(const gpt_eval_block &) = delete;

    // Allocates len bytes once, on the first call; false (the block stays
    // empty) when they cannot be had.
    bool ensure(size_t len) noexcept;

    // Replaces the block by a fresh one of len bytes, contents dropped. False
    // when it cannot be had: the earlier block and size then stay.
    bool replace(size_t len) noexcept;

    // Frees the memory; the block is empty until the next ensure or replace.
    void release() noexcept;

    // ensure(GPT_EVAL_BLOCK_INITIAL) for an evaluator of the rule's
    // generation, printing the failure line of grow.
    bool start(const char * func, enum gpt_eval_growth_rule rule) noexcept;

    // Grows the block for a batch of n tokens by the rule (see
    // gpt_eval_growth). When the memory cannot be had, prints "<func>: failed
    // to allocate <bytes> bytes\n" (under the current rule "... bytes. Try
    // reducing batch size.\n") on standard error and answers false; the block
    // keeps its earlier memory and size.
    bool grow(const char * func, enum gpt_eval_growth_rule rule, size_t m, size_t n, size_t reserve) noexcept;

    void * addr() const { return mem; }
    size_t size() const { return mem != nullptr ? len : 0; }
};

// The failure line of an evaluator block of the rule's generation.
void gpt_eval_print_alloc_failure(const char * func, enum gpt_eval_growth_rule rule, size_t bytes);

// The two scratch buffers of a current-library evaluator, which take each
// layer's intermediate results when the caller asks for them.
struct gpt_eval_scratch {
    gpt_eval_block first;
    gpt_eval_block second;
    size_t         first_size  = 0; // 0 until the sizes are chosen
    size_t         second_size = 0;

    // Allocates whichever buffer is still missing. The sizes of the first
    // call are kept for every later call and model. False after "<func>:
    // failed to allocate <bytes> bytes. Try reducing batch size.\n" (the
    // buffer that could not be had) on standard error.
    bool ensure(const char * func, size_t first_bytes, size_t second_bytes) noexcept;
};

// Routes the context's new tensors into the block from its start, or (block
// NULL) back into the context's own pool.
void gpt_eval_use_scratch(struct ggml_context * ctx, const gpt_eval_block * block);

// The frame of one evaluation, in each library generation: the per-call
// context over size bytes at addr (allocation on), NULL after "<func>:
// ggml_init() failed" (the generation's init named) on standard error; the
// rows of wte the tokens pick, through a new I32 tensor of the tokens; at the
// end, mem_per_token measured when it is still 0 (used bytes / N) and the
// context freed.
struct ggml_context *    gpt_eval_begin(const char * func, size_t size, void * addr);
struct ggml_v2_context * gpt_eval_begin_v2(const char * func, size_t size, void * addr);
struct ggml_v1_context * gpt_eval_begin_v1(const char * func, size_t size, void * addr);

struct ggml_tensor *    gpt_eval_token_rows(struct ggml_context * ctx, struct ggml_tensor * wte,
                                            const std::vector<int32_t> & tokens);
struct ggml_v2_tensor * gpt_eval_token_rows_v2(struct ggml_v2_context * ctx, struct ggml_v2_tensor * wte,
                                               const std::vector<int32_t> & tokens);
struct ggml_v1_tensor * gpt_eval_token_rows_v1(struct ggml_v1_context * ctx, struct ggml_v1_tensor * wte,
                                               const std::vector<int32_t> & tokens);

void gpt_eval_end(struct ggml_context * ctx, size_t & mem_per_token, int N);
void gpt_eval_end_v2(struct ggml_v2_context * ctx, size_t & mem_per_token, int N);
void gpt_eval_end_v1(struct ggml_v1_context * ctx, size_t & mem_per_token, int N);

// embd_w becomes the logits of the batch's last token (n_vocab values of the
// column N - 1 of out), or with all those of every token.
void gpt_eval_copy_logits(std::vector<float> & embd_w, const float * out, int n_vocab, int N, bool all = false);

// The positions per layer the key and value memory of memory_elements
// elements holds, as the loader sized it; a model without layers holds none
// and attends to nothing, so its own n_ctx is answered.
int64_t gpt_eval_memory_positions(int64_t memory_elements, int64_t n_embd, int32_t n_layer, int32_t n_ctx);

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

// The last of those checks: every token id in [0, n_vocab), else "<func>:
// token <id> at batch index <i> is outside the vocabulary of <n_vocab>" on
// standard error and false.
bool gpt_eval_check_tokens(const char * func, const std::vector<int32_t> & tokens, int32_t n_vocab);
