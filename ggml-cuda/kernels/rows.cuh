#pragma once

// The thread bodies of the row sum, causal mask and row sort kernels, shared
// by the device and the host tests.

#include "kernels/hd.cuh"
#include "kernels/reduce.cuh"
#include "ggml.h"

#include <float.h>

namespace ggml_cuda_kernels {

// SUM_ROWS: what thread tid of block_size adds of its row (the kernel sums the
// threads over the warp)
QV_HD float sum_rows_thread(const float * xr, int64_t ncols, int64_t tid, int64_t block_size) {
    float sum = 0.0f;
    for (int64_t i = tid; i < ncols; i += block_size) {
        sum += xr[i];
    }
    return sum;
}

// SUM_ROWS of row `row` by one warp: its threads' sums over the warp, written
// by thread 0
template <class threads>
QV_HD void sum_rows_block(const threads & th, const float * x, float * dst, int64_t ncols, int64_t row) {
    typename threads::value v;
    th.each([&](int tid) { th.own(v, tid) = sum_rows_thread(x + row * ncols, ncols, tid, th.block_size); });
    warp_reduce(th, v, reduce_add());
    th.each([&](int tid) {
        if (tid == 0) {
            dst[row] = th.own(v, tid);
        }
    });
}

// DIAG_MASK_INF: columns col, col + col_step, ... of rows row, row + row_step,
// ... Row r of a channel keeps its columns up to n_past + r; the later ones
// are lowered by the largest float (the mask flag times it, which the device
// contracts into one multiply-add: both forms round once, as the product is
// exact).
QV_HD void diag_mask_inf_thread(const float * x, float * dst, int64_t ncols, int64_t nrows, int64_t rows_per_channel,
                                int n_past, int64_t col, int64_t col_step, int64_t row0, int64_t row_step) {
    for (; col < ncols; col += col_step) {
        for (int64_t row = row0; row < nrows; row += row_step) {
            const int64_t i = row * ncols + col;
            dst[i] = x[i] - (col > n_past + row % rows_per_channel) * FLT_MAX;
        }
    }
}

// ARGSORT: one exchange of the bitonic sort of an index row (stage k, step
// j) by thread col; the index row is the destination row, the values are
// read from the source row. Only the thread whose partner lies above it
// acts; comparisons are strict, so equal values and NaN never move.
template <enum ggml_sort_order order>
QV_HD void argsort_exchange(const float * x_row, int * dst_row, int ncols, int col, int k, int j) {
    const int ixj = col ^ j;
    if (col < ncols && ixj > col) {
        const float a = x_row[dst_row[col]];
        const float b = x_row[dst_row[ixj]];
        const bool up = (col & k) == 0;
        const bool swap = order == GGML_SORT_ASC ? (up ? a > b : a < b) : (up ? a < b : a > b);
        if (swap) {
            const int t = dst_row[col];
            dst_row[col] = dst_row[ixj];
            dst_row[ixj] = t;
        }
    }
}

// ARGSORT of one index row by one block of ncols threads, thread col taking
// column col: the indices in order, then every exchange step, each followed
// by a barrier.
template <enum ggml_sort_order order, class threads>
QV_HD void argsort_block(const threads & th, const float * x_row, int * dst_row, int ncols) {
    th.each([&](int col) {
        if (col < ncols) {
            dst_row[col] = col;
        }
    });
    th.sync();
    for (int k = 2; k <= ncols; k *= 2) {
        for (int j = k / 2; j > 0; j >>= 1) {
            th.each([&](int col) { argsort_exchange<order>(x_row, dst_row, ncols, col, k, j); });
            th.sync();
        }
    }
}

} // namespace ggml_cuda_kernels
