// Kernels that write a copy of src0 with part of it replaced: the causal masks,
// the diagonal matrix of a vector, and the adds and writes into a strided view
// (ACC, SET). Unless the node works in place, INIT copies all of src0 into dst
// on one task before any task changes dst.

#include "ggml_v2-compute.h"

#include <string.h>

// Writes value above a shifted diagonal of each plane. src1 carries two integers, the shift and
// the in-place flag, and they are read before the phase test because INIT already needs the flag.
void ggml_v2_compute_forward_diag_mask_f32(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0,
                                           const struct ggml_v2_tensor * src1, struct ggml_v2_tensor * dst,
                                           const float value) {
    const int n_past = ((const int32_t *) src1->data)[0];
    const bool inplace = ((const int32_t *) src1->data)[1] != 0;

    if (params->type == GGML_V2_TASK_INIT) {
        // The copy cannot move into the compute phase: a task copying late would overwrite mask
        // values that other tasks had written. In place there is nothing to copy, as dst is
        // expected to hold src0's data already.
        if (!inplace) {
            GGML_V2_ASSERT(ggml_v2_nelements(dst) == ggml_v2_nelements(src0));
            GGML_V2_ASSERT(ggml_v2_is_contiguous(dst) && ggml_v2_is_contiguous(src0));
            memcpy(dst->data, src0->data, ggml_v2_nbytes(dst));
        }
        return;
    }
    if (params->type != GGML_V2_TASK_COMPUTE) {
        return;
    }

    const int64_t nc = src0->ne[0];
    const int64_t nr = src0->ne[1];
    // Dimensions 2 and 3 are folded into one plane count: shape (5, 4, 2, 3) has 24 rows and so 6
    // planes. Plane k is then found at k*nb[2].
    const int64_t nz = ggml_v2_nrows(src0)/nr;

    for (int64_t k = 0; k < nz; k++) {
        // Later rows have fewer columns to mask, so dealing rows out in turn spreads the triangle
        // more evenly than blocks would.
        for (int64_t j = params->ith; j < nr; j += params->nth) {
            char * row = (char *) dst->data + k*dst->nb[2] + j*dst->nb[1];
            // row j keeps its first n_past + j + 1 values; a negative n_past
            // masks from column 0 on, never before the row
            const int64_t i0 = (int64_t) n_past + j + 1 > 0 ? (int64_t) n_past + j + 1 : 0;
            // With n_past = 2, row 1 keeps columns 0 to 3, and in a row of 6 columns 4 and 5 are
            // overwritten. If i0 reaches nc the row is left as it is.
            for (int64_t i = i0; i < nc; i++) {
                *(float *) (row + i*dst->nb[0]) = value;
            }
        }
    }
}

// Turns the single row in each plane of src0 into a square matrix with that row on the diagonal:
// (2, 5) becomes the rows (2, 0) and (0, 5).
void ggml_v2_compute_forward_diag_f32(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0,
                                      struct ggml_v2_tensor * dst) {
    if (src0->type != GGML_V2_TYPE_F32) {
        GGML_V2_ASSERT(false);
    }
    GGML_V2_ASSERT(params->ith == 0);
    if (params->type != GGML_V2_TASK_COMPUTE) {
        return;
    }

    const int64_t ne00 = src0->ne[0];
    const int64_t ne01 = src0->ne[1];
    const int64_t ne02 = src0->ne[2];
    const int64_t ne03 = src0->ne[3];
    const int64_t ne0 = dst->ne[0];
    const int64_t ne1 = dst->ne[1];
    const int64_t ne2 = dst->ne[2];
    const int64_t ne3 = dst->ne[3];
    const size_t nb00 = src0->nb[0];
    const size_t nb0 = dst->nb[0];

    GGML_V2_ASSERT(ne00 == ne0);
    GGML_V2_ASSERT(ne00 == ne1);
    GGML_V2_ASSERT(ne01 == 1);
    GGML_V2_ASSERT(ne02 == ne2);
    GGML_V2_ASSERT(ne03 == ne3);
    GGML_V2_ASSERT(nb00 == sizeof(float));
    GGML_V2_ASSERT(nb0 == sizeof(float));

    for (int64_t i3 = 0; i3 < ne3; i3++) {
        for (int64_t i2 = 0; i2 < ne2; i2++) {
            const float * v = (const float *) ggml_v2_row_4d(src0, 0, i2, i3);
            for (int64_t i1 = 0; i1 < ne1; i1++) {
                float * d = (float *) ggml_v2_row_4d(dst, i1, i2, i3);
                // The row is cleared before its diagonal value is set; the other order would erase
                // it. dst must not share src0's storage, because clearing row 0 would wipe the
                // values still to be read from v.
                memset(d, 0, ne0*sizeof(float));
                d[i1] = v[i1];
            }
        }
    }
}

