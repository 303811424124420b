// GGUF contexts in memory: creation, release, the pair getters and setters and
// the tensor descriptions of the writer side.

#include "gguf-impl.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

// Holds GGUF metadata in memory: an array of typed key/value pairs and an array of tensor
// descriptions, both hanging off one context and both growing by one entry at a time. Getters take
// an index, usually from a find call, and assert its range and the stored type before reading.
// Value setters build a complete new value, then pass through one function that finds or adds the
// pair, releases the old value and takes ownership of the new one. Keys, names and values are
// copied into the context, while tensor data is only pointed to. Adding or resizing tensors keeps
// the aligned data offsets chained.
const size_t GGUF_TYPE_SIZE[GGUF_TYPE_COUNT] = {
    /* UINT8   */ sizeof(uint8_t),
    /* INT8    */ sizeof(int8_t),
    /* UINT16  */ sizeof(uint16_t),
    /* INT16   */ sizeof(int16_t),
    /* UINT32  */ sizeof(uint32_t),
    /* INT32   */ sizeof(int32_t),
    /* FLOAT32 */ sizeof(float),
    /* BOOL    */ sizeof(uint8_t),
    /* STRING  */ 0, // strings are never packed
    /* ARRAY   */ 0,
    /* UINT64  */ sizeof(uint64_t),
    /* INT64   */ sizeof(int64_t),
    /* FLOAT64 */ sizeof(double),
};
// Both tables here are indexed by type code. A new code without a new row would silently get size
// 0 and a NULL label, so a changed count stops the build until the tables are looked at.
static_assert(GGUF_TYPE_COUNT == 13, "value type codes are stored in files");

// The order must follow the type codes, as in the size table: code 6 is "f32" here and
// sizeof(float) there.
const char * const GGUF_TYPE_LABEL[GGUF_TYPE_COUNT] = {
    "u8", "i8", "u16", "i16", "u32", "i32", "f32", "bool", "str", "arr", "u64", "i64", "f64",
};

// There is no range check, so type must be below GGUF_TYPE_COUNT; a code taken from a file has to
// be checked first.
const char * gguf_type_name(enum gguf_type type) {
    return GGUF_TYPE_LABEL[type];
}

// Setters do not report failure to their callers; running out of memory while
// editing metadata stops the program instead of corrupting the context.
static void * gguf_xrealloc(void * ptr, size_t size) {
    // A zero size is raised to one byte because realloc may return NULL for it, which the
    // assertion would take for lack of memory. An empty array therefore still owns a block that is
    // not NULL.
    void * result = realloc(ptr, size == 0 ? 1 : size);
    GGML_ASSERT(result != NULL && "out of memory");
    return result;
}

// The copy carries a closing zero byte that n does not count, so the text can be handed out as a C
// string while n stays the exact length: "abc" gives n = 3 in a block of 4 bytes. The caller owns
// the block.
static struct gguf_str gguf_str_copy(const char * text, size_t n) {
    struct gguf_str s;
    s.n = n;
    s.data = (char *) gguf_xrealloc(NULL, n + 1);
    memcpy(s.data, text, n);
    s.data[n] = '\0';
    return s;
}

// Byte-exact: a key read from a file may hold a zero byte, and must not match
// a shorter key that happens to be its prefix.
static bool gguf_str_equals(const struct gguf_str * s, const char * text) {
    const size_t n = strlen(text);
    // Lengths are compared first, which also keeps memcmp inside the stored bytes when text is the
    // longer of the two.
    return s->n == n && memcmp(s->data, text, n) == 0;
}

// Returns NULL when memory runs out, unlike the setters, which stop the program. Each field is
// assigned by hand, since the allocation is not relied on to be zeroed. The NULL arrays matter:
// the first realloc on them acts as a malloc, and gguf_free skips them. The result is released
// with gguf_free.
struct gguf_context * gguf_init_empty(void) {
    struct gguf_context * ctx = (struct gguf_context *) ggml_aligned_malloc(sizeof(struct gguf_context));
    if (ctx == NULL) {
        return NULL;
    }
    memcpy(ctx->magic, GGUF_MAGIC, sizeof(ctx->magic));
    ctx->version   = GGUF_VERSION;
    ctx->n_tensors = 0;
    ctx->n_kv      = 0;
    ctx->kv        = NULL;
    ctx->infos     = NULL;
    ctx->alignment = GGUF_DEFAULT_ALIGNMENT;
    ctx->offset    = 0;
    ctx->size      = 0;
    ctx->data      = NULL;
    return ctx;
}

