// Row sums, repeats, row gathers and their gradients, diagonals, diagonal
// masks and SET.

#include "cpu/cpu-impl.h"
#include "cpu/vec.h"

#include <math.h>
#include <string.h>

// F32 kernels that run on one thread: false in the phases without work.
static bool ggml_one_thread_f32(const struct ggml_compute_params * params, const struct ggml_tensor * src0) {
    // These checks come before the phase test, so a wrong type or a second thread aborts in every
    // phase, not just when there is work.
    if (src0->type != GGML_TYPE_F32) {
        GGML_ASSERT(false);
    }
    GGML_ASSERT(params->ith == 0);
    // INIT and FINALIZE give false, and the callers then return before they look at shapes or
    // touch data.
    return params->type != GGML_TASK_INIT && params->type != GGML_TASK_FINALIZE;
}

// ---------------------------------------------------------------------------
// SUM_ROWS

void ggml_compute_forward_sum_rows(const struct ggml_compute_params * params, const struct ggml_tensor * src0,
                                   struct ggml_tensor * dst) {
    if (!ggml_one_thread_f32(params, src0)) {
        return;
    }
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    // ggml_vec_sum_f32 walks neighbouring floats, so elements within a row must be packed. Rows
    // are located one by one through ggml_row_ptr, which leaves the higher strides free.
    GGML_ASSERT(src0->nb[0] == sizeof(float));
    GGML_ASSERT(dst->nb[0] == sizeof(float));
    // Dimension 0 collapses to one element and the others carry over: a src0 of {3, 2} needs a dst
    // of {1, 2}, and the row {1, 2, 3} is stored as 6.
    GGML_ASSERT(ne0 == 1);
    GGML_ASSERT(ne1 == ne01);
    GGML_ASSERT(ne2 == ne02);
    GGML_ASSERT(ne3 == ne03);
    GGML_ASSERT(dst->type == GGML_TYPE_F32);

    for (int64_t i3 = 0; i3 < ne03; i3++) {
        for (int64_t i2 = 0; i2 < ne02; i2++) {
            for (int64_t i1 = 0; i1 < ne01; i1++) {
                float row_sum = 0;
                ggml_vec_sum_f32((int) ne00, &row_sum, (const float *) ggml_row_ptr(src0, i1, i2, i3));
                *(float *) ggml_row_ptr(dst, i1, i2, i3) = row_sum;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// REPEAT and its gradient

void ggml_compute_forward_repeat(const struct ggml_compute_params * params, const struct ggml_tensor * src0,
                                 struct ggml_tensor * dst) {
    // Elements are moved as raw bytes and never read as numbers, so only their width matters: F32
    // and I32 share the 4-byte path, F16 and I16 the 2-byte one.
    size_t es = 0;
    switch (src0->type) {
        case GGML_TYPE_F32: case GGML_TYPE_I32: es = 4; break;
        case GGML_TYPE_F16: case GGML_TYPE_I16: es = 2; break;
        default: GGML_ASSERT(false);
    }
    GGML_ASSERT(params->ith == 0);
    // every extent of src0 divides dst's; an empty src0 has nothing to repeat
    GGML_ASSERT(ggml_nelements(src0) > 0);
    GGML_ASSERT(ggml_can_repeat(src0, dst));
    GGML_ASSERT(ggml_type_size(dst->type) == es);
    if (params->type == GGML_TASK_INIT || params->type == GGML_TASK_FINALIZE) {
        return;
    }
    const size_t nb0 = dst->nb[0], nb00 = src0->nb[0];
    // Each source row is copied with a single memcpy, which is only right when elements sit next
    // to each other in both tensors.
    if (es == 4) {
        GGML_ASSERT(nb0 == sizeof(float));
        GGML_ASSERT(nb00 == sizeof(float));
    } else {
        GGML_ASSERT(nb0 == sizeof(ggml_fp16_t));
        GGML_ASSERT(nb00 == sizeof(ggml_fp16_t));
    }

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    // The asserts above make these divisions exact and their divisors non-zero. A src0 of {2, 3}
    // repeated into {4, 3} gives nr0 = 2 and 1 for the rest; equal shapes give 1 everywhere and
    // the loops become a plain copy.
    const int nr0 = (int) (dst->ne[0]/ne00);
    const int nr1 = (int) (dst->ne[1]/ne01);
    const int nr2 = (int) (dst->ne[2]/ne02);
    const int nr3 = (int) (dst->ne[3]/ne03);
    // Bytes in one source row. It equals ne00*nb0, since nb0 was checked to be the element size,
    // so copies laid side by side leave no gap.
    const size_t rs = ne00*es;

    // Each dimension pairs a copy counter i with a source position k, and i*ne + k reaches every
    // dst index once. With ne01 = 3 and nr1 = 2, the pair i1 = 1, k1 = 2 lands on dst row 5.
    for (int i3 = 0; i3 < nr3; i3++) {
        for (int64_t k3 = 0; k3 < ne03; k3++) {
            for (int i2 = 0; i2 < nr2; i2++) {
                for (int64_t k2 = 0; k2 < ne02; k2++) {
                    for (int i1 = 0; i1 < nr1; i1++) {
                        for (int64_t k1 = 0; k1 < ne01; k1++) {
                            const char * src_row = ggml_row_ptr(src0, k1, k2, k3);
                            char * dst_row = ggml_row_ptr(dst, i1*ne01 + k1, i2*ne02 + k2, i3*ne03 + k3);
                            for (int i0 = 0; i0 < nr0; i0++) {
                                // Fills the dst row from left to right: with ne00 = 2 and 4-byte
                                // elements, the copies start at bytes 0, 8, 16 and so on.
                                memcpy(dst_row + i0*ne00*nb0, src_row, rs);
                            }
                        }
                    }
                }
            }
        }
    }
}

// Reverses the roles of repeat: src0 is the large tensor and dst the small one. An element that
// was copied to several places receives the sum of the gradients from all of them, so every tile
// of src0 is added onto the same dst.
void ggml_compute_forward_repeat_back(const struct ggml_compute_params * params, const struct ggml_tensor * src0,
                                      struct ggml_tensor * dst) {
    if (src0->type != GGML_TYPE_F32) {
        GGML_ASSERT(false);
    }
    GGML_ASSERT(params->ith == 0);
    GGML_ASSERT(ggml_nelements(dst) > 0);
    GGML_ASSERT(ggml_can_repeat(dst, src0));
    GGML_ASSERT(dst->type == GGML_TYPE_F32);
    // A false result leaves before dst is cleared, so clearing and accumulating happen in the same
    // pass.
    if (!ggml_compute_packed_f32(params, src0, dst)) {
        return;
    }
    const size_t nb00 = src0->nb[0];

    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    // Tiles per dimension, now src0 over dst. The element check on dst keeps the divisors from
    // being zero.
    const int nr0 = (int) (src0->ne[0]/ne0);
    const int nr1 = (int) (src0->ne[1]/ne1);
    const int nr2 = (int) (src0->ne[2]/ne2);
    const int nr3 = (int) (src0->ne[3]/ne3);

    // The loops below only add, so dst must start at zero. When dst is not contiguous, it is
    // cleared row by row, so that bytes lying between its rows keep their contents.
    if (ggml_is_contiguous(dst)) {
        memset(dst->data, 0, (size_t) ne0*ne1*ne2*ne3*sizeof(float));
    } else {
        for (int64_t k3 = 0; k3 < ne3; k3++) {
            for (int64_t k2 = 0; k2 < ne2; k2++) {
                for (int64_t k1 = 0; k1 < ne1; k1++) {
                    memset(ggml_row_ptr(dst, k1, k2, k3), 0, (size_t) ne0*sizeof(float));
                }
            }
        }
    }

    // Same index scheme as in repeat, with the strided position i*ne + k now on the source side.
    for (int i3 = 0; i3 < nr3; i3++) {
        for (int64_t k3 = 0; k3 < ne3; k3++) {
            for (int i2 = 0; i2 < nr2; i2++) {
                for (int64_t k2 = 0; k2 < ne2; k2++) {
                    for (int i1 = 0; i1 < nr1; i1++) {
                        for (int64_t k1 = 0; k1 < ne1; k1++) {
                            float * d = (float *) ggml_row_ptr(dst, k1, k2, k3);
                            const char * s = ggml_row_ptr(src0, i1*ne1 + k1, i2*ne2 + k2, i3*ne3 + k3);
                            for (int i0 = 0; i0 < nr0; i0++) {
                                // Adds tile i0 of the source row onto d. With ne0 = 2, the source
                                // row {1, 2, 3, 4} first leaves {1, 2} in d and then {4, 6}.
                                ggml_vec_acc_f32((int) ne0, d, (const float *) (s + i0*ne0*nb00));
                            }
                        }
                    }
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------
// GET_ROWS and its gradient

void ggml_compute_forward_get_rows(const struct ggml_compute_params * params, const struct ggml_tensor * src0,
                                   const struct ggml_tensor * src1, struct ggml_tensor * dst) {
    const enum ggml_type type = src0->type;
    const ggml_to_float_t to_float = type_traits[type].to_float;
    // F32 and I32 rows are copied bit for bit and keep their type. F16 and quantized rows are
    // decoded, so their dst has to be F32.
    const bool words = type == GGML_TYPE_F32 || type == GGML_TYPE_I32;
    if (!words && type != GGML_TYPE_F16 && !ggml_is_quantized(type)) {
        GGML_ASSERT(false);
    }
    if (!words) {
        GGML_ASSERT(to_float != NULL);
    }
    GGML_ASSERT(src1->type == GGML_TYPE_I32);
    GGML_ASSERT(dst->type == (type == GGML_TYPE_I32 ? GGML_TYPE_I32 : GGML_TYPE_F32));
    // one dst row per index, tables and index planes paired dimension by dimension
    GGML_ASSERT(dst->ne[0] == src0->ne[0] && dst->ne[1] == src1->ne[0] && dst->ne[2] == src1->ne[1] && dst->ne[3] == src1->ne[2]);
    // Index dimension d pairs with table dimension d + 1: a src0 of {8, 100, 2, 1} with a src1 of
    // {4, 2, 1} gives a dst of {8, 4, 2, 1}.
    GGML_ASSERT(src0->ne[2] == src1->ne[1] && src0->ne[3] == src1->ne[2]);

    if (params->type == GGML_TASK_INIT || params->type == GGML_TASK_FINALIZE) {
        return;
    }

    const int64_t nc = src0->ne[0];
    const int64_t ne01 = src0->ne[1];
    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2];

    // an index names a row of the table (token ids index the embedding matrix)
    for (int64_t i12 = 0; i12 < ne12; ++i12) {
        // The indices get a pass of their own, so that a bad one aborts before any dst row is
        // written. They are read through the strides of src1, which therefore need not be
        // contiguous.
        for (int64_t i11 = 0; i11 < ne11; ++i11) {
            for (int64_t i10 = 0; i10 < ne10; ++i10) {
                const int32_t r = *(const int32_t *)((const char *) src1->data + i10*src1->nb[0] + i11*src1->nb[1] + i12*src1->nb[2]);
                GGML_ASSERT(r >= 0 && r < ne01);
            }
        }
    }

    for (int64_t i12 = 0; i12 < ne12; ++i12) {
        for (int64_t i11 = 0; i11 < ne11; ++i11) {
            for (int64_t i10 = 0; i10 < ne10; ++i10) {
                const int64_t r = *(const int32_t *)((const char *) src1->data + i10*src1->nb[0] + i11*src1->nb[1] + i12*src1->nb[2]);
                // Row r is taken from the table that belongs to this index plane (i11, i12); the
                // dst row follows the position i10 of the index, so a repeated index yields a
                // repeated row.
                const char * src_row = (const char *) src0->data + r*src0->nb[1] + i11*src0->nb[2] + i12*src0->nb[3];
                char * dst_row = (char *) dst->data + i10*dst->nb[1] + i11*dst->nb[2] + i12*dst->nb[3];
                if (words) {
                    GGML_ASSERT(src0->nb[0] == 4 && dst->nb[0] == 4);
                    memcpy(dst_row, src_row, (size_t) nc*4);
                } else if (type == GGML_TYPE_F16) {
                    ggml_fp16_to_fp32_row((const ggml_fp16_t *) src_row, (float *) dst_row, (int) nc);
                } else {
                    to_float(src_row, (float *) dst_row, (int) nc);
                }
            }
        }
    }
}

// Adds row i of src0 onto row ids[i] of dst, the reverse of the gather. It relies on the phase
// order: INIT zeroes dst, and the compute pass only accumulates.
void ggml_compute_forward_get_rows_back(const struct ggml_compute_params * params, const struct ggml_tensor * src0,
                                        const struct ggml_tensor * src1, struct ggml_tensor * dst) {
    if (src0->type != GGML_TYPE_F32 && src0->type != GGML_TYPE_F16) {
        GGML_ASSERT(false);
    }
    GGML_ASSERT(params->ith == 0);
    GGML_ASSERT(ggml_is_contiguous(dst));
    GGML_ASSERT(dst->type == GGML_TYPE_F32);
    GGML_ASSERT(src1->type == GGML_TYPE_I32 && ggml_is_contiguous(src1));

    // Rows that no index names are never written later, so this fill is what makes their gradient
    // zero. It clears one solid block, hence the contiguity check on dst.
    if (params->type == GGML_TASK_INIT) {
        memset(dst->data, 0, ggml_nbytes(dst));
        return;
    }
    if (params->type == GGML_TASK_FINALIZE) {
        return;
    }

    const int64_t nc = src0->ne[0];
    // src1 is treated as one flat list whatever its shape, which is why it must be contiguous.
    const int64_t nr = ggml_nelements(src1);
    GGML_ASSERT(dst->ne[0] == nc);
    if (src0->type == GGML_TYPE_F16) {
        GGML_ASSERT(src0->nb[0] == sizeof(ggml_fp16_t));
    } else {
        GGML_ASSERT(src0->nb[0] == sizeof(float));
    }
    // one source row per index, and every index a row of dst
    GGML_ASSERT(nr <= src0->ne[1]);
    const int32_t * ids = (const int32_t *) src1->data;
    // All indices are checked before the first addition, as each one becomes a write address in
    // dst.
    for (int64_t i = 0; i < nr; ++i) {
        GGML_ASSERT(ids[i] >= 0 && ids[i] < dst->ne[1]);
    }

    for (int64_t i = 0; i < nr; ++i) {
        // Duplicates accumulate: with ids {2, 0, 2}, dst row 2 receives source rows 0 and 2, and
        // dst row 0 receives source row 1.
        float * d = (float *) ((char *) dst->data + ids[i]*dst->nb[1]);
        const char * s = (const char *) src0->data + i*src0->nb[1];
        if (src0->type == GGML_TYPE_F32) {
            ggml_vec_add_f32((int) nc, d, d, (const float *) s);
        } else {
            const ggml_fp16_t * h = (const ggml_fp16_t *) s;
            // Half-precision values are widened one at a time, so the running sum is kept in F32.
            for (int64_t j = 0; j < nc; ++j) {
                d[j] += GGML_FP16_TO_FP32(h[j]);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// DIAG and the diagonal masks

void ggml_compute_forward_diag(const struct ggml_compute_params * params, const struct ggml_tensor * src0,
                               struct ggml_tensor * dst) {
    if (!ggml_one_thread_f32(params, src0)) {
        return;
    }
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    const size_t nb00 = src0->nb[0], nb0 = dst->nb[0];
    // Each plane of src0 is a single row of ne00 values, and the matching dst plane is a square of
    // that side.
    GGML_ASSERT(ne00 == ne0);
    GGML_ASSERT(ne00 == ne1);
    GGML_ASSERT(ne01 == 1);
    GGML_ASSERT(ne02 == ne2);
    GGML_ASSERT(ne03 == ne3);
    GGML_ASSERT(nb00 == sizeof(float));
    GGML_ASSERT(nb0 == sizeof(float));

    for (int64_t i3 = 0; i3 < ne3; i3++) {
        for (int64_t i2 = 0; i2 < ne2; i2++) {
            const float * s = (const float *) ggml_row_ptr(src0, 0, i2, i3);
            for (int64_t i1 = 0; i1 < ne1; i1++) {
                float * d = (float *) ggml_row_ptr(dst, i1, i2, i3);
                for (int64_t i0 = 0; i0 < ne0; i0++) {
                    // Every element is written, zeros included, so dst needs no clearing
                    // beforehand. The row {5, 7} becomes the rows {5, 0} and {0, 7}.
                    d[i0] = i0 == i1 ? s[i1] : 0.0f;
                }
            }
        }
    }
}

// Overwrites with value whatever lies to the right of the diagonal shifted by n_past, and leaves
// the other entries as they were in src0. INIT supplies those other entries, and the compute
// threads write only the masked ones.
void ggml_compute_forward_diag_mask(const struct ggml_compute_params * params, const struct ggml_tensor * src0,
                                    struct ggml_tensor * dst, float value) {
    const int n_past = ggml_get_op_params_i32(dst, 0);
    GGML_ASSERT(n_past >= 0);

    // The copy has to be complete before any thread masks its rows; made later, it would overwrite
    // values already set. One thread makes it, for the whole tensor.
    if (params->type == GGML_TASK_INIT) {
        // equal addresses mean the node works in place
        if (src0->data != dst->data) {
            GGML_ASSERT(params->ith == 0);
            GGML_ASSERT(ggml_nelements(dst) == ggml_nelements(src0));
            GGML_ASSERT(ggml_is_contiguous(dst) && ggml_is_contiguous(src0));
            memcpy(dst->data, src0->data, ggml_nbytes(dst));
        }
        return;
    }
    if (params->type == GGML_TASK_FINALIZE) {
        return;
    }

    GGML_ASSERT(dst->nb[0] == sizeof(float));
    GGML_ASSERT(src0->nb[0] == sizeof(float));
    // planes are addressed k·nb2 across dimensions 2 and 3 of dst
    GGML_ASSERT(dst->ne[3] == 1 || dst->nb[3] == dst->nb[2]*dst->ne[2]);
    GGML_ASSERT(ggml_nelements(dst) == ggml_nelements(src0) && dst->ne[0] == src0->ne[0] && dst->ne[1] == src0->ne[1]);

    const int ith = params->ith;
    const int nth = params->nth;
    const int64_t nc = src0->ne[0];
    const int64_t nr = src0->ne[1];
    // Guards the division below, which turns the total row count into the number of planes over
    // dimensions 2 and 3.
    if (nr == 0) {
        return;
    }
    const int64_t nz = ggml_nrows(src0)/nr;

    for (int64_t k = 0; k < nz; k++) {
        // Threads take rows in turn, so no two write the same row. Lower rows have fewer entries
        // to mask, and interleaving spreads that uneven work.
        for (int64_t j = ith; j < nr; j += nth) {
            float * row = (float *) ((char *) dst->data + k*dst->nb[2] + j*dst->nb[1]);
            // Columns before n_past are never masked. With n_past = 1, nc = 4 and three rows, row
            // 0 sets columns 2 and 3, row 1 sets column 3, and row 2 sets nothing.
            for (int64_t i = n_past; i < nc; i++) {
                if (i > n_past + j) {
                    row[i] = value;
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------
// SET: src1 copied into a strided view of a copy of src0.

void ggml_compute_forward_set(const struct ggml_compute_params * params, const struct ggml_tensor * src0,
                              const struct ggml_tensor * src1, struct ggml_tensor * dst) {
    struct ggml_view_strides view;
    // A false result ends the call here; otherwise view holds the strides and the byte offset at
    // which src1 is laid into dst.
    if (!ggml_view_op_begin(params, src0, dst, &view)) {
        return;
    }
    const size_t nb0 = sizeof(float);
    const size_t nb1 = view.nb1, nb2 = view.nb2, nb3 = view.nb3, offset = view.offset;

    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
    // Highest index in each dimension. An empty dimension is held at 0, because 0 - 1 would wrap
    // to a huge size_t. For a src1 of {2, 3} with nb1 = 16 and offset 8, the last element starts
    // at 8 + 4 + 32 = 44, so dst must be larger than 44 bytes.
    const size_t im0 = ne10 == 0 ? 0 : ne10 - 1;
    const size_t im1 = ne11 == 0 ? 0 : ne11 - 1;
    const size_t im2 = ne12 == 0 ? 0 : ne12 - 1;
    const size_t im3 = ne13 == 0 ? 0 : ne13 - 1;

    // strict: the last element of the view must start inside dst
    GGML_ASSERT(offset + im0*nb0 + im1*nb1 + im2*nb2 + im3*nb3 < ggml_nbytes(dst));
    GGML_ASSERT(src1->nb[0] == sizeof(float));
    GGML_ASSERT(src1->type == GGML_TYPE_F32);

    // The helper walks the rows of src1 and passes the byte offset of each in dst. Only ne10
    // floats are written per row, so dst elements between the view's rows keep their values.
    ggml_view_op_rows(params, src1, &view, [&](size_t off, const float * src1_row) {
        ggml_vec_cpy_f32((int) ne10, (float *) ((char *) dst->data + off), src1_row);
    });
}
