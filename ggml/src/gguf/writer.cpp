// GGUF writer: serialisation of a context into a growable buffer, and from
// there into a file or the caller's memory.

#include "gguf-impl.h"

#include "ggml-file-replace.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

struct gguf_buf gguf_buf_init(size_t size) {
    struct gguf_buf buf;
    buf.data   = NULL;
    buf.size   = size;
    buf.offset = 0;
    if (size > 0) {
        buf.data = malloc(size);
        GGML_ASSERT(buf.data != NULL && "out of memory");
    }
    return buf;
}

void gguf_buf_free(struct gguf_buf buf) {
    free(buf.data);
}

// Room for n more bytes; the capacity grows to 1.5 times the need.
static void gguf_buf_grow(struct gguf_buf * buf, size_t n) {
    if (buf->offset + n <= buf->size) {
        return;
    }
    buf->size = (size_t) (1.5 * (double) (buf->offset + n));
    if (buf->data != NULL) {
        buf->data = realloc(buf->data, buf->size);
        GGML_ASSERT(buf->data != NULL && "out of memory");
    }
}

void gguf_bwrite_el(struct gguf_buf * buf, const void * val, size_t el_size) {
    gguf_buf_grow(buf, el_size);
    if (buf->data != NULL && el_size > 0) {
        memcpy((char *) buf->data + buf->offset, val, el_size);
    }
    buf->offset += el_size;
}

void gguf_bwrite_str(struct gguf_buf * buf, const struct gguf_str * val) {
    const size_t n = (size_t) val->n;
    gguf_buf_grow(buf, sizeof(val->n) + n);
    if (buf->data != NULL) {
        memcpy((char *) buf->data + buf->offset, &val->n, sizeof(val->n));
        if (n > 0) {
            memcpy((char *) buf->data + buf->offset + sizeof(val->n), val->data, n);
        }
    }
    buf->offset += sizeof(val->n) + n;
}

static void gguf_bwrite_zeros(struct gguf_buf * buf, size_t n) {
    gguf_buf_grow(buf, n);
    if (buf->data != NULL && n > 0) {
        memset((char *) buf->data + buf->offset, 0, n);
    }
    buf->offset += n;
}

static void gguf_bwrite_value(struct gguf_buf * buf, const struct gguf_kv * kv) {
    switch (kv->type) {
        case GGUF_TYPE_UINT8:
        case GGUF_TYPE_INT8:
        case GGUF_TYPE_UINT16:
        case GGUF_TYPE_INT16:
        case GGUF_TYPE_UINT32:
        case GGUF_TYPE_INT32:
        case GGUF_TYPE_FLOAT32:
        case GGUF_TYPE_BOOL:
        case GGUF_TYPE_UINT64:
        case GGUF_TYPE_INT64:
        case GGUF_TYPE_FLOAT64:
            gguf_bwrite_el(buf, &kv->value, GGUF_TYPE_SIZE[kv->type]);
            break;
        case GGUF_TYPE_STRING:
            gguf_bwrite_str(buf, &kv->value.str);
            break;
        case GGUF_TYPE_ARRAY: {
            const enum gguf_type el_type = kv->value.arr.type;
            const uint64_t n = kv->value.arr.n;
            gguf_bwrite_el(buf, &el_type, sizeof(int32_t));
            gguf_bwrite_el(buf, &n, sizeof(n));
            if (el_type == GGUF_TYPE_STRING) {
                const struct gguf_str * strs = (const struct gguf_str *) kv->value.arr.data;
                for (uint64_t j = 0; j < n; j++) {
                    gguf_bwrite_str(buf, &strs[j]);
                }
            } else if (gguf_type_is_packed(el_type)) {
                gguf_bwrite_el(buf, kv->value.arr.data, (size_t) n * GGUF_TYPE_SIZE[el_type]);
            } else {
                GGML_ASSERT(false && "invalid type");
            }
        } break;
        case GGUF_TYPE_COUNT:
            GGML_ASSERT(false && "invalid type");
            break;
        default:
            break; // codes above the table carry no value
    }
}

