// Contexts: the 64-slot table, first-call start-up and the memory pool.

#include "ggml-impl.h"
#include "ggml-gpu-impl.h"
#include "ggml-pages.h"

#include <atomic>
#include <errno.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>

// Hands out contexts from a fixed global table and carves objects out of each context's memory
// pool. ggml_init claims a free slot, running the one-time setup on the first call, and ggml_free
// gives it back; both hold the spin lock because they share g_state. ggml_new_object appends a
// header and payload behind the last object and links it, and the tensor lookups walk that list in
// creation order. The lock covers the table, not a context's object list, so threads adding to the
// same context must do their own locking.
struct ggml_state g_state;

bool GGML_OP_HAS_INIT[GGML_OP_COUNT];
bool GGML_OP_HAS_FINALIZE[GGML_OP_COUNT];

static std::atomic<int> g_state_barrier(0);
static bool g_first_call = true;

// A payload starts one header after an aligned offset, so a header size that is no multiple of the
// alignment would misalign each payload.
static_assert(GGML_OBJECT_SIZE % GGML_MEM_ALIGN == 0, "object headers must keep payloads aligned");
static_assert(sizeof(struct ggml_tensor) % GGML_MEM_ALIGN == 0, "tensor records must keep data aligned");

// fetch_add returns the old count, so the caller that sees 0 owns the lock. With a holder present
// a second caller sees 1, takes its increment back, yields and tries again. The lock is not
// recursive: a thread that calls ggml_init or ggml_free while holding it spins forever.
void ggml_critical_section_start(void) {
    int processing = g_state_barrier.fetch_add(1);
    while (processing > 0) {
        // somebody else holds the table
        g_state_barrier.fetch_sub(1);
        sched_yield();
        processing = g_state_barrier.fetch_add(1);
    }
}

void ggml_critical_section_end(void) {
    g_state_barrier.fetch_sub(1);
}

void * ggml_aligned_malloc(size_t size) {
    if (size == 0) {
        printf("WARNING: Behavior may be unexpected when allocating 0 bytes for ggml_aligned_malloc!\n");
        return NULL;
    }
    void * aligned_memory = NULL;
    // posix_memalign reports failure through its return value, not errno, hence the switch on
    // result.
    int result = posix_memalign(&aligned_memory, GGML_MEM_ALIGN, size);
    if (result != 0) {
        const char * error_desc = "unknown allocation error";
        switch (result) {
            case EINVAL: error_desc = "invalid alignment value"; break;
            case ENOMEM: error_desc = "insufficient memory"; break;
        }
        printf("%s: %s (attempted to allocate %6.2f MB)\n", "ggml_aligned_malloc", error_desc, size/(1024.0*1024.0));
        return NULL;
    }
    return aligned_memory;
}

void ggml_aligned_free(void * ptr) {
    free(ptr);
}

// Static storage starts out false, so only operations that do have the extra phase are listed. A
// new operation with such a phase must be added here.
static void ggml_set_phase_flags(void) {
    static const enum ggml_op with_init[] = {
        GGML_OP_ACC, GGML_OP_MUL_MAT, GGML_OP_MUL_MAT_ID, GGML_OP_OUT_PROD, GGML_OP_SET,
        GGML_OP_GET_ROWS_BACK, GGML_OP_DIAG_MASK_INF, GGML_OP_DIAG_MASK_ZERO,
        GGML_OP_CONV_TRANSPOSE_1D, GGML_OP_CONV_TRANSPOSE_2D, GGML_OP_FLASH_ATTN_BACK,
        GGML_OP_ADD_REL_POS, GGML_OP_CROSS_ENTROPY_LOSS,
    };
    for (enum ggml_op op : with_init) {
        GGML_OP_HAS_INIT[op] = true;
    }
    GGML_OP_HAS_FINALIZE[GGML_OP_CROSS_ENTROPY_LOSS] = true;
}

struct ggml_context * ggml_init(struct ggml_init_params params) {
    ggml_critical_section_start();

    // Read and cleared under the lock, so a second thread's first ggml_init waits until the setup
    // is complete.
    if (g_first_call) {
        ggml_init_tables();
        memset(&g_state, 0, sizeof(g_state));
        ggml_gpu_init();
        ggml_set_phase_flags();
        g_first_call = false;
    }

    struct ggml_context * ctx = NULL;
    int slot = -1;
    for (int i = 0; i < GGML_MAX_CONTEXTS; i++) {
        if (!g_state.contexts[i].used) {
            slot = i;
            break;
        }
    }
    // With no slot free the call fails before anything was claimed, so only the lock needs
    // releasing.
    if (slot < 0) {
        ggml_critical_section_end();
        return NULL;
    }

