#pragma once

// The GPT-NeoX runtimes: model records, loaders and evaluators of the
// second-generation library (FileFormat 400 to 404) and of the current
// library (405, 406). The front end owns one record of each kind for the
// whole process, calls the loader for the chosen FileFormat and evaluates
// through the matching evaluator.
//
// Loaders print progress to standard output and every failure as one line
// beginning with their name to standard error; they answer a
// ModelLoadOutcome (2: a tensor's byte size did not match, the record's
// context is freed and another FileFormat of the family may fit).
//
// Evaluators keep process-wide memory blocks (never freed) and write the
// record's key and value memory: one evaluation at a time, none reentrant.

#include "gpt-vocab.h"
#include "model_adapter.h"

#include "ggml.h"
#include "ggml_v2.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Marks the loaders, evaluators and feed-forward builders the library exports
// (C++ linkage).
#define NEOX_API __attribute__((visibility("default")))

// Hyper-parameters; the file's block is read straight over the first eight
// int32 fields (par_res only where the FileFormat has it).
struct gpt_neox_hparams {
    int32_t n_vocab = 50257;
    int32_t n_ctx   = 4096;  // on entry the caller's context length
    int32_t n_embd  = 4096;
    int32_t n_head  = 32;
    int32_t n_layer = 16;
    int32_t n_rot   = 32;    // leading dimensions of each head that are rotated
    int32_t par_res = 1;     // 1: attention and feed-forward both read the block input
    int32_t ftype   = 1;     // after a load: the weight code (ftype % 1000)
    float   rope_freq_base  = 10000.0f; // current evaluator only
    float   rope_freq_scale = 1.0f;
};

// One layer's tensors, the same set in both generations.
template <typename Tensor>
struct gpt_neox_layer_of {
    Tensor * ln_1_g        = nullptr;
    Tensor * ln_1_b        = nullptr;
    Tensor * c_attn_attn_w = nullptr;
    Tensor * c_attn_attn_b = nullptr;
    Tensor * c_attn_proj_w = nullptr;
    Tensor * c_attn_proj_b = nullptr;
    Tensor * ln_2_g        = nullptr;
    Tensor * ln_2_b        = nullptr;
    Tensor * c_mlp_fc_w    = nullptr;
    Tensor * c_mlp_fc_b    = nullptr;
    Tensor * c_mlp_proj_w  = nullptr;
    Tensor * c_mlp_proj_b  = nullptr;
};

typedef gpt_neox_layer_of<struct ggml_tensor>    gpt_neox_layer;
typedef gpt_neox_layer_of<struct ggml_v2_tensor> gpt_neox_layer_v2;

// Every tensor lives in ctx; the record owns only its layer vector and name
// map. memory_k and memory_v hold n_layer x n_ctx positions of n_embd F16
// values (the values of a layer stored transposed).
template <typename Tensor, typename Context>
struct gpt_neox_model_of {
    gpt_neox_hparams hparams;

    Tensor * ln_f_g  = nullptr;
    Tensor * ln_f_b  = nullptr;
    Tensor * wte     = nullptr;
    Tensor * lm_head = nullptr;

    std::vector<gpt_neox_layer_of<Tensor>> layers;

    Tensor * memory_k = nullptr;
    Tensor * memory_v = nullptr;

    Context * ctx = nullptr;
    std::map<std::string, Tensor *> tensors;
};

typedef gpt_neox_model_of<struct ggml_tensor, struct ggml_context>       gpt_neox_model;
typedef gpt_neox_model_of<struct ggml_v2_tensor, struct ggml_v2_context> gpt_neox_v2_model;

// Loads a FileFormat 405 or 406 file (alike) into model and vocab. On entry
// hparams.n_ctx, rope_freq_base and rope_freq_scale hold the caller's
// values; n_ctx becomes the larger of the file's and the caller's. Places
// the four matrices of the first gpu_layers layers on the GPU when one is
// usable. An earlier context of the record is not freed.
NEOX_API ModelLoadOutcome gpt_neox_model_load(const std::string & fname, gpt_neox_model & model, gpt_vocab & vocab,
                                              FileFormat file_format, int gpu_layers);

// Loads a FileFormat 400 to 404 file: 400 to 402 have no par_res word (402
// forces par_res 0), 400 stores the old record type codes. n_ctx becomes the
// file's. The quantized block layout is the one selected before the call.
NEOX_API ModelLoadOutcome gpt_neox_v2_model_load(const std::string & fname, gpt_neox_v2_model & model,
                                                 gpt_vocab & vocab, FileFormat file_format);

// Evaluates embd_inp (N >= 1 tokens at positions n_past ..) and writes the
// last token's n_vocab logits to embd_w. mem_per_token (0 until the first
// call measures it) drives the growth of the evaluator's memory block. False,
// with nothing evaluated and a message on standard error, when the block
// cannot grow, when n_past + N exceeds hparams.n_ctx, or a token is outside
// the vocabulary. par_res is read at every call.
NEOX_API bool gpt_neox_eval(const gpt_neox_model & model, const int n_threads, const int n_past,
                            const std::vector<int32_t> & embd_inp, std::vector<float> & embd_w, size_t & mem_per_token,
                            bool use_scratch);
NEOX_API bool gpt_neox_v2_eval(const gpt_neox_v2_model & model, const int n_threads, const int n_past,
                               const std::vector<int32_t> & embd_inp, std::vector<float> & embd_w,
                               size_t & mem_per_token);

// The feed-forward block of one layer on inp: norm, widening matrix, GELU,
// narrowing matrix.
NEOX_API struct ggml_tensor * gpt_neox_ff(const gpt_neox_layer & layer, struct ggml_context * ctx,
                                         struct ggml_tensor * inp);
NEOX_API struct ggml_v2_tensor * gpt_neox_ff(const gpt_neox_layer_v2 & layer, struct ggml_v2_context * ctx,
                                            struct ggml_v2_tensor * inp);
