#pragma once

// Shared inside the tensor library: the context record, the process-wide
// state, the phase flags and the half-precision helpers the kernels use.

#include "ggml.h"

#include <immintrin.h>

struct ggml_context {
    size_t mem_size;
    void * mem_buffer;
    bool   mem_buffer_owned;
    bool   no_alloc;
    bool   no_alloc_save; // parked here by ggml_new_i32 / ggml_new_f32

    int n_objects; // tensors only

    struct ggml_object * objects_begin;
    struct ggml_object * objects_end;

    struct ggml_scratch scratch;
    struct ggml_scratch scratch_save;
};

struct ggml_context_container {
    bool used;
    struct ggml_context context;
};

#define GGML_NUMA_MAX_NODES 8
#define GGML_NUMA_MAX_CPUS  512

struct ggml_numa_node {
    uint32_t cpus[GGML_NUMA_MAX_CPUS];
    uint32_t n_cpus;
};

struct ggml_numa_nodes {
    struct ggml_numa_node nodes[GGML_NUMA_MAX_NODES];
    uint32_t n_nodes;
    uint32_t total_cpus;
};

struct ggml_state {
    struct ggml_context_container contexts[GGML_MAX_CONTEXTS];
    struct ggml_numa_nodes numa;
};

extern struct ggml_state g_state;

// NUMA placement (cpu/numa.cpp). Active only when ggml_numa_init found two or
// more nodes; the executor then pins each thread at its start and unpins the
// caller once its share is done.
// Node of thread ith of n_threads: equal consecutive groups, ceil(n_threads / n_nodes) each.
uint32_t ggml_numa_node_of_thread(int ith, int n_threads);
// Bind the calling thread to its node's CPUs / back to every CPU; a failure
// prints a warning and leaves the thread where it is.
void ggml_numa_pin_thread(int ith, int n_threads);
void ggml_numa_unpin_thread(void);
// Tests only: a directory that stands in for / in the sysfs and procfs paths.
void ggml_numa_set_fs_root(const char * root);

// Context-table lock: an atomic counter used as a spin lock that yields.
void ggml_critical_section_start(void);
void ggml_critical_section_end(void);

// Per-op phase flags, set once by the first ggml_init.
extern bool GGML_OP_HAS_INIT[GGML_OP_COUNT];
extern bool GGML_OP_HAS_FINALIZE[GGML_OP_COUNT];

// The traits rows, indexed by type code.
extern const ggml_type_traits_t type_traits[GGML_TYPE_COUNT];

// Half-precision activation tables (bit pattern -> half result).
extern ggml_fp16_t ggml_table_gelu_f16[1 << 16];
extern ggml_fp16_t ggml_table_gelu_quick_f16[1 << 16];
extern ggml_fp16_t ggml_table_silu_f16[1 << 16];
extern ggml_fp16_t ggml_table_exp_f16[1 << 16];

void ggml_init_tables(void);

// Exact widening through the table; rounding to nearest even through F16C.
static inline float ggml_lookup_fp16_to_fp32(ggml_fp16_t h) {
    return ggml_table_f32_f16[h];
}

static inline ggml_fp16_t ggml_compute_fp32_to_fp16(float f) {
    return (ggml_fp16_t) _cvtss_sh(f, 0);
}

static inline float ggml_compute_fp16_to_fp32(ggml_fp16_t h) {
    return _cvtsh_ss(h);
}

#define GGML_FP16_TO_FP32(x) ggml_lookup_fp16_to_fp32(x)
#define GGML_FP32_TO_FP16(x) ggml_compute_fp32_to_fp16(x)

// 16-byte aligned pool allocation; NULL (after a message) on failure or for 0 bytes.
void * ggml_aligned_malloc(size_t size);
void   ggml_aligned_free(void * ptr);

// Debugger locations tried by the stack trace, in order (NULL-terminated).
// Tests replace the list to run without a debugger.
extern const char * const * ggml_backtrace_debuggers;

// Operation parameter words.
static inline void ggml_set_op_params(struct ggml_tensor * tensor, const void * params, size_t params_size) {
    GGML_ASSERT(tensor != NULL);
    GGML_ASSERT(params_size <= GGML_MAX_OP_PARAMS);
    __builtin_memcpy(tensor->op_params, params, params_size);
}

static inline int32_t ggml_get_op_params_i32(const struct ggml_tensor * tensor, uint32_t i) {
    return tensor->op_params[i];
}

static inline void ggml_set_op_params_i32(struct ggml_tensor * tensor, uint32_t i, int32_t value) {
    tensor->op_params[i] = value;
}

static inline float ggml_get_op_params_f32(const struct ggml_tensor * tensor, uint32_t i) {
    float v;
    __builtin_memcpy(&v, &tensor->op_params[i], sizeof(v));
    return v;
}

