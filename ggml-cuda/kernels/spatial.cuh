#pragma once

// The thread bodies of the im2col, pad, upscale and concat kernels, shared by
// the device and the host tests. Thread i0 of the first grid dimension takes
// one position of a row (threads past the row's end do nothing); the second
// and third grid dimensions step through rows and planes, looping beyond a
// capped grid.

#include "kernels/bcast.cuh"
#include "ops/geometry.h"

namespace ggml_cuda_kernels {

struct im2col_args {
    int64_t batch_stride, channel_stride, row_stride; // of the image, in floats
    int64_t IW, IH, OW, OH, KW, KH, IC, N;
    int s0, s1, p0, p1, d0, d1;
};

// The arguments of an IM2COL node (host only): src0 the convolution kernel
// (its shape only), src1 the image as the launcher reads it, dst the node
// with the strides, paddings, dilations and the 2-D flag in words 0 to 6.
inline im2col_args im2col_args_of(const struct ggml_tensor * src0, const struct ggml_tensor * src1,
                                  const struct ggml_tensor * dst) {
    const bool is_2D = dst->op_params[6] == 1;
    size_t nb1[4];
    ggml_cuda_operand_nb(src1, nb1);

    im2col_args a;
    a.s0 = dst->op_params[0];
    a.s1 = dst->op_params[1];
    a.p0 = dst->op_params[2];
    a.p1 = dst->op_params[3];
    a.d0 = dst->op_params[4];
    a.d1 = dst->op_params[5];
    a.N  = is_2D ? src1->ne[3] : src1->ne[2];
    a.IC = is_2D ? src1->ne[2] : src1->ne[1];
    a.IH = is_2D ? src1->ne[1] : 1;
    a.IW = src1->ne[0];
    a.KH = is_2D ? src0->ne[1] : 1;
    a.KW = src0->ne[0];
    a.OH = is_2D ? dst->ne[2] : 1;
    a.OW = dst->ne[1];
    a.batch_stride   = (int64_t) ((is_2D ? nb1[3] : nb1[2]) / sizeof(float));
    a.channel_stride = (int64_t) ((is_2D ? nb1[2] : nb1[1]) / sizeof(float));
    a.row_stride     = (int64_t) (nb1[1] / sizeof(float));
    return a;
}

// What the launch covers: threads of the first grid dimension (kernel
// positions and output columns), output rows, images and channels.
inline void im2col_extents(const im2col_args & a, int64_t ext[3]) {
    ext[0] = a.OW * a.KW * a.KH;
    ext[1] = a.OH;
    ext[2] = a.IC * a.N;
}

// Thread i (kernel position and output column) for output rows oh, oh +
// oh_step, ... and images-and-channels z, z + z_step, ... (z = image · IC +
// channel). T: a half (the device's type or its bits).
template <typename T>
QV_HD void im2col_thread(const float * x, T * dst, const im2col_args & a, int64_t i, int64_t oh, int64_t oh_step,
                         int64_t z0, int64_t z_step) {
    const int64_t n = a.OW * a.KW * a.KH;
    if (i >= n) {
        return;
    }
    const int64_t ow = i % a.OW;
    const int64_t kx = (i / a.OW) % a.KW;
    const int64_t ky = i / (a.OW * a.KW);
    const int64_t CHW = a.IC * a.KH * a.KW;
    for (; oh < a.OH; oh += oh_step) {
        for (int64_t z = z0; z < a.IC * a.N; z += z_step) {
            const int64_t in = z / a.IC;
            const int64_t ic = z % a.IC;
            const int64_t iiw = ow * a.s0 + kx * a.d0 - a.p0;
            const int64_t iih = oh * a.s1 + ky * a.d1 - a.p1;
            const int64_t o = (in * a.OH * a.OW + oh * a.OW + ow) * CHW + (ic * a.KH + ky) * a.KW + kx;
            if (iih < 0 || iih >= a.IH || iiw < 0 || iiw >= a.IW) {
                bcast_store(dst + o, 0.0f);
            } else {
                bcast_store(dst + o, x[in * a.batch_stride + ic * a.channel_stride + iih * a.row_stride + iiw]);
            }
        }
    }
}

// Result element i0 of rows i1, i1 + i1_step, ... of planes i2, i2 + i2_step,
// ...: the input's element where the input has one, else 0.
QV_HD void pad_thread(const float * x, float * dst, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne00, int64_t ne01,
                      int64_t ne02, int64_t i0, int64_t i1_0, int64_t i1_step, int64_t i2, int64_t i2_step) {
    if (i0 >= ne0) {
        return;
    }
    for (; i2 < ne2; i2 += i2_step) {
        for (int64_t i1 = i1_0; i1 < ne1; i1 += i1_step) {
            const int64_t o = i0 + i1 * ne0 + i2 * ne0 * ne1;
            dst[o] = (i0 < ne00 && i1 < ne01 && i2 < ne02) ? x[i0 + i1 * ne00 + i2 * ne00 * ne01] : 0.0f;
        }
    }
}

// Nearest neighbour by the factor sf in the first two dimensions.
QV_HD void upscale_thread(const float * x, float * dst, int64_t ne00, int64_t ne01, int64_t ne02, int sf, int64_t i0,
                          int64_t i1_0, int64_t i1_step, int64_t i2, int64_t i2_step) {
    const int64_t ne0 = ne00 * sf;
    const int64_t ne1 = ne01 * sf;
    if (i0 >= ne0) {
        return;
    }
    for (; i2 < ne02; i2 += i2_step) {
        for (int64_t i1 = i1_0; i1 < ne1; i1 += i1_step) {
            dst[i0 + (i1 + i2 * ne1) * ne0] = x[i0 / sf + (i1 / sf) * ne00 + i2 * ne00 * ne01];
        }
    }
}

// One outer plane: planes below ne02 from the first input, the rest from the
// second.
QV_HD void concat_thread(const float * x, const float * y, float * dst, int64_t ne0, int64_t ne1, int64_t ne2,
                         int64_t ne02, int64_t i0, int64_t i1_0, int64_t i1_step, int64_t i2, int64_t i2_step) {
    if (i0 >= ne0) {
        return;
    }
    for (; i2 < ne2; i2 += i2_step) {
        for (int64_t i1 = i1_0; i1 < ne1; i1 += i1_step) {
            const int64_t o = i0 + i1 * ne0 + i2 * ne0 * ne1;
            dst[o] = i2 < ne02 ? x[o] : y[i0 + i1 * ne0 + (i2 - ne02) * ne0 * ne1];
        }
    }
}

} // namespace ggml_cuda_kernels
