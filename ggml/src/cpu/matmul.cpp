// MUL_MAT and MUL_MAT_ID: weights read in their stored form, activations
// converted once (INIT) to the weight type's partner format, then one dot
// product per (weight row, activation row) pair in blocks of 16 x 16.
//
// Every result is the type's vec_dot of its pair, bit for bit. Where a type
// has a tiled kernel, groups of pairs share loads and weight unpacking, which
// changes nothing in any single result; so the results do not depend on the
// thread count or on which pairs happen to be tiled.

#include "cpu/cpu-impl.h"
#include "quants/dot-impl.h"
#include "simd/reduce.h"

#include <algorithm>
#include <sched.h>
#include <string.h>

// ---------------------------------------------------------------------------
// Float tiles: each pair in the order of ggml_vec_dot_f32 / ggml_vec_dot_f16
// (four 8-lane accumulators over steps of 32, then the tail one element at a
// time).

static inline simd_f32x8 mm_load8(const float * p) { return simd_load(p); }
static inline simd_f32x8 mm_load8(const ggml_fp16_t * p) { return simd_load_f16(p); }

// Accumulator k of a float dot product only ever sees the elements 8k..8k+7 of
// each step of 32, so the four accumulators of every pair can be advanced in
// separate passes. A pass over a stretch of MM_TILE_KB elements then holds one
// accumulator of each of the 3 x 4 pairs in registers (the three weight rows'
// values too), and the four passes re-read the stretch from L1.
#define MM_TILE_KB 512

template <typename T>
static inline void mm_tile_float_lanes(int np, const T * const x[3], const T * const y[4], simd_f32x8 st[4][3][4]) {
    for (int k = 0; k < 4; k++) {
        for (int r = 0; r < 3; r++) {
            for (int c = 0; c < 4; c++) st[k][r][c] = simd_zero();
        }
    }
    for (int i0 = 0; i0 < np; i0 += MM_TILE_KB) {
        const int i1 = i0 + MM_TILE_KB < np ? i0 + MM_TILE_KB : np;
        for (int k = 0; k < 4; k++) {
            simd_f32x8 a00 = st[k][0][0], a01 = st[k][0][1], a02 = st[k][0][2], a03 = st[k][0][3];
            simd_f32x8 a10 = st[k][1][0], a11 = st[k][1][1], a12 = st[k][1][2], a13 = st[k][1][3];
            simd_f32x8 a20 = st[k][2][0], a21 = st[k][2][1], a22 = st[k][2][2], a23 = st[k][2][3];
            for (int i = i0 + 8*k; i < i1; i += 32) {
                const simd_f32x8 x0 = mm_load8(x[0] + i);
                const simd_f32x8 x1 = mm_load8(x[1] + i);
                const simd_f32x8 x2 = mm_load8(x[2] + i);
                simd_f32x8 v = mm_load8(y[0] + i);
                a00 = simd_fma(x0, v, a00); a10 = simd_fma(x1, v, a10); a20 = simd_fma(x2, v, a20);
                v = mm_load8(y[1] + i);
                a01 = simd_fma(x0, v, a01); a11 = simd_fma(x1, v, a11); a21 = simd_fma(x2, v, a21);
                v = mm_load8(y[2] + i);
                a02 = simd_fma(x0, v, a02); a12 = simd_fma(x1, v, a12); a22 = simd_fma(x2, v, a22);
                v = mm_load8(y[3] + i);
                a03 = simd_fma(x0, v, a03); a13 = simd_fma(x1, v, a13); a23 = simd_fma(x2, v, a23);
            }
            st[k][0][0] = a00; st[k][0][1] = a01; st[k][0][2] = a02; st[k][0][3] = a03;
            st[k][1][0] = a10; st[k][1][1] = a11; st[k][1][2] = a12; st[k][1][3] = a13;
            st[k][2][0] = a20; st[k][2][1] = a21; st[k][2][2] = a22; st[k][2][3] = a23;
        }
    }
}

