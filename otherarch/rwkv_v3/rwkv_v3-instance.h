#pragma once

// Records of the RWKV runtime (tensor contexts, the model and its blocks, the
// loaded instance, the recurrent state, built graphs, the context) and the
// loading of a model file into an instance.

#include "rwkv_v3.h"
#include "rwkv_v3-file.h"
#include "rwkv_v3-sizing.h"

#include "ggml.h"

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

// Scratch bytes and pool bytes added on top of a dry run's totals: they cover
// the graph record and whatever the dry run does not name.
#define RWKV_SCRATCH_RESERVE (64ull * 1024 * 1024)
#define RWKV_POOL_RESERVE    (128ull * 1024 * 1024)

// An owning pair of a scratch buffer and a tensor context whose pool holds the
// tensor records while every tensor's data go into the scratch buffer. The
// tensor context is freed first, then the buffer. Move-only.
struct rwkv_ggml_context {
    std::unique_ptr<uint8_t[]> scratch;
    struct ggml_context *      ctx = NULL;

    rwkv_ggml_context() = default;

    // Sized by a dry run: scratch of scratch_bytes + 64 MiB, a pool of
    // record_bytes + object headers + 128 MiB, the whole scratch set. On
    // failure ctx (and possibly scratch) stays NULL; nothing is reported.
    explicit rwkv_ggml_context(const rwkv_future_ctx & future);

    rwkv_ggml_context(rwkv_ggml_context && other) noexcept;
    rwkv_ggml_context & operator=(rwkv_ggml_context && other) noexcept;
    rwkv_ggml_context(const rwkv_ggml_context &) = delete;
    rwkv_ggml_context & operator=(const rwkv_ggml_context &) = delete;

    ~rwkv_ggml_context();
};

// The parameters of one block, in file-key order (see rwkv_layer_keys).
struct rwkv_layer {
    struct ggml_tensor * ln1_weight;
    struct ggml_tensor * ln1_bias;

    struct ggml_tensor * att_time_mix_k;
    struct ggml_tensor * att_time_mix_v;
    struct ggml_tensor * att_time_mix_r;
    struct ggml_tensor * att_time_first;
    struct ggml_tensor * att_time_decay;
    struct ggml_tensor * att_key;
    struct ggml_tensor * att_value;
    struct ggml_tensor * att_receptance;
    struct ggml_tensor * att_output;

    struct ggml_tensor * ln2_weight;
    struct ggml_tensor * ln2_bias;

    struct ggml_tensor * ffn_time_mix_k;
    struct ggml_tensor * ffn_time_mix_r;
    struct ggml_tensor * ffn_key;
    struct ggml_tensor * ffn_value;
    struct ggml_tensor * ffn_receptance;
};

struct rwkv_model {
    struct rwkv_file_header header;

    struct ggml_tensor * emb        = NULL;
    struct ggml_tensor * ln0_weight = NULL;
    struct ggml_tensor * ln0_bias   = NULL;

    std::unique_ptr<struct rwkv_layer[]> layers; // n_layer blocks

    struct ggml_tensor * ln_out_weight = NULL;
    struct ggml_tensor * ln_out_bias   = NULL;
    struct ggml_tensor * head          = NULL;
};

// The block suffix of each rwkv_layer field, in field order.
struct rwkv_layer_key {
    const char *                      suffix;
    struct ggml_tensor * rwkv_layer::*member;
};
extern const struct rwkv_layer_key rwkv_layer_keys[18];

// A loaded model, read-only after loading. ctx owns every parameter tensor
// (and any record of the file that names no parameter). Shared by the
// contexts made from it; the last one to let go destroys it.
struct rwkv_instance {
    struct rwkv_ggml_context ctx;
    struct rwkv_model        model;
    uint64_t                 ffn_key_size = 0; // height of the first "blocks.0.ffn.key.weight" record
};

// One block's recurrent state, each n_embed floats.
struct rwkv_layer_state {
    struct ggml_tensor * ffn_prev_x; // channel-mixing input of the previous token
    struct ggml_tensor * att_prev_x; // time-mixing input of the previous token
    struct ggml_tensor * att_num;    // running weighted sum of values
    struct ggml_tensor * att_den;    // running sum of weights
    struct ggml_tensor * att_max;    // running maximum exponent
};

// Parts of a block in the state vector: part j of block i starts at element
// (5 i + j) n_embed.
#define RWKV_STATE_PARTS 5

// One built computation graph with its own tensors.
struct rwkv_eval_graph {
    struct rwkv_ggml_context ctx;
    struct ggml_tensor *     tokens = NULL; // I32 ids the graph reads
    struct ggml_cgraph *     cgraph = NULL; // room for RWKV_MAX_NODES nodes, no gradients

    // Node and leaf counts without and with the logits step.
    uint64_t pre_logits_nodes  = 0;
    uint64_t pre_logits_leafs  = 0;
    uint64_t post_logits_nodes = 0;
    uint64_t post_logits_leafs = 0;
};

#define RWKV_MAX_NODES 8192

struct rwkv_context {
    std::shared_ptr<struct rwkv_instance> instance;

    // Holds the state and logits tensors.
    struct rwkv_ggml_context ctx;

    struct ggml_tensor *                       input_state = NULL; // F32, n_layer x 5 x n_embed
    std::unique_ptr<struct rwkv_layer_state[]> input_layers;       // views into input_state
    struct ggml_tensor *                       output_state = NULL;
    std::unique_ptr<struct rwkv_layer_state[]> output_layers;      // views into output_state
    struct ggml_tensor *                       logits = NULL;      // F32, n_vocab

    uint32_t n_threads = 0;

    struct rwkv_eval_graph serial_graph;   // one token, built at creation
    uint64_t               sequence_len = 0;
    struct rwkv_eval_graph sequence_graph; // cached by token count, built on demand

    rwkv_error_bits last_error   = RWKV_ERROR_NONE;
    bool            print_errors = false;

    // The user's buffers, stored here for it; never read or freed by the runtime.
    float * state_in   = NULL;
    float * state_out  = NULL;
    float * logits_out = NULL;

    uint64_t gpu_layers = 0; // blocks this context moved to the GPU
};

// Loads the model file at path into instance. On failure adds the error bits
// to the calling thread's, reports while its printing is on, releases what it
// made and leaves instance as it was. Throws nothing.
bool rwkv_instance_from_file(const char * path, struct rwkv_instance & instance);

// The parameters of a model file by key; a later record of a key replaces an
// earlier one.
typedef std::unordered_map<std::string, struct ggml_tensor *> rwkv_param_table;

// The checks a load makes of a file's header and parameters, which the
// quantizer makes of its output too (on tensors that only describe the
// records). False after ORing bits into the thread's error bits and the
// report: a header without blocks; no "blocks.0.ffn.key.weight" record
// (ffn_key_size 0); and a table without every parameter, or with one of the
// wrong dimensions, extents or type. rwkv_check_model binds the parameters
// into model, whose header is set.
bool rwkv_check_layer_count(const struct rwkv_file_header & header);
bool rwkv_check_ffn_key_size(uint64_t ffn_key_size);
bool rwkv_check_model(struct rwkv_model & model, const rwkv_param_table & parameters, uint64_t ffn_key_size);
