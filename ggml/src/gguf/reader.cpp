// GGUF reader. Every length, count, code and offset in a file is checked
// against the file's size and the library's limits before it is used: model
// files come from strangers, and a refusal must be a message and NULL.

#include "gguf-impl.h"
#include "ggml-file.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

static const char * const FN = "gguf_init_from_file";

namespace {

struct gguf_reader {
    FILE *   file;
    uint64_t file_size;
    uint64_t offset; // bytes consumed so far
    bool     v1;     // 32-bit counts, lengths and extents

    uint64_t remaining() const {
        return offset < file_size ? file_size - offset : 0;
    }

    bool read(void * dst, size_t n) {
        if (n > remaining()) {
            return false;
        }
        const size_t got = fread(dst, 1, n, file);
        offset += got;
        return got == n;
    }

    // Counts, lengths and extents: u32 in version 1, u64 otherwise.
    bool read_count(uint64_t * dst) {
        if (v1) {
            uint32_t v = 0;
            if (!read(&v, sizeof(v))) {
                return false;
            }
            *dst = v;
            return true;
        }
        return read(dst, sizeof(*dst));
    }

    size_t count_size() const {
        return v1 ? sizeof(uint32_t) : sizeof(uint64_t);
    }

    bool read_str(struct gguf_str * dst) {
        uint64_t n = 0;
        if (!read_count(&n)) {
            return false;
        }
        // bounding by the bytes left also keeps n + 1 from wrapping
        if (n > remaining()) {
            return false;
        }
        char * data = (char *) calloc(n + 1, 1);
        if (data == NULL) {
            return false;
        }
        if (!read(data, n)) {
            free(data);
            return false;
        }
        dst->n = n;
        dst->data = data;
        return true;
    }
};

} // namespace

// Fewest bytes a file spends on one pair (key length, empty key, type code, a
// one-byte value) and on one tensor description (name length, empty name,
// n_dims, one extent, type, offset): counts that could not fit are refused
// before anything is allocated for them.
static uint64_t gguf_min_kv_bytes(const gguf_reader & r)     { return r.count_size() + 4 + 1; }
static uint64_t gguf_min_tensor_bytes(const gguf_reader & r) { return r.count_size() + 4 + r.count_size() + 4 + 8; }

static bool gguf_read_kv(gguf_reader & r, struct gguf_kv * kv) {
    if (!r.read_str(&kv->key)) {
        return false;
    }
    int32_t type = -1;
    if (!r.read(&type, sizeof(type)) || type < 0 || type >= GGUF_TYPE_COUNT) {
        return false;
    }
    if (type == GGUF_TYPE_STRING) {
        kv->type = GGUF_TYPE_STRING;
        return r.read_str(&kv->value.str);
    }
    if (type != GGUF_TYPE_ARRAY) {
        kv->type = (enum gguf_type) type;
        return r.read(&kv->value, GGUF_TYPE_SIZE[type]);
    }

    int32_t el_type = -1;
    uint64_t n = 0;
    if (!r.read(&el_type, sizeof(el_type)) || el_type < 0 || el_type >= GGUF_TYPE_COUNT || el_type == GGUF_TYPE_ARRAY) {
        return false;
    }
    // the counts are handed out as int
    if (!r.read_count(&n) || n > INT_MAX) {
        return false;
    }
    kv->type = GGUF_TYPE_ARRAY;

    if (el_type == GGUF_TYPE_STRING) {
        if (n > r.remaining() / r.count_size()) {
            return false;
        }
        struct gguf_str * strs = (struct gguf_str *) calloc(n == 0 ? 1 : n, sizeof(struct gguf_str));
        if (strs == NULL) {
            return false;
        }
        kv->value.arr.type = GGUF_TYPE_STRING;
        kv->value.arr.n    = n;
        kv->value.arr.data = strs;
        for (uint64_t j = 0; j < n; j++) {
            if (!r.read_str(&strs[j])) {
                return false;
            }
        }
        return true;
    }

    const size_t el_size = GGUF_TYPE_SIZE[el_type];
    if (n > r.remaining() / el_size) {
        return false;
    }
    void * data = malloc(n == 0 ? 1 : n * el_size);
    if (data == NULL) {
        return false;
    }
    kv->value.arr.type = (enum gguf_type) el_type;
    kv->value.arr.n    = n;
    kv->value.arr.data = data;
    return r.read(data, n * el_size);
}

