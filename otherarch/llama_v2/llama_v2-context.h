#pragma once

// The LLaMA v2 context and the model it owns: weights, key/value cache,
// vocabulary, generator, timing counters and evaluation pools. Shared by the
// runtime's files; the exported API is llama_v2.h.

#include "llama_v2-loader.h"

#include <random>
#include <string>
#include <utility>
#include <vector>

enum e_model2 {
    MODEL_UNKNOWN_2,
    MODEL_7B_2,
    MODEL_13B_2,
    MODEL_30B_2,
    MODEL_65B_2,
};

static const size_t MB_2 = 1024 * 1024;

// Pool sizes by model size class (the unknown class takes the 7B sizes).
size_t llama_v2_scratch0_size(e_model2 type);
size_t llama_v2_scratch1_size(e_model2 type);
size_t llama_v2_eval_size(e_model2 type);
size_t llama_v2_kv_self_size(e_model2 type); // printed estimate only

struct llama_v2_layer {
    struct ggml_v2_tensor * attention_norm;

    struct ggml_v2_tensor * wq;
    struct ggml_v2_tensor * wk;
    struct ggml_v2_tensor * wv;
    struct ggml_v2_tensor * wo;

    struct ggml_v2_tensor * ffn_norm;

    struct ggml_v2_tensor * w1;
    struct ggml_v2_tensor * w2;
    struct ggml_v2_tensor * w3;
};

struct llama_v2_kv_cache {
    struct ggml_v2_tensor * k = NULL;
    struct ggml_v2_tensor * v = NULL;

    struct ggml_v2_context * ctx = NULL;

    llama_v2_host_buffer buf;

    int n = 0; // token positions filled by the last evaluation

    llama_v2_kv_cache() = default;
    ~llama_v2_kv_cache();
    llama_v2_kv_cache(const llama_v2_kv_cache &)             = delete;
    llama_v2_kv_cache & operator=(const llama_v2_kv_cache &) = delete;
};

struct llama_v2_model {
    e_model2 type = MODEL_UNKNOWN_2;

    llama_v2_hparams hparams;

    struct ggml_v2_tensor * tok_embeddings = NULL;
    struct ggml_v2_tensor * norm           = NULL;
    struct ggml_v2_tensor * output         = NULL;

    std::vector<llama_v2_layer> layers;

    struct ggml_v2_context * ctx = NULL; // the weight pool

    llama_v2_kv_cache kv_self;

    llama_v2_host_buffer buf; // behind the weight pool

    std::unique_ptr<llama_v2_mmap> mapping;

    llama_v2_mlock mlock_buf;
    llama_v2_mlock mlock_mmap;

    std::vector<std::pair<std::string, struct ggml_v2_tensor *>> tensors_by_name;

    llama_v2_model() = default;
    ~llama_v2_model();
    llama_v2_model(const llama_v2_model &)             = delete;
    llama_v2_model & operator=(const llama_v2_model &) = delete;
};

struct llama_v2_context {
    std::mt19937 rng;

    int64_t t_load_us       = 0;
    int64_t t_start_us      = 0;
    bool has_evaluated_once = false;

    int64_t t_sample_us = 0;
    int64_t t_eval_us   = 0;
    int64_t t_p_eval_us = 0;

    int32_t n_sample = 0;
    int32_t n_eval   = 0;
    int32_t n_p_eval = 0;

    llama_v2_model model;
    llama_v2_vocab vocab;

    std::vector<float> logits;
    bool logits_all = false;

    std::vector<float> embedding;

    llama_v2_host_buffer buf_compute;
    llama_v2_host_buffer buf_scratch[16];
};

// Fills the context's model and vocabulary from the file; raises the
// loader's failures and its own as std::string or std::runtime_error texts.
// What a load refuses about a file before anything is sized by it, for the
// loader and the quantizer alike: hyper-parameters that cannot be divided by
// or sized with, and (for a full load) tensors that are missing, of the
// wrong shape, too many, or of a type the block layout cannot compute.
void llama_v2_check_hparams(const llama_v2_hparams & hp);
void llama_v2_check_tensors(const llama_v2_model_loader & ml, const llama_v2_hparams & hp, bool unshuffled);

// The feed-forward width of checked hyper-parameters.
uint32_t llama_v2_n_ff(const llama_v2_hparams & hp);

void llama_v2_model_load_internal(const std::string & fname, llama_v2_context & lctx, int n_ctx, int n_gpu_layers,
                                  enum ggml_v2_type memory_type, bool use_mmap, bool use_mlock, bool vocab_only,
                                  llama_v2_progress_callback progress_callback, void * progress_callback_user_data);
