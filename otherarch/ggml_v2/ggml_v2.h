#pragma once

// Second-generation tensor library: the element types of second-generation
// model files with their two block layouts, contexts that own memory pools,
// and tensors that double as graph nodes. It shares no state with the current
// tensor library: its context table, type tables and lookup tables are its own.
//
// Threading: a context is built by one thread at a time; ggml_v2_init and
// ggml_v2_free may be called from any thread. Broken invariants are fatal
// (GGML_V2_ASSERT). This header compiles as C and as C++.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define GGML_V2_API extern "C" __attribute__((visibility("default")))
#else
#define GGML_V2_API extern __attribute__((visibility("default")))
#endif

#define GGML_V2_MAX_DIMS     4
#define GGML_V2_MAX_OPT      4
#define GGML_V2_MAX_NAME     32
#define GGML_V2_MAX_CONTEXTS 64
#define GGML_V2_MEM_ALIGN    16

// Values per block of the quantized types.
#define QK4_0 32
#define QK4_1 32
#define QK4_2 16
#define QK4_3 16
#define QK5_0 32
#define QK5_1 32
#define QK8_0 32

// Pool bytes of one object header and of one tensor record: every tensor costs
// GGML_V2_OBJECT_SIZE + GGML_V2_TENSOR_SIZE (256) bytes of pool plus its data
// when the data are placed in the pool. Runtimes size their pools by these.
#define GGML_V2_OBJECT_SIZE 32
#define GGML_V2_TENSOR_SIZE 224

// Fatal check: prints "GGML_V2_ASSERT: file:line: condition" to stderr and
// aborts (no flush of stdout, no stack trace). Inside the library the file is
// the unit name "otherarch/ggml_v2"; elsewhere it is the including source.
#ifndef GGML_V2_ASSERT_FILE
#define GGML_V2_ASSERT_FILE __FILE__
#endif

