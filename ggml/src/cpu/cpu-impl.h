#pragma once

// Shared by the CPU executor, the dispatcher and the kernels. A kernel is called
// once per phase by every thread of its node; it works only in the phases its
// op uses and splits the work by params->ith / params->nth.

#include "ggml-impl.h"

#include <atomic>
#include <string.h>

// Threads that share the COMPUTE phase of a node under n_threads.
int ggml_get_n_tasks(struct ggml_tensor * node, int n_threads);

// One phase of one node on the CPU.
void ggml_compute_forward(struct ggml_compute_params * params, struct ggml_tensor * tensor);

// Work handed out on demand. Inside ggml_graph_compute every thread of a call
// sees the same counter, set to 0 before each node's COMPUTE phase is shared
// out; a kernel whose pieces are independent (each result written once, by
// whichever thread takes its piece) claims pieces with fetch_add until they run
// out, so a slow thread no longer holds up the rest. NULL outside the executor:
// the kernel then falls back to its fixed split.
std::atomic<int> * ggml_compute_piece_counter(void);

// Thread split "blocks": rows [*ir0, *ir1) of nr for thread ith of nth.
static inline void ggml_thread_rows(int nr, int ith, int nth, int * ir0, int * ir1) {
    const int dr = (nr + nth - 1)/nth;
    const int r0 = dr*ith;
    *ir0 = r0 < nr ? r0 : nr;
    *ir1 = r0 + dr < nr ? r0 + dr : nr;
}

// Row ir of a tensor with extents ne1, ne2 as (i1, i2, i3).
static inline void ggml_row_index(int64_t ir, int64_t ne1, int64_t ne2, int64_t * i1, int64_t * i2, int64_t * i3) {
    *i3 = ir/(ne2*ne1);
    *i2 = (ir - *i3*ne2*ne1)/ne1;
    *i1 = ir - *i3*ne2*ne1 - *i2*ne1;
}

static inline char * ggml_row_ptr(const struct ggml_tensor * t, int64_t i1, int64_t i2, int64_t i3) {
    return (char *) t->data + i1*t->nb[1] + i2*t->nb[2] + i3*t->nb[3];
}

// Float scratch row of thread ith for a row of n values: slices are one cache
// line (16 floats) apart, as the planner sizes the work buffer.
static inline float * ggml_thread_scratch(const struct ggml_compute_params * params, int64_t n) {
    GGML_ASSERT(params->wsize >= sizeof(float)*(size_t)(params->nth*n + 16*(params->nth - 1)));
    return (float *) params->wdata + params->ith*(n + 16);
}

// F32 kernels whose dst and src0 rows are packed: false in the phases without
// work, and the packing asserted before the COMPUTE phase goes on.
static inline bool ggml_compute_packed_f32(const struct ggml_compute_params * params, const struct ggml_tensor * src0,
                                           const struct ggml_tensor * dst) {
    if (params->type == GGML_TASK_INIT || params->type == GGML_TASK_FINALIZE) {
        return false;
    }
    const size_t nb0 = dst->nb[0], nb00 = src0->nb[0];
    GGML_ASSERT(nb0 == sizeof(float));
    GGML_ASSERT(nb00 == sizeof(float));
    return true;
}

// ACC and SET write into a strided view of a copy of an F32 src0: the view's
// byte strides and offset, as recorded by the constructor in dst's op params.
struct ggml_view_strides {
    size_t nb1, nb2, nb3, offset;
};

// INIT copies src0 into dst unless the node works in place; false in the
// phases without further work, else *v is the view.
static inline bool ggml_view_op_begin(const struct ggml_compute_params * params, const struct ggml_tensor * src0,
                                      struct ggml_tensor * dst, struct ggml_view_strides * v) {
    if (src0->type != GGML_TYPE_F32) {
        GGML_ASSERT(false);
    }
    GGML_ASSERT(ggml_are_same_shape(src0, dst));
    GGML_ASSERT(ggml_is_contiguous(dst) && ggml_is_contiguous(src0));

    const int32_t vnb1    = ggml_get_op_params_i32(dst, 0);
    const int32_t vnb2    = ggml_get_op_params_i32(dst, 1);
    const int32_t vnb3    = ggml_get_op_params_i32(dst, 2);
    const int32_t voffs   = ggml_get_op_params_i32(dst, 3);
    const bool    inplace = ggml_get_op_params_i32(dst, 4) != 0;

    if (!inplace && params->type == GGML_TASK_INIT) {
        memcpy(dst->data, src0->data, ggml_nbytes(dst));
        return false;
    }
    if (params->type == GGML_TASK_INIT || params->type == GGML_TASK_FINALIZE) {
        return false;
    }

    // a negative word would place the view before the tensor
    GGML_ASSERT(voffs >= 0 && vnb1 >= 0 && vnb2 >= 0 && vnb3 >= 0);
    v->nb1    = (size_t) vnb1;
    v->nb2    = (size_t) vnb2;
    v->nb3    = (size_t) vnb3;
    v->offset = (size_t) voffs;
    return true;
}

