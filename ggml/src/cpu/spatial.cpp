// Image and vision-transformer kernels: pooling, zero padding, nearest
// upscaling, square windows and the relative-position tables of windowed
// attention. Each kernel checks that what it will read and write lies inside
// its tensors before touching memory.

#include "cpu/cpu-impl.h"

#include <float.h>
#include <string.h>

// Runs the image-side kernels on tensors described by extents ne and byte strides nb. A kernel
// reads its settings from dst's operator parameters and finishes its checks before it looks at the
// task phase, so the checks run in every phase and on every thread. Pooling, windowing and the
// relative-position lookup then work on thread 0 alone, while upscaling deals out planes, padding
// deals out rows and the relative-position addition splits its outermost range. No output element
// is therefore written by two threads, and no locks are needed. Only the addition uses INIT, and
// its COMPUTE relies on the copy made there.
static inline float * spatial_f32(const struct ggml_tensor * t, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
    return (float *) ((char *) t->data + i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3]);
}

// ---------------------------------------------------------------------------
// POOL_1D / POOL_2D

// Only maximum and average are pools; the kernels refuse anything else rather
// than leave the output unwritten.
static inline enum ggml_op_pool spatial_pool_kind(const struct ggml_tensor * dst) {
    // Slot 0 holds the kind in both pools; the window sizes start at slot 1, so the slot order
    // here and in the two kernels must change together.
    const int32_t kind = ggml_get_op_params_i32(dst, 0);
    if (kind != GGML_OP_POOL_MAX && kind != GGML_OP_POOL_AVG) {
        GGML_ASSERT(false);
    }
    return (enum ggml_op_pool) kind;
}

// Reduces each row by adjacent windows of k0 values. Padding must be 0 and the stride must equal
// the window size, so output j covers inputs j*k0 to j*k0 + k0 - 1 and no bounds test is needed in
// the loop.
void ggml_compute_forward_pool_1d(const struct ggml_compute_params * params, const struct ggml_tensor * src0,
                                  struct ggml_tensor * dst) {
    GGML_ASSERT(src0->type == GGML_TYPE_F32);
    const enum ggml_op_pool op = spatial_pool_kind(dst);
    const int k0 = ggml_get_op_params_i32(dst, 1);
    const int s0 = ggml_get_op_params_i32(dst, 2);
    const int p0 = ggml_get_op_params_i32(dst, 3);
    GGML_ASSERT(p0 == 0);
    GGML_ASSERT(k0 == s0);
    GGML_ASSERT(src0->nb[0] == sizeof(float));
    // one output row per input row, and every window inside its row
    GGML_ASSERT(ggml_nrows(src0) == ggml_nrows(dst));
    // Values left over at the end of a row are ignored: with 7 inputs, k0 = 2 and 3 outputs, 6 <=
    // 7 holds and input 6 is never read.
    GGML_ASSERT(dst->ne[0] * k0 <= src0->ne[0]);

    if (params->type != GGML_TASK_COMPUTE || params->ith != 0) {
        return;
    }

    const int64_t nr = ggml_nrows(src0);
    float * drow = (float *) dst->data;
    for (int64_t ir = 0; ir < nr; ir++) {
        int64_t i1, i2, i3;
        // The flat row number is split into three indices because the source rows may have gaps
        // between them; the output is filled front to back instead.
        ggml_row_index(ir, src0->ne[1], src0->ne[2], &i1, &i2, &i3);
        const float * srow = (const float *) ggml_row_ptr(src0, i1, i2, i3);
        for (int64_t j = 0; j < dst->ne[0]; j++) {
            // The maximum starts at the lowest finite float. A NaN input fails the v > acc test
            // and is passed over, whereas in an average it spreads to the result.
            float acc = op == GGML_OP_POOL_MAX ? -FLT_MAX : 0.0f;
            for (int ki = 0; ki < k0; ki++) {
                const float v = srow[j * k0 + ki];
                if (op == GGML_OP_POOL_MAX) {
                    if (v > acc) acc = v;
                } else {
                    acc += v;
                }
            }
            drow[j] = op == GGML_OP_POOL_AVG ? acc / k0 : acc;
        }
        drow += dst->ne[0];
    }
}