#define GGML_V2_ASSERT(x)                                                      \
    do {                                                                       \
        if (!(x)) {                                                            \
            ggml_v2_assert_fail(GGML_V2_ASSERT_FILE, __LINE__, #x);            \
        }                                                                      \
    } while (0)

GGML_V2_API void ggml_v2_assert_fail(const char * file, int line, const char * cond) __attribute__((noreturn));

// ---------------------------------------------------------------------------
// Element types (codes are what the runtimes map their file codes onto)

enum ggml_v2_type {
    GGML_V2_TYPE_F32   = 0,
    GGML_V2_TYPE_F16   = 1,
    GGML_V2_TYPE_Q4_0  = 2,
    GGML_V2_TYPE_Q4_1  = 3,
    GGML_V2_TYPE_Q4_2  = 4,  // old layout only
    GGML_V2_TYPE_Q4_3  = 5,  // old layout only
    GGML_V2_TYPE_Q5_0  = 6,
    GGML_V2_TYPE_Q5_1  = 7,
    GGML_V2_TYPE_Q8_0  = 8,  // the same block in both layouts
    GGML_V2_TYPE_Q8_1  = 9,  // unshuffled layout only: dot-product partner
    GGML_V2_TYPE_I8    = 10,
    GGML_V2_TYPE_I16   = 11,
    GGML_V2_TYPE_I32   = 12,
    GGML_V2_TYPE_Q8_1B = 13, // old layout only: dot-product partner
    GGML_V2_TYPE_COUNT = 14,
};

// Type code of a whole model file (its weights' prevailing type).
enum ggml_v2_ftype {
    GGML_V2_FTYPE_UNKNOWN              = -1,
    GGML_V2_FTYPE_ALL_F32              = 0,
    GGML_V2_FTYPE_MOSTLY_F16           = 1,
    GGML_V2_FTYPE_MOSTLY_Q4_0          = 2,
    GGML_V2_FTYPE_MOSTLY_Q4_1          = 3,
    GGML_V2_FTYPE_MOSTLY_Q4_1_SOME_F16 = 4, // no single tensor type
    GGML_V2_FTYPE_MOSTLY_Q4_2          = 5,
    GGML_V2_FTYPE_MOSTLY_Q4_3          = 6,
    GGML_V2_FTYPE_MOSTLY_Q8_0          = 7,
    GGML_V2_FTYPE_MOSTLY_Q5_0          = 8,
    GGML_V2_FTYPE_MOSTLY_Q5_1          = 9,
};

// None of the type queries checks its argument: pass a code below 14.
GGML_V2_API int          ggml_v2_blck_size(enum ggml_v2_type type);   // values per block
GGML_V2_API size_t       ggml_v2_type_size(enum ggml_v2_type type);   // bytes per block
GGML_V2_API float        ggml_v2_type_sizef(enum ggml_v2_type type);  // bytes per value
GGML_V2_API const char * ggml_v2_type_name(enum ggml_v2_type type);   // static text
GGML_V2_API bool         ggml_v2_is_quantized(enum ggml_v2_type type);

// Tensor type of a file type code; a code outside the mapping (4 included) is fatal.
GGML_V2_API enum ggml_v2_type ggml_v2_ftype_to_ggml_v2_type(enum ggml_v2_ftype ftype);

// ---------------------------------------------------------------------------
// Half precision (IEEE binary16 storage word)

typedef uint16_t ggml_v2_fp16_t;

// The fp16 -> float direction reads this library's lookup table, which the
// first ggml_v2_init fills: convert only after a context has been created.
// The float -> fp16 direction rounds to nearest even and needs no table.
GGML_V2_API float          ggml_v2_fp16_to_fp32(ggml_v2_fp16_t h);
GGML_V2_API ggml_v2_fp16_t ggml_v2_fp32_to_fp16(float x);
GGML_V2_API void           ggml_v2_fp16_to_fp32_row(const ggml_v2_fp16_t * x, float * y, size_t n);
GGML_V2_API void           ggml_v2_fp32_to_fp16_row(const float * x, ggml_v2_fp16_t * y, size_t n);

// ---------------------------------------------------------------------------
// Block layout switch and row functions

// Which block layout the quantized data of the loaded model use: 0 (the value
// at load time) the old layout, any other value the unshuffled layout. Read at
// every call that touches quantized data; nothing caches it. Set by the loading
// thread before a load, only read while graphs are built and computed.
GGML_V2_API uint8_t quants_unshuffled;

// Stores the low byte of the argument in quants_unshuffled.
GGML_V2_API void SetQuantsUnshuffled(int unshuffled);
// The stored byte, 0 to 255.
GGML_V2_API int  GetQuantsUnshuffled(void);

typedef void (*ggml_v2_dequantize_row_q_t)(const void * x, float * y, int k);
typedef void (*ggml_v2_quantize_row_q_t)(const float * x, void * y, int k);
typedef void (*ggml_v2_vec_dot_q_t)(const int n, float * s, const void * x, const void * y);

// One row of a row-function table; an absent entry is null, an entirely null
// row has partner type 0.
typedef struct {
    ggml_v2_dequantize_row_q_t dequantize_row_q;         // block row -> k floats
    ggml_v2_quantize_row_q_t   quantize_row_q;           // fast form
    ggml_v2_quantize_row_q_t   quantize_row_q_reference; // reference form (quantize API)
    ggml_v2_quantize_row_q_t   quantize_row_q_dot;       // floats -> vec_dot_type blocks
    ggml_v2_vec_dot_q_t        vec_dot_q;                // block row . partner row
    enum ggml_v2_type          vec_dot_type;             // partner type of vec_dot_q
} ggml_v2_quantize_fns_t;

// The row of type in the table of the layout quants_unshuffled names now
// (unshuffled when non-zero, else old). The type is not checked.
GGML_V2_API ggml_v2_quantize_fns_t ggml_v2_select_quantize_fns(enum ggml_v2_type type);
// The row of type i in the unshuffled table whatever the switch says; i of 14
// or more is fatal. For outside users; the library itself never calls it.
GGML_V2_API ggml_v2_quantize_fns_t ggml_v2_internal_get_quantize_fn(size_t i);

// ---------------------------------------------------------------------------
// Ops (stored in a tensor's op field)

enum ggml_v2_op {
    GGML_V2_OP_NONE = 0,

    GGML_V2_OP_DUP,
    GGML_V2_OP_ADD,
    GGML_V2_OP_ADD1,
    GGML_V2_OP_ACC,
    GGML_V2_OP_SUB,
    GGML_V2_OP_MUL,
    GGML_V2_OP_DIV,
    GGML_V2_OP_SQR,
    GGML_V2_OP_SQRT,
    GGML_V2_OP_LOG,
    GGML_V2_OP_SUM,
    GGML_V2_OP_SUM_ROWS,
    GGML_V2_OP_MEAN,
    GGML_V2_OP_REPEAT,
    GGML_V2_OP_ABS,
    GGML_V2_OP_SGN,
    GGML_V2_OP_NEG,
    GGML_V2_OP_STEP,
    GGML_V2_OP_RELU,
    GGML_V2_OP_GELU,
    GGML_V2_OP_SILU,
    GGML_V2_OP_SILU_BACK,
    GGML_V2_OP_NORM,
    GGML_V2_OP_RMS_NORM,
    GGML_V2_OP_RMS_NORM_BACK,

    GGML_V2_OP_MUL_MAT,

    GGML_V2_OP_SCALE,
    GGML_V2_OP_SET,
    GGML_V2_OP_CPY,
    GGML_V2_OP_CONT,
    GGML_V2_OP_RESHAPE,
    GGML_V2_OP_VIEW,
    GGML_V2_OP_PERMUTE,
    GGML_V2_OP_TRANSPOSE,
    GGML_V2_OP_GET_ROWS,
    GGML_V2_OP_GET_ROWS_BACK,
    GGML_V2_OP_DIAG,
    GGML_V2_OP_DIAG_MASK_INF,
    GGML_V2_OP_DIAG_MASK_ZERO,
    GGML_V2_OP_SOFT_MAX,
    GGML_V2_OP_ROPE,
    GGML_V2_OP_ROPE_BACK,
    GGML_V2_OP_ALIBI,
    GGML_V2_OP_CONV_1D_1S,
    GGML_V2_OP_CONV_1D_2S,

    GGML_V2_OP_FLASH_ATTN,
    GGML_V2_OP_FLASH_FF,

    GGML_V2_OP_MAP_UNARY,
    GGML_V2_OP_MAP_BINARY,

    GGML_V2_OP_COUNT,
};

// ---------------------------------------------------------------------------
// Contexts and tensors

// Where a tensor's data live.
enum ggml_v2_backend {
    GGML_V2_BACKEND_CPU  = 0, // host memory
    GGML_V2_BACKEND_CUDA = 1, // data is a device pointer of a GPU unit
};

struct ggml_v2_object;
struct ggml_v2_context;

// The tensor record (224 bytes; all fields zero unless set by a constructor).
struct ggml_v2_tensor {
    enum ggml_v2_type    type;
    enum ggml_v2_backend backend;

    int     n_dims;
    int64_t ne[GGML_V2_MAX_DIMS]; // extents; 1 beyond n_dims
    size_t  nb[GGML_V2_MAX_DIMS]; // strides in bytes: nb[0] bytes per block,
                                  // nb[1] = nb[0] * (ne[0] / values per block),
                                  // nb[i] = nb[i-1] * ne[i-1]

    enum ggml_v2_op op;

    bool is_param;

    struct ggml_v2_tensor * grad;
    struct ggml_v2_tensor * src0;
    struct ggml_v2_tensor * src1;
    struct ggml_v2_tensor * opt[GGML_V2_MAX_OPT];

    // executor bookkeeping
    int     n_tasks;
    int     perf_runs;
    int64_t perf_cycles;
    int64_t perf_time_us;

    void * data;

    char name[GGML_V2_MAX_NAME];

    char padding[16]; // view bookkeeping of the op constructors
};

struct ggml_v2_init_params {
    size_t mem_size;   // pool bytes
    void * mem_buffer; // caller memory (16-byte aligned), or NULL to allocate
    bool   no_alloc;   // tensors created without explicit data get none
};

struct ggml_v2_scratch {
    size_t offs; // next free byte
    size_t size;
    void * data; // NULL: no scratch
};

// A context in the first free of the 64 slots, its pool the caller's memory or
// an allocation of mem_size rounded up to 16 bytes. NULL (no message) when all
// slots are taken. The first call of the process fills the half-precision
// tables and starts the GPU unit of the current block layout when a device is
// there. A failed pool allocation is fatal.
GGML_V2_API struct ggml_v2_context * ggml_v2_init(struct ggml_v2_init_params params);
// Releases the slot and the pool it allocated; every tensor of the context is
// gone. Device memory of uploaded tensors stays. A pointer that is no live
// context is ignored.
GGML_V2_API void ggml_v2_free(struct ggml_v2_context * ctx);

// Pool bytes in use: the end of the last object, 0 when empty.
GGML_V2_API size_t ggml_v2_used_mem(const struct ggml_v2_context * ctx);

// Installs a scratch buffer (data NULL turns it off) in which later tensors
// place their data; returns the offset of the scratch it replaces, 0 if none.
// The caller owns the buffer and keeps it alive while its tensors are used.
GGML_V2_API size_t ggml_v2_set_scratch(struct ggml_v2_context * ctx, struct ggml_v2_scratch scratch);
// Sets the active scratch aside (scratch off) / puts it back.
GGML_V2_API void ggml_v2_scratch_save(struct ggml_v2_context * ctx);
GGML_V2_API void ggml_v2_scratch_load(struct ggml_v2_context * ctx);

// A tensor record in ctx's pool with data at data when given, else in the
// active scratch, else in the pool right after the record (none with
// no_alloc). NULL after a message on stdout when the scratch or the pool is
// full; the context is then unchanged. Pool data are not cleared.
GGML_V2_API struct ggml_v2_tensor * ggml_v2_new_tensor_impl(struct ggml_v2_context * ctx, enum ggml_v2_type type,
                                                            int n_dims, const int64_t * ne, void * data);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_new_tensor(struct ggml_v2_context * ctx, enum ggml_v2_type type,
                                                       int n_dims, const int64_t * ne);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_new_tensor_1d(struct ggml_v2_context * ctx, enum ggml_v2_type type,
                                                          int64_t ne0);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_new_tensor_2d(struct ggml_v2_context * ctx, enum ggml_v2_type type,
                                                          int64_t ne0, int64_t ne1);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_new_tensor_3d(struct ggml_v2_context * ctx, enum ggml_v2_type type,
                                                          int64_t ne0, int64_t ne1, int64_t ne2);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_new_tensor_4d(struct ggml_v2_context * ctx, enum ggml_v2_type type,
                                                          int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3);

// One-element tensors whose data never go to a scratch buffer, set to value.
GGML_V2_API struct ggml_v2_tensor * ggml_v2_new_i32(struct ggml_v2_context * ctx, int32_t value);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_new_f32(struct ggml_v2_context * ctx, float value);

// A new tensor of src's type and shape with data of its own (nothing copied).
GGML_V2_API struct ggml_v2_tensor * ggml_v2_dup_tensor(struct ggml_v2_context * ctx, const struct ggml_v2_tensor * src);
// A new header of src's type, shape and strides on src's data (op NONE, no
// sources, empty name); NULL when the pool is full.
GGML_V2_API struct ggml_v2_tensor * ggml_v2_view_tensor(struct ggml_v2_context * ctx, const struct ggml_v2_tensor * src);

GGML_V2_API int64_t ggml_v2_nelements(const struct ggml_v2_tensor * tensor);
GGML_V2_API int     ggml_v2_nrows(const struct ggml_v2_tensor * tensor);  // ne[1]*ne[2]*ne[3] in 32 bits
GGML_V2_API size_t  ggml_v2_nbytes(const struct ggml_v2_tensor * tensor); // elements * bytes / values per block
GGML_V2_API size_t  ggml_v2_element_size(const struct ggml_v2_tensor * tensor);
GGML_V2_API bool    ggml_v2_is_contiguous(const struct ggml_v2_tensor * tensor);

// Whole-tensor setters: every element of every row (the row start from nb[1],
// the elements packed). Quantized types are fatal.
GGML_V2_API struct ggml_v2_tensor * ggml_v2_set_zero(struct ggml_v2_tensor * tensor);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_set_i32(struct ggml_v2_tensor * tensor, int32_t value);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_set_f32(struct ggml_v2_tensor * tensor, float value);

// Single elements by flat index i (0 <= i < ggml_v2_nelements), the element
// i * nb[0] bytes after data. nb[0] must be the element size of the type, and
// quantized types are fatal. Integers from floats truncate toward zero.
GGML_V2_API int32_t ggml_v2_get_i32_1d(const struct ggml_v2_tensor * tensor, int i);
GGML_V2_API void    ggml_v2_set_i32_1d(const struct ggml_v2_tensor * tensor, int i, int32_t value);
GGML_V2_API float   ggml_v2_get_f32_1d(const struct ggml_v2_tensor * tensor, int i);
GGML_V2_API void    ggml_v2_set_f32_1d(const struct ggml_v2_tensor * tensor, int i, float value);

GGML_V2_API void *  ggml_v2_get_data(const struct ggml_v2_tensor * tensor);
GGML_V2_API float * ggml_v2_get_data_f32(const struct ggml_v2_tensor * tensor); // whatever the type

// The tensor's own name array (valid as long as the tensor).
GGML_V2_API char * ggml_v2_get_name(const struct ggml_v2_tensor * tensor);
// Copies at most 31 characters of name; a longer text is cut.
GGML_V2_API void   ggml_v2_set_name(struct ggml_v2_tensor * tensor, const char * name);

// Object listing on stdout.
GGML_V2_API void ggml_v2_print_object(const struct ggml_v2_object * obj);
GGML_V2_API void ggml_v2_print_objects(const struct ggml_v2_context * ctx);

// ---------------------------------------------------------------------------
// Clocks (monotonic; no start point needed) and build features

GGML_V2_API void    ggml_v2_time_init(void); // does nothing
GGML_V2_API int64_t ggml_v2_time_ms(void);
GGML_V2_API int64_t ggml_v2_time_us(void);
GGML_V2_API int64_t ggml_v2_cycles(void);        // processor time of the process, clock() units
GGML_V2_API int64_t ggml_v2_cycles_per_ms(void); // 1000

// Fixed properties of the build, not detected at run time.
GGML_V2_API int ggml_v2_cpu_has_avx(void);
GGML_V2_API int ggml_v2_cpu_has_avx2(void);
GGML_V2_API int ggml_v2_cpu_has_avx512(void);
GGML_V2_API int ggml_v2_cpu_has_avx512_vbmi(void);
GGML_V2_API int ggml_v2_cpu_has_avx512_vnni(void);
GGML_V2_API int ggml_v2_cpu_has_fma(void);
GGML_V2_API int ggml_v2_cpu_has_neon(void);
GGML_V2_API int ggml_v2_cpu_has_arm_fma(void);
GGML_V2_API int ggml_v2_cpu_has_f16c(void);
GGML_V2_API int ggml_v2_cpu_has_fp16_va(void);
GGML_V2_API int ggml_v2_cpu_has_wasm_simd(void);
GGML_V2_API int ggml_v2_cpu_has_blas(void);
GGML_V2_API int ggml_v2_cpu_has_cublas(void);
GGML_V2_API int ggml_v2_cpu_has_clblast(void);
GGML_V2_API int ggml_v2_cpu_has_gpublas(void);
GGML_V2_API int ggml_v2_cpu_has_sse3(void);
GGML_V2_API int ggml_v2_cpu_has_vsx(void);

// ---------------------------------------------------------------------------
// Op constructors
//
// Each records one op in a new tensor of ctx and computes nothing: the result's
// data are written when a graph holding it is computed. Plain forms give a
// tensor with data of its own, _inplace forms a view of the first operand
// (both forward to the _impl form with its final flag). A result gets a
// gradient tensor when an operand has one and the op differentiates. Shape
// and type mismatches are fatal. When ctx has no room left the creation's
// message is printed and the constructor returns NULL; a NULL operand gives
// NULL, so an evaluator can test only the tensors it keeps.

GGML_V2_API struct ggml_v2_tensor * ggml_v2_dup_impl(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, bool inplace);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_dup(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_dup_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);

// Binary element-wise ops of two tensors of the same shape (add1 and scale: b a scalar).
#define GGML_V2_DECLARE_BINARY_OP(name)                                                                              \
    GGML_V2_API struct ggml_v2_tensor * ggml_v2_##name##_impl(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, \
                                                              struct ggml_v2_tensor * b, bool inplace);              \
    GGML_V2_API struct ggml_v2_tensor * ggml_v2_##name(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,      \
                                                       struct ggml_v2_tensor * b);                                   \
    GGML_V2_API struct ggml_v2_tensor * ggml_v2_##name##_inplace(struct ggml_v2_context * ctx,                       \
                                                                 struct ggml_v2_tensor * a, struct ggml_v2_tensor * b);
