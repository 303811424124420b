// Matrix products: dst(i, j) of each plane is the dot product of row i of src0
// with row j of src1. F32 weights use src1 in place; F16 weights use src1
// converted to half precision and quantized weights src1 quantized to the
// partner type of the layout in force, both made once per node in INIT.
// Each task owns whole rows of src0; the float dot products keep the order
// stated in ggml_v2-compute.h, so the result does not depend on the task count.

#include "ggml_v2-compute.h"
#include "ggml_v2-cuda.h"
#include "ggml_v2-quants-simd.h"
#include "ggml_v2-quants.h"

#include <string.h>

// ---------------------------------------------------------------------------
// Float dot products

void ggml_v2_vec_dot_f32(const int n, float * s, const float * x, const float * y) {
    const int np = n & ~31;
    simd_f32x8 acc0 = simd_zero();
    simd_f32x8 acc1 = simd_zero();
    simd_f32x8 acc2 = simd_zero();
    simd_f32x8 acc3 = simd_zero();
    for (int i = 0; i < np; i += 32) {
        acc0 = simd_fma(simd_load(x + i +  0), simd_load(y + i +  0), acc0);
        acc1 = simd_fma(simd_load(x + i +  8), simd_load(y + i +  8), acc1);
        acc2 = simd_fma(simd_load(x + i + 16), simd_load(y + i + 16), acc2);
        acc3 = simd_fma(simd_load(x + i + 24), simd_load(y + i + 24), acc3);
    }
    float sum = ggml_v2_reduce8(simd_add(simd_add(acc0, acc1), simd_add(acc2, acc3)));
    for (int i = np; i < n; i++) {
        sum += x[i]*y[i];
    }
    *s = sum;
}

void ggml_v2_vec_dot_f16(const int n, float * s, const ggml_v2_fp16_t * x, const ggml_v2_fp16_t * y) {
    const int np = n & ~31;
    const ggml_fp16_t * xh = (const ggml_fp16_t *) x;
    const ggml_fp16_t * yh = (const ggml_fp16_t *) y;
    simd_f32x8 acc0 = simd_zero();
    simd_f32x8 acc1 = simd_zero();
    simd_f32x8 acc2 = simd_zero();
    simd_f32x8 acc3 = simd_zero();
    for (int i = 0; i < np; i += 32) {
        acc0 = simd_fma(simd_load_f16(xh + i +  0), simd_load_f16(yh + i +  0), acc0);
        acc1 = simd_fma(simd_load_f16(xh + i +  8), simd_load_f16(yh + i +  8), acc1);
        acc2 = simd_fma(simd_load_f16(xh + i + 16), simd_load_f16(yh + i + 16), acc2);
        acc3 = simd_fma(simd_load_f16(xh + i + 24), simd_load_f16(yh + i + 24), acc3);
    }
    double sum = ggml_v2_reduce8(simd_add(simd_add(acc0, acc1), simd_add(acc2, acc3)));
    for (int i = np; i < n; i++) {
        sum += (double) (GGML_V2_FP16_TO_FP32(x[i])*GGML_V2_FP16_TO_FP32(y[i]));
    }
    *s = (float) sum;
}

void ggml_v2_vec_dot_f32_scalar(const int n, float * s, const float * x, const float * y) {
    const int np = n & ~31;
    float acc[4][8] = {};
    for (int i = 0; i < np; i += 32) {
        for (int k = 0; k < 4; k++) {
            for (int l = 0; l < 8; l++) {
                acc[k][l] = fmaf(x[i + 8*k + l], y[i + 8*k + l], acc[k][l]);
            }
        }
    }
    float a[8];
    for (int l = 0; l < 8; l++) {
        a[l] = (acc[0][l] + acc[1][l]) + (acc[2][l] + acc[3][l]);
    }
    float sum = ggml_v2_reduce8_scalar(a);
    for (int i = np; i < n; i++) {
        sum += x[i]*y[i];
    }
    *s = sum;
}

void ggml_v2_vec_dot_f16_scalar(const int n, float * s, const ggml_v2_fp16_t * x, const ggml_v2_fp16_t * y) {
    const int np = n & ~31;
    float acc[4][8] = {};
    for (int i = 0; i < np; i += 32) {
        for (int k = 0; k < 4; k++) {
            for (int l = 0; l < 8; l++) {
                acc[k][l] = fmaf(GGML_V2_FP16_TO_FP32(x[i + 8*k + l]), GGML_V2_FP16_TO_FP32(y[i + 8*k + l]), acc[k][l]);
            }
        }
    }
    float a[8];
    for (int l = 0; l < 8; l++) {
        a[l] = (acc[0][l] + acc[1][l]) + (acc[2][l] + acc[3][l]);
    }
    double sum = ggml_v2_reduce8_scalar(a);
    for (int i = np; i < n; i++) {
        sum += (double) (GGML_V2_FP16_TO_FP32(x[i])*GGML_V2_FP16_TO_FP32(y[i]));
    }
    *s = (float) sum;
}