// The pair's type decides which union member is live, so it must still describe the old value when
// this runs. Numbers own nothing. A string array owns one block per element besides the block of
// records, and the elements must go first because their pointers lie in that block.
void gguf_kv_free_value(struct gguf_kv * kv) {
    if (kv->type == GGUF_TYPE_STRING) {
        free(kv->value.str.data);
    } else if (kv->type == GGUF_TYPE_ARRAY) {
        if (kv->value.arr.type == GGUF_TYPE_STRING && kv->value.arr.data != NULL) {
            struct gguf_str * strs = (struct gguf_str *) kv->value.arr.data;
            for (uint64_t j = 0; j < kv->value.arr.n; j++) {
                free(strs[j].data);
            }
        }
        free(kv->value.arr.data);
    }
    // Clearing the value drops the freed pointers, so a second call on the same pair frees
    // nothing. The type is left as it was, and the key is not touched.
    memset(&kv->value, 0, sizeof(kv->value));
}

// Accepts NULL. Inner blocks are freed before the arrays that hold their pointers, and the context
// last. The data pointers in the tensor descriptions are not freed, because gguf_add_tensor and
// gguf_set_tensor_data only borrow them.
void gguf_free(struct gguf_context * ctx) {
    if (ctx == NULL) {
        return;
    }
    if (ctx->kv != NULL) {
        for (uint64_t i = 0; i < ctx->n_kv; i++) {
            free(ctx->kv[i].key.data);
            gguf_kv_free_value(&ctx->kv[i]);
        }
        free(ctx->kv);
    }
    if (ctx->infos != NULL) {
        for (uint64_t i = 0; i < ctx->n_tensors; i++) {
            free(ctx->infos[i].name.data);
        }
        free(ctx->infos);
    }
    ggml_aligned_free(ctx);
}

// In a context from gguf_init_empty, the data offset starts at 0 and the data pointer at NULL.
int    gguf_get_version(const struct gguf_context * ctx)     { return (int) ctx->version; }
size_t gguf_get_alignment(const struct gguf_context * ctx)   { return ctx->alignment; }
size_t gguf_get_data_offset(const struct gguf_context * ctx) { return ctx->offset; }
void * gguf_get_data(const struct gguf_context * ctx)        { return ctx->data; }

// ---------------------------------------------------------------------------
// Pair getters

int gguf_get_n_kv(const struct gguf_context * ctx) {
    // Indices are int throughout the interface, so the 64-bit count is narrowed here and each
    // range check on a pair index relies on this result.
    return (int) ctx->n_kv;
}

// A linear search that returns the first match, or -1. The index stays good while pairs are added
// or replaced, as new pairs go to the end and replaced ones keep their place.
int gguf_find_key(const struct gguf_context * ctx, const char * key) {
    const int n_kv = gguf_get_n_kv(ctx);
    for (int i = 0; i < n_kv; i++) {
        if (gguf_str_equals(&ctx->kv[i].key, key)) {
            return i;
        }
    }
    return -1;
}

const char * gguf_get_key(const struct gguf_context * ctx, int key_id) {
    // The -1 of a failed gguf_find_key is stopped here, so callers must test for a missing key
    // before they use the index.
    GGML_ASSERT(key_id >= 0 && key_id < gguf_get_n_kv(ctx));
    // The text belongs to the context. Replacing the pair's value does not disturb it; gguf_free
    // ends it.
    return ctx->kv[key_id].key.data;
}

enum gguf_type gguf_get_kv_type(const struct gguf_context * ctx, int key_id) {
    GGML_ASSERT(key_id >= 0 && key_id < gguf_get_n_kv(ctx));
    return ctx->kv[key_id].type;
}

