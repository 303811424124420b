#pragma once

// Test writer of GGML-family LLaMA files: the unversioned "ggml" container,
// "ggmf" version 1 and "ggjt" versions 1 to 3, with chosen hyper-parameters,
// vocabulary and tensor records. A file is described as a plain record that a
// test may damage at will (header words, counts, extents, type codes, data)
// before it is written; the layout of the written bytes is reported so that
// tests can cut or patch a file at an exact field.

#include "ggml.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum qv_ggml_container {
    QV_GGML,    // magic "ggml": no version word, no scores, no padding
    QV_GGMF_V1, // magic "ggmf", version 1: scores
    QV_GGJT_V1, // magic "ggjt", versions 1 to 3: scores, data aligned to 32 bytes
    QV_GGJT_V2,
    QV_GGJT_V3,
};

#define QV_GGML_MAGIC_GGML 0x67676d6cu
#define QV_GGML_MAGIC_GGMF 0x67676d66u
#define QV_GGML_MAGIC_GGJT 0x67676a74u

// The seven header words, in file order.
struct qv_ggml_hparams {
    uint32_t n_vocab = 0; // written as given; qv_ggml_llama_model sets it to the vocabulary size
    uint32_t n_embd  = 32;
    uint32_t n_mult  = 32;
    uint32_t n_head  = 4;
    uint32_t n_layer = 2;
    uint32_t n_rot   = 8;
    uint32_t ftype   = 0;
};

struct qv_ggml_token {
    std::string text;
    float       score = 0.0f; // not written to a "ggml" file
};

struct qv_ggml_tensor {
    std::string           name;
    uint32_t              type = GGML_TYPE_F32; // raw code: may be one a reader refuses
    std::vector<uint32_t> ne;                   // innermost first; any count
    // Written as is. Empty: the type's byte size of ne (see qv_ggml_tensor_bytes)
    // is written as a fixed byte pattern.
    std::vector<uint8_t> data;
};

struct qv_ggml_file {
    qv_ggml_container container = QV_GGJT_V3;
    // Header words as written when set (non-zero); otherwise the container's
    // own. The layout (version word, scores, padding) follows the container.
    uint32_t magic   = 0;
    uint32_t version = 0;

    qv_ggml_hparams             hparams;
    std::vector<qv_ggml_token>  vocab;
    std::vector<qv_ggml_tensor> tensors;
};

// Offsets of the written file's parts.
struct qv_ggml_layout {
    size_t              hparams_off = 0;
    size_t              vocab_off   = 0;
    size_t              tensors_off = 0; // first tensor record (the end of the vocabulary)
    std::vector<size_t> record_off;      // each tensor record's first word
    std::vector<size_t> name_end;        // just past each record's name
    std::vector<size_t> data_off;        // each record's data
    size_t              size = 0;
};

// The magic and version word of a container (version 0 for "ggml", which has none).
uint32_t qv_ggml_container_magic(qv_ggml_container c);
uint32_t qv_ggml_container_version(qv_ggml_container c);

// Data bytes of a record of that type code and shape as the format sizes
// them (type size × extents / block size); 0 for codes the tensor library
// does not know.
size_t qv_ggml_tensor_bytes(uint32_t type, const std::vector<uint32_t> & ne);

// The file's bytes, and where its parts landed when layout is not NULL.
std::vector<uint8_t> qv_ggml_file_bytes(const qv_ggml_file & file, qv_ggml_layout * layout = NULL);

// Writes the file; false (with a gtest failure) when it cannot be written.
bool qv_write_ggml_file(const std::string & path, const qv_ggml_file & file, qv_ggml_layout * layout = NULL);

// A whole small LLaMA model: the vocabulary ("<unk>", "<s>", "</s>", the 256
// byte tokens "<0x00>".."<0xFF>", then n_extra_tokens word pieces), and the
// tensors "tok_embeddings.weight", "norm.weight", "output.weight" and the nine
// of each layer with the shapes a LLaMA model has (n_ff from n_embd and
// n_mult; key and value matrices n_embd / n_gqa rows), filled with deterministic values near 0 (norms near 1). Matrices
// take wtype (F32, F16 or any block type whose rows it divides), norms F32.
struct qv_ggml_model_config {
    qv_ggml_container container = QV_GGJT_V3;
    qv_ggml_hparams   hparams; // written as given, but n_vocab becomes the vocabulary size
    enum ggml_type    wtype          = GGML_TYPE_F32;
    uint32_t          n_gqa          = 1; // query heads per key/value head
    uint32_t          n_extra_tokens = 29;
    uint32_t          seed           = 1234;
    float             weight_scale   = 0.05f;
};

// (8 × n_embd / 3) rounded up to a multiple of n_mult: the feed-forward width.
uint32_t qv_ggml_llama_n_ff(uint32_t n_embd, uint32_t n_mult);

qv_ggml_file qv_ggml_llama_model(const qv_ggml_model_config & cfg);

// The file split over n_parts part files the way the older multi-part models
// are: every part has the whole header and vocabulary; 1-d tensors are
// repeated whole in every part; "tok_embeddings.*", "*.attention.wo.weight"
// and "*.feed_forward.w2.weight" are split by columns (each part holds the
// same slice of every row), every other 2-d tensor by rows. Tensors need
// explicit data, and the split extent must divide by n_parts (by columns: in
// whole blocks of the type's row bytes).
std::vector<qv_ggml_file> qv_ggml_split_parts(const qv_ggml_file & file, uint32_t n_parts);

// Writes part 0 at path and part i at path + "." + i; false (with a gtest
// failure) when one cannot be written.
bool qv_write_ggml_parts(const std::string & path, const std::vector<qv_ggml_file> & parts);