// Two dot products sharing x, each in the order of ggml_v2_vec_dot_f32 /
// ggml_v2_vec_dot_f16 (the pair only shares the loads of x).
template <bool kHalf, class T>
static inline void ggml_v2_vec_dot_pair(const int n, float * s0, float * s1, const T * x, const T * y0, const T * y1) {
    auto load = [](const T * p) {
        if constexpr (kHalf) {
            return simd_load_f16((const ggml_fp16_t *) p);
        } else {
            return simd_load((const float *) p);
        }
    };
    const int np = n & ~31;
    simd_f32x8 a0 = simd_zero(), a1 = simd_zero(), a2 = simd_zero(), a3 = simd_zero();
    simd_f32x8 b0 = simd_zero(), b1 = simd_zero(), b2 = simd_zero(), b3 = simd_zero();
    for (int i = 0; i < np; i += 32) {
        const simd_f32x8 x0 = load(x + i), x1 = load(x + i + 8), x2 = load(x + i + 16), x3 = load(x + i + 24);
        a0 = simd_fma(x0, load(y0 + i +  0), a0);
        b0 = simd_fma(x0, load(y1 + i +  0), b0);
        a1 = simd_fma(x1, load(y0 + i +  8), a1);
        b1 = simd_fma(x1, load(y1 + i +  8), b1);
        a2 = simd_fma(x2, load(y0 + i + 16), a2);
        b2 = simd_fma(x2, load(y1 + i + 16), b2);
        a3 = simd_fma(x3, load(y0 + i + 24), a3);
        b3 = simd_fma(x3, load(y1 + i + 24), b3);
    }
    const float sa = ggml_v2_reduce8(simd_add(simd_add(a0, a1), simd_add(a2, a3)));
    const float sb = ggml_v2_reduce8(simd_add(simd_add(b0, b1), simd_add(b2, b3)));
    if constexpr (kHalf) {
        double da = sa, db = sb;
        for (int i = np; i < n; i++) {
            da += (double) (GGML_V2_FP16_TO_FP32(x[i])*GGML_V2_FP16_TO_FP32(y0[i]));
            db += (double) (GGML_V2_FP16_TO_FP32(x[i])*GGML_V2_FP16_TO_FP32(y1[i]));
        }
        *s0 = (float) da;
        *s1 = (float) db;
    } else {
        float fa = sa, fb = sb;
        for (int i = np; i < n; i++) {
            fa += x[i]*y0[i];
            fb += x[i]*y1[i];
        }
        *s0 = fa;
        *s1 = fb;
    }
}

void ggml_v2_vec_dot_f16_unroll(const int n, const size_t stride, float * s, const void * x, const ggml_v2_fp16_t * y) {
    const ggml_v2_fp16_t * x0 = (const ggml_v2_fp16_t *) x;
    const ggml_v2_fp16_t * x1 = (const ggml_v2_fp16_t *) ((const char *) x + stride);
    ggml_v2_vec_dot_pair<true>(n, s, s + 1, y, x0, x1);
}

// Four rows of x (stride bytes apart) with one y, s[r] in the order of
// ggml_v2_vec_dot_f16; only the four chains of the single-value tails overlap.
static void ggml_v2_vec_dot_f16_x4(const int n, float * s, const void * x, size_t stride, const ggml_v2_fp16_t * y) {
    const ggml_v2_fp16_t * xr[4];
    double sum[4];
    for (int r = 0; r < 4; r++) {
        xr[r] = (const ggml_v2_fp16_t *) ((const char *) x + r*stride);
        ggml_v2_vec_dot_f16(n & ~31, s + r, xr[r], y);
        sum[r] = s[r];
    }
    for (int i = n & ~31; i < n; i++) {
        const float yi = GGML_V2_FP16_TO_FP32(y[i]);
        for (int r = 0; r < 4; r++) {
            sum[r] += (double) (GGML_V2_FP16_TO_FP32(xr[r][i])*yi);
        }
    }
    for (int r = 0; r < 4; r++) {
        s[r] = (float) sum[r];
    }
}

// Asks for n_rows rows of bytes each, stride bytes apart.
static inline void ggml_v2_prefetch_rows(const void * x, size_t stride, int n_rows, size_t bytes) {
    for (int r = 0; r < n_rows; r++) {
        const char * row = (const char *) x + r*stride;
        for (size_t b = 0; b < bytes; b += 64) {
            _mm_prefetch(row + b, _MM_HINT_T0);
        }
    }
}

// ---------------------------------------------------------------------------
// Shared parts of the three kernels

