#pragma once

// The 8-bit activation block of the integer matrix kernels and the block dot
// products of every weight type against it, shared by the device and the
// host tests. On the host (and on devices below 6.1) the 4-way signed byte
// dot product is computed byte by byte; the integer result is the same.
//
// A block dot product covers the part of one weight block that one lane
// handles: the lane's quant words start at iqs (see the lane mapping of each
// type below); summed over the lanes of one block it gives the whole block.
// bq8 points at the first q8_1 block of the weight block's columns.

#include "kernels/dequant.cuh"
#include "kernels/reduce.cuh"

namespace ggml_cuda_kernels {

#define QK8_1 32

// d: largest |x| / 127, s: sum of the 32 inputs (both as halves), then the
// quantized values in input order: 36 bytes.
struct block_q8_1 {
    uint16_t d;
    uint16_t s;
    int8_t   qs[QK8_1];
};
static_assert(sizeof(block_q8_1) == 36, "q8_1 block is 36 bytes");

// a·b over four signed bytes, plus c
QV_HD int hd_dp4a(int a, int b, int c) {
#if defined(__CUDA_ARCH__) && __CUDA_ARCH__ >= 610
    return __dp4a(a, b, c);
#else
    for (int i = 0; i < 4; ++i) {
        c += (int) (int8_t) (a >> (8 * i)) * (int) (int8_t) (b >> (8 * i));
    }
    return c;
#endif
}

// x << n on the bits of x, defined for every x (a signed shift that
// overflows is undefined in C++)
QV_HD int hd_shl(int x, int n) {
    return (int) ((uint32_t) x << n);
}

// per-byte a - b (the bytes here never leave the signed range)
QV_HD int hd_vsub4(int a, int b) {
    uint32_t r = 0;
    for (int i = 0; i < 4; ++i) {
        const int x = (int) (int8_t) (a >> (8 * i)) - (int) (int8_t) (b >> (8 * i));
        r |= (uint32_t) (uint8_t) x << (8 * i);
    }
    return (int) r;
}

QV_HD int hd_word(const uint8_t * p, int i) {
    return (int) hd_load_u32(p + 4 * i);
}

// The value of one input of a block given the block's largest magnitude: the
// quantized byte (0 for an all-zero block; halves rounded away from zero).
QV_HD int8_t q8_1_quantize_value(float e, float amax) {
    const float d = amax / 127.0f;
    return amax == 0.0f ? (int8_t) 0 : (int8_t) roundf(e / d);
}

// Host form of the quantize kernel for one block: the warp's butterfly
// reductions of the largest magnitude and the sum, lane by lane.
inline void q8_1_quantize_block_host(const float * x, block_q8_1 * b) {
    float amax[32], sum[32];
    for (int l = 0; l < 32; ++l) {
        amax[l] = fabsf(x[l]);
        sum[l]  = x[l];
    }
    warp_reduce_host(amax, reduce_max());
    warp_reduce_host(sum, reduce_add());
    for (int l = 0; l < 32; ++l) {
        b->qs[l] = q8_1_quantize_value(x[l], amax[l]);
    }
    b->d = hd_float_to_half(amax[0] / 127.0f);
    b->s = hd_float_to_half(sum[0]);
}

QV_HD float q8_1_d(const block_q8_1 * b) { return hd_half_to_float(b->d); }
QV_HD float q8_1_s(const block_q8_1 * b) { return hd_half_to_float(b->s); }
QV_HD int   q8_1_word(const block_q8_1 * b, int i) { return hd_word((const uint8_t *) b->qs, i); }

// ---------------------------------------------------------------------------
// 32-value types: a lane takes quant words iqs and iqs + 1 (two lanes per
// block for the 4- and 5-bit types, four for q8_0).

// q4_0: d, qs[16]; low nibbles are values 0..15, high nibbles 16..31
QV_HD float vec_dot_q4_0_q8_1(const uint8_t * bq, const block_q8_1 * bq8, int iqs) {
    int sumi = 0;
    for (int k = 0; k < 2; ++k) {
        const int v = hd_word(bq + 2, iqs + k);
        sumi = hd_dp4a(v & 0x0F0F0F0F, q8_1_word(bq8, iqs + k), sumi);
        sumi = hd_dp4a((v >> 4) & 0x0F0F0F0F, q8_1_word(bq8, iqs + k + 4), sumi);
    }
    const float d = hd_half_to_float((uint16_t) hd_load_u16(bq));
    // the -8 offset of this lane's half of the block: 8 · (2/4) · s
    return d * (sumi * q8_1_d(bq8) - 4.0f * q8_1_s(bq8));
}

// q4_1: d, m, qs[16]
QV_HD float vec_dot_q4_1_q8_1(const uint8_t * bq, const block_q8_1 * bq8, int iqs) {
    int sumi = 0;
    for (int k = 0; k < 2; ++k) {
        const int v = hd_word(bq + 4, iqs + k);
        sumi = hd_dp4a(v & 0x0F0F0F0F, q8_1_word(bq8, iqs + k), sumi);
        sumi = hd_dp4a((v >> 4) & 0x0F0F0F0F, q8_1_word(bq8, iqs + k + 4), sumi);
    }
    const float d = hd_half_to_float((uint16_t) hd_load_u16(bq));
    const float m = hd_half_to_float((uint16_t) hd_load_u16(bq + 2));
    return d * q8_1_d(bq8) * sumi + m * q8_1_s(bq8) * 0.5f;
}

// the fifth bits of four values: bit j of qh4 to bit 4 of byte j
QV_HD int q5_high_bits(uint32_t qh4) {
    return (int) (((qh4 >> 0) & 1) << 4 | ((qh4 >> 1) & 1) << 12 | ((qh4 >> 2) & 1) << 20 | ((qh4 >> 3) & 1) << 28);
}

// q5_0: d, qh[4], qs[16]
QV_HD float vec_dot_q5_0_q8_1(const uint8_t * bq, const block_q8_1 * bq8, int iqs) {
    const uint32_t qh = hd_load_u32(bq + 2);
    int sumi = 0;
    for (int k = 0; k < 2; ++k) {
        const int v  = hd_word(bq + 6, iqs + k);
        const int lo = (v & 0x0F0F0F0F) | q5_high_bits(qh >> (4 * (iqs + k)));
        const int hi = ((v >> 4) & 0x0F0F0F0F) | q5_high_bits(qh >> (4 * (iqs + k) + 16));
        sumi = hd_dp4a(lo, q8_1_word(bq8, iqs + k), sumi);
        sumi = hd_dp4a(hi, q8_1_word(bq8, iqs + k + 4), sumi);
    }
    const float d = hd_half_to_float((uint16_t) hd_load_u16(bq));
    return d * (sumi * q8_1_d(bq8) - 8.0f * q8_1_s(bq8));
}

// q5_1: d, m, qh[4], qs[16]
QV_HD float vec_dot_q5_1_q8_1(const uint8_t * bq, const block_q8_1 * bq8, int iqs) {
    const uint32_t qh = hd_load_u32(bq + 4);
    int sumi = 0;
    for (int k = 0; k < 2; ++k) {
        const int v  = hd_word(bq + 8, iqs + k);
        const int lo = (v & 0x0F0F0F0F) | q5_high_bits(qh >> (4 * (iqs + k)));
        const int hi = ((v >> 4) & 0x0F0F0F0F) | q5_high_bits(qh >> (4 * (iqs + k) + 16));
        sumi = hd_dp4a(lo, q8_1_word(bq8, iqs + k), sumi);
        sumi = hd_dp4a(hi, q8_1_word(bq8, iqs + k + 4), sumi);
    }
    const float d = hd_half_to_float((uint16_t) hd_load_u16(bq));
    const float m = hd_half_to_float((uint16_t) hd_load_u16(bq + 2));
    return d * q8_1_d(bq8) * sumi + m * q8_1_s(bq8) * 0.5f;
}

// q8_0: d, qs[32]
QV_HD float vec_dot_q8_0_q8_1(const uint8_t * bq, const block_q8_1 * bq8, int iqs) {
    int sumi = 0;
    for (int k = 0; k < 2; ++k) {
        sumi = hd_dp4a(hd_word(bq + 2, iqs + k), q8_1_word(bq8, iqs + k), sumi);
    }
    const float d = hd_half_to_float((uint16_t) hd_load_u16(bq));
    return d * q8_1_d(bq8) * sumi;
}

// ---------------------------------------------------------------------------
// 256-value types

// q2_K: scales[16], qs[64], d, dmin; lane word iqs (0..15) of qs holds
// values 128·(iqs/8) + 32·i + 4·(iqs%8) .. +3 in its bit pairs i = 0..3
QV_HD float vec_dot_q2_K_q8_1(const uint8_t * bq, const block_q8_1 * bq8, int iqs) {
    const int bq8_offset   = 4 * (iqs / 8);
    const int scale_offset = iqs - iqs % 8 + (iqs % 8) / 4;
    const int v = hd_word(bq + 16, iqs);
    float sumf_d = 0.0f, sumf_m = 0.0f;
    for (int i = 0; i < 4; ++i) {
        const block_q8_1 * b8 = bq8 + bq8_offset + i;
        const int u  = q8_1_word(b8, iqs % 8);
        const float d8 = q8_1_d(b8);
        const int sc = bq[scale_offset + 2 * i];
        const int vi = (v >> (2 * i)) & 0x03030303;
        sumf_d += d8 * (hd_dp4a(vi, u, 0) * (sc & 0xF));
        int m = sc >> 4;
        m |= m << 8;
        m |= m << 16;
        sumf_m += d8 * hd_dp4a(m, u, 0);
    }
    const float d    = hd_half_to_float((uint16_t) hd_load_u16(bq + 80));
    const float dmin = hd_half_to_float((uint16_t) hd_load_u16(bq + 82));
    return d * sumf_d - dmin * sumf_m;
}

// q3_K: hmask[32], qs[64], scales[12], d; lane word iqs (0..15) as q2_K,
// the third bit from hmask (a clear bit subtracts 4)
QV_HD float vec_dot_q3_K_q8_1(const uint8_t * bq, const block_q8_1 * bq8, int iqs) {
    const int bq8_offset   = 4 * (iqs / 8);
    const int scale_offset = iqs - iqs % 8 + (iqs % 8) / 4;
    const int vl = hd_word(bq + 32, iqs);
    const int vh = ~hd_word(bq, iqs % 8) >> bq8_offset;
    const uint8_t * scales = bq + 96;
    float sumf = 0.0f;
    for (int i = 0; i < 4; ++i) {
        const block_q8_1 * b8 = bq8 + bq8_offset + i;
        const int isc     = scale_offset + 2 * i;
        const int sc_low  = (scales[isc % 8] >> (4 * (isc / 8))) & 0xF;
        const int sc_high = ((scales[8 + isc % 4] >> (2 * (isc / 4))) << 4) & 0x30;
        const int sc      = (sc_low | sc_high) - 32;
        const int vil = (vl >> (2 * i)) & 0x03030303;
        const int vih = hd_shl(vh >> i, 2) & 0x04040404;
        sumf += q8_1_d(b8) * (hd_dp4a(hd_vsub4(vil, vih), q8_1_word(b8, iqs % 8), 0) * sc);
    }
    return hd_half_to_float((uint16_t) hd_load_u16(bq + 108)) * sumf;
}

// q4_K: d, dmin, scales[12], qs[128]; lane iqs (even, 0..30) takes words
// 8c + (iqs/2)%4 and that + 4 of qs, c = iqs/8: values of sub-blocks 2c
// (low nibbles) and 2c + 1 (high nibbles)
QV_HD float vec_dot_q4_K_q8_1(const uint8_t * bq, const block_q8_1 * bq8, int iqs) {
    const int bq8_offset = 2 * ((iqs / 2) / 4);
    const int w = 4 * bq8_offset + (iqs / 2) % 4;
    const int v0 = hd_word(bq + 16, w);
    const int v1 = hd_word(bq + 16, w + 4);
    float sumf_d = 0.0f, sumf_m = 0.0f;
    for (int i = 0; i < 2; ++i) {
        const block_q8_1 * b8 = bq8 + bq8_offset + i;
        const int u0 = q8_1_word(b8, (iqs / 2) % 4);
        const int u1 = q8_1_word(b8, (iqs / 2) % 4 + 4);
        int sc, m;
        decode_scale_min_k4(bq8_offset + i, bq + 4, sc, m);
        const int v0i  = (v0 >> (4 * i)) & 0x0F0F0F0F;
        const int v1i  = (v1 >> (4 * i)) & 0x0F0F0F0F;
        const int dot1 = hd_dp4a(v1i, u1, hd_dp4a(v0i, u0, 0));
        const int dot2 = hd_dp4a(0x01010101, u1, hd_dp4a(0x01010101, u0, 0));
        sumf_d += q8_1_d(b8) * (dot1 * sc);
        sumf_m += q8_1_d(b8) * (dot2 * m);
    }
    const float d    = hd_half_to_float((uint16_t) hd_load_u16(bq));
    const float dmin = hd_half_to_float((uint16_t) hd_load_u16(bq + 2));
    return d * sumf_d - dmin * sumf_m;
}

// q5_K: d, dmin, scales[12], qh[32], qs[128]; lanes as q4_K, the fifth bit
// of sub-block j in bit j of the qh byte
QV_HD float vec_dot_q5_K_q8_1(const uint8_t * bq, const block_q8_1 * bq8, int iqs) {
    const int bq8_offset = 2 * ((iqs / 2) / 4);
    const int w = 4 * bq8_offset + (iqs / 2) % 4;
    const int vl0 = hd_word(bq + 48, w);
    const int vl1 = hd_word(bq + 48, w + 4);
    const int vh0 = hd_word(bq + 16, (iqs / 2) % 4) >> bq8_offset;
    const int vh1 = hd_word(bq + 16, (iqs / 2) % 4 + 4) >> bq8_offset;
    float sumf_d = 0.0f, sumf_m = 0.0f;
    for (int i = 0; i < 2; ++i) {
        const block_q8_1 * b8 = bq8 + bq8_offset + i;
        const int u0 = q8_1_word(b8, (iqs / 2) % 4);
        const int u1 = q8_1_word(b8, (iqs / 2) % 4 + 4);
        int sc, m;
        decode_scale_min_k4(bq8_offset + i, bq + 4, sc, m);
        const int v0i = ((vl0 >> (4 * i)) & 0x0F0F0F0F) | (hd_shl(vh0 >> i, 4) & 0x10101010);
        const int v1i = ((vl1 >> (4 * i)) & 0x0F0F0F0F) | (hd_shl(vh1 >> i, 4) & 0x10101010);
        const int dot1 = hd_dp4a(v1i, u1, hd_dp4a(v0i, u0, 0));
        const int dot2 = hd_dp4a(0x01010101, u1, hd_dp4a(0x01010101, u0, 0));
        sumf_d += q8_1_d(b8) * (dot1 * sc);
        sumf_m += q8_1_d(b8) * (dot2 * m);
    }
    const float d    = hd_half_to_float((uint16_t) hd_load_u16(bq));
    const float dmin = hd_half_to_float((uint16_t) hd_load_u16(bq + 2));
    return d * sumf_d - dmin * sumf_m;
}

// q6_K: ql[128], qh[64], scales[16], d; lane iqs (0..31) takes word iqs of
// ql (low nibbles and high nibbles: two groups of 4 values 64 apart)
QV_HD float vec_dot_q6_K_q8_1(const uint8_t * bq, const block_q8_1 * bq8, int iqs) {
    const int bq8_offset   = 4 * (iqs / 16) + (iqs % 16) / 8;
    const int scale_offset = 8 * (iqs / 16) + (iqs % 16) / 4;
    const int vh_shift     = 2 * ((iqs % 16) / 8);
    const int vl = hd_word(bq, iqs);
    const int vh = (int) ((uint32_t) hd_word(bq + 128, 8 * (iqs / 16) + iqs % 8) >> vh_shift);
    float sumf = 0.0f;
    for (int i = 0; i < 2; ++i) {
        const block_q8_1 * b8 = bq8 + bq8_offset + 2 * i;
        const int sc  = (int8_t) bq[192 + scale_offset + 4 * i];
        const int vil = (vl >> (4 * i)) & 0x0F0F0F0F;
        const int vih = hd_shl(vh >> (4 * i), 4) & 0x30303030;
        const int vi  = hd_vsub4(vil | vih, 0x20202020);
        sumf += q8_1_d(b8) * (hd_dp4a(vi, q8_1_word(b8, iqs % 8), 0) * sc);
    }
    return hd_half_to_float((uint16_t) hd_load_u16(bq + 208)) * sumf;
}

// iq2_xxs: d, then per 32 values a grid-index word and a signs-and-scale
// word; lane iqs (0..7) takes the 32 values of group iqs, product by product
QV_HD float vec_dot_iq2_xxs_q8_1(const uint8_t * bq, const block_q8_1 * bq8, int iqs,
                                 const uint64_t * grid, const uint8_t * signs) {
    const uint8_t * g8 = bq + 2 + 8 * iqs;
    uint32_t aux32 = hd_load_u32(g8 + 4);
    const block_q8_1 * b8 = bq8 + iqs;
    int sumi = 0;
    for (int l = 0; l < 4; ++l) {
        const uint64_t e  = grid[g8[l]];
        const uint8_t  sg = signs[aux32 & 127];
        for (int j = 0; j < 8; ++j) {
            const int w = (int) ((e >> (8 * j)) & 255);
            sumi += b8->qs[8 * l + j] * ((sg >> j) & 1 ? -w : w);
        }
        aux32 >>= 7;
    }
    const float d = hd_half_to_float((uint16_t) hd_load_u16(bq)) * (0.5f + (float) aux32) * q8_1_d(b8) * 0.25f;
    return d * sumi;
}

} // namespace ggml_cuda_kernels