namespace {

// Describes a window into dst by byte strides and a byte offset. There is no stride for dimension
// 0 because elements within a view row are packed floats.
struct view_params {
    size_t nb1, nb2, nb3, offset;
    bool inplace;
};

// The five integers come in a fixed order: three strides, the offset, then the flag. Both callers
// assert the type and the count of five before calling. Being 32-bit, the stored strides and
// offset cannot exceed 2^31 - 1 bytes.
view_params ggml_v2_view_read(const struct ggml_v2_tensor * opt0) {
    const int32_t * p = (const int32_t *) opt0->data;
    view_params v;
    v.nb1 = (size_t) p[0];
    v.nb2 = (size_t) p[1];
    v.nb3 = (size_t) p[2];
    v.offset = (size_t) p[3];
    v.inplace = p[4] != 0;
    return v;
}

// f(src1 row, byte offset of the view row) for each src1 row of this task
template <class F>
void ggml_v2_view_rows(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src1,
                       const view_params & v, F f) {
    const int64_t ne11 = src1->ne[1];
    const int64_t ne12 = src1->ne[2];
    int64_t ir0, ir1;
    // Work is divided by rows of src1, not of dst, so the cost follows the size of the patch.
    // Tasks write apart from each other as long as the view's strides do not make its rows
    // overlap.
    ggml_v2_block_rows(ggml_v2_nrows(src1), params->ith, params->nth, &ir0, &ir1);
    for (int64_t ir = ir0; ir < ir1; ir++) {
        const int64_t i3 = ir/(ne12*ne11);
        const int64_t i2 = (ir - i3*ne12*ne11)/ne11;
        const int64_t i1 = ir - i3*ne12*ne11 - i2*ne11;
        // The source row uses src1's own strides and the target uses the view's. With offset = 16,
        // nb1 = 64 and nb2 = 512, row i1 = 3 of plane i2 = 1 lands at byte 16 + 512 + 192 = 720.
        f((const float *) ggml_v2_row_4d(src1, i1, i2, i3), v.offset + i3*v.nb3 + i2*v.nb2 + i1*v.nb1);
    }
}

} // namespace