// Three weight rows against four activation rows, each pair as ggml_vec_dot_f32.
static void mm_tile_f32(int n, float * s, size_t bs, const void * vx, size_t bx, const void * const * vy) {
    const float * x[3] = { (const float *) vx, (const float *) ((const char *) vx + bx), (const float *) ((const char *) vx + 2*bx) };
    const float * y[4] = { (const float *) vy[0], (const float *) vy[1], (const float *) vy[2], (const float *) vy[3] };
    const int np = n > 0 ? (n & ~31) : 0;
    simd_f32x8 st[4][3][4];
    mm_tile_float_lanes(np, x, y, st);
    for (int r = 0; r < 3; r++) {
        for (int c = 0; c < 4; c++) {
            const simd_f32x8 acc[4] = { st[0][r][c], st[1][r][c], st[2][r][c], st[3][r][c] };
            float sum = np > 0 ? simd_reduce4x8(acc) : 0.0f;
            for (int i = np; i < n; i++) {
                sum += x[r][i]*y[c][i];
            }
            s[c*bs + r] = sum;
        }
    }
}

// The same for half weights and activations, as ggml_vec_dot_f16 (a double tail).
static void mm_tile_f16(int n, float * s, size_t bs, const void * vx, size_t bx, const void * const * vy) {
    typedef ggml_fp16_t h;
    const h * x[3] = { (const h *) vx, (const h *) ((const char *) vx + bx), (const h *) ((const char *) vx + 2*bx) };
    const h * y[4] = { (const h *) vy[0], (const h *) vy[1], (const h *) vy[2], (const h *) vy[3] };
    const int np = n > 0 ? (n & ~31) : 0;
    simd_f32x8 st[4][3][4];
    mm_tile_float_lanes(np, x, y, st);
    for (int r = 0; r < 3; r++) {
        for (int c = 0; c < 4; c++) {
            const simd_f32x8 acc[4] = { st[0][r][c], st[1][r][c], st[2][r][c], st[3][r][c] };
            double sum = np > 0 ? (double) simd_reduce4x8(acc) : 0.0;
            for (int i = np; i < n; i++) {
                sum += (double) (GGML_FP16_TO_FP32(x[r][i])*GGML_FP16_TO_FP32(y[c][i]));
            }
            s[c*bs + r] = (float) sum;
        }
    }
}

// ---------------------------------------------------------------------------
// Tiles per weight type

struct mm_tiling {
    int nr; // weight rows per tile
    int nc; // activation rows per tile
    ggml_vec_dot_tile_t tile;
    // signed-code formats against q8_0: the stretch tiles (mm_block_i8)
    bool i8;
    ggml_unpack_i8_t unpack; // NULL: q8_0 weights, read in place
    // a matrix times a vector through a row kernel (mm_vec_rows): blocks of
    // mv_qk values, K taken mv_kb blocks at a time
    ggml_mv_prepare_t mv_prepare;
    ggml_mv_row_t mv_row;
    ggml_mv_reduce_t mv_reduce;
    int mv_qk, mv_kb;
};

static struct mm_tiling mm_tiling_of(enum ggml_type type) {
    switch (type) {
        case GGML_TYPE_F32:  return { 3, 4, mm_tile_f32, false, NULL, NULL, NULL, NULL, 0, 0 };
        case GGML_TYPE_F16:  return { 3, 4, mm_tile_f16, false, NULL, NULL, NULL, NULL, 0, 0 };
        case GGML_TYPE_Q4_0: return { 2, 4, ggml_vec_dot_q4_0_q8_0_tile, true, ggml_unpack_q4_0_i8,
                                      ggml_mv_q4_0_prepare, ggml_mv_q4_0, ggml_mv_reduce8, QK8_0, GGML_MV_KB_Q4_0 };
        case GGML_TYPE_Q4_1: return { 2, 4, ggml_vec_dot_q4_1_q8_1_tile, false, NULL, NULL, NULL, NULL, 0, 0 };
        case GGML_TYPE_Q5_0: return { 2, 4, ggml_vec_dot_q5_0_q8_0_tile, true, ggml_unpack_q5_0_i8, NULL, NULL, NULL, 0, 0 };
        case GGML_TYPE_Q5_1: return { 2, 4, ggml_vec_dot_q5_1_q8_1_tile, false, NULL, NULL, NULL, NULL, 0, 0 };
        case GGML_TYPE_Q8_0: return { 2, 4, ggml_vec_dot_q8_0_q8_0_tile, true, NULL, NULL, NULL, NULL, 0, 0 };
        case GGML_TYPE_Q4_K: return { 1, 4, ggml_vec_dot_q4_K_q8_K_tile, false, NULL,
                                      ggml_mv_q4_K_prepare, ggml_mv_q4_K, ggml_mv_q4_K_reduce, QK_K, GGML_MV_KB_K };
        case GGML_TYPE_Q6_K: return { 0, 0, NULL, false, NULL,
                                      ggml_mv_q6_K_prepare, ggml_mv_q6_K, ggml_mv_reduce8, QK_K, GGML_MV_KB_K };
        default:             return { 0, 0, NULL, false, NULL, NULL, NULL, NULL, 0, 0 };
    }
}

