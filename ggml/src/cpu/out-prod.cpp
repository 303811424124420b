// OUT_PROD: dst(i0, i1) = sum over i01 of src0(i0, i01) * src1(i1, i01), per
// (i2, i3). COMPUTE only adds into dst, so INIT clears it first.

#include "cpu/cpu-impl.h"
#include "cpu/vec.h"

#include <string.h>

// The element count is taken in 64 bits: a destination of 2^31 floats or more
// is cleared whole.
static void out_prod_clear(struct ggml_tensor * dst) {
    // The clear is a single memset from dst->data, which would miss or overrun elements if the
    // tensor had gaps. Both callers have checked that dst elements are one float apart.
    GGML_ASSERT(ggml_is_contiguous(dst));
    const int64_t n = ggml_nelements(dst);
    if (n > 0) {
        memset(dst->data, 0, (size_t) n*sizeof(float));
    }
}

// Every index goes through its own byte stride, so src1 may be permuted or transposed. Note the
// order: i1, the dst row, runs along dimension 0 of src1, and the summed index i01 along dimension
// 1.
static inline float * out_prod_src1(const struct ggml_tensor * src1, int64_t i1, int64_t i01, int64_t i2, int64_t i3) {
    return (float *) ((char *) src1->data + i1*src1->nb[0] + i01*src1->nb[1] + i2*src1->nb[2] + i3*src1->nb[3]);
}

// Gives each thread one contiguous range of dst rows, [*ir0, *ir1). Since a row has a single
// owner, the threads can add into dst without locking. With 10 rows and 4 threads dr is 3 and the
// ranges are 0-3, 3-6, 6-9 and 9-10; with 5 rows dr is 2, and the last thread's start of 6 is
// clamped to 5, an empty range.
static inline void out_prod_rows(const struct ggml_compute_params * params, const struct ggml_tensor * dst,
                                 int64_t * ir0, int64_t * ir1) {
    const int64_t nr = dst->ne[1]*dst->ne[2]*dst->ne[3];
    const int64_t dr = (nr + params->nth - 1)/params->nth;
    const int64_t r0 = dr*params->ith;
    *ir0 = r0 < nr ? r0 : nr;
    *ir1 = r0 + dr < nr ? r0 + dr : nr;
}

// Builds each dst row as a sum of src0 rows, each weighted by one src1 element. The shape checks
// run in every phase, ahead of the clear.
void ggml_compute_forward_out_prod_f32(const struct ggml_compute_params * params, const struct ggml_tensor * src0,
                                       const struct ggml_tensor * src1, struct ggml_tensor * dst) {
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int64_t ne10 = src1->ne[0], ne12 = src1->ne[2], ne13 = src1->ne[3];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    const size_t nb00 = src0->nb[0], nb01 = src0->nb[1];
    const size_t nb0 = dst->nb[0];

    GGML_ASSERT(ne0 == ne00);
    GGML_ASSERT(ne1 == ne10);
    GGML_ASSERT(ne2 == ne02);
    GGML_ASSERT(ne02 == ne12);
    GGML_ASSERT(ne3 == ne13);
    GGML_ASSERT(ne03 == ne13);
    GGML_ASSERT(nb00 == sizeof(float));
    GGML_ASSERT(nb0 == sizeof(float));
    // src1 is read as floats; a narrower type would be read past its end
    GGML_ASSERT(src1->type == GGML_TYPE_F32);
    GGML_ASSERT(src1->ne[1] == ne01);

    // The clear covers the whole of dst whatever the thread, so it has to be finished before any
    // thread starts adding; a later one would wipe out partial sums.
    if (params->type == GGML_TASK_INIT) {
        out_prod_clear(dst);
        return;
    }
    // An empty sum is zero, which INIT has already stored.
    if (params->type == GGML_TASK_FINALIZE || ne01 <= 0) {
        return;
    }

    int64_t ir0, ir1;
    out_prod_rows(params, dst, &ir0, &ir1);

    // Work goes in tiles of up to 16 dst rows by blck_1 src0 rows, so the same few src0 rows serve
    // several dst rows in succession. A tile may cross into the next i2 or i3, hence the index
    // split for each row.
    const int64_t blck_0 = 16;
    const int64_t blck_1 = GGML_VEC_MAD_UNROLL;
    for (int64_t bir = ir0; bir < ir1; bir += blck_0) {
        const int64_t bir1 = bir + blck_0 < ir1 ? bir + blck_0 : ir1;
        for (int64_t bi01 = 0; bi01 < ne01; bi01 += blck_1) {
            const int64_t bne01 = bi01 + blck_1 < ne01 ? bi01 + blck_1 : ne01;
            for (int64_t ir = bir; ir < bir1; ir++) {
                int64_t i1, i2, i3;
                ggml_row_index(ir, ne1, ne2, &i1, &i2, &i3);
                float * d = (float *) ggml_row_ptr(dst, i1, i2, i3);
                int64_t i01 = bi01;
                // A tile is at most blck_1 wide, so this runs once for a full tile and not at all
                // for the short last one, whose rows go singly through the loop below.
                for (; i01 + blck_1 <= bne01; i01 += blck_1) {
                    // The two strides let the kernel step from the given src0 row and src1 factor
                    // to the following ones.
                    ggml_vec_mad_f32_unroll((int) ne0, nb01, src1->nb[1], d,
                                            (const float *) ggml_row_ptr(src0, i01, i2, i3),
                                            out_prod_src1(src1, i1, i01, i2, i3));
                }
                for (; i01 < bne01; i01++) {
                    ggml_vec_mad_f32((int) ne0, d, (const float *) ggml_row_ptr(src0, i01, i2, i3),
                                     *out_prod_src1(src1, i1, i01, i2, i3));
                }
            }
        }
    }
}

