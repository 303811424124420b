#pragma once

// Block decoders of the quantized formats, shared by the device converters
// and the host tests. Each reads the block's bytes at their file offsets
// (blocks may sit at any address) and computes every value in the order of
// the CPU's scalar dequantizer, so both give the same floats bit for bit.
//
// 32-value blocks: decode_pair_* (block, quant position p) yields two values:
// p and p + 16 (4- and 5-bit formats, p < 16) or p and p + 1 (q8_0).
// 256-value super-blocks: decode_* (block, value index v < 256) yields one.

#include "kernels/hd.cuh"

namespace ggml_cuda_kernels {

// byte sizes and field offsets of the block layouts
enum {
    QV_Q4_0_BYTES = 18, QV_Q4_1_BYTES = 20, QV_Q5_0_BYTES = 22, QV_Q5_1_BYTES = 24, QV_Q8_0_BYTES = 34,
    QV_Q2_K_BYTES = 84, QV_Q3_K_BYTES = 110, QV_Q4_K_BYTES = 144, QV_Q5_K_BYTES = 176, QV_Q6_K_BYTES = 210,
    QV_IQ2_XXS_BYTES = 66,
};

typedef void (*decode_pair_t)(const uint8_t * b, int p, float & v0, float & v1);
typedef float (*decode_value_t)(const uint8_t * b, int v);

QV_HD void decode_pair_q4_0(const uint8_t * b, int p, float & v0, float & v1) {
    const float d = hd_half_to_float((uint16_t) hd_load_u16(b));
    const uint8_t q = b[2 + p];
    v0 = hd_mul((float) ((int) (q & 0x0F) - 8), d);
    v1 = hd_mul((float) ((int) (q >> 4) - 8), d);
}

QV_HD void decode_pair_q4_1(const uint8_t * b, int p, float & v0, float & v1) {
    const float d = hd_half_to_float((uint16_t) hd_load_u16(b));
    const float m = hd_half_to_float((uint16_t) hd_load_u16(b + 2));
    const uint8_t q = b[4 + p];
    v0 = hd_add(hd_mul((float) (q & 0x0F), d), m);
    v1 = hd_add(hd_mul((float) (q >> 4), d), m);
}

QV_HD void decode_pair_q5_0(const uint8_t * b, int p, float & v0, float & v1) {
    const float d = hd_half_to_float((uint16_t) hd_load_u16(b));
    const uint32_t qh = hd_load_u32(b + 2);
    const uint8_t q = b[6 + p];
    const int c0 = (int) (q & 0x0F) | (int) (((qh >> p) & 1) << 4);
    const int c1 = (int) (q >> 4) | (int) (((qh >> (p + 16)) & 1) << 4);
    v0 = hd_mul((float) (c0 - 16), d);
    v1 = hd_mul((float) (c1 - 16), d);
}

QV_HD void decode_pair_q5_1(const uint8_t * b, int p, float & v0, float & v1) {
    const float d = hd_half_to_float((uint16_t) hd_load_u16(b));
    const float m = hd_half_to_float((uint16_t) hd_load_u16(b + 2));
    const uint32_t qh = hd_load_u32(b + 4);
    const uint8_t q = b[8 + p];
    const int c0 = (int) (q & 0x0F) | (int) (((qh >> p) & 1) << 4);
    const int c1 = (int) (q >> 4) | (int) (((qh >> (p + 16)) & 1) << 4);
    v0 = hd_add(hd_mul((float) c0, d), m);
    v1 = hd_add(hd_mul((float) c1, d), m);
}

QV_HD void decode_pair_q8_0(const uint8_t * b, int p, float & v0, float & v1) {
    const float d = hd_half_to_float((uint16_t) hd_load_u16(b));
    v0 = hd_mul((float) (int8_t) b[2 + p], d);
    v1 = hd_mul((float) (int8_t) b[2 + p + 1], d);
}

// q2_K: scales[16] at 0, qs[64] at 16, d at 80, dmin at 82
QV_HD float decode_q2_K(const uint8_t * b, int v) {
    const float d    = hd_half_to_float((uint16_t) hd_load_u16(b + 80));
    const float dmin = hd_half_to_float((uint16_t) hd_load_u16(b + 82));
    const int h = v / 128, g = (v % 128) / 32, l = v % 32;
    const uint8_t sc = b[8 * h + 2 * g + l / 16];
    const float dl = hd_mul(d, (float) (sc & 0x0F));
    const float ml = hd_mul(dmin, (float) (sc >> 4));
    const int c = (b[16 + 32 * h + l] >> (2 * g)) & 3;
    return hd_sub(hd_mul(dl, (float) c), ml);
}

// q3_K: hmask[32] at 0, qs[64] at 32, scales[12] at 96, d at 108
QV_HD float decode_q3_K(const uint8_t * b, int v) {
    const float d = hd_half_to_float((uint16_t) hd_load_u16(b + 108));
    const int h = v / 128, g = (v % 128) / 32, l = v % 32;
    const uint8_t * s = b + 96;
    const int is = 8 * h + 2 * g + l / 16;
    const int lo = is < 8 ? (s[is] & 0x0F) : (s[is - 8] >> 4);
    const int hi = (s[8 + (is % 4)] >> (2 * (is / 4))) & 3;
    const int scale = (lo | (hi << 4)) - 32;
    const float dl = hd_mul(d, (float) scale);
    const uint8_t m = (uint8_t) (1u << (4 * h + g));
    const int c = ((b[32 + 32 * h + l] >> (2 * g)) & 3) - ((b[l] & m) ? 0 : 4);
    return hd_mul(dl, (float) c);
}

// q4_K / q5_K scale and minimum codes of sub-block j (0..7)
QV_HD void decode_scale_min_k4(int j, const uint8_t * q, int & sc, int & m) {
    if (j < 4) {
        sc = q[j] & 63;
        m  = q[j + 4] & 63;
    } else {
        sc = (q[j + 4] & 0x0F) | ((q[j - 4] >> 6) << 4);
        m  = (q[j + 4] >> 4) | ((q[j] >> 6) << 4);
    }
}

// q4_K: d at 0, dmin at 2, scales[12] at 4, qs[128] at 16
QV_HD float decode_q4_K(const uint8_t * b, int v) {
    const float d    = hd_half_to_float((uint16_t) hd_load_u16(b));
    const float dmin = hd_half_to_float((uint16_t) hd_load_u16(b + 2));
    const int c = v / 64, r = v % 64, l = r % 32;
    int sc, m;
    decode_scale_min_k4(2 * c + r / 32, b + 4, sc, m);
    const float dj = hd_mul(d, (float) sc);
    const float mj = hd_mul(dmin, (float) m);
    const uint8_t q = b[16 + 32 * c + l];
    const int code = r < 32 ? (q & 0x0F) : (q >> 4);
    return hd_sub(hd_mul(dj, (float) code), mj);
}

// q5_K: d at 0, dmin at 2, scales[12] at 4, qh[32] at 16, qs[128] at 48
QV_HD float decode_q5_K(const uint8_t * b, int v) {
    const float d    = hd_half_to_float((uint16_t) hd_load_u16(b));
    const float dmin = hd_half_to_float((uint16_t) hd_load_u16(b + 2));
    const int c = v / 64, r = v % 64, l = r % 32;
    int sc, m;
    decode_scale_min_k4(2 * c + r / 32, b + 4, sc, m);
    const float dj = hd_mul(d, (float) sc);
    const float mj = hd_mul(dmin, (float) m);
    const uint8_t q = b[48 + 32 * c + l];
    const uint8_t u = (uint8_t) ((r < 32 ? 1u : 2u) << (2 * c));
    const int code = (r < 32 ? (q & 0x0F) : (q >> 4)) + ((b[16 + l] & u) ? 16 : 0);
    return hd_sub(hd_mul(dj, (float) code), mj);
}

// q6_K: ql[128] at 0, qh[64] at 128, scales[16] at 192, d at 208
QV_HD float decode_q6_K(const uint8_t * b, int v) {
    const float d = hd_half_to_float((uint16_t) hd_load_u16(b + 208));
    const int h = v / 128, quarter = (v % 128) / 32, l = v % 32;
    const uint8_t * ql = b + 64 * h;
    const uint8_t   qh = b[128 + 32 * h + l];
    const int8_t    sc = (int8_t) b[192 + 8 * h + l / 16 + 2 * quarter];
    const uint8_t   lq = ql[l + 32 * (quarter & 1)];
    const int low = quarter < 2 ? (lq & 0x0F) : (lq >> 4);
    const int q = (low | (((qh >> (2 * quarter)) & 3) << 4)) - 32;
    return hd_mul(hd_mul(d, (float) sc), (float) q);
}

// iq2_xxs: d at 0, then per 32 values a grid-index word and a signs-and-scale
// word; grid and signs are the lattice and sign tables (256 and 128 entries).
QV_HD float decode_iq2_xxs(const uint8_t * b, int v, const uint64_t * grid, const uint8_t * signs) {
    const float dd = hd_half_to_float((uint16_t) hd_load_u16(b));
    const int g = v / 32, l = (v % 32) / 8, j = v % 8;
    const uint32_t aux0 = hd_load_u32(b + 2 + 8 * g);
    const uint32_t aux1 = hd_load_u32(b + 2 + 8 * g + 4);
    const float db = hd_mul(hd_mul(hd_add((float) (aux1 >> 28), 0.5f), dd), 0.25f);
    const uint64_t e  = grid[(aux0 >> (8 * l)) & 255];
    const uint8_t  sg = signs[(aux1 >> (7 * l)) & 127];
    const float val = hd_mul((float) ((e >> (8 * j)) & 255), db);
    return ((sg >> j) & 1) ? -val : val;
}

} // namespace ggml_cuda_kernels
