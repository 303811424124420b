#pragma once

// Inside the executor: the phases and parameters of a kernel call, the op
// dispatcher, the work-buffer plan and the kernels the dispatcher routes to.
//
// Every kernel takes (params, sources, dst), is called once per phase and
// task, checks shapes and types in every call, and writes only the part of
// dst its task owns; tasks of one node may share the work buffer wdata by the
// offsets their kernel fixes.

#include "ggml_v2-ops.h"

#include <atomic>

enum ggml_v2_task_type {
    GGML_V2_TASK_INIT     = 0,
    GGML_V2_TASK_COMPUTE  = 1,
    GGML_V2_TASK_FINALIZE = 2,
};

struct ggml_v2_compute_params {
    enum ggml_v2_task_type type;

    int ith; // this task, 0 on the calling thread
    int nth; // tasks of the node

    size_t wsize; // bytes of the graph's work buffer, 0 when none
    void * wdata; // the work buffer, NULL when none
};

#define GGML_V2_CACHE_LINE_SIZE 64
#define GGML_V2_SOFT_MAX_UNROLL 4

// One phase of one node for one task, by the node's op.
void ggml_v2_compute_forward(const struct ggml_v2_compute_params * params, struct ggml_v2_tensor * node);

// The node's task count for a graph of n_threads threads and the work-buffer
// bytes its kernel needs.
size_t ggml_v2_graph_plan_node(const struct ggml_v2_tensor * node, int n_threads, int * n_tasks);

// ---------------------------------------------------------------------------
// Built-in kernels of the dispatcher (f32 sources unless stated).

#define GGML_V2_KERNEL_UNARY(name) \
    void name(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0, struct ggml_v2_tensor * dst);
#define GGML_V2_KERNEL_BINARY(name)                                                                                   \
    void name(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0,                       \
              const struct ggml_v2_tensor * src1, struct ggml_v2_tensor * dst);

// element-wise
GGML_V2_KERNEL_BINARY(ggml_v2_compute_forward_sub)
GGML_V2_KERNEL_BINARY(ggml_v2_compute_forward_mul)
GGML_V2_KERNEL_BINARY(ggml_v2_compute_forward_div)
GGML_V2_KERNEL_UNARY(ggml_v2_compute_forward_sqr)
GGML_V2_KERNEL_UNARY(ggml_v2_compute_forward_sqrt)
GGML_V2_KERNEL_UNARY(ggml_v2_compute_forward_log)
GGML_V2_KERNEL_UNARY(ggml_v2_compute_forward_abs)
GGML_V2_KERNEL_UNARY(ggml_v2_compute_forward_sgn)
GGML_V2_KERNEL_UNARY(ggml_v2_compute_forward_neg)
GGML_V2_KERNEL_UNARY(ggml_v2_compute_forward_step)
GGML_V2_KERNEL_UNARY(ggml_v2_compute_forward_relu)
GGML_V2_KERNEL_UNARY(ggml_v2_compute_forward_gelu)
GGML_V2_KERNEL_UNARY(ggml_v2_compute_forward_silu)
GGML_V2_KERNEL_BINARY(ggml_v2_compute_forward_scale)
// reductions and tiling
GGML_V2_KERNEL_UNARY(ggml_v2_compute_forward_sum)
GGML_V2_KERNEL_UNARY(ggml_v2_compute_forward_sum_rows)
GGML_V2_KERNEL_UNARY(ggml_v2_compute_forward_mean)
GGML_V2_KERNEL_UNARY(ggml_v2_compute_forward_repeat)
// row normalisation and soft-max
GGML_V2_KERNEL_UNARY(ggml_v2_compute_forward_norm)
GGML_V2_KERNEL_UNARY(ggml_v2_compute_forward_rms_norm)
GGML_V2_KERNEL_UNARY(ggml_v2_compute_forward_soft_max)
// gathering (f32, f16 and block sources) and caller functions
GGML_V2_KERNEL_BINARY(ggml_v2_compute_forward_get_rows)
void ggml_v2_compute_forward_map_unary(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0,
                                       struct ggml_v2_tensor * dst, ggml_v2_map_unary_fn fun);
