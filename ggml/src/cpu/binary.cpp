// Element-wise arithmetic: ADD, ADD1, ACC, SUB, MUL, DIV.

#include "cpu/cpu-impl.h"
#include "cpu/vec.h"

#include <string.h>

// Decides which src0 types take the decode, add, re-encode route. ggml_compute_forward_add asks it
// in its default case, and ggml_compute_forward_add1 uses the answer once F32 and F16 are ruled
// out. A type missing from the list ends in a failed assertion in both ops, so supporting another
// quantized type starts here and also needs its to_float and from_float entries in type_traits.
static bool ggml_is_add_quant_type(enum ggml_type type) {
    switch (type) {
        case GGML_TYPE_Q4_0: case GGML_TYPE_Q4_1: case GGML_TYPE_Q5_0: case GGML_TYPE_Q5_1:
        case GGML_TYPE_Q8_0: case GGML_TYPE_Q2_K: case GGML_TYPE_Q3_K: case GGML_TYPE_Q4_K:
        case GGML_TYPE_Q5_K: case GGML_TYPE_Q6_K: case GGML_TYPE_IQ2_XXS:
            return true;
        default:
            return false;
    }
}

// Selects the operator inside ggml_binary_row; ggml_compute_forward_binary_f32 also reads it to
// pick the row length. The switches have no default, so a new kind needs a case in both of them or
// its rows stay unwritten.
enum ggml_binary_kind { GGML_BINARY_ADD, GGML_BINARY_MUL, GGML_BINARY_DIV };

// One dst row from a src0 row and the src1 row it broadcasts from: packed src1
// rows are applied segment by segment, strided ones element by element.
static inline void ggml_binary_row(enum ggml_binary_kind kind, int64_t ne0, float * d, const float * a,
                                   const char * b, int64_t ne10, size_t nb10) {
    // The element stride of src1 picks the path. A stride of one float means the row is contiguous
    // and the vector kernels can read it directly; any other stride needs a byte offset per
    // element.
    if (nb10 == sizeof(float)) {
        // The division leaves no remainder because the callers assert ggml_can_repeat(src1, src0).
        // With ne0 = 8 and ne10 = 2 there are 4 segments, starting at elements 0, 2, 4 and 6, and
        // each reuses the same two src1 values. With ne10 = 1 this becomes one kernel call per
        // element.
        const int64_t nr0 = ne0/ne10;
        const float * bf = (const float *) b;
        for (int64_t r = 0; r < nr0; ++r) {
            switch (kind) {
                case GGML_BINARY_ADD: ggml_vec_add_f32((int) ne10, d + r*ne10, a + r*ne10, bf); break;
                case GGML_BINARY_MUL: ggml_vec_mul_f32((int) ne10, d + r*ne10, a + r*ne10, bf); break;
                case GGML_BINARY_DIV: ggml_vec_div_f32((int) ne10, d + r*ne10, a + r*ne10, bf); break;
            }
        }
    } else {
        for (int64_t i0 = 0; i0 < ne0; ++i0) {
            // The modulo wraps to the start of the src1 row: with ne10 = 2, element i0 = 5 reads
            // src1 element 1, at byte 1*nb10.
            const float v = *(const float *)(b + (i0 % ne10)*nb10);
            switch (kind) {
                case GGML_BINARY_ADD: d[i0] = a[i0] + v; break;
                case GGML_BINARY_MUL: d[i0] = a[i0]*v; break;
                case GGML_BINARY_DIV: d[i0] = a[i0]/v; break;
            }
        }
    }
}

