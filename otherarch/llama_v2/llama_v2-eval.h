#pragma once

// Evaluation of a batch in the LLaMA v2 runtime (llama_v2_eval is the
// exported entry point, declared in llama_v2.h).

#include "llama_v2-context.h"

// True when the batch can be evaluated: at least one token, tokens given,
// n_past + n_tokens within n_ctx, every id in the vocabulary and at least one
// thread; otherwise false after one line on standard error naming the fault.
bool llama_v2_batch_fits(const llama_v2_context & lctx, const llama_v2_token * tokens, int n_tokens, int n_past,
                         int n_threads);

// Evaluates n_tokens tokens at positions n_past .. n_past + n_tokens - 1 on
// n_threads threads: their keys and values go into the cache, the logits (of
// the last token, or of every token with logits_all) and, when kept, the last
// token's final-norm vector into the context. False after a line on standard
// error, with the cache and the logits untouched, when the batch does not fit
// (llama_v2_batch_fits) or the evaluation pools or the tensor library have no
// room for it. A vocabulary-only context is a fatal assertion. Throws
// std::bad_alloc when the logits cannot grow.
bool llama_v2_eval_internal(llama_v2_context & lctx, const llama_v2_token * tokens, int n_tokens, int n_past,
                            int n_threads);
