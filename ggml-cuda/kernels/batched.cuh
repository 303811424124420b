#pragma once

// The pointer arrays of the batched cuBLAS product: what thread (i13, i12)
// of the pointer kernel stores, shared by the device kernel and the host
// tests (which then run the GEMM the arrays describe).

#include "kernels/hd.cuh"

namespace ggml_cuda_kernels {

// Matrix j = i13 · ne12 + i12 of the batch: src0's matrix (i12 / r2,
// i13 / r3) at ptrs_src[j], src1's (i12, i13) at ptrs_src[ne23 + j], the
// result's at ptrs_dst[j]; byte strides.
QV_HD void batched_ptrs_thread(const void * src0, const void * src1, char * dst, const void ** ptrs_src,
                               void ** ptrs_dst, int64_t ne12, int64_t ne13, int64_t ne23, size_t nb02, size_t nb03,
                               size_t nb12, size_t nb13, size_t nbd2, size_t nbd3, int64_t r2, int64_t r3,
                               int64_t i13, int64_t i12) {
    if (i13 >= ne13 || i12 >= ne12) {
        return;
    }
    const int64_t i03 = i13 / r3;
    const int64_t i02 = i12 / r2;
    const int64_t j = i13 * ne12 + i12;
    ptrs_src[j]        = (const char *) src0 + i02 * nb02 + i03 * nb03;
    ptrs_src[ne23 + j] = (const char *) src1 + i12 * nb12 + i13 * nb13;
    ptrs_dst[j]        = dst + i12 * nbd2 + i13 * nbd3;
}

} // namespace ggml_cuda_kernels