// Broadcast src1 over an F32 src0; rows split in blocks (ADD) or interleaved
// (MUL, DIV).
static void ggml_compute_forward_binary_f32(const struct ggml_compute_params * params, const struct ggml_tensor * src0,
                                            const struct ggml_tensor * src1, struct ggml_tensor * dst,
                                            enum ggml_binary_kind kind, bool interleaved) {
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2];
    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];

    const int nr  = (int) ggml_nrows(src0);
    const int ith = params->ith;
    const int nth = params->nth;

    // These defaults describe the interleaved split: with nr = 10 and nth = 4, thread 1 handles
    // rows 1, 5 and 9. The block split below replaces the bounds with a contiguous range and steps
    // by one.
    int ir0 = ith, ir1 = nr, step = nth;
    if (!interleaved) {
        ggml_thread_rows(nr, ith, nth, &ir0, &ir1);
        step = 1;
    }

    for (int ir = ir0; ir < ir1; ir += step) {
        int64_t i01, i02, i03;
        // Turns the flat row number into indices over the three outer dimensions of src0. With
        // ne01 = 4 and ne02 = 3, row 17 becomes i03 = 1, i02 = 1, i01 = 1, since 17 = 1*12 + 1*4 +
        // 1.
        ggml_row_index(ir, ne01, ne02, &i01, &i02, &i03);
        // Each outer index wraps on its own, so src1 may repeat along any mix of dimensions. With
        // ne11 = 2, row i01 = 5 uses src1 row 1; an extent of 1 always gives index 0.
        const int64_t i11 = i01 % ne11, i12 = i02 % ne12, i13 = i03 % ne13;

        float * d = (float *) ggml_row_ptr(dst, i01, i02, i03);
        const float * a = (const float *) ggml_row_ptr(src0, i01, i02, i03);
        const char * b = ggml_row_ptr(src1, i11, i12, i13);
        // Both length choices agree because the callers assert that src0 and dst have the same
        // shape. Only the element stride of src1 is passed on: d and a are indexed as packed
        // floats, so strided src0 or dst rows must not reach this point.
        ggml_binary_row(kind, kind == GGML_BINARY_ADD ? dst->ne[0] : ne00, d, a, b, ne10, src1->nb[0]);
    }
}

// ---------------------------------------------------------------------------
// ADD

static void ggml_compute_forward_add_f32(const struct ggml_compute_params * params, const struct ggml_tensor * src0,
                                         const struct ggml_tensor * src1, struct ggml_tensor * dst) {
    // src1 may be smaller than src0 as long as whole copies of it tile src0; dst itself is never
    // broadcast.
    GGML_ASSERT(ggml_can_repeat(src1, src0) && ggml_are_same_shape(src0, dst));
    GGML_ASSERT(src1->type == GGML_TYPE_F32);
    // A false result ends this call before the row loop is entered.
    if (!ggml_compute_packed_f32(params, src0, dst)) {
        return;
    }
    ggml_compute_forward_binary_f32(params, src0, src1, dst, GGML_BINARY_ADD, false);
}

// Adds an F16 or F32 src1 to an F16 src0, doing the arithmetic in float. There is no broadcasting
// on this route: all shapes must match, so one index triple addresses a row in each of the three
// tensors.
static void ggml_compute_forward_add_f16(const struct ggml_compute_params * params, const struct ggml_tensor * src0,
                                         const struct ggml_tensor * src1, struct ggml_tensor * dst) {
    GGML_ASSERT(ggml_are_same_shape(src0, src1) && ggml_are_same_shape(src0, dst));
    if (params->type == GGML_TASK_INIT || params->type == GGML_TASK_FINALIZE) {
        return;
    }
    const size_t nb0 = dst->nb[0], nb00 = src0->nb[0], nb10 = src1->nb[0];
    // Two F16 inputs require an F16 dst, while an F32 src1 allows dst to be F32 or F16. The stride
    // checks go with the types because the loops below index plain arrays and would read wrong
    // elements from strided rows.
    if (src1->type == GGML_TYPE_F16) {
        GGML_ASSERT(dst->type == GGML_TYPE_F16);
        GGML_ASSERT(nb0 == sizeof(ggml_fp16_t));
        GGML_ASSERT(nb00 == sizeof(ggml_fp16_t));
        if (nb10 != sizeof(ggml_fp16_t)) {
            GGML_ASSERT(false);
        }
    } else {
        if (dst->type == GGML_TYPE_F32) {
            GGML_ASSERT(nb0 == sizeof(float));
        } else {
            GGML_ASSERT(dst->type == GGML_TYPE_F16);
            GGML_ASSERT(nb0 == sizeof(ggml_fp16_t));
        }
        GGML_ASSERT(nb00 == sizeof(ggml_fp16_t));
        if (nb10 != sizeof(float)) {
            GGML_ASSERT(false);
        }
    }

    const int nr = (int) ggml_nrows(src0);
    int ir0, ir1;
    ggml_thread_rows(nr, params->ith, params->nth, &ir0, &ir1);
    const int64_t ne0 = dst->ne[0];

    for (int ir = ir0; ir < ir1; ++ir) {
        int64_t i1, i2, i3;
        ggml_row_index(ir, dst->ne[1], dst->ne[2], &i1, &i2, &i3);
        const ggml_fp16_t * a = (const ggml_fp16_t *) ggml_row_ptr(src0, i1, i2, i3);
        const char * b = ggml_row_ptr(src1, i1, i2, i3);
        char * d = ggml_row_ptr(dst, i1, i2, i3);
        // The types are the same for the whole op, so choosing the loop once per row keeps the
        // test out of the element loops.
        if (src1->type == GGML_TYPE_F16) {
            const ggml_fp16_t * bh = (const ggml_fp16_t *) b;
            // Both halves are widened, summed as floats and rounded back to F16 once, at the
            // store.
            for (int64_t i = 0; i < ne0; ++i) {
                ((ggml_fp16_t *) d)[i] = GGML_FP32_TO_FP16(GGML_FP16_TO_FP32(a[i]) + GGML_FP16_TO_FP32(bh[i]));
            }
        } else {
            const float * bf = (const float *) b;
            if (dst->type == GGML_TYPE_F32) {
                // This is the one combination in which the float sum is stored without being
                // rounded back to F16.
                for (int64_t i = 0; i < ne0; ++i) {
                    ((float *) d)[i] = GGML_FP16_TO_FP32(a[i]) + bf[i];
                }
            } else {
                for (int64_t i = 0; i < ne0; ++i) {
                    ((ggml_fp16_t *) d)[i] = GGML_FP32_TO_FP16(GGML_FP16_TO_FP32(a[i]) + bf[i]);
                }
            }
        }
    }
}