// Prints its own line for every refusal.
static bool gguf_read_tensor_info(gguf_reader & r, struct gguf_tensor_info * info) {
    for (int j = 0; j < GGML_MAX_DIMS; j++) {
        info->ne[j] = 1;
    }
    if (!r.read_str(&info->name)) {
        fprintf(stderr, "%s: failed to read tensor info\n", FN);
        return false;
    }
    // the tensor library keeps 63 bytes of a name; longer ones could collide there
    if (info->name.n >= GGML_MAX_NAME) {
        fprintf(stderr, "%s: tensor name of %llu bytes is too long (at most %d)\n",
                FN, (unsigned long long) info->name.n, GGML_MAX_NAME - 1);
        return false;
    }
    if (!r.read(&info->n_dims, sizeof(info->n_dims))) {
        fprintf(stderr, "%s: failed to read tensor info\n", FN);
        return false;
    }
    if (info->n_dims < 1 || info->n_dims > GGML_MAX_DIMS) {
        fprintf(stderr, "%s: tensor '%s' has an invalid number of dimensions (%u)\n", FN, info->name.data, info->n_dims);
        return false;
    }
    bool ok = true;
    for (uint32_t j = 0; ok && j < info->n_dims; j++) {
        ok = r.read_count(&info->ne[j]);
    }
    int32_t type = -1;
    ok = ok && r.read(&type, sizeof(type));
    ok = ok && r.read(&info->offset, sizeof(info->offset));
    if (!ok) {
        fprintf(stderr, "%s: failed to read tensor info\n", FN);
        return false;
    }
    if (!ggml_type_is_valid(type)) {
        fprintf(stderr, "%s: tensor '%s' has an invalid type (%d)\n", FN, info->name.data, type);
        return false;
    }
    info->type = (enum ggml_type) type;
    return true;
}

// Element count and byte size of a description, refusing shapes whose products
// do not fit (the tensor library computes them in int64 and size_t). The
// strides are products of the extents before them, so a zero extent does not
// make the others harmless: the product of the non-zero extents must fit too.
static bool gguf_tensor_nbytes(const struct gguf_tensor_info * info, size_t * nbytes) {
    int64_t n = 1;
    int64_t span = 1;
    for (int j = 0; j < GGML_MAX_DIMS; j++) {
        const int64_t ne = (int64_t) info->ne[j];
        if (info->ne[j] > (uint64_t) INT64_MAX || __builtin_mul_overflow(n, ne, &n) ||
            __builtin_mul_overflow(span, ne > 0 ? ne : 1, &span)) {
            fprintf(stderr, "%s: tensor '%s' has too many elements\n", FN, info->name.data);
            return false;
        }
    }
    const int blck = ggml_blck_size(info->type);
    if (n % blck != 0) {
        fprintf(stderr, "%s: tensor '%s' number of elements (%ld) is not a multiple of block size (%d)\n",
                FN, info->name.data, (long) n, blck);
        return false;
    }
    // blocks never straddle rows
    if ((int64_t) info->ne[0] % blck != 0) {
        fprintf(stderr, "%s: tensor '%s' row length (%ld) is not a multiple of block size (%d)\n",
                FN, info->name.data, (long) info->ne[0], blck);
        return false;
    }
    if ((uint64_t) span > (uint64_t) INT64_MAX / ggml_type_size(info->type)) {
        fprintf(stderr, "%s: tensor '%s' has too many elements\n", FN, info->name.data);
        return false;
    }
    *nbytes = ggml_row_size(info->type, n);
    return true;
}

static bool gguf_read_alignment(struct gguf_context * ctx) {
    ctx->alignment = GGUF_DEFAULT_ALIGNMENT;
    const int idx = gguf_find_key(ctx, "general.alignment");
    if (idx < 0) {
        return true;
    }
    if (gguf_get_kv_type(ctx, idx) != GGUF_TYPE_UINT32) {
        fprintf(stderr, "%s: general.alignment has type %s, expected u32\n", FN, gguf_type_name(gguf_get_kv_type(ctx, idx)));
        return false;
    }
    const uint32_t alignment = gguf_get_val_u32(ctx, idx);
    if (alignment == 0 || (alignment & (alignment - 1)) != 0) {
        fprintf(stderr, "%s: general.alignment %u is not a power of 2\n", FN, alignment);
        return false;
    }
    ctx->alignment = alignment;
    return true;
}

