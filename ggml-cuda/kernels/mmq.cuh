#pragma once

// The quantized matrix-matrix kernels' work for one thread block, written
// once for the device and the host tests: per weight type the tile layout in
// shared memory, the tile loader and the tile dot product, and the routine
// that walks a tile of M weight rows times N activation columns through them.
//
// A thread block of 32 × W threads computes result rows row0 .. row0 + M − 1
// and columns col0 .. col0 + N − 1; thread (lane l, warp w) owns rows
// l, l + 32, .. and columns w, w + W, .. of the tile. The weight rows are
// consumed in steps of 32 quant words per row (32 / qi blocks); each step is
// loaded once and then, in qr passes, meets the 32 q8_1 words of each column
// that cover the next 128 of its values.
//
// Every tile array holds 32-bit words; scales are float bits or a pair of
// halves (low half first) as each type's layout says. Within a step the
// weight words of a row are indexed k = 0 .. 31 (the source words in block
// order); the 5- and 6-bit types keep their values unpacked as signed bytes
// in value order, word u holding values 4u .. 4u + 3 of the step.
//
// The routine runs its phases through an executor: each call is the calling
// thread, with a barrier between phases, on the device as in the host tests
// (which run every thread of a block as a fiber of its own).

#include "kernels/q8_1.cuh"

#if defined(__CUDA_ARCH__)
#define QV_UNROLL    _Pragma("unroll")
#define QV_NO_UNROLL _Pragma("unroll 1")
#else
#define QV_UNROLL
#define QV_NO_UNROLL
#endif