GGML_V2_DECLARE_BINARY_OP(add)
GGML_V2_DECLARE_BINARY_OP(add1)
GGML_V2_DECLARE_BINARY_OP(sub)
GGML_V2_DECLARE_BINARY_OP(mul)
GGML_V2_DECLARE_BINARY_OP(div)
GGML_V2_DECLARE_BINARY_OP(scale)
#undef GGML_V2_DECLARE_BINARY_OP

// Unary element-wise ops and the row normalisations.
#define GGML_V2_DECLARE_UNARY_OP(name)                                                                               \
    GGML_V2_API struct ggml_v2_tensor * ggml_v2_##name##_impl(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, \
                                                              bool inplace);                                         \
    GGML_V2_API struct ggml_v2_tensor * ggml_v2_##name(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);     \
    GGML_V2_API struct ggml_v2_tensor * ggml_v2_##name##_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
GGML_V2_DECLARE_UNARY_OP(sqr)
GGML_V2_DECLARE_UNARY_OP(sqrt)
GGML_V2_DECLARE_UNARY_OP(log)
GGML_V2_DECLARE_UNARY_OP(abs)
GGML_V2_DECLARE_UNARY_OP(sgn)
GGML_V2_DECLARE_UNARY_OP(neg)
GGML_V2_DECLARE_UNARY_OP(step)
GGML_V2_DECLARE_UNARY_OP(relu)
GGML_V2_DECLARE_UNARY_OP(gelu)
GGML_V2_DECLARE_UNARY_OP(silu)
GGML_V2_DECLARE_UNARY_OP(norm)     // mean 0, variance 1 per row
GGML_V2_DECLARE_UNARY_OP(rms_norm) // root mean square 1 per row
GGML_V2_DECLARE_UNARY_OP(cont)     // packed copy
#undef GGML_V2_DECLARE_UNARY_OP

