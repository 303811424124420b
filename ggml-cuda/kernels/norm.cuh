#pragma once

// The passes of one thread of the row normalisations (NORM, RMS_NORM) and of
// group normalisation, shared by the device kernels and the host tests. A
// block takes one row or group; thread tid of block_size takes the values
// tid, tid + block_size, ... The kernels sum the thread accumulators over
// the block between the passes. Divisions are the fast approximate ones and
// the reciprocal square root the approximate instruction on the device.

#include "kernels/functors.cuh"

namespace ggml_cuda_kernels {

QV_HD float hd_fast_rsqrt(float x) {
#ifdef __CUDA_ARCH__
    return rsqrtf(x);
#else
    return 1.0f / sqrtf(x);
#endif
}

// NORM, pass 1: the sum and the sum of squares of the thread's values
QV_HD void norm_thread_sums(const float * xr, int ncols, int tid, int block_size, float & sum, float & sq) {
    sum = 0.0f;
    sq  = 0.0f;
    for (int col = tid; col < ncols; col += block_size) {
        const float xi = xr[col];
        sum += xi;
        sq  += xi * xi;
    }
}

// NORM: mean and 1 / sqrt(variance + eps) of the row, the variance formed in
// the one pass as E[x²] - mean²
QV_HD void norm_row_scale(float sum, float sq, int ncols, float eps, float & mean, float & inv) {
    mean = hd_fast_div(sum, (float) ncols);
    const float var = hd_fast_div(sq, (float) ncols) - mean * mean;
    inv = hd_fast_rsqrt(var + eps);
}

// NORM, pass 2
QV_HD void norm_thread_write(const float * xr, float * dr, int ncols, int tid, int block_size, float mean, float inv) {
    for (int col = tid; col < ncols; col += block_size) {
        dr[col] = (xr[col] - mean) * inv;
    }
}

// RMS_NORM, pass 1: the sum of squares of the thread's values
QV_HD float rms_norm_thread_sq(const float * xr, int ncols, int tid, int block_size) {
    float sq = 0.0f;
    for (int col = tid; col < ncols; col += block_size) {
        const float xi = xr[col];
        sq += xi * xi;
    }
    return sq;
}

QV_HD float rms_norm_row_scale(float sq, int ncols, float eps) {
    return hd_fast_rsqrt(hd_fast_div(sq, (float) ncols) + eps);
}

// RMS_NORM, pass 2
QV_HD void rms_norm_thread_write(const float * xr, float * dr, int ncols, int tid, int block_size, float scale) {
    for (int col = tid; col < ncols; col += block_size) {
        dr[col] = scale * xr[col];
    }
}

// GROUP_NORM over the values [start, end) of a slab. Pass 1: the sum of the
// thread's values.
QV_HD float group_norm_thread_sum(const float * x, int64_t start, int64_t end, int tid, int block_size) {
    float sum = 0.0f;
    for (int64_t j = start + tid; j < end; j += block_size) {
        sum += x[j];
    }
    return sum;
}

// pass 2: writes x - mean to the destination and returns the sum of its
// squares
QV_HD float group_norm_thread_centre(const float * x, float * dst, int64_t start, int64_t end, int tid, int block_size,
                                     float mean) {
    float sq = 0.0f;
    for (int64_t j = start + tid; j < end; j += block_size) {
        const float d = x[j] - mean;
        dst[j] = d;
        sq += d * d;
    }
    return sq;
}

QV_HD float group_norm_scale(float sq, float n, float eps) {
    return hd_fast_rsqrt(hd_fast_div(sq, n) + eps);
}

// pass 3
QV_HD void group_norm_thread_scale(float * dst, int64_t start, int64_t end, int tid, int block_size, float scale) {
    for (int64_t j = start + tid; j < end; j += block_size) {
        dst[j] *= scale;
    }
}

} // namespace ggml_cuda_kernels
