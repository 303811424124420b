// The CPU implementation of the backend layer: host buffers (owned or over
// caller memory), their static buffer type, and a backend that computes graphs
// with the executor.

#include "ggml-backend-impl.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#define GGML_CPU_BUFFER_ALIGNMENT 64

// ---------------------------------------------------------------------------
// Buffers: the context is the address of the memory block.

static void * ggml_backend_cpu_buffer_get_base(ggml_backend_buffer_t buffer) {
    return buffer->context;
}

static void ggml_backend_cpu_buffer_free_buffer(ggml_backend_buffer_t buffer) {
    free(buffer->context);
}

static void ggml_backend_cpu_buffer_set_tensor(ggml_backend_buffer_t buffer, struct ggml_tensor * tensor, const void * data,
                                               size_t offset, size_t size) {
    memcpy((char *) tensor->data + offset, data, size);
    GGML_UNUSED(buffer);
}

static void ggml_backend_cpu_buffer_get_tensor(ggml_backend_buffer_t buffer, const struct ggml_tensor * tensor, void * data,
                                               size_t offset, size_t size) {
    memcpy(data, (const char *) tensor->data + offset, size);
    GGML_UNUSED(buffer);
}

// dst lives here: read src through its own buffer straight into dst's memory.
static void ggml_backend_cpu_buffer_cpy_tensor_from(ggml_backend_buffer_t buffer, struct ggml_tensor * src,
                                                    struct ggml_tensor * dst) {
    ggml_backend_tensor_get(src, dst->data, 0, ggml_nbytes(src));
    GGML_UNUSED(buffer);
}

// src lives here: write its memory into dst through dst's buffer.
static void ggml_backend_cpu_buffer_cpy_tensor_to(ggml_backend_buffer_t buffer, struct ggml_tensor * src,
                                                  struct ggml_tensor * dst) {
    ggml_backend_tensor_set(dst, src->data, 0, ggml_nbytes(src));
    GGML_UNUSED(buffer);
}

static void ggml_backend_cpu_buffer_clear(ggml_backend_buffer_t buffer, uint8_t value) {
    memset(buffer->context, value, buffer->size);
}

static const struct ggml_backend_buffer_iface ggml_backend_cpu_buffer_i = {
    /* .free_buffer     = */ ggml_backend_cpu_buffer_free_buffer,
    /* .get_base        = */ ggml_backend_cpu_buffer_get_base,
    /* .init_tensor     = */ NULL,
    /* .set_tensor      = */ ggml_backend_cpu_buffer_set_tensor,
    /* .get_tensor      = */ ggml_backend_cpu_buffer_get_tensor,
    /* .cpy_tensor_from = */ ggml_backend_cpu_buffer_cpy_tensor_from,
    /* .cpy_tensor_to   = */ ggml_backend_cpu_buffer_cpy_tensor_to,
    /* .clear           = */ ggml_backend_cpu_buffer_clear,
};

// Over caller memory: the same, but releasing the buffer leaves the memory alone.
static const struct ggml_backend_buffer_iface ggml_backend_cpu_buffer_from_ptr_i = {
    /* .free_buffer     = */ NULL,
    /* .get_base        = */ ggml_backend_cpu_buffer_get_base,
    /* .init_tensor     = */ NULL,
    /* .set_tensor      = */ ggml_backend_cpu_buffer_set_tensor,
    /* .get_tensor      = */ ggml_backend_cpu_buffer_get_tensor,
    /* .cpy_tensor_from = */ ggml_backend_cpu_buffer_cpy_tensor_from,
    /* .cpy_tensor_to   = */ ggml_backend_cpu_buffer_cpy_tensor_to,
    /* .clear           = */ ggml_backend_cpu_buffer_clear,
};

// ---------------------------------------------------------------------------
// Buffer type

static ggml_backend_buffer_t ggml_backend_cpu_buffer_type_alloc_buffer(ggml_backend_buffer_type_t buft, size_t size) {
    // The block is not aligned itself; the extra bytes let users align inside it
    // and still find size usable bytes. A size that cannot take them cannot be had.
    void * data = NULL;
    if (size <= SIZE_MAX - GGML_CPU_BUFFER_ALIGNMENT) {
        size += GGML_CPU_BUFFER_ALIGNMENT;
        data = malloc(size);
    }
    GGML_BACKEND_ASSERT(data != NULL && "failed to allocate buffer");

    return ggml_backend_buffer_init(buft, ggml_backend_cpu_buffer_i, data, size);
}