// Pools each plane with a k0 by k1 window that moves by s0 and s1. Unlike the 1D kernel it allows
// padding and overlapping windows, so each coordinate is tested against the plane before it is
// read.
void ggml_compute_forward_pool_2d(const struct ggml_compute_params * params, const struct ggml_tensor * src0,
                                  struct ggml_tensor * dst) {
    GGML_ASSERT(src0->type == GGML_TYPE_F32);
    const enum ggml_op_pool op = spatial_pool_kind(dst);
    const int k0 = ggml_get_op_params_i32(dst, 1);
    const int k1 = ggml_get_op_params_i32(dst, 2);
    const int s0 = ggml_get_op_params_i32(dst, 3);
    const int s1 = ggml_get_op_params_i32(dst, 4);
    const int p0 = ggml_get_op_params_i32(dst, 5);
    const int p1 = ggml_get_op_params_i32(dst, 6);
    GGML_ASSERT(src0->nb[0] == sizeof(float));
    // one output plane per input plane
    GGML_ASSERT(src0->ne[2] * src0->ne[3] == dst->ne[2] * dst->ne[3]);

    if (params->type != GGML_TASK_COMPUTE || params->ith != 0) {
        return;
    }

    const int64_t IW = src0->ne[0], IH = src0->ne[1];
    const int64_t OW = dst->ne[0], OH = dst->ne[1];
    const int64_t np = src0->ne[2] * src0->ne[3];

    float * dplane = (float *) dst->data;
    for (int64_t ip = 0; ip < np; ip++) {
        // Planes are numbered through dimensions 2 and 3: with ne[2] = 3, plane 5 is index 2 of
        // group 1. Only the product of the two extents has to match dst, since the output planes
        // are written one after another.
        const char * plane = (const char *) src0->data + (ip % src0->ne[2]) * src0->nb[2] + (ip / src0->ne[2]) * src0->nb[3];
        for (int64_t oy = 0; oy < OH; oy++) {
            for (int64_t ox = 0; ox < OW; ox++) {
                float acc = op == GGML_OP_POOL_MAX ? -FLT_MAX : 0.0f;
                for (int ky = 0; ky < k1; ky++) {
                    // Window rows can start above the plane or end below it. With s1 = 2 and p1 =
                    // 1, output row 0 begins at iy = -1, which is skipped before a row pointer is
                    // formed.
                    const int64_t iy = oy * s1 - p1 + ky;
                    if (iy < 0 || iy >= IH) continue;
                    const float * srow = (const float *) (plane + iy * src0->nb[1]);
                    for (int kx = 0; kx < k0; kx++) {
                        // The same shift along the row. In a 2 by 2 average where only one cell
                        // holding 8 lies inside the plane, acc is 8 and the result is 8 / 4 = 2.
                        const int64_t ix = ox * s0 - p0 + kx;
                        if (ix < 0 || ix >= IW) continue;
                        const float v = srow[ix];
                        if (op == GGML_OP_POOL_MAX) {
                            if (v > acc) acc = v;
                        } else {
                            acc += v;
                        }
                    }
                }
                // padding counts as zeros in the average
                dplane[oy * OW + ox] = op == GGML_OP_POOL_AVG ? acc / (k0 * k1) : acc;
            }
        }
        dplane += OW * OH;
    }
}

// ---------------------------------------------------------------------------
// UPSCALE / PAD

