#pragma once

// The fixed reduction orders of the current tensor library's CPU kernels,
// written from the primitives of f32x8.h, each beside its scalar form. The
// results are compared bit for bit across thread counts, tiled and single
// forms, so every kernel that reduces the same kind of accumulator calls the
// same function here. Another generation of the library with its own order
// writes its own function from the same primitives.

#include "simd/f32x8.h"

// The float dot products' four accumulators (lanes of acc[k] hold the terms
// 8k + lane of each step of 32): u = (a0 + a2) + (a1 + a3) lane by lane,
// t_j = u_{j+4} + u_j, then (t0 + t1) + (t2 + t3).
SIMD_INLINE float simd_reduce4x8(const simd_f32x8 acc[4]) {
    const simd_f32x8 u = simd_add(simd_add(acc[0], acc[2]), simd_add(acc[1], acc[3]));
    const simd_f32x4 t = simd_add_x4(simd_hi(u), simd_lo(u));
    const simd_f32x4 h = simd_hadd_x4(t, t); // (t0 + t1, t2 + t3, ...)
    return simd_first_x4(simd_hadd_x4(h, h));
}

static inline float simd_reduce4x8_scalar(const float acc[4][8]) {
    float p[8], q[8], u[8];
    simd_add_scalar(p, acc[0], acc[2]);
    simd_add_scalar(q, acc[1], acc[3]);
    simd_add_scalar(u, p, q);
    float lo[4], hi[4], t[4], h[4], r[4];
    simd_lo_scalar(lo, u);
    simd_hi_scalar(hi, u);
    simd_add_x4_scalar(t, hi, lo);
    simd_hadd_x4_scalar(h, t, t);
    simd_hadd_x4_scalar(r, h, h);
    return simd_first_x4_scalar(r);
}

// The quantized dot products' four float lanes (q4_K's minimum terms):
// (b0 + b2) + (b1 + b3).
SIMD_INLINE float simd_reduce4(simd_f32x4 b) {
    return simd_sum01_x4(simd_fold_pair_x4(b));
}

static inline float simd_reduce4_scalar(const float b[4]) {
    float u[4];
    simd_fold_pair_x4_scalar(u, b);
    return simd_sum01_x4_scalar(u);
}

// The quantized dot products' eight float lanes: the halves added (a_j +
// a_{j+4}), then as simd_reduce4: ((a0 + a4) + (a2 + a6)) + ((a1 + a5) + (a3 + a7)).
SIMD_INLINE float simd_reduce8(simd_f32x8 a) {
    return simd_reduce4(simd_add_x4(simd_lo(a), simd_hi(a)));
}

static inline float simd_reduce8_scalar(const float a[8]) {
    float lo[4], hi[4], t[4];
    simd_lo_scalar(lo, a);
    simd_hi_scalar(hi, a);
    simd_add_x4_scalar(t, lo, hi);
    return simd_reduce4_scalar(t);
}
