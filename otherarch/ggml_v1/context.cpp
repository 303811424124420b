// Contexts: the 64-slot table with its lock, first-call start-up, scratch
// buffers and the object list.

#include "ggml_v1-impl.h"
#include "ggml-pages.h"

#include <atomic>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static_assert(sizeof(struct ggml_v1_object) == GGML_V1_OBJECT_SIZE, "runtimes size their pools by the header size");
static_assert(sizeof(struct ggml_v1_tensor) == GGML_V1_TENSOR_SIZE, "runtimes size their pools by the record size");
static_assert(GGML_V1_OBJECT_SIZE % GGML_V1_MEM_ALIGN == 0 && GGML_V1_TENSOR_SIZE % GGML_V1_MEM_ALIGN == 0,
              "headers and records keep every data area aligned");
// Pins the field offsets, so that adding or moving a field stops the build. scratch takes bytes 40
// to 63 and scratch_save the last 24, which gives 88.
static_assert(offsetof(struct ggml_v1_context, mem_buffer_owned) == 16 && offsetof(struct ggml_v1_context, n_objects) == 20 &&
              offsetof(struct ggml_v1_context, objects_begin) == 24 && offsetof(struct ggml_v1_context, scratch) == 40 &&
              offsetof(struct ggml_v1_context, scratch_save) == 64 && sizeof(struct ggml_v1_context) == 88,
              "context record layout");

// The contexts live inside this table, so a context pointer is the address of its slot's record
// and needs no allocation of its own.
static struct ggml_v1_context_slot g_slots[GGML_V1_MAX_CONTEXTS];
// 0 means free. The holder counts as 1, and each waiter adds 1 for a moment while it tries.
static std::atomic<int> g_lock(0);
// Read and cleared only while the lock is held.
static bool g_first_call = true;

// fetch_add returns the earlier value, so whoever sees 0 owns the table. Anyone else takes its
// increment back, yields and tries again. A thread that already holds the lock would wait for
// itself forever.
static void ggml_v1_critical_section_start(void) {
    int processing = g_lock.fetch_add(1);
    while (processing > 0) {
        // somebody else holds the table
        g_lock.fetch_sub(1);
        sched_yield();
        processing = g_lock.fetch_add(1);
    }
}

static void ggml_v1_critical_section_end(void) {
    // Subtracts instead of storing 0: a waiter may have just added its 1, and its later
    // subtraction would then take the counter to -1 and let two threads in at once.
    g_lock.fetch_sub(1);
}

// Returns NULL when the slots are all in use or the pool can't be allocated. Every return has to
// release the lock first.
struct ggml_v1_context * ggml_v1_init(struct ggml_v1_init_params params) {
    ggml_v1_critical_section_start();

    if (g_first_call) {
        // a second thread starting a context now waits until the tables are complete
        ggml_v1_init_tables();
        memset(g_slots, 0, sizeof(g_slots));
        g_first_call = false;
    }

    struct ggml_v1_context_slot * slot = NULL;
    for (int i = 0; i < GGML_V1_MAX_CONTEXTS; i++) {
        if (!g_slots[i].used) {
            slot = &g_slots[i];
            break;
        }
    }
    if (slot == NULL) {
        ggml_v1_critical_section_end();
        return NULL;
    }

    struct ggml_v1_context * ctx = &slot->context;
    // The slot may hold the record of an earlier context; clearing it empties the object list and
    // both scratch records.
    memset(ctx, 0, sizeof(*ctx));
    ctx->mem_size         = params.mem_size;
    ctx->mem_buffer       = params.mem_buffer;
    // Remembers who owns the pool: a buffer passed in by the caller is left alone by ggml_v1_free.
    ctx->mem_buffer_owned = params.mem_buffer == NULL;

    if (params.mem_buffer == NULL) {
        // never written here: a large pool is a mapping whose pages commit
        // only as tensors are placed
        ctx->mem_buffer = ggml_pages_alloc(params.mem_size);
        if (ctx->mem_buffer == NULL) {
            ggml_v1_critical_section_end();
            return NULL;
        }
    }
    // Set only once the pool exists, so a failed allocation leaves the slot free for the next
    // call.
    slot->used = true;

    ggml_v1_critical_section_end();
    return ctx;
}

// Finds the slot by address, so NULL or a pointer from elsewhere matches nothing and the call has
// no effect.
void ggml_v1_free(struct ggml_v1_context * ctx) {
    ggml_v1_critical_section_start();
    for (int i = 0; i < GGML_V1_MAX_CONTEXTS; i++) {
        // a slot already released keeps its old record: freeing it twice must not free the pool twice
        if (&g_slots[i].context == ctx && g_slots[i].used) {
            g_slots[i].used = false;
            if (ctx->mem_buffer_owned) {
                ggml_pages_free(ctx->mem_buffer, ctx->mem_size);
            }
            break;
        }
    }
    ggml_v1_critical_section_end();
}

size_t ggml_v1_used_mem(const struct ggml_v1_context * ctx) {
    // The end of the last object in the list: offset 256 and size 512 give 768. An empty context
    // gives 0.
    return ctx->objects_end == NULL ? 0 : ctx->objects_end->offs + ctx->objects_end->size;
}

// Returns the offset reached in the outgoing scratch buffer, or 0 when none was set, so a caller
// can see how much of it was used.
size_t ggml_v1_set_scratch(struct ggml_v1_context * ctx, struct ggml_v1_scratch scratch) {
    const size_t result = ctx->scratch.data ? ctx->scratch.offs : 0;
    ctx->scratch = scratch;
    return result;
}

void ggml_v1_print_object(const struct ggml_v1_object * obj) {
    printf(" - ggml_v1_object: offset = %zu, size = %zu, next = %p\n", obj->offs, obj->size, (const void *) obj->next);
}

void ggml_v1_print_objects(const struct ggml_v1_context * ctx) {
    printf("%s: objects in context %p:\n", "ggml_v1_print_objects", (const void *) ctx);
    for (const struct ggml_v1_object * obj = ctx->objects_begin; obj != NULL; obj = obj->next) {
        ggml_v1_print_object(obj);
    }
    printf("%s: --- end ---\n", "ggml_v1_print_objects");
}
