// Dispatch from the backend handles to their interface slots, with the checks
// every implementation relies on and the fallbacks of the optional slots.

#include "ggml-backend-impl.h"

#include <stdlib.h>
#include <string.h>

// ---------------------------------------------------------------------------
// Buffer types

ggml_backend_buffer_t ggml_backend_buft_alloc_buffer(ggml_backend_buffer_type_t buft, size_t size) {
    // The slot is called without a test, so a buffer type has to fill it, as it does get_alignment
    // and supports_backend. Only get_alloc_size and is_host have a fallback in this group.
    return buft->iface.alloc_buffer(buft, size);
}

size_t ggml_backend_buft_get_alignment(ggml_backend_buffer_type_t buft) {
    return buft->iface.get_alignment(buft);
}

size_t ggml_backend_buft_get_alloc_size(ggml_backend_buffer_type_t buft, struct ggml_tensor * tensor) {
    // A buffer type fills this slot when a tensor needs a different amount of room than its data.
    // Code that places tensors has to ask for this size and not ggml_nbytes, or the next tensor
    // could start inside this one's extra space.
    if (buft->iface.get_alloc_size) {
        return buft->iface.get_alloc_size(buft, tensor);
    }
    return ggml_nbytes(tensor);
}

bool ggml_backend_buft_supports_backend(ggml_backend_buffer_type_t buft, ggml_backend_t backend) {
    return buft->iface.supports_backend(buft, backend);
}

bool ggml_backend_buft_is_host(ggml_backend_buffer_type_t buft) {
    // Without the slot the answer is the cautious one: a caller that is told false will not read
    // the tensor data through a plain pointer.
    if (buft->iface.is_host) {
        return buft->iface.is_host(buft);
    }
    return false;
}

// ---------------------------------------------------------------------------
// Buffers

ggml_backend_buffer_t ggml_backend_buffer_init(ggml_backend_buffer_type_t buft, struct ggml_backend_buffer_iface iface,
                                               void * context, size_t size) {
    // get_base is checked here, once, because ggml_backend_buffer_get_base calls it without a
    // test. The other slots are copied as they come.
    GGML_BACKEND_ASSERT(iface.get_base != NULL);

    ggml_backend_buffer_t buffer = (ggml_backend_buffer_t) malloc(sizeof(struct ggml_backend_buffer));
    GGML_BACKEND_ASSERT(buffer != NULL && "failed to allocate buffer");
    // The interface is stored by value, so the caller's record may go out of scope. The context is
    // kept only as a pointer and has to outlive the buffer, unless the free_buffer slot releases
    // it.
    buffer->iface   = iface;
    buffer->buft    = buft;
    buffer->context = context;
    buffer->size    = size;
    return buffer;
}

void ggml_backend_buffer_free(ggml_backend_buffer_t buffer) {
    // NULL is accepted so that callers can free the result of an allocation that had nothing to
    // place.
    if (buffer == NULL) {
        return;
    }
    // The slot runs first because it still reads the record, for instance its context. It must not
    // free the record itself: that happens below, and would then happen twice.
    if (buffer->iface.free_buffer != NULL) {
        buffer->iface.free_buffer(buffer);
    }
    free(buffer);
}

size_t ggml_backend_buffer_get_size(ggml_backend_buffer_t buffer) {
    return buffer->size;
}

void * ggml_backend_buffer_get_base(ggml_backend_buffer_t buffer) {
    void * base = buffer->iface.get_base(buffer);
    // Placement computes tensor addresses from this base, and a tensor whose data is NULL counts
    // as not placed, so a NULL base could never be told from a missing one.
    GGML_BACKEND_ASSERT(base != NULL && "backend buffer base cannot be NULL");
    return base;
}

void ggml_backend_buffer_init_tensor(ggml_backend_buffer_t buffer, struct ggml_tensor * tensor) {
    // Implementations that keep no extra state per tensor leave this slot empty. It is called
    // after the tensor's buffer and data are set, by both ggml_backend_tensor_alloc and
    // ggml_backend_view_init.
    if (buffer->iface.init_tensor) {
        buffer->iface.init_tensor(buffer, tensor);
    }
}