static inline void ggml_set_op_params_f32(struct ggml_tensor * tensor, uint32_t i, float value) {
    __builtin_memcpy(&tensor->op_params[i], &value, sizeof(value));
}

// Internal shape predicates; their names appear in assertion texts.
static inline bool ggml_can_repeat(const struct ggml_tensor * t0, const struct ggml_tensor * t1) {
    // an empty t0 has a zero extent to divide by; it repeats only into an empty t1
    if (ggml_nelements(t0) == 0) {
        return ggml_nelements(t1) == 0;
    }
    return (t1->ne[0] % t0->ne[0] == 0) && (t1->ne[1] % t0->ne[1] == 0) &&
           (t1->ne[2] % t0->ne[2] == 0) && (t1->ne[3] % t0->ne[3] == 0);
}

static inline bool ggml_can_repeat_rows(const struct ggml_tensor * t0, const struct ggml_tensor * t1) {
    return (t0->ne[0] == t1->ne[0]) && ggml_can_repeat(t0, t1);
}

static inline bool ggml_can_mul_mat(const struct ggml_tensor * t0, const struct ggml_tensor * t1) {
    return (t0->ne[0] == t1->ne[0]) && t0->ne[2] > 0 && t0->ne[3] > 0 &&
           (t1->ne[2] % t0->ne[2] == 0) && (t1->ne[3] % t0->ne[3] == 0);
}

static inline bool ggml_can_out_prod(const struct ggml_tensor * t0, const struct ggml_tensor * t1) {
    return (t0->ne[1] == t1->ne[1]) && t0->ne[2] > 0 && t0->ne[3] > 0 &&
           (t1->ne[2] % t0->ne[2] == 0) && (t1->ne[3] % t0->ne[3] == 0);
}

static inline bool ggml_is_padded_1d(const struct ggml_tensor * t) {
    return t->nb[0] == ggml_type_size(t->type) && t->nb[2] == t->nb[1] * t->ne[1] && t->nb[3] == t->nb[2] * t->ne[2];
}

static inline bool ggml_is_contiguous_except_dim_1(const struct ggml_tensor * t) {
    return ggml_is_padded_1d(t);
}

// A type code that names a usable element type (0..19, not the retired 4 and 5).
static inline bool ggml_type_is_valid(int type) {
    return type >= 0 && type < GGML_TYPE_COUNT && type != 4 && type != 5;
}

// ---------------------------------------------------------------------------
// Pointer hash sets (graphs, differentiation, allocators)

// Smallest table prime >= n (n with its low bit set beyond the table).
size_t ggml_hash_size(size_t min_sz);
// Slot holding key, else the first free slot of its probe; GGML_HASHTABLE_FULL when neither.
size_t ggml_hash_find(const struct ggml_hash_set hash_set, struct ggml_tensor * key);
bool   ggml_hash_contains(const struct ggml_hash_set hash_set, struct ggml_tensor * key);
// GGML_HASHTABLE_ALREADY_EXISTS when present, else the slot now holding key; a full set is fatal.
size_t ggml_hash_insert(struct ggml_hash_set hash_set, struct ggml_tensor * key);
size_t ggml_hash_find_or_insert(struct ggml_hash_set hash_set, struct ggml_tensor * key);

// ---------------------------------------------------------------------------
// Operation nodes

// The only way constructors write parameter words (at most 64 bytes, from word 0).
static inline void ggml_write_op_params(struct ggml_tensor * tensor, const void * params, size_t params_size) {
    ggml_set_op_params(tensor, params, params_size);
}

// A constructor never goes on with a result the pool could not hold.
static inline struct ggml_tensor * ggml_op_result(struct ggml_tensor * tensor) {
    GGML_ASSERT(tensor != NULL);
    return tensor;
}

// A copy of a (new contiguous tensor, no data copied) or, in place, a view of a.
static inline struct ggml_tensor * ggml_op_result_like(struct ggml_context * ctx, struct ggml_tensor * a, bool inplace) {
    return ggml_op_result(inplace ? ggml_view_tensor(ctx, a) : ggml_dup_tensor(ctx, a));
}

// The gradient of a node: a contiguous copy of its shape, made right after it.
static inline struct ggml_tensor * ggml_op_grad(struct ggml_context * ctx, const struct ggml_tensor * result) {
    return ggml_op_result(ggml_dup_tensor(ctx, result));
}

// Words 0..5 of MAP_CUSTOM1/2/3 nodes; fun is the ggml_custom{1,2,3}_fn of the op.
struct ggml_map_custom_params {
    union {
        ggml_custom1_fn f1;
        ggml_custom2_fn f2;
        ggml_custom3_fn f3;
    } fun;
    int32_t n_tasks;  // GGML_N_TASKS_MAX, or a positive thread count
    int32_t unused;   // word 3, always 0
    void *  userdata;
};
static_assert(sizeof(struct ggml_map_custom_params) == 24, "custom parameters take words 0..5");