static size_t ggml_backend_cpu_buffer_type_get_alignment(ggml_backend_buffer_type_t buft) {
    return GGML_CPU_BUFFER_ALIGNMENT;
    GGML_UNUSED(buft);
}

static bool ggml_backend_cpu_buffer_type_supports_backend(ggml_backend_buffer_type_t buft, ggml_backend_t backend) {
    return ggml_backend_is_cpu(backend);
    GGML_UNUSED(buft);
}

static bool ggml_backend_cpu_buffer_type_is_host(ggml_backend_buffer_type_t buft) {
    return true;
    GGML_UNUSED(buft);
}

ggml_backend_buffer_type_t ggml_backend_cpu_buffer_type(void) {
    static struct ggml_backend_buft ggml_backend_cpu_buffer_type = {
        /* .iface = */ {
            /* .alloc_buffer     = */ ggml_backend_cpu_buffer_type_alloc_buffer,
            /* .get_alignment    = */ ggml_backend_cpu_buffer_type_get_alignment,
            /* .get_alloc_size   = */ NULL,
            /* .supports_backend = */ ggml_backend_cpu_buffer_type_supports_backend,
            /* .is_host          = */ ggml_backend_cpu_buffer_type_is_host,
        },
        /* .context = */ NULL,
    };
    return &ggml_backend_cpu_buffer_type;
}

ggml_backend_buffer_t ggml_backend_cpu_buffer_from_ptr(void * data, size_t size) {
    return ggml_backend_buffer_init(ggml_backend_cpu_buffer_type(), ggml_backend_cpu_buffer_from_ptr_i, data, size);
}

// ---------------------------------------------------------------------------
// Backend

struct ggml_backend_cpu_plan {
    struct ggml_cplan  cplan;  // owns its work buffer
    struct ggml_cgraph cgraph; // shares the node and leaf arrays of the planned graph
};

static const char * ggml_backend_cpu_name(ggml_backend_t backend) {
    return "CPU";
    GGML_UNUSED(backend);
}

static void ggml_backend_cpu_free(ggml_backend_t backend) {
    struct ggml_backend_cpu_context * cpu_ctx = (struct ggml_backend_cpu_context *) backend->context;
    free(cpu_ctx->work_data);
    free(cpu_ctx);
    free(backend);
}

static ggml_backend_buffer_type_t ggml_backend_cpu_get_default_buffer_type(ggml_backend_t backend) {
    return ggml_backend_cpu_buffer_type();
    GGML_UNUSED(backend);
}

// NULL when the plan or its work buffer cannot be allocated.
static ggml_backend_graph_plan_t ggml_backend_cpu_graph_plan_create(ggml_backend_t backend, struct ggml_cgraph * cgraph) {
    struct ggml_backend_cpu_context * cpu_ctx = (struct ggml_backend_cpu_context *) backend->context;

    struct ggml_backend_cpu_plan * cpu_plan = (struct ggml_backend_cpu_plan *) malloc(sizeof(struct ggml_backend_cpu_plan));
    if (cpu_plan == NULL) {
        return NULL;
    }

    cpu_plan->cplan  = ggml_graph_plan(cgraph, cpu_ctx->n_threads);
    cpu_plan->cgraph = *cgraph;

    if (cpu_plan->cplan.work_size > 0) {
        cpu_plan->cplan.work_data = (uint8_t *) malloc(cpu_plan->cplan.work_size);
        if (cpu_plan->cplan.work_data == NULL) {
            free(cpu_plan);
            return NULL;
        }
    }

    return cpu_plan;
}

static void ggml_backend_cpu_graph_plan_free(ggml_backend_t backend, ggml_backend_graph_plan_t plan) {
    struct ggml_backend_cpu_plan * cpu_plan = (struct ggml_backend_cpu_plan *) plan;
    if (cpu_plan == NULL) {
        return;
    }
    free(cpu_plan->cplan.work_data);
    free(cpu_plan);
    GGML_UNUSED(backend);
}