void ggml_backend_buffer_clear(ggml_backend_buffer_t buffer, uint8_t value) {
    buffer->iface.clear(buffer, value);
}

ggml_backend_buffer_type_t ggml_backend_buffer_type(ggml_backend_buffer_t buffer) {
    return buffer->buft;
}

size_t ggml_backend_buffer_get_alignment(ggml_backend_buffer_t buffer) {
    // Alignment, allocation size and host visibility belong to the buffer type, so these three
    // queries go through buft and give the same answer before and after a buffer exists.
    return ggml_backend_buft_get_alignment(ggml_backend_buffer_type(buffer));
}

size_t ggml_backend_buffer_get_alloc_size(ggml_backend_buffer_t buffer, struct ggml_tensor * tensor) {
    return ggml_backend_buft_get_alloc_size(ggml_backend_buffer_type(buffer), tensor);
}

bool ggml_backend_buffer_is_host(ggml_backend_buffer_t buffer) {
    return ggml_backend_buft_is_host(ggml_backend_buffer_type(buffer));
}

// ---------------------------------------------------------------------------
// Tensor transfers
//
// The range check is written so that it cannot wrap: offset + size overflows
// for offsets near SIZE_MAX and would let such a range through. The assertion
// texts keep the plain form, which is what the check means.

static inline bool ggml_backend_range_ok(size_t offset, size_t size, size_t nbytes) {
    // The size is tested first, since nbytes - size would wrap for a larger size. With nbytes 64,
    // offset 60 and size 8, the second test is 60 <= 56 and fails. An empty range at the very end,
    // offset 64 and size 0, passes.
    return size <= nbytes && offset <= nbytes - size;
}

// GGML_BACKEND_ASSERT would report the text of its own argument, here the helper call. This
// variant takes the message separately, so the condition and the reported text can differ.
#define GGML_BACKEND_ASSERT_RANGE(ok, text)                                    \
    do {                                                                       \
        if (!(ok)) {                                                           \
            ggml_assert_fail("ggml-backend", __LINE__, text);                  \
        }                                                                      \
    } while (0)

// Both texts look just as if the plain expression had been turned into a string by the assertion
// macro, inner quotes included.
#define GGML_BACKEND_WRITE_BOUND "offset + size <= ggml_nbytes(tensor) && \"tensor write out of bounds\""
#define GGML_BACKEND_READ_BOUND  "offset + size <= ggml_nbytes(tensor) && \"tensor read out of bounds\""

void ggml_backend_tensor_set(struct ggml_tensor * tensor, const void * data, size_t offset, size_t size) {
    GGML_BACKEND_ASSERT(tensor->data != NULL && "tensor not allocated");
    GGML_BACKEND_ASSERT(tensor->buffer != NULL && "tensor buffer not set");
    // The bound is the tensor's own data size, not the buffer's, so a write cannot spill into a
    // neighbour placed in the same buffer. The slots can rely on this and need not repeat the
    // check.
    GGML_BACKEND_ASSERT_RANGE(ggml_backend_range_ok(offset, size, ggml_nbytes(tensor)), GGML_BACKEND_WRITE_BOUND);

    tensor->buffer->iface.set_tensor(tensor->buffer, tensor, data, offset, size);
}

void ggml_backend_tensor_get(const struct ggml_tensor * tensor, void * data, size_t offset, size_t size) {
    GGML_BACKEND_ASSERT(tensor->data != NULL && "tensor not allocated");
    GGML_BACKEND_ASSERT(tensor->buffer != NULL && "tensor buffer not set");
    GGML_BACKEND_ASSERT_RANGE(ggml_backend_range_ok(offset, size, ggml_nbytes(tensor)), GGML_BACKEND_READ_BOUND);

    tensor->buffer->iface.get_tensor(tensor->buffer, tensor, data, offset, size);
}

