#pragma once

// The passes of one soft-max thread, shared by the device kernel and the host
// tests. A block takes one row; thread tid of block_size walks the columns
// tid, tid + block_size, ... The kernel reduces the row maximum and the sum
// of the exponentials over the block between the passes.

#include "kernels/functors.cuh"

namespace ggml_cuda_kernels {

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

} // namespace ggml_cuda_kernels