// Reductions: the sum of all elements (one element), of each row (ne[0] = 1),
// the mean of each row (f32 whatever a's type).
GGML_V2_API struct ggml_v2_tensor * ggml_v2_sum(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_sum_rows(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_mean(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);

// a tiled to b's shape; a itself when the shapes agree and a has no gradient.
GGML_V2_API struct ggml_v2_tensor * ggml_v2_repeat(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, struct ggml_v2_tensor * b);

// Backward forms: a the forward input, b the incoming gradient.
GGML_V2_API struct ggml_v2_tensor * ggml_v2_silu_back(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, struct ggml_v2_tensor * b);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_rms_norm_back(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, struct ggml_v2_tensor * b);

// f32 {a.ne[1], b.ne[1], a.ne[2], b.ne[3]}: element (i, j) is row i of a times row j of b.
GGML_V2_API struct ggml_v2_tensor * ggml_v2_mul_mat(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, struct ggml_v2_tensor * b);

// Marks a tensor as a root of differentiation and gives it a gradient tensor.
GGML_V2_API void ggml_v2_set_param(struct ggml_v2_context * ctx, struct ggml_v2_tensor * tensor);

// Region writes: b added to (acc) or written over (set) the region of a that
// the byte strides nb1..nb3 and the byte offset describe; the caller keeps the
// region inside a. Strides and offset are recorded in 32 bits.
GGML_V2_API struct ggml_v2_tensor * ggml_v2_acc_impl(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, struct ggml_v2_tensor * b,
                                                     size_t nb1, size_t nb2, size_t nb3, size_t offset, bool inplace);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_acc(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, struct ggml_v2_tensor * b,
                                                size_t nb1, size_t nb2, size_t nb3, size_t offset);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_acc_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, struct ggml_v2_tensor * b,
                                                        size_t nb1, size_t nb2, size_t nb3, size_t offset);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_set_impl(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, struct ggml_v2_tensor * b,
                                                     size_t nb1, size_t nb2, size_t nb3, size_t offset, bool inplace);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_set(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, struct ggml_v2_tensor * b,
                                                size_t nb1, size_t nb2, size_t nb3, size_t offset);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_set_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, struct ggml_v2_tensor * b,
                                                        size_t nb1, size_t nb2, size_t nb3, size_t offset);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_set_1d(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, struct ggml_v2_tensor * b, size_t offset);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_set_1d_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, struct ggml_v2_tensor * b,
                                                           size_t offset);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_set_2d(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, struct ggml_v2_tensor * b,
                                                   size_t nb1, size_t offset);