void ggml_compute_forward_upscale(const struct ggml_compute_params * params, const struct ggml_tensor * src0,
                                  struct ggml_tensor * dst) {
    // Repeats each source value f times along dimensions 0 and 1; dimensions 2 and 3 are copied
    // index for index, which is why their limits below have no factor.
    if (src0->type != GGML_TYPE_F32) {
        GGML_ASSERT(false);
    }
    GGML_ASSERT(src0->nb[0] == sizeof(float));
    const int f = ggml_get_op_params_i32(dst, 0);
    // every source index i / f must exist
    GGML_ASSERT(f > 0);
    // With 3 source columns and f = 2, output columns 0 to 5 read 0, 0, 1, 1, 2, 2; a column 6
    // would read source column 3, which does not exist. A smaller output is accepted and simply
    // stops early.
    GGML_ASSERT(dst->ne[0] <= src0->ne[0] * f && dst->ne[1] <= src0->ne[1] * f);
    GGML_ASSERT(dst->ne[2] <= src0->ne[2] && dst->ne[3] <= src0->ne[3]);

    if (params->type != GGML_TASK_COMPUTE) {
        return;
    }

    for (int64_t i3 = 0; i3 < dst->ne[3]; i3++) {
        // Planes are dealt out in turn: with 4 threads, thread 1 takes planes 1, 5, 9. A thread
        // whose number is not below the plane count has nothing to do.
        for (int64_t i2 = params->ith; i2 < dst->ne[2]; i2 += params->nth) {
            for (int64_t i1 = 0; i1 < dst->ne[1]; i1++) {
                for (int64_t i0 = 0; i0 < dst->ne[0]; i0++) {
                    *spatial_f32(dst, i0, i1, i2, i3) = *spatial_f32(src0, i0 / f, i1 / f, i2, i3);
                }
            }
        }
    }
}

