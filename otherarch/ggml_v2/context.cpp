// Contexts: the 64-slot table with its lock, first-call start-up, scratch
// buffers and the object list.

#include "ggml_v2-impl.h"
#include "ggml_v2-cuda.h"
#include "ggml-pages.h"

#include <atomic>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static_assert(sizeof(struct ggml_v2_object) == GGML_V2_OBJECT_SIZE, "runtimes size their pools by the header size");
static_assert(sizeof(struct ggml_v2_tensor) == GGML_V2_TENSOR_SIZE, "runtimes size their pools by the record size");
static_assert(GGML_V2_OBJECT_SIZE % GGML_V2_MEM_ALIGN == 0 && GGML_V2_TENSOR_SIZE % GGML_V2_MEM_ALIGN == 0,
              "headers and records keep every payload aligned");

static struct ggml_v2_context_slot g_slots[GGML_V2_MAX_CONTEXTS];
static std::atomic<int> g_lock(0);
static bool g_first_call = true;

void ggml_v2_critical_section_start(void) {
    int processing = g_lock.fetch_add(1);
    while (processing > 0) {
        // somebody else holds the table
        g_lock.fetch_sub(1);
        sched_yield();
        processing = g_lock.fetch_add(1);
    }
}

void ggml_v2_critical_section_end(void) {
    g_lock.fetch_sub(1);
}

// Once per process, inside the critical section.
static void ggml_v2_start_up(void) {
    ggml_v2_init_tables();

    for (int i = 0; i < GGML_V2_MAX_CONTEXTS; i++) {
        g_slots[i].used = false;
    }

    // the other unit starts itself at its first use; with no device both stay off
    if (ggml_v2_cuda_available()) {
        if (quants_unshuffled) {
            ggml_v2_init_cublas();
        } else {
            ggml_v2_init_cublas_legacy();
        }
    }
}

struct ggml_v2_context * ggml_v2_init(struct ggml_v2_init_params params) {
    ggml_v2_critical_section_start();

    if (g_first_call) {
        ggml_v2_start_up();
        g_first_call = false;
    }

    struct ggml_v2_context * ctx = NULL;
    for (int i = 0; i < GGML_V2_MAX_CONTEXTS; i++) {
        if (!g_slots[i].used) {
            g_slots[i].used = true;
            ctx = &g_slots[i].context;
            break;
        }
    }
    if (ctx == NULL) {
        ggml_v2_critical_section_end();
        return NULL;
    }

    // Caller memory keeps its size: rounding it up would let tensors run past
    // the end of the caller's buffer.
    const size_t mem_size = params.mem_buffer == NULL ? GGML_V2_PAD(params.mem_size, GGML_V2_MEM_ALIGN) : params.mem_size;

    *ctx = (struct ggml_v2_context) {
        /*.mem_size         =*/ mem_size,
        /*.mem_buffer       =*/ params.mem_buffer,
        /*.mem_buffer_owned =*/ false,
        /*.no_alloc         =*/ params.no_alloc,
        /*.n_objects        =*/ 0,
        /*.objects_begin    =*/ NULL,
        /*.objects_end      =*/ NULL,
        /*.scratch          =*/ { 0, 0, NULL },
        /*.scratch_save     =*/ { 0, 0, NULL },
    };

    if (params.mem_buffer == NULL) {
        // a large pool is a mapping: only the pages its tensors touch cost memory
        ctx->mem_buffer       = ggml_pages_alloc(mem_size);
        ctx->mem_buffer_owned = true;
        GGML_V2_ASSERT(ctx->mem_buffer != NULL);
    }

    GGML_V2_ASSERT(((uintptr_t) (ctx->mem_buffer))%GGML_V2_MEM_ALIGN == 0);

    ggml_v2_critical_section_end();
    return ctx;
}

void ggml_v2_free(struct ggml_v2_context * ctx) {
    ggml_v2_critical_section_start();
    for (int i = 0; i < GGML_V2_MAX_CONTEXTS; i++) {
        // a slot already released keeps its old record: freeing it twice must not free the pool twice
        if (&g_slots[i].context == ctx && g_slots[i].used) {
            g_slots[i].used = false;
            if (ctx->mem_buffer_owned) {
                ggml_pages_free(ctx->mem_buffer, ctx->mem_size);
            }
            break;
        }
    }
    ggml_v2_critical_section_end();
}

size_t ggml_v2_used_mem(const struct ggml_v2_context * ctx) {
    return ctx->objects_end == NULL ? 0 : ctx->objects_end->offs + ctx->objects_end->size;
}

size_t ggml_v2_set_scratch(struct ggml_v2_context * ctx, struct ggml_v2_scratch scratch) {
    const size_t result = ctx->scratch.data ? ctx->scratch.offs : 0;
    ctx->scratch = scratch;
    return result;
}

void ggml_v2_scratch_save(struct ggml_v2_context * ctx) {
    ctx->scratch_save = ctx->scratch;
    ctx->scratch.data = NULL;
}

void ggml_v2_scratch_load(struct ggml_v2_context * ctx) {
    ctx->scratch = ctx->scratch_save;
}

void ggml_v2_print_object(const struct ggml_v2_object * obj) {
    printf(" - ggml_v2_object: offset = %zu, size = %zu, next = %p\n", obj->offs, obj->size, (const void *) obj->next);
}

void ggml_v2_print_objects(const struct ggml_v2_context * ctx) {
    printf("%s: objects in context %p:\n", "ggml_v2_print_objects", (const void *) ctx);
    for (const struct ggml_v2_object * obj = ctx->objects_begin; obj != NULL; obj = obj->next) {
        ggml_v2_print_object(obj);
    }
    printf("%s: --- end ---\n", "ggml_v2_print_objects");
}
