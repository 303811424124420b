#pragma once

// The block decoders of the GPU units, written once for the device and the
// host: the kernels call them on the GPU, and the host tests run the very
// same code on the CPU against the library's dequantized rows. They read the
// block records of ggml_v2-quants.h; arithmetic is single precision (on the
// device with subnormal results flushed to zero).
//
// Unshuffled unit (namespace ggml_v2_cuda_kernels): a decoder answers value j
// of block ib. Old-layout unit (namespace ggml_v2_cuda_legacy_kernels): a
// decoder writes all values of block ib in value order. The names follow the
// kernels they serve; the namespaces keep them apart from the current CUDA
// backend's kernels of the same names, which read other blocks.

#include "ggml_v2-quants.h"

#include <stdint.h>

#if defined(__CUDACC__)
#include <cuda_fp16.h>
#define GGML_V2_CUDA_HD __host__ __device__ __forceinline__
#else
#include <string.h>
#define GGML_V2_CUDA_HD inline
#endif

namespace ggml_v2_cuda_decode {

// IEEE binary16 to binary32, exact.
GGML_V2_CUDA_HD float half_to_float(uint16_t h) {
#if defined(__CUDA_ARCH__)
    return __half2float(__ushort_as_half(h));
#else
    const uint32_t sign = (uint32_t) (h & 0x8000u) << 16;
    uint32_t       exp  = (h >> 10) & 0x1Fu;
    uint32_t       man  = h & 0x3FFu;
    uint32_t       bits;
    if (exp == 0x1Fu) {
        bits = sign | 0x7F800000u | (man << 13);
    } else if (exp != 0) {
        bits = sign | ((exp + 112u) << 23) | (man << 13);
    } else if (man == 0) {
        bits = sign;
    } else {
        // subnormal half: normalise
        exp = 113u;
        while ((man & 0x400u) == 0) {
            man <<= 1;
            exp--;
        }
        bits = sign | (exp << 23) | ((man & 0x3FFu) << 13);
    }
    float f;
    memcpy(&f, &bits, sizeof(f));
    return f;
#endif
}

GGML_V2_CUDA_HD uint32_t load_u32(const uint8_t * p) {
    return (uint32_t) p[0] | ((uint32_t) p[1] << 8) | ((uint32_t) p[2] << 16) | ((uint32_t) p[3] << 24);
}

} // namespace ggml_v2_cuda_decode

// ---------------------------------------------------------------------------
// Unshuffled layout: byte j of qs holds value j (low nibble) and j + 16 (high).

namespace ggml_v2_cuda_kernels {

// values per block of each decoder
enum { QK_F16 = 1 };

GGML_V2_CUDA_HD float convert_f16(const void * vx, int ib, int j) {
    (void) j;
    return ggml_v2_cuda_decode::half_to_float(((const uint16_t *) vx)[ib]);
}

GGML_V2_CUDA_HD int nibble(const uint8_t * qs, int j) {
    return j < 16 ? (qs[j] & 0x0F) : (qs[j - 16] >> 4);
}

GGML_V2_CUDA_HD float dequantize_q4_0(const void * vx, int ib, int j) {
    const ggml_v2_block_q4_0 * x = (const ggml_v2_block_q4_0 *) vx + ib;
    return (float) (nibble(x->qs, j) - 8) * x->d;
}

GGML_V2_CUDA_HD float dequantize_q4_1(const void * vx, int ib, int j) {
    const ggml_v2_block_q4_1 * x = (const ggml_v2_block_q4_1 *) vx + ib;
    return (float) nibble(x->qs, j) * x->d + x->m;
}

GGML_V2_CUDA_HD float dequantize_q5_0(const void * vx, int ib, int j) {
    const ggml_v2_block_q5_0 * x = (const ggml_v2_block_q5_0 *) vx + ib;
    const uint32_t qh = ggml_v2_cuda_decode::load_u32(x->qh);
    const int      q  = nibble(x->qs, j) | (int) (((qh >> j) & 1u) << 4);
    return (float) (q - 16) * ggml_v2_cuda_decode::half_to_float(x->d);
}

GGML_V2_CUDA_HD float dequantize_q5_1(const void * vx, int ib, int j) {
    const ggml_v2_block_q5_1 * x = (const ggml_v2_block_q5_1 *) vx + ib;
    const int q = nibble(x->qs, j) | (int) (((x->qh >> j) & 1u) << 4);
    return (float) q * ggml_v2_cuda_decode::half_to_float(x->d) + ggml_v2_cuda_decode::half_to_float(x->m);
}

GGML_V2_CUDA_HD float dequantize_q8_0(const void * vx, int ib, int j) {
    const ggml_v2_block_q8_0 * x = (const ggml_v2_block_q8_0 *) vx + ib;
    return (float) x->qs[j] * x->d;
}

typedef float (*dequantize_t)(const void * vx, int ib, int j);

// What lane `lane` of row `row` adds in the matrix-vector kernel: every 32nd
// column from the lane on, each value decoded and multiplied by the vector's.
// The device sums the 32 lanes by butterfly exchange.
template <int qk, dequantize_t dequantize>
GGML_V2_CUDA_HD float dmmv_lane(const void * vx, const float * y, int ncols, int row, int lane) {
    const int blocks_per_row = ncols/qk;
    float tmp = 0.0f;
    for (int col = lane; col < ncols; col += 32) {
        tmp += dequantize(vx, row*blocks_per_row + col/qk, col%qk)*y[col];
    }
    return tmp;
}

} // namespace ggml_v2_cuda_kernels