namespace ggml_cuda_kernels {

QV_HD float hd_bits_float(uint32_t u) {
#ifdef __CUDA_ARCH__
    return __uint_as_float(u);
#else
    float f;
    memcpy(&f, &u, sizeof(f));
    return f;
#endif
}

QV_HD uint32_t hd_float_bits(float f) {
#ifdef __CUDA_ARCH__
    return __float_as_uint(f);
#else
    uint32_t u;
    memcpy(&u, &f, sizeof(u));
    return u;
#endif
}

QV_HD int hd_min(int a, int b) { return a < b ? a : b; }

// byte b of a word, signed and unsigned
QV_HD int hd_sbyte(int word, int b) { return (int) (int8_t) (word >> (8 * b)); }
QV_HD int hd_ubyte(int word, int b) { return (word >> (8 * b)) & 0xFF; }

// the halves of a scale pair
QV_HD float hd_pair_lo(int p) { return hd_half_to_float((uint16_t) ((uint32_t) p & 0xFFFFu)); }
QV_HD float hd_pair_hi(int p) { return hd_half_to_float((uint16_t) ((uint32_t) p >> 16)); }

// ---------------------------------------------------------------------------
// Tiles and arguments

struct mmq_tiles {
    int * x_q;  // weight quants: M rows of q_stride words
    int * x_dm; // weight scales
    int * x_qh; // high bits (q3_K)
    int * x_sc; // sub-block scales (k-quants)
    int * y_qs; // N columns of 32 q8_1 quant words
    int * y_ds; // N columns of 4 q8_1 scales: (d, s) half pairs, or d as float bits
};

// the kernel's arguments: weights (nrows_x rows of ncols_x values), q8_1
// activations (ncols_y columns of nrows_y values), result (column-major,
// leading dimension nrows_dst)
struct mmq_args {
    const uint8_t *    x;
    const block_q8_1 * y;
    float *            dst;
    int ncols_x;
    int nrows_x;
    int ncols_y;
    int nrows_y;
    int nrows_dst;
};

// where a step's weight blocks are read
struct mmq_rows {
    const uint8_t * x;
    int row0;           // first weight row of the tile
    int i_max;          // the last weight row
    int blocks_per_row;
    int ib0;            // first block of the step
};

// Entries of a per-row scale array: e per row plus one spare per 32.
QV_HD constexpr int mmq_entry(int i, int e_per_row, int e) { return i * e_per_row + i / (32 / e_per_row) + e; }
QV_HD constexpr int mmq_entries(int m, int e_per_row) { return e_per_row == 0 ? 0 : m * e_per_row + m / (32 / e_per_row); }

// Block ib of tile row ii; the row-check variant reads rows past the last as
// the last.
template <int bytes, bool check>
QV_HD const uint8_t * mmq_block(const mmq_rows & r, int ii, int ib) {
    const int row = check ? hd_min(r.row0 + ii, r.i_max) : r.row0 + ii;
    return r.x + ((int64_t) row * r.blocks_per_row + ib) * bytes;
}

// Quant words: lane l takes source word l of the step in every tile row
// (block l / qi, word l % qi). A block past the end of the row reads as zeros.
typedef void (*mmq_quants_t)(const uint8_t * block, int kqsx, int l, int * row);

template <int qi, int bytes, int stride, int M, int W, bool check, mmq_quants_t quants>
QV_HD void mmq_load_quants(int * x_q, const mmq_rows & r, int l, int w) {
    const int kbx = l / qi;
    const bool in_row = r.ib0 + kbx < r.blocks_per_row;
    for (int i0 = 0; i0 < M; i0 += W) {
        const int ii = i0 + w;
        quants(in_row ? mmq_block<bytes, check>(r, ii, r.ib0 + kbx) : nullptr, l % qi, l, x_q + ii * stride);
    }
}

// Per-row entries: E entries per row, epb per block; lane l takes entry
// l % E of rows w · (32 / E) + l / E, then every W · (32 / E) rows on.
typedef int (*mmq_fetch_t)(const uint8_t * block, int e);

template <int E, int epb, int bytes, int M, int W, bool check, mmq_fetch_t fetch>
QV_HD void mmq_load_entries(int * tile, const mmq_rows & r, int l, int w) {
    for (int ii = w * (32 / E) + l / E; ii < M; ii += W * (32 / E)) {
        const int e  = l % E;
        const int ib = r.ib0 + e / epb;
        tile[mmq_entry(ii, E, e)] = ib < r.blocks_per_row ? fetch(mmq_block<bytes, check>(r, ii, ib), e % epb) : 0;
    }
}

// the q8_1 scale entry of a block: (d, s) when the type uses the sums
QV_HD int mmq_y_ds(const block_q8_1 * b, bool sums) {
    return sums ? (int) ((uint32_t) b->d | (uint32_t) b->s << 16) : (int) hd_float_bits(q8_1_d(b));
}

// Pass ir of a step: each column's q8_1 words 32·ir .. 32·ir + 31 of the step
// (blocks 4·ir .. 4·ir + 3) and their scales; columns past the last read as
// the last.
template <int qk, bool sums, int N, int W>
QV_HD void mmq_load_y(const mmq_args & a, const mmq_tiles & t, int col0, int ib0, int ir, int l, int w) {
    const int blocks_per_col = a.nrows_y / QK8_1;
    const int kby0 = ib0 * (qk / QK8_1) + 4 * ir;
    for (int j0 = 0; j0 < N; j0 += W) {
        const int col = hd_min(col0 + w + j0, a.ncols_y - 1);
        const block_q8_1 * b = a.y + (int64_t) col * blocks_per_col + kby0 + l / 8;
        t.y_qs[(w + j0) * 32 + l] = q8_1_word(b, l % 8);
    }
    for (int j = w * 8 + l / 4; j < N; j += W * 8) {
        const int col = hd_min(col0 + j, a.ncols_y - 1);
        t.y_ds[j * 4 + l % 4] = mmq_y_ds(a.y + (int64_t) col * blocks_per_col + kby0 + l % 4, sums);
    }
}

// ---------------------------------------------------------------------------
// Fetchers shared by several types

// the half at byte off as float bits
template <int off>
QV_HD int mmq_half_d(const uint8_t * b, int e) {
    (void) e;
    return (int) hd_float_bits(hd_half_to_float((uint16_t) hd_load_u16(b + off)));
}

// the two halves at byte off, as they lie
template <int off>
QV_HD int mmq_pair(const uint8_t * b, int e) {
    (void) e;
    return (int) hd_load_u32(b + off);
}

// word e of the bytes at off
template <int off>
QV_HD int mmq_word(const uint8_t * b, int e) {
    return hd_word(b + off, e);
}

// the raw quant word kqsx of the quants at off
template <int off>
QV_HD void mmq_raw_quants(const uint8_t * b, int kqsx, int l, int * row) {
    row[l] = b != nullptr ? hd_word(b + off, kqsx) : 0;
}

// ---------------------------------------------------------------------------
// q4_0 and q4_1: raw words (low nibbles values 4·kq .., high 16 + 4·kq ..);
// 8 blocks per step, dot steps of one block

template <int M, int W, bool check>
QV_HD void load_tiles_q4_0(const mmq_rows & r, const mmq_tiles & t, int l, int w) {
    mmq_load_quants<4, QV_Q4_0_BYTES, 33, M, W, check, mmq_raw_quants<2>>(t.x_q, r, l, w);
    mmq_load_entries<8, 1, QV_Q4_0_BYTES, M, W, check, mmq_half_d<0>>(t.x_dm, r, l, w);
}

template <int M, int W, bool check>
QV_HD void load_tiles_q4_1(const mmq_rows & r, const mmq_tiles & t, int l, int w) {
    mmq_load_quants<4, QV_Q4_1_BYTES, 33, M, W, check, mmq_raw_quants<4>>(t.x_q, r, l, w);
    mmq_load_entries<8, 1, QV_Q4_1_BYTES, M, W, check, mmq_pair<0>>(t.x_dm, r, l, w);
}

// the integer dot product of one 4-bit block (raw words xq) with its q8_1 words
QV_HD int mmq_dot_nibbles(const int * xq, const int * yq) {
    int sumi = 0;
    QV_UNROLL
    for (int v = 0; v < 4; ++v) {
        sumi = hd_dp4a(xq[v] & 0x0F0F0F0F, yq[v], sumi);
        sumi = hd_dp4a((xq[v] >> 4) & 0x0F0F0F0F, yq[v + 4], sumi);
    }
    return sumi;
}

QV_HD float vec_dot_q4_0_q8_1_mul_mat(const mmq_tiles & t, int i, int j, int k) {
    const int kb = k / 4;
    const int sumi = mmq_dot_nibbles(t.x_q + i * 33 + k, t.y_qs + j * 32 + 8 * (kb % 4));
    const float d  = hd_bits_float((uint32_t) t.x_dm[mmq_entry(i, 8, kb)]);
    const int   ds = t.y_ds[j * 4 + kb % 4];
    // the −8 offset of every value through the block's sum
    return d * (sumi * hd_pair_lo(ds) - 8.0f * hd_pair_hi(ds));
}

QV_HD float vec_dot_q4_1_q8_1_mul_mat(const mmq_tiles & t, int i, int j, int k) {
    const int kb = k / 4;
    const int sumi = mmq_dot_nibbles(t.x_q + i * 33 + k, t.y_qs + j * 32 + 8 * (kb % 4));
    const int dm = t.x_dm[mmq_entry(i, 8, kb)];
    const int ds = t.y_ds[j * 4 + kb % 4];
    return hd_pair_lo(dm) * hd_pair_lo(ds) * sumi + hd_pair_hi(dm) * hd_pair_hi(ds);
}

// ---------------------------------------------------------------------------
// q5_0 and q5_1: unpacked (q5_0 minus its offset 16), 8 blocks per step

template <int qs_off, int qh_off, bool centred>
QV_HD void mmq_q5_quants(const uint8_t * b, int kqsx, int l, int * row) {
    const int u = 2 * l - kqsx; // 8 · block + kqsx
    if (b == nullptr) {
        row[u] = row[u + 4] = 0;
        return;
    }
    const uint32_t qh = hd_load_u32(b + qh_off);
    const int v  = hd_word(b + qs_off, kqsx);
    int lo = (v & 0x0F0F0F0F) | q5_high_bits(qh >> (4 * kqsx));
    int hi = ((v >> 4) & 0x0F0F0F0F) | q5_high_bits(qh >> (4 * kqsx + 16));
    if (centred) {
        lo = hd_vsub4(lo, 0x10101010);
        hi = hd_vsub4(hi, 0x10101010);
    }
    row[u]     = lo;
    row[u + 4] = hi;
}

template <int M, int W, bool check>
QV_HD void load_tiles_q5_0(const mmq_rows & r, const mmq_tiles & t, int l, int w) {
    mmq_load_quants<4, QV_Q5_0_BYTES, 65, M, W, check, mmq_q5_quants<6, 2, true>>(t.x_q, r, l, w);
    mmq_load_entries<8, 1, QV_Q5_0_BYTES, M, W, check, mmq_half_d<0>>(t.x_dm, r, l, w);
}

template <int M, int W, bool check>
QV_HD void load_tiles_q5_1(const mmq_rows & r, const mmq_tiles & t, int l, int w) {
    mmq_load_quants<4, QV_Q5_1_BYTES, 65, M, W, check, mmq_q5_quants<8, 4, false>>(t.x_q, r, l, w);
    mmq_load_entries<8, 1, QV_Q5_1_BYTES, M, W, check, mmq_pair<0>>(t.x_dm, r, l, w);
}

// n unpacked words against n q8_1 words
template <int n>
QV_HD int mmq_dot_bytes(const int * x, const int * y) {
    int sumi = 0;
    QV_UNROLL
    for (int v = 0; v < n; ++v) {
        sumi = hd_dp4a(x[v], y[v], sumi);
    }
    return sumi;
}

QV_HD float vec_dot_q5_0_q8_1_mul_mat(const mmq_tiles & t, int i, int j, int k) {
    const int kb = k / 4;
    const int sumi = mmq_dot_bytes<8>(t.x_q + i * 65 + 2 * k, t.y_qs + j * 32 + 8 * (kb % 4));
    const float d  = hd_bits_float((uint32_t) t.x_dm[mmq_entry(i, 8, kb)]);
    const float d8 = hd_bits_float((uint32_t) t.y_ds[j * 4 + kb % 4]);
    return d * d8 * sumi;
}

QV_HD float vec_dot_q5_1_q8_1_mul_mat(const mmq_tiles & t, int i, int j, int k) {
    const int kb = k / 4;
    const int sumi = mmq_dot_bytes<8>(t.x_q + i * 65 + 2 * k, t.y_qs + j * 32 + 8 * (kb % 4));
    const int dm = t.x_dm[mmq_entry(i, 8, kb)];
    const int ds = t.y_ds[j * 4 + kb % 4];
    return hd_pair_lo(dm) * hd_pair_lo(ds) * sumi + hd_pair_hi(dm) * hd_pair_hi(ds);
}

// ---------------------------------------------------------------------------
// q8_0: raw words in value order, 4 blocks per step

template <int M, int W, bool check>
QV_HD void load_tiles_q8_0(const mmq_rows & r, const mmq_tiles & t, int l, int w) {
    mmq_load_quants<8, QV_Q8_0_BYTES, 33, M, W, check, mmq_raw_quants<2>>(t.x_q, r, l, w);
    mmq_load_entries<4, 1, QV_Q8_0_BYTES, M, W, check, mmq_half_d<0>>(t.x_dm, r, l, w);
}

QV_HD float vec_dot_q8_0_q8_1_mul_mat(const mmq_tiles & t, int i, int j, int k) {
    const int kb = k / 8;
    const int sumi = mmq_dot_bytes<8>(t.x_q + i * 33 + k, t.y_qs + j * 32 + k);
    const float d  = hd_bits_float((uint32_t) t.x_dm[mmq_entry(i, 4, kb)]);
    const float d8 = hd_bits_float((uint32_t) t.y_ds[j * 4 + kb]);
    return d * d8 * sumi;
}

// ---------------------------------------------------------------------------
// q2_K and q3_K: raw words (word kw of half h holds values 128·h + 32·g +
// 4·kw .. in its bit pairs g), 2 super-blocks per step, dot steps of 2 words

// q3_K's 16 scales, decoded and centred, as signed bytes: word e holds
// scales 4·e .. 4·e + 3
QV_HD int mmq_q3_K_scales(const uint8_t * b, int e) {
    const uint8_t * s = b + 96;
    uint32_t word = 0;
    for (int n = 0; n < 4; ++n) {
        const int is = 4 * e + n;
        const int lo = is < 8 ? (s[is] & 0x0F) : (s[is - 8] >> 4);
        const int hi = (s[8 + is % 4] >> (2 * (is / 4))) & 3;
        word |= (uint32_t) (uint8_t) ((lo | (hi << 4)) - 32) << (8 * n);
    }
    return (int) word;
}

template <int M, int W, bool check>
QV_HD void load_tiles_q2_K(const mmq_rows & r, const mmq_tiles & t, int l, int w) {
    mmq_load_quants<16, QV_Q2_K_BYTES, 33, M, W, check, mmq_raw_quants<16>>(t.x_q, r, l, w);
    mmq_load_entries<2, 1, QV_Q2_K_BYTES, M, W, check, mmq_pair<80>>(t.x_dm, r, l, w);
    mmq_load_entries<8, 4, QV_Q2_K_BYTES, M, W, check, mmq_word<0>>(t.x_sc, r, l, w);
}

template <int M, int W, bool check>
QV_HD void load_tiles_q3_K(const mmq_rows & r, const mmq_tiles & t, int l, int w) {
    mmq_load_quants<16, QV_Q3_K_BYTES, 33, M, W, check, mmq_raw_quants<32>>(t.x_q, r, l, w);
    mmq_load_entries<2, 1, QV_Q3_K_BYTES, M, W, check, mmq_half_d<108>>(t.x_dm, r, l, w);
    mmq_load_entries<16, 8, QV_Q3_K_BYTES, M, W, check, mmq_word<0>>(t.x_qh, r, l, w);
    mmq_load_entries<8, 4, QV_Q3_K_BYTES, M, W, check, mmq_q3_K_scales>(t.x_sc, r, l, w);
}

// scale byte idx (0 .. 15) of super-block kb in a row of 8 scale words
QV_HD int mmq_scale_byte(const mmq_tiles & t, int i, int kb, int idx) {
    return t.x_sc[mmq_entry(i, 8, 4 * kb + idx / 4)] >> (8 * (idx % 4));
}

QV_HD float vec_dot_q2_K_q8_1_mul_mat(const mmq_tiles & t, int i, int j, int k) {
    const int kb = k / 16, h = (k % 16) / 8, kw = k % 8;
    const int * xq = t.x_q + i * 33 + k;
    float sumf_d = 0.0f, sumf_m = 0.0f;
    QV_UNROLL
    for (int g = 0; g < 4; ++g) {
        const int sc = mmq_scale_byte(t, i, kb, 8 * h + 2 * g + kw / 4) & 0xFF;
        const int m  = (sc >> 4) * 0x01010101;
        int dot = 0, dot_m = 0;
        QV_UNROLL
        for (int v = 0; v < 2; ++v) {
            const int y = t.y_qs[j * 32 + 8 * g + kw + v];
            dot   = hd_dp4a((xq[v] >> (2 * g)) & 0x03030303, y, dot);
            dot_m = hd_dp4a(m, y, dot_m);
        }
        const float d8 = hd_bits_float((uint32_t) t.y_ds[j * 4 + g]);
        sumf_d += d8 * (dot * (sc & 0xF));
        sumf_m += d8 * dot_m;
    }
    const int dm = t.x_dm[mmq_entry(i, 2, kb)];
    return hd_pair_lo(dm) * sumf_d - hd_pair_hi(dm) * sumf_m;
}

QV_HD float vec_dot_q3_K_q8_1_mul_mat(const mmq_tiles & t, int i, int j, int k) {
    const int kb = k / 16, h = (k % 16) / 8, kw = k % 8;
    const int * xq = t.x_q + i * 33 + k;
    float sumf = 0.0f;
    QV_UNROLL
    for (int g = 0; g < 4; ++g) {
        const int sc = (int) (int8_t) mmq_scale_byte(t, i, kb, 8 * h + 2 * g + kw / 4);
        int dot = 0;
        QV_UNROLL
        for (int v = 0; v < 2; ++v) {
            const uint32_t hm = (uint32_t) t.x_qh[mmq_entry(i, 16, 8 * kb + kw + v)];
            const int vl = (xq[v] >> (2 * g)) & 0x03030303;
            // a clear high bit takes 4 off the value
            const int vh = (int) (((~hm >> (4 * h + g)) & 0x01010101u) << 2);
            dot = hd_dp4a(hd_vsub4(vl, vh), t.y_qs[j * 32 + 8 * g + kw + v], dot);
        }
        sumf += hd_bits_float((uint32_t) t.y_ds[j * 4 + g]) * (dot * sc);
    }
    return hd_bits_float((uint32_t) t.x_dm[mmq_entry(i, 2, kb)]) * sumf;
}

// ---------------------------------------------------------------------------
// q4_K, q5_K and q6_K: one super-block per step, dot steps of 8 source words
// (64 values: two q8_1 blocks)

// q4_K and q5_K scale and minimum codes: words 0, 1 scales of sub-blocks
// 0 .. 7, words 2, 3 their minimums
QV_HD int mmq_k4_scales(const uint8_t * b, int e) {
    uint32_t word = 0;
    for (int n = 0; n < 4; ++n) {
        int sc, m;
        decode_scale_min_k4(4 * (e % 2) + n, b + 4, sc, m);
        word |= (uint32_t) (e < 2 ? sc : m) << (8 * n);
    }
    return (int) word;
}

// q5_K: word l of qs (chunk c = l / 8 of 64 values) with the fifth bits of qh
// word l % 8, to unpacked words 16·c + l % 8 (low) and that + 8 (high)
QV_HD void mmq_q5_K_quants(const uint8_t * b, int kqsx, int l, int * row) {
    const int c = l / 8, u = 16 * c + l % 8;
    if (b == nullptr) {
        row[u] = row[u + 8] = 0;
        return;
    }
    const int v  = hd_word(b + 48, kqsx);
    const int qh = hd_word(b + 16, l % 8);
    row[u]     = (v & 0x0F0F0F0F) | hd_shl((qh >> (2 * c)) & 0x01010101, 4);
    row[u + 8] = ((v >> 4) & 0x0F0F0F0F) | hd_shl((qh >> (2 * c + 1)) & 0x01010101, 4);
}

// q6_K: word l of ql (half h, quarters q0 and q0 + 2) with its two high bits
// from qh, centred, to unpacked words 32·h + 8·q0 + l % 8 and that + 16
QV_HD void mmq_q6_K_quants(const uint8_t * b, int kqsx, int l, int * row) {
    const int h = l / 16, q0 = (l % 16) / 8, u = 32 * h + 8 * q0 + l % 8;
    if (b == nullptr) {
        row[u] = row[u + 16] = 0;
        return;
    }
    const int v  = hd_word(b, kqsx);
    const int qh = hd_word(b + 128, 8 * h + l % 8);
    const int lo = (v & 0x0F0F0F0F) | hd_shl((qh >> (2 * q0)) & 0x03030303, 4);
    const int hi = ((v >> 4) & 0x0F0F0F0F) | hd_shl((qh >> (2 * q0 + 4)) & 0x03030303, 4);
    row[u]      = hd_vsub4(lo, 0x20202020);
    row[u + 16] = hd_vsub4(hi, 0x20202020);
}

template <int M, int W, bool check>
QV_HD void load_tiles_q4_K(const mmq_rows & r, const mmq_tiles & t, int l, int w) {
    mmq_load_quants<32, QV_Q4_K_BYTES, 33, M, W, check, mmq_raw_quants<16>>(t.x_q, r, l, w);
    mmq_load_entries<1, 1, QV_Q4_K_BYTES, M, W, check, mmq_pair<0>>(t.x_dm, r, l, w);
    mmq_load_entries<4, 4, QV_Q4_K_BYTES, M, W, check, mmq_k4_scales>(t.x_sc, r, l, w);
}

template <int M, int W, bool check>
QV_HD void load_tiles_q5_K(const mmq_rows & r, const mmq_tiles & t, int l, int w) {
    mmq_load_quants<32, QV_Q5_K_BYTES, 65, M, W, check, mmq_q5_K_quants>(t.x_q, r, l, w);
    mmq_load_entries<1, 1, QV_Q5_K_BYTES, M, W, check, mmq_pair<0>>(t.x_dm, r, l, w);
    mmq_load_entries<4, 4, QV_Q5_K_BYTES, M, W, check, mmq_k4_scales>(t.x_sc, r, l, w);
}

template <int M, int W, bool check>
QV_HD void load_tiles_q6_K(const mmq_rows & r, const mmq_tiles & t, int l, int w) {
    mmq_load_quants<32, QV_Q6_K_BYTES, 65, M, W, check, mmq_q6_K_quants>(t.x_q, r, l, w);
    mmq_load_entries<1, 1, QV_Q6_K_BYTES, M, W, check, mmq_half_d<208>>(t.x_dm, r, l, w);
    mmq_load_entries<4, 4, QV_Q6_K_BYTES, M, W, check, mmq_word<192>>(t.x_sc, r, l, w);
}

// q4_K and q5_K: sub-blocks 2c and 2c + 1 from their integer dot products,
// the minimums through the q8_1 sums
QV_HD float mmq_k4_combine(const mmq_tiles & t, int i, int j, int c, int dot0, int dot1) {
    const int sc = t.x_sc[mmq_entry(i, 4, c / 2)];
    const int m  = t.x_sc[mmq_entry(i, 4, 2 + c / 2)];
    const int b0 = 2 * (c % 2);
    const int ds0 = t.y_ds[j * 4 + b0], ds1 = t.y_ds[j * 4 + b0 + 1];
    const float sumf_d = hd_ubyte(sc, 2 * (c % 2)) * hd_pair_lo(ds0) * dot0 +
                         hd_ubyte(sc, 2 * (c % 2) + 1) * hd_pair_lo(ds1) * dot1;
    const float sumf_m = hd_ubyte(m, 2 * (c % 2)) * hd_pair_hi(ds0) + hd_ubyte(m, 2 * (c % 2) + 1) * hd_pair_hi(ds1);
    const int dm = t.x_dm[mmq_entry(i, 1, 0)];
    return hd_pair_lo(dm) * sumf_d - hd_pair_hi(dm) * sumf_m;
}

QV_HD float vec_dot_q4_K_q8_1_mul_mat(const mmq_tiles & t, int i, int j, int k) {
    const int c = k / 8;
    const int * xq = t.x_q + i * 33 + k;
    const int * yq = t.y_qs + j * 32 + 16 * (c % 2);
    int dot0 = 0, dot1 = 0;
    QV_UNROLL
    for (int v = 0; v < 8; ++v) {
        dot0 = hd_dp4a(xq[v] & 0x0F0F0F0F, yq[v], dot0);
        dot1 = hd_dp4a((xq[v] >> 4) & 0x0F0F0F0F, yq[v + 8], dot1);
    }
    return mmq_k4_combine(t, i, j, c, dot0, dot1);
}

QV_HD float vec_dot_q5_K_q8_1_mul_mat(const mmq_tiles & t, int i, int j, int k) {
    const int c = k / 8;
    const int * xq = t.x_q + i * 65 + 2 * k;
    const int * yq = t.y_qs + j * 32 + 16 * (c % 2);
    return mmq_k4_combine(t, i, j, c, mmq_dot_bytes<8>(xq, yq), mmq_dot_bytes<8>(xq + 8, yq + 8));
}

QV_HD float vec_dot_q6_K_q8_1_mul_mat(const mmq_tiles & t, int i, int j, int k) {
    const int * xq = t.x_q + i * 65 + 2 * k;
    const int yw = (2 * k) % 32;
    float sumf = 0.0f;
    QV_UNROLL
    for (int b = 0; b < 2; ++b) {
        int sumi = 0;
        QV_UNROLL
        for (int s = 2 * b; s < 2 * b + 2; ++s) {
            const int idx = k / 2 + s; // 16 values per scale
            const int sc  = hd_sbyte(t.x_sc[mmq_entry(i, 4, idx / 4)], idx % 4);
            sumi += sc * mmq_dot_bytes<4>(xq + 4 * s, t.y_qs + j * 32 + yw + 4 * s);
        }
        sumf += hd_bits_float((uint32_t) t.y_ds[j * 4 + yw / 8 + b]) * sumi;
    }
    return hd_bits_float((uint32_t) t.x_dm[mmq_entry(i, 1, 0)]) * sumf;
}

// ---------------------------------------------------------------------------
// The types: block constants, tile shapes (6.1 to 6.x, 7.0 and above), tile
// layout (words per quant row; scale, high-bit and sub-block scale entries
// per row), loader and dot product.

typedef void (*mmq_load_t)(const mmq_rows & r, const mmq_tiles & t, int l, int w);
typedef float (*mmq_dot_t)(const mmq_tiles & t, int i, int j, int k);

#define QV_MMQ_TYPE(name, qk_, qr_, qi_, sums_, vdr_, m6, n6, w6, m7, n7, w7, stride, dm, qh, sc)   \
    struct mmq_##name {                                                                            \
        static constexpr int  qk = qk_, qr = qr_, qi = qi_, vdr = vdr_;                            \
        static constexpr bool sums = sums_;                                                        \
        static constexpr int  m_pascal = m6, n_pascal = n6, w_pascal = w6;                         \
        static constexpr int  m_volta = m7, n_volta = n7, w_volta = w7;                            \
        static constexpr int  q_stride = stride, dm_row = dm, qh_row = qh, sc_row = sc;            \
        template <int M, int W, bool check>                                                        \
        QV_HD static void load(const mmq_rows & r, const mmq_tiles & t, int l, int w) {            \
            load_tiles_##name<M, W, check>(r, t, l, w);                                            \
        }                                                                                          \
        QV_HD static float dot(const mmq_tiles & t, int i, int j, int k) {                         \
            return vec_dot_##name##_q8_1_mul_mat(t, i, j, k);                                      \
        }                                                                                          \
    }

