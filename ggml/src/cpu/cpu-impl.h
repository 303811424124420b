#pragma once

// Shared by the CPU executor, the dispatcher and the kernels. A kernel is called
// once per phase by every thread of its node; it works only in the phases its
// op uses and splits the work by params->ith / params->nth.

#include "ggml-impl.h"

// Threads that share the COMPUTE phase of a node under n_threads.
int ggml_get_n_tasks(struct ggml_tensor * node, int n_threads);

// One phase of one node on the CPU.
void ggml_compute_forward(struct ggml_compute_params * params, struct ggml_tensor * tensor);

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