// Gives the type of the elements, not of the pair, which is always an array here. Callers need it
// to know how to read the bytes of gguf_get_arr_data.
enum gguf_type gguf_get_arr_type(const struct gguf_context * ctx, int key_id) {
    GGML_ASSERT(key_id >= 0 && key_id < gguf_get_n_kv(ctx));
    GGML_ASSERT(ctx->kv[key_id].type == GGUF_TYPE_ARRAY);
    return ctx->kv[key_id].value.arr.type;
}

int gguf_get_arr_n(const struct gguf_context * ctx, int key_id) {
    GGML_ASSERT(key_id >= 0 && key_id < gguf_get_n_kv(ctx));
    GGML_ASSERT(ctx->kv[key_id].type == GGUF_TYPE_ARRAY);
    return (int) ctx->kv[key_id].value.arr.n;
}

// The pointer belongs to the context and is valid until the pair is set again or the context is
// freed. For a string array it leads to gguf_str records rather than characters; gguf_get_arr_str
// reads those.
const void * gguf_get_arr_data(const struct gguf_context * ctx, int key_id) {
    GGML_ASSERT(key_id >= 0 && key_id < gguf_get_n_kv(ctx));
    GGML_ASSERT(ctx->kv[key_id].type == GGUF_TYPE_ARRAY);
    return ctx->kv[key_id].value.arr.data;
}

const char * gguf_get_arr_str(const struct gguf_context * ctx, int key_id, int i) {
    GGML_ASSERT(key_id >= 0 && key_id < gguf_get_n_kv(ctx));
    GGML_ASSERT(ctx->kv[key_id].type == GGUF_TYPE_ARRAY);
    // a numeric array's bytes are not string records, and i comes from callers
    // iterating over counts that may belong to another pair
    GGML_ASSERT(ctx->kv[key_id].value.arr.type == GGUF_TYPE_STRING);
    GGML_ASSERT(i >= 0 && i < gguf_get_arr_n(ctx, key_id));
    const struct gguf_str * strs = (const struct gguf_str *) ctx->kv[key_id].value.arr.data;
    return strs[i].data;
}

// The numeric getters want the exact stored type and never convert: a pair stored as u32 fails the
// assertion in the u64 getter even though its value would fit. Callers that accept several widths
// must ask gguf_get_kv_type first.
uint8_t gguf_get_val_u8(const struct gguf_context * ctx, int key_id) {
    GGML_ASSERT(key_id >= 0 && key_id < gguf_get_n_kv(ctx));
    GGML_ASSERT(ctx->kv[key_id].type == GGUF_TYPE_UINT8);
    return ctx->kv[key_id].value.uint8;
}

int8_t gguf_get_val_i8(const struct gguf_context * ctx, int key_id) {
    GGML_ASSERT(key_id >= 0 && key_id < gguf_get_n_kv(ctx));
    GGML_ASSERT(ctx->kv[key_id].type == GGUF_TYPE_INT8);
    return ctx->kv[key_id].value.int8;
}

uint16_t gguf_get_val_u16(const struct gguf_context * ctx, int key_id) {
    GGML_ASSERT(key_id >= 0 && key_id < gguf_get_n_kv(ctx));
    GGML_ASSERT(ctx->kv[key_id].type == GGUF_TYPE_UINT16);
    return ctx->kv[key_id].value.uint16;
}

int16_t gguf_get_val_i16(const struct gguf_context * ctx, int key_id) {
    GGML_ASSERT(key_id >= 0 && key_id < gguf_get_n_kv(ctx));
    GGML_ASSERT(ctx->kv[key_id].type == GGUF_TYPE_INT16);
    return ctx->kv[key_id].value.int16;
}

uint32_t gguf_get_val_u32(const struct gguf_context * ctx, int key_id) {
    GGML_ASSERT(key_id >= 0 && key_id < gguf_get_n_kv(ctx));
    GGML_ASSERT(ctx->kv[key_id].type == GGUF_TYPE_UINT32);
    return ctx->kv[key_id].value.uint32;
}

int32_t gguf_get_val_i32(const struct gguf_context * ctx, int key_id) {
    GGML_ASSERT(key_id >= 0 && key_id < gguf_get_n_kv(ctx));
    GGML_ASSERT(ctx->kv[key_id].type == GGUF_TYPE_INT32);
    return ctx->kv[key_id].value.int32;
}