QV_MMQ_TYPE(q4_0,  32, 2,  4, true,  4, 64, 64, 8, 128,  64, 4, 33, 8,  0, 0);
QV_MMQ_TYPE(q4_1,  32, 2,  4, true,  4, 64, 64, 8, 128,  64, 4, 33, 8,  0, 0);
QV_MMQ_TYPE(q5_0,  32, 2,  4, false, 4, 64, 64, 8,  64, 128, 4, 65, 8,  0, 0);
QV_MMQ_TYPE(q5_1,  32, 2,  4, true,  4, 64, 64, 8,  64, 128, 4, 65, 8,  0, 0);
QV_MMQ_TYPE(q8_0,  32, 1,  8, false, 8, 64, 64, 8,  64, 128, 4, 33, 4,  0, 0);
QV_MMQ_TYPE(q2_K, 256, 4, 16, false, 2, 64, 64, 8, 128,  64, 4, 33, 2,  0, 8);
QV_MMQ_TYPE(q3_K, 256, 4, 16, false, 2, 64, 64, 8, 128, 128, 4, 33, 2, 16, 8);
QV_MMQ_TYPE(q4_K, 256, 2, 32, true,  8, 64, 64, 8, 128,  64, 4, 33, 1,  0, 4);
QV_MMQ_TYPE(q5_K, 256, 2, 32, true,  8, 64, 64, 8, 128,  64, 4, 65, 1,  0, 4);
QV_MMQ_TYPE(q6_K, 256, 2, 32, false, 8, 64, 64, 8,  64,  64, 4, 65, 1,  0, 4);

