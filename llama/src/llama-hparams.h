#pragma once

// Architecture and hyper-parameters of a loaded model, read from the GGUF
// metadata with their defaults and checks, and the size class.

#include "llama-names.h"

#include <cstdint>

#define LLAMA_MAX_EXPERTS 8

// Size class of a model.
enum e_model {
    MODEL_UNKNOWN,
    MODEL_1B,
    MODEL_3B,
    MODEL_7B,
    MODEL_8B,
    MODEL_13B,
    MODEL_15B,
    MODEL_30B,
    MODEL_34B,
    MODEL_40B,
    MODEL_65B,
    MODEL_70B,
    MODEL_SMALL,  // 0.1B
    MODEL_MEDIUM, // 0.4B
    MODEL_LARGE,  // 0.8B
    MODEL_XL,     // 1.5B
};

const char * llama_model_type_name(e_model type);

// Session files store this record raw and compare it on restore, so its
// layout (84 bytes, padding included) is fixed; it must start all zero.
struct llama_hparams {
    bool     vocab_only;
    uint32_t n_vocab;
    uint32_t n_ctx_train;
    uint32_t n_embd;
    uint32_t n_head;
    uint32_t n_head_kv;
    uint32_t n_layer;
    uint32_t n_rot;
    uint32_t n_embd_head_k;
    uint32_t n_embd_head_v;
    uint32_t n_ff;
    uint32_t n_expert;
    uint32_t n_expert_used;

    float f_norm_eps;
    float f_norm_rms_eps;

    float    rope_freq_base_train;
    float    rope_freq_scale_train;
    uint32_t n_yarn_orig_ctx;
    int8_t   rope_scaling_type_train : 3;
    bool     rope_finetuned          : 1;

    float f_clamp_kqv;
    float f_max_alibi_bias;

    uint32_t n_gqa() const { return n_head / n_head_kv; }
    uint32_t n_embd_k_gqa() const { return n_embd_head_k * n_head_kv; }
    uint32_t n_embd_v_gqa() const { return n_embd_head_v * n_head_kv; }
};

static_assert(sizeof(llama_hparams) == 84, "llama_hparams is stored raw in session files");

struct llama_model;
struct llama_model_loader;

// Sets the model's architecture; throws "unknown model architecture: '<name>'".
void llm_load_arch(llama_model_loader & ml, llama_model & model);

// Reads the metadata texts, the name and every hyper-parameter; refuses a
// file whose values the graphs could not run on. Throws on failure.
void llm_load_hparams(llama_model_loader & ml, llama_model & model);
