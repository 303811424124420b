#pragma once

// Tensor library: element types, contexts that own memory pools, tensors that
// double as graph nodes, and the functions every model runtime builds on.
//
// Threading: a context is used by one thread at a time; ggml_init and ggml_free
// may be called from any thread. Broken invariants are fatal (GGML_ASSERT).

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

// Marks what the library exports; everything else stays inside it. C linkage
// for C and C++ callers alike.
#ifdef __cplusplus
#define GGML_API extern "C" __attribute__((visibility("default")))
#else
#define GGML_API extern __attribute__((visibility("default")))
#endif

#define GGML_MAX_DIMS          4
#define GGML_MAX_SRC           10
#define GGML_MAX_OP_PARAMS     64   // bytes: sixteen 32-bit words
#define GGML_MAX_NAME          64
#define GGML_MAX_CONTEXTS      64
#define GGML_MEM_ALIGN         16
#define GGML_DEFAULT_N_THREADS 4
#define GGML_N_TASKS_MAX       (-1)

#define GGML_EXIT_SUCCESS 0
#define GGML_EXIT_ABORTED 1

#define GGML_PAD(x, n) (((x) + (n) - 1) & ~((n) - 1))

// Fatal check: flushes stdout, prints "GGML_ASSERT: file:line: condition" to
// stderr, prints a stack trace and aborts. The condition text is part of the
// contract, so checks are written exactly as they are meant to read.
#define GGML_ASSERT(x)                                                         \
    do {                                                                       \
        if (!(x)) {                                                            \
            ggml_assert_fail(__FILE__, __LINE__, #x);                          \
        }                                                                      \
    } while (0)

#define GGML_UNUSED(x) (void)(x)

// ---------------------------------------------------------------------------
// Element types (codes are stored in files: never renumber)

typedef uint16_t ggml_fp16_t;

enum ggml_type {
    GGML_TYPE_F32     = 0,
    GGML_TYPE_F16     = 1,
    GGML_TYPE_Q4_0    = 2,
    GGML_TYPE_Q4_1    = 3,
    // 4 and 5 are retired codes
    GGML_TYPE_Q5_0    = 6,
    GGML_TYPE_Q5_1    = 7,
    GGML_TYPE_Q8_0    = 8,
    GGML_TYPE_Q8_1    = 9,
    GGML_TYPE_Q2_K    = 10,
    GGML_TYPE_Q3_K    = 11,
    GGML_TYPE_Q4_K    = 12,
    GGML_TYPE_Q5_K    = 13,
    GGML_TYPE_Q6_K    = 14,
    GGML_TYPE_Q8_K    = 15,
    GGML_TYPE_IQ2_XXS = 16,
    GGML_TYPE_I8      = 17,
    GGML_TYPE_I16     = 18,
    GGML_TYPE_I32     = 19,
    GGML_TYPE_COUNT   = 20,
};

// Model file-type code: the type the large matrices of a model file mostly have.
enum ggml_ftype {
    GGML_FTYPE_UNKNOWN               = -1,
    GGML_FTYPE_ALL_F32               = 0,
    GGML_FTYPE_MOSTLY_F16            = 1,
    GGML_FTYPE_MOSTLY_Q4_0           = 2,
    GGML_FTYPE_MOSTLY_Q4_1           = 3,
    GGML_FTYPE_MOSTLY_Q4_1_SOME_F16  = 4,
    GGML_FTYPE_MOSTLY_Q8_0           = 7,
    GGML_FTYPE_MOSTLY_Q5_0           = 8,
    GGML_FTYPE_MOSTLY_Q5_1           = 9,
    GGML_FTYPE_MOSTLY_Q2_K           = 10,
    GGML_FTYPE_MOSTLY_Q3_K           = 11,
    GGML_FTYPE_MOSTLY_Q4_K           = 12,
    GGML_FTYPE_MOSTLY_Q5_K           = 13,
    GGML_FTYPE_MOSTLY_Q6_K           = 14,
    GGML_FTYPE_MOSTLY_IQ2_XXS        = 15,
};

enum ggml_backend_type {
    GGML_BACKEND_CPU       = 0,
    GGML_BACKEND_GPU       = 10,
    GGML_BACKEND_GPU_SPLIT = 20,
};

typedef void (*ggml_to_float_t)(const void * x, float * y, int k);
typedef void (*ggml_from_float_t)(const float * x, void * y, int k);
typedef void (*ggml_vec_dot_t)(int n, float * s, const void * x, const void * y);

typedef struct {
    const char *      type_name;
    int               blck_size;
    size_t            type_size;
    bool              is_quantized;
    ggml_to_float_t   to_float;
    ggml_from_float_t from_float;
    ggml_from_float_t from_float_reference;
    ggml_vec_dot_t    vec_dot;
    enum ggml_type    vec_dot_type;
} ggml_type_traits_t;

// ---------------------------------------------------------------------------
// Operations (codes are stored in graph files: never renumber)

enum ggml_op {
    GGML_OP_NONE = 0,
    GGML_OP_DUP,
    GGML_OP_ADD,
    GGML_OP_ADD1,
    GGML_OP_ACC,
    GGML_OP_SUB,
    GGML_OP_MUL,
    GGML_OP_DIV,
    GGML_OP_SQR,
    GGML_OP_SQRT,
    GGML_OP_LOG,
    GGML_OP_SUM,
    GGML_OP_SUM_ROWS,
    GGML_OP_MEAN,
    GGML_OP_ARGMAX,
    GGML_OP_REPEAT,
    GGML_OP_REPEAT_BACK,
    GGML_OP_CONCAT,
    GGML_OP_SILU_BACK,
    GGML_OP_NORM,
    GGML_OP_RMS_NORM,
    GGML_OP_RMS_NORM_BACK,
    GGML_OP_GROUP_NORM,
    GGML_OP_MUL_MAT,
    GGML_OP_MUL_MAT_ID,
    GGML_OP_OUT_PROD,
    GGML_OP_SCALE,
    GGML_OP_SET,
    GGML_OP_CPY,
    GGML_OP_CONT,
    GGML_OP_RESHAPE,
    GGML_OP_VIEW,
    GGML_OP_PERMUTE,
    GGML_OP_TRANSPOSE,
    GGML_OP_GET_ROWS,
    GGML_OP_GET_ROWS_BACK,
    GGML_OP_DIAG,
    GGML_OP_DIAG_MASK_INF,
    GGML_OP_DIAG_MASK_ZERO,
    GGML_OP_SOFT_MAX,
    GGML_OP_SOFT_MAX_BACK,
    GGML_OP_ROPE,
    GGML_OP_ROPE_BACK,
    GGML_OP_ALIBI,
    GGML_OP_CLAMP,
    GGML_OP_CONV_TRANSPOSE_1D,
    GGML_OP_IM2COL,
    GGML_OP_CONV_TRANSPOSE_2D,
    GGML_OP_POOL_1D,
    GGML_OP_POOL_2D,
    GGML_OP_UPSCALE,
    GGML_OP_PAD,
    GGML_OP_ARGSORT,
    GGML_OP_LEAKY_RELU,
    GGML_OP_FLASH_ATTN,
    GGML_OP_FLASH_FF,
    GGML_OP_FLASH_ATTN_BACK,
    GGML_OP_WIN_PART,
    GGML_OP_WIN_UNPART,
    GGML_OP_GET_REL_POS,
    GGML_OP_ADD_REL_POS,
    GGML_OP_UNARY,
    GGML_OP_MAP_UNARY,
    GGML_OP_MAP_BINARY,
    GGML_OP_MAP_CUSTOM1_F32,
    GGML_OP_MAP_CUSTOM2_F32,
    GGML_OP_MAP_CUSTOM3_F32,
    GGML_OP_MAP_CUSTOM1,
    GGML_OP_MAP_CUSTOM2,
    GGML_OP_MAP_CUSTOM3,
    GGML_OP_CROSS_ENTROPY_LOSS,
    GGML_OP_CROSS_ENTROPY_LOSS_BACK,
    GGML_OP_COUNT,
};

enum ggml_unary_op {
    GGML_UNARY_OP_ABS,
    GGML_UNARY_OP_SGN,
    GGML_UNARY_OP_NEG,
    GGML_UNARY_OP_STEP,
    GGML_UNARY_OP_TANH,
    GGML_UNARY_OP_ELU,
    GGML_UNARY_OP_RELU,
    GGML_UNARY_OP_GELU,
    GGML_UNARY_OP_GELU_QUICK,
    GGML_UNARY_OP_SILU,
    GGML_UNARY_OP_COUNT,
};

enum ggml_object_type {
    GGML_OBJECT_TENSOR,
    GGML_OBJECT_GRAPH,
    GGML_OBJECT_WORK_BUFFER,
};

// ---------------------------------------------------------------------------
// Records

// Header in front of every payload of a context's pool.
struct ggml_object {
    size_t offs;   // payload offset from the start of the pool
    size_t size;   // payload bytes, a multiple of GGML_MEM_ALIGN
    struct ggml_object * next;
    enum ggml_object_type type;
    char padding[4];
};

#define GGML_OBJECT_SIZE sizeof(struct ggml_object)

struct ggml_backend_buffer;
struct ggml_context;

struct ggml_tensor {
    enum ggml_type         type;
    enum ggml_backend_type backend;

    struct ggml_backend_buffer * buffer;

    int64_t ne[GGML_MAX_DIMS]; // elements per dimension, ne[0] innermost
    size_t  nb[GGML_MAX_DIMS]; // byte strides: nb[0] one block, nb[1] one row, ...

    enum ggml_op op;

    int32_t op_params[GGML_MAX_OP_PARAMS / sizeof(int32_t)];

    bool is_param;

    struct ggml_tensor * grad;
    struct ggml_tensor * src[GGML_MAX_SRC];

    int     perf_runs;
    int64_t perf_cycles;
    int64_t perf_time_us;

    struct ggml_tensor * view_src; // owner of the viewed data, never a view itself
    size_t               view_offs;

    void * data;

    char name[GGML_MAX_NAME];

    void * extra; // private to the backend that placed the tensor

    char padding[8];
};

static const size_t GGML_TENSOR_SIZE = sizeof(struct ggml_tensor);

struct ggml_init_params {
    size_t mem_size;   // bytes of the pool
    void * mem_buffer; // caller-owned pool, or NULL to allocate one
    bool   no_alloc;   // create tensors without data
};

struct ggml_scratch {
    size_t offs;
    size_t size;
    void * data;
};

// One phase call of a node's kernel (and of the CUDA hook).
enum ggml_task_type {
    GGML_TASK_INIT = 0,
    GGML_TASK_COMPUTE,
    GGML_TASK_FINALIZE,
};

struct ggml_compute_params {
    enum ggml_task_type type;
    int ith, nth;
    size_t wsize;
    void * wdata;
};

// Pointer set with linear probing (graphs, differentiation, allocators).
struct ggml_hash_set {
    size_t size;
    struct ggml_tensor ** keys;
};

#define GGML_HASHTABLE_FULL           ((size_t)-1)
#define GGML_HASHTABLE_ALREADY_EXISTS ((size_t)-2)

enum ggml_cgraph_eval_order {
    GGML_CGRAPH_EVAL_ORDER_LEFT_TO_RIGHT = 0,
    GGML_CGRAPH_EVAL_ORDER_RIGHT_TO_LEFT,
    GGML_CGRAPH_EVAL_ORDER_COUNT
};

#define GGML_DEFAULT_GRAPH_SIZE 2048

// Nodes in execution order (each after its sources) and the leaves they read.
struct ggml_cgraph {
    int size;
    int n_nodes;
    int n_leafs;

    struct ggml_tensor ** nodes;
    struct ggml_tensor ** grads;
    struct ggml_tensor ** leafs;

    struct ggml_hash_set visited_hash_table;

    enum ggml_cgraph_eval_order order;

    int     perf_runs;
    int64_t perf_cycles;
    int64_t perf_time_us;
};

// The plan of one graph computation; work_data is owned by the caller.
struct ggml_cplan {
    size_t    work_size;
    uint8_t * work_data;

    int n_threads;

    bool (*abort_callback)(void * data);
    void * abort_callback_data;
};

// ---------------------------------------------------------------------------
// Diagnostics, clocks, build flags

GGML_API void ggml_assert_fail(const char * file, int line, const char * cond) __attribute__((noreturn));
GGML_API void ggml_print_backtrace(void);

// Removes what the library's file writers have not finished: the temporary
// file beside an output being replaced, and an output this process made and
// has not completed. Safe to call from a signal handler (it only unlinks); a
// program that ends on SIGINT, SIGTERM, SIGHUP or SIGXFSZ calls it there
// before ending as the signal ends it. The library installs no handler.
GGML_API void ggml_remove_unfinished_outputs(void);

GGML_API void    ggml_time_init(void);
GGML_API int64_t ggml_time_ms(void);
GGML_API int64_t ggml_time_us(void);
GGML_API int64_t ggml_cycles(void);
GGML_API int64_t ggml_cycles_per_ms(void);

GGML_API int ggml_cpu_has_avx(void);
GGML_API int ggml_cpu_has_avx_vnni(void);
GGML_API int ggml_cpu_has_avx2(void);
GGML_API int ggml_cpu_has_avx512(void);
GGML_API int ggml_cpu_has_avx512_vbmi(void);
GGML_API int ggml_cpu_has_avx512_vnni(void);
GGML_API int ggml_cpu_has_fma(void);
GGML_API int ggml_cpu_has_neon(void);
GGML_API int ggml_cpu_has_arm_fma(void);
GGML_API int ggml_cpu_has_metal(void);
GGML_API int ggml_cpu_has_f16c(void);
GGML_API int ggml_cpu_has_fp16_va(void);
GGML_API int ggml_cpu_has_wasm_simd(void);
GGML_API int ggml_cpu_has_blas(void);
GGML_API int ggml_cpu_has_cublas(void);
GGML_API int ggml_cpu_has_clblast(void);
GGML_API int ggml_cpu_has_gpublas(void);
GGML_API int ggml_cpu_has_sse3(void);
GGML_API int ggml_cpu_has_ssse3(void);
GGML_API int ggml_cpu_has_vsx(void);

// ---------------------------------------------------------------------------
// Types and half precision

// Half to float is exact (a table lookup; 0 before the first ggml_init).
GGML_API float       ggml_fp16_to_fp32(ggml_fp16_t h);
// Float to half rounds to nearest even.
GGML_API ggml_fp16_t ggml_fp32_to_fp16(float f);
GGML_API void        ggml_fp16_to_fp32_row(const ggml_fp16_t * x, float * y, int n);
GGML_API void        ggml_fp32_to_fp16_row(const float * x, ggml_fp16_t * y, int n);

// Filled by the first ggml_init, read-only afterwards.
GGML_API float ggml_table_f32_f16[1 << 16];

// The accessors expect a code from 0 to 19; only ggml_internal_get_type_traits checks it.
GGML_API const char * ggml_type_name(enum ggml_type type);
GGML_API int          ggml_blck_size(enum ggml_type type);
GGML_API size_t       ggml_type_size(enum ggml_type type);
GGML_API bool         ggml_is_quantized(enum ggml_type type);
GGML_API double       ggml_type_sizef(enum ggml_type type);
GGML_API size_t       ggml_row_size(enum ggml_type type, int64_t ne);
GGML_API ggml_type_traits_t ggml_internal_get_type_traits(enum ggml_type type);
// GGML_TYPE_COUNT for a code without a main type.
GGML_API enum ggml_type ggml_ftype_to_ggml_type(enum ggml_ftype ftype);

// ---------------------------------------------------------------------------
// Contexts

// NULL when all 64 slots are in use or the pool cannot be allocated.
GGML_API struct ggml_context * ggml_init(struct ggml_init_params params);
// Releases the slot and, when owned, the pool; every tensor in it becomes invalid.
GGML_API void   ggml_free(struct ggml_context * ctx);
GGML_API size_t ggml_used_mem(const struct ggml_context * ctx);
// Returns the previous scratch's offs when one was installed, else 0.
GGML_API size_t ggml_set_scratch(struct ggml_context * ctx, struct ggml_scratch scratch);
GGML_API bool   ggml_get_no_alloc(struct ggml_context * ctx);
GGML_API void   ggml_set_no_alloc(struct ggml_context * ctx, bool no_alloc);
GGML_API void * ggml_get_mem_buffer(const struct ggml_context * ctx);
GGML_API size_t ggml_get_mem_size(const struct ggml_context * ctx);
GGML_API size_t ggml_get_max_tensor_size(const struct ggml_context * ctx);
// Pool bytes one data-less tensor takes.
GGML_API size_t ggml_tensor_overhead(void);

// Appends an object; NULL (after a message) when the pool is full.
GGML_API struct ggml_object * ggml_new_object(struct ggml_context * ctx, enum ggml_object_type type, size_t size);
GGML_API void ggml_print_object(const struct ggml_object * obj);
GGML_API void ggml_print_objects(const struct ggml_context * ctx);

GGML_API struct ggml_tensor * ggml_get_first_tensor(const struct ggml_context * ctx);
GGML_API struct ggml_tensor * ggml_get_next_tensor(const struct ggml_context * ctx, struct ggml_tensor * tensor);
GGML_API struct ggml_tensor * ggml_get_tensor(struct ggml_context * ctx, const char * name);

// ---------------------------------------------------------------------------
// Tensors

// All creators return NULL when the pool or scratch buffer is full.
GGML_API struct ggml_tensor * ggml_new_tensor(struct ggml_context * ctx, enum ggml_type type, int n_dims, const int64_t * ne);
GGML_API struct ggml_tensor * ggml_new_tensor_1d(struct ggml_context * ctx, enum ggml_type type, int64_t ne0);
GGML_API struct ggml_tensor * ggml_new_tensor_2d(struct ggml_context * ctx, enum ggml_type type, int64_t ne0, int64_t ne1);
GGML_API struct ggml_tensor * ggml_new_tensor_3d(struct ggml_context * ctx, enum ggml_type type, int64_t ne0, int64_t ne1, int64_t ne2);
GGML_API struct ggml_tensor * ggml_new_tensor_4d(struct ggml_context * ctx, enum ggml_type type, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3);
GGML_API struct ggml_tensor * ggml_dup_tensor(struct ggml_context * ctx, const struct ggml_tensor * src);
GGML_API struct ggml_tensor * ggml_view_tensor(struct ggml_context * ctx, struct ggml_tensor * src);
// The creator under all of the above and under the view constructors.
GGML_API struct ggml_tensor * ggml_new_tensor_impl(struct ggml_context * ctx, enum ggml_type type, int n_dims,
                                                   const int64_t * ne, struct ggml_tensor * view_src, size_t view_offs);

GGML_API const char *         ggml_get_name(const struct ggml_tensor * tensor);
GGML_API struct ggml_tensor * ggml_set_name(struct ggml_tensor * tensor, const char * name);
GGML_API struct ggml_tensor * ggml_format_name(struct ggml_tensor * tensor, const char * fmt, ...)
    __attribute__((format(printf, 2, 3)));

GGML_API int64_t ggml_nelements(const struct ggml_tensor * tensor);
GGML_API int64_t ggml_nrows(const struct ggml_tensor * tensor);
GGML_API size_t  ggml_nbytes(const struct ggml_tensor * tensor);
GGML_API size_t  ggml_nbytes_pad(const struct ggml_tensor * tensor);
GGML_API size_t  ggml_element_size(const struct ggml_tensor * tensor);
GGML_API void *  ggml_get_data(const struct ggml_tensor * tensor);
GGML_API float * ggml_get_data_f32(const struct ggml_tensor * tensor);

GGML_API bool ggml_is_scalar(const struct ggml_tensor * tensor);
GGML_API bool ggml_is_vector(const struct ggml_tensor * tensor);
GGML_API bool ggml_is_matrix(const struct ggml_tensor * tensor);
GGML_API bool ggml_is_3d(const struct ggml_tensor * tensor);
GGML_API int  ggml_n_dims(const struct ggml_tensor * tensor);
GGML_API bool ggml_is_contiguous(const struct ggml_tensor * tensor);
GGML_API bool ggml_is_transposed(const struct ggml_tensor * tensor);
GGML_API bool ggml_is_permuted(const struct ggml_tensor * tensor);
GGML_API bool ggml_are_same_shape(const struct ggml_tensor * t0, const struct ggml_tensor * t1);

GGML_API const char * ggml_op_name(enum ggml_op op);
GGML_API const char * ggml_op_symbol(enum ggml_op op);
GGML_API const char * ggml_unary_op_name(enum ggml_unary_op op);
GGML_API enum ggml_unary_op ggml_get_unary_op(const struct ggml_tensor * tensor);
GGML_API const char * ggml_op_desc(const struct ggml_tensor * tensor);

// ---------------------------------------------------------------------------
// Element access (I8, I16, I32, F16, F32; any other type is fatal)
//
// No locking: do not touch a tensor the executor is working on. Floats written
// to integer elements are truncated toward zero; NaN becomes 0 and values out
// of the int32 range saturate before the low 8 or 16 bits are kept.

// One-element constants, always placed in the pool (no_alloc and scratch are
// parked and restored); NULL when the pool is full.
GGML_API struct ggml_tensor * ggml_new_i32(struct ggml_context * ctx, int32_t value);
GGML_API struct ggml_tensor * ggml_new_f32(struct ggml_context * ctx, float value);

// Whole-tensor fills; each returns its argument and does nothing without data.
GGML_API struct ggml_tensor * ggml_set_zero(struct ggml_tensor * tensor);
GGML_API struct ggml_tensor * ggml_set_i32(struct ggml_tensor * tensor, int32_t value);
GGML_API struct ggml_tensor * ggml_set_f32(struct ggml_tensor * tensor, float value);

// Splits a flat element index into coordinates; null outputs are skipped.
GGML_API void ggml_unravel_index(const struct ggml_tensor * tensor, int64_t i,
                                 int64_t * i0, int64_t * i1, int64_t * i2, int64_t * i3);

// Element i in logical order (views and permuted tensors included), or the
// element at the given coordinates; an index outside the extents is fatal.
GGML_API int32_t ggml_get_i32_1d(const struct ggml_tensor * tensor, int i);
GGML_API void    ggml_set_i32_1d(const struct ggml_tensor * tensor, int i, int32_t value);
GGML_API int32_t ggml_get_i32_nd(const struct ggml_tensor * tensor, int i0, int i1, int i2, int i3);
GGML_API void    ggml_set_i32_nd(const struct ggml_tensor * tensor, int i0, int i1, int i2, int i3, int32_t value);
GGML_API float   ggml_get_f32_1d(const struct ggml_tensor * tensor, int i);
GGML_API void    ggml_set_f32_1d(const struct ggml_tensor * tensor, int i, float value);
GGML_API float   ggml_get_f32_nd(const struct ggml_tensor * tensor, int i0, int i1, int i2, int i3);
GGML_API void    ggml_set_f32_nd(const struct ggml_tensor * tensor, int i0, int i1, int i2, int i3, float value);

// ---------------------------------------------------------------------------
// Computation graphs
//
// A graph and its arrays are one object of a context's pool and live as long
// as the context. One thread builds a graph; the executor only reads it.

// Pool bytes of a graph of `size` nodes (with or without a gradient array).
GGML_API size_t ggml_graph_overhead(void);
GGML_API size_t ggml_graph_overhead_custom(size_t size, bool grads);

// Empty graphs (default capacity GGML_DEFAULT_GRAPH_SIZE); NULL when the pool is full.
GGML_API struct ggml_cgraph * ggml_new_graph(struct ggml_context * ctx);
GGML_API struct ggml_cgraph * ggml_new_graph_custom(struct ggml_context * ctx, size_t size, bool grads);
GGML_API struct ggml_cgraph * ggml_graph_dup(struct ggml_context * ctx, struct ggml_cgraph * cgraph);

// Nodes i0..i1-1 of cgraph, by value; shares cgraph's arrays, has no hash set
// and must not be expanded (only computed or copied).
GGML_API struct ggml_cgraph ggml_graph_view(struct ggml_cgraph * cgraph, int i0, int i1);
// Copies nodes, leaves, gradients and visited set; dst must be large enough (fatal otherwise).
GGML_API void ggml_graph_cpy(struct ggml_cgraph * src, struct ggml_cgraph * dst);
// Zeroes the data of every gradient; fatal for a graph without a gradient array.
GGML_API void ggml_graph_reset(struct ggml_cgraph * cgraph);
// Forgets all nodes, leaves and visited tensors.
GGML_API void ggml_graph_clear(struct ggml_cgraph * cgraph);

// Appends tensor and every source not yet visited, sources first; unnamed
// tensors are named "leaf_%d" / "node_%d". Exceeding the capacity is fatal.
GGML_API void ggml_build_forward_expand(struct ggml_cgraph * cgraph, struct ggml_tensor * tensor);
// First leaf, then first node, with that name; NULL when none.
GGML_API struct ggml_tensor * ggml_graph_get_tensor(struct ggml_cgraph * cgraph, const char * name);

// ---------------------------------------------------------------------------
// Operation constructors
//
// Each records one node (nothing is computed) in ctx: the result, its
// parameter words, its sources and, when an operand carries a gradient, a
// gradient tensor. Broken operand checks are fatal; so is a full pool. The
// _inplace forms return a view of the first operand, so the kernel writes
// into that operand's memory. Same threading as the context.

// Arithmetic, reductions, unary functions

GGML_API struct ggml_tensor * ggml_dup(struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_dup_inplace(struct ggml_context * ctx, struct ggml_tensor * a);
// b is broadcast over a (ggml_can_repeat); with gradients both must have the same shape.
GGML_API struct ggml_tensor * ggml_add(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b);
GGML_API struct ggml_tensor * ggml_add_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b);
// a is F16 or quantized; the result has the given type.
GGML_API struct ggml_tensor * ggml_add_cast(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, enum ggml_type type);
// b is a scalar added to every element.
GGML_API struct ggml_tensor * ggml_add1(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b);
GGML_API struct ggml_tensor * ggml_add1_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b);
// Adds b into the view of a given by strides and offset (bytes, each below 2^31).
GGML_API struct ggml_tensor * ggml_acc(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                       size_t nb1, size_t nb2, size_t nb3, size_t offset);
GGML_API struct ggml_tensor * ggml_acc_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                               size_t nb1, size_t nb2, size_t nb3, size_t offset);
GGML_API struct ggml_tensor * ggml_sub(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b);
GGML_API struct ggml_tensor * ggml_sub_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b);
GGML_API struct ggml_tensor * ggml_mul(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b);
GGML_API struct ggml_tensor * ggml_mul_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b);
GGML_API struct ggml_tensor * ggml_div(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b);
GGML_API struct ggml_tensor * ggml_div_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b);
GGML_API struct ggml_tensor * ggml_sqr(struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_sqr_inplace(struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_sqrt(struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_sqrt_inplace(struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_log(struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_log_inplace(struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_sum(struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_sum_rows(struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_mean(struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_argmax(struct ggml_context * ctx, struct ggml_tensor * a);
// a repeated to b's shape; b only gives the shape.
GGML_API struct ggml_tensor * ggml_repeat(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b);
// Sums a down to b's shape; returns a itself when the shapes match and a has no gradient.
GGML_API struct ggml_tensor * ggml_repeat_back(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b);
// Joins a and b along dimension 2.
GGML_API struct ggml_tensor * ggml_concat(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b);
GGML_API struct ggml_tensor * ggml_leaky_relu(struct ggml_context * ctx, struct ggml_tensor * a, float negative_slope, bool inplace);
GGML_API struct ggml_tensor * ggml_silu_back(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b);
GGML_API struct ggml_tensor * ggml_unary(struct ggml_context * ctx, struct ggml_tensor * a, enum ggml_unary_op op);
GGML_API struct ggml_tensor * ggml_unary_inplace(struct ggml_context * ctx, struct ggml_tensor * a, enum ggml_unary_op op);
GGML_API struct ggml_tensor * ggml_abs(struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_abs_inplace(struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_sgn(struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_sgn_inplace(struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_neg(struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_neg_inplace(struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_step(struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_step_inplace(struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_tanh(struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_tanh_inplace(struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_elu(struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_elu_inplace(struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_relu(struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_relu_inplace(struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_gelu(struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_gelu_inplace(struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_gelu_quick(struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_gelu_quick_inplace(struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_silu(struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_silu_inplace(struct ggml_context * ctx, struct ggml_tensor * a);

// Marks tensor as trainable and gives it a gradient named "<name> (grad)";
// fatal when it already has a gradient.
GGML_API void ggml_set_param(struct ggml_context * ctx, struct ggml_tensor * tensor);

// Shape and data movement. Reshapes, views, permutes and transposes share
// their operand's memory; their strides and offsets must fit inside it.

GGML_API struct ggml_tensor * ggml_scale(struct ggml_context * ctx, struct ggml_tensor * a, float s);
GGML_API struct ggml_tensor * ggml_scale_inplace(struct ggml_context * ctx, struct ggml_tensor * a, float s);
// Overwrites the view of a given by strides and offset (bytes, each below 2^31) with b.
GGML_API struct ggml_tensor * ggml_set(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                       size_t nb1, size_t nb2, size_t nb3, size_t offset);
GGML_API struct ggml_tensor * ggml_set_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                               size_t nb1, size_t nb2, size_t nb3, size_t offset);
GGML_API struct ggml_tensor * ggml_set_1d(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, size_t offset);
GGML_API struct ggml_tensor * ggml_set_1d_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, size_t offset);
GGML_API struct ggml_tensor * ggml_set_2d(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, size_t nb1, size_t offset);
GGML_API struct ggml_tensor * ggml_set_2d_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, size_t nb1, size_t offset);
// Copies (and converts) a into b's memory; the result is a view of b.
GGML_API struct ggml_tensor * ggml_cpy(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b);
GGML_API struct ggml_tensor * ggml_cpy_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b);
GGML_API struct ggml_tensor * ggml_cont(struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_cont_inplace(struct ggml_context * ctx, struct ggml_tensor * a);
// Contiguous copies with new extents; they never carry a gradient.
GGML_API struct ggml_tensor * ggml_cont_1d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0);
GGML_API struct ggml_tensor * ggml_cont_2d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0, int64_t ne1);
GGML_API struct ggml_tensor * ggml_cont_3d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2);
GGML_API struct ggml_tensor * ggml_cont_4d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3);
// a (contiguous) seen with b's extents.
GGML_API struct ggml_tensor * ggml_reshape(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b);
GGML_API struct ggml_tensor * ggml_reshape_1d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0);
GGML_API struct ggml_tensor * ggml_reshape_2d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0, int64_t ne1);
GGML_API struct ggml_tensor * ggml_reshape_3d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2);
GGML_API struct ggml_tensor * ggml_reshape_4d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3);
// Strided windows into a, offset bytes from its start.
GGML_API struct ggml_tensor * ggml_view_1d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0, size_t offset);
GGML_API struct ggml_tensor * ggml_view_2d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0, int64_t ne1,
                                           size_t nb1, size_t offset);
GGML_API struct ggml_tensor * ggml_view_3d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2,
                                           size_t nb1, size_t nb2, size_t offset);
GGML_API struct ggml_tensor * ggml_view_4d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3,
                                           size_t nb1, size_t nb2, size_t nb3, size_t offset);
// Dimension i of a moves to position axis_i.
GGML_API struct ggml_tensor * ggml_permute(struct ggml_context * ctx, struct ggml_tensor * a, int axis0, int axis1, int axis2, int axis3);
GGML_API struct ggml_tensor * ggml_transpose(struct ggml_context * ctx, struct ggml_tensor * a);
// Rows of a picked by the I32 indices in b.
GGML_API struct ggml_tensor * ggml_get_rows(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b);
GGML_API struct ggml_tensor * ggml_get_rows_back(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, struct ggml_tensor * c);
GGML_API struct ggml_tensor * ggml_diag(struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_diag_mask_inf(struct ggml_context * ctx, struct ggml_tensor * a, int n_past);
GGML_API struct ggml_tensor * ggml_diag_mask_inf_inplace(struct ggml_context * ctx, struct ggml_tensor * a, int n_past);
GGML_API struct ggml_tensor * ggml_diag_mask_zero(struct ggml_context * ctx, struct ggml_tensor * a, int n_past);
GGML_API struct ggml_tensor * ggml_diag_mask_zero_inplace(struct ggml_context * ctx, struct ggml_tensor * a, int n_past);

// Normalisation, matrix products, softmax, rotary positions

// Precision code stored in word 0 of a MUL_MAT node.
enum ggml_prec {
    GGML_PREC_DEFAULT = 0,
    GGML_PREC_F32     = 1,
};

GGML_API struct ggml_tensor * ggml_norm(struct ggml_context * ctx, struct ggml_tensor * a, float eps);
GGML_API struct ggml_tensor * ggml_norm_inplace(struct ggml_context * ctx, struct ggml_tensor * a, float eps);
GGML_API struct ggml_tensor * ggml_rms_norm(struct ggml_context * ctx, struct ggml_tensor * a, float eps);
GGML_API struct ggml_tensor * ggml_rms_norm_inplace(struct ggml_context * ctx, struct ggml_tensor * a, float eps);
GGML_API struct ggml_tensor * ggml_rms_norm_back(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, float eps);
GGML_API struct ggml_tensor * ggml_group_norm(struct ggml_context * ctx, struct ggml_tensor * a, int n_groups);
GGML_API struct ggml_tensor * ggml_group_norm_inplace(struct ggml_context * ctx, struct ggml_tensor * a, int n_groups);
// F32 {a.ne1, b.ne1, b.ne2, b.ne3}: every row of b times every row of a; b's
// dimensions 2 and 3 broadcast over a's.
GGML_API struct ggml_tensor * ggml_mul_mat(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b);
GGML_API void ggml_mul_mat_set_prec(struct ggml_tensor * a, enum ggml_prec prec);
// Row r of b times as[ids[id, r]]; 1 to 8 matrices of one shape.
GGML_API struct ggml_tensor * ggml_mul_mat_id(struct ggml_context * ctx, struct ggml_tensor * const as[], int n_as,
                                              struct ggml_tensor * ids, int id, struct ggml_tensor * b);
GGML_API struct ggml_tensor * ggml_out_prod(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b);
GGML_API struct ggml_tensor * ggml_soft_max(struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_soft_max_inplace(struct ggml_context * ctx, struct ggml_tensor * a);
// softmax(a*scale + mask); mask may be NULL.
GGML_API struct ggml_tensor * ggml_soft_max_ext(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * mask, float scale);
GGML_API struct ggml_tensor * ggml_soft_max_back(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b);
GGML_API struct ggml_tensor * ggml_soft_max_back_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b);
// b holds one I32 position per a.ne2; mode bit 4 is the GLM variant.
GGML_API struct ggml_tensor * ggml_rope(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                        int n_dims, int mode, int n_ctx);
GGML_API struct ggml_tensor * ggml_rope_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                                int n_dims, int mode, int n_ctx);
GGML_API struct ggml_tensor * ggml_rope_custom(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                               int n_dims, int mode, int n_ctx, int n_orig_ctx, float freq_base, float freq_scale,
                                               float ext_factor, float attn_factor, float beta_fast, float beta_slow);
GGML_API struct ggml_tensor * ggml_rope_custom_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                                       int n_dims, int mode, int n_ctx, int n_orig_ctx, float freq_base, float freq_scale,
                                                       float ext_factor, float attn_factor, float beta_fast, float beta_slow);
GGML_API struct ggml_tensor * ggml_rope_xpos_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                                     int n_dims, float base, bool down);
GGML_API struct ggml_tensor * ggml_rope_back(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                             int n_dims, int mode, int n_ctx, int n_orig_ctx, float freq_base, float freq_scale,
                                             float ext_factor, float attn_factor, float beta_fast, float beta_slow,
                                             float xpos_base, bool xpos_down);
// YaRN correction range: the first and last rotated dimension (dims[0], dims[1])
// between which angles are blended from interpolated to extrapolated. Pure
// function, any thread; shared by the CPU and GPU RoPE kernels.
GGML_API void ggml_rope_yarn_corr_dims(int n_dims, int n_orig_ctx, float freq_base, float beta_fast, float beta_slow, float dims[2]);
// Always a view of a (the bias is added in place).
GGML_API struct ggml_tensor * ggml_alibi(struct ggml_context * ctx, struct ggml_tensor * a, int n_past, int n_head, float bias_max);
// Always a view of a.
GGML_API struct ggml_tensor * ggml_clamp(struct ggml_context * ctx, struct ggml_tensor * a, float min, float max);

// Custom functions and losses. The older float-only functions run on one
// thread; the newer ones once per thread with ith/nth and the caller's userdata.

typedef void (*ggml_map_unary_fn)(const int n, float * dst, const float * src);
typedef void (*ggml_map_binary_fn)(const int n, float * dst, const float * src0, const float * src1);
typedef void (*ggml_custom1_f32_fn)(struct ggml_tensor * dst, const struct ggml_tensor * a);
typedef void (*ggml_custom2_f32_fn)(struct ggml_tensor * dst, const struct ggml_tensor * a, const struct ggml_tensor * b);
typedef void (*ggml_custom3_f32_fn)(struct ggml_tensor * dst, const struct ggml_tensor * a, const struct ggml_tensor * b,
                                    const struct ggml_tensor * c);
typedef void (*ggml_custom1_fn)(struct ggml_tensor * dst, const struct ggml_tensor * a, int ith, int nth, void * userdata);
typedef void (*ggml_custom2_fn)(struct ggml_tensor * dst, const struct ggml_tensor * a, const struct ggml_tensor * b,
                                int ith, int nth, void * userdata);
typedef void (*ggml_custom3_fn)(struct ggml_tensor * dst, const struct ggml_tensor * a, const struct ggml_tensor * b,
                                const struct ggml_tensor * c, int ith, int nth, void * userdata);

GGML_API struct ggml_tensor * ggml_map_unary_f32(struct ggml_context * ctx, struct ggml_tensor * a, ggml_map_unary_fn fun);
GGML_API struct ggml_tensor * ggml_map_unary_inplace_f32(struct ggml_context * ctx, struct ggml_tensor * a, ggml_map_unary_fn fun);
GGML_API struct ggml_tensor * ggml_map_binary_f32(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, ggml_map_binary_fn fun);
GGML_API struct ggml_tensor * ggml_map_binary_inplace_f32(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, ggml_map_binary_fn fun);
GGML_API struct ggml_tensor * ggml_map_custom1_f32(struct ggml_context * ctx, struct ggml_tensor * a, ggml_custom1_f32_fn fun);
GGML_API struct ggml_tensor * ggml_map_custom1_inplace_f32(struct ggml_context * ctx, struct ggml_tensor * a, ggml_custom1_f32_fn fun);
GGML_API struct ggml_tensor * ggml_map_custom2_f32(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, ggml_custom2_f32_fn fun);
GGML_API struct ggml_tensor * ggml_map_custom2_inplace_f32(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, ggml_custom2_f32_fn fun);
GGML_API struct ggml_tensor * ggml_map_custom3_f32(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, struct ggml_tensor * c,
                                                   ggml_custom3_f32_fn fun);
GGML_API struct ggml_tensor * ggml_map_custom3_inplace_f32(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, struct ggml_tensor * c,
                                                           ggml_custom3_f32_fn fun);
// n_tasks: threads wanted, GGML_N_TASKS_MAX for all; userdata is passed through untouched.
GGML_API struct ggml_tensor * ggml_map_custom1(struct ggml_context * ctx, struct ggml_tensor * a, ggml_custom1_fn fun, int n_tasks, void * userdata);
GGML_API struct ggml_tensor * ggml_map_custom1_inplace(struct ggml_context * ctx, struct ggml_tensor * a, ggml_custom1_fn fun, int n_tasks, void * userdata);
GGML_API struct ggml_tensor * ggml_map_custom2(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, ggml_custom2_fn fun,
                                               int n_tasks, void * userdata);
GGML_API struct ggml_tensor * ggml_map_custom2_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, ggml_custom2_fn fun,
                                                       int n_tasks, void * userdata);
GGML_API struct ggml_tensor * ggml_map_custom3(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, struct ggml_tensor * c,
                                               ggml_custom3_fn fun, int n_tasks, void * userdata);
GGML_API struct ggml_tensor * ggml_map_custom3_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, struct ggml_tensor * c,
                                                       ggml_custom3_fn fun, int n_tasks, void * userdata);
// Scalar loss between the row softmaxes of a and the rows of b.
GGML_API struct ggml_tensor * ggml_cross_entropy_loss(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b);
// c is the scalar gradient arriving at the loss.
GGML_API struct ggml_tensor * ggml_cross_entropy_loss_back(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                                           struct ggml_tensor * c);

// Convolution, pooling, sorting, fused attention, windows. In the
// convolutions a is the kernel and b the input.

// Word 0 of POOL_1D / POOL_2D nodes.
enum ggml_op_pool {
    GGML_OP_POOL_MAX = 0,
    GGML_OP_POOL_AVG = 1,
    GGML_OP_POOL_COUNT,
};

// Word 0 of ARGSORT nodes.
enum ggml_sort_order {
    GGML_SORT_ASC  = 0,
    GGML_SORT_DESC = 1,
};

GGML_API struct ggml_tensor * ggml_conv_transpose_1d(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                                     int s0, int p0, int d0);
// F16 columns of b under kernel a's window (strides, paddings and dilations must give a positive stride).
GGML_API struct ggml_tensor * ggml_im2col(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                          int s0, int s1, int p0, int p1, int d0, int d1, bool is_2D);
// Composites of im2col, reshapes and a matrix product; they return the last node.
GGML_API struct ggml_tensor * ggml_conv_1d(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, int s0, int p0, int d0);
GGML_API struct ggml_tensor * ggml_conv_1d_ph(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, int s, int d);
GGML_API struct ggml_tensor * ggml_conv_2d(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                           int s0, int s1, int p0, int p1, int d0, int d1);
GGML_API struct ggml_tensor * ggml_conv_2d_sk_p0(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b);
GGML_API struct ggml_tensor * ggml_conv_2d_s1_ph(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b);
GGML_API struct ggml_tensor * ggml_conv_transpose_2d_p0(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, int stride);
GGML_API struct ggml_tensor * ggml_pool_1d(struct ggml_context * ctx, struct ggml_tensor * a, enum ggml_op_pool op, int k0, int s0, int p0);
GGML_API struct ggml_tensor * ggml_pool_2d(struct ggml_context * ctx, struct ggml_tensor * a, enum ggml_op_pool op,
                                           int k0, int k1, int s0, int s1, float p0, float p1);
// Zero padding at the end of each dimension.
GGML_API struct ggml_tensor * ggml_pad(struct ggml_context * ctx, struct ggml_tensor * a, int p0, int p1, int p2, int p3);
// Nearest-neighbour upscaling of dimensions 0 and 1.
GGML_API struct ggml_tensor * ggml_upscale(struct ggml_context * ctx, struct ggml_tensor * a, int scale_factor);
// I32 indices that sort each row.
GGML_API struct ggml_tensor * ggml_argsort(struct ggml_context * ctx, struct ggml_tensor * a, enum ggml_sort_order order);
// Indices of the k largest values of each row, largest first (a view of a descending argsort).
GGML_API struct ggml_tensor * ggml_top_k(struct ggml_context * ctx, struct ggml_tensor * a, int k);
GGML_API struct ggml_tensor * ggml_flash_attn(struct ggml_context * ctx, struct ggml_tensor * q, struct ggml_tensor * k,
                                              struct ggml_tensor * v, bool masked);
GGML_API struct ggml_tensor * ggml_flash_ff(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b0,
                                            struct ggml_tensor * b1, struct ggml_tensor * c0, struct ggml_tensor * c1);
// One F32 vector holding the gradients of q, k and v one after another.
GGML_API struct ggml_tensor * ggml_flash_attn_back(struct ggml_context * ctx, struct ggml_tensor * q, struct ggml_tensor * k,
                                                   struct ggml_tensor * v, struct ggml_tensor * d, bool masked);
// Splits a into w-by-w windows (padding to whole windows) and back.
GGML_API struct ggml_tensor * ggml_win_part(struct ggml_context * ctx, struct ggml_tensor * a, int w);
GGML_API struct ggml_tensor * ggml_win_unpart(struct ggml_context * ctx, struct ggml_tensor * a, int w0, int h0, int w);
GGML_API struct ggml_tensor * ggml_get_rel_pos(struct ggml_context * ctx, struct ggml_tensor * a, int qh, int kh);
GGML_API struct ggml_tensor * ggml_add_rel_pos(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * pw, struct ggml_tensor * ph);
GGML_API struct ggml_tensor * ggml_add_rel_pos_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * pw,
                                                       struct ggml_tensor * ph);

// ---------------------------------------------------------------------------
// CPU execution of graphs

// Sizes the shared work buffer for n_threads (0 or less means
// GGML_DEFAULT_N_THREADS); work_data and the abort callback come back NULL. The
// plan may be reused for further computations of the same graph.
GGML_API struct ggml_cplan ggml_graph_plan(struct ggml_cgraph * cgraph, int n_threads);
// Runs every node with cplan->n_threads threads (started and joined within the
// call; the started ones have 1 MiB stacks, which custom ops run on too);
// cplan->work_data must hold work_size bytes. GGML_EXIT_ABORTED when the
// abort callback stopped it (outputs are then undefined), else GGML_EXIT_SUCCESS.
GGML_API int ggml_graph_compute(struct ggml_cgraph * cgraph, struct ggml_cplan * cplan);
// Takes the work buffer from ctx's pool; a pool without room is fatal.
GGML_API void ggml_graph_compute_with_ctx(struct ggml_context * ctx, struct ggml_cgraph * cgraph, int n_threads);

// Reads the NUMA topology from sysfs once; call after the first ggml_init (which
// clears it) and before any computation, from one thread. With two or more
// nodes the executor spreads its threads over the nodes and pins each one to
// its node's CPUs for the computation. A second call only prints a message.
GGML_API void ggml_numa_init(void);
// True when placement is active (more than one node was found).
GGML_API bool ggml_is_numa(void);

// ---------------------------------------------------------------------------
// Training: automatic differentiation, graph diagnostics, optimiser

// Appends to gb the gradient nodes of every parameter of gf (new nodes live in
// ctx; nothing is computed). gf needs a gradient array and at least one node.
// The grad fields of gf's nodes are rewired in place; with keep, nodes get
// fresh gradient tensors first. Parameter gradients nothing flows back to are
// zeroed. Fatal for an op without a gradient rule. Single-threaded.
GGML_API void ggml_build_backward_expand(struct ggml_context * ctx, struct ggml_cgraph * gf, struct ggml_cgraph * gb, bool keep);
// As above, but gb's gradient nodes read recomputed copies of forward nodes,
// except parameters, leaves and the n_checkpoints checkpoints (each listed once).
// gb_tmp is scratch; both graphs need gradient arrays and room for all nodes.
GGML_API void ggml_build_backward_gradient_checkpointing(struct ggml_context * ctx, struct ggml_cgraph * gf, struct ggml_cgraph * gb,
                                                         struct ggml_cgraph * gb_tmp, struct ggml_tensor ** checkpoints, int n_checkpoints);

// Listing of nodes (with run statistics), leaves and per-op time, to stdout.
GGML_API void ggml_graph_print(const struct ggml_cgraph * cgraph);
// Writes gb as a Graphviz file (gf, may be NULL, only colours nodes). A file
// that cannot be opened is reported on stderr and nothing is written.
GGML_API void ggml_graph_dump_dot(const struct ggml_cgraph * gb, const struct ggml_cgraph * gf, const char * filename);

// ---------------------------------------------------------------------------
// Graph file: export and import of a graph with its leaf data

// Prints the graph as a table to stdout, then writes it to fname. The file
// appears only when complete (written under a temporary name, then renamed);
// a leaf without data, a source outside the graph or a failed write is
// reported on stderr and leaves no file. Leaves with an op or sources are fatal.
GGML_API void ggml_graph_export(const struct ggml_cgraph * cgraph, const char * fname);
// Rebuilds a graph from fname into two new contexts that the caller frees with
// ggml_free (both are set, possibly to NULL, even on failure): *ctx_data holds
// the file image, which the leaves point into; *ctx_eval the graph and nodes.
// Every record is checked against the image; a bad file (and any operation
// whose parameters hold function pointers) is reported on stderr, giving NULL.
GGML_API struct ggml_cgraph * ggml_graph_import(const char * fname, struct ggml_context ** ctx_data, struct ggml_context ** ctx_eval);

#define GGML_MAX_PARAMS 2048

enum ggml_opt_type {
    GGML_OPT_ADAM  = 0,
    GGML_OPT_LBFGS = 1,
};

enum ggml_opt_linesearch {
    GGML_LINESEARCH_ARMIJO       = 0, // sufficient decrease
    GGML_LINESEARCH_WOLFE        = 1, // and curvature
    GGML_LINESEARCH_STRONG_WOLFE = 2, // and the absolute curvature bound
};

enum ggml_opt_result {
    GGML_OPT_RESULT_OK              = 0,
    GGML_OPT_RESULT_ITERATION_LIMIT = 1,
    GGML_OPT_RESULT_NO_CONTEXT      = 2,
    GGML_OPT_RESULT_BAD_WOLFE       = 3,
    GGML_OPT_RESULT_CANCELLED       = 5,

    GGML_OPT_LINESEARCH_NOT_DESCENT = -128,
    GGML_OPT_LINESEARCH_STEP_TOO_SMALL,
    GGML_OPT_LINESEARCH_STEP_TOO_LARGE,
    GGML_OPT_LINESEARCH_TOO_MANY_TRIALS,
    GGML_OPT_LINESEARCH_BAD_STEP,
};

// Called on the optimiser's thread before every accumulation step; may change
// *lr_scale (Adam's schedule factor) and set *cancel to stop the run.
typedef void (*ggml_opt_callback)(void * data, int accum_step, float * lr_scale, bool * cancel);

struct ggml_opt_params {
    enum ggml_opt_type type;

    size_t graph_capacity; // nodes of the graphs ggml_opt_resume builds

    int n_threads;

    int   history_len; // losses kept for the relative-change test (<= 0: off)
    float history_tol;

    int patience; // iterations without a new best loss (<= 0: off)

    bool dump_forward_graph;  // print and write "opt-forward.dot" after a run
    bool dump_backward_graph; // print and write "opt-backward.dot" after a run

    int n_accum_steps; // gradient-accumulation steps per evaluation (< 1 counts as 1)

    struct {
        int   max_iter;
        float lr_scale;
        float weight_decay; // decoupled, as a fraction of alpha
        int   weight_decay_min_dims;
        float alpha;
        float beta1;
        float beta2;
        float eps;
        float tol_loss;
        float tol_grad; // not read
        float grad_clip; // global norm bound (<= 0: off)
    } adam;

    struct {
        int   m; // correction pairs kept
        int   max_iter; // 0: no limit
        int   max_ls_trials;
        float eps;
        float armijo_c;
        float curvature_c;
        float step_min;
        float step_max;
        enum ggml_opt_linesearch ls_kind;
    } lbfgs;
};

// State carried between runs. Its tensors live in ctx (ggml_opt_init's own
// context when it was given none; the caller frees that with ggml_free).
struct ggml_opt_context {
    struct ggml_context * ctx;
    struct ggml_opt_params params;

    int     iter;
    int64_t nx; // parameter elements

    bool  fresh;
    float loss_before;
    float loss_after;

    struct {
        struct ggml_tensor * g; // accumulated gradient
        struct ggml_tensor * m; // first moment
        struct ggml_tensor * v; // second moment
        struct ggml_tensor * loss_history;
        float loss_best;
        float loss_prev;
        int   stall_count;
    } adam;

    struct {
        struct ggml_tensor * x;  // current parameters
        struct ggml_tensor * xp; // previous parameters
        struct ggml_tensor * g;  // current gradient
        struct ggml_tensor * gp; // previous gradient
        struct ggml_tensor * d;  // search direction
        struct ggml_tensor * loss_history;
        struct ggml_tensor * alpha_hist;
        struct ggml_tensor * ys_hist;
        struct ggml_tensor * s_hist; // m rows of nx
        struct ggml_tensor * y_hist; // m rows of nx
        float loss_best;
        float step;
        int   j;
        int   k;
        int   end;
        int   stall_count;
    } lbfgs;
};

// Defaults of GGML_OPT_ADAM or GGML_OPT_LBFGS (the other group zero); any other
// type gives a zeroed record of that type, which runs no method.
GGML_API struct ggml_opt_params ggml_opt_default_params(enum ggml_opt_type type);
// Creates the state tensors in ctx, or in a context of its own when ctx is
// NULL; a pool that cannot hold them is fatal.
GGML_API void ggml_opt_init(struct ggml_context * ctx, struct ggml_opt_context * opt, struct ggml_opt_params params, int64_t nx);
// Minimises the scalar f over the parameters of its graph, writing new values
// into the parameter tensors. Graphs, state and work buffer take room in ctx
// (a 16 MiB context of its own when ctx is NULL: GGML_OPT_RESULT_NO_CONTEXT if
// it cannot be created). Runs on the calling thread plus the executor's.
GGML_API enum ggml_opt_result ggml_opt(struct ggml_context * ctx, struct ggml_opt_params params, struct ggml_tensor * f);
// Continues from opt's state; builds f's forward and backward graphs in ctx.
GGML_API enum ggml_opt_result ggml_opt_resume(struct ggml_context * ctx, struct ggml_opt_context * opt, struct ggml_tensor * f);
// Continues with graphs the caller built (gb from ggml_build_backward_expand of gf);
// callback may be NULL. Each call takes a new work buffer from ctx.
GGML_API enum ggml_opt_result ggml_opt_resume_g(struct ggml_context * ctx, struct ggml_opt_context * opt, struct ggml_tensor * f,
                                                struct ggml_cgraph * gf, struct ggml_cgraph * gb,
                                                ggml_opt_callback callback, void * callback_data);

// ---------------------------------------------------------------------------
// Quantize API (model quantizers)

// Quantizes src[start .. start+n) into dst at the place element start has in a
// row of type, returning the bytes written; hist (16 bins, added to, may be
// NULL) counts the codes of q4_0/q4_1/q5_0/q5_1/q8_0 only. For block types,
// start and n must be whole blocks (fatal otherwise). Types without an encoder
// (q8_1, q8_K, iq2_xxs, integers) write nothing and return 0. Stateless:
// threads may quantize disjoint chunks at once, each with its own hist.
GGML_API size_t ggml_quantize_chunk(enum ggml_type type, const float * src, void * dst, int start, int n, int64_t * hist);

// n floats as runs of k values, each run a row of blocks (k > 0, a multiple
// of 32 when n > k; fatal otherwise); returns (n / 32) * block bytes and adds
// the codes to hist when it is not NULL.
GGML_API size_t ggml_quantize_q4_0(const float * src, void * dst, int n, int k, int64_t * hist);
GGML_API size_t ggml_quantize_q4_1(const float * src, void * dst, int n, int k, int64_t * hist);
GGML_API size_t ggml_quantize_q5_0(const float * src, void * dst, int n, int k, int64_t * hist);
GGML_API size_t ggml_quantize_q5_1(const float * src, void * dst, int n, int k, int64_t * hist);
GGML_API size_t ggml_quantize_q8_0(const float * src, void * dst, int n, int k, int64_t * hist);

// The GGUF container builds on the records above.
#include "gguf.h"
