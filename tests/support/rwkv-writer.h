#pragma once

// Test writer of RWKV model files (versions 100 and 101): a header and
// records, each described as a plain record that a test may damage at will
// (header words, dimension counts, key lengths, type codes, extents, data)
// before it is written. The layout of the written bytes is reported so that
// tests can cut or patch a file at an exact field.

#include "ggml.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#define QV_RWKV_MAGIC 0x67676d66u

// RWKV data type codes as files store them.
enum qv_rwkv_type : uint32_t {
    QV_RWKV_FP32 = 0, QV_RWKV_FP16 = 1, QV_RWKV_Q4_0 = 2, QV_RWKV_Q4_1 = 3, QV_RWKV_Q4_1_O = 4,
    QV_RWKV_Q4_2 = 5, QV_RWKV_Q4_3 = 6, QV_RWKV_Q5_0 = 7, QV_RWKV_Q5_1 = 8, QV_RWKV_Q8_0 = 9,
};

struct qv_rwkv_record {
    std::string key;
    uint32_t    dim_count = 1; // raw; the height word is written only when it is 2
    uint32_t    data_type = QV_RWKV_FP32; // raw code
    uint32_t    width     = 0;
    uint32_t    height    = 1;
    int64_t     key_length = -1; // written in place of the key's length when not negative
    // Written as is. Empty: the size rule's bytes of the type and extents, as a
    // fixed byte pattern.
    std::vector<uint8_t> data;
};

struct qv_rwkv_file {
    uint32_t magic     = QV_RWKV_MAGIC;
    uint32_t version   = 101;
    uint32_t n_vocab   = 0;
    uint32_t n_embed   = 0;
    uint32_t n_layer   = 0;
    uint32_t data_type = QV_RWKV_FP32;

    std::vector<qv_rwkv_record> records;
};

struct qv_rwkv_layout {
    std::vector<size_t> record_off; // each record's first word
    std::vector<size_t> data_off;   // each record's data
    size_t              size = 0;
};

// Tensor-library type of an RWKV code; GGML_TYPE_COUNT for the removed codes
// and those out of range.
enum ggml_type qv_rwkv_ggml_type(uint32_t rwkv_type);

// Data bytes of a record: width x height x type size / block size; 0 for a
// code without a tensor-library type.
size_t qv_rwkv_data_bytes(uint32_t rwkv_type, uint32_t width, uint32_t height);

std::vector<uint8_t> qv_rwkv_file_bytes(const qv_rwkv_file & file, qv_rwkv_layout * layout = NULL);

// Writes the file; false (with a gtest failure) when it cannot be written.
bool qv_write_rwkv_file(const std::string & path, const qv_rwkv_file & file, qv_rwkv_layout * layout = NULL);

// A whole small model: "emb.weight", "blocks.0.ln0.*", the 18 records of each
// block, "ln_out.*" and "head.weight", in that order, with the extents the
// graphs need, filled with deterministic values near 0 (layer-norm weights and
// time_mix near 1 and 0.5). Matrices take matrix_type (FP32, FP16 or a block
// type whose rows n_embed and ffn_key_size divide), vectors FP32; the header
// names matrix_type as the model's type.
struct qv_rwkv_model_config {
    uint32_t version      = 101;
    uint32_t n_vocab      = 16;
    uint32_t n_embed      = 32;
    uint32_t n_layer      = 2;
    uint32_t ffn_key_size = 64;
    uint32_t matrix_type  = QV_RWKV_FP32;
    uint32_t seed         = 7;
};

qv_rwkv_file qv_rwkv_model(const qv_rwkv_model_config & cfg);

// Index of the first record with that key; -1 when there is none.
int qv_rwkv_find(const qv_rwkv_file & file, const std::string & key);

// The data of a record as floats (FP32 records only).
std::vector<float> qv_rwkv_floats(const qv_rwkv_record & record);
