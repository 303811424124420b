#pragma once

// Reader of the GGML-family LLaMA files and the loader that turns one into
// tensors.
//
// Layout (unsigned 32-bit little-endian words, single-precision scores):
//   magic    0x67676D6C "ggml" (no version word), 0x67676D66 "ggmf" (version 1)
//            or 0x67676A74 "ggjt" (versions 1, 2, 3)
//   version  "ggmf" and "ggjt" only
//   hparams  n_vocab, n_embd, n_mult, n_head, n_layer, n_rot, ftype
//   vocab    n_vocab records: length, text bytes, score (no score in "ggml")
//   tensors  up to the end of the file: n_dims, name length, type, n_dims
//            extents (innermost first), name bytes, zero padding to a multiple
//            of 32 ("ggjt" only), then the data in the type's block layout
//
// The reader trusts nothing in the file: every count and length is bounded by
// the bytes left before anything is allocated for it, and every tensor's data
// must lie inside the file. Each refusal is a std::runtime_error.

#include "llama_v3.h"
#include "llama_v3-util.h"

#include "ggml.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#define LLAMA_V3_FILE_MAGIC_GGJT        0x67676a74u // 'ggjt'
#define LLAMA_V3_FILE_MAGIC_GGMF        0x67676d66u // 'ggmf'
#define LLAMA_V3_FILE_MAGIC_GGML        0x67676d6cu // 'ggml'
#define LLAMA_V3_FILE_VERSION_GGJT_LAST 3u

// Numbering of the container generations as the reader keeps it.
enum llama_v3_file_version {
    LLAMA_V3_FILE_VERSION_GGML,
    LLAMA_V3_FILE_VERSION_GGMF_V1, // added version field and scores in vocab
    LLAMA_V3_FILE_VERSION_GGJT_V1, // added padding
    LLAMA_V3_FILE_VERSION_GGJT_V2, // changed quantization format
    LLAMA_V3_FILE_VERSION_GGJT_V3, // changed Q4 and Q8 quantization format
};

// The model's shape; the order and widths are also the 52-byte block that
// session files store.
struct llama_v3_hparams {
    uint32_t n_vocab   = 32000;
    uint32_t n_ctx     = 512;
    uint32_t n_embd    = 4096;
    uint32_t n_mult    = 256;
    uint32_t n_head    = 32;
    uint32_t n_head_kv = 32;
    uint32_t n_layer   = 32;
    uint32_t n_rot     = 64;

    float ffn_mult = 1.0f;

    float rnorm_eps = 5e-6f;

    float rope_freq_base  = 10000.0f;
    float rope_freq_scale = 1.0f;

    enum llama_v3_ftype ftype = LLAMA_V3_FTYPE_MOSTLY_F16;
};

static_assert(sizeof(llama_v3_hparams) == 52, "llama_v3_hparams is a 52-byte block of session files");

struct llama_v3_vocab {
    using id    = llama_v3_token;
    using token = std::string;

    struct token_score {
        token text;
        float score;
    };

    std::unordered_map<token, id> token_to_id; // a repeated text keeps its last id
    std::vector<token_score>      id_to_token;
};

// One tensor record of the file.
struct llama_v3_load_tensor {
    std::string           name;
    enum ggml_type        type = GGML_TYPE_F32;
    std::vector<uint32_t> ne;
    size_t                file_off = 0; // absolute offset of the data
    size_t                size     = 0; // data bytes
    struct ggml_tensor *  ggml_tensor = NULL; // created by get_tensor
    uint8_t *             data        = NULL; // the bytes in host memory while loading
};

struct llama_v3_load_tensors_map {
    // in file order
    std::vector<llama_v3_load_tensor> tensors;
    // a later record with the same name replaces the index
    std::unordered_map<std::string, size_t> index_by_name;
};

// Throws when a row of ne0 values of type is not a whole number of its
// blocks, which no block layout holds.
void llama_v3_check_rows(const std::string & name, uint32_t ne0, enum ggml_type type);

// Reads header, hyper-parameters and vocabulary of one file, and its tensor
// table into the given map. Throws std::runtime_error on any fault.
struct llama_v3_file_loader {
    llama_v3_file         file;
    llama_v3_file_version file_version = LLAMA_V3_FILE_VERSION_GGML;
    llama_v3_hparams      hparams;
    llama_v3_vocab        vocab;

    llama_v3_file_loader(const char * fname, llama_v3_load_tensors_map & tensors_map);

private:
    void read_magic();
    void read_hparams();
    void read_vocab();
    void read_tensor_metadata(llama_v3_load_tensors_map & tensors_map) const;

    size_t bytes_left() const;
};

// Creates the tensors a model asks for and brings their data into host
// memory (mapped or read) or onto the GPU. Lives for one load; the caller
// may move `mapping` out before destroying it.
struct llama_v3_model_loader {
    std::unique_ptr<llama_v3_file_loader> file_loader;
    llama_v3_load_tensors_map             tensors_map;
    bool                                  map_file; // cleared for a file whose tensors are not aligned
    size_t                                n_created = 0;
    struct ggml_context *                 ggml_ctx  = NULL; // set by the caller before get_tensor
    std::unique_ptr<llama_v3_mmap>        mapping;

    // Opens and reads the file. Throws std::runtime_error on any fault. A
    // file with tensor data off a 4-byte boundary (the unpadded "ggml" and
    // "ggmf" layouts) is read instead of mapped, which one log line says.
    llama_v3_model_loader(const std::string & fname, bool map_file);

    // Byte count the tensor pool needs (every record's tensor object, and its
    // data unless mapped), and the bytes that stay in the mapping.
    void ctx_sizes(size_t * ctx_size_p, size_t * mmapped_size_p) const;

    // The named record when it has the shape ne; throws when it is missing or
    // shaped otherwise.
    const llama_v3_load_tensor & check_tensor(const std::string & name, const std::vector<uint32_t> & ne) const;

    // Creates the tensor of the named record in ggml_ctx after checking its
    // shape against ne; a tensor placed off the CPU gets no host memory.
    // Throws when the record is missing, its shape differs or the pool is full.
    struct ggml_tensor * get_tensor(const std::string & name, const std::vector<uint32_t> & ne,
                                    enum ggml_backend_type backend);

    // Throws when some record of the file was never asked for.
    void check_all_claimed() const;

    // Points lt.data into the mapping, or reads the record's bytes into it.
    void read_tensor_data(llama_v3_load_tensor & lt) const;

    // Maps the file (when map_file) and gives every created tensor its data,
    // uploading those placed on the GPU. progress_callback (may be NULL) gets
    // the share of bytes done before each record; lmlock (may be NULL) locks
    // the mapped CPU data as it goes.
    void load_all_data(llama_v3_progress_callback progress_callback, void * progress_callback_user_data,
                       llama_v3_mlock * lmlock);
};
