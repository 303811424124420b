#pragma once

// The context of the LLaMA v3 runtime: what changes while text is generated
// over a loaded model (generator, KV cache, logits, embedding, the buffers an
// evaluation builds its graph in, timings). Used by one thread at a time.

#include "llama_v3.h"
#include "llama_v3-model.h"
#include "llama_v3-util.h"

#include "ggml.h"

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#define LLAMA_V3_MAX_SCRATCH_BUFFERS 16

// Keys and values of every layer and position. Element (layer l, position p,
// dimension d) of k is at (l * n_ctx + p) * n_embd_gqa + d; v holds each
// layer transposed: (l, d, p) at l * n_ctx * n_embd_gqa + d * n_ctx + p.
struct llama_v3_kv_cache {
    struct ggml_tensor * k = NULL; // "cache_k"
    struct ggml_tensor * v = NULL; // "cache_v"

    struct ggml_context * ctx = NULL; // owns k and v
    llama_v3_host_buffer  buf;        // memory behind ctx

    int n = 0; // positions the last evaluation left filled

    llama_v3_kv_cache() = default;
    ~llama_v3_kv_cache();

    llama_v3_kv_cache(const llama_v3_kv_cache &) = delete;
    llama_v3_kv_cache & operator=(const llama_v3_kv_cache &) = delete;
};

// Sizes the cache's buffer for n_ctx positions of every layer and creates k
// and v in it; GPU layers beyond n_layer + 1 and n_layer + 2 place v and k
// on the GPU. False (after a message in the log) when the pool cannot be made.
bool kv_cache_init(const llama_v3_hparams & hparams, llama_v3_kv_cache & cache, enum ggml_type wtype, int n_ctx,
                   int n_gpu_layers);

// Members are declared so that destruction releases, after the model it owns
// (if any), the scratch slots from the last down, the compute buffer, the
// work buffer, the embedding, the logits and last the KV cache.
struct llama_v3_context {
    explicit llama_v3_context(const llama_v3_model & model)
        : model(model), t_load_us(model.t_load_us), t_start_us(model.t_start_us) {}
    ~llama_v3_context();

    llama_v3_context(const llama_v3_context &) = delete;
    llama_v3_context & operator=(const llama_v3_context &) = delete;

    std::mt19937 rng;

    bool evaluated_once = false;

    int64_t t_sample_us = 0;
    int64_t t_eval_us   = 0;
    int64_t t_p_eval_us = 0;

    int32_t n_sample = 0; // tokens sampled
    int32_t n_eval   = 0; // evaluations of one token
    int32_t n_p_eval = 0; // tokens of the batched (prompt) evaluations

    const llama_v3_model & model;

    bool owns_model = false;

    int64_t t_load_us;
    int64_t t_start_us;

    llama_v3_kv_cache kv_self;

    // memory the graph of one token takes; set by the first evaluation
    size_t bytes_per_token = 0;

    // n_vocab floats, or n_vocab per evaluated row when logits_all_rows
    std::vector<float> logits;
    bool               logits_all_rows = false;

    // the final-norm vector of the last row; empty unless kept
    std::vector<float> embedding;

    // the executor's work buffer, grown as plans require
    std::vector<uint8_t> work_data;

    // the per-evaluation tensor pool, and the two scratch areas in use
    llama_v3_host_buffer compute_buf;
    llama_v3_host_buffer scratch_bufs[LLAMA_V3_MAX_SCRATCH_BUFFERS];

    // tokens one evaluation may carry: 512 times the buffers' batch multiplier
    int batch_capacity = 0;

    int    scratch_last = 0; // slot in use, -1 for none
    size_t scratch_high_water[LLAMA_V3_MAX_SCRATCH_BUFFERS] = { 0 };
};
