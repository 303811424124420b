#pragma once

// What the front end calls of the LLaMA v2 runtime (the older GGML-family
// LLaMA files: "ggml", "ggmf", "ggjt" versions 1 and 2). Until that runtime is
// built into the library, its loader answers NULL after saying so.

#include <cstdint>
#include <string>
#include <vector>

struct llama_v2_context;

struct llama_v2_context_params {
    int32_t  n_ctx;
    int32_t  n_gpu_layers;
    int32_t  seed;
    bool     f16_kv;
    bool     logits_all;
    bool     use_mmap;
    bool     use_mlock;
};

llama_v2_context_params llama_v2_context_default_params();

// A new context holding its model, or NULL after a message on standard error.
llama_v2_context * llama_v2_init_from_file(const char * path_model, llama_v2_context_params params);

// 0 on success, 1 on failure (after its own message).
int llama_v2_apply_lora_from_file(llama_v2_context * ctx, const char * path_lora, const char * path_base_model,
                                  int n_threads);
int llama_v2_n_vocab(const llama_v2_context * ctx);
// 0 on success, 1 on failure.
int llama_v2_eval(llama_v2_context * ctx, const int32_t * tokens, int n_tokens, int n_past, int n_threads);
float * llama_v2_get_logits(llama_v2_context * ctx);
// NULL for an id outside the vocabulary; the text belongs to the model.
const char * llama_v2_token_to_str(const llama_v2_context * ctx, int32_t token);
std::vector<int32_t> llama_v2_tokenize(llama_v2_context * ctx, const std::string & text, bool add_bos);
// The score-free tokenizer of "ggml" files without a version word.
std::vector<int32_t> legacy_llama_v2_tokenize(llama_v2_context * ctx, const std::string & text, bool add_bos);
