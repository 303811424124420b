#pragma once

// Shared inside the first-generation tensor library: the context and object
// records, the per-type and per-op tables, the lookup tables, the shape
// predicates, the element-wise constructors with their inplace switch and the
// records of a kernel call.

#include "ggml_v1.h"

#include <stddef.h>

// Assertions inside the library name the library's unit, not the source file.
#undef GGML_V1_ASSERT_FILE
#define GGML_V1_ASSERT_FILE "otherarch/ggml_v1"

#define GGML_V1_PAD(x, n) (((x) + (n) - 1) & ~((n) - 1))

// The header in front of every object of a pool.
struct ggml_v1_object {
    size_t offs; // tensor record offset from the pool start
    size_t size; // bytes after the header: the record and its pool data

    struct ggml_v1_object * next;

    char padding[8];
};

struct ggml_v1_context {
    size_t mem_size;
    void * mem_buffer;
    bool   mem_buffer_owned;

    int n_objects;

    struct ggml_v1_object * objects_begin;
    struct ggml_v1_object * objects_end;

    struct ggml_v1_scratch scratch;
    struct ggml_v1_scratch scratch_save;
};

struct ggml_v1_context_slot {
    bool used;
    struct ggml_v1_context context;
};

// Per-type constants, indexed by type code.
extern const int    GGML_V1_BLCK_SIZE[GGML_V1_TYPE_COUNT];
extern const size_t GGML_V1_TYPE_SIZE[GGML_V1_TYPE_COUNT];

// Per-op texts of the graph printout and the dot export, indexed by op code.
extern const char * const GGML_V1_OP_LABEL[GGML_V1_OP_COUNT];
extern const char * const GGML_V1_OP_SYMBOL[GGML_V1_OP_COUNT];

// Half-precision lookup tables (bit pattern -> value, or -> encoded result),
// zero until the first ggml_v1_init fills them, only read afterwards.
extern float          ggml_v1_table_f32_f16[1 << 16];
extern ggml_v1_fp16_t ggml_v1_table_gelu_f16[1 << 16];
extern ggml_v1_fp16_t ggml_v1_table_exp_f16[1 << 16];

// Fills the three tables; called inside the start-up critical section.
void ggml_v1_init_tables(void);

#define GGML_V1_FP16_TO_FP32(x) (ggml_v1_table_f32_f16[(ggml_v1_fp16_t) (x)])
#define GGML_V1_FP32_TO_FP16(x) ggml_v1_fp32_to_fp16(x)

// ---------------------------------------------------------------------------
// Shape predicates, named in the assertions of constructors and kernels

bool ggml_v1_is_scalar(const struct ggml_v1_tensor * tensor);
bool ggml_v1_is_vector(const struct ggml_v1_tensor * tensor);
bool ggml_v1_is_matrix(const struct ggml_v1_tensor * tensor);
bool ggml_v1_are_same_shape(const struct ggml_v1_tensor * t0, const struct ggml_v1_tensor * t1);
// Every extent of t1 a multiple of the same extent of t0.
bool ggml_v1_can_repeat(const struct ggml_v1_tensor * t0, const struct ggml_v1_tensor * t1);
// ne[0], ne[2] and ne[3] equal.
bool ggml_v1_can_mul_mat(const struct ggml_v1_tensor * t0, const struct ggml_v1_tensor * t1);
bool ggml_v1_is_contiguous(const struct ggml_v1_tensor * tensor);
// Contiguous apart from the row stride: rows may be padded.
bool ggml_v1_is_padded_1d(const struct ggml_v1_tensor * tensor);

// ---------------------------------------------------------------------------
// Constructors with the inplace switch (the plain forms pass false, the
// _inplace forms true); the gradient pass accumulates through them.

struct ggml_v1_tensor * ggml_v1_dup_impl(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, bool inplace);
struct ggml_v1_tensor * ggml_v1_add_impl(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, struct ggml_v1_tensor * b, bool inplace);
struct ggml_v1_tensor * ggml_v1_sub_impl(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, struct ggml_v1_tensor * b, bool inplace);
struct ggml_v1_tensor * ggml_v1_mul_impl(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, struct ggml_v1_tensor * b, bool inplace);
struct ggml_v1_tensor * ggml_v1_div_impl(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, struct ggml_v1_tensor * b, bool inplace);
struct ggml_v1_tensor * ggml_v1_sqr_impl(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, bool inplace);
struct ggml_v1_tensor * ggml_v1_sqrt_impl(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, bool inplace);
struct ggml_v1_tensor * ggml_v1_abs_impl(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, bool inplace);
struct ggml_v1_tensor * ggml_v1_sgn_impl(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, bool inplace);
struct ggml_v1_tensor * ggml_v1_neg_impl(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, bool inplace);
struct ggml_v1_tensor * ggml_v1_step_impl(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, bool inplace);
struct ggml_v1_tensor * ggml_v1_relu_impl(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, bool inplace);
struct ggml_v1_tensor * ggml_v1_gelu_impl(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, bool inplace);
struct ggml_v1_tensor * ggml_v1_norm_impl(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, bool inplace);
struct ggml_v1_tensor * ggml_v1_scale_impl(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, struct ggml_v1_tensor * b, bool inplace);
struct ggml_v1_tensor * ggml_v1_cpy_impl(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, struct ggml_v1_tensor * b, bool inplace);

