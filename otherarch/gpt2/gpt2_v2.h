#pragma once

// GPT-2 on the second-generation tensor library (FileFormat 201 and 202; the
// front end sets the library's block layout before the load). Same record
// shape as the current generation, on that library's tensors.

#include "file-format.h"
#include "ggml_v2.h"
#include "model_adapter.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct gpt_vocab;

struct gpt2_v2_hparams {
    int32_t n_vocab = 50257;
    int32_t n_ctx   = 1024;
    int32_t n_embd  = 768;
    int32_t n_head  = 12;
    int32_t n_layer = 12;
    int32_t ftype   = 1;
};

struct gpt2_layer_v2 {
    struct ggml_v2_tensor * ln_1_g = nullptr;
    struct ggml_v2_tensor * ln_1_b = nullptr;
    struct ggml_v2_tensor * ln_2_g = nullptr;
    struct ggml_v2_tensor * ln_2_b = nullptr;

    struct ggml_v2_tensor * c_attn_attn_w = nullptr; // [n_embd, 3 n_embd]
    struct ggml_v2_tensor * c_attn_attn_b = nullptr;
    struct ggml_v2_tensor * c_attn_proj_w = nullptr;
    struct ggml_v2_tensor * c_attn_proj_b = nullptr;

    struct ggml_v2_tensor * c_mlp_fc_w   = nullptr;
    struct ggml_v2_tensor * c_mlp_fc_b   = nullptr;
    struct ggml_v2_tensor * c_mlp_proj_w = nullptr;
    struct ggml_v2_tensor * c_mlp_proj_b = nullptr;
};

struct gpt2_v2_model {
    gpt2_v2_hparams hparams;

    struct ggml_v2_tensor * ln_f_g  = nullptr;
    struct ggml_v2_tensor * ln_f_b  = nullptr;
    struct ggml_v2_tensor * wte     = nullptr;
    struct ggml_v2_tensor * wpe     = nullptr;
    struct ggml_v2_tensor * lm_head = nullptr;

    std::vector<gpt2_layer_v2> layers;

    // F16, 1.5 times the n_layer*n_ctx*n_embd elements that are addressed
    struct ggml_v2_tensor * memory_k = nullptr;
    struct ggml_v2_tensor * memory_v = nullptr;

    struct ggml_v2_context * ctx = nullptr;
    std::map<std::string, struct ggml_v2_tensor *> tensors;
};

// As gpt2_model_load, without chat markers and GPU offload: the requested
// context length is not looked at (the memory follows the file's n_ctx), and
// neither file_format nor gpu_layers is consulted.
ModelLoadOutcome gpt2_v2_model_load(const std::string & fname, gpt2_v2_model & model, gpt_vocab & vocab,
                                    FileFormat file_format, int gpu_layers);

// As gpt2_eval, without scratch buffers; file_format is not consulted.
bool gpt2_v2_eval(const gpt2_v2_model & model, const int n_threads, const int n_past,
                  const std::vector<int32_t> & embd_inp, std::vector<float> & embd_w, size_t & mem_per_token,
                  FileFormat file_format);