// ---------------------------------------------------------------------------
// Old layout: byte l of qs holds value 2l (low nibble) and 2l + 1 (high).

namespace ggml_v2_cuda_legacy_kernels {

GGML_V2_CUDA_HD void decode_q4_0(const void * vx, int ib, float * y) {
    const ggml_v2_block_q4_0 * x = (const ggml_v2_block_q4_0 *) vx + ib;
    const float d = x->d;
    for (int l = 0; l < QK4_0 / 2; l++) {
        y[2*l + 0] = (float) ((x->qs[l] & 0x0F) - 8) * d;
        y[2*l + 1] = (float) ((x->qs[l] >> 4) - 8) * d;
    }
}

GGML_V2_CUDA_HD void decode_q4_1(const void * vx, int ib, float * y) {
    const ggml_v2_block_q4_1 * x = (const ggml_v2_block_q4_1 *) vx + ib;
    const float d = x->d;
    const float m = x->m;
    for (int l = 0; l < QK4_1 / 2; l++) {
        y[2*l + 0] = (float) (x->qs[l] & 0x0F) * d + m;
        y[2*l + 1] = (float) (x->qs[l] >> 4) * d + m;
    }
}

GGML_V2_CUDA_HD void decode_q4_2(const void * vx, int ib, float * y) {
    const ggml_v2_block_q4_2 * x = (const ggml_v2_block_q4_2 *) vx + ib;
    const float d = ggml_v2_cuda_decode::half_to_float(x->d);
    for (int l = 0; l < QK4_2 / 2; l++) {
        y[2*l + 0] = (float) ((x->qs[l] & 0x0F) - 8) * d;
        y[2*l + 1] = (float) ((x->qs[l] >> 4) - 8) * d;
    }
}

GGML_V2_CUDA_HD void decode_q4_3(const void * vx, int ib, float * y) {
    const ggml_v2_block_q4_3 * x = (const ggml_v2_block_q4_3 *) vx + ib;
    const float d = ggml_v2_cuda_decode::half_to_float(x->d);
    const float m = ggml_v2_cuda_decode::half_to_float(x->m);
    for (int l = 0; l < QK4_3 / 2; l++) {
        y[2*l + 0] = (float) (x->qs[l] & 0x0F) * d + m;
        y[2*l + 1] = (float) (x->qs[l] >> 4) * d + m;
    }
}

GGML_V2_CUDA_HD void decode_q5_0(const void * vx, int ib, float * y) {
    const ggml_v2_block_q5_0 * x = (const ggml_v2_block_q5_0 *) vx + ib;
    const float    d  = ggml_v2_cuda_decode::half_to_float(x->d);
    const uint32_t qh = ggml_v2_cuda_decode::load_u32(x->qh);
    for (int l = 0; l < QK5_0 / 2; l++) {
        const int q0 = (x->qs[l] & 0x0F) | (int) (((qh >> (2*l + 0)) & 1u) << 4);
        const int q1 = (x->qs[l] >> 4) | (int) (((qh >> (2*l + 1)) & 1u) << 4);
        y[2*l + 0] = (float) (q0 - 16) * d;
        y[2*l + 1] = (float) (q1 - 16) * d;
    }
}

GGML_V2_CUDA_HD void decode_q5_1(const void * vx, int ib, float * y) {
    const ggml_v2_block_q5_1 * x = (const ggml_v2_block_q5_1 *) vx + ib;
    const float    d  = ggml_v2_cuda_decode::half_to_float(x->d);
    const float    m  = ggml_v2_cuda_decode::half_to_float(x->m);
    const uint32_t qh = x->qh;
    for (int l = 0; l < QK5_1 / 2; l++) {
        const int q0 = (x->qs[l] & 0x0F) | (int) (((qh >> (2*l + 0)) & 1u) << 4);
        const int q1 = (x->qs[l] >> 4) | (int) (((qh >> (2*l + 1)) & 1u) << 4);
        y[2*l + 0] = (float) q0 * d + m;
        y[2*l + 1] = (float) q1 * d + m;
    }
}

// q8_0 is the same block in both layouts
GGML_V2_CUDA_HD void decode_q8_0(const void * vx, int ib, float * y) {
    const ggml_v2_block_q8_0 * x = (const ggml_v2_block_q8_0 *) vx + ib;
    for (int j = 0; j < QK8_0; j++) {
        y[j] = (float) x->qs[j] * x->d;
    }
}

} // namespace ggml_v2_cuda_legacy_kernels