// Decode, add, re-encode row by row through the thread's scratch row.
static void ggml_compute_forward_add_q_f32(const struct ggml_compute_params * params, const struct ggml_tensor * src0,
                                           const struct ggml_tensor * src1, struct ggml_tensor * dst) {
    GGML_ASSERT(ggml_are_same_shape(src0, src1) && ggml_are_same_shape(src0, dst));
    if (params->type == GGML_TASK_INIT || params->type == GGML_TASK_FINALIZE) {
        return;
    }
    // The decoder is chosen by the type of src0 and the encoder by the type of dst, so the two may
    // differ; dst can even be plain F32.
    const enum ggml_type type = src0->type;
    const size_t nb00 = src0->nb[0], nb10 = src1->nb[0];
    const size_t nb0 = dst->nb[0], nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];
    // For a quantized type, nb[0] is the byte size of one block, not of one element, so this
    // asserts that blocks lie back to back as to_float expects.
    GGML_ASSERT(nb00 == ggml_type_size(type));
    GGML_ASSERT(nb10 == sizeof(float));
    // Non-decreasing strides rule out a transposed or permuted dst, whose rows could not be
    // written as one contiguous run.
    GGML_ASSERT(nb0 <= nb1);
    GGML_ASSERT(nb1 <= nb2);
    GGML_ASSERT(nb2 <= nb3);
    GGML_ASSERT(src1->type == GGML_TYPE_F32);

    const ggml_to_float_t to_float = type_traits[type].to_float;
    const ggml_from_float_t from_float = type_traits[dst->type].from_float;
    GGML_ASSERT(to_float != NULL);
    // F32 is the only dst type allowed to lack an encoder; the row loop then copies the floats as
    // they are.
    GGML_ASSERT(from_float != NULL || dst->type == GGML_TYPE_F32);

    const int64_t ne00 = src0->ne[0];
    // Holds one decoded row of ne00 floats. It must be private to the thread, because each row
    // overwrites the one before it.
    float * wdata = ggml_thread_scratch(params, ne00);

    const int nr = (int) ggml_nrows(src0);
    int ir0, ir1;
    ggml_thread_rows(nr, params->ith, params->nth, &ir0, &ir1);

    for (int ir = ir0; ir < ir1; ++ir) {
        int64_t i1, i2, i3;
        ggml_row_index(ir, src0->ne[1], src0->ne[2], &i1, &i2, &i3);
        const void * a = ggml_row_ptr(src0, i1, i2, i3);
        const float * b = (const float *) ggml_row_ptr(src1, i1, i2, i3);
        char * d = ggml_row_ptr(dst, i1, i2, i3);

        // A single element of a quantized block cannot be changed alone, since the elements share
        // their encoding. The whole row is therefore decoded, src1 is added in place, and the row
        // is encoded afresh. dst is written only after both inputs of that row have been read.
        to_float(a, wdata, (int) ne00);
        ggml_vec_acc_f32((int) ne00, wdata, b);
        if (from_float) {
            from_float(wdata, d, (int) ne00);
        } else {
            // With packed dst floats, nb0 is 4, so a row of 256 elements copies 1024 bytes.
            memcpy(d, wdata, dst->ne[0]*nb0);
        }
    }
}

