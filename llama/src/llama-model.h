#pragma once

// The loaded model record: everything read from a GGUF file (architecture,
// hyper-parameters, vocabulary, metadata texts) and the weight tensors with
// the memory behind them. Created by llama_load_model_from_file, read-only
// afterwards (LoRA adapters aside), released by llama_free_model once every
// context on it is gone.

#include "llama-hparams.h"
#include "llama-file.h"
#include "llama-vocab.h"

#include "ggml.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

struct ggml_backend_buffer;
struct llama_model_loader;

// The weights of one block; a null handle means the block has no such tensor.
struct llama_layer {
    struct ggml_tensor * attn_norm     = nullptr;
    struct ggml_tensor * attn_norm_b   = nullptr;
    struct ggml_tensor * attn_norm_2   = nullptr;
    struct ggml_tensor * attn_norm_2_b = nullptr;
    struct ggml_tensor * attn_q_norm   = nullptr;
    struct ggml_tensor * attn_q_norm_b = nullptr;
    struct ggml_tensor * attn_k_norm   = nullptr;
    struct ggml_tensor * attn_k_norm_b = nullptr;

    struct ggml_tensor * wq   = nullptr;
    struct ggml_tensor * wk   = nullptr;
    struct ggml_tensor * wv   = nullptr;
    struct ggml_tensor * wo   = nullptr;
    struct ggml_tensor * wqkv = nullptr;

    struct ggml_tensor * bq   = nullptr;
    struct ggml_tensor * bk   = nullptr;
    struct ggml_tensor * bv   = nullptr;
    struct ggml_tensor * bo   = nullptr;
    struct ggml_tensor * bqkv = nullptr;

    struct ggml_tensor * ffn_norm   = nullptr;
    struct ggml_tensor * ffn_norm_b = nullptr;

    struct ggml_tensor * ffn_gate = nullptr;
    struct ggml_tensor * ffn_down = nullptr;
    struct ggml_tensor * ffn_up   = nullptr;

    // mixture of experts: the router and one matrix triple per expert
    struct ggml_tensor * ffn_gate_inp = nullptr;
    struct ggml_tensor * ffn_gate_exp[LLAMA_MAX_EXPERTS] = {};
    struct ggml_tensor * ffn_down_exp[LLAMA_MAX_EXPERTS] = {};
    struct ggml_tensor * ffn_up_exp  [LLAMA_MAX_EXPERTS] = {};

    struct ggml_tensor * ffn_down_b = nullptr;
    struct ggml_tensor * ffn_up_b   = nullptr;

    struct ggml_tensor * ffn_act = nullptr;
};

struct llama_model {
    // The hyper-parameters are compared bytewise, padding included.
    llama_model() { memset(&hparams, 0, sizeof(hparams)); }
    // Releases GPU copies, the tensor context and the weight buffer, then the
    // members in reverse order (locks before the mapping they lock).
    ~llama_model();

    llama_model(const llama_model &) = delete;
    llama_model & operator=(const llama_model &) = delete;

    e_model     type  = MODEL_UNKNOWN;
    llm_arch    arch  = LLM_ARCH_UNKNOWN;
    llama_ftype ftype = LLAMA_FTYPE_ALL_F32;

    std::string name = "n/a";

    llama_hparams hparams;
    llama_vocab   vocab;

    struct ggml_tensor * tok_embd      = nullptr;
    struct ggml_tensor * pos_embd      = nullptr;
    struct ggml_tensor * tok_norm      = nullptr;
    struct ggml_tensor * tok_norm_b    = nullptr;
    struct ggml_tensor * output_norm   = nullptr;
    struct ggml_tensor * output_norm_b = nullptr;
    struct ggml_tensor * output        = nullptr;
    struct ggml_tensor * output_b      = nullptr;

    std::vector<llama_layer> layers;

    // As asked by the load options; placement used it only with CUDA on.
    int n_gpu_layers = 0;

    // Every metadata pair of the file as text, first occurrence of a key kept.
    std::unordered_map<std::string, std::string> gguf_kv;

    struct ggml_context        * ctx = nullptr; // weight tensor records, no data
    struct ggml_backend_buffer * buf = nullptr; // data of the CPU-resident weights

    std::unique_ptr<llama_mmap> mapping; // taken from the loader once all data is in

    llama_mlock mlock_buf;
    llama_mlock mlock_mmap;

    // Every weight, in the file's tensor order.
    std::vector<std::pair<std::string, struct ggml_tensor *>> tensors_by_name;

    int64_t t_load_us  = 0;
    int64_t t_start_us = 0;
};

// ---------------------------------------------------------------------------
// Weight placement

// Where a weight may go when GPU layers are asked for.
enum llm_place_class {
    LLM_PLACE_CPU,  // embeddings: always host memory
    LLM_PLACE_NORM, // output norm (and phi2's output): whole on the main GPU
    LLM_PLACE_OUT,  // output matrix: split by rows
    LLM_PLACE_L,    // a block's vectors: whole on the main GPU
    LLM_PLACE_S,    // a block's matrices: split by rows
};

// The inputs of the placement decision, fixed once per load.
struct llm_placement {
    int32_t n_layer;
    int32_t n_gpu_layers;             // as asked; may be negative or above n_layer
    ggml_backend_type offload;        // GGML_BACKEND_GPU with CUDA on, else CPU
    ggml_backend_type offload_split;  // GGML_BACKEND_GPU_SPLIT with CUDA on, else CPU
};

// The two working values from whether the CUDA backend runs.
llm_placement llm_placement_make(int32_t n_layer, int32_t n_gpu_layers, bool cuda_on);

// The placement of a weight of the class; il is the block index (ignored for
// the model-level classes). The last n_gpu_layers blocks go to the GPU first,
// the output part only when n_gpu_layers exceeds n_layer.
ggml_backend_type llm_placement_of(const llm_placement & p, llm_place_class cls, int il);

// Creates the weights of the model's architecture, places them, provides their
// memory and loads their data. False when the progress callback stopped the
// load; every failure throws (the caller logs it and frees the model).
bool llm_load_tensors(llama_model_loader & ml, llama_model & model, int n_gpu_layers, int main_gpu,
                      const float * tensor_split, bool use_mlock, llama_progress_callback progress_callback,
                      void * progress_callback_user_data);

// The per-architecture weight lists; throws "unknown architecture" for an
// architecture without one.
void llm_create_arch_tensors(llama_model_loader & ml, llama_model & model, const llm_placement & place);

// The model summary lines.
void llm_load_print_meta(const llama_model_loader & ml, const llama_model & model);

// The load's progress reporter when the caller gives none: user_data points to
// an unsigned percentage that starts at 0. Always answers true.
bool llama_progress_dots(float progress, void * user_data);