float gguf_get_val_f32(const struct gguf_context * ctx, int key_id) {
    GGML_ASSERT(key_id >= 0 && key_id < gguf_get_n_kv(ctx));
    GGML_ASSERT(ctx->kv[key_id].type == GGUF_TYPE_FLOAT32);
    return ctx->kv[key_id].value.float32;
}

uint64_t gguf_get_val_u64(const struct gguf_context * ctx, int key_id) {
    GGML_ASSERT(key_id >= 0 && key_id < gguf_get_n_kv(ctx));
    GGML_ASSERT(ctx->kv[key_id].type == GGUF_TYPE_UINT64);
    return ctx->kv[key_id].value.uint64;
}

int64_t gguf_get_val_i64(const struct gguf_context * ctx, int key_id) {
    GGML_ASSERT(key_id >= 0 && key_id < gguf_get_n_kv(ctx));
    GGML_ASSERT(ctx->kv[key_id].type == GGUF_TYPE_INT64);
    return ctx->kv[key_id].value.int64;
}

double gguf_get_val_f64(const struct gguf_context * ctx, int key_id) {
    GGML_ASSERT(key_id >= 0 && key_id < gguf_get_n_kv(ctx));
    GGML_ASSERT(ctx->kv[key_id].type == GGUF_TYPE_FLOAT64);
    return ctx->kv[key_id].value.float64;
}

bool gguf_get_val_bool(const struct gguf_context * ctx, int key_id) {
    GGML_ASSERT(key_id >= 0 && key_id < gguf_get_n_kv(ctx));
    GGML_ASSERT(ctx->kv[key_id].type == GGUF_TYPE_BOOL);
    // files may hold any byte here; only 0 and 1 are valid bool objects
    return ctx->kv[key_id].value.bool_ != 0;
}

// Returns the context's own text, which ends when the key is set again. Bytes after an embedded
// zero are not visible to callers that treat it as a C string.
const char * gguf_get_val_str(const struct gguf_context * ctx, int key_id) {
    GGML_ASSERT(key_id >= 0 && key_id < gguf_get_n_kv(ctx));
    GGML_ASSERT(ctx->kv[key_id].type == GGUF_TYPE_STRING);
    return ctx->kv[key_id].value.str.data;
}

const void * gguf_get_val_data(const struct gguf_context * ctx, int key_id) {
    GGML_ASSERT(key_id >= 0 && key_id < gguf_get_n_kv(ctx));
    // Strings and arrays keep pointers in the union instead of their contents, so raw access is
    // limited to the scalar types.
    GGML_ASSERT(ctx->kv[key_id].type != GGUF_TYPE_ARRAY);
    GGML_ASSERT(ctx->kv[key_id].type != GGUF_TYPE_STRING);
    // Every member of a union starts at its address, so this one pointer serves each scalar type;
    // the caller picks the width from gguf_get_kv_type. It points into the pair array, which may
    // move when a new key is added.
    return &ctx->kv[key_id].value;
}

// ---------------------------------------------------------------------------
// Tensor description getters

int gguf_get_n_tensors(const struct gguf_context * ctx) {
    return (int) ctx->n_tensors;
}

// Works as gguf_find_key does, over the tensor names: first match or -1.
int gguf_find_tensor(const struct gguf_context * ctx, const char * name) {
    const int n_tensors = gguf_get_n_tensors(ctx);
    for (int i = 0; i < n_tensors; i++) {
        if (gguf_str_equals(&ctx->infos[i].name, name)) {
            return i;
        }
    }
    return -1;
}

// Offsets count from the first tensor's data, which is at 0, not from the start of a file.
size_t gguf_get_tensor_offset(const struct gguf_context * ctx, int i) {
    GGML_ASSERT(i >= 0 && i < gguf_get_n_tensors(ctx));
    return ctx->infos[i].offset;
}

const char * gguf_get_tensor_name(const struct gguf_context * ctx, int i) {
    GGML_ASSERT(i >= 0 && i < gguf_get_n_tensors(ctx));
    return ctx->infos[i].name.data;
}

enum ggml_type gguf_get_tensor_type(const struct gguf_context * ctx, int i) {
    GGML_ASSERT(i >= 0 && i < gguf_get_n_tensors(ctx));
    return ctx->infos[i].type;
}

