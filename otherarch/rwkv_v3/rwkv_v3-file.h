#pragma once

// The RWKV model file: a 24-byte header, then records (record header, key,
// data) up to the end of the file, every word a little-endian 32-bit unsigned
// integer, no alignment gaps, no record count. Readers and writers work on
// streams the caller opened with "rb" or "wb" and answer true on success.
//
// The checking readers and writers add their error bits to the calling
// thread's global_last_error and report while its global_print_errors is on;
// the plain ones (rwkv_fread_uint32 ... rwkv_fwrite_data) report nothing. A
// failed call leaves the stream wherever the failed read or seek left it.
//
// Every read and write moves its whole length as one item, so a length of 0
// fails. Reads that would run past the end of the file (a key, a record's key
// and data) are refused before anything is allocated or read.

#include "rwkv_v3.h"

#include <cstdint>
#include <cstdio>
#include <string>

#define RWKV_FILE_MAGIC 0x67676d66u

struct rwkv_file_header {
    uint32_t magic;
    uint32_t version;
    uint32_t n_vocab;
    uint32_t n_embed;
    uint32_t n_layer;
    uint32_t data_type; // RWKV data type of the model as a whole
};

static_assert(sizeof(struct rwkv_file_header) == 24, "the file header is 24 bytes on disk");

// A record header; 16 bytes on disk for one dimension (height then reads as
// 1), 20 for two.
struct rwkv_tensor_header {
    uint32_t dim_count;
    uint32_t key_length;
    uint32_t data_type;
    uint32_t width;
    uint32_t height;

    // Data bytes of the record (rwkv_future_tensor::size of its type and extents).
    uint64_t size() const;
};

// A whole record in memory. data belongs to the caller; NULL when the data were skipped.
struct rwkv_tensor {
    struct rwkv_tensor_header header;
    std::string               name;
    void *                    data;
};

bool rwkv_is_file_version_in_range(uint32_t version);

// First code 0 to 9 whose name equals text byte for byte; RWKV_TYPE_COUNT when none does.
enum rwkv_type rwkv_type_from_string(const char * text);

// Bytes of a tensor by the older rule: the larger of (elements x type size /
// block size) and (fourth extent x fourth stride).
size_t rwkv_nbytes_old(const struct ggml_tensor * tensor);

// Bytes of the file between the stream's position and its end (0 past the end).
bool rwkv_fbytes_left(FILE * file, uint64_t & left);

// Whether a key of key_length bytes and n_blocks blocks of block_bytes each
// follow within the file from the stream's position; left is set to the
// bytes there are. Both generations of the format guard their record reads
// with it, so no extent a file claims sizes more than the file holds.
bool rwkv_frecord_fits(FILE * file, uint64_t key_length, uint64_t n_blocks, uint64_t block_bytes, uint64_t & left);

bool rwkv_fread_uint32(FILE * file, uint32_t & value);
// Refuses a length beyond the bytes left before resizing text.
bool rwkv_fread_string(FILE * file, uint32_t length, std::string & text);
bool rwkv_fread_data(FILE * file, size_t length, void * buffer);
bool rwkv_fwrite_uint32(FILE * file, uint32_t value);
bool rwkv_fwrite_string(FILE * file, const std::string & text);
bool rwkv_fwrite_data(FILE * file, const void * buffer, size_t length);

// Reads the header and checks magic, version and data type; with
// verify_data_type also that the type still exists and that a quantized model
// is of version 101.
bool rwkv_fread_file_header(FILE * file, struct rwkv_file_header & header, bool verify_data_type = true);
bool rwkv_fwrite_file_header(FILE * file, const struct rwkv_file_header & header);

// Reads a record header and checks its dimension count and data type, that
// its width is a whole number of blocks of the type, and that its key and
// data fit in the rest of the file.
bool rwkv_fread_tensor_header(FILE * file, struct rwkv_tensor_header & header);
bool rwkv_fwrite_tensor_header(FILE * file, const struct rwkv_tensor_header & header);

// Seeks over the key and the data that follow a record header.
bool rwkv_fskip_tensor_data(FILE * file, const struct rwkv_tensor_header & header);
bool rwkv_fread_tensor_header_and_skip(FILE * file, struct rwkv_tensor_header & header);

// With the record header read: reads the key into name, creates the tensor in
// ctx (data wherever ctx places them), names it and reads its data. A tensor
// created before its data read failed stays in ctx.
bool rwkv_fread_ggml_tensor_data(FILE * file, const struct rwkv_tensor_header & header, struct ggml_context * ctx,
                                 std::string & name, struct ggml_tensor *& tensor);
bool rwkv_fread_ggml_tensor(FILE * file, struct ggml_context * ctx, std::string & name, struct ggml_tensor *& tensor);

// With tensor.header read: reads the key, then the data into buffer (which
// must hold header.size() bytes), or skips them when buffer is NULL.
bool rwkv_fread_tensor_data(FILE * file, struct rwkv_tensor & tensor, void * buffer);
bool rwkv_fread_tensor(FILE * file, struct rwkv_tensor & tensor, void * buffer);
bool rwkv_fwrite_tensor(FILE * file, const struct rwkv_tensor & tensor);