// Rows of src1 split in blocks over the threads; row(off, src1_row) handles
// one, off the byte offset of its place in the view.
template <typename RowFn>
static inline void ggml_view_op_rows(const struct ggml_compute_params * params, const struct ggml_tensor * src1,
                                     const struct ggml_view_strides * v, RowFn row) {
    const int nr = (int) ggml_nrows(src1);
    int ir0, ir1;
    ggml_thread_rows(nr, params->ith, params->nth, &ir0, &ir1);

    for (int ir = ir0; ir < ir1; ++ir) {
        int64_t i1, i2, i3;
        ggml_row_index(ir, src1->ne[1], src1->ne[2], &i1, &i2, &i3);
        row(i3*v->nb3 + i2*v->nb2 + i1*v->nb1 + v->offset, (const float *) ggml_row_ptr(src1, i1, i2, i3));
    }
}

// element-wise arithmetic (binary.cpp)
void ggml_compute_forward_add (const struct ggml_compute_params * params, const struct ggml_tensor * src0, const struct ggml_tensor * src1, struct ggml_tensor * dst);
void ggml_compute_forward_add1(const struct ggml_compute_params * params, const struct ggml_tensor * src0, const struct ggml_tensor * src1, struct ggml_tensor * dst);
void ggml_compute_forward_acc (const struct ggml_compute_params * params, const struct ggml_tensor * src0, const struct ggml_tensor * src1, struct ggml_tensor * dst);
void ggml_compute_forward_sub (const struct ggml_compute_params * params, const struct ggml_tensor * src0, const struct ggml_tensor * src1, struct ggml_tensor * dst);
void ggml_compute_forward_mul (const struct ggml_compute_params * params, const struct ggml_tensor * src0, const struct ggml_tensor * src1, struct ggml_tensor * dst);
void ggml_compute_forward_div (const struct ggml_compute_params * params, const struct ggml_tensor * src0, const struct ggml_tensor * src1, struct ggml_tensor * dst);

// unary functions and their gradients (unary.cpp)
void ggml_compute_forward_silu_back(const struct ggml_compute_params * params, const struct ggml_tensor * src0, const struct ggml_tensor * grad, struct ggml_tensor * dst);
void ggml_compute_forward_unary    (const struct ggml_compute_params * params, const struct ggml_tensor * src0, struct ggml_tensor * dst);

// DUP, CPY and CONT (copy.cpp)
void ggml_compute_forward_dup(const struct ggml_compute_params * params, const struct ggml_tensor * src0, struct ggml_tensor * dst);

// row sums, repeats, gathers, diagonals and SET (rows.cpp)
void ggml_compute_forward_sum_rows     (const struct ggml_compute_params * params, const struct ggml_tensor * src0, struct ggml_tensor * dst);
void ggml_compute_forward_repeat       (const struct ggml_compute_params * params, const struct ggml_tensor * src0, struct ggml_tensor * dst);
void ggml_compute_forward_repeat_back  (const struct ggml_compute_params * params, const struct ggml_tensor * src0, struct ggml_tensor * dst);
void ggml_compute_forward_get_rows     (const struct ggml_compute_params * params, const struct ggml_tensor * src0, const struct ggml_tensor * src1, struct ggml_tensor * dst);
void ggml_compute_forward_get_rows_back(const struct ggml_compute_params * params, const struct ggml_tensor * src0, const struct ggml_tensor * src1, struct ggml_tensor * dst);
void ggml_compute_forward_diag         (const struct ggml_compute_params * params, const struct ggml_tensor * src0, struct ggml_tensor * dst);
void ggml_compute_forward_diag_mask    (const struct ggml_compute_params * params, const struct ggml_tensor * src0, struct ggml_tensor * dst, float value);
void ggml_compute_forward_set          (const struct ggml_compute_params * params, const struct ggml_tensor * src0, const struct ggml_tensor * src1, struct ggml_tensor * dst);

