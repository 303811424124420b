#pragma once

// The operation launchers of the CUDA backend (ggml_cuda_op_*, run by the
// single-device driver with main-device pointers on main_stream), the node
// handlers of the handler table (ggml_cuda_*), and the per-type converters
// to F16 and F32 of the matrix products.
//
// Every launcher checks its types with fatal assertions, skips empty work,
// addresses elements with 64-bit offsets and loops over grid extents beyond
// the device limit.

#include "cuda-common.cuh"
#include "ops/geometry.h"

#include <cuda_fp16.h>

#include <cstring>

// Converters: k values of a type (contiguous, whole blocks) into k F16 or F32
// values, one launch on stream.
typedef void (*to_fp16_cuda_t)(const void * x, half * y, int k, cudaStream_t stream);
typedef void (*to_fp32_cuda_t)(const void * x, float * y, int k, cudaStream_t stream);

// The converter of a type, or null (no converter, or the type itself).
to_fp16_cuda_t ggml_cuda_to_fp16_for_type(enum ggml_type type);
to_fp32_cuda_t ggml_cuda_to_fp32_for_type(enum ggml_type type);

#define GGML_CUDA_OP_DECL(name)                                                                       \
    void ggml_cuda_op_##name(const struct ggml_tensor * src0, const struct ggml_tensor * src1,        \
                             struct ggml_tensor * dst, const float * src0_ddf, const float * src1_ddf, \
                             float * dst_ddf, cudaStream_t main_stream)

GGML_CUDA_OP_DECL(get_rows);
GGML_CUDA_OP_DECL(acc);
GGML_CUDA_OP_DECL(alibi);
GGML_CUDA_OP_DECL(rope);
GGML_CUDA_OP_DECL(add);
GGML_CUDA_OP_DECL(mul);
GGML_CUDA_OP_DECL(div);
GGML_CUDA_OP_DECL(repeat);
GGML_CUDA_OP_DECL(norm);
GGML_CUDA_OP_DECL(rms_norm);
GGML_CUDA_OP_DECL(group_norm);
GGML_CUDA_OP_DECL(sqr);
GGML_CUDA_OP_DECL(relu);
GGML_CUDA_OP_DECL(tanh);
GGML_CUDA_OP_DECL(gelu);
GGML_CUDA_OP_DECL(gelu_quick);
GGML_CUDA_OP_DECL(silu);
GGML_CUDA_OP_DECL(leaky_relu);
GGML_CUDA_OP_DECL(scale);
GGML_CUDA_OP_DECL(clamp);
GGML_CUDA_OP_DECL(soft_max);
GGML_CUDA_OP_DECL(im2col);
GGML_CUDA_OP_DECL(pad);
GGML_CUDA_OP_DECL(upscale);
GGML_CUDA_OP_DECL(concat);
GGML_CUDA_OP_DECL(sum_rows);
GGML_CUDA_OP_DECL(diag_mask_inf);
GGML_CUDA_OP_DECL(argsort);

// Node handlers (ggml_cuda_func_t).
#define GGML_CUDA_HANDLER_DECL(name) \
    void ggml_cuda_##name(const struct ggml_tensor * src0, const struct ggml_tensor * src1, struct ggml_tensor * dst)

GGML_CUDA_HANDLER_DECL(cpy); // copies src0 into src1; dst unused
GGML_CUDA_HANDLER_DECL(dup); // copies src0 into dst
GGML_CUDA_HANDLER_DECL(get_rows);
GGML_CUDA_HANDLER_DECL(acc);
GGML_CUDA_HANDLER_DECL(alibi);
GGML_CUDA_HANDLER_DECL(rope);
GGML_CUDA_HANDLER_DECL(add);
GGML_CUDA_HANDLER_DECL(mul);
GGML_CUDA_HANDLER_DECL(div);
GGML_CUDA_HANDLER_DECL(repeat);
GGML_CUDA_HANDLER_DECL(norm);
GGML_CUDA_HANDLER_DECL(rms_norm);
GGML_CUDA_HANDLER_DECL(group_norm);
GGML_CUDA_HANDLER_DECL(sqr);
GGML_CUDA_HANDLER_DECL(relu);
GGML_CUDA_HANDLER_DECL(tanh);
GGML_CUDA_HANDLER_DECL(gelu);
GGML_CUDA_HANDLER_DECL(gelu_quick);
GGML_CUDA_HANDLER_DECL(silu);
GGML_CUDA_HANDLER_DECL(leaky_relu);
GGML_CUDA_HANDLER_DECL(scale);
GGML_CUDA_HANDLER_DECL(clamp);
GGML_CUDA_HANDLER_DECL(soft_max);
GGML_CUDA_HANDLER_DECL(im2col);
GGML_CUDA_HANDLER_DECL(pad);
GGML_CUDA_HANDLER_DECL(upscale);
GGML_CUDA_HANDLER_DECL(concat);
GGML_CUDA_HANDLER_DECL(sum_rows);
GGML_CUDA_HANDLER_DECL(diag_mask_inf);
GGML_CUDA_HANDLER_DECL(argsort);

// Parameter words of a node (op_params), as integer or float.
static inline int32_t ggml_cuda_param_i32(const struct ggml_tensor * t, int i) {
    return t->op_params[i];
}

static inline float ggml_cuda_param_f32(const struct ggml_tensor * t, int i) {
    float v;
    memcpy(&v, &t->op_params[i], sizeof(v));
    return v;
}