// ---------------------------------------------------------------------------
// The blocked loop shared by MUL_MAT and MUL_MAT_ID

#define MM_BLOCK 16

struct mm_job {
    // weights: one matrix (MUL_MAT_ID: the routed one), r2/r3 broadcast
    const char * src0_data;
    size_t nb01, nb02, nb03;
    int64_t r2, r3;
    int64_t ne00;
    ggml_vec_dot_t vec_dot;
    struct mm_tiling tiling;
    size_t block_size; // bytes of one weight block

    // activations: packed rows at act_data, or src1 through its strides
    const char * act_data; // NULL: read src1 through nb11..nb13
    size_t act_row_size;
    const struct ggml_tensor * src1;
    int64_t ne11, ne12;

    // rows of the activation range: ir1 -> (k, i12, i13) over extents (nk, ne12);
    // k is i11 itself, or an index into routed (MUL_MAT_ID)
    int64_t nk;
    const int64_t * routed;

    struct ggml_tensor * dst;
};

static inline const char * mm_act_row(const struct mm_job * job, int64_t i11, int64_t i12, int64_t i13) {
    if (job->act_data) {
        return job->act_data + (i11 + i12*job->ne11 + i13*job->ne12*job->ne11)*job->act_row_size;
    }
    const struct ggml_tensor * src1 = job->src1;
    return (const char *) src1->data + i11*src1->nb[1] + i12*src1->nb[2] + i13*src1->nb[3];
}

// The stretch path of one block, all its activation rows reading weight
// matrix w. K is taken MM_I8_KB blocks at a time: the q4_0/q5_0 weight codes
// of the stretch are unpacked once for all activation rows, and the tiles
// re-read the stretch from L1. Each pair keeps its eight float lanes across
// the stretches, so the blocks still meet its accumulators in order. A tile is
// one weight row against 8 activation rows (4 at the end); a last group of
// fewer than 4 repeats its last row, whose extra results are dropped.
#define MM_I8_KB 16
static_assert(MM_I8_KB <= GGML_MM_MAX_NB, "a stretch is one tile call");

static void mm_block_i8(const struct mm_job * job, const char * w, int64_t iir0, int m0,
                        const char * const * act, int m1, float * tmp) {
    const int nbt = (int) (job->ne00/QK8_0);
    const ggml_unpack_i8_t unpack = job->tiling.unpack;
    const ggml_mm_tile_t tile8 = unpack ? ggml_mm_i8_tile_1x8 : ggml_mm_q8_0_tile_1x8;
    const ggml_mm_tile_t tile4 = unpack ? ggml_mm_i8_tile_1x4 : ggml_mm_q8_0_tile_1x4;
    const size_t bw = job->block_size;
    const size_t ba = sizeof(block_q8_0);
    const int n8 = m1/8;                   // groups of 8 activation rows
    const int n4 = (m1 - 8*n8 + 3)/4;      // then up to two groups of 4
    const int mc = 8*n8 + 4*n4;            // activation rows with padding

    alignas(32) int8_t wq[MM_BLOCK][32*MM_I8_KB];
    alignas(32) float wd[MM_I8_KB*MM_BLOCK];
    alignas(32) float ad[MM_I8_KB*MM_BLOCK];
    simd_f32x8 acc[MM_BLOCK][MM_BLOCK];        // [weight row][activation row]
    const int8_t * wc[MM_BLOCK];           // codes of block k0 of each weight row
    const int8_t * yc[MM_BLOCK];           // and of each activation row

    for (int r = 0; r < m0; r++) {
        for (int c = 0; c < mc; c++) acc[r][c] = simd_zero();
    }
    for (int k0 = 0; k0 < nbt; k0 += MM_I8_KB) {
        const int kb = nbt - k0 < MM_I8_KB ? nbt - k0 : MM_I8_KB;
        for (int r = 0; r < m0; r++) {
            const char * x = w + (iir0 + r)*job->nb01 + (size_t) k0*bw;
            if (unpack) {
                unpack(x, kb, wq[r], wd + r, MM_BLOCK);
                wc[r] = wq[r];
            } else {
                ggml_mm_factors_q8_0(x, kb, wd + r, MM_BLOCK);
                wc[r] = (const int8_t *) x + offsetof(block_q8_0, qs);
            }
        }
        for (int c = 0; c < mc; c++) {
            const char * y = act[c < m1 ? c : m1 - 1] + (size_t) k0*ba;
            ggml_mm_factors_q8_0(y, kb, ad + c, MM_BLOCK);
            yc[c] = (const int8_t *) y + offsetof(block_q8_0, qs);
        }
        for (int r = 0; r < m0; r++) {
            for (int g = 0; g < n8; g++) {
                tile8(kb, wc[r], wd + r, MM_BLOCK, yc + 8*g, ad + 8*g, MM_BLOCK, &acc[r][8*g]);
            }
            for (int g = 0; g < n4; g++) {
                const int c0 = 8*n8 + 4*g;
                tile4(kb, wc[r], wd + r, MM_BLOCK, yc + c0, ad + c0, MM_BLOCK, &acc[r][c0]);
            }
        }
    }
    for (int c = 0; c < m1; c++) {
        for (int r = 0; r < m0; r++) {
            tmp[c*MM_BLOCK + r] = simd_reduce8(acc[r][c]);
        }
    }
}