namespace {

// The GPU hand-off: true when a unit takes the product (and has done it, on
// the compute call of task 0).
bool ggml_v2_mul_mat_on_gpu(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0,
                            const struct ggml_v2_tensor * src1, struct ggml_v2_tensor * dst) {
    if (!ggml_v2_cuda_can_mul_mat(src0, src1, dst)) {
        return false;
    }
    if (params->ith == 0 && params->type == GGML_V2_TASK_COMPUTE) {
        if (quants_unshuffled) {
            ggml_v2_cuda_mul_mat(src0, src1, dst, params->wdata, params->wsize);
        } else {
            ggml_v2_cuda_mul_mat_legacy(src0, src1, dst, params->wdata, params->wsize);
        }
    }
    return true;
}

const int64_t kRowTile = 16;

// Rows [ir0, ir1) of src0, walked in tiles: a few weight rows against a
// stretch of src1 rows, so each src1 row is read from cache once per tile of
// weights instead of once per weight row. cols(i01, i01_end, i02, i03, ic0, ic1)
// writes the results of weight rows i01 up to i01_end of one plane for columns
// ic0 up to ic1; the order of the dot products does not change any of them.
// The stretch of src1 rows (col_bytes each) of one tile is kept near 256 KiB,
// well inside a core's second-level cache.
template <class Cols>
void ggml_v2_mul_mat_rows(const struct ggml_v2_tensor * src0, const struct ggml_v2_tensor * src1, size_t col_bytes,
                          int64_t ir0, int64_t ir1, Cols & cols) {
    const int64_t ne01 = src0->ne[1];
    const int64_t ne02 = src0->ne[2];
    const int64_t ne11 = src1->ne[1];

    int64_t kColTile = (int64_t) ((256u << 10)/(col_bytes > 0 ? col_bytes : 1)) & ~(int64_t) 7;
    if (kColTile < 8) kColTile = 8;

    for (int64_t it = ir0; it < ir1; ) {
        // a tile stays inside one plane
        const int64_t i03 = it/(ne02*ne01);
        const int64_t i02 = (it - i03*ne02*ne01)/ne01;
        const int64_t i01s = it - i03*ne02*ne01 - i02*ne01;
        int64_t n_rows = ne01 - i01s;
        if (n_rows > kRowTile) n_rows = kRowTile;
        if (n_rows > ir1 - it) n_rows = ir1 - it;

        for (int64_t ic0 = 0; ic0 < ne11; ic0 += kColTile) {
            const int64_t ic1 = ic0 + kColTile < ne11 ? ic0 + kColTile : ne11;
            cols(i01s, i01s + n_rows, i02, i03, ic0, ic1);
        }
        it += n_rows;
    }
}

// The rows of src0 of this task. With the executor's piece counter in view,
// the tasks claim runs of row tiles in turn, so that a task that starts late
// or is slowed (a busy machine) leaves its rows to the others instead of
// keeping them waiting; else each task takes its fixed block of rows. Every
// result is the same dot product whichever task computes it.
template <class Cols>
void ggml_v2_mul_mat_tiles(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0,
                           const struct ggml_v2_tensor * src1, size_t col_bytes, Cols cols) {
    const int64_t nr = src0->ne[1]*src0->ne[2]*src0->ne[3];
    std::atomic<int> * const pieces = params->nth > 1 ? ggml_v2_compute_piece_counter() : NULL;
    const int64_t n_tiles = (nr + kRowTile - 1)/kRowTile;
    if (pieces == NULL || n_tiles > INT32_MAX) {
        int64_t ir0, ir1;
        ggml_v2_block_rows(nr, params->ith, params->nth, &ir0, &ir1);
        ggml_v2_mul_mat_rows(src0, src1, col_bytes, ir0, ir1, cols);
        return;
    }
    int64_t b0, b1;
    while (ggml_v2_claim_pieces(pieces, n_tiles, params->nth, &b0, &b1)) {
        ggml_v2_mul_mat_rows(src0, src1, col_bytes, b0*kRowTile, b1*kRowTile < nr ? b1*kRowTile : nr, cols);
    }
}

// ---------------------------------------------------------------------------
// Block dot products of one weight row with kX partner rows at once. Each
// result takes exactly the steps of the row function it stands for
// (quants-dot.cpp: group sums, one fused multiply-add per block into its own
// lanes, ggml_v2_reduce8, then the offset sum); only the codes are decoded
// once for all kX and the kX chains of additions overlap.

const int kX = 8;

// Offsets kept for the many-rows form (32 KiB of the task's stack): up to
// 32768 values of partner rows.
const int kMvOffsets = 1024;

// s[c*ss] = weight row x . partner row y + c*ys, c = 0..kX-1
typedef void (*ggml_v2_vec_dot_x_t)(int n, float * s, int64_t ss, const void * x, const char * y, size_t ys);

template <bool kOffset, bool kUnsigned, class YB, class Codes, class Scale>
inline void dot_x(int n, float * s, int64_t ss, const char * y, size_t ys, Codes codes, Scale scale) {
    const YB * yb[kX];
    simd_f32x8 acc[kX];
    float off[kX];
    for (int c = 0; c < kX; c++) {
        yb[c] = (const YB *) (y + c*ys);
        acc[c] = simd_zero();
        off[c] = 0.0f;
    }
    const int nb = n/32;
    for (int i = 0; i < nb; i++) {
        const __m256i q = codes(i);
        for (int c = 0; c < kX; c++) {
            const YB & b = yb[c][i];
            const __m256i yv = _mm256_loadu_si256((const __m256i *) b.qs);
            const __m256i g = kUnsigned ? ggml_v2_dot_groups_u8(q, yv) : ggml_v2_dot_groups_i8(q, yv);
            float o = 0.0f;
            const float dd = scale(i, b, o);
            acc[c] = simd_fma(simd_from_i32(g), simd_set1(dd), acc[c]);
            if (kOffset) off[c] += o;
        }
    }
    for (int c = 0; c < kX; c++) {
        const float sum = ggml_v2_reduce8(acc[c]);
        s[c*ss] = kOffset ? sum + off[c] : sum;
    }
}

inline float f16(ggml_v2_fp16_t h) { return GGML_V2_FP16_TO_FP32(h); }

void dot_x_q4_0_q8_0(int n, float * s, int64_t ss, const void * vx, const char * y, size_t ys) {
    const ggml_v2_block_q4_0 * x = (const ggml_v2_block_q4_0 *) vx;
    dot_x<false, false, ggml_v2_block_q8_0>(n, s, ss, y, ys,
        [&](int i) { return _mm256_sub_epi8(ggml_v2_nibbles_unshuffled(x[i].qs), _mm256_set1_epi8(8)); },
        [&](int i, const ggml_v2_block_q8_0 & b, float &) { return x[i].d * b.d; });
}

void dot_x_q4_0_q8_0_v2(int n, float * s, int64_t ss, const void * vx, const char * y, size_t ys) {
    const ggml_v2_block_q4_0 * x = (const ggml_v2_block_q4_0 *) vx;
    dot_x<false, false, ggml_v2_block_q8_0>(n, s, ss, y, ys,
        [&](int i) { return _mm256_sub_epi8(ggml_v2_nibbles_old(x[i].qs), _mm256_set1_epi8(8)); },
        [&](int i, const ggml_v2_block_q8_0 & b, float &) { return x[i].d * b.d; });
}

void dot_x_q5_0_q8_0(int n, float * s, int64_t ss, const void * vx, const char * y, size_t ys) {
    const ggml_v2_block_q5_0 * x = (const ggml_v2_block_q5_0 *) vx;
    dot_x<false, false, ggml_v2_block_q8_0>(n, s, ss, y, ys,
        [&](int i) {
            const __m256i q = _mm256_or_si256(ggml_v2_nibbles_unshuffled(x[i].qs),
                                              ggml_v2_fifth_bits(ggml_v2_load_u32(x[i].qh)));
            return _mm256_sub_epi8(q, _mm256_set1_epi8(16));
        },
        [&](int i, const ggml_v2_block_q8_0 & b, float &) { return f16(x[i].d) * b.d; });
}

void dot_x_q5_0_q8_0_v2(int n, float * s, int64_t ss, const void * vx, const char * y, size_t ys) {
    const ggml_v2_block_q5_0 * x = (const ggml_v2_block_q5_0 *) vx;
    dot_x<false, false, ggml_v2_block_q8_0>(n, s, ss, y, ys,
        [&](int i) {
            const __m256i q = _mm256_or_si256(ggml_v2_nibbles_old(x[i].qs), ggml_v2_fifth_bits(ggml_v2_load_u32(x[i].qh)));
            return _mm256_sub_epi8(q, _mm256_set1_epi8(16));
        },
        [&](int i, const ggml_v2_block_q8_0 & b, float &) { return f16(x[i].d) * b.d; });
}

void dot_x_q8_0_q8_0(int n, float * s, int64_t ss, const void * vx, const char * y, size_t ys) {
    const ggml_v2_block_q8_0 * x = (const ggml_v2_block_q8_0 *) vx;
    dot_x<false, false, ggml_v2_block_q8_0>(n, s, ss, y, ys,
        [&](int i) { return _mm256_loadu_si256((const __m256i *) x[i].qs); },
        [&](int i, const ggml_v2_block_q8_0 & b, float &) { return x[i].d * b.d; });
}

void dot_x_q4_1_q8_1(int n, float * s, int64_t ss, const void * vx, const char * y, size_t ys) {
    const ggml_v2_block_q4_1 * x = (const ggml_v2_block_q4_1 *) vx;
    dot_x<true, true, ggml_v2_block_q8_1>(n, s, ss, y, ys,
        [&](int i) { return ggml_v2_nibbles_unshuffled(x[i].qs); },
        [&](int i, const ggml_v2_block_q8_1 & b, float & off) {
            off = x[i].m * b.s;
            return x[i].d * b.d;
        });
}

void dot_x_q5_1_q8_1(int n, float * s, int64_t ss, const void * vx, const char * y, size_t ys) {
    const ggml_v2_block_q5_1 * x = (const ggml_v2_block_q5_1 *) vx;
    dot_x<true, true, ggml_v2_block_q8_1>(n, s, ss, y, ys,
        [&](int i) { return _mm256_or_si256(ggml_v2_nibbles_unshuffled(x[i].qs), ggml_v2_fifth_bits(x[i].qh)); },
        [&](int i, const ggml_v2_block_q8_1 & b, float & off) {
            off = f16(x[i].m) * b.s;
            return f16(x[i].d) * b.d;
        });
}

void dot_x_q4_1_q8_1b(int n, float * s, int64_t ss, const void * vx, const char * y, size_t ys) {
    const ggml_v2_block_q4_1 * x = (const ggml_v2_block_q4_1 *) vx;
    dot_x<true, true, ggml_v2_block_q8_1b>(n, s, ss, y, ys,
        [&](int i) { return ggml_v2_nibbles_old(x[i].qs); },
        [&](int i, const ggml_v2_block_q8_1b & b, float & off) {
            off = (b.s0 + b.s1) * x[i].m;
            return x[i].d * b.d;
        });
}

void dot_x_q5_1_q8_1b(int n, float * s, int64_t ss, const void * vx, const char * y, size_t ys) {
    const ggml_v2_block_q5_1 * x = (const ggml_v2_block_q5_1 *) vx;
    dot_x<true, true, ggml_v2_block_q8_1b>(n, s, ss, y, ys,
        [&](int i) { return _mm256_or_si256(ggml_v2_nibbles_old(x[i].qs), ggml_v2_fifth_bits(x[i].qh)); },
        [&](int i, const ggml_v2_block_q8_1b & b, float & off) {
            off = (b.s0 + b.s1) * f16(x[i].m);
            return f16(x[i].d) * b.d;
        });
}

// The kX-row form of a row function, or NULL when it has none.
ggml_v2_vec_dot_x_t ggml_v2_vec_dot_x_of(ggml_v2_vec_dot_q_t f) {
    if (f == ggml_v2_vec_dot_q4_0_q8_0)    return dot_x_q4_0_q8_0;
    if (f == ggml_v2_vec_dot_q4_0_q8_0_v2) return dot_x_q4_0_q8_0_v2;
    if (f == ggml_v2_vec_dot_q5_0_q8_0)    return dot_x_q5_0_q8_0;
    if (f == ggml_v2_vec_dot_q5_0_q8_0_v2) return dot_x_q5_0_q8_0_v2;
    if (f == ggml_v2_vec_dot_q8_0_q8_0)    return dot_x_q8_0_q8_0;
    if (f == ggml_v2_vec_dot_q4_1_q8_1)    return dot_x_q4_1_q8_1;
    if (f == ggml_v2_vec_dot_q5_1_q8_1)    return dot_x_q5_1_q8_1;
    if (f == ggml_v2_vec_dot_q4_1_q8_1b)   return dot_x_q4_1_q8_1b;
    if (f == ggml_v2_vec_dot_q5_1_q8_1b)   return dot_x_q5_1_q8_1b;
    return NULL;
}

// ---------------------------------------------------------------------------
// Block dot products of many weight rows with one partner row, for the types
// whose codes are unsigned values less a constant k: the group sum
// sum((c - k)*y) is taken as the integer sum(c*y) - k*sum(y), whose second
// term depends on the partner row alone and is formed once for all the weight
// rows. The group sums are exact either way, so each result is its row
// function's bit for bit, with fewer instructions per block.

// One weight row with one q8_0 partner row and its offsets.
typedef void (*ggml_v2_vec_dot_mv_t)(int nb, float * s, const void * x, const char * y, const __m256i * off);

struct mv_form {
    ggml_v2_vec_dot_mv_t dot;
    int k; // the constant taken from the codes
};

// off[i] = the 16 pair sums k*(y[2j] + y[2j+1]) of partner block i
void mv_offsets(int nb, const char * y, int k, __m256i * off) {
    const ggml_v2_block_q8_0 * yb = (const ggml_v2_block_q8_0 *) y;
    const __m256i kk = _mm256_set1_epi8((char) k);
    for (int i = 0; i < nb; i++) {
        off[i] = _mm256_maddubs_epi16(kk, _mm256_loadu_si256((const __m256i *) yb[i].qs));
    }
}

// |c*y0 + c*y1| <= 31*127*2 and |k*(y0 + y1)| <= 16*254: no int16 overflow
template <class XB, class Codes, class Scale>
inline void dot_mv(int nb, float * s, const XB * x, const char * y, const __m256i * off, Codes codes, Scale scale) {
    const ggml_v2_block_q8_0 * yb = (const ggml_v2_block_q8_0 *) y;
    const __m256i ones = _mm256_set1_epi16(1);
    simd_f32x8 acc = simd_zero();
    for (int i = 0; i < nb; i++) {
        if ((i & 1) == 0) {
            // the weights are read once: ask for them ahead of the hardware's prefetcher
            _mm_prefetch((const char *) (x + i) + 2048, _MM_HINT_T0);
        }
        const __m256i u = _mm256_maddubs_epi16(codes(x + i), _mm256_loadu_si256((const __m256i *) yb[i].qs));
        const __m256i g = _mm256_madd_epi16(_mm256_sub_epi16(u, off[i]), ones);
        acc = simd_fma(simd_from_i32(g), scale(x + i, yb[i]), acc);
    }
    *s = ggml_v2_reduce8(acc);
}

void dot_mv_q4_0(int nb, float * s, const void * x, const char * y, const __m256i * off) {
    dot_mv(nb, s, (const ggml_v2_block_q4_0 *) x, y, off,
        [](const ggml_v2_block_q4_0 * b) { return ggml_v2_nibbles_unshuffled(b->qs); },
        [](const ggml_v2_block_q4_0 * b, const ggml_v2_block_q8_0 & p) { return simd_set1(b->d * p.d); });
}

void dot_mv_q4_0_v2(int nb, float * s, const void * x, const char * y, const __m256i * off) {
    dot_mv(nb, s, (const ggml_v2_block_q4_0 *) x, y, off,
        [](const ggml_v2_block_q4_0 * b) { return ggml_v2_nibbles_old(b->qs); },
        [](const ggml_v2_block_q4_0 * b, const ggml_v2_block_q8_0 & p) { return simd_set1(b->d * p.d); });
}

void dot_mv_q5_0(int nb, float * s, const void * x, const char * y, const __m256i * off) {
    dot_mv(nb, s, (const ggml_v2_block_q5_0 *) x, y, off,
        [](const ggml_v2_block_q5_0 * b) {
            return _mm256_or_si256(ggml_v2_nibbles_unshuffled(b->qs), ggml_v2_fifth_bits(ggml_v2_load_u32(b->qh)));
        },
        [](const ggml_v2_block_q5_0 * b, const ggml_v2_block_q8_0 & p) { return simd_set1(f16(b->d) * p.d); });
}

void dot_mv_q5_0_v2(int nb, float * s, const void * x, const char * y, const __m256i * off) {
    dot_mv(nb, s, (const ggml_v2_block_q5_0 *) x, y, off,
        [](const ggml_v2_block_q5_0 * b) {
            return _mm256_or_si256(ggml_v2_nibbles_old(b->qs), ggml_v2_fifth_bits(ggml_v2_load_u32(b->qh)));
        },
        [](const ggml_v2_block_q5_0 * b, const ggml_v2_block_q8_0 & p) { return simd_set1(f16(b->d) * p.d); });
}

// The many-rows form of a row function, or {NULL, 0} when it has none.
mv_form ggml_v2_vec_dot_mv_of(ggml_v2_vec_dot_q_t f) {
    if (f == ggml_v2_vec_dot_q4_0_q8_0)    return { dot_mv_q4_0, 8 };
    if (f == ggml_v2_vec_dot_q4_0_q8_0_v2) return { dot_mv_q4_0_v2, 8 };
    if (f == ggml_v2_vec_dot_q5_0_q8_0)    return { dot_mv_q5_0, 16 };
    if (f == ggml_v2_vec_dot_q5_0_q8_0_v2) return { dot_mv_q5_0_v2, 16 };
    return { NULL, 0 };
}

} // namespace