// Routes on the type of src0 alone; the chosen routine then checks src1 and dst. Only the F32
// route broadcasts src1, while the F16 and quantized routes demand equal shapes. Unsupported types
// fail an assertion instead of leaving dst unwritten.
void ggml_compute_forward_add(const struct ggml_compute_params * params, const struct ggml_tensor * src0,
                              const struct ggml_tensor * src1, struct ggml_tensor * dst) {
    switch (src0->type) {
        case GGML_TYPE_F32:
            ggml_compute_forward_add_f32(params, src0, src1, dst);
            break;
        case GGML_TYPE_F16:
            if (src1->type == GGML_TYPE_F16 || src1->type == GGML_TYPE_F32) {
                ggml_compute_forward_add_f16(params, src0, src1, dst);
            } else {
                GGML_ASSERT(false);
            }
            break;
        default:
            if (ggml_is_add_quant_type(src0->type)) {
                ggml_compute_forward_add_q_f32(params, src0, src1, dst);
            } else {
                GGML_ASSERT(false);
            }
            break;
    }
}

// ---------------------------------------------------------------------------
// ADD1

void ggml_compute_forward_add1(const struct ggml_compute_params * params, const struct ggml_tensor * src0,
                               const struct ggml_tensor * src1, struct ggml_tensor * dst) {
    GGML_ASSERT(ggml_are_same_shape(src0, dst));
    // A one-element src1 is what lets the code below read its value straight from src1->data, with
    // no index or stride.
    GGML_ASSERT(ggml_is_scalar(src1));

    const enum ggml_type type = src0->type;
    const size_t nb0 = dst->nb[0], nb00 = src0->nb[0];
    const bool quantized = ggml_is_add_quant_type(type);

    // These type checks come before the phase test, so an unsupported pair fails already in INIT.
    // The stride checks further down run only in COMPUTE.
    if (type == GGML_TYPE_F32) {
        GGML_ASSERT(src1->type == GGML_TYPE_F32);
    } else if (type == GGML_TYPE_F16) {
        if (src1->type != GGML_TYPE_F16 && src1->type != GGML_TYPE_F32) {
            GGML_ASSERT(false);
        }
    } else if (!quantized) {
        GGML_ASSERT(false);
    }
    if (params->type == GGML_TASK_INIT || params->type == GGML_TASK_FINALIZE) {
        return;
    }

    const int nr = (int) ggml_nrows(src0);
    int ir0, ir1;
    ggml_thread_rows(nr, params->ith, params->nth, &ir0, &ir1);
    const int64_t ne0 = dst->ne[0];

    if (type == GGML_TYPE_F32) {
        GGML_ASSERT(nb0 == sizeof(float));
        GGML_ASSERT(nb00 == sizeof(float));
        // The scalar is read once, ahead of the loop, and reused for every row this thread
        // handles.
        const float v = *(const float *) src1->data;
        for (int ir = ir0; ir < ir1; ++ir) {
            int64_t i1, i2, i3;
            ggml_row_index(ir, dst->ne[1], dst->ne[2], &i1, &i2, &i3);
            ggml_vec_add1_f32((int) ne0, (float *) ggml_row_ptr(dst, i1, i2, i3),
                              (const float *) ggml_row_ptr(src0, i1, i2, i3), v);
        }
        return;
    }

    if (type == GGML_TYPE_F16) {
        GGML_ASSERT(dst->type == GGML_TYPE_F16);
        GGML_ASSERT(nb0 == sizeof(ggml_fp16_t));
        GGML_ASSERT(nb00 == sizeof(ggml_fp16_t));
        // An F16 scalar is widened once here, so the loop needs the same arithmetic for both src1
        // types.
        const float v = src1->type == GGML_TYPE_F16 ? GGML_FP16_TO_FP32(*(const ggml_fp16_t *) src1->data)
                                                    : *(const float *) src1->data;
        for (int ir = ir0; ir < ir1; ++ir) {
            int64_t i1, i2, i3;
            ggml_row_index(ir, dst->ne[1], dst->ne[2], &i1, &i2, &i3);
            ggml_fp16_t * d = (ggml_fp16_t *) ggml_row_ptr(dst, i1, i2, i3);
            const ggml_fp16_t * a = (const ggml_fp16_t *) ggml_row_ptr(src0, i1, i2, i3);
            for (int64_t i = 0; i < ne0; ++i) {
                d[i] = GGML_FP32_TO_FP16(GGML_FP16_TO_FP32(a[i]) + v);
            }
        }
        return;
    }

    // quantized
    const size_t nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];
    GGML_ASSERT(nb00 == ggml_type_size(type));
    GGML_ASSERT(nb0 <= nb1);
    GGML_ASSERT(nb1 <= nb2);
    GGML_ASSERT(nb2 <= nb3);
    // Equal types make it valid to take both the decoder and the encoder from the same type_traits
    // entry, unlike in ggml_compute_forward_add_q_f32, where dst may have another type.
    GGML_ASSERT(dst->type == src0->type);
    GGML_ASSERT(src1->type == GGML_TYPE_F32);

    const ggml_to_float_t to_float = type_traits[type].to_float;
    const ggml_from_float_t from_float = type_traits[type].from_float;
    GGML_ASSERT(to_float != NULL);
    GGML_ASSERT(from_float != NULL);

    const float v = *(const float *) src1->data;
    // One row of floats per thread; ne0 also fits src0 because the shapes were asserted equal.
    float * wdata = ggml_thread_scratch(params, ne0);

    for (int ir = ir0; ir < ir1; ++ir) {
        int64_t i1, i2, i3;
        ggml_row_index(ir, src0->ne[1], src0->ne[2], &i1, &i2, &i3);
        // The order matters: decode the full row, add the scalar in scratch, then encode. The
        // source row has been consumed by the time dst is written, so the two rows may share
        // storage.
        to_float(ggml_row_ptr(src0, i1, i2, i3), wdata, (int) ne0);
        ggml_vec_add1_f32((int) ne0, wdata, wdata, v);
        from_float(wdata, ggml_row_ptr(dst, i1, i2, i3), (int) ne0);
    }
}

