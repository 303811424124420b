#pragma once

// Evaluation of a batch in the LLaMA v3 runtime: the LLaMA graph of the
// current tensor library built in the context's compute and scratch buffers,
// keys and values written into the KV cache, logits (and the final-norm
// vector when kept) copied out.

#include "llama_v3-context.h"

#include "ggml.h"

// Where a tensor of the graph is computed: ggml_cuda_assign_buffers for the
// GPU, llama_v3_nop for the CPU.
typedef void (*llama_v3_offload_func_t)(struct ggml_tensor * tensor);

// Leaves the tensor with the CPU.
void llama_v3_nop(struct ggml_tensor * tensor);

// Evaluates n_tokens tokens (or, with tokens NULL, n_tokens input vectors of
// n_embd floats) that follow n_past positions of the cache, on n_threads
// threads; with cgraph_fname the computed graph is exported to that file.
// False, before anything is built, when the batch does not fit the cache
// (n_past + n_tokens above n_ctx), is larger than the buffers were sized for,
// or names a token outside the vocabulary. Broken preconditions (both or
// neither input given, n_tokens, n_past or n_threads out of range, no KV
// cache) are fatal assertions. Throws std::bad_alloc when the work buffer or
// the logits cannot grow.
bool llama_v3_eval_internal(llama_v3_context & lctx, const llama_v3_token * tokens, const float * embd,
                            int n_tokens, int n_past, int n_threads, const char * cgraph_fname);