// The weight rows of a block against one activation row through the type's
// row kernel. K is taken mv_kb blocks at a time: the stretch of the
// activation row is prepared once, then every weight row folds its stretch
// into its own lanes, so the blocks meet each row's accumulators in order.
static void mm_vec_rows(const struct mm_job * job, const char * w, int64_t iir0, int m0, const char * act, float * out) {
    const int nbt = (int) (job->ne00/job->tiling.mv_qk);
    const size_t bw = job->block_size;
    const size_t ba = job->act_row_size/nbt;
    const int kbs = job->tiling.mv_kb;
    alignas(32) char prep[GGML_MV_PREP_BYTES];
    simd_f32x8 acc[MM_BLOCK][GGML_MV_NACC];
    for (int r = 0; r < m0; r++) {
        for (int a = 0; a < GGML_MV_NACC; a++) acc[r][a] = simd_zero();
    }
    for (int k0 = 0; k0 < nbt; k0 += kbs) {
        const int kb = nbt - k0 < kbs ? nbt - k0 : kbs;
        const char * y = act + (size_t) k0*ba;
        job->tiling.mv_prepare(y, kb, prep);
        for (int r = 0; r < m0; r++) {
            job->tiling.mv_row(kb, w + (iir0 + r)*job->nb01 + (size_t) k0*bw, y, prep, acc[r]);
        }
    }
    for (int r = 0; r < m0; r++) {
        out[r] = job->tiling.mv_reduce(acc[r]);
    }
}

// Activation rows [j0, j1) of a block, all reading weight matrix w, through
// the type's tiles, then its row kernel (or single-pair dot products) for the
// rows left over.
static void mm_rows(const struct mm_job * job, const char * w, int64_t iir0, int m0,
                    const char * const * act, int j0, int j1, float * tmp) {
    const int n = (int) job->ne00;
    const int nr = job->tiling.nr;
    const int nc = job->tiling.nc;
    int j = j0;
    while (j < j1) {
        if (nc > 0 && j + nc <= j1) {
            int r = 0;
            for (; r + nr <= m0; r += nr) {
                job->tiling.tile(n, tmp + j*MM_BLOCK + r, MM_BLOCK,
                                 w + (iir0 + r)*job->nb01, job->nb01, (const void * const *) &act[j]);
            }
            for (; r < m0; r++) {
                for (int c = 0; c < nc; c++) {
                    job->vec_dot(n, tmp + (j + c)*MM_BLOCK + r, w + (iir0 + r)*job->nb01, act[j + c]);
                }
            }
            j += nc;
        } else if (job->tiling.mv_row) {
            mm_vec_rows(job, w, iir0, m0, act[j], tmp + j*MM_BLOCK);
            j += 1;
        } else {
            for (int r = 0; r < m0; r++) {
                job->vec_dot(n, tmp + j*MM_BLOCK + r, w + (iir0 + r)*job->nb01, act[j]);
            }
            j += 1;
        }
    }
}