// Sizes and bounds of the data section; every tensor must lie inside it.
static bool gguf_layout_data(struct gguf_context * ctx) {
    size_t total = 0;
    for (uint64_t i = 0; i < ctx->n_tensors; i++) {
        size_t nbytes = 0;
        if (!gguf_tensor_nbytes(&ctx->infos[i], &nbytes)) {
            return false;
        }
        const size_t padded = GGML_PAD(nbytes, ctx->alignment);
        if (padded < nbytes || __builtin_add_overflow(total, padded, &total)) {
            fprintf(stderr, "%s: tensor '%s' makes the data section too large\n", FN, ctx->infos[i].name.data);
            return false;
        }
        ctx->infos[i].size = nbytes;
    }
    ctx->size = total;

    for (uint64_t i = 0; i < ctx->n_tensors; i++) {
        const struct gguf_tensor_info * info = &ctx->infos[i];
        if (info->offset > total || info->size > total - info->offset) {
            fprintf(stderr, "%s: tensor '%s' at offset %llu with %zu bytes lies outside the data section (%zu bytes)\n",
                    FN, info->name.data, (unsigned long long) info->offset, info->size, total);
            return false;
        }
    }
    return true;
}

// The ggml_context of the read: bare descriptions (no_alloc) or views into one
// tensor holding the whole data section. NULL after a message.
static struct ggml_context * gguf_load_tensors(gguf_reader & r, struct gguf_context * ctx, bool no_alloc) {
    const size_t n_tensors = (size_t) ctx->n_tensors;
    struct ggml_context * ctx_data = NULL;

    if (no_alloc) {
        const struct ggml_init_params pdata = { n_tensors * ggml_tensor_overhead(), NULL, true };
        ctx_data = ggml_init(pdata);
        if (ctx_data == NULL) {
            fprintf(stderr, "%s: failed to read tensor data\n", FN);
            return NULL;
        }
    } else {
        // a truncated file must not make us allocate the size it claims
        if (ctx->size > r.remaining()) {
            fprintf(stderr, "%s: failed to read tensor data\n", FN);
            return NULL;
        }
        const struct ggml_init_params pdata = { ctx->size + (n_tensors + 1) * ggml_tensor_overhead(), NULL, false };
        ctx_data = ggml_init(pdata);
        if (ctx_data == NULL) {
            fprintf(stderr, "%s: failed to read tensor data\n", FN);
            return NULL;
        }
        struct ggml_tensor * data = ggml_new_tensor_1d(ctx_data, GGML_TYPE_I8, (int64_t) ctx->size);
        if (data == NULL || !r.read(data->data, ctx->size)) {
            fprintf(stderr, "%s: failed to read tensor data\n", FN);
            ggml_free(ctx_data);
            return NULL;
        }
        ctx->data = data->data;
    }

    ggml_set_no_alloc(ctx_data, true);
    for (size_t i = 0; i < n_tensors; i++) {
        struct gguf_tensor_info * info = &ctx->infos[i];
        const int64_t ne[GGML_MAX_DIMS] = {
            (int64_t) info->ne[0], (int64_t) info->ne[1], (int64_t) info->ne[2], (int64_t) info->ne[3],
        };
        struct ggml_tensor * cur = ggml_new_tensor(ctx_data, info->type, (int) info->n_dims, ne);
        if (cur == NULL) {
            fprintf(stderr, "%s: failed to read the tensor data\n", FN);
            ggml_free(ctx_data);
            ctx->data = NULL;
            return NULL;
        }
        ggml_set_name(cur, info->name.data);
        // an empty data section has no address to offset from
        if (!no_alloc && ctx->data != NULL) {
            cur->data = (char *) ctx->data + info->offset;
            // so that a context read with its data can be written back as it is
            info->data = cur->data;
        }
    }
    ggml_set_no_alloc(ctx_data, no_alloc);
    return ctx_data;
}

static struct gguf_context * gguf_fail(FILE * file, struct gguf_context * ctx) {
    gguf_free(ctx);
    fclose(file);
    return NULL;
}

struct gguf_context * gguf_init_from_file(const char * fname, struct gguf_init_params params) {
    // a failed read leaves no stale or freed context behind in the out-parameter
    if (params.ctx != NULL) {
        *params.ctx = NULL;
    }
    // a FIFO or device would block the open itself, and the size bounds
    // every count and length below
    const struct ggml_read_file opened = ggml_open_read_file(fname);
    if (opened.status == GGML_FILE_NOT_REGULAR) {
        fprintf(stderr, "%s: '%s' is not a regular file\n", FN, fname);
    } else if (opened.fp == NULL) {
        fprintf(stderr, "%s: failed to open '%s': %s\n", FN, fname, ggml_read_file_reason(&opened));
    }
    FILE * file = opened.fp;
    if (file == NULL) {
        return NULL;
    }