// ---------------------------------------------------------------------------
// F32 weights

void ggml_v2_compute_forward_mul_mat_f32(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0,
                                         const struct ggml_v2_tensor * src1, struct ggml_v2_tensor * dst) {
    if (ggml_v2_mul_mat_on_gpu(params, src0, src1, dst)) {
        return;
    }
    if (params->type != GGML_V2_TASK_COMPUTE) {
        return;
    }
    const int n = (int) src0->ne[0];
    const size_t nb0 = dst->nb[0];
    const size_t nb1 = dst->nb[1];
    ggml_v2_mul_mat_tiles(params, src0, src1, src1->ne[0]*sizeof(float), [&](int64_t i01s, int64_t i01e, int64_t i02, int64_t i03, int64_t ic0, int64_t ic1) {
        for (int64_t i01 = i01s; i01 < i01e; i01++) {
            const float * x = (const float *) ggml_v2_row_4d(src0, i01, i02, i03);
            char * d = (char *) dst->data + i01*nb0 + i02*dst->nb[2] + i03*dst->nb[3];
            int64_t ic = ic0;
            for (; ic + 2 <= ic1; ic += 2) {
                ggml_v2_vec_dot_pair<false>(n, (float *) (d + ic*nb1), (float *) (d + (ic + 1)*nb1), x,
                                            (const float *) ggml_v2_row_4d(src1, ic, i02, i03),
                                            (const float *) ggml_v2_row_4d(src1, ic + 1, i02, i03));
            }
            for (; ic < ic1; ic++) {
                ggml_v2_vec_dot_f32(n, (float *) (d + ic*nb1), x, (const float *) ggml_v2_row_4d(src1, ic, i02, i03));
            }
        }
    });
}

