#pragma once

// The inference context record: the settings derived at creation, the CPU
// backend, the KV cache, the samplers' random engine, the output buffers, the
// timing counters and the compute buffer measured once on the worst-case graph.

#include "llama.h"
#include "llama-kv-cache.h"

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

struct llama_model;
struct llama_hparams;
struct ggml_backend;
struct ggml_backend_buffer;
struct ggml_allocr;

// Parameters derived from the caller's options and the model's trained values.
struct llama_context_settings {
    uint32_t n_ctx;
    uint32_t n_batch;
    uint32_t n_threads;
    uint32_t n_threads_batch;

    float    rope_freq_base;
    float    rope_freq_scale;

    uint32_t n_yarn_orig_ctx;
    float    yarn_ext_factor;
    float    yarn_attn_factor;
    float    yarn_beta_fast;
    float    yarn_beta_slow;

    bool mul_mat_q;
    bool offload_kqv;
};

struct llama_context {
    llama_context_settings cparams = {};

    struct ggml_backend * backend = nullptr; // owned

    // Not owned; the model outlives every context made on it.
    const struct llama_model * model = nullptr;

    llama_kv_cache kv_self;

    // The samplers' random engine; seeded at creation and by llama_set_rng_seed.
    std::mt19937 rng;

    bool first_decode_done = false;

    int64_t t_start_us  = 0;
    int64_t t_load_us   = 0;
    int64_t t_sample_us = 0; // accumulated sampling time
    int64_t t_p_eval_us = 0; // decodes of more than one token
    int64_t t_eval_us   = 0; // one-token decodes

    int32_t n_sample = 0; // draws counted
    int32_t n_p_eval = 0; // tokens of multi-token decodes
    int32_t n_eval   = 0; // one-token decodes

    // Logits of the last decode, n_vocab floats per kept row.
    std::vector<float> logits;
    bool logits_all = false;

    // Embedding of the last entry of the last decode; empty: not extracted.
    std::vector<float> embedding;

    // Tensor and graph records of the graph being built (no tensor data).
    std::vector<uint8_t> graph_meta_buf;

    struct ggml_backend_buffer * compute_buf = nullptr; // owned, sized once
    struct ggml_allocr         * graph_alloc = nullptr; // owned, places graphs in compute_buf

    // Inputs bound for memory the host cannot write directly go through here.
    std::vector<uint8_t> input_staging;

    // A batch's defaulted positions and sequence ids, kept between decodes so
    // that a decode reuses their storage.
    std::vector<llama_pos>      batch_pos;
    std::vector<int32_t>        batch_n_seq_id;
    std::vector<llama_seq_id>   batch_seq_id_value;
    std::vector<llama_seq_id *> batch_seq_id;
};

// Settings of a new context: the caller's options with the model's trained
// values standing in for the zeros, and the RoPE scaling type applied.
llama_context_settings llama_context_derive_settings(const struct llama_hparams & hparams,
                                                     const struct llama_context_params & params);

// The model's weights by name, in file order; owned by the model.
const std::vector<std::pair<std::string, struct ggml_tensor *>> & llama_internal_get_tensor_map(struct llama_context * ctx);

// Vocabulary size of the context's model.
static inline int32_t llama_context_n_vocab(const struct llama_context * ctx) {
    return llama_n_vocab(llama_get_model(ctx));
}
