#pragma once

// Test writer of GPT-family model files (GPT-J, GPT-2, GPT-NeoX, MPT): the
// magic, a run of int32 hyper-parameter words, the vocabulary with or
// without its count word, and tensor records with any dimension count,
// extents, type code, name and data. Every field is written as the test gives
// it, so a test can damage any of them (or override a count or length) to
// make a broken file; the layout of the written bytes is reported so that
// tests can cut or patch a file at an exact field.

#include "ggml.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#define QV_GPT_MAGIC 0x67676d6cu

struct qv_gpt_record {
    std::string          name;
    int32_t              type = 0;  // raw code, in the numbering of the file's generation
    std::vector<int32_t> ne;        // written as given, ne[0] first
    std::optional<int32_t> n_dims;      // written in place of ne.size()
    std::optional<int32_t> name_length; // written in place of name.size()
    std::vector<uint8_t> data;      // written as is
};

struct qv_gpt_file {
    uint32_t                   magic = QV_GPT_MAGIC;
    std::vector<int32_t>       hparams;            // in file order (qv_gpt_float_word for float words)
    bool                       count_word = true;  // GPT-J and GPT-2: a uint32 count before the entries
    std::optional<uint32_t>    vocab_count;        // written in place of vocab.size()
    std::vector<std::string>   vocab;
    std::vector<qv_gpt_record> records;
};

// Offsets of the written file's parts.
struct qv_gpt_layout {
    size_t              hparams_off = 0;
    size_t              vocab_off   = 0;  // the count word, or the first entry
    size_t              records_off = 0;  // the first record (the end of the vocabulary)
    std::vector<size_t> record_off;       // each record's first word
    std::vector<size_t> name_off;         // each record's name
    std::vector<size_t> data_off;         // each record's data
    size_t              size = 0;
};

std::vector<uint8_t> qv_gpt_file_bytes(const qv_gpt_file & file, qv_gpt_layout * layout = NULL);

// Writes the file; false (with a gtest failure) when it cannot be written.
bool qv_write_gpt_file(const std::string & path, const qv_gpt_file & file, qv_gpt_layout * layout = NULL);

// Writes raw bytes (a patched or cut file); false with a gtest failure.
bool qv_write_bytes(const std::string & path, const std::vector<uint8_t> & bytes);

// Overwrites the four bytes at offset with v.
void qv_patch_i32(std::vector<uint8_t> & bytes, size_t offset, int32_t v);

// The bits of a float as a hyper-parameter word (MPT's float fields).
int32_t qv_gpt_float_word(float v);

// n deterministic values in [-scale, scale), from seed.
std::vector<float> qv_gpt_random(size_t n, uint32_t seed, float scale = 1.0f);

// The bytes of values in a type of the current library: F32, F16, or a
// block type (values.size() a multiple of its block), row by row of ne0.
std::vector<uint8_t> qv_gpt_encode(enum ggml_type type, const std::vector<float> & values, int64_t ne0);

// Fills the current library's half-precision tables (its first context does
// that): conversions from half precision read 0 before. The encoders below
// call it.
void qv_gpt_init_half_tables();

// The bytes of values in F32 and F16 (the same in every generation).
std::vector<uint8_t> qv_gpt_f32_bytes(const std::vector<float> & values);
std::vector<uint8_t> qv_gpt_f16_bytes(const std::vector<float> & values);

// A record of the given code and extents holding data.
qv_gpt_record qv_gpt_make_record(const std::string & name, int32_t type, const std::vector<int32_t> & ne,
                                 std::vector<uint8_t> data);

// Index of the first record with that name; -1 when there is none.
int qv_gpt_find(const qv_gpt_file & file, const std::string & name);

// Gives the first record of that name the type code type and n_bytes of data
// (zeros): a record stored in another type than the model's tensor, whose
// data the loaders never read. False (with a gtest failure) without such a
// record.
bool qv_gpt_retype_record(qv_gpt_file & file, const std::string & name, int32_t type, size_t n_bytes);
