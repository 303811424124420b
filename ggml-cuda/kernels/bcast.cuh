#pragma once

// The thread bodies of the broadcast binary kernels, shared by the device and
// the host tests (which run them over every block and thread of a plan).

#include "kernels/functors.cuh"
#include "ops/geometry.h"

namespace ggml_cuda_kernels {

struct bcast_args {
    int64_t ne0, ne1, ne2, ne3;
    int64_t ne10, ne11, ne12, ne13;
    int64_t s1, s2, s3;    // destination
    int64_t s01, s02, s03; // first operand
    int64_t s11, s12, s13; // second operand
};

QV_HD float bcast_to_float(float v)    { return v; }
QV_HD float bcast_to_float(uint16_t v) { return hd_half_to_float(v); }
QV_HD void  bcast_store(float * p, float v)    { *p = v; }
QV_HD void  bcast_store(uint16_t * p, float v) { *p = hd_float_to_half(v); }
#ifdef __CUDACC__
QV_HD float bcast_to_float(half v)       { return hd_half_to_float(__half_as_ushort(v)); }
QV_HD void  bcast_store(half * p, float v) { *p = __ushort_as_half(hd_float_to_half(v)); }
#endif

// Elements i0, i0 + i0_step, ... of destination row (i1, i2, i3); src0 is
// null for REPEAT.
template <class op, typename src0_t, typename dst_t>
QV_HD void bcast_row(const src0_t * src0, const float * src1, dst_t * dst, const bcast_args & a,
                     int64_t i0, int64_t i0_step, int64_t i1, int64_t i2, int64_t i3) {
    const int64_t i11 = i1 % a.ne11;
    const int64_t i12 = i2 % a.ne12;
    const int64_t i13 = i3 % a.ne13;
    const int64_t o  = i1 * a.s1 + i2 * a.s2 + i3 * a.s3;
    const int64_t o0 = i1 * a.s01 + i2 * a.s02 + i3 * a.s03;
    const int64_t o1 = i11 * a.s11 + i12 * a.s12 + i13 * a.s13;
    for (; i0 < a.ne0; i0 += i0_step) {
        const float x = src0 ? bcast_to_float(src0[o0 + i0]) : 0.0f;
        const float y = src1[o1 + i0 % a.ne10];
        bcast_store(dst + o + i0, op()(x, y));
    }
}

// One thread of the three-dimensional kernel: row position i0 (step
// i0_step), rows i1, i1 + i1_step, ... of plane z = i2 * ne3 + i3.
template <class op, typename src0_t, typename dst_t>
QV_HD void bcast_thread(const src0_t * src0, const float * src1, dst_t * dst, const bcast_args & a,
                        int64_t i0, int64_t i0_step, int64_t i1, int64_t i1_step, int64_t z) {
    const int64_t i2 = z / a.ne3;
    const int64_t i3 = z % a.ne3;
    if (i0 >= a.ne0 || i2 >= a.ne2 || i3 >= a.ne3) {
        return;
    }
    for (; i1 < a.ne1; i1 += i1_step) {
        bcast_row<op>(src0, src1, dst, a, i0, i0_step, i1, i2, i3);
    }
}

// One thread of the one-dimensional kernel: elements i, i + step, ...
template <class op, typename src0_t, typename dst_t>
QV_HD void bcast_unravel_thread(const src0_t * src0, const float * src1, dst_t * dst, const bcast_args & a,
                                int64_t i, int64_t step) {
    const int64_t n = a.ne0 * a.ne1 * a.ne2 * a.ne3;
    for (; i < n; i += step) {
        const int64_t i3 = i / (a.ne2 * a.ne1 * a.ne0);
        const int64_t i2 = (i / (a.ne1 * a.ne0)) % a.ne2;
        const int64_t i1 = (i / a.ne0) % a.ne1;
        const int64_t i0 = i % a.ne0;
        bcast_row<op>(src0, src1, dst, a, i0, a.ne0, i1, i2, i3);
    }
}

// The kernel arguments of a plan (host only).
inline bcast_args bcast_args_of(const struct ggml_cuda_bcast_plan & p) {
    bcast_args a;
    a.ne0 = p.ne[0];   a.ne1 = p.ne[1];   a.ne2 = p.ne[2];   a.ne3 = p.ne[3];
    a.ne10 = p.ne1[0]; a.ne11 = p.ne1[1]; a.ne12 = p.ne1[2]; a.ne13 = p.ne1[3];
    a.s1 = p.s[1];     a.s2 = p.s[2];     a.s3 = p.s[3];
    a.s01 = p.s0[1];   a.s02 = p.s0[2];   a.s03 = p.s0[3];
    a.s11 = p.s1[1];   a.s12 = p.s1[2];   a.s13 = p.s1[3];
    return a;
}

} // namespace ggml_cuda_kernels