// Records exactly what ggml_v2_set_2d records (a new result, not a view).
GGML_V2_API struct ggml_v2_tensor * ggml_v2_set_2d_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, struct ggml_v2_tensor * b,
                                                           size_t nb1, size_t offset);

// a's values converted into b's memory; the result is a view of b in both forms.
GGML_V2_API struct ggml_v2_tensor * ggml_v2_cpy_impl(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, struct ggml_v2_tensor * b, bool inplace);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_cpy(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, struct ggml_v2_tensor * b);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_cpy_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, struct ggml_v2_tensor * b);

// New headers on a's data (nothing copied, nothing allocated). Reshapes need
// contiguous tensors; views and permutations are not checked against a's size.
GGML_V2_API struct ggml_v2_tensor * ggml_v2_reshape(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, struct ggml_v2_tensor * b);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_reshape_1d(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, int64_t ne0);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_reshape_2d(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, int64_t ne0, int64_t ne1);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_reshape_3d(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, int64_t ne0, int64_t ne1,
                                                       int64_t ne2);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_reshape_4d(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, int64_t ne0, int64_t ne1,
                                                       int64_t ne2, int64_t ne3);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_view_1d(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, int64_t ne0, size_t offset);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_view_2d(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, int64_t ne0, int64_t ne1,
                                                    size_t nb1, size_t offset);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_view_3d(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, int64_t ne0, int64_t ne1,
                                                    int64_t ne2, size_t nb1, size_t nb2, size_t offset);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_view_4d(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, int64_t ne0, int64_t ne1,
                                                    int64_t ne2, int64_t ne3, size_t nb1, size_t nb2, size_t nb3, size_t offset);