// ---------------------------------------------------------------------------
// Setters

// The pair for key: the existing one (its old value released by the caller
// once the new value is built), or a new pair with a copy of the key.
static int gguf_get_or_add_key(struct gguf_context * ctx, const char * key) {
    const int idx = gguf_find_key(ctx, key);
    if (idx >= 0) {
        return idx;
    }
    const uint64_t n = ctx->n_kv;
    // The array may move, so pointers to pairs taken before this call are stale afterwards. Key
    // and value texts lie in blocks of their own and stay put, which is why key may itself be a
    // text of this context.
    ctx->kv = (struct gguf_kv *) gguf_xrealloc(ctx->kv, (n + 1) * sizeof(struct gguf_kv));
    memset(&ctx->kv[n], 0, sizeof(struct gguf_kv));
    ctx->kv[n].key  = gguf_str_copy(key, strlen(key));
    ctx->kv[n].type = GGUF_TYPE_UINT8; // holds nothing to release until set
    // The count is raised only once the pair has a key and a harmless type.
    ctx->n_kv = n + 1;
    return (int) n;
}

// The new value is complete before the old one is released: callers may pass
// texts or elements that belong to the pair being replaced.
static void gguf_kv_set(struct gguf_context * ctx, const char * key, enum gguf_type type, union gguf_value value) {
    const int idx = gguf_get_or_add_key(ctx, key);
    // This must come before the type is overwritten, since it reads the old type to know what to
    // free. With the new type in place first, the bits of an old number could be freed as a
    // pointer. For a pair just added it frees nothing.
    gguf_kv_free_value(&ctx->kv[idx]);
    ctx->kv[idx].type  = type;
    ctx->kv[idx].value = value;
}

// The union is cleared before one member is set, so the bytes that a narrow type such as u8 does
// not cover are zero instead of stray stack contents. Setting an existing key may change its type.
#define GGUF_DEFINE_SET_VAL(suffix, ctype, member, code)                                 \
    void gguf_set_val_##suffix(struct gguf_context * ctx, const char * key, ctype val) { \
        union gguf_value v;                                                              \
        memset(&v, 0, sizeof(v));                                                        \
        v.member = val;                                                                  \
        gguf_kv_set(ctx, key, code, v);                                                  \
    }

GGUF_DEFINE_SET_VAL(u8,  uint8_t,  uint8,   GGUF_TYPE_UINT8)
GGUF_DEFINE_SET_VAL(i8,  int8_t,   int8,    GGUF_TYPE_INT8)
GGUF_DEFINE_SET_VAL(u16, uint16_t, uint16,  GGUF_TYPE_UINT16)
GGUF_DEFINE_SET_VAL(i16, int16_t,  int16,   GGUF_TYPE_INT16)
GGUF_DEFINE_SET_VAL(u32, uint32_t, uint32,  GGUF_TYPE_UINT32)
GGUF_DEFINE_SET_VAL(i32, int32_t,  int32,   GGUF_TYPE_INT32)
GGUF_DEFINE_SET_VAL(f32, float,    float32, GGUF_TYPE_FLOAT32)
GGUF_DEFINE_SET_VAL(u64, uint64_t, uint64,  GGUF_TYPE_UINT64)
GGUF_DEFINE_SET_VAL(i64, int64_t,  int64,   GGUF_TYPE_INT64)
GGUF_DEFINE_SET_VAL(f64, double,   float64, GGUF_TYPE_FLOAT64)

#undef GGUF_DEFINE_SET_VAL

void gguf_set_val_bool(struct gguf_context * ctx, const char * key, bool val) {
    union gguf_value v;
    memset(&v, 0, sizeof(v));
    // Stored as a byte that is exactly 0 or 1.
    v.bool_ = val ? 1 : 0;
    gguf_kv_set(ctx, key, GGUF_TYPE_BOOL, v);
}

void gguf_set_val_str(struct gguf_context * ctx, const char * key, const char * val) {
    union gguf_value v;
    memset(&v, 0, sizeof(v));
    v.str = gguf_str_copy(val, strlen(val));
    gguf_kv_set(ctx, key, GGUF_TYPE_STRING, v);
}

