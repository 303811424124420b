#pragma once

// What the front end calls of the LLaMA v3 runtime ("ggjt" files of version 3
// and later). Load, context, tokenizer, vocabulary and the LoRA applier come
// from the runtime's own header; its evaluation is not built yet, and stands
// in here: a FileFormat 5 load stops before it creates a context.

#include "llama_v3.h"

#include <cstdint>

// Whether the runtime can serve a load: false after saying on standard error
// what is missing (its evaluation), so the load fails cleanly.
bool frontend_llama_v3_ready();

// 0 on success, 1 on failure.
int llama_v3_eval(llama_v3_context * ctx, const int32_t * tokens, int n_tokens, int n_past, int n_threads);