void gguf_write_to_buf(const struct gguf_context * ctx, struct gguf_buf * buf, bool only_meta) {
    // the 32-bit layout of version 1 is never written, so its number must not be
    const uint32_t version = ctx->version == 1 ? GGUF_VERSION : ctx->version;

    gguf_bwrite_el(buf, ctx->magic, sizeof(ctx->magic));
    gguf_bwrite_el(buf, &version, sizeof(version));
    gguf_bwrite_el(buf, &ctx->n_tensors, sizeof(ctx->n_tensors));
    gguf_bwrite_el(buf, &ctx->n_kv, sizeof(ctx->n_kv));

    for (uint64_t i = 0; i < ctx->n_kv; i++) {
        const struct gguf_kv * kv = &ctx->kv[i];
        const int32_t type = (int32_t) kv->type;
        gguf_bwrite_str(buf, &kv->key);
        gguf_bwrite_el(buf, &type, sizeof(type));
        gguf_bwrite_value(buf, kv);
    }

    for (uint64_t i = 0; i < ctx->n_tensors; i++) {
        const struct gguf_tensor_info * info = &ctx->infos[i];
        const int32_t type = (int32_t) info->type;
        gguf_bwrite_str(buf, &info->name);
        gguf_bwrite_el(buf, &info->n_dims, sizeof(info->n_dims));
        for (uint32_t j = 0; j < info->n_dims; j++) {
            gguf_bwrite_el(buf, &info->ne[j], sizeof(info->ne[j]));
        }
        gguf_bwrite_el(buf, &type, sizeof(type));
        gguf_bwrite_el(buf, &info->offset, sizeof(info->offset));
    }

    gguf_bwrite_zeros(buf, GGML_PAD(buf->offset, ctx->alignment) - buf->offset);

    if (only_meta) {
        return;
    }

    size_t offset = 0;
    for (uint64_t i = 0; i < ctx->n_tensors; i++) {
        const struct gguf_tensor_info * info = &ctx->infos[i];
        GGML_ASSERT(offset == info->offset);
        // a description added from a tensor without data has nothing to write
        GGML_ASSERT(info->data != NULL || info->size == 0);
        gguf_bwrite_el(buf, info->data, info->size);
        const size_t padded = GGML_PAD(info->size, ctx->alignment);
        gguf_bwrite_zeros(buf, padded - info->size);
        offset += padded;
    }
}

void gguf_write_to_file(const struct gguf_context * ctx, const char * fname, bool only_meta) {
    // the bytes first, so that a context whose serialisation stops the
    // process leaves no file; a file already at fname is replaced only by a
    // whole one (ggml-file-replace.h)
    struct gguf_buf buf = gguf_buf_init(16 * 1024);
    gguf_write_to_buf(ctx, &buf, only_meta);

    // no path is refused as an open refuses it, and shown as printf shows it
    struct ggml_file_replace out = {};
    if (!ggml_file_replace_open(&out, fname)) {
        fprintf(stderr, "%s: failed to open '%s' for writing: %s\n", "gguf_write_to_file",
                fname != NULL ? fname : "(null)", strerror(errno));
        gguf_buf_free(buf);
        return;
    }
    // buffered bytes can still fail to reach the disk when the file is closed;
    // the step that failed names itself, a write or one of the commit
    if (fwrite(buf.data, 1, buf.offset, out.fp) != buf.offset || !ggml_file_replace_commit(&out)) {
        const int err = errno;
        ggml_file_replace_abort(&out);
        fprintf(stderr, "%s: failed to %s '%s': %s\n", "gguf_write_to_file", out.failed,
                fname, strerror(err));
    }
    gguf_buf_free(buf);
}

size_t gguf_get_meta_size(const struct gguf_context * ctx) {
    struct gguf_buf buf = gguf_buf_init(0);
    gguf_write_to_buf(ctx, &buf, true);
    return buf.offset;
}

void gguf_get_meta_data(const struct gguf_context * ctx, void * data) {
    struct gguf_buf buf = gguf_buf_init(16 * 1024);
    gguf_write_to_buf(ctx, &buf, true);
    memcpy(data, buf.data, buf.offset);
    gguf_buf_free(buf);
}
