#pragma once

// Reader of GGML-family LLaMA files for the LLaMA v2 runtime: one loader per
// part file (header, hyper-parameters, vocabulary, tensor records), and the
// model loader that joins the parts' records into one tensor map, creates the
// weights in a second-generation pool and fills them by reading or mapping.
//
// Failures that a file can cause leave as std::runtime_error texts (of the
// file layer and of the loaders alike); what was opened is closed again.

#include "llama_v2.h"
#include "llama_v2-util.h"

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

enum llama_v2_file_version {
    LLAMA_V2_FILE_VERSION_GGML,
    LLAMA_V2_FILE_VERSION_GGMF_V1, // added version field and scores in vocab
    LLAMA_V2_FILE_VERSION_GGJT_V1, // added padding
    LLAMA_V2_FILE_VERSION_GGJT_V2, // changed quantization format
    LLAMA_V2_FILE_VERSION_GGJT_V3, // changed Q4 and Q8 quantization format
};

// Printed name of a file version.
const char * llama_v2_file_version_name(llama_v2_file_version version);

struct llama_v2_hparams {
    uint32_t n_vocab = 32000;
    uint32_t n_ctx   = 512; // not stored in the file
    uint32_t n_embd  = 4096;
    uint32_t n_mult  = 256;
    uint32_t n_head  = 32;
    uint32_t n_layer = 32;
    uint32_t n_rot   = 64;
    uint32_t ftype   = 1;

    bool operator!=(const llama_v2_hparams & other) const;
};

struct llama_v2_vocab {
    struct token_score {
        std::string tok;
        float score;
    };

    std::unordered_map<std::string, llama_v2_token> token_to_id;
    std::vector<token_score> id_to_token;
};

enum llama_v2_split_type {
    LLAMA_V2_SPLIT_NONE,
    LLAMA_V2_SPLIT_BY_COLUMNS,
    LLAMA_V2_SPLIT_BY_ROWS,
};

struct llama_v2_load_tensor_shard {
    std::vector<uint32_t> ne;
    size_t size;
    enum ggml_v2_type type;
    size_t file_idx;
    size_t file_off;
};

struct llama_v2_load_tensor {
    std::vector<llama_v2_load_tensor_shard> shards;

    std::string name;
    enum ggml_v2_type type         = GGML_V2_TYPE_F32;
    llama_v2_split_type split_type = LLAMA_V2_SPLIT_NONE;
    std::vector<uint32_t> ne;
    size_t size                            = 0;
    struct ggml_v2_tensor * ggml_v2_tensor = NULL;
    uint8_t * data                         = NULL;
};

struct llama_v2_load_tensors_map {
    std::vector<llama_v2_load_tensor> tensors; // in order of first appearance
    std::unordered_map<std::string, size_t> name_to_idx;
};

struct llama_v2_file_loader {
    llama_v2_file file;
    llama_v2_file_version file_version;
    llama_v2_hparams hparams;
    llama_v2_vocab vocab;

    // Reads the whole part file, adding one shard per tensor record to the map.
    llama_v2_file_loader(const char * fname, size_t file_idx, llama_v2_load_tensors_map & tensors_map);

  private:
    void read_magic();
    void read_hparams();
    void read_vocab();
    void read_tensor_metadata(size_t file_idx, llama_v2_load_tensors_map & tensors_map);
};

// Throws when a row of ne0 values of type is not a whole number of blocks:
// the joined size would not be the sum of the shards' and no matrix product
// could read the rows.
void llama_v2_check_rows(const std::string & name, uint32_t ne0, enum ggml_v2_type type);

struct llama_v2_model_loader {
    std::vector<std::unique_ptr<llama_v2_file_loader>> file_loaders;
    llama_v2_load_tensors_map tensors_map;
    bool use_mmap;
    size_t n_created                  = 0;
    size_t mmapped_size               = 0;
    struct ggml_v2_context * ggml_ctx = NULL; // not owned
    std::unique_ptr<llama_v2_mmap> mapping;

    // Opens part 0 and, unless vocab_only, the further parts (base path + "."
    // + i); settles use_mmap; joins every tensor's shards.
    llama_v2_model_loader(const std::string & fname_base, bool use_mmap, bool vocab_only);

    // Pool bytes (one record per tensor, plus the data unless mapped) and mapped bytes.
    void calc_sizes(size_t * ctx_size_p, size_t * mmapped_size_p) const;

    // The named tensor when it has the shape ne; throws when it is missing or
    // shaped otherwise.
    const llama_v2_load_tensor & check_tensor(const std::string & name, const std::vector<uint32_t> & ne) const;

    // Creates the named weight in ggml_ctx after checking its shape.
    struct ggml_v2_tensor * get_tensor(const std::string & name, const std::vector<uint32_t> & ne);

    // Fills every created tensor; lock (may be NULL) covers the mapping as it is used.
    void load_all_data(llama_v2_progress_callback progress_callback, void * progress_callback_user_data,
                       llama_v2_mlock * lmlock);

    // Fills lt.data (joined over the parts), or points it into the mapping.
    void load_data_for(llama_v2_load_tensor & lt);
};
