#pragma once

// What one thread of the ALiBi bias (ALIBI) and of the windowed accumulation
// (ACC) does, shared by the device kernels and the host tests, with the
// launchers' arguments taken from the node as the CPU kernels take them.
// The bias is a product and a sum rounded on their own, as on the CPU; the
// device's powf may differ from the host's in the last place.

#include "kernels/hd.cuh"
#include "ggml.h"

namespace ggml_cuda_kernels {

// ---------------------------------------------------------------------------
// ALIBI

struct alibi_args {
    int64_t ncols;  // row length
    int64_t k_rows; // rows per head
    int n_heads_log2_floor;
    float m0, m1;
};

// The slopes' bases of a node of n_head heads and the bias max_bias (host only).
inline alibi_args alibi_args_of(int64_t ncols, int64_t k_rows, int n_head, float max_bias) {
    alibi_args a;
    a.ncols = ncols;
    a.k_rows = k_rows;
    a.n_heads_log2_floor = 1 << (int) floor(log2(n_head));
    a.m0 = powf(2.0f, -(max_bias) / a.n_heads_log2_floor);
    a.m1 = powf(2.0f, -(max_bias / 2.0f) / a.n_heads_log2_floor);
    return a;
}

// column col of row `row`: the value plus col times its head's slope
QV_HD void alibi_element(const float * x, float * dst, const alibi_args & a, int64_t col, int64_t row) {
    if (col >= a.ncols) {
        return;
    }
    const int64_t k = row / a.k_rows;
    const float m_k = k < a.n_heads_log2_floor ? powf(a.m0, (float) (k + 1))
                                               : powf(a.m1, (float) (2 * (k - a.n_heads_log2_floor) + 1));
    const int64_t i = row * a.ncols + col;
    dst[i] = hd_add(hd_mul((float) col, m_k), x[i]);
}

// ---------------------------------------------------------------------------
// ACC

struct acc_args {
    int64_t ne;               // destination elements
    int64_t ne10, ne11, ne12; // the added tensor's extents
    int64_t nb1, nb2, offset; // the window in the destination, in floats
};

// The window of an ACC node (host only): its words 0, 1 and 3 in bytes; word
// 2 (the third stride) is not used, as the destination has one 3-D plane.
inline acc_args acc_args_of(const struct ggml_tensor * dst, const struct ggml_tensor * src1) {
    acc_args a;
    a.ne = ggml_nelements(dst);
    a.ne10 = src1->ne[0];
    a.ne11 = src1->ne[1];
    a.ne12 = src1->ne[2];
    a.nb1    = dst->op_params[0] / 4;
    a.nb2    = dst->op_params[1] / 4;
    a.offset = dst->op_params[3] / 4;
    return a;
}

// element i: x[i], plus the element of y over it when i lies in the window
QV_HD void acc_element(const float * x, const float * y, float * dst, const acc_args & a, int64_t i) {
    if (i >= a.ne) {
        return;
    }
    const int64_t j  = i - a.offset;
    const int64_t oz = j >= 0 ? j / a.nb2 : -1;
    const int64_t oy = j >= 0 ? (j - oz * a.nb2) / a.nb1 : -1;
    const int64_t ox = j >= 0 ? j % a.nb1 : -1;
    if (j >= 0 && ox < a.ne10 && oy < a.ne11 && oz < a.ne12) {
        dst[i] = x[i] + y[(oz * a.ne11 + oy) * a.ne10 + ox];
    } else {
        dst[i] = x[i];
    }
}

} // namespace ggml_cuda_kernels