// Axis K of a becomes axis axisK of the result.
GGML_V2_API struct ggml_v2_tensor * ggml_v2_permute(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, int axis0, int axis1, int axis2,
                                                    int axis3);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_transpose(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);

// Rows of the matrix a picked by the i32 vector b (f32 {a.ne[0], b.ne[0]}).
GGML_V2_API struct ggml_v2_tensor * ggml_v2_get_rows(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, struct ggml_v2_tensor * b);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_get_rows_back(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, struct ggml_v2_tensor * b,
                                                          struct ggml_v2_tensor * c);
// The vector a (ne[1] = 1) spread onto the diagonal of a square.
GGML_V2_API struct ggml_v2_tensor * ggml_v2_diag(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);

// Causal masks past n_past (minus infinity or zero) and the row soft-max.
GGML_V2_API struct ggml_v2_tensor * ggml_v2_diag_mask_inf_impl(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, int n_past, bool inplace);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_diag_mask_inf(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, int n_past);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_diag_mask_inf_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, int n_past);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_diag_mask_zero_impl(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, int n_past, bool inplace);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_diag_mask_zero(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, int n_past);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_diag_mask_zero_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, int n_past);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_soft_max_impl(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, bool inplace);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_soft_max(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_soft_max_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);

// Position encodings; ALiBi always works in place.
GGML_V2_API struct ggml_v2_tensor * ggml_v2_rope_impl(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, int n_past, int n_dims, int mode,
                                                      bool inplace);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_rope(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, int n_past, int n_dims, int mode);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_rope_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, int n_past, int n_dims, int mode);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_rope_back(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, int n_past, int n_dims, int mode);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_alibi(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, int n_past, int n_head);

