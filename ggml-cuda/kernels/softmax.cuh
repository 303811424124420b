#pragma once

// The soft-max kernel, shared by the device and the host tests: the passes
// of one thread, what a block does with them, and the launch's arguments as
// the launcher takes them from the node. A block takes one row; thread tid
// of block_size walks the columns tid, tid + block_size, ... and the block
// reduces the row maximum and the sum of the exponentials between the passes
// (kernels/reduce.cuh).

#include "kernels/functors.cuh"
#include "kernels/reduce.cuh"
#include "ops/geometry.h"

namespace ggml_cuda_kernels {

struct soft_max_args {
    int64_t ncols;     // row length
    int64_t nrows;     // rows of the input: one block each
    int64_t mask_rows; // rows of the mask, 1 without one
    float   scale;
    int     threads;   // per block
};

// src0: the scores, src1: the mask or null, dst: the node (host only).
inline soft_max_args soft_max_args_of(const struct ggml_tensor * src0, const struct ggml_tensor * src1,
                                      const struct ggml_tensor * dst) {
    soft_max_args a;
    a.ncols = src0->ne[0];
    a.nrows = ggml_nrows(src0);
    a.mask_rows = src1 ? ggml_nrows(src1) : 1;
    memcpy(&a.scale, &dst->op_params[0], sizeof(float));
    a.threads = ggml_cuda_soft_max_threads(a.ncols);
    return a;
}

// x · scale (rounded on its own) plus the mask value, if any
QV_HD float soft_max_value(const float * xr, const float * mr, int64_t col, float scale) {
    return hd_mul(xr[col], scale) + (mr ? mr[col] : 0.0f);
}

// pass 1: the largest value of the thread's columns (-infinity for none)
QV_HD float soft_max_thread_max(const float * xr, const float * mr, int64_t ncols, float scale, int tid,
                                int block_size) {
    float max_val = -INFINITY;
    for (int64_t col = tid; col < ncols; col += block_size) {
        max_val = fmaxf(max_val, soft_max_value(xr, mr, col, scale));
    }
    return max_val;
}

// pass 2: writes exp(value - row maximum) to the thread's columns and returns
// their sum. A value of -infinity contributes 0, as on the CPU.
QV_HD float soft_max_thread_exp(const float * xr, const float * mr, float * dr, int64_t ncols, float scale,
                                float max_val, int tid, int block_size) {
    float sum = 0.0f;
    for (int64_t col = tid; col < ncols; col += block_size) {
        const float v = soft_max_value(xr, mr, col, scale);
        const float e = v == -INFINITY ? 0.0f : expf(v - max_val);
        dr[col] = e;
        sum += e;
    }
    return sum;
}

// The factor of pass 3. A row with no finite value sums to 0 and, as on the
// CPU, every result is then 0 times an infinite reciprocal (NaN).
QV_HD float soft_max_inv_sum(float sum) {
    return sum == 0.0f ? INFINITY : hd_fast_div(1.0f, sum);
}

// pass 3
QV_HD void soft_max_thread_scale(float * dr, int64_t ncols, float inv_sum, int tid, int block_size) {
    for (int64_t col = tid; col < ncols; col += block_size) {
        dr[col] *= inv_sum;
    }
}

// Row `row` by one block, with mask row row mod mask_rows. slots: the
// block's 32 shared floats.
template <class threads>
QV_HD void soft_max_block(const threads & th, const float * x, const float * mask, float * dst, const soft_max_args & a,
                          int64_t row, float * slots) {
    const int bs = th.block_size;
    const float * xr = x + row * a.ncols;
    const float * mr = mask ? mask + (row % a.mask_rows) * a.ncols : nullptr;
    float * dr = dst + row * a.ncols;
    typename threads::value v;
    th.each([&](int tid) { th.own(v, tid) = soft_max_thread_max(xr, mr, a.ncols, a.scale, tid, bs); });
    block_reduce(th, v, slots, -INFINITY, reduce_max());
    th.each([&](int tid) {
        const float max_val = th.own(v, tid);
        th.own(v, tid) = soft_max_thread_exp(xr, mr, dr, a.ncols, a.scale, max_val, tid, bs);
    });
    block_reduce(th, v, slots, 0.0f, reduce_add());
    th.each([&](int tid) { soft_max_thread_scale(dr, a.ncols, soft_max_inv_sum(th.own(v, tid)), tid, bs); });
}

} // namespace ggml_cuda_kernels