void ggml_compute_forward_pad(const struct ggml_compute_params * params, const struct ggml_tensor * src0,
                              struct ggml_tensor * dst) {
    // Places the source at the low end of every dimension and fills the rest with zeros, so
    // padding appears only after the data. Where dst is the smaller one, the source is cut off.
    if (src0->type != GGML_TYPE_F32) {
        GGML_ASSERT(false);
    }
    GGML_ASSERT(src0->nb[0] == sizeof(float));
    GGML_ASSERT(dst->nb[0] == sizeof(float));

    if (params->type != GGML_TASK_COMPUTE) {
        return;
    }

    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    float * out = (float *) dst->data;
    for (int64_t i2 = 0; i2 < ne2; i2++) {
        // Threads take every nth row within each plane, so each output row belongs to one thread.
        for (int64_t i1 = params->ith; i1 < ne1; i1 += params->nth) {
            for (int64_t i0 = 0; i0 < ne0; i0++) {
                for (int64_t i3 = 0; i3 < ne3; i3++) {
                    // The output offset is built from the extents alone, which treats dst as
                    // packed, while the source is reached through its strides and may have gaps.
                    const int64_t idx = i3 * ne2 * ne1 * ne0 + i2 * ne1 * ne0 + i1 * ne0 + i0;
                    // All four indices are tested before the source address is used: with 2 source
                    // columns and 4 output columns, i0 = 2 and 3 give zero without a read.
                    const bool inside = i0 < src0->ne[0] && i1 < src0->ne[1] && i2 < src0->ne[2] && i3 < src0->ne[3];
                    out[idx] = inside ? *spatial_f32(src0, i0, i1, i2, i3) : 0.0f;
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------
// WIN_PART / WIN_UNPART

void ggml_compute_forward_win_part(const struct ggml_compute_params * params, const struct ggml_tensor * src0,
                                   struct ggml_tensor * dst) {
    if (src0->type != GGML_TYPE_F32) {
        GGML_ASSERT(false);
    }
    // Cuts the map into npx by npy windows of side w and stacks them along dimension 3 of dst.
    // Dimension 0 is carried over whole.
    const int32_t npx = ggml_get_op_params_i32(dst, 0);
    const int32_t npy = ggml_get_op_params_i32(dst, 1);
    const int32_t w   = ggml_get_op_params_i32(dst, 2);
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2];
    // both are walked as contiguous arrays
    GGML_ASSERT(ggml_is_contiguous(src0) && ggml_is_contiguous(dst));
    GGML_ASSERT(ne00 == ne0);
    GGML_ASSERT(ne1 == w && ne2 == w);
    GGML_ASSERT(dst->ne[3] == (int64_t) npx * npy);

    if (params->type != GGML_TASK_COMPUTE || params->ith != 0) {
        return;
    }

    const float * src = (const float *) src0->data;
    float * out = (float *) dst->data;
    for (int64_t py = 0; py < npy; py++) {
        for (int64_t px = 0; px < npx; px++) {
            // Windows are numbered row by row, the order ggml_compute_forward_win_unpart uses to
            // find them again.
            const int64_t i3 = py * npx + px;
            for (int64_t i2 = 0; i2 < ne2; i2++) {
                for (int64_t i1 = 0; i1 < ne1; i1++) {
                    for (int64_t i0 = 0; i0 < ne0; i0++) {
                        const int64_t i02 = py * w + i2;
                        const int64_t i01 = px * w + i1;
                        const int64_t i = i3 * ne2 * ne1 * ne0 + i2 * ne1 * ne0 + i1 * ne0 + i0;
                        // Windows on the right and lower edges may reach past the map. With w = 14
                        // and ne01 = 20, window px = 1 has source columns up to i1 = 5 (14 + 5 =
                        // 19); from i1 = 6 on it gets zeros.
                        if (i02 >= ne02 || i01 >= ne01) {
                            out[i] = 0.0f;
                        } else {
                            out[i] = src[i02 * ne01 * ne00 + i01 * ne00 + i0];
                        }
                    }
                }
            }
        }
    }
}

void ggml_compute_forward_win_unpart(const struct ggml_compute_params * params, const struct ggml_tensor * src0,
                                     struct ggml_tensor * dst) {
    if (src0->type != GGML_TYPE_F32) {
        GGML_ASSERT(false);
    }
    // Puts the windows back into one map, the reverse of ggml_compute_forward_win_part. The window
    // counts are not passed in but derived from the size of dst.
    const int32_t w = ggml_get_op_params_i32(dst, 0);
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2];
    GGML_ASSERT(ggml_is_contiguous(src0) && ggml_is_contiguous(dst));
    GGML_ASSERT(w > 0);
    GGML_ASSERT(ne00 == ne0);
    GGML_ASSERT(ne01 == w && ne02 == w);

    // Rounds up so that a partly filled last window is counted: ne1 = 20 and w = 14 give 33 / 14 =
    // 2. The division relies on the w > 0 check above.
    const int npx = (int) ((ne1 + w - 1) / w);
    const int npy = (int) ((ne2 + w - 1) / w);
    // the map may not reach past the windows there are
    GGML_ASSERT((int64_t) npx * npy <= src0->ne[3]);

    if (params->type != GGML_TASK_COMPUTE || params->ith != 0) {
        return;
    }

    const float * src = (const float *) src0->data;
    float * out = (float *) dst->data;
    for (int64_t i2 = 0; i2 < ne2; i2++) {
        for (int64_t i1 = 0; i1 < ne1; i1++) {
            // The quotients choose the window and the remainders the place inside it. With w = 14
            // and npx = 2, row 15 and column 3 fall in window 2 at row 1, column 3. Cells added as
            // padding are never addressed, because i1 and i2 stop at the map's own size.
            const int win = (int) (i2 / w) * npx + (int) (i1 / w);
            const int64_t i = ne00 * ((i1 % w) + ne01 * ((i2 % w) + ne02 * (int64_t) win));
            memcpy(out + (i2 * ne1 + i1) * ne0, src + i, (size_t) ne0 * sizeof(float));
        }
    }
}

// ---------------------------------------------------------------------------
// GET_REL_POS / ADD_REL_POS

void ggml_compute_forward_get_rel_pos(const struct ggml_compute_params * params, const struct ggml_tensor * src0,
                                      struct ggml_tensor * dst) {
    if (src0->type != GGML_TYPE_F16) {
        GGML_ASSERT(false);
    }
    // Builds a table with one row of ne0 values for each pair (i1, i2), taken from a source row
    // chosen by their difference.
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2];
    GGML_ASSERT(ggml_is_contiguous(src0) && ggml_is_contiguous(dst));
    // Rows are copied as raw half-precision bits, so both tensors must have the same element type.
    GGML_ASSERT(dst->type == GGML_TYPE_F16);
    GGML_ASSERT(src0->ne[0] == ne0);
    // the highest row read is (w - 1) + (ne2 - 1)
    GGML_ASSERT(ne1 + ne2 - 1 <= src0->ne[1]);

    if (params->type != GGML_TASK_COMPUTE || params->ith != 0) {
        return;
    }

    const int64_t w = ne1;
    const ggml_fp16_t * src = (const ggml_fp16_t *) src0->data;
    ggml_fp16_t * out = (ggml_fp16_t *) dst->data;
    for (int64_t i2 = 0; i2 < ne2; i2++) {
        for (int64_t i1 = 0; i1 < ne1; i1++) {
            // The difference i2 - i1 is shifted by w - 1 so that the lowest row is 0. With w = 3,
            // i2 = 0 reads rows 2, 1, 0 and i2 = 1 reads rows 3, 2, 1.
            const int64_t pos = w - i1 - 1 + i2;
            memcpy(out + (i2 * ne1 + i1) * ne0, src + pos * src0->ne[0], (size_t) ne0 * sizeof(ggml_fp16_t));
        }
    }
}

void ggml_compute_forward_add_rel_pos(const struct ggml_compute_params * params, const struct ggml_tensor * src0,
                                      const struct ggml_tensor * src1, const struct ggml_tensor * src2,
                                      struct ggml_tensor * dst) {
    if (src0->type != GGML_TYPE_F32) {
        GGML_ASSERT(false);
    }
    GGML_ASSERT(src1->type == GGML_TYPE_F32 && src2->type == GGML_TYPE_F32);
    GGML_ASSERT(ggml_is_contiguous(src0) && ggml_is_contiguous(src1) && ggml_is_contiguous(src2) && ggml_is_contiguous(dst));
    GGML_ASSERT(ggml_are_same_shape(src1, src2));
    // the flat indices below stay inside dst: ne10^2 columns, ne11*ne12 rows per patch
    GGML_ASSERT(src1->ne[0] * src1->ne[0] == dst->ne[0]);
    // Dimension 0 of dst is a flattened ne10 by ne10 grid, and each (i11, i12) pair owns one such
    // grid.
    GGML_ASSERT(src1->ne[1] * src1->ne[2] == dst->ne[1]);
    GGML_ASSERT(src1->ne[3] <= dst->ne[2] * dst->ne[3]);

    const bool inplace = ggml_get_op_params_i32(dst, 0) != 0;
    if (params->type == GGML_TASK_INIT) {
        // COMPUTE adds onto dst, so dst must first hold src0. One thread copies, and the copy has
        // to be complete before any thread starts adding. With the in-place flag set, the sums go
        // onto what dst already holds.
        if (!inplace && params->ith == 0) {
            memcpy(dst->data, src0->data, ggml_nbytes(dst));
        }
        return;
    }
    if (params->type == GGML_TASK_FINALIZE) {
        return;
    }

    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];

    int ip0, ip1;
    // Each i13 owns its own block of ne12 * ne11 * ne10 * ne10 outputs, so splitting on it keeps
    // the += updates of different threads apart.
    ggml_thread_rows((int) ne13, params->ith, params->nth, &ip0, &ip1);

    const float * pw = (const float *) src1->data;
    const float * ph = (const float *) src2->data;
    float * out = (float *) dst->data;
    for (int64_t i13 = ip0; i13 < ip1; i13++) {
        for (int64_t i12 = 0; i12 < ne12; i12++) {
            for (int64_t i11 = 0; i11 < ne11; i11++) {
                const int64_t j1 = ((i13 * ne12 + i12) * ne11 + i11) * ne10;
                for (int64_t i10 = 0; i10 < ne10; i10++) {
                    const int64_t jp0 = j1 + i10;
                    const float w_e = pw[jp0];
                    const float h_e = ph[jp0];
                    const int64_t jdh = jp0 * ne10;
                    // This reduces to j1 * ne10 + i10, the top of column i10 in the grid, while
                    // jdh is the start of row i10. With ne10 = 3, j1 = 0 and i10 = 2, jdh is 6 and
                    // jdw is 6 - 4 = 2.
                    const int64_t jdw = jdh - (ne10 - 1) * i10;
                    for (int64_t j = 0; j < ne10; j++) {
                        // The src2 value goes to the whole row i10 (6, 7, 8 in that example) and
                        // the src1 value to the whole column (2, 5, 8), so each cell ends up with
                        // one term from each.
                        out[jdh + j]        += h_e;
                        out[jdw + j * ne10] += w_e;
                    }
                }
            }
        }
    }
}