// cross-entropy loss and its gradient (loss.cpp)
void ggml_compute_forward_cross_entropy_loss     (const struct ggml_compute_params * params, const struct ggml_tensor * src0, const struct ggml_tensor * src1, struct ggml_tensor * dst);
void ggml_compute_forward_cross_entropy_loss_back(const struct ggml_compute_params * params, const struct ggml_tensor * src0, const struct ggml_tensor * src1,
                                                  const struct ggml_tensor * opt0, struct ggml_tensor * dst);

// matrix products (matmul.cpp) and outer-product sums (out-prod.cpp); MUL_MAT_ID
// takes its matrices from dst->src[2 ..]
void ggml_compute_forward_mul_mat   (const struct ggml_compute_params * params, const struct ggml_tensor * src0, const struct ggml_tensor * src1, struct ggml_tensor * dst);
void ggml_compute_forward_mul_mat_id(const struct ggml_compute_params * params, const struct ggml_tensor * ids, const struct ggml_tensor * src1, struct ggml_tensor * dst);
void ggml_compute_forward_out_prod  (const struct ggml_compute_params * params, const struct ggml_tensor * src0, const struct ggml_tensor * src1, struct ggml_tensor * dst);
void ggml_compute_forward_out_prod_f32  (const struct ggml_compute_params * params, const struct ggml_tensor * src0, const struct ggml_tensor * src1, struct ggml_tensor * dst);
void ggml_compute_forward_out_prod_q_f32(const struct ggml_compute_params * params, const struct ggml_tensor * src0, const struct ggml_tensor * src1, struct ggml_tensor * dst);

