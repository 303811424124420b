// Row-wise operations: row sums (SUM_ROWS), the causal mask (DIAG_MASK_INF)
// and row sorting (ARGSORT). The thread bodies are kernels/rows.cuh, shared
// with the host tests.

#include "ops/ops.cuh"
#include "kernels/common.cuh"
#include "kernels/rows.cuh"

#include <algorithm>

namespace ggml_cuda_kernels {

// one warp per row; rows beyond the capped grid are looped
static __global__ void k_sum_rows_f32(const float * x, float * dst, const int64_t ncols, const int64_t nrows) {
    for (int64_t row = blockIdx.y; row < nrows; row += gridDim.y) {
        sum_rows_block(device_threads{ (int) blockDim.x }, x, dst, ncols, row);
    }
}

static __global__ void diag_mask_inf_f32(const float * x, float * dst, const int64_t ncols, const int64_t nrows,
                                         const int64_t rows_per_channel, const int n_past) {
    diag_mask_inf_thread(x, dst, ncols, nrows, rows_per_channel, n_past, (int64_t) blockIdx.y * blockDim.y + threadIdx.y,
                         (int64_t) blockDim.y * gridDim.y, (int64_t) blockIdx.x * blockDim.x + threadIdx.x,
                         (int64_t) blockDim.x * gridDim.x);
}

template <enum ggml_sort_order order>
static __global__ void k_argsort_f32_i32(const float * x, int * dst, const int ncols, const int64_t nrows) {
    for (int64_t row = blockIdx.y; row < nrows; row += gridDim.y) {
        argsort_block<order>(device_threads{ (int) blockDim.x }, x + row * ncols, dst + row * ncols, ncols);
    }
}

} // namespace ggml_cuda_kernels

using namespace ggml_cuda_kernels;

void ggml_cuda_op_sum_rows(const struct ggml_tensor * src0, const struct ggml_tensor * src1, struct ggml_tensor * dst,
                           const float * src0_ddf, const float * src1_ddf, float * dst_ddf, cudaStream_t main_stream) {
    GGML_ASSERT(src0->type == GGML_TYPE_F32);
    GGML_ASSERT(dst->type == GGML_TYPE_F32);
    const int64_t ncols = src0->ne[0];
    const int64_t nrows = ggml_nrows(src0);
    if (nrows == 0) {
        return;
    }
    const dim3 grid(1, ggml_cuda_grid_cap(nrows), 1);
    k_sum_rows_f32<<<grid, WARP_SIZE, 0, main_stream>>>(src0_ddf, dst_ddf, ncols, nrows);
}

void ggml_cuda_op_diag_mask_inf(const struct ggml_tensor * src0, const struct ggml_tensor * src1, struct ggml_tensor * dst,
                                const float * src0_ddf, const float * src1_ddf, float * dst_ddf, cudaStream_t main_stream) {
    GGML_ASSERT(src0->type == GGML_TYPE_F32);
    GGML_ASSERT(dst->type == GGML_TYPE_F32);
    const int64_t ncols = src0->ne[0];
    const int64_t rows_per_channel = src0->ne[1];
    const int64_t nrows = ggml_nrows(src0);
    const int n_past = ggml_cuda_param_i32(dst, 0);
    if (ncols == 0 || nrows == 0) {
        return;
    }
    const dim3 block(1, 32, 1);
    const dim3 grid((unsigned) std::min<int64_t>(nrows, INT32_MAX), ggml_cuda_grid_cap((ncols + 31) / 32), 1);
    diag_mask_inf_f32<<<grid, block, 0, main_stream>>>(src0_ddf, dst_ddf, ncols, nrows, rows_per_channel, n_past);
}

void ggml_cuda_op_argsort(const struct ggml_tensor * src0, const struct ggml_tensor * src1, struct ggml_tensor * dst,
                          const float * src0_ddf, const float * src1_ddf, float * dst_ddf, cudaStream_t main_stream) {
    GGML_ASSERT(src0->type == GGML_TYPE_F32);
    GGML_ASSERT(dst->type == GGML_TYPE_I32);
    const int64_t ncols = src0->ne[0];
    const int64_t nrows = ggml_nrows(src0);
    const enum ggml_sort_order order = (enum ggml_sort_order) ggml_cuda_param_i32(dst, 0);
    GGML_ASSERT((ncols & (ncols - 1)) == 0);
    // one thread per column in one block
    GGML_ASSERT(ncols <= 1024 && "ARGSORT rows are at most 1024 values on the GPU");
    if (ncols == 0 || nrows == 0) {
        return;
    }
    const dim3 grid(1, ggml_cuda_grid_cap(nrows), 1);
    const dim3 block((unsigned) ncols, 1, 1);
    if (order == GGML_SORT_ASC) {
        k_argsort_f32_i32<GGML_SORT_ASC><<<grid, block, 0, main_stream>>>(src0_ddf, (int *) dst_ddf, (int) ncols, nrows);
    } else if (order == GGML_SORT_DESC) {
        k_argsort_f32_i32<GGML_SORT_DESC><<<grid, block, 0, main_stream>>>(src0_ddf, (int *) dst_ddf, (int) ncols, nrows);
    } else {
        GGML_ASSERT(false);
    }
}