// The constructors' guard on a created tensor: NULL (pool or scratch full,
// already reported by the creation) is fatal with a line naming ctx.
struct ggml_v1_tensor * ggml_v1_created(struct ggml_v1_context * ctx, struct ggml_v1_tensor * tensor, int line);
#define GGML_V1_CREATED(ctx, tensor) ggml_v1_created((ctx), (tensor), __LINE__)

// ---------------------------------------------------------------------------
// Records of a kernel call (filled by the executor)

enum ggml_v1_task_type {
    GGML_V1_TASK_INIT = 0,
    GGML_V1_TASK_COMPUTE,
    GGML_V1_TASK_FINALIZE,
};

struct ggml_v1_compute_params {
    enum ggml_v1_task_type type;

    int ith; // this task, 0 .. nth - 1
    int nth; // the node's n_tasks

    // work buffer shared by all tasks of a node (0 and NULL without one)
    size_t wsize;
    void * wdata;
};

static_assert(sizeof(struct ggml_v1_compute_params) == 32 && offsetof(struct ggml_v1_compute_params, wsize) == 16,
              "kernel call record layout");

// ---------------------------------------------------------------------------
// Kernels (called by the executor once per phase and task of a node)

// Runs the kernel of node's op for the phase and task in params.
void ggml_v1_compute_forward(const struct ggml_v1_compute_params * params, struct ggml_v1_tensor * node);

void ggml_v1_compute_forward_mul_mat(const struct ggml_v1_compute_params * params, const struct ggml_v1_tensor * src0,
                                     const struct ggml_v1_tensor * src1, struct ggml_v1_tensor * dst);
void ggml_v1_compute_forward_dup_f16(const struct ggml_v1_compute_params * params, const struct ggml_v1_tensor * src0,
                                     struct ggml_v1_tensor * dst);
void ggml_v1_compute_forward_dup_f32(const struct ggml_v1_compute_params * params, const struct ggml_v1_tensor * src0,
                                     struct ggml_v1_tensor * dst);
void ggml_v1_compute_forward_conv_1d_1s(const struct ggml_v1_compute_params * params, const struct ggml_v1_tensor * src0,
                                        const struct ggml_v1_tensor * src1, struct ggml_v1_tensor * dst);
void ggml_v1_compute_forward_conv_1d_2s(const struct ggml_v1_compute_params * params, const struct ggml_v1_tensor * src0,
                                        const struct ggml_v1_tensor * src1, struct ggml_v1_tensor * dst);
// q F32 or F16 respectively; k and v of q's type.
void ggml_v1_compute_forward_flash_attn_f32(const struct ggml_v1_compute_params * params, const struct ggml_v1_tensor * q,
                                            const struct ggml_v1_tensor * k, const struct ggml_v1_tensor * v, bool masked,
                                            struct ggml_v1_tensor * dst);
void ggml_v1_compute_forward_flash_attn_f16(const struct ggml_v1_compute_params * params, const struct ggml_v1_tensor * q,
                                            const struct ggml_v1_tensor * k, const struct ggml_v1_tensor * v, bool masked,
                                            struct ggml_v1_tensor * dst);
void ggml_v1_compute_forward_flash_ff(const struct ggml_v1_compute_params * params, const struct ggml_v1_tensor * a,
                                      const struct ggml_v1_tensor * b0, const struct ggml_v1_tensor * b1,
                                      const struct ggml_v1_tensor * c0, const struct ggml_v1_tensor * c1,
                                      struct ggml_v1_tensor * dst);

// ---------------------------------------------------------------------------
// 4-bit rows: n / 32 whole blocks, the block floats ahead of the nibbles
// (Q4_0: d[], then 16 bytes per block; Q4_1: m[], d[], then the nibbles). A
// row of n values takes n*20/32 (Q4_0) or n*24/32 (Q4_1) bytes; values past
// the last whole block are neither stored nor decoded.

void  ggml_v1_quantize_row_q4_0(const float * x, void * y, int n);
void  ggml_v1_quantize_row_q4_1(const float * x, void * y, int n);
void  ggml_v1_dequantize_row_q4_0(const void * x, float * y, int n);
void  ggml_v1_dequantize_row_q4_1(const void * x, float * y, int n);
float ggml_v1_vec_dot_q4_0(int n, const void * x, const void * y);
float ggml_v1_vec_dot_q4_1(int n, const void * x, const void * y);
// y += (decoded x)*v over the whole blocks of x's n values.
void  ggml_v1_vec_mad_q4_0(int n, float * y, const void * x, float v);
void  ggml_v1_vec_mad_q4_1(int n, float * y, const void * x, float v);
