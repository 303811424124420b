#pragma once

// The records behind the backend handles. A backend kind (CPU, CUDA) fills
// these interface records; the dispatch functions of backend.cpp check the
// arguments every implementation relies on and supply each optional slot's
// fallback. Slot orders are fixed: implementations fill them positionally.

#include "ggml-backend.h"

// Fatal checks of this layer report "ggml-backend" as their source.
#define GGML_BACKEND_ASSERT(x)                                                 \
    do {                                                                       \
        if (!(x)) {                                                            \
            ggml_assert_fail("ggml-backend", __LINE__, #x);                    \
        }                                                                      \
    } while (0)

// ---------------------------------------------------------------------------
// Buffer types

struct ggml_backend_buft_iface {
    ggml_backend_buffer_t (*alloc_buffer)(ggml_backend_buffer_type_t buft, size_t size);
    size_t (*get_alignment)(ggml_backend_buffer_type_t buft);
    size_t (*get_alloc_size)(ggml_backend_buffer_type_t buft, struct ggml_tensor * tensor); // optional: ggml_nbytes
    bool   (*supports_backend)(ggml_backend_buffer_type_t buft, ggml_backend_t backend);
    bool   (*is_host)(ggml_backend_buffer_type_t buft); // optional: false
};

struct ggml_backend_buft {
    struct ggml_backend_buft_iface iface;
    void * context;
};

// ---------------------------------------------------------------------------
// Buffers

struct ggml_backend_buffer_iface {
    void   (*free_buffer)(ggml_backend_buffer_t buffer); // optional: only the record is released
    void * (*get_base)(ggml_backend_buffer_t buffer);
    void   (*init_tensor)(ggml_backend_buffer_t buffer, struct ggml_tensor * tensor); // optional
    void   (*set_tensor)(ggml_backend_buffer_t buffer, struct ggml_tensor * tensor, const void * data, size_t offset, size_t size);
    void   (*get_tensor)(ggml_backend_buffer_t buffer, const struct ggml_tensor * tensor, void * data, size_t offset, size_t size);
    // Optional fast copies between this buffer and another (dst resp. src lives here).
    void   (*cpy_tensor_from)(ggml_backend_buffer_t buffer, struct ggml_tensor * src, struct ggml_tensor * dst);
    void   (*cpy_tensor_to)(ggml_backend_buffer_t buffer, struct ggml_tensor * src, struct ggml_tensor * dst);
    void   (*clear)(ggml_backend_buffer_t buffer, uint8_t value);
};

struct ggml_backend_buffer {
    struct ggml_backend_buffer_iface iface;
    ggml_backend_buffer_type_t buft;
    void * context;
    size_t size;
};

// The only constructor of buffer records (fatal without get_base). The record
// is released by ggml_backend_buffer_free after the free_buffer slot.
ggml_backend_buffer_t ggml_backend_buffer_init(ggml_backend_buffer_type_t buft, struct ggml_backend_buffer_iface iface,
                                               void * context, size_t size);

// ---------------------------------------------------------------------------
// Backends

struct ggml_backend_iface {
    const char * (*get_name)(ggml_backend_t backend);
    void (*free)(ggml_backend_t backend);
    ggml_backend_buffer_type_t (*get_default_buffer_type)(ggml_backend_t backend);

    // Optional; callers use them only on backends that provide them.
    void (*set_tensor_async)(ggml_backend_t backend, struct ggml_tensor * tensor, const void * data, size_t offset, size_t size);
    void (*get_tensor_async)(ggml_backend_t backend, const struct ggml_tensor * tensor, void * data, size_t offset, size_t size);
    void (*cpy_tensor_from_async)(ggml_backend_t backend, struct ggml_tensor * src, struct ggml_tensor * dst);
    void (*cpy_tensor_to_async)(ggml_backend_t backend, struct ggml_tensor * src, struct ggml_tensor * dst);
    void (*synchronize)(ggml_backend_t backend); // optional

    ggml_backend_graph_plan_t (*graph_plan_create)(ggml_backend_t backend, struct ggml_cgraph * cgraph);
    void (*graph_plan_free)(ggml_backend_t backend, ggml_backend_graph_plan_t plan);
    void (*graph_plan_compute)(ggml_backend_t backend, ggml_backend_graph_plan_t plan);

    bool (*graph_compute)(ggml_backend_t backend, struct ggml_cgraph * cgraph);
    bool (*supports_op)(ggml_backend_t backend, const struct ggml_tensor * op);
};

struct ggml_backend {
    struct ggml_backend_iface iface;
    void * context;
};

// ---------------------------------------------------------------------------
// Shared predicates (their names appear in assertion texts)

static inline bool ggml_is_view(const struct ggml_tensor * t) {
    return t->view_src != NULL;
}

static inline bool ggml_are_same_layout(const struct ggml_tensor * a, const struct ggml_tensor * b) {
    if (a->type != b->type) {
        return false;
    }
    for (int i = 0; i < GGML_MAX_DIMS; i++) {
        if (a->ne[i] != b->ne[i] || a->nb[i] != b->nb[i]) {
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// CPU backend state

struct ggml_backend_cpu_context {
    int     n_threads;
    void *  work_data; // executor work buffer; grows to the largest plan, never shrinks
    size_t  work_size; // its capacity
};
