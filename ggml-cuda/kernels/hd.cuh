#pragma once

// Code shared by the device kernels and the host: element functions and block
// decoders written once, compiled by nvcc into the backend and by the C++
// compiler into host tests (where QV_HD is plain inline).
//
// Products and sums that the CPU forms compute as separate roundings go
// through hd_mul, hd_add and hd_sub, which the device never fuses into one
// multiply-add, so the device values equal the CPU's bit for bit.

#include <stdint.h>
#include <string.h>
#include <math.h>

#ifdef __CUDACC__
#include <cuda_fp16.h>
#define QV_HD __host__ __device__ __forceinline__
#else
#define QV_HD inline
#endif

namespace ggml_cuda_kernels {

// Exact widening of an IEEE half given by its bits.
QV_HD float hd_half_to_float(uint16_t h) {
#ifdef __CUDA_ARCH__
    return __half2float(__ushort_as_half(h));
#else
    const uint32_t sign = (uint32_t) (h & 0x8000u) << 16;
    uint32_t exp  = (h >> 10) & 0x1Fu;
    uint32_t mant = h & 0x3FFu;
    uint32_t bits;
    if (exp == 0x1Fu) {
        bits = sign | 0x7F800000u | (mant << 13);
    } else if (exp != 0) {
        bits = sign | ((exp + 112u) << 23) | (mant << 13);
    } else if (mant == 0) {
        bits = sign;
    } else {
        // subnormal half: normalise
        exp = 113u;
        while ((mant & 0x400u) == 0) {
            mant <<= 1;
            exp--;
        }
        bits = sign | (exp << 23) | ((mant & 0x3FFu) << 13);
    }
    float f;
    memcpy(&f, &bits, sizeof(f));
    return f;
#endif
}

QV_HD float hd_mul(float a, float b) {
#ifdef __CUDA_ARCH__
    return __fmul_rn(a, b);
#else
    return a * b;
#endif
}

QV_HD float hd_add(float a, float b) {
#ifdef __CUDA_ARCH__
    return __fadd_rn(a, b);
#else
    return a + b;
#endif
}

QV_HD float hd_sub(float a, float b) {
#ifdef __CUDA_ARCH__
    return __fsub_rn(a, b);
#else
    return a - b;
#endif
}

// a / b rounded once (never the approximate division)
QV_HD float hd_div(float a, float b) {
#ifdef __CUDA_ARCH__
    return __fdiv_rn(a, b);
#else
    return a / b;
#endif
}

// Bits of the IEEE half nearest to f (ties to even).
QV_HD uint16_t hd_float_to_half(float f) {
#ifdef __CUDA_ARCH__
    return __half_as_ushort(__float2half_rn(f));
#else
    uint32_t x;
    memcpy(&x, &f, sizeof(x));
    const uint32_t sign = (x >> 16) & 0x8000u;
    const uint32_t absx = x & 0x7FFFFFFFu;
    if (absx > 0x7F800000u) {
        return (uint16_t) (sign | 0x7E00u | ((absx >> 13) & 0x3FFu)); // NaN stays NaN
    }
    if (absx >= 0x477FF000u) {
        return (uint16_t) (sign | 0x7C00u); // rounds to infinity
    }
    if (absx < 0x38800000u) {
        // half subnormal (or zero): round the value in units of 2^-24
        if (absx < 0x33000000u) {
            return (uint16_t) sign;
        }
        const uint32_t e = absx >> 23;
        const uint32_t m = (absx & 0x7FFFFFu) | 0x800000u;
        const uint32_t shift = 126u - e; // 14 .. 24
        uint32_t q = m >> shift;
        const uint32_t rem = m & ((1u << shift) - 1u);
        const uint32_t half = 1u << (shift - 1u);
        if (rem > half || (rem == half && (q & 1u))) {
            q++;
        }
        return (uint16_t) (sign | q);
    }
    uint32_t h = ((absx - 0x38000000u) >> 13);
    const uint32_t rem = absx & 0x1FFFu;
    if (rem > 0x1000u || (rem == 0x1000u && (h & 1u))) {
        h++;
    }
    return (uint16_t) (sign | h);
#endif
}

// Little-endian fields at any byte address.
QV_HD uint32_t hd_load_u16(const uint8_t * p) {
    return (uint32_t) p[0] | ((uint32_t) p[1] << 8);
}

QV_HD uint32_t hd_load_u32(const uint8_t * p) {
    return (uint32_t) p[0] | ((uint32_t) p[1] << 8) | ((uint32_t) p[2] << 16) | ((uint32_t) p[3] << 24);
}

} // namespace ggml_cuda_kernels
