#pragma once

// GPT-2 on the current tensor library (FileFormat 203): the model record, its
// loader and its evaluator. The front end owns the one process-wide record,
// writes the requested context length into hparams.n_ctx before every load,
// and calls the loader and the evaluator on its own thread, one at a time.

#include "file-format.h"
#include "ggml.h"
#include "model_adapter.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct gpt_vocab;

// Marks the loaders and evaluators of the three generations that the library
// exports (C++ linkage).
#define GPT2_API __attribute__((visibility("default")))

// Hyper-parameters in file order; the values are those of the 117M model
// until a load overwrites them. After a load n_ctx is the file's.
struct gpt2_hparams {
    int32_t n_vocab = 50257;
    int32_t n_ctx   = 1024;
    int32_t n_embd  = 768;
    int32_t n_head  = 12;
    int32_t n_layer = 12;
    int32_t ftype   = 1; // weight code, the quantization version split off
};

// One layer's tensors, the same set in every generation (the first stores
// the attention and first feed-forward matrices the other way round).
template <typename Tensor>
struct gpt2_layer_of {
    Tensor * ln_1_g = nullptr;
    Tensor * ln_1_b = nullptr;
    Tensor * ln_2_g = nullptr;
    Tensor * ln_2_b = nullptr;

    Tensor * c_attn_attn_w = nullptr; // [n_embd, 3 n_embd]
    Tensor * c_attn_attn_b = nullptr;
    Tensor * c_attn_proj_w = nullptr; // [n_embd, n_embd]
    Tensor * c_attn_proj_b = nullptr;

    Tensor * c_mlp_fc_w   = nullptr; // [n_embd, 4 n_embd]
    Tensor * c_mlp_fc_b   = nullptr;
    Tensor * c_mlp_proj_w = nullptr; // [4 n_embd, n_embd]
    Tensor * c_mlp_proj_b = nullptr;
};

typedef gpt2_layer_of<struct ggml_tensor> gpt2_layer;

// The record of the current and the second generation. Every tensor lives in
// ctx, which a later load replaces without freeing (the destructor releases
// only the map and the layer array).
template <typename Tensor, typename Context>
struct gpt2_model_of {
    gpt2_hparams hparams;

    Tensor * ln_f_g  = nullptr;
    Tensor * ln_f_b  = nullptr;
    Tensor * wte     = nullptr; // [n_embd, n_vocab]
    Tensor * wpe     = nullptr; // [n_embd, n_ctx]
    Tensor * lm_head = nullptr; // [n_embd, n_vocab]; wte's copy when a current file has none

    std::vector<gpt2_layer_of<Tensor>> layers;

    // F16 keys and values; layer l, position p at element n_embd*(l*n_ctx + p)
    // (the second generation allocates 1.5 times the elements addressed)
    Tensor * memory_k = nullptr;
    Tensor * memory_v = nullptr;

    Context * ctx = nullptr;
    std::map<std::string, Tensor *> tensors;
};

typedef gpt2_model_of<struct ggml_tensor, struct ggml_context> gpt2_model;

// Loads fname into model and adds its tokens (and the chat markers it holds,
// as special tokens) to vocab. The key and value memory holds
// max(requested, file) positions per layer. With gpu_layers > 0 and the CUDA
// backend up, the four matrices of the first gpu_layers layers are uploaded.
// file_format is not consulted. Answers MODEL_LOAD_OK or MODEL_LOAD_FAILED
// (one line on standard error naming the fault); progress goes to standard
// output. A failed load leaves its context allocated.
GPT2_API ModelLoadOutcome gpt2_model_load(const std::string & fname, gpt2_model & model, gpt_vocab & vocab,
                                          FileFormat file_format, int gpu_layers);

// Runs the tokens embd_inp at positions n_past on and writes the logits of
// the last one into embd_w (resized to n_vocab); the batch's keys and values
// go into the model's memory. mem_per_token is set from the first evaluation
// that finds it 0 and sizes the evaluator's block afterwards. use_scratch
// keeps each layer's intermediate results in two process-wide buffers.
// False, with a line on standard error, when the batch is empty, a position
// reaches the file's n_ctx, a token is not below n_vocab, no model is loaded,
// or the block cannot grow. Not reentrant.
GPT2_API bool gpt2_eval(const gpt2_model & model, const int n_threads, const int n_past,
                        const std::vector<int32_t> & embd_inp, std::vector<float> & embd_w, size_t & mem_per_token,
                        bool use_scratch);