// ---------------------------------------------------------------------------
// transformer kernels: small element-wise ops, CONCAT and the builder's
// functions (misc.cpp), reductions (reduce.cpp), softmax (softmax.cpp),
// normalisations (norm.cpp), RoPE and ALiBi (rope.cpp), ARGSORT (sort.cpp)
void ggml_compute_forward_sqr       (const struct ggml_compute_params * params, const struct ggml_tensor * src0, struct ggml_tensor * dst);
void ggml_compute_forward_sqrt      (const struct ggml_compute_params * params, const struct ggml_tensor * src0, struct ggml_tensor * dst);
void ggml_compute_forward_log       (const struct ggml_compute_params * params, const struct ggml_tensor * src0, struct ggml_tensor * dst);
void ggml_compute_forward_leaky_relu(const struct ggml_compute_params * params, const struct ggml_tensor * src0, struct ggml_tensor * dst);
void ggml_compute_forward_clamp     (const struct ggml_compute_params * params, const struct ggml_tensor * src0, struct ggml_tensor * dst);
void ggml_compute_forward_scale     (const struct ggml_compute_params * params, const struct ggml_tensor * src0, struct ggml_tensor * dst);
void ggml_compute_forward_concat    (const struct ggml_compute_params * params, const struct ggml_tensor * src0, const struct ggml_tensor * src1, struct ggml_tensor * dst);
void ggml_compute_forward_map_unary (const struct ggml_compute_params * params, const struct ggml_tensor * src0, struct ggml_tensor * dst);
void ggml_compute_forward_map_binary(const struct ggml_compute_params * params, const struct ggml_tensor * src0, const struct ggml_tensor * src1, struct ggml_tensor * dst);
// MAP_CUSTOM1_F32..MAP_CUSTOM3_F32 (one call) and MAP_CUSTOM1..MAP_CUSTOM3 (one call per thread)
void ggml_compute_forward_map_custom_f32(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_map_custom    (const struct ggml_compute_params * params, struct ggml_tensor * dst);

void ggml_compute_forward_sum   (const struct ggml_compute_params * params, const struct ggml_tensor * src0, struct ggml_tensor * dst);
void ggml_compute_forward_mean  (const struct ggml_compute_params * params, const struct ggml_tensor * src0, struct ggml_tensor * dst);
void ggml_compute_forward_argmax(const struct ggml_compute_params * params, const struct ggml_tensor * src0, struct ggml_tensor * dst);

// SOFT_MAX uses the thread's scratch row of the work buffer (ggml_thread_scratch)
void ggml_compute_forward_soft_max     (const struct ggml_compute_params * params, const struct ggml_tensor * src0, const struct ggml_tensor * src1, struct ggml_tensor * dst);
void ggml_compute_forward_soft_max_back(const struct ggml_compute_params * params, const struct ggml_tensor * src0, const struct ggml_tensor * src1, struct ggml_tensor * dst);

void ggml_compute_forward_norm         (const struct ggml_compute_params * params, const struct ggml_tensor * src0, struct ggml_tensor * dst);
void ggml_compute_forward_rms_norm     (const struct ggml_compute_params * params, const struct ggml_tensor * src0, struct ggml_tensor * dst);
void ggml_compute_forward_rms_norm_back(const struct ggml_compute_params * params, const struct ggml_tensor * src0, const struct ggml_tensor * src1, struct ggml_tensor * dst);
void ggml_compute_forward_group_norm   (const struct ggml_compute_params * params, const struct ggml_tensor * src0, struct ggml_tensor * dst);

// forward: ROPE; !forward: ROPE_BACK (the inverse rotation)
void ggml_compute_forward_rope_f32(const struct ggml_compute_params * params, const struct ggml_tensor * src0, const struct ggml_tensor * src1, struct ggml_tensor * dst, bool forward);
void ggml_compute_forward_rope_f16(const struct ggml_compute_params * params, const struct ggml_tensor * src0, const struct ggml_tensor * src1, struct ggml_tensor * dst, bool forward);
void ggml_compute_forward_alibi   (const struct ggml_compute_params * params, const struct ggml_tensor * src0, struct ggml_tensor * dst);
// cos and sin (times mscale) of one RoPE angle with the YaRN mix of
// interpolated and extrapolated angle; i0 is the pair's element index.
void ggml_rope_yarn(float theta_extrap, float freq_scale, const float corr_dims[2], int64_t i0,
                    float ext_factor, float mscale, float * cos_theta, float * sin_theta);

void ggml_compute_forward_argsort(const struct ggml_compute_params * params, const struct ggml_tensor * src0, struct ggml_tensor * dst);

// fused attention, fused feed-forward and the attention gradient (attention.cpp);
// the type switch of each op is inside its entry
void ggml_compute_forward_flash_attn     (const struct ggml_compute_params * params, const struct ggml_tensor * q, const struct ggml_tensor * k,
                                          const struct ggml_tensor * v, bool masked, struct ggml_tensor * dst);
void ggml_compute_forward_flash_ff       (const struct ggml_compute_params * params, const struct ggml_tensor * a, const struct ggml_tensor * b0,
                                          const struct ggml_tensor * b1, const struct ggml_tensor * c0, const struct ggml_tensor * c1,
                                          struct ggml_tensor * dst);
void ggml_compute_forward_flash_attn_back(const struct ggml_compute_params * params, const struct ggml_tensor * q, const struct ggml_tensor * k,
                                          const struct ggml_tensor * v, const struct ggml_tensor * d, bool masked, struct ggml_tensor * dst);

// transposed convolutions and im2col (conv.cpp)
void ggml_compute_forward_conv_transpose_1d(const struct ggml_compute_params * params, const struct ggml_tensor * src0, const struct ggml_tensor * src1, struct ggml_tensor * dst);
void ggml_compute_forward_conv_transpose_2d(const struct ggml_compute_params * params, const struct ggml_tensor * src0, const struct ggml_tensor * src1, struct ggml_tensor * dst);
void ggml_compute_forward_im2col            (const struct ggml_compute_params * params, const struct ggml_tensor * src0, const struct ggml_tensor * src1, struct ggml_tensor * dst);

// pooling, padding, upscaling, windows, relative positions (spatial.cpp)
void ggml_compute_forward_pool_1d    (const struct ggml_compute_params * params, const struct ggml_tensor * src0, struct ggml_tensor * dst);
void ggml_compute_forward_pool_2d    (const struct ggml_compute_params * params, const struct ggml_tensor * src0, struct ggml_tensor * dst);
void ggml_compute_forward_upscale    (const struct ggml_compute_params * params, const struct ggml_tensor * src0, struct ggml_tensor * dst);
void ggml_compute_forward_pad        (const struct ggml_compute_params * params, const struct ggml_tensor * src0, struct ggml_tensor * dst);
void ggml_compute_forward_win_part   (const struct ggml_compute_params * params, const struct ggml_tensor * src0, struct ggml_tensor * dst);
void ggml_compute_forward_win_unpart (const struct ggml_compute_params * params, const struct ggml_tensor * src0, struct ggml_tensor * dst);
void ggml_compute_forward_get_rel_pos(const struct ggml_compute_params * params, const struct ggml_tensor * src0, struct ggml_tensor * dst);
void ggml_compute_forward_add_rel_pos(const struct ggml_compute_params * params, const struct ggml_tensor * src0, const struct ggml_tensor * src1,
                                      const struct ggml_tensor * src2, struct ggml_tensor * dst);
