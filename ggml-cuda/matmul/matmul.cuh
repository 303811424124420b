#pragma once

// Matrix products of the CUDA backend: the multi-device driver, the matrix
// kernel launchers it runs (cuBLAS, dequantizing and quantized matrix-vector
// kernels, quantized matrix-matrix kernels), the batched cuBLAS product and
// the single-column kernels of F16 matrices, and the MUL_MAT and MUL_MAT_ID
// node handlers.

#include "ops/ops.cuh"

// A matrix kernel launcher: on the current device, rows [row_low, row_high)
// of one src0 matrix (src0_dd_i, rows consecutive) times src1_ncols activation
// columns (src1_ddf_i as floats, or src1_ddq_i as q8_1 blocks of
// src1_padded_col_size values per column); result (row r, column c) at
// dst_dd_i[c·ldc + r − row_low], ldc = ne0 when dst is GPU and this is the
// main device, else row_high − row_low. Work is queued on stream; the caller
// tests the last error.
typedef void (*ggml_cuda_op_mul_mat_t)(const struct ggml_tensor * src0, const struct ggml_tensor * src1,
                                       struct ggml_tensor * dst, const char * src0_dd_i, const float * src1_ddf_i,
                                       const char * src1_ddq_i, float * dst_dd_i, int64_t row_low, int64_t row_high,
                                       int64_t src1_ncols, int64_t src1_padded_col_size, cudaStream_t stream);

#define GGML_CUDA_OP_MUL_MAT_DECL(name)                                                                            \
    void name(const struct ggml_tensor * src0, const struct ggml_tensor * src1, struct ggml_tensor * dst,        \
              const char * src0_dd_i, const float * src1_ddf_i, const char * src1_ddq_i, float * dst_dd_i,       \
              int64_t row_low, int64_t row_high, int64_t src1_ncols, int64_t src1_padded_col_size,               \
              cudaStream_t stream)

GGML_CUDA_OP_MUL_MAT_DECL(ggml_cuda_op_mul_mat_cublas);
GGML_CUDA_OP_MUL_MAT_DECL(ggml_cuda_op_dequantize_mul_mat_vec);
GGML_CUDA_OP_MUL_MAT_DECL(ggml_cuda_op_mul_mat_vec_q);
// needs ne10 a multiple of 32 (fatal otherwise) and a device of 6.1 or newer
GGML_CUDA_OP_MUL_MAT_DECL(ggml_cuda_op_mul_mat_q);

// dst = src0 × src1 for a weight whole on the main device or split by rows,
// one launcher call per working device and column chunk; the activations are
// quantized to q8_1 on the devices when convert_src1_to_q8_1. Fatal on a
// broken precondition. Thread 0 of the executor only.
void ggml_cuda_op_mul_mat(const struct ggml_tensor * src0, const struct ggml_tensor * src1, struct ggml_tensor * dst,
                          ggml_cuda_op_mul_mat_t op, bool convert_src1_to_q8_1);

// ky columns of kx floats into ky columns of kx_padded values as q8_1 blocks
// (the values from kx on quantized from 0), on stream.
void quantize_row_q8_1_cuda(const float * x, void * vy, int64_t kx, int64_t ky, int64_t kx_padded, cudaStream_t stream);

// One batched half-precision GEMM over every matrix of an F16 src0 held
// whole on the main device, with src1 and dst there too.
void ggml_cuda_mul_mat_mat_batched_cublas(const struct ggml_tensor * src0, const struct ggml_tensor * src1,
                                          struct ggml_tensor * dst);

// One F32 column times an F16 src0 held whole on the main device, src1 and
// dst there too, in place: src0 and src1 permuted like key-cache views
// (p021), or src0 with row and channel strides of its own (nc). Fatal on a
// broken precondition.
void ggml_cuda_mul_mat_vec_p021(const struct ggml_tensor * src0, const struct ggml_tensor * src1,
                                struct ggml_tensor * dst);
void ggml_cuda_mul_mat_vec_nc(const struct ggml_tensor * src0, const struct ggml_tensor * src1,
                              struct ggml_tensor * dst);

// The MUL_MAT node handler: the path of ggml_cuda_mul_mat_choose.
GGML_CUDA_HANDLER_DECL(mul_mat);

// The MUL_MAT_ID node handler (ids, activations, the node; the experts are
// the node's sources 2 onwards): each activation row times its expert's
// matrix. Fatal on an expert id outside 0 .. n_as − 1.
void ggml_cuda_mul_mat_id(const struct ggml_tensor * ids, const struct ggml_tensor * src1, struct ggml_tensor * dst);
