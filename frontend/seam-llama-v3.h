#pragma once

// What the front end calls of the LLaMA v3 runtime ("ggjt" files of version 3
// and later). Load, context, evaluation, tokenizer and vocabulary come from
// the runtime's own header; its LoRA applier is not built yet and stands in
// here, answering failure.

#include "llama_v3.h"

#include <cstdint>

// 0 on success, 1 on failure (after its own message).
int llama_v3_apply_lora_from_file(llama_v3_context * ctx, const char * path_lora, const char * path_base_model,
                                  int n_threads);
