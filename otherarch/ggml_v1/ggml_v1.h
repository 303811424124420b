#pragma once

// First-generation tensor library: the element types of the oldest GPT-J and
// GPT-2 model files, contexts that own memory pools, tensors that double as
// graph nodes, the op constructors that record those nodes, and graphs built
// from them. It shares no state with the other tensor-library generations: its
// context table, type and op tables and lookup tables are its own.
//
// Threading: a context is built by one thread at a time; ggml_v1_init and
// ggml_v1_free may be called from any thread. Broken invariants are fatal
// (GGML_V1_ASSERT). This header compiles as C and as C++.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define GGML_V1_API extern "C" __attribute__((visibility("default")))
#else
#define GGML_V1_API extern __attribute__((visibility("default")))
#endif

#define GGML_V1_MAX_DIMS     4
#define GGML_V1_MAX_NODES    4096 // per graph, separately for nodes and for leafs
#define GGML_V1_MAX_PARAMS   16
#define GGML_V1_MAX_CONTEXTS 64
#define GGML_V1_MAX_OPT      4
#define GGML_V1_MEM_ALIGN    16

// Pool bytes of one object header and of one tensor record: every tensor costs
// GGML_V1_OBJECT_SIZE + GGML_V1_TENSOR_SIZE (192) bytes of pool plus its data,
// rounded up to 16, when the data are placed in the pool.
#define GGML_V1_OBJECT_SIZE 32
#define GGML_V1_TENSOR_SIZE 160

// Fatal check: prints "GGML_V1_ASSERT: file:line: condition" to stderr and
// aborts (no flush of stdout, no stack trace). Inside the library the file is
// the unit name "otherarch/ggml_v1"; elsewhere it is the including source.
#ifndef GGML_V1_ASSERT_FILE
#define GGML_V1_ASSERT_FILE __FILE__
#endif