#undef QV_MMQ_TYPE

// 32-bit words of each tile array of a type for M rows and N columns
template <typename T> QV_HD constexpr int mmq_x_q_words(int m) { return m * T::q_stride; }
template <typename T> QV_HD constexpr int mmq_x_dm_words(int m) { return mmq_entries(m, T::dm_row); }
template <typename T> QV_HD constexpr int mmq_x_qh_words(int m) { return mmq_entries(m, T::qh_row); }
template <typename T> QV_HD constexpr int mmq_x_sc_words(int m) { return mmq_entries(m, T::sc_row); }
QV_HD constexpr int mmq_y_qs_words(int n) { return n * 32; }
QV_HD constexpr int mmq_y_ds_words(int n) { return n * 4; }

template <typename T>
QV_HD constexpr int mmq_tile_bytes(int m, int n) {
    return 4 * (mmq_x_q_words<T>(m) + mmq_x_dm_words<T>(m) + mmq_x_qh_words<T>(m) + mmq_x_sc_words<T>(m) +
                mmq_y_qs_words(n) + mmq_y_ds_words(n));
}

// ---------------------------------------------------------------------------
// One thread block (tile row bx, tile column by). Exec provides each(f),
// which calls f(lane, warp, partial sums) for the threads it stands for, and
// sync(), the barrier. A thread's partial sums are indexed
// (column / W) · (M / 32) + row / 32 and start at zero.

