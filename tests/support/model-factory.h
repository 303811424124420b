#pragma once

// Small GGUF model files for tests, written with the library's own GGUF
// writer: any architecture with chosen hyper-parameters, deterministic
// random weights in F32, F16, Q8_0 or Q4_0, and an SPM or BPE vocabulary.

#include "ggml.h"
#include "gguf.h"
#include "temp-files.h" // the paths the models are written to

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

enum qv_vocab_kind {
    QV_VOCAB_NONE, // no tokenizer keys at all
    QV_VOCAB_SPM,  // "llama": <unk> <s> </s>, 256 byte tokens, then word pieces
    QV_VOCAB_BPE,  // "gpt2": 256 byte images, merged pieces with their merges, <|endoftext|> last
};

struct qv_model_config {
    std::string arch = "llama";
    std::string name = "factory model";

    uint32_t n_ctx_train   = 64;
    uint32_t n_embd        = 32;
    uint32_t n_head        = 4;
    uint32_t n_head_kv     = 0; // 0: the key is not written
    uint32_t n_layer       = 2;
    uint32_t n_ff          = 64;
    uint32_t n_rot         = 0; // 0: the key is not written
    uint32_t n_expert      = 0; // > 0: expert keys and per-expert matrices (llama)
    uint32_t n_expert_used = 0;

    float norm_eps       = 1e-5f;
    float norm_rms_eps   = 1e-5f;
    float max_alibi_bias = 8.0f; // mpt

    // Type of the matrices; vectors are always F32. Quantized types need
    // every matrix row length (n_embd, n_ff) to be a multiple of 32.
    enum ggml_type wtype = GGML_TYPE_F32;
    bool write_file_type = true; // "general.file_type" from wtype

    qv_vocab_kind vocab = QV_VOCAB_SPM;

    bool with_tensors = true; // false: metadata only

    uint32_t seed         = 1234;
    float    weight_scale = 0.05f;

    // Crafted files: keys not to write, tensors to leave out, and a hook run
    // after the standard keys (may add or replace pairs).
    std::vector<std::string> omit_keys;
    std::vector<std::string> omit_tensors;
    std::function<void(struct gguf_context *)> edit_meta;
};

struct qv_tensor_desc {
    std::string          name;
    std::vector<int64_t> ne;
    enum ggml_type       type;
};

// The tensors a config's architecture holds, in file order (as the weight
// lists of the runtime expect them; unknown architectures get token_embd only).
std::vector<qv_tensor_desc> qv_model_tensors(const qv_model_config & cfg);

// Number of tokens of the config's vocabulary (0 for QV_VOCAB_NONE).
uint32_t qv_vocab_size(const qv_model_config & cfg);

// Writes the model; false (with a gtest failure message) when it cannot be written.
bool qv_write_model(const std::string & path, const qv_model_config & cfg);