// ---------------------------------------------------------------------------
// ACC: src1 added into a strided view of a copy of src0.

void ggml_compute_forward_acc(const struct ggml_compute_params * params, const struct ggml_tensor * src0,
                              const struct ggml_tensor * src1, struct ggml_tensor * dst) {
    struct ggml_view_strides view;
    // Fills the view's strides and offset that the rest of the function depends on; on false there
    // is nothing more to do in this call.
    if (!ggml_view_op_begin(params, src0, dst, &view)) {
        return;
    }
    const size_t nb1 = view.nb1, nb2 = view.nb2, nb3 = view.nb3, offset = view.offset;
    const size_t nb0 = sizeof(float);
    const size_t nb00 = nb0, nb01 = nb1, nb02 = nb2, nb03 = nb3; // the view's strides in src0 too
    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];

    // Bounds the start of the last element the view touches. With offset = 16, ne10 = 4, ne11 = 2,
    // nb1 = 32 and the outer extents 1, that is 16 + 3*4 + 1*32 = 60, so dst needs more than 60
    // bytes. Empty extents count as 0, since 0-1 multiplied by an unsigned stride would wrap to a
    // huge value.
    GGML_ASSERT(offset + (ne10 == 0 ? 0 : ne10-1)*nb0 + (ne11 == 0 ? 0 : ne11-1)*nb1 + (ne12 == 0 ? 0 : ne12-1)*nb2 + (ne13 == 0 ? 0 : ne13-1)*nb3 < ggml_nbytes(dst));
    // src0 is read at the same offsets as dst is written, so it needs the same bound against its
    // own size.
    GGML_ASSERT(offset + (ne10 == 0 ? 0 : ne10-1)*nb00 + (ne11 == 0 ? 0 : ne11-1)*nb01 + (ne12 == 0 ? 0 : ne12-1)*nb02 + (ne13 == 0 ? 0 : ne13-1)*nb03 < ggml_nbytes(src0));
    const size_t nb10 = src1->nb[0];
    GGML_ASSERT(nb10 == sizeof(float));

    // off is a byte offset from the start of the data and serves dst and src0 alike. The sum reads
    // src0 and not dst, so what dst held inside the view does not affect the result.
    ggml_view_op_rows(params, src1, &view, [&](size_t off, const float * src1_row) {
        ggml_vec_add_f32((int) ne10, (float *)((char *) dst->data + off), (const float *)((const char *) src0->data + off), src1_row);
    });
}

