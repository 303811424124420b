#pragma once

// What one lane of a warp adds to the product of one weight row with one
// activation column, in the two matrix-vector kernel families: the
// dequantizing kernels (single-precision activations) and the quantized
// kernels (q8_1 activations). The device kernels run these per lane and add
// the 32 partial sums by butterfly exchange; the host tests run them for
// every lane.

#include "kernels/q8_1.cuh"

namespace ggml_cuda_kernels {

#define GGML_CUDA_DMMV_X 32
#define QK_K 256

// F16 "block": one half, decoded with its successor
QV_HD void decode_pair_f16(const uint8_t * b, int p, float & v0, float & v1) {
    (void) p;
    v0 = hd_half_to_float((uint16_t) hd_load_u16(b));
    v1 = hd_half_to_float((uint16_t) hd_load_u16(b + 2));
}

typedef void (*dmmv_decode_pair_t)(const uint8_t * b, int p, float & v0, float & v1);
typedef float (*dmmv_decode_value_t)(const uint8_t * b, int v);

// Dequantizing kernel of F16 and the 32-value types (qk values per block of
// `bytes` bytes, qr values per quant position): steps of 64 columns, lane t
// takes column c = i + 2t and the value qk/2 (qr = 2) or 1 (qr = 1) later.
template <int qk, int qr, int bytes, dmmv_decode_pair_t decode>
QV_HD float dmmv_lane(const uint8_t * row, const float * y, int ncols, int lane) {
    float tmp = 0.0f;
    const int y_offset = qr == 1 ? 1 : qk / 2;
    for (int i = 0; i < ncols; i += 2 * GGML_CUDA_DMMV_X) {
        const int col = i + 2 * lane;
        if (col >= ncols) {
            break; // the last, half step of a row of an odd multiple of 32
        }
        const int ib  = col / qk;
        const int iqs = (col % qk) / qr;
        const int ybs = col - col % qk;
        float v0, v1;
        decode(row + (size_t) ib * bytes, iqs, v0, v1);
        tmp += v0 * y[ybs + iqs];
        tmp += v1 * y[ybs + iqs + y_offset];
    }
    return tmp;
}

// Dequantizing kernel of the 256-value types: even lanes take super-blocks
// 0, 2, 4 .., odd lanes 1, 3, 5 ..; lane t takes values 16·(t/2) .. +15 of
// its super-blocks.
template <int bytes, dmmv_decode_value_t decode>
QV_HD float dmmv_lane_k(const uint8_t * row, const float * y, int ncols, int lane) {
    float tmp = 0.0f;
    const int nsb = ncols / QK_K;
    const int v0  = 16 * (lane / 2);
    for (int sb = lane % 2; sb < nsb; sb += 2) {
        const uint8_t * b  = row + (size_t) sb * bytes;
        const float *   ys = y + sb * QK_K + v0;
        for (int k = 0; k < 16; ++k) {
            tmp += decode(b, v0 + k) * ys[k];
        }
    }
    return tmp;
}

typedef float (*mmvq_vec_dot_t)(const uint8_t * bq, const block_q8_1 * bq8, int iqs);

// Quantized kernel: qk values per weight block of `bytes` bytes, qi quant
// words per block, vdr words per lane step. Lane t starts at block t/(qi/vdr)
// and steps by 32·vdr/qi blocks, taking words from vdr·(t mod (qi/vdr)).
template <int qk, int qi, int vdr, int bytes, mmvq_vec_dot_t vec_dot>
QV_HD float mmvq_lane(const uint8_t * row, const block_q8_1 * y, int ncols, int lane) {
    const int blocks_per_row  = ncols / qk;
    const int blocks_per_warp = vdr * 32 / qi;
    float tmp = 0.0f;
    for (int i = lane / (qi / vdr); i < blocks_per_row; i += blocks_per_warp) {
        const int iqs = vdr * (lane % (qi / vdr));
        tmp += vec_dot(row + (size_t) i * bytes, y + i * (qk / QK8_1), iqs);
    }
    return tmp;
}

} // namespace ggml_cuda_kernels

namespace ggml_cuda_kernels {

// The single-column kernels of F16 attention matrices: what lane adds to
// output (row, channel), taking columns k = lane, lane + 32, ..

// src0 permuted like a key-cache view: element (row · nchannels_x + channel_x)
// · ncols_x + k, channel_x = channel / (nchannels_y / nchannels_x)
QV_HD float mul_mat_p021_lane(const uint8_t * x, const float * y, int ncols_x, int nchannels_x, int nchannels_y,
                              int row, int channel, int lane) {
    const int channel_x = channel / (nchannels_y / nchannels_x);
    const int64_t x0 = ((int64_t) row * nchannels_x + channel_x) * ncols_x;
    const int64_t y0 = (int64_t) channel * ncols_x;
    float tmp = 0.0f;
    for (int k = lane; k < ncols_x; k += 32) {
        tmp += hd_half_to_float((uint16_t) hd_load_u16(x + 2 * (x0 + k))) * y[y0 + k];
    }
    return tmp;
}

// src0 with rows and channels at strides of its own (in halves)
QV_HD float mul_mat_vec_nc_lane(const uint8_t * x, const float * y, int ncols_x, int row_stride_x,
                                int channel_stride_x, int channel_x_divisor, int row, int channel, int lane) {
    const int64_t x0 = (int64_t) (channel / channel_x_divisor) * channel_stride_x + (int64_t) row * row_stride_x;
    const int64_t y0 = (int64_t) channel * ncols_x;
    float tmp = 0.0f;
    for (int k = lane; k < ncols_x; k += 32) {
        tmp += hd_half_to_float((uint16_t) hd_load_u16(x + 2 * (x0 + k))) * y[y0 + k];
    }
    return tmp;
}

} // namespace ggml_cuda_kernels