void ggml_backend_tensor_set_async(ggml_backend_t backend, struct ggml_tensor * tensor, const void * data, size_t offset,
                                   size_t size) {
    GGML_BACKEND_ASSERT(tensor->data != NULL && "tensor not allocated");
    GGML_BACKEND_ASSERT_RANGE(ggml_backend_range_ok(offset, size, ggml_nbytes(tensor)), GGML_BACKEND_WRITE_BOUND);

    // The checks above come before this choice, so a bad range is fatal whether or not the backend
    // has a queue. With the slot filled, the transfer may still be pending on return, and
    // ggml_backend_synchronize is the call that waits for it.
    if (backend->iface.set_tensor_async == NULL) {
        // a backend without a queue: the transfer is done when this returns
        ggml_backend_tensor_set(tensor, data, offset, size);
        return;
    }
    backend->iface.set_tensor_async(backend, tensor, data, offset, size);
}

void ggml_backend_tensor_get_async(ggml_backend_t backend, const struct ggml_tensor * tensor, void * data, size_t offset,
                                   size_t size) {
    GGML_BACKEND_ASSERT(tensor->data != NULL && "tensor not allocated");
    GGML_BACKEND_ASSERT_RANGE(ggml_backend_range_ok(offset, size, ggml_nbytes(tensor)), GGML_BACKEND_READ_BOUND);

    // As for writes, data may be read right away only in this fallback. On a backend with a queue
    // it should be read after ggml_backend_synchronize.
    if (backend->iface.get_tensor_async == NULL) {
        // a backend without a queue: the transfer is done when this returns
        ggml_backend_tensor_get(tensor, data, offset, size);
        return;
    }
    backend->iface.get_tensor_async(backend, tensor, data, offset, size);
}

void ggml_backend_tensor_copy(struct ggml_tensor * src, struct ggml_tensor * dst) {
    // Equal type, sizes and strides mean that both tensors have the same byte image, so each path
    // below can copy raw bytes without walking the elements.
    GGML_BACKEND_ASSERT(ggml_are_same_layout(src, dst) && "cannot copy tensors with different layouts");

    if (src == dst) {
        return;
    }

    // the slots are found through the buffers: an unplaced tensor has none
    GGML_BACKEND_ASSERT(src->buffer != NULL && dst->buffer != NULL && "tensor buffer not set");

    // The destination is asked first, then the source. Both slots return nothing and so cannot
    // decline a pair of buffers: a filled slot has to cope with whatever buffer the other tensor
    // lives in.
    if (dst->buffer->iface.cpy_tensor_from != NULL) {
        dst->buffer->iface.cpy_tensor_from(dst->buffer, src, dst);
    } else if (src->buffer->iface.cpy_tensor_to != NULL) {
        src->buffer->iface.cpy_tensor_to(src->buffer, src, dst);
    } else {
        // neither side knows the other: pass through host memory
        const size_t nbytes = ggml_nbytes(src);
        void * data = malloc(nbytes);
        // malloc(0) may return NULL, which is no failure for an empty tensor; the two transfers
        // then have size 0.
        GGML_BACKEND_ASSERT(data != NULL || nbytes == 0);
        ggml_backend_tensor_get(src, data, 0, nbytes);
        ggml_backend_tensor_set(dst, data, 0, nbytes);
        free(data);
    }
}

// ---------------------------------------------------------------------------
// Placement of single tensors

void ggml_backend_tensor_alloc(ggml_backend_buffer_t buffer, struct ggml_tensor * tensor, void * addr) {
    // A tensor is placed once. Placing it again, or giving a view an address of its own, would cut
    // it off from the data it already refers to.
    GGML_BACKEND_ASSERT(tensor->buffer == NULL);
    GGML_BACKEND_ASSERT(tensor->data == NULL);
    GGML_BACKEND_ASSERT(tensor->view_src == NULL);
    GGML_BACKEND_ASSERT(addr >= ggml_backend_buffer_get_base(buffer));
    // The allocation size is used, which can exceed the data size. In a 256-byte buffer based at
    // 0x1000, a tensor that needs 64 bytes can start at 0x10C0 at the latest.
    GGML_BACKEND_ASSERT((char *)addr + ggml_backend_buffer_get_alloc_size(buffer, tensor) <= (char *)ggml_backend_buffer_get_base(buffer) + ggml_backend_buffer_get_size(buffer));

    // Both fields are set before the hook runs, because an implementation may derive its own state
    // from the address.
    tensor->buffer = buffer;
    tensor->data   = addr;
    ggml_backend_buffer_init_tensor(buffer, tensor);
}