static void ggml_backend_cpu_graph_plan_compute(ggml_backend_t backend, ggml_backend_graph_plan_t plan) {
    struct ggml_backend_cpu_plan * cpu_plan = (struct ggml_backend_cpu_plan *) plan;
    ggml_graph_compute(&cpu_plan->cgraph, &cpu_plan->cplan);
    GGML_UNUSED(backend);
}

static bool ggml_backend_cpu_graph_compute(ggml_backend_t backend, struct ggml_cgraph * cgraph) {
    struct ggml_backend_cpu_context * cpu_ctx = (struct ggml_backend_cpu_context *) backend->context;

    struct ggml_cplan cplan = ggml_graph_plan(cgraph, cpu_ctx->n_threads);

    // Same-sized graphs reuse the buffer: it grows to the largest plan and stays.
    if (cpu_ctx->work_size < cplan.work_size) {
        void * grown = realloc(cpu_ctx->work_data, cplan.work_size);
        if (grown == NULL) {
            return false; // the old buffer is still valid and still ours
        }
        cpu_ctx->work_data = grown;
        cpu_ctx->work_size = cplan.work_size;
    }

    cplan.work_data = (uint8_t *) cpu_ctx->work_data;

    // An aborted computation leaves the outputs undefined: report it.
    return ggml_graph_compute(cgraph, &cplan) == GGML_EXIT_SUCCESS;
}

static bool ggml_backend_cpu_supports_op(ggml_backend_t backend, const struct ggml_tensor * op) {
    switch (op->op) {
        case GGML_OP_MUL_MAT:
            return op->src[1]->type == GGML_TYPE_F32 ||
                   op->src[1]->type == ggml_internal_get_type_traits(op->src[0]->type).vec_dot_type;
        default:
            return true;
    }
    GGML_UNUSED(backend);
}

static const struct ggml_backend_iface ggml_backend_cpu_i = {
    /* .get_name                = */ ggml_backend_cpu_name,
    /* .free                    = */ ggml_backend_cpu_free,
    /* .get_default_buffer_type = */ ggml_backend_cpu_get_default_buffer_type,
    /* .set_tensor_async        = */ NULL,
    /* .get_tensor_async        = */ NULL,
    /* .cpy_tensor_from_async   = */ NULL,
    /* .cpy_tensor_to_async     = */ NULL,
    /* .synchronize             = */ NULL,
    /* .graph_plan_create       = */ ggml_backend_cpu_graph_plan_create,
    /* .graph_plan_free         = */ ggml_backend_cpu_graph_plan_free,
    /* .graph_plan_compute      = */ ggml_backend_cpu_graph_plan_compute,
    /* .graph_compute           = */ ggml_backend_cpu_graph_compute,
    /* .supports_op             = */ ggml_backend_cpu_supports_op,
};

ggml_backend_t ggml_backend_cpu_init(void) {
    struct ggml_backend_cpu_context * cpu_ctx = (struct ggml_backend_cpu_context *) malloc(sizeof(struct ggml_backend_cpu_context));
    if (cpu_ctx == NULL) {
        return NULL;
    }
    cpu_ctx->n_threads = GGML_DEFAULT_N_THREADS;
    cpu_ctx->work_data = NULL;
    cpu_ctx->work_size = 0;

    ggml_backend_t cpu_backend = (ggml_backend_t) malloc(sizeof(struct ggml_backend));
    if (cpu_backend == NULL) {
        free(cpu_ctx);
        return NULL;
    }
    cpu_backend->iface   = ggml_backend_cpu_i;
    cpu_backend->context = cpu_ctx;
    return cpu_backend;
}

bool ggml_backend_is_cpu(ggml_backend_t backend) {
    return backend != NULL && backend->iface.get_name == ggml_backend_cpu_name;
}

void ggml_backend_cpu_set_n_threads(ggml_backend_t backend_cpu, int n_threads) {
    GGML_BACKEND_ASSERT(ggml_backend_is_cpu(backend_cpu));

    struct ggml_backend_cpu_context * cpu_ctx = (struct ggml_backend_cpu_context *) backend_cpu->context;
    cpu_ctx->n_threads = n_threads;
}
