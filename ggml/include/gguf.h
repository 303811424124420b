#pragma once

// GGUF model container: typed key-value metadata, tensor descriptions and one
// aligned data section. The reader treats every file as untrusted input: a
// malformed file yields one line on stderr and NULL, never a crash.
//
// Threading: a gguf_context is used by one thread at a time. Misuse of the API
// (wrong key index, wrong value type, unknown tensor name) is fatal (GGML_ASSERT).

#include "ggml.h"

#define GGUF_MAGIC             "GGUF"
#define GGUF_VERSION           3
#define GGUF_DEFAULT_ALIGNMENT 32

// Value type codes (stored in files: never renumber).
enum gguf_type {
    GGUF_TYPE_UINT8   = 0,
    GGUF_TYPE_INT8    = 1,
    GGUF_TYPE_UINT16  = 2,
    GGUF_TYPE_INT16   = 3,
    GGUF_TYPE_UINT32  = 4,
    GGUF_TYPE_INT32   = 5,
    GGUF_TYPE_FLOAT32 = 6,
    GGUF_TYPE_BOOL    = 7,
    GGUF_TYPE_STRING  = 8,
    GGUF_TYPE_ARRAY   = 9,
    GGUF_TYPE_UINT64  = 10,
    GGUF_TYPE_INT64   = 11,
    GGUF_TYPE_FLOAT64 = 12,
    GGUF_TYPE_COUNT,
};

struct gguf_context;

struct gguf_init_params {
    bool no_alloc;               // create the tensors without reading the data section
    struct ggml_context ** ctx;  // out: a new ggml_context with the tensors, or NULL for none
};

// ---------------------------------------------------------------------------
// Contexts

// A new context with version 3, no pairs and no tensors. Release with gguf_free.
GGML_API struct gguf_context * gguf_init_empty(void);

// Reads a GGUF file. NULL (after one line on stderr, except when the file cannot be
// opened) for any malformed file. When params.ctx is set, *params.ctx receives a new
// ggml_context the caller frees with ggml_free; it holds the data section, so it must
// outlive every use of gguf_get_data (and of gguf_write_to_file on this context,
// whose descriptions then point at the loaded bytes). On failure *params.ctx must
// not be used. Files that are not regular files (pipes, directories) are refused.
GGML_API struct gguf_context * gguf_init_from_file(const char * fname, struct gguf_init_params params);

// Releases the context and everything it owns (NULL is allowed); never the data section.
GGML_API void gguf_free(struct gguf_context * ctx);

// The label of a value type ("u8" ... "f64"); the code must be below GGUF_TYPE_COUNT.
GGML_API const char * gguf_type_name(enum gguf_type type);

GGML_API int    gguf_get_version    (const struct gguf_context * ctx);
GGML_API size_t gguf_get_alignment  (const struct gguf_context * ctx);
GGML_API size_t gguf_get_data_offset(const struct gguf_context * ctx);
// The data section in memory (owned by the ggml_context of the read), or NULL.
GGML_API void * gguf_get_data       (const struct gguf_context * ctx);

// ---------------------------------------------------------------------------
// Key-value pairs. Returned texts and addresses point into the context and stay
// valid until that pair is set again or the context is freed.

GGML_API int          gguf_get_n_kv(const struct gguf_context * ctx);
// Index of the first pair with exactly this key, -1 when none.
GGML_API int          gguf_find_key(const struct gguf_context * ctx, const char * key);
GGML_API const char * gguf_get_key (const struct gguf_context * ctx, int key_id);

GGML_API enum gguf_type gguf_get_kv_type (const struct gguf_context * ctx, int key_id);
GGML_API enum gguf_type gguf_get_arr_type(const struct gguf_context * ctx, int key_id);

// Typed getters: fatal when key_id is out of range or the pair holds another type.
GGML_API uint8_t      gguf_get_val_u8  (const struct gguf_context * ctx, int key_id);
GGML_API int8_t       gguf_get_val_i8  (const struct gguf_context * ctx, int key_id);
GGML_API uint16_t     gguf_get_val_u16 (const struct gguf_context * ctx, int key_id);
GGML_API int16_t      gguf_get_val_i16 (const struct gguf_context * ctx, int key_id);
GGML_API uint32_t     gguf_get_val_u32 (const struct gguf_context * ctx, int key_id);
GGML_API int32_t      gguf_get_val_i32 (const struct gguf_context * ctx, int key_id);
GGML_API float        gguf_get_val_f32 (const struct gguf_context * ctx, int key_id);
GGML_API uint64_t     gguf_get_val_u64 (const struct gguf_context * ctx, int key_id);
GGML_API int64_t      gguf_get_val_i64 (const struct gguf_context * ctx, int key_id);
GGML_API double       gguf_get_val_f64 (const struct gguf_context * ctx, int key_id);
GGML_API bool         gguf_get_val_bool(const struct gguf_context * ctx, int key_id);
GGML_API const char * gguf_get_val_str (const struct gguf_context * ctx, int key_id);
// Address of a scalar value inside the pair (fatal for strings and arrays).
GGML_API const void * gguf_get_val_data(const struct gguf_context * ctx, int key_id);