// ---------------------------------------------------------------------------
// F16 weights

void ggml_v2_compute_forward_mul_mat_f16_f32(const struct ggml_v2_compute_params * params,
                                             const struct ggml_v2_tensor * src0, const struct ggml_v2_tensor * src1,
                                             struct ggml_v2_tensor * dst) {
    const int64_t ne00 = src0->ne[0];
    const int64_t ne01 = src0->ne[1];
    const int64_t ne02 = src0->ne[2];
    const int64_t ne03 = src0->ne[3];
    const int64_t ne10 = src1->ne[0];
    const int64_t ne11 = src1->ne[1];
    const int64_t ne12 = src1->ne[2];
    const int64_t ne13 = src1->ne[3];
    const int64_t ne0 = dst->ne[0];
    const int64_t ne1 = dst->ne[1];
    const int64_t ne2 = dst->ne[2];
    const int64_t ne3 = dst->ne[3];
    const size_t nb00 = src0->nb[0];
    const size_t nb0 = dst->nb[0];
    const size_t nb1 = dst->nb[1];
    const size_t nb2 = dst->nb[2];
    const size_t nb3 = dst->nb[3];

    GGML_V2_ASSERT(ne02 == ne12);
    GGML_V2_ASSERT(ne03 == ne13);
    GGML_V2_ASSERT(ne2 == ne12);
    GGML_V2_ASSERT(ne3 == ne13);
    GGML_V2_ASSERT(nb00 == sizeof(ggml_v2_fp16_t));
    GGML_V2_ASSERT(nb0 == sizeof(float));
    GGML_V2_ASSERT(nb0 <= nb1);
    GGML_V2_ASSERT(nb1 <= nb2);
    GGML_V2_ASSERT(nb2 <= nb3);
    GGML_V2_ASSERT(ne0 == ne01);
    GGML_V2_ASSERT(ne1 == ne11);

    if (ggml_v2_mul_mat_on_gpu(params, src0, src1, dst)) {
        return;
    }

    ggml_v2_fp16_t * wdata = (ggml_v2_fp16_t *) params->wdata;

    if (params->type == GGML_V2_TASK_INIT) {
        const size_t id = (size_t) (ne10*ne11*ne12*ne13);
        GGML_V2_ASSERT(id*sizeof(ggml_v2_fp16_t) <= params->wsize);
        const size_t nb10 = src1->nb[0];
        ggml_v2_fp16_t * out = wdata;
        for (int64_t i13 = 0; i13 < ne13; i13++) {
            for (int64_t i12 = 0; i12 < ne12; i12++) {
                for (int64_t i11 = 0; i11 < ne11; i11++) {
                    const char * row = ggml_v2_row_4d(src1, i11, i12, i13);
                    int64_t i10 = 0;
                    if (nb10 == sizeof(float)) {
                        for (; i10 + 8 <= ne10; i10 += 8) {
                            simd_store_f16((ggml_fp16_t *) out + i10, simd_load((const float *) row + i10));
                        }
                    }
                    for (; i10 < ne10; i10++) {
                        out[i10] = GGML_V2_FP32_TO_FP16(*(const float *) (row + i10*nb10));
                    }
                    out += ne10;
                }
            }
        }
        return;
    }
    if (params->type != GGML_V2_TASK_COMPUTE) {
        return;
    }

    const int n = (int) ne00;
    const size_t nb01 = src0->nb[1];
    ggml_v2_mul_mat_tiles(params, src0, src1, ne10*sizeof(ggml_v2_fp16_t), [&](int64_t i01s, int64_t i01e, int64_t i02, int64_t i03, int64_t ic0, int64_t ic1) {
        const ggml_v2_fp16_t * y = wdata + (i03*ne12*ne11 + i02*ne11)*ne00;
        float * d = (float *) ((char *) dst->data + i02*nb2 + i03*nb3);
        int64_t i01 = i01s;
        if (ic1 - ic0 == 1) {
            // one column (a token's attention): rows of weights far apart, as
            // in a transposed cache, are asked for a step ahead
            for (; i01 + 4 <= i01e; i01 += 4) {
                if (i01 + 8 <= i01e) {
                    ggml_v2_prefetch_rows(ggml_v2_row_4d(src0, i01 + 4, i02, i03), nb01, 4, (size_t) n*sizeof(ggml_v2_fp16_t));
                }
                ggml_v2_vec_dot_f16_x4(n, d + ic0*ne0 + i01, ggml_v2_row_4d(src0, i01, i02, i03), nb01, y + ic0*ne00);
            }
        }
        for (; i01 < i01e; i01++) {
            const ggml_v2_fp16_t * x = (const ggml_v2_fp16_t *) ggml_v2_row_4d(src0, i01, i02, i03);
            int64_t ic = ic0;
            for (; ic + 2 <= ic1; ic += 2) {
                ggml_v2_vec_dot_pair<true>(n, d + ic*ne0 + i01, d + (ic + 1)*ne0 + i01, x, y + ic*ne00, y + (ic + 1)*ne00);
            }
            for (; ic < ic1; ic++) {
                ggml_v2_vec_dot_f16(n, d + ic*ne0 + i01, x, y + ic*ne00);
            }
        }
    });
}

