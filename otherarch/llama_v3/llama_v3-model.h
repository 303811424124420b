#pragma once

// The model record of the LLaMA v3 runtime: its size class, weights,
// vocabulary and the memory behind them, the buffer-size tables of each size
// class, and the load that fills a model from a file.

#include "llama_v3.h"
#include "llama_v3-loader.h"
#include "llama_v3-util.h"

#include "ggml.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// Size class of a model, from its layer count.
enum e_model3 : int32_t {
    MODEL3_UNKNOWN,
    MODEL3_3B,
    MODEL3_7B,
    MODEL3_13B,
    MODEL3_30B,
    MODEL3_34B,
    MODEL3_65B,
    MODEL3_70B,
};

// "3B" .. "70B"; NULL for MODEL3_UNKNOWN and codes outside the list.
const char * llama_v3_model_type_name(enum e_model3 type);

// The text of a file type; "unknown, may not work" for codes without one.
const char * llama_v3_ftype_name(enum llama_v3_ftype ftype);

// Class of a model of n_layer layers (before the grouped-query patches).
enum e_model3 llama_v3_model_size_class(uint32_t n_layer);

// Multiplier of the scratch and compute sizes for a batch size: 1 up to 512,
// 2 up to 1024, else 4.
int get_blas_batch_mul3(int n_batch);

// Byte counts per size class. The first is built from n_ctx at each call; the
// others once per process. None has a row for MODEL3_UNKNOWN: at() of it
// throws std::out_of_range.
std::map<enum e_model3, size_t>         llama_v3_scratch0_size_table(uint64_t n_ctx);
const std::map<enum e_model3, size_t> & llama_v3_scratch1_size_table();
const std::map<enum e_model3, size_t> & llama_v3_eval_size_table();
const std::map<enum e_model3, size_t> & llama_v3_vram_scratch_base_table();
const std::map<enum e_model3, size_t> & llama_v3_vram_scratch_per_ctx_table();

struct llama_v3_layer {
    struct ggml_tensor * attention_norm = NULL;

    struct ggml_tensor * wq = NULL;
    struct ggml_tensor * wk = NULL;
    struct ggml_tensor * wv = NULL;
    struct ggml_tensor * wo = NULL;

    struct ggml_tensor * ffn_norm = NULL;

    struct ggml_tensor * w1 = NULL;
    struct ggml_tensor * w2 = NULL;
    struct ggml_tensor * w3 = NULL;
};

// Filled once by the load, read by every context over it. The members are
// declared so that destruction releases, in this order, the vocabulary, the
// tensor names, the two locks, the mapping, the pool and the layers; the
// destructor first frees the tensor context and what the GPU holds.
struct llama_v3_model {
    enum e_model3    type = MODEL3_UNKNOWN;
    llama_v3_hparams hparams;

    struct ggml_tensor * tok_embeddings = NULL;
    struct ggml_tensor * norm           = NULL;
    struct ggml_tensor * output         = NULL;

    std::vector<llama_v3_layer> layers;

    // the layers asked for on the GPU; 0 while the CUDA backend is off
    int n_gpu_layers = 0;

    struct ggml_context * ctx = NULL; // the weights' tensors
    llama_v3_host_buffer  pool;       // memory behind ctx

    std::unique_ptr<llama_v3_mmap> mapping; // NULL without mapping

    llama_v3_mlock pool_lock;
    llama_v3_mlock mapping_lock;

    // every record of the file, in file order
    std::vector<std::pair<std::string, struct ggml_tensor *>> named_tensors;

    int64_t t_load_us  = 0;
    int64_t t_start_us = 0;

    llama_v3_vocab vocab;

    llama_v3_model() = default;
    ~llama_v3_model();

    llama_v3_model(const llama_v3_model &) = delete;
    llama_v3_model & operator=(const llama_v3_model &) = delete;
};

// What a load checks of a file before anything is sized by it, shared by
// the load and the quantizer. llama_v3_settle_hparams sets type, n_head_kv
// and ffn_mult from the header and the caller's n_gqa (with the patches of
// the 34B and 70B classes, logged when log is set), refuses values that
// cannot be divided by or sized with, and answers the feed-forward width;
// llama_v3_check_tensors refuses a file whose tensors are not exactly the
// model's, each of its shape.
uint32_t llama_v3_settle_hparams(llama_v3_hparams & hparams, enum e_model3 & type, int n_gqa, bool log);
void llama_v3_check_tensors(const llama_v3_model_loader & ml, const llama_v3_hparams & hparams, uint32_t n_ff);

// Throws when n_ctx cannot size a cache (below 1). Checked where a cache and
// the buffers sized by it are made, not for a vocabulary-only load.
void llama_v3_check_context_length(int n_ctx);

// Fills the model (and its vocabulary) from the file at fname. Throws on any
// failure; the model is then partly filled and only fit for destruction.
void llama_v3_model_load_internal(const std::string & fname, llama_v3_model & model, llama_v3_vocab & vocab,
                                  int n_ctx, int n_batch, int n_gqa, float rnorm_eps, float rope_freq_base,
                                  float rope_freq_scale, int n_gpu_layers, int main_gpu, const float * tensor_split,
                                  bool mul_mat_q, bool low_vram, enum ggml_type memory_type, bool map_file,
                                  bool lock_memory, bool vocab_load_only,
                                  llama_v3_progress_callback progress_callback, void * progress_callback_user_data);