void ggml_v2_compute_forward_map_binary(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0,
                                        const struct ggml_v2_tensor * src1, struct ggml_v2_tensor * dst,
                                        ggml_v2_map_binary_fn fun);

// ---------------------------------------------------------------------------
// Kernels of their own families (matrix product, copy, addition, position
// encodings, masks and region writes, fused attention, gradients,
// convolutions).

GGML_V2_KERNEL_UNARY(ggml_v2_compute_forward_dup)                  // DUP, CPY, CONT; any types
GGML_V2_KERNEL_UNARY(ggml_v2_compute_forward_dup_same_cont)        // byte copy, one type, both contiguous
GGML_V2_KERNEL_BINARY(ggml_v2_compute_forward_add)                 // any src0 type
GGML_V2_KERNEL_BINARY(ggml_v2_compute_forward_add1)                // any src0 type
GGML_V2_KERNEL_BINARY(ggml_v2_compute_forward_mul_mat_f32)
GGML_V2_KERNEL_BINARY(ggml_v2_compute_forward_mul_mat_f16_f32)
GGML_V2_KERNEL_BINARY(ggml_v2_compute_forward_mul_mat_q_f32)       // block types
GGML_V2_KERNEL_BINARY(ggml_v2_compute_forward_silu_back_f32)
GGML_V2_KERNEL_BINARY(ggml_v2_compute_forward_rms_norm_back_f32)
GGML_V2_KERNEL_UNARY(ggml_v2_compute_forward_diag_f32)
GGML_V2_KERNEL_BINARY(ggml_v2_compute_forward_rope)                // src1: n_past, n_dims, mode
GGML_V2_KERNEL_BINARY(ggml_v2_compute_forward_rope_back)
GGML_V2_KERNEL_BINARY(ggml_v2_compute_forward_alibi)               // src1: n_past, n_head
GGML_V2_KERNEL_BINARY(ggml_v2_compute_forward_conv_1d_1s)
GGML_V2_KERNEL_BINARY(ggml_v2_compute_forward_conv_1d_2s)

// opt0: nb1, nb2, nb3, offset, in-place flag
void ggml_v2_compute_forward_acc_f32(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0,
                                     const struct ggml_v2_tensor * src1, const struct ggml_v2_tensor * opt0,
                                     struct ggml_v2_tensor * dst);
void ggml_v2_compute_forward_set_f32(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0,
                                     const struct ggml_v2_tensor * src1, const struct ggml_v2_tensor * opt0,
                                     struct ggml_v2_tensor * dst);
// opt0 gives the result's shape
void ggml_v2_compute_forward_get_rows_back(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0,
                                           const struct ggml_v2_tensor * src1, const struct ggml_v2_tensor * opt0,
                                           struct ggml_v2_tensor * dst);
// src1 holds n_past and the in-place flag; value is what masked elements become
void ggml_v2_compute_forward_diag_mask_f32(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0,
                                           const struct ggml_v2_tensor * src1, struct ggml_v2_tensor * dst, const float value);
void ggml_v2_compute_forward_flash_attn_f32(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * q,
                                            const struct ggml_v2_tensor * k, const struct ggml_v2_tensor * v,
                                            const bool masked, struct ggml_v2_tensor * dst);
void ggml_v2_compute_forward_flash_attn_f16(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * q,
                                            const struct ggml_v2_tensor * k, const struct ggml_v2_tensor * v,
                                            const bool masked, struct ggml_v2_tensor * dst);
void ggml_v2_compute_forward_flash_ff_f16(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * a,
                                          const struct ggml_v2_tensor * b0, const struct ggml_v2_tensor * b1,
                                          const struct ggml_v2_tensor * c0, const struct ggml_v2_tensor * c1,
                                          struct ggml_v2_tensor * dst);

#undef GGML_V2_KERNEL_UNARY
#undef GGML_V2_KERNEL_BINARY