// One-dimensional convolutions of the signal b with the kernel a (stride 1, 2).
GGML_V2_API struct ggml_v2_tensor * ggml_v2_conv_1d_1s(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, struct ggml_v2_tensor * b);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_conv_1d_2s(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, struct ggml_v2_tensor * b);

// Fused attention softmax(k q) v (causally masked when asked) and feed-forward.
GGML_V2_API struct ggml_v2_tensor * ggml_v2_flash_attn(struct ggml_v2_context * ctx, struct ggml_v2_tensor * q, struct ggml_v2_tensor * k,
                                                       struct ggml_v2_tensor * v, bool masked);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_flash_ff(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, struct ggml_v2_tensor * b0,
                                                     struct ggml_v2_tensor * b1, struct ggml_v2_tensor * c0, struct ggml_v2_tensor * c1);

// Caller functions over one row of n floats. The function's address is kept
// in a small tensor of ctx (in the scratch buffer when one is installed).
typedef void (*ggml_v2_map_unary_fn)(int n, float * dst, float * src);
typedef void (*ggml_v2_map_binary_fn)(int n, float * dst, float * src0, float * src1);

GGML_V2_API struct ggml_v2_tensor * ggml_v2_map_unary_impl_f32(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, ggml_v2_map_unary_fn fun,
                                                               bool inplace);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_map_unary_f32(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, ggml_v2_map_unary_fn fun);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_map_unary_inplace_f32(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, ggml_v2_map_unary_fn fun);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_map_binary_impl_f32(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, struct ggml_v2_tensor * b,
                                                                ggml_v2_map_binary_fn fun, bool inplace);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_map_binary_f32(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, struct ggml_v2_tensor * b,
                                                           ggml_v2_map_binary_fn fun);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_map_binary_inplace_f32(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                                   struct ggml_v2_tensor * b, ggml_v2_map_binary_fn fun);

// ---------------------------------------------------------------------------
// Graphs and their computation

#define GGML_V2_MAX_NODES         4096
#define GGML_V2_DEFAULT_N_THREADS 4

// The tensors to compute for some results, every source before its users.
// About 100 KB: owners keep it in static or heap memory rather than on a
// thread's stack.
struct ggml_v2_cgraph {
    int n_nodes;
    int n_leafs;
    int n_threads;

    size_t                  work_size; // bytes of work (set by the executor)
    struct ggml_v2_tensor * work;      // the executor's work tensor, or NULL

    struct ggml_v2_tensor * nodes[GGML_V2_MAX_NODES]; // tensors with an op or a gradient
    struct ggml_v2_tensor * grads[GGML_V2_MAX_NODES]; // each node's gradient when it was added
    struct ggml_v2_tensor * leafs[GGML_V2_MAX_NODES]; // inputs

    int     perf_runs;
    int64_t perf_cycles;
    int64_t perf_time_us;
};

// Adds tensor and every source reachable from it that the graph lacks (a NULL
// tensor adds nothing). More than GGML_V2_MAX_NODES nodes or leafs is fatal.
GGML_V2_API void ggml_v2_build_forward_expand(struct ggml_v2_cgraph * cgraph, struct ggml_v2_tensor * tensor);
// A zeroed graph with GGML_V2_DEFAULT_N_THREADS threads, expanded with tensor.
GGML_V2_API struct ggml_v2_cgraph ggml_v2_build_forward(struct ggml_v2_tensor * tensor);

// The graph that computes, after gf, the gradients of gf's parameters: the
// nodes of gf (a copy taken at the call) expanded with each parameter's
// gradient expression. Each node's gradient rule rewrites the grad fields of
// gf's tensors; with keep, every gradient of gf is first replaced by a fresh
// tensor (also in gf's grads) and the accumulations are made in place. A node
// on a gradient path whose op has no rule is fatal; gf must have nodes.
// Two rules settle cases of their own: the scalar of an ADD1 node of several
// rows receives the sum of the row means of the gradient (the single-row rule
// for each row); a SET node whose first operand alone has a gradient cuts the
// region out of that gradient with the second operand's extents.
GGML_V2_API struct ggml_v2_cgraph ggml_v2_build_backward(struct ggml_v2_context * ctx, struct ggml_v2_cgraph * gf, bool keep);

