#pragma once

// GPT-J runtimes of the three tensor-library generations: the model records
// the front end keeps for the whole process, their loaders and their
// evaluators.
//
//   FileFormat 100, 101: gptj_v1_model, legacy_gptj_model_load, legacy_gptj_eval
//                        (first-generation library; 100 stores the five
//                        orientable weights of each layer transposed)
//   FileFormat 102, 103: gptj_v2_model, gptj_v2_model_load, gptj_v2_eval
//                        (second generation; the block layout is the one the
//                        front end selected before the load)
//   FileFormat 104:      gptj_model, gptj_model_load, gptj_eval (current
//                        library, optional GPU offload of the first layers)
//
// Ownership: a record owns its name map and layer vector; every tensor lives
// in the record's ctx, which a later load does not free (a load answering
// MODEL_LOAD_RETRY frees the context it made). Loaders print progress on
// standard output and each failure as one line beginning with their name on
// standard error.
//
// Threading: none of this is reentrant. The evaluators keep process-wide
// memory blocks (and gptj_eval its scratch buffers) made at their first call
// and never freed; the front end calls one function at a time.

#include "gpt-vocab.h"
#include "file-format.h"
#include "model_adapter.h"

#include "ggml.h"
#include "ggml_v1.h"
#include "ggml_v2.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Marks the loaders and evaluators the library exports (C++ linkage).
#define GPTJ_API __attribute__((visibility("default")))

// Hyper-parameters; the file supplies the first seven words, in this order.
struct gptj_hparams {
    int32_t n_vocab = 50400;
    int32_t n_ctx   = 2048;  // the front end's context before a load; the loader settles it
    int32_t n_embd  = 4096;
    int32_t n_head  = 16;
    int32_t n_layer = 28;
    int32_t n_rot   = 64;
    int32_t ftype   = 1;     // weight code (first generation: "f16"), kept % 1000 after a load
    float rope_freq_base  = 10000.0f; // written by the front end, read by gptj_eval only
    float rope_freq_scale = 1.0f;
};

// One layer's tensors, the same set in every generation.
template <typename Tensor>
struct gptj_layer_of {
    Tensor * ln_1_g = nullptr;
    Tensor * ln_1_b = nullptr;

    Tensor * c_attn_q_w    = nullptr;
    Tensor * c_attn_k_w    = nullptr;
    Tensor * c_attn_v_w    = nullptr;
    Tensor * c_attn_proj_w = nullptr;

    Tensor * c_mlp_fc_w   = nullptr;
    Tensor * c_mlp_fc_b   = nullptr;
    Tensor * c_mlp_proj_w = nullptr;
    Tensor * c_mlp_proj_b = nullptr;
};

typedef gptj_layer_of<struct ggml_tensor>    gptj_layer;
typedef gptj_layer_of<struct ggml_v2_tensor> gptj_layer_v2;
typedef gptj_layer_of<struct ggml_v1_tensor> gptj_layer_v1;

template <typename Tensor, typename Context>
struct gptj_model_of {
    gptj_hparams hparams;

    Tensor * ln_f_g    = nullptr;
    Tensor * ln_f_b    = nullptr;
    Tensor * wte       = nullptr;
    Tensor * lm_head   = nullptr;
    Tensor * lm_head_b = nullptr;

    std::vector<gptj_layer_of<Tensor>> layers;

    // F16, n_embd * n_layer * n_ctx values each: keys by rows (layer l,
    // position p at element n_embd * (l * n_ctx + p)); values transposed per
    // layer in the second and current generations, by rows in the first.
    Tensor * memory_k = nullptr;
    Tensor * memory_v = nullptr;

    Context * ctx = nullptr;
    std::map<std::string, Tensor *> tensors;
};

typedef gptj_model_of<struct ggml_tensor, struct ggml_context>       gptj_model;
typedef gptj_model_of<struct ggml_v2_tensor, struct ggml_v2_context> gptj_v2_model;
typedef gptj_model_of<struct ggml_v1_tensor, struct ggml_v1_context> gptj_v1_model;

// Loads fname into model and vocab. n_ctx becomes the larger of the file's
// and the caller's; with gpu_layers > 0 and the CUDA backend on, the six
// matrices of the first min(gpu_layers, n_layer) layers are uploaded.
GPTJ_API ModelLoadOutcome gptj_model_load(const std::string & fname, gptj_model & model, gpt_vocab & vocab, int gpu_layers);

// Loads fname (FileFormat 102 or 103); n_ctx becomes the file's. The last
// argument is not used.
GPTJ_API ModelLoadOutcome gptj_v2_model_load(const std::string & fname, gptj_v2_model & model, gpt_vocab & vocab,
                                             int gpu_layers);

// Loads fname as file_format (100: orientable weights stored transposed; 101:
// as stored); n_ctx becomes the file's.
GPTJ_API ModelLoadOutcome legacy_gptj_model_load(const std::string & fname, gptj_v1_model & model, gpt_vocab & vocab,
                                                 FileFormat file_format);

// Evaluates the N = embd_inp.size() tokens at positions n_past .. n_past + N - 1:
// their keys and values go into the model's memory, embd_w is resized to
// n_vocab and receives the logits of the last token. mem_per_token, when 0,
// is set to this call's pool use per token; later calls grow the evaluator's
// block from it. False, with nothing evaluated and a line on standard error,
// when the model is not loaded, N is 0, n_past + N exceeds the positions of
// the memory, a token id is outside the vocabulary or the block cannot grow.
GPTJ_API bool gptj_eval(const gptj_model & model, const int n_threads, const int n_past,
                        const std::vector<int32_t> & embd_inp, std::vector<float> & embd_w, size_t & mem_per_token,
                        bool use_scratch);

GPTJ_API bool gptj_v2_eval(const gptj_v2_model & model, const int n_threads, const int n_past,
                           const std::vector<int32_t> & embd_inp, std::vector<float> & embd_w, size_t & mem_per_token);

// file_format is the code the model was loaded with (100 multiplies by the
// transposes of the orientable weights).
GPTJ_API bool legacy_gptj_eval(const gptj_v1_model & model, const int n_threads, const int n_past,
                               const std::vector<int32_t> & embd_inp, std::vector<float> & embd_w,
                               size_t & mem_per_token, FileFormat file_format);
