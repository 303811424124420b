#pragma once

// Shared by the GGUF reader, context API and writer: the in-memory records,
// the type tables and the growable write buffer.

#include "ggml-impl.h"
#include "gguf.h"

// Element byte size of a packed array of each value type (0: not packed).
extern const size_t GGUF_TYPE_SIZE[GGUF_TYPE_COUNT];
extern const char * const GGUF_TYPE_LABEL[GGUF_TYPE_COUNT];

// n bytes of text followed by a zero byte, so data is also a C string.
struct gguf_str {
    uint64_t n;
    char *   data;
};

union gguf_value {
    uint8_t  uint8;
    int8_t   int8;
    uint16_t uint16;
    int16_t  int16;
    uint32_t uint32;
    int32_t  int32;
    float    float32;
    uint64_t uint64;
    int64_t  int64;
    double   float64;
    uint8_t  bool_; // the file's byte as read: any non-zero value means true

    struct gguf_str str;

    struct {
        enum gguf_type type;
        uint64_t       n;    // set only together with data
        void *         data; // n gguf_str records for strings, else packed elements
    } arr;
};

struct gguf_kv {
    struct gguf_str  key;
    enum gguf_type   type;
    union gguf_value value;
};

struct gguf_tensor_info {
    struct gguf_str name;
    uint32_t        n_dims;
    uint64_t        ne[GGML_MAX_DIMS];
    enum ggml_type  type;
    uint64_t        offset; // within the data section
    const void *    data;   // writer side: where the bytes come from
    size_t          size;   // writer side: byte size
};

struct gguf_context {
    char     magic[4];
    uint32_t version;
    uint64_t n_tensors;
    uint64_t n_kv;

    struct gguf_kv *          kv;
    struct gguf_tensor_info * infos;

    size_t alignment;
    size_t offset; // file offset of the data section
    size_t size;   // byte size of the data section
    void * data;   // the data section in memory (owned by a ggml_context), or NULL
};

// Releases what a pair's value owns (string text, array elements) and leaves it empty.
void gguf_kv_free_value(struct gguf_kv * kv);

// A value type that can be the element of a packed array (not a string or an array).
static inline bool gguf_type_is_packed(int type) {
    return type >= 0 && type < GGUF_TYPE_COUNT && type != GGUF_TYPE_STRING && type != GGUF_TYPE_ARRAY;
}

// Writer buffer. With data NULL it only counts: offset and size advance, nothing is stored.
struct gguf_buf {
    void * data;
    size_t size;
    size_t offset;
};

// A buffer with the given capacity (0: a counting buffer).
struct gguf_buf gguf_buf_init(size_t size);
void            gguf_buf_free(struct gguf_buf buf);
void            gguf_bwrite_el(struct gguf_buf * buf, const void * val, size_t el_size);
void            gguf_bwrite_str(struct gguf_buf * buf, const struct gguf_str * val);

// Serialises the context in the 64-bit layout; without only_meta the tensor data too.
void gguf_write_to_buf(const struct gguf_context * ctx, struct gguf_buf * buf, bool only_meta);
