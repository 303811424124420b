#pragma once

// The row normalisations (NORM, RMS_NORM) and group normalisation, shared by
// the device kernels and the host tests: the passes of one thread, and what
// a block does with them. A block takes one row or group; thread tid of
// block_size takes the values tid, tid + block_size, ... and the block sums
// the thread accumulators between the passes (kernels/reduce.cuh).
// Divisions are the fast approximate ones and the reciprocal square root the
// approximate instruction on the device.

#include "kernels/functors.cuh"
#include "kernels/reduce.cuh"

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

// ---------------------------------------------------------------------------
// One block. s_sum, s_sq: the block's two arrays of 32 shared floats.

// NORM of row `row`
template <class threads>
QV_HD void norm_block(const threads & th, const float * x, float * dst, int ncols, float eps, int64_t row,
                      float * s_sum, float * s_sq) {
    const int bs = th.block_size;
    const float * xr = x + row * ncols;
    float * dr = dst + row * ncols;
    typename threads::value sum, sq;
    th.each([&](int tid) { norm_thread_sums(xr, ncols, tid, bs, th.own(sum, tid), th.own(sq, tid)); });
    block_reduce(th, sum, s_sum, 0.0f, reduce_add());
    block_reduce(th, sq, s_sq, 0.0f, reduce_add());
    th.each([&](int tid) {
        float mean, inv;
        norm_row_scale(th.own(sum, tid), th.own(sq, tid), ncols, eps, mean, inv);
        norm_thread_write(xr, dr, ncols, tid, bs, mean, inv);
    });
}

// RMS_NORM of row `row`
template <class threads>
QV_HD void rms_norm_block(const threads & th, const float * x, float * dst, int ncols, float eps, int64_t row,
                          float * s_sum) {
    const int bs = th.block_size;
    const float * xr = x + row * ncols;
    float * dr = dst + row * ncols;
    typename threads::value sq;
    th.each([&](int tid) { th.own(sq, tid) = rms_norm_thread_sq(xr, ncols, tid, bs); });
    block_reduce(th, sq, s_sum, 0.0f, reduce_add());
    th.each([&](int tid) {
        rms_norm_thread_write(xr, dr, ncols, tid, bs, rms_norm_row_scale(th.own(sq, tid), ncols, eps));
    });
}

// GROUP_NORM of group j of a slab of m values: the values [j g, min((j + 1)
// g, m)) of x, normalised over as many as the group holds; a group that
// starts at or beyond m holds none and writes nothing.
template <class threads>
QV_HD void group_norm_block(const threads & th, const float * x, float * dst, int64_t group_size, int64_t m,
                            float eps, int64_t j, float * s_sum, float * s_sq) {
    const int bs = th.block_size;
    const int64_t start = j * group_size;
    const int64_t end = start + group_size < m ? start + group_size : m;
    if (start >= end) {
        return;
    }
    const float n = (float) (end - start);
    typename threads::value v;
    th.each([&](int tid) { th.own(v, tid) = group_norm_thread_sum(x, start, end, tid, bs); });
    block_reduce(th, v, s_sum, 0.0f, reduce_add());
    th.each([&](int tid) {
        const float mean = hd_fast_div(th.own(v, tid), n);
        th.own(v, tid) = group_norm_thread_centre(x, dst, start, end, tid, bs, mean);
    });
    block_reduce(th, v, s_sq, 0.0f, reduce_add());
    th.each([&](int tid) { group_norm_thread_scale(dst, start, end, tid, bs, group_norm_scale(th.own(v, tid), n, eps)); });
}

} // namespace ggml_cuda_kernels