// ---------------------------------------------------------------------------
// Block weights

void ggml_v2_compute_forward_mul_mat_q_f32(const struct ggml_v2_compute_params * params,
                                           const struct ggml_v2_tensor * src0, const struct ggml_v2_tensor * src1,
                                           struct ggml_v2_tensor * dst) {
    const int64_t ne00 = src0->ne[0];
    const int64_t ne01 = src0->ne[1];
    const int64_t ne02 = src0->ne[2];
    const int64_t ne03 = src0->ne[3];
    const int64_t ne10 = src1->ne[0];
    const int64_t ne11 = src1->ne[1];
    const int64_t ne12 = src1->ne[2];
    const int64_t ne13 = src1->ne[3];
    const int64_t ne0 = dst->ne[0];
    const int64_t ne1 = dst->ne[1];
    const int64_t ne2 = dst->ne[2];
    const int64_t ne3 = dst->ne[3];
    const int64_t nb00 = (int64_t) src0->nb[0];
    const size_t nb10 = src1->nb[0];
    const size_t nb0 = dst->nb[0];
    const size_t nb1 = dst->nb[1];
    const size_t nb2 = dst->nb[2];
    const size_t nb3 = dst->nb[3];
    const enum ggml_v2_type type = src0->type;

    GGML_V2_ASSERT(ne02 == ne12);
    GGML_V2_ASSERT(ne03 == ne13);
    GGML_V2_ASSERT(ne2 == ne12);
    GGML_V2_ASSERT(ne3 == ne13);
    GGML_V2_ASSERT(nb00 == (int) GGML_V2_TYPE_SIZE[type]);
    GGML_V2_ASSERT(nb10 == sizeof(float));
    GGML_V2_ASSERT(nb0 == sizeof(float));
    GGML_V2_ASSERT(nb0 <= nb1);
    GGML_V2_ASSERT(nb1 <= nb2);
    GGML_V2_ASSERT(nb2 <= nb3);
    GGML_V2_ASSERT(ne0 == ne01);
    GGML_V2_ASSERT(ne1 == ne11);

    if (ggml_v2_mul_mat_on_gpu(params, src0, src1, dst)) {
        return;
    }
    if (params->type == GGML_V2_TASK_FINALIZE) {
        return;
    }

    // the layout in force at this call picks the partner type and functions
    const ggml_v2_quantize_fns_t fns = ggml_v2_select_quantize_fns(type);
    GGML_V2_REQUIRE_ROW_FN(fns.vec_dot_q, "vec_dot_q", type);
    GGML_V2_REQUIRE_ROW_FN(fns.quantize_row_q_dot, "quantize_row_q_dot", type);

    const enum ggml_v2_type type_q = fns.vec_dot_type;
    const size_t row_size = (size_t) ne10*GGML_V2_TYPE_SIZE[type_q]/GGML_V2_BLCK_SIZE[type_q];
    char * wdata = (char *) params->wdata;

    if (params->type == GGML_V2_TASK_INIT) {
        char * out = wdata;
        for (int64_t i13 = 0; i13 < ne13; i13++) {
            for (int64_t i12 = 0; i12 < ne12; i12++) {
                for (int64_t i11 = 0; i11 < ne11; i11++) {
                    fns.quantize_row_q_dot((const float *) ggml_v2_row_4d(src1, i11, i12, i13), out, (int) ne10);
                    out += row_size;
                }
            }
        }
        return;
    }

    const ggml_v2_vec_dot_q_t vec_dot_q = fns.vec_dot_q;
    const ggml_v2_vec_dot_x_t vec_dot_x = ggml_v2_vec_dot_x_of(vec_dot_q);
    const int n = (int) ne00;
    const size_t x_bytes = (size_t) ne00/GGML_V2_BLCK_SIZE[type]*GGML_V2_TYPE_SIZE[type];

    // A few partner rows of one plane (a token's matrix-vector products):
    // their offsets are formed once for all the weight rows of this task.
    const int nbq = n/32;
    mv_form mv = ggml_v2_vec_dot_mv_of(vec_dot_q);
    __m256i mv_off[kMvOffsets];
    if (mv.dot != NULL && ne11 < kX && ne12*ne13 == 1 && ne11*nbq <= kMvOffsets) {
        for (int64_t ic = 0; ic < ne11; ic++) {
            mv_offsets(nbq, wdata + ic*row_size, mv.k, mv_off + ic*nbq);
        }
    } else {
        mv.dot = NULL;
    }

    ggml_v2_mul_mat_tiles(params, src0, src1, row_size, [&](int64_t i01s, int64_t i01e, int64_t i02, int64_t i03, int64_t ic0, int64_t ic1) {
        for (int64_t i01 = i01s; i01 < i01e; i01++) {
            const void * x = ggml_v2_row_4d(src0, i01, i02, i03);
            float * d = (float *) ((char *) dst->data + i02*nb2 + i03*nb3) + i01;
            if (mv.dot != NULL) {
                for (int64_t ic = ic0; ic < ic1; ic++) {
                    mv.dot(nbq, d + ic*ne0, x, wdata + ic*row_size, mv_off + ic*nbq);
                }
                continue;
            }
            if (ic1 - ic0 < kX && i01 + 1 < ne01) {
                // few columns: the product streams the weights; ask for the next row early
                ggml_v2_prefetch_rows(ggml_v2_row_4d(src0, i01 + 1, i02, i03), 0, 1, x_bytes);
            }
            const char * y = wdata + (i03*ne12*ne11 + i02*ne11)*row_size;
            int64_t ic = ic0;
            if (vec_dot_x) {
                for (; ic + kX <= ic1; ic += kX) {
                    vec_dot_x(n, d + ic*ne0, ne0, x, y + ic*row_size, row_size);
                }
            }
            for (; ic < ic1; ic++) {
                vec_dot_q(n, d + ic*ne0, x, y + ic*row_size);
            }
        }
    });
}