void gguf_set_arr_data(struct gguf_context * ctx, const char * key, enum gguf_type type, const void * data, int n) {
    // the writer reads string and array elements as records, not as bytes
    GGML_ASSERT(gguf_type_is_packed(type));
    GGML_ASSERT(n >= 0);
    // Multiplied as size_t, so a large n does not overflow int: 3 elements of i32 take 3 * 4 = 12
    // bytes.
    const size_t nbytes = (size_t) n * GGUF_TYPE_SIZE[type];
    union gguf_value v;
    memset(&v, 0, sizeof(v));
    v.arr.type = type;
    v.arr.n    = (uint64_t) n;
    v.arr.data = gguf_xrealloc(NULL, nbytes);
    // With nothing to copy, data is never read and may be NULL.
    if (nbytes > 0) {
        memcpy(v.arr.data, data, nbytes);
    }
    gguf_kv_set(ctx, key, GGUF_TYPE_ARRAY, v);
}

void gguf_set_arr_str(struct gguf_context * ctx, const char * key, const char ** data, int n) {
    GGML_ASSERT(n >= 0);
    union gguf_value v;
    memset(&v, 0, sizeof(v));
    v.arr.type = GGUF_TYPE_STRING;
    v.arr.n    = (uint64_t) n;
    // Builds the shape gguf_kv_free_value takes apart: one block of records, and a separate text
    // block for each element. The caller keeps its own array and texts.
    struct gguf_str * strs = (struct gguf_str *) gguf_xrealloc(NULL, (size_t) n * sizeof(struct gguf_str));
    for (int i = 0; i < n; i++) {
        strs[i] = gguf_str_copy(data[i], strlen(data[i]));
    }
    v.arr.data = strs;
    gguf_kv_set(ctx, key, GGUF_TYPE_ARRAY, v);
}

void gguf_set_kv(struct gguf_context * ctx, const struct gguf_context * src) {
    // Merges src into ctx: a key present in both takes the value from src, keys found only in ctx
    // stay, and new ones are appended in the order of src. Going through the setters gives ctx its
    // own copies, so either context can be freed first.
    const int n_kv = gguf_get_n_kv(src);
    for (int i = 0; i < n_kv; i++) {
        const struct gguf_kv * kv = &src->kv[i];
        const char * key = kv->key.data;
        switch (kv->type) {
            case GGUF_TYPE_UINT8:   gguf_set_val_u8  (ctx, key, kv->value.uint8);       break;
            case GGUF_TYPE_INT8:    gguf_set_val_i8  (ctx, key, kv->value.int8);        break;
            case GGUF_TYPE_UINT16:  gguf_set_val_u16 (ctx, key, kv->value.uint16);      break;
            case GGUF_TYPE_INT16:   gguf_set_val_i16 (ctx, key, kv->value.int16);       break;
            case GGUF_TYPE_UINT32:  gguf_set_val_u32 (ctx, key, kv->value.uint32);      break;
            case GGUF_TYPE_INT32:   gguf_set_val_i32 (ctx, key, kv->value.int32);       break;
            case GGUF_TYPE_FLOAT32: gguf_set_val_f32 (ctx, key, kv->value.float32);     break;
            case GGUF_TYPE_UINT64:  gguf_set_val_u64 (ctx, key, kv->value.uint64);      break;
            case GGUF_TYPE_INT64:   gguf_set_val_i64 (ctx, key, kv->value.int64);       break;
            case GGUF_TYPE_FLOAT64: gguf_set_val_f64 (ctx, key, kv->value.float64);     break;
            case GGUF_TYPE_BOOL:    gguf_set_val_bool(ctx, key, kv->value.bool_ != 0);  break;
            case GGUF_TYPE_STRING:  gguf_set_val_str (ctx, key, kv->value.str.data);    break;
            case GGUF_TYPE_ARRAY: {
                if (kv->value.arr.type == GGUF_TYPE_STRING) {
                    const int n = (int) kv->value.arr.n;
                    const struct gguf_str * strs = (const struct gguf_str *) kv->value.arr.data;
                    // gguf_set_arr_str wants plain text pointers, not records, so a temporary
                    // table is made. Its entries still belong to src, and only the table itself is
                    // freed afterwards.
                    const char ** texts = (const char **) gguf_xrealloc(NULL, (size_t) n * sizeof(char *));
                    for (int j = 0; j < n; j++) {
                        texts[j] = strs[j].data;
                    }
                    gguf_set_arr_str(ctx, key, texts, n);
                    free((void *) texts);
                } else if (kv->value.arr.type == GGUF_TYPE_ARRAY) {
                    GGML_ASSERT(false && "nested arrays not supported");
                } else {
                    gguf_set_arr_data(ctx, key, kv->value.arr.type, kv->value.arr.data, (int) kv->value.arr.n);
                }
            } break;
            case GGUF_TYPE_COUNT:
                GGML_ASSERT(false && "invalid type");
                break;
            default:
                break; // codes above the table carry no value
        }
    }
}