// ---------------------------------------------------------------------------
// Optimiser

#define GGML_V2_MAX_PARAMS 256

enum ggml_v2_opt_type {
    GGML_V2_OPT_ADAM  = 0,
    GGML_V2_OPT_LBFGS = 1,
};

enum ggml_v2_linesearch {
    GGML_V2_LINESEARCH_ARMIJO       = 0,
    GGML_V2_LINESEARCH_WOLFE        = 1,
    GGML_V2_LINESEARCH_STRONG_WOLFE = 2, // accepts on the same condition as WOLFE
};

enum ggml_v2_opt_result {
    GGML_V2_OPT_OK            = 0, // a convergence test passed
    GGML_V2_OPT_NOT_CONVERGED = 1, // iteration limit reached
    GGML_V2_OPT_NO_CONTEXT    = 2, // no context, or no room in it for the working vectors
    GGML_V2_OPT_BAD_WOLFE     = 3, // curvature factor not in (decrease factor, 1)

    GGML_V2_LINESEARCH_NOT_DESCENT    = -128,
    GGML_V2_LINESEARCH_STEP_TOO_SMALL = -127,
    GGML_V2_LINESEARCH_STEP_TOO_LARGE = -126,
    GGML_V2_LINESEARCH_TOO_MANY_STEPS = -125,
    GGML_V2_LINESEARCH_BAD_STEP       = -124, // step not positive
};

struct ggml_v2_opt_params {
    int32_t type; // ggml_v2_opt_type

    int32_t n_threads;

    // stop when the loss changed by less than delta_tolerance (relative) over
    // the last delta_window iterations; 0 or less: off
    int32_t delta_window;
    float   delta_tolerance;

    // stop after this many iterations without a new best loss; 0 or less: off
    int32_t no_improvement_limit;

    bool print_forward;  // listing on stdout and "opt-forward.dot"
    bool print_backward; // listing on stdout and "opt-backward.dot"

    struct {
        int32_t n_iter;
        float   alpha;       // learning rate
        float   beta1;
        float   beta2;
        float   epsilon;     // added to the root of the second moment
        float   f_tolerance; // relative loss change, divided by |loss|
        float   g_tolerance; // carried, not read
    } adam;

    struct {
        int32_t m;      // correction pairs kept, at least 1
        int32_t n_iter; // 0: no limit
        int32_t max_line_search_steps;
        float   g_tolerance; // gradient norm over parameter norm
        float   decrease_factor;
        float   curvature_factor;
        float   min_step;
        float   max_step;
        int32_t line_search; // ggml_v2_linesearch
    } lbfgs;
};

// The defaults of method type (0 or 1); the other method's fields are 0.
GGML_V2_API struct ggml_v2_opt_params ggml_v2_opt_default_params(int type);

// Minimises the scalar f over the tensors of its graph marked with
// ggml_v2_set_param (at most GGML_V2_MAX_PARAMS), which hold the last point
// written on return. The backward graph keeps its gradients apart; the
// working vectors stay in ctx (NULL: a 16 MiB context made and freed here).
// Returns a ggml_v2_opt_result; a type other than 0 or 1 runs nothing and
// gives GGML_V2_OPT_OK. Adam's relative-change test divides by |loss| (a zero
// loss passes only when it did not change). The print flags print the graphs
// and write the dot files into the current directory.
GGML_V2_API int ggml_v2_opt(struct ggml_v2_context * ctx, struct ggml_v2_opt_params params, struct ggml_v2_tensor * f);

// Computes every node in list order on the calling thread and n_threads - 1
// worker threads started and joined within the call. The work tensor is made
// in ctx (its scratch buffer when one is installed) at the first call and
// reused after. Returns false, computing nothing, when the work tensor cannot
// be made (the context's message is printed); true otherwise. Broken
// invariants (a reused work tensor too small, unsupported operand types) are
// fatal.
GGML_V2_API bool ggml_v2_graph_compute(struct ggml_v2_context * ctx, struct ggml_v2_cgraph * cgraph);

// Zeroes the gradient tensors recorded for the nodes.
GGML_V2_API void ggml_v2_graph_reset(struct ggml_v2_cgraph * cgraph);

// The nodes and leafs with their shapes and counters, on stdout.
GGML_V2_API void ggml_v2_graph_print(const struct ggml_v2_cgraph * cgraph);

// Writes gb as a Graphviz file at filename (gf, which may be NULL, names the
// forward part) and prints how to render it; nothing is run. A file that
// cannot be opened is reported on stderr ("ggml_v2_graph_dump_dot: failed to
// open <path>: <reason>") and nothing else happens.
GGML_V2_API void ggml_v2_graph_dump_dot(const struct ggml_v2_cgraph * gb, const struct ggml_v2_cgraph * gf, const char * filename);
