#pragma once

// What the front end calls of the LLaMA v2 runtime (the older GGML-family
// LLaMA files: "ggml", "ggmf", "ggjt" versions 1 and 2). The loader, the
// accessors and the LoRA adapters are the runtime's (llama_v2.h); evaluation
// and tokenizers are not built into the library yet and stay stand-ins here.

#include "llama_v2.h"

#include <cstdint>
#include <string>
#include <vector>

// 0 on success, 1 on failure.
int llama_v2_eval(llama_v2_context * ctx, const int32_t * tokens, int n_tokens, int n_past, int n_threads);
std::vector<int32_t> llama_v2_tokenize(llama_v2_context * ctx, const std::string & text, bool add_bos);
// The score-free tokenizer of "ggml" files without a version word.
std::vector<int32_t> legacy_llama_v2_tokenize(llama_v2_context * ctx, const std::string & text, bool add_bos);
