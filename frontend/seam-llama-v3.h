#pragma once

// What the front end calls of the LLaMA v3 runtime ("ggjt" files of version 3
// and later). Until that runtime is built into the library, its loader answers
// NULL after saying so, and nothing else is reachable (every other call needs
// the context the loader never gives).

#include <cstdint>
#include <string>
#include <vector>

struct llama_v3_context;

struct llama_v3_context_params {
    uint32_t seed;
    int32_t  n_ctx;
    int32_t  n_batch;
    int32_t  n_gpu_layers;
    int32_t  main_gpu;
    const float * tensor_split; // NULL: the default split
    float    rope_freq_base;
    float    rope_freq_scale;
    bool     low_vram;
    bool     mul_mat_q;
    bool     f16_kv;
    bool     logits_all;
    bool     use_mmap;
    bool     use_mlock;
};

llama_v3_context_params llama_v3_context_default_params();

// A new context owning its model, or NULL after a message on standard error.
llama_v3_context * llama_v3_init_from_file(const char * path_model, llama_v3_context_params params);

// 0 on success, 1 on failure (after its own message).
int llama_v3_apply_lora_from_file(llama_v3_context * ctx, const char * path_lora, const char * path_base_model,
                                  int n_threads);
int llama_v3_n_vocab(const llama_v3_context * ctx);
// 0 on success, 1 on failure.
int llama_v3_eval(llama_v3_context * ctx, const int32_t * tokens, int n_tokens, int n_past, int n_threads);
float * llama_v3_get_logits(llama_v3_context * ctx);
// NULL for an id outside the vocabulary; the text belongs to the model.
const char * llama_v3_token_to_str(const llama_v3_context * ctx, int32_t token);
std::vector<int32_t> llama_v3_tokenize(llama_v3_context * ctx, const std::string & text, bool add_bos);
// The end-of-sequence id of every GGML-family LLaMA file.
int32_t llama_v3_token_eos();
