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

#define GGML_API extern "C" __attribute__((visibility("default")))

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