// ---------------------------------------------------------------------------
// Float dot products of the products, convolutions and attention. Per step of
// 32 values, four accumulators of eight lanes take one fused multiply-add each
// (values 8k..8k+7 into accumulator k); they are combined as (a0 + a1) +
// (a2 + a3) and the lanes reduced by ggml_v2_reduce8. The remaining n % 32
// products are added in index order: in single precision (f32), or to the sum
// widened to double, each product formed in single precision (f16); the f16
// result is that double rounded to float. The _scalar forms are the plain
// references of the same arithmetic.
void ggml_v2_vec_dot_f32(const int n, float * s, const float * x, const float * y);
void ggml_v2_vec_dot_f16(const int n, float * s, const ggml_v2_fp16_t * x, const ggml_v2_fp16_t * y);
void ggml_v2_vec_dot_f32_scalar(const int n, float * s, const float * x, const float * y);
void ggml_v2_vec_dot_f16_scalar(const int n, float * s, const ggml_v2_fp16_t * x, const ggml_v2_fp16_t * y);

// The dot products of the half rows x and x + stride bytes with the shared
// half row y into s[0] and s[1], each equal to ggml_v2_vec_dot_f16 of its row;
// y is read once per pass.
#define GGML_V2_VEC_DOT_UNROLL 2
void ggml_v2_vec_dot_f16_unroll(const int n, const size_t stride, float * s, const void * x, const ggml_v2_fp16_t * y);

// A kernel that needs a row function the active block layout lacks for type
// (q8_1 and q8_1b have no dot product; q4_2 and q4_3 exist only in the old
// layout) stops with "<type>: no <function> in the active block layout".
[[noreturn]] void ggml_v2_missing_row_fn(int line, const char * fn, enum ggml_v2_type type);
#define GGML_V2_REQUIRE_ROW_FN(f, name, type)                                  \
    do {                                                                       \
        if ((f) == NULL) {                                                     \
            ggml_v2_missing_row_fn(__LINE__, name, type);                      \
        }                                                                      \
    } while (0)

// ---------------------------------------------------------------------------
// Helpers of the kernels

// The built-in kernels take f32 sources only; this test comes first.
#define GGML_V2_KERNEL_F32(src0)                                               \
    do {                                                                       \
        if ((src0)->type != GGML_V2_TYPE_F32) {                                \
            GGML_V2_ASSERT(false);                                             \
        }                                                                      \
    } while (0)

// Row r of t as (i1, i2, i3) through all of t's strides.
static inline char * ggml_v2_row_4d(const struct ggml_v2_tensor * t, int64_t i1, int64_t i2, int64_t i3) {
    return (char *) t->data + i1*t->nb[1] + i2*t->nb[2] + i3*t->nb[3];
}

// Row r of t at r times t's row stride.
static inline char * ggml_v2_row_flat(const struct ggml_v2_tensor * t, int64_t r) {
    return (char *) t->data + r*t->nb[1];
}

// Rows [*ir0, *ir1) of nr for task ith of nth in blocks of ceil(nr / nth).
static inline void ggml_v2_block_rows(int64_t nr, int ith, int nth, int64_t * ir0, int64_t * ir1) {
    const int64_t dr = (nr + nth - 1)/nth;
    *ir0 = dr*ith;
    *ir1 = *ir0 + dr < nr ? *ir0 + dr : nr;
}

// The counter of pieces of the node the executor has just handed out, reset
// to 0 for every hand-out, through which the tasks of one node may claim its
// pieces in turn instead of a fixed share each; NULL outside a computation
// of several threads. A kernel that claims must compute every piece in the
// same way whichever task takes it.
std::atomic<int> * ggml_v2_compute_piece_counter(void);

// Claims the next run [*b0, *b1) of the n pieces counted by counter: a part
// of what is left that shrinks as the pieces run out, so that tasks that are
// late or slowed finish about together; false when none are left.
static inline bool ggml_v2_claim_pieces(std::atomic<int> * counter, int64_t n, int nth, int64_t * b0, int64_t * b1) {
    int cur = counter->load(std::memory_order_relaxed);
    while (cur < n) {
        int64_t len = (n - cur)/(2*(int64_t) nth);
        len = len < 1 ? 1 : len;
        const int64_t end = cur + len < n ? cur + len : n;
        if (counter->compare_exchange_weak(cur, (int) end, std::memory_order_relaxed)) {
            *b0 = cur;
            *b1 = end;
            return true;
        }
    }
    return false;
}