    g_state.contexts[slot].used = true;
    ctx = &g_state.contexts[slot].context;

    // ggml_aligned_malloc answers 0 bytes with NULL, which would look like a failed allocation, so
    // an empty pool gets one alignment unit.
    if (params.mem_size == 0) {
        params.mem_size = GGML_MEM_ALIGN;
    } else if (params.mem_buffer == NULL) {
        // Only a pool allocated here is rounded up: with an alignment of 16, 100 becomes 112. A
        // caller's buffer keeps its stated size, since rounding could claim bytes beyond its end.
        params.mem_size = GGML_PAD(params.mem_size, GGML_MEM_ALIGN);
    }

    void * buffer = params.mem_buffer;
    if (buffer == NULL) {
        // a large pool is a mapping: only the pages its tensors touch cost memory
        if (!ggml_pages_mapped(params.mem_size)) {
            buffer = ggml_aligned_malloc(params.mem_size);
        } else if ((buffer = ggml_pages_alloc(params.mem_size)) == NULL) {
            printf("%s: cannot map %6.2f MB for the memory pool: %s\n", "ggml_init", params.mem_size/(1024.0*1024.0),
                   strerror(errno));
        }
        if (buffer == NULL) {
            // The slot was claimed before the allocation, so it must be handed back or it would
            // stay taken for good.
            g_state.contexts[slot].used = false;
            ggml_critical_section_end();
            return NULL;
        }
    }

    *ctx = (struct ggml_context) {
        /*.mem_size         =*/ params.mem_size,
        /*.mem_buffer       =*/ buffer,
        /*.mem_buffer_owned =*/ params.mem_buffer == NULL,
        /*.no_alloc         =*/ params.no_alloc,
        /*.no_alloc_save    =*/ params.no_alloc,
        /*.n_objects        =*/ 0,
        /*.objects_begin    =*/ NULL,
        /*.objects_end      =*/ NULL,
        /*.scratch          =*/ { 0, 0, NULL },
        /*.scratch_save     =*/ { 0, 0, NULL },
    };

    // Object offsets are kept aligned relative to the pool, so the base must be aligned too; a
    // caller's buffer has to meet this itself.
    GGML_ASSERT(((uintptr_t) (ctx->mem_buffer))%GGML_MEM_ALIGN == 0);

    ggml_critical_section_end();
    return ctx;
}

// The context is found by its address in the table; NULL or a slot no longer in use changes
// nothing. A caller's own buffer is left for the caller to free.
void ggml_free(struct ggml_context * ctx) {
    if (ctx == NULL) {
        return;
    }
    ggml_critical_section_start();
    for (int i = 0; i < GGML_MAX_CONTEXTS; i++) {
        if (&g_state.contexts[i].context == ctx && g_state.contexts[i].used) {
            g_state.contexts[i].used = false;
            if (ctx->mem_buffer_owned) {
                // The stored size is the rounded one that ggml_init used to choose between heap
                // memory and a mapping.
                ggml_pages_free(ctx->mem_buffer, ctx->mem_size);
            }
            break;
        }
    }
    ggml_critical_section_end();
}

// Objects are only appended, so the end of the last one is the pool's use, headers and padding
// included.
size_t ggml_used_mem(const struct ggml_context * ctx) {
    return ctx->objects_end == NULL ? 0 : ctx->objects_end->offs + ctx->objects_end->size;
}

// Returns how far the previous scratch buffer was filled, or 0 if there was none, then installs
// the new one with the offset the caller put in it.
size_t ggml_set_scratch(struct ggml_context * ctx, struct ggml_scratch scratch) {
    const size_t result = ctx->scratch.data ? ctx->scratch.offs : 0;
    ctx->scratch = scratch;
    return result;
}

bool ggml_get_no_alloc(struct ggml_context * ctx) { return ctx->no_alloc; }
void ggml_set_no_alloc(struct ggml_context * ctx, bool no_alloc) { ctx->no_alloc = no_alloc; }
void * ggml_get_mem_buffer(const struct ggml_context * ctx) { return ctx->mem_buffer; }
size_t ggml_get_mem_size(const struct ggml_context * ctx) { return ctx->mem_size; }

// Pool bytes one tensor takes besides its data; callers can use it to size mem_size.
size_t ggml_tensor_overhead(void) {
    return GGML_OBJECT_SIZE + GGML_TENSOR_SIZE;
}

// Places the new object directly after the last. With a 32-byte header and alignment 16, a first
// request of 100 bytes gets offs 32 and size 112, so the next header starts at 144. A request that
// does not fit returns NULL and leaves the list as it was.
struct ggml_object * ggml_new_object(struct ggml_context * ctx, enum ggml_object_type type, size_t size) {
    struct ggml_object * obj_cur = ctx->objects_end;

