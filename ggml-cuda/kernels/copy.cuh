#pragma once

// What one thread of the element converters, of the copy kernels (CPY, DUP,
// CONT) and of the row gathering kernels (GET_ROWS) does, shared by the device kernels and the
// host tests. The block quantizers follow the CPU's reference quantizers
// step by step; on the device the divisions are the build's approximate ones
// and a product may be fused with the sum that follows it.

#include "kernels/dequant.cuh"
#include "ops/geometry.h"

#include <float.h>

namespace ggml_cuda_kernels {

// Elements of float or IEEE half arrays (half as its bits), read as floats
// and stored rounded to nearest even.
QV_HD float cvt_load(const float * x, int64_t i)    { return x[i]; }
QV_HD float cvt_load(const uint16_t * x, int64_t i) { return hd_half_to_float(x[i]); }
QV_HD void  cvt_store(float * y, int64_t i, float v)    { y[i] = v; }
QV_HD void  cvt_store(uint16_t * y, int64_t i, float v) { y[i] = hd_float_to_half(v); }

// thread i of the F32 to F16 and F16 to F32 converters
template <typename src_t, typename dst_t>
QV_HD void convert_element(const src_t * x, dst_t * y, int64_t k, int64_t i) {
    if (i < k) {
        cvt_store(y, i, cvt_load(x, i));
    }
}

// thread t of the 32-value types' converters: the pair of values 2t starts,
// in value order (p and p + 16, or p and p + 1 for q8_0)
template <int qr, decode_pair_t decode, int bytes, typename dst_t>
QV_HD void dequantize_pair_thread(const uint8_t * x, dst_t * y, int64_t k, int64_t t) {
    const int64_t i = 2 * t;
    if (i >= k) {
        return;
    }
    const int64_t ib = i / 32;
    const int p = (int) (i % 32) / qr;
    float v0, v1;
    decode(x + ib * bytes, p, v0, v1);
    const int o = qr == 2 ? 16 : 1;
    cvt_store(y, 32 * ib + p, v0);
    cvt_store(y, 32 * ib + p + o, v1);
}

// thread tx of the nthreads of block ib of the 256-value types' converters:
// values tx, tx + nthreads, .. of super-block ib
template <decode_value_t decode, int bytes, typename dst_t>
QV_HD void dequantize_super_block_thread(const uint8_t * x, dst_t * y, int64_t ib, int tx, int nthreads) {
    const uint8_t * b = x + ib * bytes;
    for (int v = tx; v < 256; v += nthreads) {
        cvt_store(y, 256 * ib + v, decode(b, v));
    }
}

// ---------------------------------------------------------------------------
// CPY

struct cpy_args {
    int64_t ne;
    int64_t ne00, ne01, ne02;
    size_t  nb00, nb01, nb02, nb03;
    int64_t ne10, ne11, ne12;
    size_t  nb10, nb11, nb12, nb13;
};

// The arguments of a copy of src0 into src1 (host only): both tensors' own
// extents and byte strides.
inline cpy_args cpy_args_of(const struct ggml_tensor * src0, const struct ggml_tensor * src1) {
    cpy_args a;
    a.ne = ggml_nelements(src0);
    a.ne00 = src0->ne[0]; a.ne01 = src0->ne[1]; a.ne02 = src0->ne[2];
    a.nb00 = src0->nb[0]; a.nb01 = src0->nb[1]; a.nb02 = src0->nb[2]; a.nb03 = src0->nb[3];
    a.ne10 = src1->ne[0]; a.ne11 = src1->ne[1]; a.ne12 = src1->ne[2];
    a.nb10 = src1->nb[0]; a.nb11 = src1->nb[1]; a.nb12 = src1->nb[2]; a.nb13 = src1->nb[3];
    return a;
}

// byte offsets of flat element i in the source and the destination
QV_HD void cpy_offsets(const cpy_args & a, int64_t i, int64_t & x_off, int64_t & y_off) {
    const int64_t i03 = i / (a.ne00 * a.ne01 * a.ne02);
    const int64_t i02 = (i - i03 * a.ne00 * a.ne01 * a.ne02) / (a.ne00 * a.ne01);
    const int64_t i01 = (i - i03 * a.ne00 * a.ne01 * a.ne02 - i02 * a.ne00 * a.ne01) / a.ne00;
    const int64_t i00 = i - i03 * a.ne00 * a.ne01 * a.ne02 - i02 * a.ne00 * a.ne01 - i01 * a.ne00;
    x_off = i00 * a.nb00 + i01 * a.nb01 + i02 * a.nb02 + i03 * a.nb03;

    const int64_t i13 = i / (a.ne10 * a.ne11 * a.ne12);
    const int64_t i12 = (i - i13 * a.ne10 * a.ne11 * a.ne12) / (a.ne10 * a.ne11);
    const int64_t i11 = (i - i13 * a.ne10 * a.ne11 * a.ne12 - i12 * a.ne10 * a.ne11) / a.ne10;
    const int64_t i10 = i - i13 * a.ne10 * a.ne11 * a.ne12 - i12 * a.ne10 * a.ne11 - i11 * a.ne10;
    y_off = i10 * a.nb10 + i11 * a.nb11 + i12 * a.nb12 + i13 * a.nb13;
}

QV_HD void cpy_1_f32_f32(const char * x, char * y) { *(float *) y = *(const float *) x; }
QV_HD void cpy_1_f32_f16(const char * x, char * y) { *(uint16_t *) y = hd_float_to_half(*(const float *) x); }
QV_HD void cpy_1_f16_f16(const char * x, char * y) { *(uint16_t *) y = *(const uint16_t *) x; }

typedef void (*cpy_1_t)(const char * x, char * y);

// thread i of an element kernel: element i, converted by cpy_1
template <cpy_1_t cpy_1>
QV_HD void cpy_element(const char * x, char * y, const cpy_args & a, int64_t i) {
    if (i >= a.ne) {
        return;
    }
    int64_t x_off, y_off;
    cpy_offsets(a, i, x_off, y_off);
    cpy_1(x + x_off, y + y_off);
}

QV_HD void cpy_store_half(uint8_t * p, float v) {
    const uint16_t h = hd_float_to_half(v);
    p[0] = (uint8_t) (h & 0xFF);
    p[1] = (uint8_t) (h >> 8);
}

QV_HD int cpy_min_i(int a, int b) {
#ifdef __CUDA_ARCH__
    return min(a, b);
#else
    return a < b ? a : b;
#endif
}

// x: 32 values at stride nb00 bytes
QV_HD void cpy_blck_f32_q8_0(const char * x, size_t nb00, uint8_t * y) {
    float amax = 0.0f;
    for (int j = 0; j < 32; ++j) {
        amax = fmaxf(amax, fabsf(*(const float *) (x + j * nb00)));
    }
    const float d  = amax / 127.0f;
    const float id = d ? 1.0f / d : 0.0f;
    cpy_store_half(y, d);
    for (int j = 0; j < 32; ++j) {
        y[2 + j] = (uint8_t) (int8_t) roundf(*(const float *) (x + j * nb00) * id);
    }
}

QV_HD void cpy_blck_f32_q4_0(const char * x, size_t nb00, uint8_t * y) {
    float amax = 0.0f;
    float vmax = 0.0f;
    for (int j = 0; j < 32; ++j) {
        const float v = *(const float *) (x + j * nb00);
        if (amax < fabsf(v)) {
            amax = fabsf(v);
            vmax = v;
        }
    }
    const float d  = vmax / -8.0f;
    const float id = d ? 1.0f / d : 0.0f;
    cpy_store_half(y, d);
    for (int j = 0; j < 16; ++j) {
        const float x0 = *(const float *) (x + j * nb00) * id;
        const float x1 = *(const float *) (x + (16 + j) * nb00) * id;
        const uint8_t q0 = (uint8_t) cpy_min_i(15, (int) (int8_t) (x0 + 8.5f));
        const uint8_t q1 = (uint8_t) cpy_min_i(15, (int) (int8_t) (x1 + 8.5f));
        y[2 + j] = (uint8_t) (q0 | (q1 << 4));
    }
}

QV_HD void cpy_blck_f32_q4_1(const char * x, size_t nb00, uint8_t * y) {
    float vmin = FLT_MAX;
    float vmax = -FLT_MAX;
    for (int j = 0; j < 32; ++j) {
        const float v = *(const float *) (x + j * nb00);
        vmin = fminf(vmin, v);
        vmax = fmaxf(vmax, v);
    }
    const float d  = (vmax - vmin) / 15.0f;
    const float id = d ? 1.0f / d : 0.0f;
    cpy_store_half(y, d);
    cpy_store_half(y + 2, vmin);
    for (int j = 0; j < 16; ++j) {
        const float x0 = (*(const float *) (x + j * nb00) - vmin) * id;
        const float x1 = (*(const float *) (x + (16 + j) * nb00) - vmin) * id;
        const uint8_t q0 = (uint8_t) cpy_min_i(15, (int) (int8_t) (x0 + 0.5f));
        const uint8_t q1 = (uint8_t) cpy_min_i(15, (int) (int8_t) (x1 + 0.5f));
        y[4 + j] = (uint8_t) (q0 | (q1 << 4));
    }
}

typedef void (*cpy_blck_t)(const char * x, size_t nb00, uint8_t * y);

// thread t of a block kernel: the 32 values from flat element 32·t into one
// destination block
template <cpy_blck_t cpy_blck>
QV_HD void cpy_block(const char * x, char * y, const cpy_args & a, int64_t t) {
    const int64_t i = 32 * t;
    if (i >= a.ne) {
        return;
    }
    int64_t x_off, y_off;
    cpy_offsets(a, i, x_off, y_off);
    // y_off counts whole blocks along dimension 0: block i10 / 32 at nb10 bytes each
    const int64_t i10 = i % a.ne10;
    const int64_t y_row = y_off - i10 * (int64_t) a.nb10;
    cpy_blck(x + x_off, a.nb00, (uint8_t *) (y + y_row + (i10 / 32) * (int64_t) a.nb10));
}

// ---------------------------------------------------------------------------
// GET_ROWS

struct get_rows_args {
    int64_t ne00, ne10, ne11, ne12;
    int64_t s1, s2, s3;       // destination, in elements
    size_t  nb01, nb02, nb03; // source, in bytes
    int64_t s10, s11, s12;    // index tensor, in elements
};

// The arguments of a gather (host only), with the strides the launcher reads
// the operands with: destination and index strides in elements, the
// source's in bytes.
inline get_rows_args get_rows_args_of(const struct ggml_tensor * src0, const struct ggml_tensor * src1,
                                      const struct ggml_tensor * dst) {
    size_t nb0[4], nb1[4], nbd[4];
    ggml_cuda_operand_nb(src0, nb0);
    ggml_cuda_operand_nb(src1, nb1);
    ggml_cuda_operand_nb(dst, nbd);

    get_rows_args a;
    a.ne00 = src0->ne[0];
    a.ne10 = src1->ne[0];
    a.ne11 = src1->ne[1];
    a.ne12 = src1->ne[2];
    a.s1 = (int64_t) (nbd[1] / ggml_element_size(dst));
    a.s2 = (int64_t) (nbd[2] / ggml_element_size(dst));
    a.s3 = (int64_t) (nbd[3] / ggml_element_size(dst));
    a.nb01 = nb0[1];
    a.nb02 = nb0[2];
    a.nb03 = nb0[3];
    a.s10 = (int64_t) (nb1[0] / ggml_element_size(src1));
    a.s11 = (int64_t) (nb1[1] / ggml_element_size(src1));
    a.s12 = (int64_t) (nb1[2] / ggml_element_size(src1));
    return a;
}

// index row i10 of plane z = i11 · ne12 + i12: the source row it names
QV_HD int64_t get_rows_source_row(const int32_t * src1, const get_rows_args & a, int64_t i10, int64_t i11, int64_t i12) {
    return src1[i10 * a.s10 + i11 * a.s11 + i12 * a.s12];
}

// column i00 of gathered row i10 in plane z, from a float or half source
template <typename src_t>
QV_HD void get_rows_float_element(const src_t * src0, const int32_t * src1, float * dst, const get_rows_args & a,
                                  int64_t i00, int64_t i10, int64_t z) {
    if (i00 >= a.ne00) {
        return;
    }
    const int64_t i11 = z / a.ne12;
    const int64_t i12 = z % a.ne12;
    const int64_t i01 = get_rows_source_row(src1, a, i10, i11, i12);
    const src_t * row = (const src_t *) ((const char *) src0 + i01 * a.nb01 + i11 * a.nb02 + i12 * a.nb03);
    dst[i10 * a.s1 + i11 * a.s2 + i12 * a.s3 + i00] = cvt_load(row, i00);
}

// the pair of a 32-value block that column i00 (even) starts, of gathered
// row i10 in plane z
template <int qr, decode_pair_t decode, int bytes>
QV_HD void get_rows_pair(const uint8_t * src0, const int32_t * src1, float * dst, const get_rows_args & a,
                         int64_t i00, int64_t i10, int64_t z) {
    if (i00 >= a.ne00) {
        return;
    }
    const int64_t ib = i00 / 32;
    const int p = (int) (i00 % 32) / qr;
    const int o = qr == 2 ? 16 : 1;
    const int64_t i11 = z / a.ne12;
    const int64_t i12 = z % a.ne12;
    const int64_t i01 = get_rows_source_row(src1, a, i10, i11, i12);
    const uint8_t * row = src0 + i01 * a.nb01 + i11 * a.nb02 + i12 * a.nb03;
    float v0, v1;
    decode(row + ib * bytes, p, v0, v1);
    float * y = dst + i10 * a.s1 + i11 * a.s2 + i12 * a.s3 + 32 * ib;
    y[p]     = v0;
    y[p + o] = v1;
}

} // namespace ggml_cuda_kernels