// One block: weight rows [iir0, iir0_end) against activation rows [iir1, iir1_end),
// at most 16 of each; the results of an activation row go to dst in one copy.
static void mm_block(const struct mm_job * job, int64_t iir0, int64_t iir0_end, int64_t iir1, int64_t iir1_end) {
    const struct ggml_tensor * dst = job->dst;
    const int m0 = (int) (iir0_end - iir0);
    const int m1 = (int) (iir1_end - iir1);

    float tmp[MM_BLOCK*MM_BLOCK];      // [activation row][weight row]
    const char * act[MM_BLOCK];
    const char * w0[MM_BLOCK];         // weight matrix of each activation row
    char * out[MM_BLOCK];

    for (int j = 0; j < m1; j++) {
        const int64_t ir1 = iir1 + j;
        const int64_t i13 = ir1/(job->ne12*job->nk);
        const int64_t i12 = (ir1 - i13*job->ne12*job->nk)/job->nk;
        const int64_t k   = ir1 - i13*job->ne12*job->nk - i12*job->nk;
        const int64_t i11 = job->routed ? job->routed[k] : k;
        act[j] = mm_act_row(job, i11, i12, i13);
        w0[j]  = job->src0_data + (i12/job->r2)*job->nb02 + (i13/job->r3)*job->nb03;
        out[j] = (char *) dst->data + i11*dst->nb[1] + i12*dst->nb[2] + i13*dst->nb[3];
    }

    // Runs of rows that read one weight matrix. The matrix index does not only
    // grow with the row: with dimension 3 broadcast it starts over at each i13,
    // so a run ends at the first row that differs.
    int j0 = 0;
    while (j0 < m1) {
        int j1 = j0 + 1;
        while (j1 < m1 && w0[j1] == w0[j0]) {
            j1++;
        }
        // the stretch tiles want four activation rows and more; a single row (a
        // matrix times a vector) stays with the dot products, which read it once
        if (job->tiling.i8 && j1 - j0 >= 4) {
            mm_block_i8(job, w0[j0], iir0, m0, act + j0, j1 - j0, tmp + j0*MM_BLOCK);
        } else {
            mm_rows(job, w0[j0], iir0, m0, act, j0, j1, tmp);
        }
        j0 = j1;
    }
    for (int j = 0; j < m1; j++) {
        memcpy(out[j] + iir0*sizeof(float), tmp + j*MM_BLOCK, (size_t) m0*sizeof(float));
    }
}

// Activation rows are taken in chunks of about MM_CHUNK_BYTES, and each chunk
// meets every weight block of the range while both stay in the core's cache;
// within the chunk the 16 x 16 blocks keep their order. The order of blocks
// changes no result: every result is one dot product, written once.
#define MM_CHUNK_BYTES (512u << 10)

static void mm_run(const struct mm_job * job, int64_t ir0_start, int64_t ir0_end, int64_t ir1_start, int64_t ir1_end) {
    const size_t row_bytes = job->act_row_size > 0 ? job->act_row_size : 1;
    int64_t chunk = (int64_t) (MM_CHUNK_BYTES / row_bytes) & ~(int64_t) (MM_BLOCK - 1);
    if (chunk < MM_BLOCK) {
        chunk = MM_BLOCK;
    }
    for (int64_t c0 = ir1_start; c0 < ir1_end; c0 += chunk) {
        const int64_t c1 = c0 + chunk < ir1_end ? c0 + chunk : ir1_end;
        for (int64_t iir0 = ir0_start; iir0 < ir0_end; iir0 += MM_BLOCK) {
            const int64_t iir0_end = iir0 + MM_BLOCK < ir0_end ? iir0 + MM_BLOCK : ir0_end;
            for (int64_t iir1 = c0; iir1 < c1; iir1 += MM_BLOCK) {
                const int64_t iir1_end = iir1 + MM_BLOCK < c1 ? iir1 + MM_BLOCK : c1;
                mm_block(job, iir0, iir0_end, iir1, iir1_end);
            }
        }
    }
}

// The work is split along the larger of the two row counts (ties to the
// activations). Outside the executor thread ith takes the ith of nth equal
// parts. Inside it the threads claim pieces of whole 16-row blocks as they go:
// each piece is the remaining blocks over twice the thread count, so the first
// pieces are long runs the prefetchers stream well and the last ones short, and
// a slow thread holds the rest up by at most a short piece. Every result is
// computed once, by the same dot product, whoever takes its piece.
struct mm_split {
    bool along0;      // the cut goes through the weight rows (else the activation rows)
    int64_t n;        // rows along the cut
};