    gguf_reader r = { file, 0, 0, false };
    r.file_size = opened.size;

    char magic[4] = { '?', '?', '?', '?' };
    const size_t n_magic = fread(magic, 1, sizeof(magic), file);
    r.offset = n_magic;
    if (n_magic != sizeof(magic) || memcmp(magic, GGUF_MAGIC, sizeof(magic)) != 0) {
        fprintf(stderr, "%s: invalid magic characters '%c%c%c%c'\n", FN, magic[0], magic[1], magic[2], magic[3]);
        return gguf_fail(file, NULL);
    }

    struct gguf_context * ctx = (struct gguf_context *) ggml_aligned_malloc(sizeof(struct gguf_context));
    if (ctx == NULL) {
        return gguf_fail(file, NULL);
    }
    memset(ctx, 0, sizeof(*ctx));
    memcpy(ctx->magic, magic, sizeof(magic));

    // header
    bool ok = r.read(&ctx->version, sizeof(ctx->version));
    r.v1 = ok && ctx->version == 1;
    uint64_t n_tensors = 0;
    uint64_t n_kv = 0;
    ok = ok && r.read_count(&n_tensors);
    ok = ok && r.read_count(&n_kv);
    if (r.v1) {
        fprintf(stderr, "%s: GGUFv1 is deprecated. please update if possible.\n", FN);
    }
    if (!ok) {
        fprintf(stderr, "%s: failed to read header\n", FN);
        return gguf_fail(file, ctx);
    }

    // key-value pairs; the getters count in int, and every pair takes some bytes
    // of the file. The zeroed records let gguf_free release a part-read list.
    if (n_kv > INT_MAX || n_kv > r.remaining() / gguf_min_kv_bytes(r)) {
        fprintf(stderr, "%s: failed to read key-value pairs\n", FN);
        return gguf_fail(file, ctx);
    }
    ctx->kv = (struct gguf_kv *) calloc(n_kv == 0 ? 1 : n_kv, sizeof(struct gguf_kv));
    if (ctx->kv == NULL) {
        fprintf(stderr, "%s: failed to read key-value pairs\n", FN);
        return gguf_fail(file, ctx);
    }
    ctx->n_kv = n_kv;
    for (uint64_t i = 0; i < n_kv; i++) {
        if (!gguf_read_kv(r, &ctx->kv[i])) {
            fprintf(stderr, "%s: failed to read key-value pairs\n", FN);
            return gguf_fail(file, ctx);
        }
    }

    // tensor descriptions
    if (n_tensors > INT_MAX || n_tensors > r.remaining() / gguf_min_tensor_bytes(r)) {
        fprintf(stderr, "%s: failed to read tensor info\n", FN);
        return gguf_fail(file, ctx);
    }
    ctx->infos = (struct gguf_tensor_info *) calloc(n_tensors == 0 ? 1 : n_tensors, sizeof(struct gguf_tensor_info));
    if (ctx->infos == NULL) {
        fprintf(stderr, "%s: failed to read tensor info\n", FN);
        return gguf_fail(file, ctx);
    }
    ctx->n_tensors = n_tensors;
    for (uint64_t i = 0; i < n_tensors; i++) {
        struct gguf_tensor_info * info = &ctx->infos[i];
        if (!gguf_read_tensor_info(r, info)) {
            return gguf_fail(file, ctx);
        }
    }

    if (!gguf_read_alignment(ctx)) {
        return gguf_fail(file, ctx);
    }

    // padding before the data section
    const uint64_t offset_pad = r.offset % ctx->alignment;
    if (offset_pad != 0) {
        r.offset += ctx->alignment - offset_pad;
        if (fseek(file, (long) r.offset, SEEK_SET) != 0) {
            fprintf(stderr, "%s: failed to read tensor data\n", FN);
            return gguf_fail(file, ctx);
        }
    }
    ctx->offset = (size_t) r.offset;

    if (!gguf_layout_data(ctx)) {
        return gguf_fail(file, ctx);
    }

    if (params.ctx != NULL) {
        struct ggml_context * ctx_data = gguf_load_tensors(r, ctx, params.no_alloc);
        if (ctx_data == NULL) {
            return gguf_fail(file, ctx);
        }
        *params.ctx = ctx_data;
    }

    fclose(file);
    return ctx;
}