// Arrays: fatal when the pair is not an array.
GGML_API int          gguf_get_arr_n   (const struct gguf_context * ctx, int key_id);
// The packed elements; nothing may be read through it for an empty array.
GGML_API const void * gguf_get_arr_data(const struct gguf_context * ctx, int key_id);
// Element i of a string array (fatal for another element type or i out of range).
GGML_API const char * gguf_get_arr_str (const struct gguf_context * ctx, int key_id, int i);

// ---------------------------------------------------------------------------
// Tensor descriptions. Getters taking an index are fatal when it is out of range.

GGML_API int            gguf_get_n_tensors    (const struct gguf_context * ctx);
// Index of the first description with exactly this name, -1 when none.
GGML_API int            gguf_find_tensor      (const struct gguf_context * ctx, const char * name);
// Offset within the data section.
GGML_API size_t         gguf_get_tensor_offset(const struct gguf_context * ctx, int i);
GGML_API const char *   gguf_get_tensor_name  (const struct gguf_context * ctx, int i);
GGML_API enum ggml_type gguf_get_tensor_type  (const struct gguf_context * ctx, int i);

// ---------------------------------------------------------------------------
// Setters. Each replaces the value of an existing key in place (whatever its type)
// or appends a new pair; every text and array is copied. Any setter may move the
// pair array, invalidating addresses obtained from the getters for other pairs'
// records (texts and element blocks of untouched pairs stay put).

GGML_API void gguf_set_val_u8  (struct gguf_context * ctx, const char * key, uint8_t  val);
GGML_API void gguf_set_val_i8  (struct gguf_context * ctx, const char * key, int8_t   val);
GGML_API void gguf_set_val_u16 (struct gguf_context * ctx, const char * key, uint16_t val);
GGML_API void gguf_set_val_i16 (struct gguf_context * ctx, const char * key, int16_t  val);
GGML_API void gguf_set_val_u32 (struct gguf_context * ctx, const char * key, uint32_t val);
GGML_API void gguf_set_val_i32 (struct gguf_context * ctx, const char * key, int32_t  val);
GGML_API void gguf_set_val_f32 (struct gguf_context * ctx, const char * key, float    val);
GGML_API void gguf_set_val_u64 (struct gguf_context * ctx, const char * key, uint64_t val);
GGML_API void gguf_set_val_i64 (struct gguf_context * ctx, const char * key, int64_t  val);
GGML_API void gguf_set_val_f64 (struct gguf_context * ctx, const char * key, double   val);
GGML_API void gguf_set_val_bool(struct gguf_context * ctx, const char * key, bool     val);
GGML_API void gguf_set_val_str (struct gguf_context * ctx, const char * key, const char * val);
// Copies n packed elements; type must be a scalar type (strings use gguf_set_arr_str).
GGML_API void gguf_set_arr_data(struct gguf_context * ctx, const char * key, enum gguf_type type, const void * data, int n);
GGML_API void gguf_set_arr_str (struct gguf_context * ctx, const char * key, const char ** data, int n);
// Copies every pair of src, in order, through the setters above.
GGML_API void gguf_set_kv      (struct gguf_context * ctx, const struct gguf_context * src);

// Appends a description of the tensor (name, shape, type, ggml_nbytes) placed after
// the previous one. The tensor's data is referenced, not copied: it must stay valid
// until the context is written.
GGML_API void gguf_add_tensor     (struct gguf_context * ctx, const struct ggml_tensor * tensor);
// Changes the element type only; call gguf_set_tensor_data with the new size next.
GGML_API void gguf_set_tensor_type(struct gguf_context * ctx, const char * name, enum ggml_type type);
// Sets the data address and byte size and moves the offsets of every later tensor.
GGML_API void gguf_set_tensor_data(struct gguf_context * ctx, const char * name, const void * data, size_t size);

// ---------------------------------------------------------------------------
// Writer: always the 64-bit layout; the context is not changed.

// Writes the whole file (or only the metadata up to the data section). An open or
// write failure is reported on stderr; a partial file may remain.
GGML_API void   gguf_write_to_file (const struct gguf_context * ctx, const char * fname, bool only_meta);
// Byte count of the metadata including the padding before the data section.
GGML_API size_t gguf_get_meta_size (const struct gguf_context * ctx);
// Copies the metadata into data, which must hold gguf_get_meta_size bytes.
GGML_API void   gguf_get_meta_data (const struct gguf_context * ctx, void * data);