static struct mm_split mm_split_of(int64_t nr0, int64_t nr1) {
    struct mm_split sp;
    sp.along0 = nr0 > nr1;
    sp.n = sp.along0 ? nr0 : nr1;
    return sp;
}

static void mm_run_rows(const struct mm_job * job, const struct mm_split * sp, int64_t nr0, int64_t nr1, int64_t i0, int64_t i1) {
    if (sp->along0) {
        mm_run(job, i0, i1, 0, nr1);
    } else {
        mm_run(job, 0, nr0, i0, i1);
    }
}

// Thread ith's equal part of rows [0, n); false when it is empty.
static bool mm_fixed_part(int64_t n, int ith, int nth, int64_t * i0, int64_t * i1) {
    const int64_t dr = (n + nth - 1)/nth;
    *i0 = dr*ith;
    *i1 = *i0 + dr < n ? *i0 + dr : n;
    return *i0 < *i1;
}

// Claims the next piece of blocks [0, total) handed out by the counter, never
// past block limit; false when none are left before limit.
static bool mm_claim(std::atomic<int> * counter, int64_t total, int64_t limit, int nth, int64_t * b0, int64_t * b1) {
    int cur = counter->load(std::memory_order_relaxed);
    while (true) {
        if (cur >= limit) {
            return false;
        }
        int64_t len = (total - cur)/(2*(int64_t) nth);
        len = len < 1 ? 1 : len;
        const int64_t end = cur + len < limit ? cur + len : limit;
        if (counter->compare_exchange_weak(cur, (int) end, std::memory_order_relaxed)) {
            *b0 = cur;
            *b1 = end;
            return true;
        }
    }
}

static inline int64_t mm_blocks(int64_t n) {
    return (n + MM_BLOCK - 1)/MM_BLOCK;
}

// Runs the claims of one product whose blocks are [base, base + blocks of the
// cut) of the counter's total; false when this thread took none.
static bool mm_run_claims(const struct mm_job * job, const struct mm_split * sp, int64_t nr0, int64_t nr1,
                          std::atomic<int> * pieces, int64_t total, int64_t base, int nth) {
    bool any = false;
    int64_t b0, b1;
    while (mm_claim(pieces, total, base + mm_blocks(sp->n), nth, &b0, &b1)) {
        const int64_t i0 = (b0 - base)*MM_BLOCK;
        const int64_t i1 = (b1 - base)*MM_BLOCK < sp->n ? (b1 - base)*MM_BLOCK : sp->n;
        mm_run_rows(job, sp, nr0, nr1, i0, i1);
        any = true;
    }
    return any;
}

// Runs this thread's share of one product; false when it had nothing to do.
static bool mm_run_share(const struct mm_job * job, int64_t nr0, int64_t nr1, const struct ggml_compute_params * params) {
    if (nr0 <= 0 || nr1 <= 0) {
        return false;
    }
    const struct mm_split sp = mm_split_of(nr0, nr1);
    std::atomic<int> * const pieces = params->nth > 1 ? ggml_compute_piece_counter() : NULL;
    int64_t i0, i1;
    if (pieces == NULL) {
        if (!mm_fixed_part(sp.n, params->ith, params->nth, &i0, &i1)) {
            return false;
        }
        mm_run_rows(job, &sp, nr0, nr1, i0, i1);
        return true;
    }
    const int64_t nb = mm_blocks(sp.n);
    GGML_ASSERT(nb <= INT32_MAX);

    // Too few blocks along the cut to keep every thread busy (the attention
    // products of one token): cut the other side too, into cells of one
    // block by a part of the other rows, claimed one at a time.
    const int64_t other = sp.along0 ? nr1 : nr0;
    const int64_t nb_other = mm_blocks(other);
    const int64_t want = 2*(int64_t) params->nth;
    if (nb < want && nb_other > 1) {
        const int64_t parts = std::min(nb_other, (want + nb - 1)/nb);
        const int64_t part_rows = (nb_other + parts - 1)/parts*MM_BLOCK;
        GGML_ASSERT(nb*parts <= INT32_MAX);
        bool any = false;
        for (int64_t c; (c = pieces->fetch_add(1, std::memory_order_relaxed)) < nb*parts; ) {
            const int64_t j0 = (c % parts)*part_rows;
            if (j0 >= other) {
                continue;
            }
            const int64_t j1 = std::min(j0 + part_rows, other);
            i0 = (c / parts)*MM_BLOCK;
            i1 = std::min(i0 + MM_BLOCK, sp.n);
            if (sp.along0) {
                mm_run(job, i0, i1, j0, j1);
            } else {
                mm_run(job, j0, j1, i0, i1);
            }
            any = true;
        }
        return any;
    }

    return mm_run_claims(job, &sp, nr0, nr1, pieces, nb, 0, params->nth);
}

