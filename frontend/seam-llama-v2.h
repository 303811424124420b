#pragma once

// What the front end calls of the LLaMA v2 runtime (the older GGML-family
// LLaMA files: "ggml", "ggmf", "ggjt" versions 1 and 2): loader, accessors,
// evaluation and tokenizers are the runtime's (llama_v2.h); LoRA adapters are
// not built into the library yet and stay a stand-in here.

#include "llama_v2.h"

// 0 on success, 1 on failure (after its own message).
int llama_v2_apply_lora_from_file(llama_v2_context * ctx, const char * path_lora, const char * path_base_model,
                                  int n_threads);