template <typename T, int M, int N, int W, bool check, typename Exec>
QV_HD void mul_mat_q_tile(const mmq_args & a, int bx, int by, const mmq_tiles & t, Exec & exec) {
    static_assert(M % 32 == 0 && N % W == 0, "tile shape");
    const int blocks_per_row  = a.ncols_x / T::qk;
    const int blocks_per_step = 32 / T::qi;
    const int row0 = bx * M;
    const int col0 = by * N;

    mmq_rows r = { a.x, row0, a.nrows_x - 1, blocks_per_row, 0 };
    for (int ib0 = 0; ib0 < blocks_per_row; ib0 += blocks_per_step) {
        r.ib0 = ib0;
        exec.each([&](int l, int w, float *) { T::template load<M, W, check>(r, t, l, w); });
        QV_UNROLL
        for (int ir = 0; ir < T::qr; ++ir) {
            exec.each([&](int l, int w, float *) { mmq_load_y<T::qk, T::sums, N, W>(a, t, col0, ib0, ir, l, w); });
            exec.sync();
            exec.each([&](int l, int w, float * sum) {
                QV_NO_UNROLL
                for (int k = ir * 32 / T::qr; k < (ir + 1) * 32 / T::qr; k += T::vdr) {
                    QV_UNROLL
                    for (int j = 0; j < N; j += W) {
                        QV_UNROLL
                        for (int i = 0; i < M; i += 32) {
                            sum[(j / W) * (M / 32) + i / 32] += T::dot(t, l + i, w + j, k);
                        }
                    }
                }
            });
            exec.sync();
        }
    }

    exec.each([&](int l, int w, float * sum) {
        QV_UNROLL
        for (int j = 0; j < N; j += W) {
            const int col = col0 + w + j;
            if (col >= a.ncols_y) {
                return;
            }
            QV_UNROLL
            for (int i = 0; i < M; i += 32) {
                const int row = row0 + l + i;
                if (row < a.nrows_x) {
                    a.dst[(int64_t) col * a.nrows_dst + row] = sum[(j / W) * (M / 32) + i / 32];
                }
            }
        }
    });
}

} // namespace ggml_cuda_kernels