    const size_t cur_offs = obj_cur == NULL ? 0 : obj_cur->offs;
    const size_t cur_size = obj_cur == NULL ? 0 : obj_cur->size;
    const size_t cur_end  = cur_offs + cur_size;

    // Rounding the size keeps the next header aligned. Near the top of size_t the rounding wraps
    // to a small number, which the size_needed < size test below catches.
    const size_t size_needed = GGML_PAD(size, GGML_MEM_ALIGN);

    char * const mem_buffer = (char *) ctx->mem_buffer;
    // Only an address so far: nothing is written through it until the space check has passed.
    struct ggml_object * const obj_new = (struct ggml_object *)(mem_buffer + cur_end);

    // compared without wrapping: a huge request cannot slip past the check
    if (size_needed < size || size_needed > ctx->mem_size || cur_end + GGML_OBJECT_SIZE > ctx->mem_size - size_needed) {
        printf("%s: not enough space in the context's memory pool (needed %zu, available %zu)\n",
               "ggml_new_object", cur_end + size_needed, ctx->mem_size);
        return NULL;
    }

    *obj_new = (struct ggml_object) {
        /*.offs =*/ cur_end + GGML_OBJECT_SIZE,
        /*.size =*/ size_needed,
        /*.next =*/ NULL,
        /*.type =*/ type,
        /*.padding =*/ { 0 },
    };

    GGML_ASSERT(((uintptr_t) (mem_buffer + obj_new->offs))%GGML_MEM_ALIGN == 0);

    if (obj_cur != NULL) {
        obj_cur->next = obj_new;
    } else {
        ctx->objects_begin = obj_new;
    }
    ctx->objects_end = obj_new;

    return obj_new;
}

void ggml_print_object(const struct ggml_object * obj) {
    printf(" - ggml_object: type = %d, offset = %zu, size = %zu, next = %p\n",
           obj->type, obj->offs, obj->size, (const void *) obj->next);
}

void ggml_print_objects(const struct ggml_context * ctx) {
    printf("%s: objects in context %p:\n", "ggml_print_objects", (const void *) ctx);
    for (struct ggml_object * obj = ctx->objects_begin; obj != NULL; obj = obj->next) {
        ggml_print_object(obj);
    }
    printf("%s: --- end ---\n", "ggml_print_objects");
}

struct ggml_tensor * ggml_get_first_tensor(const struct ggml_context * ctx) {
    char * const mem_buffer = (char *) ctx->mem_buffer;
    for (struct ggml_object * obj = ctx->objects_begin; obj != NULL; obj = obj->next) {
        if (obj->type == GGML_OBJECT_TENSOR) {
            return (struct ggml_tensor *)(mem_buffer + obj->offs);
        }
    }
    return NULL;
}

// The header lies directly before the tensor record, so stepping back by its size reaches the list
// node. The tensor must therefore be one placed in this context's pool.
struct ggml_tensor * ggml_get_next_tensor(const struct ggml_context * ctx, struct ggml_tensor * tensor) {
    struct ggml_object * obj = (struct ggml_object *) ((char *) tensor - GGML_OBJECT_SIZE);
    char * const mem_buffer = (char *) ctx->mem_buffer;
    for (obj = obj->next; obj != NULL; obj = obj->next) {
        if (obj->type == GGML_OBJECT_TENSOR) {
            return (struct ggml_tensor *)(mem_buffer + obj->offs);
        }
    }
    return NULL;
}

// A linear search; where names repeat, the tensor created first wins.
struct ggml_tensor * ggml_get_tensor(struct ggml_context * ctx, const char * name) {
    char * const mem_buffer = (char *) ctx->mem_buffer;
    for (struct ggml_object * obj = ctx->objects_begin; obj != NULL; obj = obj->next) {
        if (obj->type == GGML_OBJECT_TENSOR) {
            struct ggml_tensor * cur = (struct ggml_tensor *)(mem_buffer + obj->offs);
            if (strcmp(cur->name, name) == 0) {
                return cur;
            }
        }
    }
    return NULL;
}

// Gives 0 for a context without tensors.
size_t ggml_get_max_tensor_size(const struct ggml_context * ctx) {
    size_t max_size = 0;
    for (struct ggml_tensor * t = ggml_get_first_tensor(ctx); t != NULL; t = ggml_get_next_tensor(ctx, t)) {
        const size_t bytes = ggml_nbytes(t);
        max_size = bytes > max_size ? bytes : max_size;
    }
    return max_size;
}