// The shape and stride checks of both kernels, with src0 the (first) matrix.
static void mm_check(const struct ggml_tensor * src0, const struct ggml_tensor * src1, const struct ggml_tensor * dst) {
    const int64_t ne01 = src0->ne[1];
    const int64_t ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    const size_t nb00 = src0->nb[0];
    const size_t nb10 = src1->nb[0];
    const size_t nb0 = dst->nb[0], nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];
    const enum ggml_type type = src0->type;

    GGML_ASSERT(ne0 == ne01);
    GGML_ASSERT(ne1 == ne11);
    GGML_ASSERT(ne2 == ne12);
    GGML_ASSERT(ne3 == ne13);
    GGML_ASSERT(nb00 == ggml_type_size(type));
    GGML_ASSERT(nb10 == ggml_type_size(src1->type));
    GGML_ASSERT(nb0 == sizeof(float));
    GGML_ASSERT(nb0 <= nb1);
    GGML_ASSERT(nb1 <= nb2);
    GGML_ASSERT(nb2 <= nb3);
}

// Converts every src1 row (i11 fastest) into packed rows at wdata; returns the
// end of the written region.
static char * mm_convert_src1(const struct ggml_tensor * src1, enum ggml_type vec_dot_type, char * wdata) {
    const ggml_from_float_t from_float = type_traits[vec_dot_type].from_float;
    const size_t row_size = ggml_row_size(vec_dot_type, src1->ne[0]);
    for (int64_t i13 = 0; i13 < src1->ne[3]; i13++) {
        for (int64_t i12 = 0; i12 < src1->ne[2]; i12++) {
            for (int64_t i11 = 0; i11 < src1->ne[1]; i11++) {
                from_float((const float *) ((const char *) src1->data + i11*src1->nb[1] + i12*src1->nb[2] + i13*src1->nb[3]),
                           wdata, (int) src1->ne[0]);
                wdata += row_size;
            }
        }
    }
    return wdata;
}

static void mm_job_init(struct mm_job * job, const struct ggml_compute_params * params,
                        const struct ggml_tensor * src0, const struct ggml_tensor * src1, struct ggml_tensor * dst) {
    const enum ggml_type vec_dot_type = type_traits[src0->type].vec_dot_type;
    job->src0_data = (const char *) src0->data;
    job->nb01 = src0->nb[1];
    job->nb02 = src0->nb[2];
    job->nb03 = src0->nb[3];
    job->r2 = src1->ne[2]/src0->ne[2];
    job->r3 = src1->ne[3]/src0->ne[3];
    job->ne00 = src0->ne[0];
    job->vec_dot = type_traits[src0->type].vec_dot;
    job->tiling = mm_tiling_of(src0->type);
    job->block_size = ggml_type_size(src0->type);
    job->act_row_size = ggml_row_size(vec_dot_type, src1->ne[0]);
    job->src1 = src1;
    job->ne11 = src1->ne[1];
    job->ne12 = src1->ne[2];
    job->nk = src1->ne[1];
    job->routed = NULL;
    job->dst = dst;
    if (src1->type != vec_dot_type) {
        job->act_data = (const char *) params->wdata;
    } else if (ggml_is_contiguous(src1)) {
        job->act_data = (const char *) src1->data;
    } else {
        job->act_data = NULL;
    }
}

void ggml_compute_forward_mul_mat(const struct ggml_compute_params * params, const struct ggml_tensor * src0,
                                  const struct ggml_tensor * src1, struct ggml_tensor * dst) {
    mm_check(src0, src1, dst);

    const enum ggml_type vec_dot_type = type_traits[src0->type].vec_dot_type;

    if (params->type == GGML_TASK_INIT) {
        if (src1->type != vec_dot_type) {
            GGML_ASSERT(src1->type == GGML_TYPE_F32);
            mm_convert_src1(src1, vec_dot_type, (char *) params->wdata);
        }
        return;
    }
    if (params->type == GGML_TASK_FINALIZE) {
        return;
    }

    struct mm_job job;
    mm_job_init(&job, params, src0, src1, dst);

    const int64_t nr0 = src0->ne[1];
    const int64_t nr1 = src1->ne[1]*src1->ne[2]*src1->ne[3];
    if (!mm_run_share(&job, nr0, nr1, params)) {
        sched_yield();
    }
}