void ggml_backend_view_init(ggml_backend_buffer_t buffer, struct ggml_tensor * tensor) {
    // The view must not be placed yet, while its source must be. Callers therefore initialise a
    // chain of views from the source outward.
    GGML_BACKEND_ASSERT(tensor->buffer == NULL);
    GGML_BACKEND_ASSERT(tensor->view_src != NULL);
    GGML_BACKEND_ASSERT(tensor->view_src->buffer != NULL);
    GGML_BACKEND_ASSERT(tensor->view_src->data != NULL);

    tensor->buffer  = buffer;
    // The view owns no bytes; it points into its source. With the source at 0x1000 and view_offs
    // 32, the view starts at 0x1020. The buffer argument has no part in the address, only in the
    // recorded owner and the hook.
    tensor->data    = (char *) tensor->view_src->data + tensor->view_offs;
    tensor->backend = tensor->view_src->backend;
    ggml_backend_buffer_init_tensor(buffer, tensor);
}

// ---------------------------------------------------------------------------
// Backends

const char * ggml_backend_name(ggml_backend_t backend) {
    if (backend == NULL) {
        return "NULL";
    }
    return backend->iface.get_name(backend);
}

void ggml_backend_free(ggml_backend_t backend) {
    if (backend == NULL) {
        return;
    }
    // Unlike ggml_backend_buffer_free, this does not release the record afterwards; that is left
    // to the slot.
    backend->iface.free(backend);
}

ggml_backend_buffer_type_t ggml_backend_get_default_buffer_type(ggml_backend_t backend) {
    return backend->iface.get_default_buffer_type(backend);
}

ggml_backend_buffer_t ggml_backend_alloc_buffer(ggml_backend_t backend, size_t size) {
    return ggml_backend_buft_alloc_buffer(ggml_backend_get_default_buffer_type(backend), size);
}

size_t ggml_backend_get_alignment(ggml_backend_t backend) {
    return ggml_backend_buft_get_alignment(ggml_backend_get_default_buffer_type(backend));
}

void ggml_backend_synchronize(ggml_backend_t backend) {
    // A backend that finishes its work before returning has nothing to wait for and leaves the
    // slot empty.
    if (backend->iface.synchronize != NULL) {
        backend->iface.synchronize(backend);
    }
}

ggml_backend_graph_plan_t ggml_backend_graph_plan_create(ggml_backend_t backend, struct ggml_cgraph * cgraph) {
    return backend->iface.graph_plan_create(backend, cgraph);
}

void ggml_backend_graph_plan_free(ggml_backend_t backend, ggml_backend_graph_plan_t plan) {
    backend->iface.graph_plan_free(backend, plan);
}

void ggml_backend_graph_plan_compute(ggml_backend_t backend, ggml_backend_graph_plan_t plan) {
    backend->iface.graph_plan_compute(backend, plan);
    // Waiting here means that results can be read as soon as the call returns, even if the backend
    // only queued the work.
    ggml_backend_synchronize(backend);
}

bool ggml_backend_graph_compute(ggml_backend_t backend, struct ggml_cgraph * cgraph) {
    // On failure the function returns at once without waiting, so the node data should not be
    // taken as results.
    if (!backend->iface.graph_compute(backend, cgraph)) {
        return false;
    }
    ggml_backend_synchronize(backend);
    return true;
}

bool ggml_backend_supports_op(ggml_backend_t backend, const struct ggml_tensor * op) {
    return backend->iface.supports_op(backend, op);
}
