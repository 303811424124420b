#pragma once

// GPT-2 on the first-generation tensor library (FileFormat 200). Every matrix
// is F16; the attention and first feed-forward matrices are held with their
// long extent first and multiplied through a transpose, and the output matrix
// is the token embedding itself.

#include "file-format.h"
#include "ggml_v1.h"
#include "gpt2.h"
#include "model_adapter.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct gpt_vocab;

struct gpt2_v1_hparams {
    int32_t n_vocab = 50257;
    int32_t n_ctx   = 1024;
    int32_t n_embd  = 768;
    int32_t n_head  = 12;
    int32_t n_layer = 12;
    int32_t f16     = 1; // printed, not used
};

// The matrices F16: c_attn_attn_w [3 n_embd, n_embd], c_attn_proj_w [n_embd,
// n_embd], c_mlp_fc_w [4 n_embd, n_embd], c_mlp_proj_w [4 n_embd, n_embd].
typedef gpt2_layer_of<struct ggml_v1_tensor> gpt2_v1_layer;

struct gpt2_v1_model {
    gpt2_v1_hparams hparams;

    struct ggml_v1_tensor * ln_f_g = nullptr;
    struct ggml_v1_tensor * ln_f_b = nullptr;
    struct ggml_v1_tensor * wte    = nullptr; // F16 [n_embd, n_vocab], also the output matrix
    struct ggml_v1_tensor * wpe    = nullptr; // F32 [n_embd, n_ctx]

    std::vector<gpt2_v1_layer> layers;

    // F16, max(requested, file) positions per layer
    struct ggml_v1_tensor * memory_k = nullptr;
    struct ggml_v1_tensor * memory_v = nullptr;

    struct ggml_v1_context * ctx = nullptr;
    std::map<std::string, struct ggml_v1_tensor *> tensors;
};

// As gpt2_model_load, on the first-generation library, plus one more answer:
// a listed matrix stored in the other orientation prints the transposed-tensor
// notice on standard output, frees the new context and answers
// MODEL_LOAD_RETRY. A head width that is not a multiple of 32 is refused
// (the transposed half-precision product cannot take it). file_format is not
// consulted.
GPT2_API ModelLoadOutcome legacy_gpt2_model_load(const std::string & fname, gpt2_v1_model & model, gpt_vocab & vocab,
                                                 FileFormat file_format);

// As gpt2_eval, without scratch buffers; file_format is not consulted.
GPT2_API bool legacy_gpt2_eval(const gpt2_v1_model & model, const int n_threads, const int n_past,
                               const std::vector<int32_t> & embd_inp, std::vector<float> & embd_w,
                               size_t & mem_per_token, FileFormat file_format);
