/*
 * Declares the kernels behind one calling form: params carries the phase and the task's share (ith
 * of nth), the sources come in as const, and the result goes into storage that dst already has.
 * Add, scale, GELU, norm and soft-max divide the rows between tasks; the others go through all
 * their work in whichever task calls them. Scale, the causal mask and soft-max take their input
 * values from dst, and the rotary kernel changes src0's data, so for these four dst and src0 must
 * share storage. Most kernels return nothing and report a broken requirement by assertion.
 */
#pragma once

// The element-wise, reduction, normalisation, soft-max, masking, row and
// rotary kernels, named by op; the dispatcher (compute.cpp) picks one per node.
// Each checks what it requires in every phase and computes in COMPUTE only.

#include "ggml_v1-impl.h"

// F32 only (the dispatcher checks src0's type)
void ggml_v1_compute_forward_add_f32(const struct ggml_v1_compute_params * params, const struct ggml_v1_tensor * src0,
                                     const struct ggml_v1_tensor * src1, struct ggml_v1_tensor * dst);
// Here and in mul and div, src1 must hold packed floats in src0's shape; only add also accepts a
// src1 with another nb[0].
void ggml_v1_compute_forward_sub_f32(const struct ggml_v1_compute_params * params, const struct ggml_v1_tensor * src0,
                                     const struct ggml_v1_tensor * src1, struct ggml_v1_tensor * dst);
void ggml_v1_compute_forward_mul_f32(const struct ggml_v1_compute_params * params, const struct ggml_v1_tensor * src0,
                                     const struct ggml_v1_tensor * src1, struct ggml_v1_tensor * dst);
void ggml_v1_compute_forward_div_f32(const struct ggml_v1_compute_params * params, const struct ggml_v1_tensor * src0,
                                     const struct ggml_v1_tensor * src1, struct ggml_v1_tensor * dst);
// src1 is a single F32 value, the factor for the whole tensor.
void ggml_v1_compute_forward_scale_f32(const struct ggml_v1_compute_params * params, const struct ggml_v1_tensor * src0,
                                       const struct ggml_v1_tensor * src1, struct ggml_v1_tensor * dst);
// src1 is I32 and its first element is n_past, the number of extra leading columns that each row
// keeps.
void ggml_v1_compute_forward_diag_mask_inf_f32(const struct ggml_v1_compute_params * params, const struct ggml_v1_tensor * src0,
                                               const struct ggml_v1_tensor * src1, struct ggml_v1_tensor * dst);

void ggml_v1_compute_forward_sqr_f32(const struct ggml_v1_compute_params * params, const struct ggml_v1_tensor * src0,
                                     struct ggml_v1_tensor * dst);
void ggml_v1_compute_forward_sqrt_f32(const struct ggml_v1_compute_params * params, const struct ggml_v1_tensor * src0,
                                      struct ggml_v1_tensor * dst);
void ggml_v1_compute_forward_abs_f32(const struct ggml_v1_compute_params * params, const struct ggml_v1_tensor * src0,
                                     struct ggml_v1_tensor * dst);
void ggml_v1_compute_forward_sgn_f32(const struct ggml_v1_compute_params * params, const struct ggml_v1_tensor * src0,
                                     struct ggml_v1_tensor * dst);
void ggml_v1_compute_forward_neg_f32(const struct ggml_v1_compute_params * params, const struct ggml_v1_tensor * src0,
                                     struct ggml_v1_tensor * dst);
void ggml_v1_compute_forward_step_f32(const struct ggml_v1_compute_params * params, const struct ggml_v1_tensor * src0,
                                      struct ggml_v1_tensor * dst);
void ggml_v1_compute_forward_relu_f32(const struct ggml_v1_compute_params * params, const struct ggml_v1_tensor * src0,
                                      struct ggml_v1_tensor * dst);
// Writes a single float, the total over all four dimensions, to the start of dst's data.
void ggml_v1_compute_forward_sum_f32(const struct ggml_v1_compute_params * params, const struct ggml_v1_tensor * src0,
                                     struct ggml_v1_tensor * dst);
// One mean for each row of src0, so dst needs the same sizes as src0 in dimensions 1 to 3.
void ggml_v1_compute_forward_mean_f32(const struct ggml_v1_compute_params * params, const struct ggml_v1_tensor * src0,
                                      struct ggml_v1_tensor * dst);
// dst's first two sizes must be whole multiples of src0's; the sizes alone determine how often
// src0 is repeated.
void ggml_v1_compute_forward_repeat_f32(const struct ggml_v1_compute_params * params, const struct ggml_v1_tensor * src0,
                                        struct ggml_v1_tensor * dst);
// Goes through a half-precision lookup table, so results carry half-precision accuracy although
// both tensors are F32.
void ggml_v1_compute_forward_gelu_f32(const struct ggml_v1_compute_params * params, const struct ggml_v1_tensor * src0,
                                      struct ggml_v1_tensor * dst);
void ggml_v1_compute_forward_norm_f32(const struct ggml_v1_compute_params * params, const struct ggml_v1_tensor * src0,
                                      struct ggml_v1_tensor * dst);
// Each row is normalised by itself to a sum of about 1.
void ggml_v1_compute_forward_soft_max_f32(const struct ggml_v1_compute_params * params, const struct ggml_v1_tensor * src0,
                                          struct ggml_v1_tensor * dst);

// src0 Q4_0, Q4_1, F16 or F32 (the dispatcher checks); src1 the I32 row indices.
void ggml_v1_compute_forward_get_rows(const struct ggml_v1_compute_params * params, const struct ggml_v1_tensor * src0,
                                      const struct ggml_v1_tensor * src1, struct ggml_v1_tensor * dst);
// src0 F16 or F32; src1 {n_past, n_dims, mode}.
void ggml_v1_compute_forward_rope(const struct ggml_v1_compute_params * params, const struct ggml_v1_tensor * src0,
                                  const struct ggml_v1_tensor * src1, struct ggml_v1_tensor * dst);