// ---------------------------------------------------------------------------
// MUL_MAT_ID

void ggml_compute_forward_mul_mat_id(const struct ggml_compute_params * params, const struct ggml_tensor * ids,
                                     const struct ggml_tensor * src1, struct ggml_tensor * dst) {
    const struct ggml_tensor * src0 = dst->src[2];
    mm_check(src0, src1, dst);

    const int id   = ggml_get_op_params_i32(dst, 0);
    const int n_as = ggml_get_op_params_i32(dst, 1);
    const enum ggml_type vec_dot_type = type_traits[src0->type].vec_dot_type;
    const int64_t ne11 = src1->ne[1];

    // routed_row_counts, then routed_rows, 8-aligned after the converted rows
    const size_t src1_size = src1->type != vec_dot_type ? ggml_row_size(vec_dot_type, ggml_nelements(src1)) : 0;
    int64_t * counts = (int64_t *) ((char *) params->wdata + GGML_PAD(src1_size, sizeof(int64_t)));
    int64_t * routed = counts + n_as;

    if (params->type == GGML_TASK_INIT) {
        char * wdata = (char *) params->wdata;
        // the routing tables hold ne11 rows per matrix
        GGML_ASSERT(ids->ne[1] <= ne11);
        if (src1->type != vec_dot_type) {
            // any other type would be read as floats
            GGML_ASSERT(src1->type == GGML_TYPE_F32);
            char * const wdata_src1_end = wdata + src1_size;
            wdata = mm_convert_src1(src1, vec_dot_type, wdata);
            GGML_ASSERT(wdata == wdata_src1_end);
        }
        for (int a = 0; a < n_as; a++) {
            counts[a] = 0;
        }
        for (int64_t i01 = 0; i01 < ids->ne[1]; i01++) {
            const int32_t row_id = *(const int32_t *) ((const char *) ids->data + (size_t) id*ids->nb[0] + i01*ids->nb[1]);
            GGML_ASSERT(row_id >= 0 && row_id < n_as);
            routed[row_id*ne11 + counts[row_id]] = i01;
            counts[row_id] += 1;
        }
        return;
    }
    if (params->type == GGML_TASK_FINALIZE) {
        return;
    }

    // One run of blocks over all matrices in turn, each matrix's cut after the
    // previous ones; a thread's claims only grow, so it walks the matrices once.
    std::atomic<int> * const pieces = params->nth > 1 ? ggml_compute_piece_counter() : NULL;
    int64_t total = 0;
    if (pieces != NULL) {
        for (int a = 0; a < n_as; a++) {
            if (counts[a] > 0) {
                const struct mm_split sp = mm_split_of(src0->ne[1], counts[a]*src1->ne[2]*src1->ne[3]);
                total += mm_blocks(sp.n);
            }
        }
        GGML_ASSERT(total <= INT32_MAX);
    }
    int64_t base = 0;
    bool any = false;
    for (int a = 0; a < n_as; a++) {
        const int64_t cne1 = counts[a];
        if (cne1 == 0) {
            continue;
        }
        struct mm_job job;
        mm_job_init(&job, params, src0, src1, dst);
        job.src0_data = (const char *) dst->src[2 + a]->data;
        job.nk = cne1;
        job.routed = routed + a*ne11;

        const int64_t nr0 = src0->ne[1];
        const int64_t nr1 = cne1*src1->ne[2]*src1->ne[3];
        const struct mm_split sp = mm_split_of(nr0, nr1);
        int64_t i0, i1;
        if (pieces == NULL) {
            if (mm_fixed_part(sp.n, params->ith, params->nth, &i0, &i1)) {
                mm_run_rows(&job, &sp, nr0, nr1, i0, i1);
                any = true;
            }
            continue;
        }
        any = mm_run_claims(&job, &sp, nr0, nr1, pieces, total, base, params->nth) || any;
        base += mm_blocks(sp.n);
    }
    if (!any) {
        sched_yield();
    }
}
