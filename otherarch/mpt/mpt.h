#pragma once

// The MPT runtime (FileFormat 500) on the current library: ALiBi attention
// biases instead of rotary positions, an optionally clamped fused
// query-key-value product, norms and matrices without biases, and the token
// embedding as the output matrix.
//
// Ownership: the record owns its name map and layer vector; every tensor lives
// in ctx, which a later load does not free. Threading: not reentrant; the
// evaluator keeps a process-wide block and two scratch buffers made at its
// first call and never freed.

#include "gpt-vocab.h"

#include "ggml.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Marks the loader and evaluator the library exports (C++ linkage).
#define MPT_API __attribute__((visibility("default")))

// The file's block is the first eight fields, read in place; n_ctx is the
// front end's requested context before a load, the smaller of it and
// max_seq_len after.
struct mpt_hparams {
    int32_t d_model        = 0;
    int32_t max_seq_len    = 0;
    int32_t n_heads        = 0;
    int32_t n_layers       = 0;
    int32_t n_vocab        = 0;
    float   alibi_bias_max = 0;
    float   clip_qkv       = 0;
    int32_t ftype          = 0;
    int32_t n_ctx          = 0;
};

struct mpt_layer {
    struct ggml_tensor * norm_1_weight          = nullptr;
    struct ggml_tensor * c_attn_wqkv_weight     = nullptr;
    struct ggml_tensor * c_attn_out_proj_weight = nullptr;
    struct ggml_tensor * norm_2_weight          = nullptr;
    struct ggml_tensor * ffn_up_proj            = nullptr;
    struct ggml_tensor * ffn_down_proj          = nullptr;
};

struct mpt_model {
    mpt_hparams hparams;

    struct ggml_tensor * wte           = nullptr; // embedding and output matrix
    struct ggml_tensor * norm_f_weight = nullptr;

    std::vector<mpt_layer> layers;

    // F16, d_model * n_layers * n_ctx values each; layer il, position p at
    // element (il * n_ctx + p) * d_model, keys and values alike.
    struct ggml_tensor * memory_k = nullptr;
    struct ggml_tensor * memory_v = nullptr;

    struct ggml_context * ctx = nullptr;
    std::map<std::string, struct ggml_tensor *> tensors;
};

// Loads fname into model and vocab; with gpu_layers > 0 and the CUDA backend
// on, the four matrices of the first min(gpu_layers, n_layers) layers are
// uploaded. False after a line on standard error.
MPT_API bool mpt_model_load(const std::string & fname, mpt_model & model, gpt_vocab & vocab, int gpu_layers);

// Evaluates the N tokens at positions n_past .. n_past + N - 1. embd_w
// receives the last token's n_vocab logits, or with logits_all every token's
// (N * n_vocab, token 0 first). mem_per_token as the GPT-J evaluators. False,
// with nothing evaluated, when the model is not loaded, N is 0, the positions
// pass the memory's n_ctx, a token is outside the vocabulary or a buffer
// cannot be had.
MPT_API bool mpt_eval(const mpt_model & model, const int n_threads, const int n_past,
                      const std::vector<int32_t> & embd_inp, std::vector<float> & embd_w, bool logits_all,
                      size_t & mem_per_token, bool use_scratch);
