#pragma once

// What the cuBLAS products decide before their GEMM calls, as plain host
// functions (no CUDA header needed, so host tests check them): whether the
// launcher takes the half-precision path, and the batched product's GEMM
// form, its dimensions, leading dimensions and strides.

#include "ggml.h"

#include <cstddef>
#include <cstdint>

// The half-precision tensor-op path of the cuBLAS launcher: a device of
// compute capability code 700 or more, an F16 or quantized contiguous src0
// whose every row this device computes, and the default precision.
bool ggml_cuda_cublas_half_path(int cc, const struct ggml_tensor * src0, int64_t row_diff, int32_t prec);

// The batched half-precision product of an F16 src0 with src1 (F16, or F32
// converted to halves as it is laid out) into dst. Dimensions and leading
// dimensions in elements; strides of the three operands as the GEMM reads
// them: in elements for the strided form, in bytes for the pointer arrays.
struct ggml_cuda_batched_plan {
    bool    strided;       // one strided-batched GEMM; else pointer arrays
    bool    src1_to_f16;   // src1 is converted first (its byte strides halve)
    bool    dst_f16;       // the GEMM writes halves, converted to dst after
    int64_t m, n, k;       // ne01, ne11, ne10
    int64_t lda, ldb, ldc; // nb01 / nb00, nb11 / nb10, ne01
    int64_t stride_a, stride_b, stride_c; // per matrix, strided form
    int64_t ne12, ne13;    // the batch: ne12 · ne13 matrices
    int64_t r2, r3;        // broadcast factors ne12 / ne02, ne13 / ne03
    size_t  nb02, nb03, nb12, nb13, nbd2, nbd3; // byte strides, pointer arrays
};

// Needs ne12 % ne02 == 0 and ne13 % ne03 == 0 (the caller asserts them).
void ggml_cuda_batched_plan_make(const struct ggml_tensor * src0, const struct ggml_tensor * src1,
                                 const struct ggml_tensor * dst, struct ggml_cuda_batched_plan * plan);
