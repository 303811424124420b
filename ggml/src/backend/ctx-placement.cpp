// Placement of all tensors of a no_alloc context in one new buffer.
//
// The buffer is sized to hold exactly those tensors, so they are laid out one
// after another from its first aligned address; no allocator is needed, and
// the backend layer stays independent of the graph allocator built on it.

#include "ggml-backend-impl.h"

#include <stdint.h>
#include <stdio.h>

// These checks have always been reported under the allocator's source name,
// and callers match on it.
#define GGML_CTX_PLACE_ASSERT(x)                                               \
    do {                                                                       \
        if (!(x)) {                                                            \
            ggml_assert_fail("ggml-alloc", __LINE__, #x);                      \
        }                                                                      \
    } while (0)

// The not yet placed rest of the buffer, starting at its first aligned address.
struct ggml_ctx_place_tail {
    ggml_backend_buffer_t buffer;
    size_t alignment;
    char * addr;
    size_t size;
    bool   left; // false once the rest is used up exactly
};

static struct ggml_ctx_place_tail ggml_ctx_place_begin(ggml_backend_buffer_t buffer) {
    char * base = (char *) ggml_backend_buffer_get_base(buffer);
    const size_t alignment = ggml_backend_buffer_get_alignment(buffer);
    GGML_CTX_PLACE_ASSERT(alignment > 0);

    const size_t align_offs = (alignment - ((uintptr_t) base % alignment)) % alignment;
    // A buffer smaller than the padding its base needs has no usable bytes.
    const size_t buffer_size = ggml_backend_buffer_get_size(buffer);

    struct ggml_ctx_place_tail tail;
    tail.buffer    = buffer;
    tail.alignment = alignment;
    tail.addr      = base + align_offs;
    tail.size      = buffer_size > align_offs ? buffer_size - align_offs : 0;
    tail.left      = true;
    return tail;
}

// Places one tensor (no data, not a view) at the start of the rest. A buffer
// type whose buffers are smaller than asked can run out: that is fatal.
static void ggml_ctx_place_tensor(struct ggml_ctx_place_tail * tail, struct ggml_tensor * tensor) {
    // Saturates instead of wrapping, so an absurd size cannot round up to a small one.
    const size_t raw  = ggml_backend_buffer_get_alloc_size(tail->buffer, tensor);
    const size_t pad  = (tail->alignment - raw % tail->alignment) % tail->alignment;
    const size_t size = raw > SIZE_MAX - pad ? SIZE_MAX : raw + pad;

    if (!tail->left || tail->size < size) {
        fprintf(stderr, "%s: not enough space in the buffer (needed %zu, largest block available %zu)\n",
                "ggml_tallocr_alloc", size, tail->left ? tail->size : (size_t) 0);
        GGML_CTX_PLACE_ASSERT(!"not enough space in the buffer");
    }

    void * addr = tail->addr;
    tail->addr += size;
    tail->size -= size;
    if (tail->size == 0) {
        tail->left = false;
    }

    tensor->data   = addr;
    tensor->buffer = tail->buffer;
    ggml_backend_buffer_init_tensor(tail->buffer, tensor);
}

ggml_backend_buffer_t ggml_backend_alloc_ctx_tensors_from_buft(struct ggml_context * ctx, ggml_backend_buffer_type_t buft) {
    GGML_CTX_PLACE_ASSERT(ggml_get_no_alloc(ctx) == true);

    const size_t alignment = ggml_backend_buft_get_alignment(buft);
    GGML_CTX_PLACE_ASSERT(alignment > 0);

    if (ggml_get_first_tensor(ctx) == NULL) {
        return NULL;
    }

    size_t nbytes = 0;
    for (struct ggml_tensor * t = ggml_get_first_tensor(ctx); t != NULL; t = ggml_get_next_tensor(ctx, t)) {
        if (t->data == NULL && t->view_src == NULL) {
            const size_t size = ggml_backend_buft_get_alloc_size(buft, t);
            nbytes += size + (alignment - size % alignment) % alignment;
        }
    }

    if (nbytes == 0) {
        return NULL;
    }

    ggml_backend_buffer_t buffer = ggml_backend_buft_alloc_buffer(buft, nbytes);
    struct ggml_ctx_place_tail tail = ggml_ctx_place_begin(buffer);

    for (struct ggml_tensor * t = ggml_get_first_tensor(ctx); t != NULL; t = ggml_get_next_tensor(ctx, t)) {
        if (t->view_src != NULL) {
            ggml_backend_view_init(buffer, t);
        } else if (t->data == NULL) {
            ggml_ctx_place_tensor(&tail, t);
        }
    }

    return buffer;
}

ggml_backend_buffer_t ggml_backend_alloc_ctx_tensors(struct ggml_context * ctx, ggml_backend_t backend) {
    return ggml_backend_alloc_ctx_tensors_from_buft(ctx, ggml_backend_get_default_buffer_type(backend));
}