#define GGML_V1_ASSERT(x)                                                      \
    do {                                                                       \
        if (!(x)) {                                                            \
            ggml_v1_assert_fail(GGML_V1_ASSERT_FILE, __LINE__, #x);            \
        }                                                                      \
    } while (0)

GGML_V1_API void ggml_v1_assert_fail(const char * file, int line, const char * cond) __attribute__((noreturn));

// ---------------------------------------------------------------------------
// Element types (codes are what the runtimes map their file codes onto)

enum ggml_v1_type {
    GGML_V1_TYPE_Q4_0  = 0, // 32 values in 20 bytes, row-split layout
    GGML_V1_TYPE_Q4_1  = 1, // 32 values in 24 bytes, row-split layout
    GGML_V1_TYPE_I8    = 2,
    GGML_V1_TYPE_I16   = 3,
    GGML_V1_TYPE_I32   = 4,
    GGML_V1_TYPE_F16   = 5,
    GGML_V1_TYPE_F32   = 6,
    GGML_V1_TYPE_COUNT = 7,
};

// None of the type queries checks its argument: pass a code below 7.
GGML_V1_API int    ggml_v1_blck_size(enum ggml_v1_type type);  // values per block
GGML_V1_API size_t ggml_v1_type_size(enum ggml_v1_type type);  // bytes per block
GGML_V1_API float  ggml_v1_type_sizef(enum ggml_v1_type type); // bytes per value

// ---------------------------------------------------------------------------
// Half precision (IEEE binary16 storage word)

typedef uint16_t ggml_v1_fp16_t;

// The fp16 -> float direction reads this library's lookup table, which the
// first ggml_v1_init fills (0 for every input before that). The float -> fp16
// direction rounds to nearest even and needs no table.
GGML_V1_API float          ggml_v1_fp16_to_fp32(ggml_v1_fp16_t h);
GGML_V1_API ggml_v1_fp16_t ggml_v1_fp32_to_fp16(float x);

// ---------------------------------------------------------------------------
// Ops (stored in a tensor's op field)

enum ggml_v1_op {
    GGML_V1_OP_NONE = 0,

    GGML_V1_OP_DUP,
    GGML_V1_OP_ADD,
    GGML_V1_OP_SUB,
    GGML_V1_OP_MUL,
    GGML_V1_OP_DIV,
    GGML_V1_OP_SQR,
    GGML_V1_OP_SQRT,
    GGML_V1_OP_SUM,
    GGML_V1_OP_MEAN,
    GGML_V1_OP_REPEAT,
    GGML_V1_OP_ABS,
    GGML_V1_OP_SGN,
    GGML_V1_OP_NEG,
    GGML_V1_OP_STEP,
    GGML_V1_OP_RELU,
    GGML_V1_OP_GELU,
    GGML_V1_OP_NORM,

    GGML_V1_OP_MUL_MAT,

    GGML_V1_OP_SCALE,
    GGML_V1_OP_CPY,
    GGML_V1_OP_RESHAPE,
    GGML_V1_OP_VIEW,
    GGML_V1_OP_PERMUTE,
    GGML_V1_OP_TRANSPOSE,
    GGML_V1_OP_GET_ROWS,
    GGML_V1_OP_DIAG_MASK_INF,
    GGML_V1_OP_SOFT_MAX,
    GGML_V1_OP_ROPE,
    GGML_V1_OP_CONV_1D_1S,
    GGML_V1_OP_CONV_1D_2S,

    GGML_V1_OP_FLASH_ATTN,
    GGML_V1_OP_FLASH_FF,

    GGML_V1_OP_COUNT,
};

// ---------------------------------------------------------------------------
// Contexts and tensors

struct ggml_v1_object;
struct ggml_v1_context;

// The tensor record (160 bytes; all fields zero unless set by a constructor).
struct ggml_v1_tensor {
    enum ggml_v1_type type;

    int     n_dims;
    int32_t ne[GGML_V1_MAX_DIMS]; // extents; 1 beyond n_dims
    size_t  nb[GGML_V1_MAX_DIMS]; // strides in bytes: nb[0] bytes per block,
                                  // nb[1] = nb[0] * (ne[0] / values per block),
                                  // nb[i] = nb[i-1] * ne[i-1] when dense

    enum ggml_v1_op op;

    bool is_param;

    struct ggml_v1_tensor * grad;
    struct ggml_v1_tensor * src0;
    struct ggml_v1_tensor * src1;
    struct ggml_v1_tensor * opt[GGML_V1_MAX_OPT];

    // executor bookkeeping
    int     n_tasks;
    int     perf_runs;
    int64_t perf_cycles;
    int64_t perf_time_us;

    void * data;

    char padding[8];
};

struct ggml_v1_init_params {
    size_t mem_size;   // pool bytes
    void * mem_buffer; // caller memory, used as it is, or NULL to allocate
};

struct ggml_v1_scratch {
    size_t offs; // next free byte
    size_t size;
    void * data; // NULL: no scratch
};

// A context in the first free of the 64 slots, its pool the caller's memory or
// a fresh allocation of mem_size bytes (large pools commit their pages at first
// touch). NULL, without a message, when all slots are taken or the pool cannot
// be allocated; the slot is then free again. The first call of the process
// fills the half-precision, GELU and exp tables.
GGML_V1_API struct ggml_v1_context * ggml_v1_init(struct ggml_v1_init_params params);
// Releases the slot and the pool it allocated; every tensor of the context is
// gone. A pointer that is no live context is ignored.
GGML_V1_API void ggml_v1_free(struct ggml_v1_context * ctx);

// Pool bytes in use: the end of the last object, 0 when empty.
GGML_V1_API size_t ggml_v1_used_mem(const struct ggml_v1_context * ctx);

// Installs the descriptor as it is (data NULL turns the scratch off); later
// tensors without data of their own place their data there. Returns the offset
// of the scratch it replaces, 0 when none was active. The caller owns the
// buffer and keeps it alive while its tensors are used.
GGML_V1_API size_t ggml_v1_set_scratch(struct ggml_v1_context * ctx, struct ggml_v1_scratch scratch);

// Object listing on stdout.
GGML_V1_API void ggml_v1_print_object(const struct ggml_v1_object * obj);
GGML_V1_API void ggml_v1_print_objects(const struct ggml_v1_context * ctx);

// A tensor record in ctx's pool with data at data when given, else in the
// active scratch, else in the pool right after the record; dense strides. NULL
// after a message on stdout when the scratch or the pool is full (or the shape
// has no representable size); the context is then unchanged. Data are not
// cleared. A type code of 7 or more or n_dims outside 1..4 is fatal.
GGML_V1_API struct ggml_v1_tensor * ggml_v1_new_tensor_impl(struct ggml_v1_context * ctx, enum ggml_v1_type type,
                                                            int n_dims, const int32_t * ne, void * data);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_new_tensor(struct ggml_v1_context * ctx, enum ggml_v1_type type,
                                                       int n_dims, const int32_t * ne);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_new_tensor_1d(struct ggml_v1_context * ctx, enum ggml_v1_type type,
                                                          int32_t ne0);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_new_tensor_2d(struct ggml_v1_context * ctx, enum ggml_v1_type type,
                                                          int32_t ne0, int32_t ne1);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_new_tensor_3d(struct ggml_v1_context * ctx, enum ggml_v1_type type,
                                                          int32_t ne0, int32_t ne1, int32_t ne2);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_new_tensor_4d(struct ggml_v1_context * ctx, enum ggml_v1_type type,
                                                          int32_t ne0, int32_t ne1, int32_t ne2, int32_t ne3);

// One-element tensors whose data always go to the pool, whatever scratch is
// active, set to value. NULL when the pool is full.
GGML_V1_API struct ggml_v1_tensor * ggml_v1_new_i32(struct ggml_v1_context * ctx, int32_t value);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_new_f32(struct ggml_v1_context * ctx, float value);

// A new tensor of src's type and shape with data of its own (in the scratch
// when one is active; nothing copied). NULL when it does not fit.
GGML_V1_API struct ggml_v1_tensor * ggml_v1_dup_tensor(struct ggml_v1_context * ctx, const struct ggml_v1_tensor * src);
// A new record of src's type and shape on src's data, with dense strides (not
// src's). NULL when the pool is full.
GGML_V1_API struct ggml_v1_tensor * ggml_v1_view_tensor(struct ggml_v1_context * ctx, const struct ggml_v1_tensor * src);

GGML_V1_API int    ggml_v1_nelements(const struct ggml_v1_tensor * tensor); // ne[0]*ne[1]*ne[2]*ne[3] in 32 bits
GGML_V1_API int    ggml_v1_nrows(const struct ggml_v1_tensor * tensor);     // ne[1]*ne[2]*ne[3] in 32 bits
GGML_V1_API size_t ggml_v1_nbytes(const struct ggml_v1_tensor * tensor);    // elements * bytes / values per block
GGML_V1_API size_t ggml_v1_element_size(const struct ggml_v1_tensor * tensor);

// Whole-tensor setters: every element of every row (row r at r * nb[1], the
// elements packed); they return the tensor. The 4-bit types are fatal.
GGML_V1_API struct ggml_v1_tensor * ggml_v1_set_zero(struct ggml_v1_tensor * tensor); // nbytes zero bytes
GGML_V1_API struct ggml_v1_tensor * ggml_v1_set_i32(struct ggml_v1_tensor * tensor, int32_t value);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_set_f32(struct ggml_v1_tensor * tensor, float value);

// Single elements by flat index i (0 <= i < ggml_v1_nelements), the element
// i * nb[0] bytes after data. nb[0] must be the element size of the type, and
// the 4-bit types are fatal. Integers from floats truncate toward zero.
GGML_V1_API int32_t ggml_v1_get_i32_1d(const struct ggml_v1_tensor * tensor, int i);
GGML_V1_API void    ggml_v1_set_i32_1d(const struct ggml_v1_tensor * tensor, int i, int32_t value);
GGML_V1_API float   ggml_v1_get_f32_1d(const struct ggml_v1_tensor * tensor, int i);
GGML_V1_API void    ggml_v1_set_f32_1d(const struct ggml_v1_tensor * tensor, int i, float value);

GGML_V1_API void *  ggml_v1_get_data(const struct ggml_v1_tensor * tensor);
GGML_V1_API float * ggml_v1_get_data_f32(const struct ggml_v1_tensor * tensor); // whatever the type

// ---------------------------------------------------------------------------
// Op constructors
//
// Each records one node in ctx and computes nothing. The result is a new
// tensor, a copy of a (new data of a's shape) or a view over a source's data,
// as stated per constructor. A plain element-wise form whose source has a
// gradient gives a result with a gradient tensor of its own; the _inplace
// forms never do and share a's data. The ops that have no gradient rule stop
// with the assertion "false" when a source has a gradient. A result that does
// not fit in the pool or scratch is fatal, naming the context.

GGML_V1_API struct ggml_v1_tensor * ggml_v1_dup(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_dup_inplace(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a);

// a and b of the same shape.
GGML_V1_API struct ggml_v1_tensor * ggml_v1_add(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, struct ggml_v1_tensor * b);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_add_inplace(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, struct ggml_v1_tensor * b);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_sub(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, struct ggml_v1_tensor * b);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_sub_inplace(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, struct ggml_v1_tensor * b);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_mul(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, struct ggml_v1_tensor * b);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_mul_inplace(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, struct ggml_v1_tensor * b);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_div(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, struct ggml_v1_tensor * b);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_div_inplace(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, struct ggml_v1_tensor * b);

GGML_V1_API struct ggml_v1_tensor * ggml_v1_sqr(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_sqr_inplace(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_sqrt(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_sqrt_inplace(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_abs(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_abs_inplace(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_sgn(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_sgn_inplace(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_neg(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_neg_inplace(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_step(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_step_inplace(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_relu(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_relu_inplace(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_gelu(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_gelu_inplace(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a);

// One element of a's type: the sum of all of a.
GGML_V1_API struct ggml_v1_tensor * ggml_v1_sum(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a);
// F32 of extents {1, ne1, ne2, ne3}: the mean of each row.
GGML_V1_API struct ggml_v1_tensor * ggml_v1_mean(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a);
// a repeated to b's shape (every extent of b a multiple of a's); a itself,
// recording nothing, when the shapes are equal and a has no gradient.
GGML_V1_API struct ggml_v1_tensor * ggml_v1_repeat(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, struct ggml_v1_tensor * b);

// Each row normalised to mean 0 and variance 1.
GGML_V1_API struct ggml_v1_tensor * ggml_v1_norm(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_norm_inplace(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a);

// F32 {a.ne[1], b.ne[1], a.ne[2], b.ne[3]}: every row of a dotted with every
// row of b; ne[0], ne[2] and ne[3] of a and b equal.
GGML_V1_API struct ggml_v1_tensor * ggml_v1_mul_mat(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, struct ggml_v1_tensor * b);

// a times the one-element b; a view of a in both forms: computing it overwrites a.
GGML_V1_API struct ggml_v1_tensor * ggml_v1_scale(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, struct ggml_v1_tensor * b);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_scale_inplace(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, struct ggml_v1_tensor * b);

// a's values converted into b's type and data (equal element counts); a view
// of b in both forms.
GGML_V1_API struct ggml_v1_tensor * ggml_v1_cpy(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, struct ggml_v1_tensor * b);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_cpy_inplace(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, struct ggml_v1_tensor * b);

// a's data (contiguous) under b's shape, or the given extents; dense strides.
GGML_V1_API struct ggml_v1_tensor * ggml_v1_reshape(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, struct ggml_v1_tensor * b);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_reshape_2d(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, int ne0, int ne1);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_reshape_3d(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, int ne0, int ne1, int ne2);

// Views of a's data from offset bytes on: ne0 values, or ne1 rows of ne0
// values nb1 bytes apart.
GGML_V1_API struct ggml_v1_tensor * ggml_v1_view_1d(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, int ne0, size_t offset);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_view_2d(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, int ne0, int ne1,
                                                    size_t nb1, size_t offset);

// A view of a whose axis k becomes axis axisk (the four axes distinct, 0..3).
GGML_V1_API struct ggml_v1_tensor * ggml_v1_permute(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, int axis0, int axis1,
                                                    int axis2, int axis3);
// A view of a with its first two axes swapped.
GGML_V1_API struct ggml_v1_tensor * ggml_v1_transpose(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a);

// F32 {a.ne[0], b.ne[0]}: the rows of the matrix a named by the I32 vector b.
GGML_V1_API struct ggml_v1_tensor * ggml_v1_get_rows(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, struct ggml_v1_tensor * b);

// Views of a (computing them overwrites a): elements above the diagonal
// shifted by n_past set to -inf; soft-max of each row; rotary embedding of the
// first n_dims values of each row at positions from n_past (n_past >= 0).
GGML_V1_API struct ggml_v1_tensor * ggml_v1_diag_mask_inf(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, int n_past);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_soft_max(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_rope(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, int n_past, int n_dims,
                                                 int mode);

// 1-D convolutions of the signal matrix b with the kernel a, stride 1 or 2:
// F32 {b.ne[0], a.ne[2]} or {b.ne[0] / 2, a.ne[2]}.
GGML_V1_API struct ggml_v1_tensor * ggml_v1_conv_1d_1s(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, struct ggml_v1_tensor * b);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_conv_1d_2s(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, struct ggml_v1_tensor * b);

// Fused attention (F32 of q's extents) and fused feed-forward (F32 of a's extents).
GGML_V1_API struct ggml_v1_tensor * ggml_v1_flash_attn(struct ggml_v1_context * ctx, struct ggml_v1_tensor * q, struct ggml_v1_tensor * k,
                                                       struct ggml_v1_tensor * v, bool masked);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_flash_ff(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, struct ggml_v1_tensor * b0,
                                                     struct ggml_v1_tensor * b1, struct ggml_v1_tensor * c0,
                                                     struct ggml_v1_tensor * c1);

// Marks tensor as a parameter of an optimisation and gives it a gradient
// tensor of its shape; a tensor that already has one is fatal.
GGML_V1_API void ggml_v1_set_param(struct ggml_v1_context * ctx, struct ggml_v1_tensor * tensor);

// ---------------------------------------------------------------------------
// Graphs

// The nodes to compute, in an order where each follows its sources, and the
// plain data tensors they read. About 96 KiB: keep it in static or heap
// storage, not on a small stack. It holds pointers into contexts and is valid
// while they live.
struct ggml_v1_cgraph {
    int n_nodes;
    int n_leafs;
    int n_threads; // set by the caller before a computation

    size_t                  work_size;
    struct ggml_v1_tensor * work;

    struct ggml_v1_tensor * nodes[GGML_V1_MAX_NODES];
    struct ggml_v1_tensor * grads[GGML_V1_MAX_NODES]; // each node's grad when it was added
    struct ggml_v1_tensor * leafs[GGML_V1_MAX_NODES];

    // executor bookkeeping
    int     perf_runs;
    int64_t perf_cycles;
    int64_t perf_time_us;
};

// Adds tensor and every source reachable from it that the graph does not hold
// yet, sources before the tensors that read them. More than 4096 nodes or 4096
// leafs is fatal.
GGML_V1_API void ggml_v1_build_forward_expand(struct ggml_v1_cgraph * cgraph, struct ggml_v1_tensor * tensor);
// A zeroed graph expanded from tensor.
GGML_V1_API struct ggml_v1_cgraph ggml_v1_build_forward(struct ggml_v1_tensor * tensor);
// Zeroes the data of every gradient tensor the graph recorded.
GGML_V1_API void ggml_v1_graph_reset(struct ggml_v1_cgraph * cgraph);

// Differentiates the forward graph gf: walks its nodes from last to first and
// applies each op's gradient rule, building the gradient expressions in ctx and
// storing them into the sources' grad fields (for good: a graph is
// differentiated once). Returns a copy of gf expanded with the gradients of the
// parameter tensors. keep false makes every accumulation a new node; keep true
// first gives each gradient node of gf a fresh accumulator (gf->grads follows,
// the result keeps the old ones) and accumulates into it in place. An empty gf
// or an op without a gradient rule on the way to a gradient is fatal. The
// result is about 96 KiB: construct it in static or heap storage.
GGML_V1_API struct ggml_v1_cgraph ggml_v1_build_backward(struct ggml_v1_context * ctx, struct ggml_v1_cgraph * gf, bool keep);

// Computes every node of cgraph in order on the CPU with cgraph->n_threads
// threads (8, written back, when it is 0 or less): the workers are started for
// this call and joined before it returns. The first call that needs work space
// makes the graph's work tensor in ctx (its pool must have room for it); later
// calls reuse it. Every failure is fatal. Not reentrant on one graph.
GGML_V1_API void ggml_v1_graph_compute(struct ggml_v1_context * ctx, struct ggml_v1_cgraph * cgraph);

// ---------------------------------------------------------------------------
// Clocks (monotonic; no start point needed) and build features

GGML_V1_API void    ggml_v1_time_init(void); // does nothing
GGML_V1_API int64_t ggml_v1_time_ms(void);
GGML_V1_API int64_t ggml_v1_time_us(void);
GGML_V1_API int64_t ggml_v1_cycles(void);        // processor time of the process, clock() units
GGML_V1_API int64_t ggml_v1_cycles_per_ms(void); // 1000

// Fixed properties of the build, not detected at run time.
GGML_V1_API int ggml_v1_cpu_has_avx(void);
GGML_V1_API int ggml_v1_cpu_has_avx2(void);
GGML_V1_API int ggml_v1_cpu_has_avx512(void);
GGML_V1_API int ggml_v1_cpu_has_fma(void);
GGML_V1_API int ggml_v1_cpu_has_neon(void);
GGML_V1_API int ggml_v1_cpu_has_arm_fma(void);
GGML_V1_API int ggml_v1_cpu_has_f16c(void);
GGML_V1_API int ggml_v1_cpu_has_fp16_va(void);
GGML_V1_API int ggml_v1_cpu_has_wasm_simd(void);
GGML_V1_API int ggml_v1_cpu_has_blas(void);
GGML_V1_API int ggml_v1_cpu_has_sse3(void);
GGML_V1_API int ggml_v1_cpu_has_vsx(void);

// ---------------------------------------------------------------------------
// Graph printing and dot export (diagnostics)

// Lists the nodes with their timings, the leafs and the time per op on stdout.
GGML_V1_API void ggml_v1_graph_print(const struct ggml_v1_cgraph * cgraph);
// Writes gb as a dot file (truncating it) and prints the command that renders
// it on stdout; gf, when given, tells gb's forward nodes from the gradient
// expressions. A file that cannot be opened is reported on stderr and nothing
// else happens.
GGML_V1_API void ggml_v1_graph_dump_dot(const struct ggml_v1_cgraph * gb, const struct ggml_v1_cgraph * gf, const char * filename);

// ---------------------------------------------------------------------------
// Optimisers

enum ggml_v1_opt_type {
    GGML_V1_OPT_ADAM  = 0,
    GGML_V1_OPT_LBFGS = 1,
};

enum ggml_v1_linesearch {
    GGML_V1_LINESEARCH_BACKTRACKING_ARMIJO       = 0,
    GGML_V1_LINESEARCH_BACKTRACKING_WOLFE        = 1, // the default
    GGML_V1_LINESEARCH_BACKTRACKING_STRONG_WOLFE = 2, // ends on the same condition as WOLFE
};

enum ggml_v1_opt_result {
    GGML_V1_OPT_OK                = 0, // converged, or stopped by a convergence test
    GGML_V1_OPT_DID_NOT_CONVERGE  = 1, // iteration limit reached
    GGML_V1_OPT_NO_CONTEXT        = 2, // no context given and none could be made
    GGML_V1_OPT_INVALID_WOLFE     = 3, // wolfe not in (ftol, 1)

    GGML_V1_LINESEARCH_FAIL               = -128, // not a descent direction
    GGML_V1_LINESEARCH_MINIMUM_STEP       = -127,
    GGML_V1_LINESEARCH_MAXIMUM_STEP       = -126,
    GGML_V1_LINESEARCH_MAXIMUM_ITERATIONS = -125,
    GGML_V1_LINESEARCH_INVALID_PARAMETERS = -124, // step not positive
};

struct ggml_v1_opt_params {
    enum ggml_v1_opt_type type;

    int n_threads;

    // stop when the value changed by less than delta (relative) over the last
    // past iterations; past 0 turns the test off
    int   past;
    float delta;

    // stop after this many iterations without a better value; 0: never
    int max_no_improvement;

    bool print_forward_graph;  // listing on stdout and "opt-forward.dot"
    bool print_backward_graph; // listing on stdout and "opt-backward.dot"

    struct {
        int   n_iter;
        float alpha; // learning rate
        float beta1;
        float beta2;
        float eps;   // added to the root of the second moment
        float eps_f; // tolerance of the relative change of the value
        float eps_g; // carried, not read
    } adam;

    struct {
        int   m;              // stored corrections, at least 1
        int   n_iter;         // 0: no limit
        int   max_linesearch; // evaluations per line search
        float eps;            // gradient-norm tolerance
        float ftol;           // sufficient-decrease factor
        float wolfe;          // curvature factor
        float min_step;
        float max_step;

        enum ggml_v1_linesearch linesearch;
    } lbfgs;
};

// The defaults of either method; the other method's fields are 0.
GGML_V1_API struct ggml_v1_opt_params ggml_v1_opt_default_params(enum ggml_v1_opt_type type);

// Minimises the one-element value f over the tensors marked with
// ggml_v1_set_param (at most GGML_V1_MAX_PARAMS, F32), which hold the
// last values written into them on return. Builds the forward and backward
// graphs of f (the backward pass changes the grad fields of f's tensors for
// good: one expression, one call) and keeps the gradient expressions and the
// working vectors in ctx; ctx NULL makes a 16 MiB context for the call and
// frees it. The print flags, set by default, print the graphs and write
// "opt-forward.dot" and "opt-backward.dot" into the current directory. Returns
// a ggml_v1_opt_result: NO_CONTEXT when no context could be made (nothing
// printed) or the call's working memory could not be allocated.
GGML_V1_API enum ggml_v1_opt_result ggml_v1_opt(struct ggml_v1_context * ctx, struct ggml_v1_opt_params params,
                                                struct ggml_v1_tensor * f);