// Adds src1 to a window of src0 and leaves the rest of dst as a copy of src0. That rest comes from
// the INIT copy alone, so INIT must have finished before the tasks compute.
void ggml_v2_compute_forward_acc_f32(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0,
                                     const struct ggml_v2_tensor * src1, const struct ggml_v2_tensor * opt0,
                                     struct ggml_v2_tensor * dst) {
    GGML_V2_ASSERT(ggml_v2_are_same_shape(src0, dst));
    GGML_V2_ASSERT(ggml_v2_is_contiguous(dst) && ggml_v2_is_contiguous(src0));
    GGML_V2_ASSERT(opt0->type == GGML_V2_TYPE_I32);
    GGML_V2_ASSERT(ggml_v2_nelements(opt0) == 5);

    const view_params v = ggml_v2_view_read(opt0);

    if (params->type == GGML_V2_TASK_INIT) {
        if (!v.inplace) {
            memcpy(dst->data, src0->data, ggml_v2_nbytes(dst));
        }
        return;
    }
    if (params->type != GGML_V2_TASK_COMPUTE) {
        return;
    }

    const int64_t ne10 = src1->ne[0];
    const int64_t ne11 = src1->ne[1];
    const int64_t ne12 = src1->ne[2];
    const int64_t ne13 = src1->ne[3];
    const size_t nb0 = sizeof(float);
    // The check below adds up the byte offset of the view's last element: with offset = 16, ne10 =
    // 4, ne11 = 2 and nb1 = 32 it is 16 + 12 + 32 = 60, which fits in 64 bytes. An empty dimension
    // contributes 0.
    const size_t nb1 = v.nb1;
    const size_t nb2 = v.nb2;
    const size_t nb3 = v.nb3;
    const size_t nb00 = src0->nb[0];
    const size_t nb01 = src0->nb[1];
    const size_t nb02 = src0->nb[2];
    const size_t nb03 = src0->nb[3];
    const size_t nb10 = src1->nb[0];
    const size_t offset = v.offset;

    // the view's last element lies inside both tensors
    GGML_V2_ASSERT(offset + (ne10 == 0 ? 0 : ne10-1)*nb0 + (ne11 == 0 ? 0 : ne11-1)*nb1 + (ne12 == 0 ? 0 : ne12-1)*nb2 + (ne13 == 0 ? 0 : ne13-1)*nb3 < ggml_v2_nbytes(dst));
    GGML_V2_ASSERT(offset + (ne10 == 0 ? 0 : ne10-1)*nb00 + (ne11 == 0 ? 0 : ne11-1)*nb01 + (ne12 == 0 ? 0 : ne12-1)*nb02 + (ne13 == 0 ? 0 : ne13-1)*nb03 < ggml_v2_nbytes(src0));
    GGML_V2_ASSERT(nb10 == sizeof(float));

    // x and d use the same byte offset, so when the node works in place they are the same address
    // and the sum simply updates it.
    ggml_v2_view_rows(params, src1, v, [&](const float * y, size_t off) {
        const float * x = (const float *) ((const char *) src0->data + off);
        float * d = (float *) ((char *) dst->data + off);
        for (int64_t i = 0; i < ne10; i++) {
            d[i] = x[i] + y[i];
        }
    });
}

// Has the same phases and view layout as ACC, but src1 replaces the window instead of being added.
// The compute phase therefore never reads src0's data.
void ggml_v2_compute_forward_set_f32(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0,
                                     const struct ggml_v2_tensor * src1, const struct ggml_v2_tensor * opt0,
                                     struct ggml_v2_tensor * dst) {
    if (src0->type != GGML_V2_TYPE_F32) {
        GGML_V2_ASSERT(false);
    }
    GGML_V2_ASSERT(ggml_v2_are_same_shape(src0, dst));
    GGML_V2_ASSERT(ggml_v2_is_contiguous(dst) && ggml_v2_is_contiguous(src0));
    GGML_V2_ASSERT(opt0->type == GGML_V2_TYPE_I32);
    GGML_V2_ASSERT(ggml_v2_nelements(opt0) == 5);

    const view_params v = ggml_v2_view_read(opt0);

    if (params->type == GGML_V2_TASK_INIT) {
        if (!v.inplace) {
            memcpy(dst->data, src0->data, ggml_v2_nbytes(dst));
        }
        return;
    }
    if (params->type != GGML_V2_TASK_COMPUTE) {
        return;
    }

    const int64_t ne10 = src1->ne[0];
    const size_t nb0 = sizeof(float);
    const size_t nb1 = v.nb1;
    const size_t nb2 = v.nb2;
    const size_t nb3 = v.nb3;
    const size_t nb10 = src1->nb[0];
    const size_t offset = v.offset;
    // Last index along each axis of src1, with 0 for an empty axis: a -1 multiplied by an unsigned
    // stride would wrap to a huge value and trip the bounds check.
    const int64_t im0 = ne10 == 0 ? 0 : ne10 - 1;
    const int64_t im1 = src1->ne[1] == 0 ? 0 : src1->ne[1] - 1;
    const int64_t im2 = src1->ne[2] == 0 ? 0 : src1->ne[2] - 1;
    const int64_t im3 = src1->ne[3] == 0 ? 0 : src1->ne[3] - 1;

    GGML_V2_ASSERT(offset + im0*nb0 + im1*nb1 + im2*nb2 + im3*nb3 < ggml_v2_nbytes(dst));
    GGML_V2_ASSERT(nb10 == sizeof(float));

    ggml_v2_view_rows(params, src1, v, [&](const float * y, size_t off) {
        // Copies ne10 packed floats in one go, which is why src1's element stride is asserted
        // above. src1 must not overlap the target rows, as memcpy requires.
        memcpy((char *) dst->data + off, y, ne10*sizeof(float));
    });
}