// ---------------------------------------------------------------------------
// SUB, MUL, DIV

void ggml_compute_forward_sub(const struct ggml_compute_params * params, const struct ggml_tensor * src0,
                              const struct ggml_tensor * src1, struct ggml_tensor * dst) {
    if (src0->type != GGML_TYPE_F32) {
        GGML_ASSERT(false);
    }
    // rows are read at equal indices in all three tensors
    GGML_ASSERT(ggml_are_same_shape(src0, src1) && ggml_are_same_shape(src0, dst));
    GGML_ASSERT(src1->type == GGML_TYPE_F32);
    if (!ggml_compute_packed_f32(params, src0, dst)) {
        return;
    }
    // Only src1 may have strided elements here; d and a are indexed as packed floats.
    const size_t nb10 = src1->nb[0];

    // a single task; the block split only matters when a caller shares it anyway
    const int nr = (int) ggml_nrows(src0);
    int ir0, ir1;
    ggml_thread_rows(nr, params->ith, params->nth, &ir0, &ir1);
    const int64_t ne0 = dst->ne[0];

    for (int ir = ir0; ir < ir1; ++ir) {
        int64_t i1, i2, i3;
        ggml_row_index(ir, dst->ne[1], dst->ne[2], &i1, &i2, &i3);
        float * d = (float *) ggml_row_ptr(dst, i1, i2, i3);
        const float * a = (const float *) ggml_row_ptr(src0, i1, i2, i3);
        const char * b = ggml_row_ptr(src1, i1, i2, i3);
        // Without broadcasting, the packed case is a single kernel call over the full row, and the
        // strided case needs no modulo on the index.
        if (nb10 == sizeof(float)) {
            ggml_vec_subtract_f32((int) ne0, d, a, (const float *) b);
        } else {
            for (int64_t i0 = 0; i0 < ne0; ++i0) {
                d[i0] = a[i0] - *(const float *)(b + i0*nb10);
            }
        }
    }
}

// Multiplies an F32 src0 by a src1 that may repeat along any dimension. The type and shape checks
// run first, so a bad graph fails in whichever phase comes first, and the row work is shared with
// ADD and DIV. Passing true deals rows out to the threads in turn.
void ggml_compute_forward_mul(const struct ggml_compute_params * params, const struct ggml_tensor * src0,
                              const struct ggml_tensor * src1, struct ggml_tensor * dst) {
    GGML_ASSERT(src1->type == GGML_TYPE_F32 && "only f32 src1 supported for now");
    if (src0->type != GGML_TYPE_F32) {
        GGML_ASSERT(false);
    }
    GGML_ASSERT(ggml_can_repeat(src1, src0) && ggml_are_same_shape(src0, dst));
    if (!ggml_compute_packed_f32(params, src0, dst)) {
        return;
    }
    ggml_compute_forward_binary_f32(params, src0, src1, dst, GGML_BINARY_MUL, true);
}

// Same path as ggml_compute_forward_mul with the division kernel. src0 is always the dividend and
// only src1 can be broadcast, so the operands cannot be swapped to make shapes fit. Divisors are
// not tested for zero: IEEE float division then gives an infinity or NaN in dst.
void ggml_compute_forward_div(const struct ggml_compute_params * params, const struct ggml_tensor * src0,
                              const struct ggml_tensor * src1, struct ggml_tensor * dst) {
    if (src0->type != GGML_TYPE_F32) {
        GGML_ASSERT(false);
    }
    GGML_ASSERT(ggml_can_repeat(src1, src0) && ggml_are_same_shape(src0, dst));
    GGML_ASSERT(src1->type == GGML_TYPE_F32);
    if (!ggml_compute_packed_f32(params, src0, dst)) {
        return;
    }
    ggml_compute_forward_binary_f32(params, src0, src1, dst, GGML_BINARY_DIV, true);
}