// Same sum for a quantised src0: each row is decoded to floats, then added with its src1 weight.
// There is no tiling here.
void ggml_compute_forward_out_prod_q_f32(const struct ggml_compute_params * params, const struct ggml_tensor * src0,
                                         const struct ggml_tensor * src1, struct ggml_tensor * dst) {
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int64_t ne10 = src1->ne[0], ne12 = src1->ne[2], ne13 = src1->ne[3];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    const size_t nb00 = src0->nb[0];
    const size_t nb0 = dst->nb[0];
    const enum ggml_type type = src0->type;
    const ggml_to_float_t to_float = type_traits[type].to_float;

    GGML_ASSERT(ne02 == ne12);
    GGML_ASSERT(ne03 == ne13);
    GGML_ASSERT(ne2 == ne12);
    GGML_ASSERT(ne3 == ne13);
    // Dimension 0 of a quantised tensor steps by whole blocks, so packed means a stride of one
    // block size.
    GGML_ASSERT(nb00 == ggml_type_size(type));
    GGML_ASSERT(nb0 == sizeof(float));
    GGML_ASSERT(ne0 == ne00);
    GGML_ASSERT(ne1 == ne10);
    GGML_ASSERT(src1->type == GGML_TYPE_F32);
    GGML_ASSERT(src1->ne[1] == ne01);

    if (params->type == GGML_TASK_INIT) {
        out_prod_clear(dst);
        return;
    }
    if (params->type == GGML_TASK_FINALIZE) {
        return;
    }

    // Holds one decoded src0 row of ne0 floats. It is overwritten for every i01, so each row must
    // be added to d before the next is decoded.
    float * wdata = ggml_thread_scratch(params, ne0);

    int64_t ir0, ir1;
    out_prod_rows(params, dst, &ir0, &ir1);
    for (int64_t ir = ir0; ir < ir1; ir++) {
        int64_t i1, i2, i3;
        ggml_row_index(ir, ne1, ne2, &i1, &i2, &i3);
        float * d = (float *) ggml_row_ptr(dst, i1, i2, i3);
        // With ne01 0 the loop does nothing and the row keeps its zeros from INIT.
        for (int64_t i01 = 0; i01 < ne01; i01++) {
            to_float(ggml_row_ptr(src0, i01, i2, i3), wdata, (int) ne0);
            ggml_vec_mad_f32((int) ne0, d, wdata, *out_prod_src1(src1, i1, i01, i2, i3));
        }
    }
}

void ggml_compute_forward_out_prod(const struct ggml_compute_params * params, const struct ggml_tensor * src0,
                                   const struct ggml_tensor * src1, struct ggml_tensor * dst) {
    switch (src0->type) {
        case GGML_TYPE_F32:
            ggml_compute_forward_out_prod_f32(params, src0, src1, dst);
            return;
        case GGML_TYPE_Q4_0:
        case GGML_TYPE_Q4_1:
        case GGML_TYPE_Q5_0:
        case GGML_TYPE_Q5_1:
        case GGML_TYPE_Q8_0:
        case GGML_TYPE_Q2_K:
        case GGML_TYPE_Q3_K:
        case GGML_TYPE_Q4_K:
        case GGML_TYPE_Q5_K:
        case GGML_TYPE_Q6_K:
        case GGML_TYPE_IQ2_XXS:
            ggml_compute_forward_out_prod_q_f32(params, src0, src1, dst);
            return;
        // A type not listed above, F16 included, ends in the assert.
        default:
            GGML_ASSERT(false);
    }
}