// ---------------------------------------------------------------------------
// Tensor descriptions (writer side)

static int gguf_find_tensor_or_die(const struct gguf_context * ctx, const char * name) {
    // Turns a missing name into a stop of the program, so the callers can use the index unchecked.
    const int idx = gguf_find_tensor(ctx, name);
    if (idx < 0) {
        GGML_ASSERT(false && "tensor not found");
    }
    return idx;
}

void gguf_add_tensor(struct gguf_context * ctx, const struct ggml_tensor * tensor) {
    const uint64_t n = ctx->n_tensors;
    // Growing may move the array, so pointers to descriptions are taken only after this line.
    ctx->infos = (struct gguf_tensor_info *) gguf_xrealloc(ctx->infos, (n + 1) * sizeof(struct gguf_tensor_info));

    struct gguf_tensor_info * info = &ctx->infos[n];
    memset(info, 0, sizeof(*info));
    info->name   = gguf_str_copy(tensor->name, strlen(tensor->name));
    info->n_dims = (uint32_t) ggml_n_dims(tensor);
    for (int j = 0; j < GGML_MAX_DIMS; j++) {
        // Unused dimensions are 1, not 0, so that the product of all extents stays the element
        // count: a 4 by 3 tensor gets 4, 3, 1, 1.
        info->ne[j] = 1;
    }
    for (uint32_t j = 0; j < info->n_dims; j++) {
        info->ne[j] = (uint64_t) tensor->ne[j];
    }
    info->type = tensor->type;
    // Only the pointer is kept. The tensor's memory must stay valid for as long as the data is to
    // be read through this context.
    info->data = tensor->data;
    info->size = ggml_nbytes(tensor);

    if (n > 0) {
        const struct gguf_tensor_info * prev = &ctx->infos[n - 1];
        // Each tensor starts where the padded data of the one before it ends; the first keeps
        // offset 0 from the memset. With an alignment of 32 and sizes 100 and 40, padded to 128
        // and 64, the second starts at 128 and a third at 192.
        info->offset = prev->offset + GGML_PAD(prev->size, ctx->alignment);
    }

    ctx->n_tensors = n + 1;
}

void gguf_set_tensor_type(struct gguf_context * ctx, const char * name, enum ggml_type type) {
    const int idx = gguf_find_tensor_or_die(ctx, name);
    // Changes the type alone; the size and the offsets stay as they were. gguf_set_tensor_data is
    // the call that records a new size and moves the tensors behind it.
    ctx->infos[idx].type = type;
}

void gguf_set_tensor_data(struct gguf_context * ctx, const char * name, const void * data, size_t size) {
    const int idx = gguf_find_tensor_or_die(ctx, name);
    ctx->infos[idx].data = data;
    ctx->infos[idx].size = size;
    // The tensor's own offset does not depend on its size, but all later ones do. They are redone
    // front to back because each builds on the one just corrected: with an alignment of 32, sizes
    // 100, 40 and any third give offsets 0, 128, 192, and cutting the first to 20 bytes turns them
    // into 0, 32, 96.
    for (uint64_t j = (uint64_t) idx + 1; j < ctx->n_tensors; j++) {
        ctx->infos[j].offset = ctx->infos[j - 1].offset + GGML_PAD(ctx->infos[j - 1].size, ctx->alignment);
    }
}
