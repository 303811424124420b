// The matrix product. Row path: src1 is brought once (INIT) into src0's row
// format in the work buffer, and each task dots its block of src0 rows with
// every src1 row. Transposed path (src0 nb[1] < nb[0]): each task adds its
// columns of src0, scaled by src1's values, into a private area of the work
// buffer, and FINALIZE sums the areas in task order.

#include "ggml_v1-impl.h"
#include "vec.h"

#include <string.h>

namespace {

// Fixes the row format of src0, the format src1 is converted to in the row path, and the element
// type of the work areas in the transposed path: half precision for F16, float for the other
// three.
enum v1_path { V1_PATH_F32, V1_PATH_F16, V1_PATH_Q4_0, V1_PATH_Q4_1 };

} // namespace

// The caller skips this for F32, so the last branch of the stride test stands for Q4_1 alone.
static void ggml_v1_mul_mat_checks(enum v1_path path, const struct ggml_v1_tensor * src0, const struct ggml_v1_tensor * src1,
                                   const struct ggml_v1_tensor * dst) {
    const int ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int ne12 = src1->ne[2], ne13 = src1->ne[3];
    const int ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    const int ne01 = src0->ne[1], ne11 = src1->ne[1];
    const int nb00 = (int) src0->nb[0], nb01 = (int) src0->nb[1];
    const int nb0 = (int) dst->nb[0], nb1 = (int) dst->nb[1], nb2 = (int) dst->nb[2], nb3 = (int) dst->nb[3];

    GGML_V1_ASSERT(ne02 == ne12);
    GGML_V1_ASSERT(ne03 == ne13);
    GGML_V1_ASSERT(ne2 == ne12);
    GGML_V1_ASSERT(ne3 == ne13);
    if (path == V1_PATH_F16) {
        // One of the first two strides must equal the element or block size: nb00 when the rows
        // are stored in sequence, nb01 when src0 is transposed and its columns are.
        GGML_V1_ASSERT(nb00 == sizeof(ggml_v1_fp16_t) || nb01 == sizeof(ggml_v1_fp16_t));
    } else if (path == V1_PATH_Q4_0) {
        GGML_V1_ASSERT(nb00 == (int) GGML_V1_TYPE_SIZE[GGML_V1_TYPE_Q4_0] || nb01 == (int) GGML_V1_TYPE_SIZE[GGML_V1_TYPE_Q4_0]);
    } else {
        GGML_V1_ASSERT(nb00 == (int) GGML_V1_TYPE_SIZE[GGML_V1_TYPE_Q4_1] || nb01 == (int) GGML_V1_TYPE_SIZE[GGML_V1_TYPE_Q4_1]);
    }
    GGML_V1_ASSERT(nb0 == sizeof(float));
    GGML_V1_ASSERT(nb0 <= nb1);
    GGML_V1_ASSERT(nb1 <= nb2);
    GGML_V1_ASSERT(nb2 <= nb3);
    // The result has one column per row of src0 and one row per row of src1; both paths derive
    // their dst offsets from this.
    GGML_V1_ASSERT(ne0 == ne01);
    GGML_V1_ASSERT(ne1 == ne11);
}

// Bytes of one row of n values in the row format of path.
static size_t ggml_v1_row_bytes(enum v1_path path, int n) {
    // The quantized formats hold 32 values in 20 or 24 bytes, so 64 values take 40 or 48.
    // Multiplying before dividing keeps the result exact for multiples of 32.
    switch (path) {
        case V1_PATH_F32:  return (size_t) n*sizeof(float);
        case V1_PATH_F16:  return (size_t) n*sizeof(ggml_v1_fp16_t);
        case V1_PATH_Q4_0: return (size_t) n*20/32;
        case V1_PATH_Q4_1: return (size_t) n*24/32;
    }
    return 0;
}

static void ggml_v1_mul_mat_transposed(enum v1_path path, const struct ggml_v1_compute_params * params,
                                       const struct ggml_v1_tensor * src0, const struct ggml_v1_tensor * src1,
                                       struct ggml_v1_tensor * dst) {
    if (params->type == GGML_V1_TASK_INIT) {
        // The areas are only ever added to in COMPUTE, so they must start at zero; all-zero bytes
        // are 0 in both float and half precision.
        memset(params->wdata, 0, params->wsize);
        return;
    }

    const int ne01 = src0->ne[1];
    const int ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
    const int ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    const size_t ne = (size_t) ne0*ne1*ne2*ne3;
    const int ith = params->ith, nth = params->nth;

    if (params->type == GGML_V1_TASK_FINALIZE) {
        // Elements of dst are shared out in rounded-up blocks: 10 elements over 4 tasks give 3, 3,
        // 3 and 1. A task starting past the end does nothing. All COMPUTE tasks must have
        // finished, because each element reads every task's area.
        const size_t dr  = (ne + nth - 1)/nth;
        const size_t ie0 = dr*ith;
        const size_t ie1 = ie0 + dr < ne ? ie0 + dr : ne;
        float * d = (float *) dst->data;
        if (path == V1_PATH_F16) {
            const ggml_v1_fp16_t * w = (const ggml_v1_fp16_t *) params->wdata;
            for (size_t e = ie0; e < ie1; ++e) {
                float s = GGML_V1_FP16_TO_FP32(w[e]);
                for (int k = 1; k < nth; ++k) {
                    // Area k starts at (ne + 16)*k elements, the same spacing COMPUTE uses for
                    // writing; the two must change together. The sum runs in float, although the
                    // areas hold half-precision values.
                    s += GGML_V1_FP16_TO_FP32(w[(ne + 16)*k + e]);
                }
                d[e] = s;
            }
        } else {
            const float * w = (const float *) params->wdata;
            for (size_t e = ie0; e < ie1; ++e) {
                float s = w[e];
                for (int k = 1; k < nth; ++k) {
                    s += w[(ne + 16)*k + e];
                }
                // dst is filled by running index without its strides, so it must be packed in all
                // dimensions.
                d[e] = s;
            }
        }
        return;
    }

    if (path == V1_PATH_F16 && ne01 % 32 != 0) {
        GGML_V1_ASSERT(false); // the half-precision multiply-add has no leftover loop
    }

    // The tasks divide src0's columns, not the rows of the result. Each task therefore contributes
    // to every element of dst, which is why each needs an area of its own.
    const int dc  = (ne10 + nth - 1)/nth;
    const int ic0 = dc*ith;
    const int ic1 = ic0 + dc < ne10 ? ic0 + dc : ne10;

    for (int i13 = 0; i13 < ne13; ++i13) {
        for (int i12 = 0; i12 < ne12; ++i12) {
            for (int i11 = 0; i11 < ne11; ++i11) {
                // Start of result row i11 within an area, counted in elements: with ne0 = 4 and
                // ne1 = 3, row 2 of the first plane starts at 8.
                const size_t off = (size_t) i13*ne2*ne1*ne0 + (size_t) i12*ne1*ne0 + (size_t) i11*ne0;
                for (int ic = ic0; ic < ic1; ++ic) {
                    // In a transposed src0, nb[0] is the long stride, so stepping by ic reaches a
                    // column whose ne01 values lie together in memory. That lets the multiply-add
                    // run over it as over a row.
                    const char * col = (const char *) src0->data + ic*src0->nb[0] + i12*src0->nb[2] + i13*src0->nb[3];
                    // Column ic of src0 is weighted by value ic of src1's row i11; adding these up
                    // over all ic gives the same sums as the dot products of the row path.
                    const float v = *(const float *) ((const char *) src1->data + ic*src1->nb[0] + i11*src1->nb[1] +
                                                      i12*src1->nb[2] + i13*src1->nb[3]);
                    switch (path) {
                        case V1_PATH_F32:
                            ggml_v1_vec_mad_f32(ne01, (float *) params->wdata + (ne + 16)*ith + off, (const float *) col, v);
                            break;
                        case V1_PATH_F16:
                            ggml_v1_vec_mad_f16(ne01, (ggml_v1_fp16_t *) params->wdata + (ne + 16)*ith + off,
                                                (const ggml_v1_fp16_t *) col, v);
                            break;
                        case V1_PATH_Q4_0:
                            ggml_v1_vec_mad_q4_0(ne01, (float *) params->wdata + (ne + 16)*ith + off, col, v);
                            break;
                        case V1_PATH_Q4_1:
                            ggml_v1_vec_mad_q4_1(ne01, (float *) params->wdata + (ne + 16)*ith + off, col, v);
                            break;
                    }
                }
            }
        }
    }
}

static void ggml_v1_mul_mat_rows(enum v1_path path, const struct ggml_v1_compute_params * params,
                                 const struct ggml_v1_tensor * src0, const struct ggml_v1_tensor * src1,
                                 struct ggml_v1_tensor * dst) {
    const int ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];

    if (params->type == GGML_V1_TASK_INIT) {
        if (path == V1_PATH_F16) {
            // checked before anything is stored: id is the count the loop will store
            size_t id = (size_t) ne10*ne11*ne12*ne13;
            GGML_V1_ASSERT(id*sizeof(ggml_v1_fp16_t) <= params->wsize);
            ggml_v1_fp16_t * w = (ggml_v1_fp16_t *) params->wdata;
            // Reset to serve as the write position. Rows are packed with i11 running fastest, then
            // i12, then i13, the order COMPUTE relies on to find them.
            id = 0;
            for (int i13 = 0; i13 < ne13; ++i13) {
                for (int i12 = 0; i12 < ne12; ++i12) {
                    for (int i11 = 0; i11 < ne11; ++i11) {
                        for (int i10 = 0; i10 < ne10; ++i10) {
                            w[id++] = ggml_v1_fp32_to_fp16(*(const float *) ((const char *) src1->data + i10*src1->nb[0] +
                                                                             i11*src1->nb[1] + i12*src1->nb[2] +
                                                                             i13*src1->nb[3]));
                        }
                    }
                }
            }
        } else if (path == V1_PATH_Q4_0 || path == V1_PATH_Q4_1) {
            // Computed from ne10 here and from ne00 in COMPUTE; the two lengths must agree, or the
            // rows would be looked up at the wrong offsets.
            const size_t row_size = ggml_v1_row_bytes(path, ne10);
            char * w = (char *) params->wdata;
            size_t r = 0;
            for (int i13 = 0; i13 < ne13; ++i13) {
                for (int i12 = 0; i12 < ne12; ++i12) {
                    for (int i11 = 0; i11 < ne11; ++i11) {
                        // The quantizer takes a whole row through one pointer, so src1's values
                        // must be packed within a row. The F16 loop above follows nb[0] and has no
                        // such need.
                        const float * x = (const float *) ((const char *) src1->data + i11*src1->nb[1] + i12*src1->nb[2] +
                                                           i13*src1->nb[3]);
                        if (path == V1_PATH_Q4_0) {
                            ggml_v1_quantize_row_q4_0(x, w + r*row_size, ne10);
                        } else {
                            ggml_v1_quantize_row_q4_1(x, w + r*row_size, ne10);
                        }
                        ++r;
                    }
                }
            }
        }
        // F32 gets here with nothing done: its src1 rows are used where they lie, without the work
        // buffer.
        return;
    }
    if (params->type == GGML_V1_TASK_FINALIZE) {
        return;
    }

    // Rows of src0 are counted across all planes and split in rounded-up blocks, so the tasks stay
    // busy even when single planes have few rows.
    const int nr  = ne01*ne02*ne03;
    const int dr  = (nr + params->nth - 1)/params->nth;
    const int ir0 = dr*params->ith;
    const int ir1 = ir0 + dr < nr ? ir0 + dr : nr;
    const size_t row_size = ggml_v1_row_bytes(path, ne00);

    for (int ir = ir0; ir < ir1; ++ir) {
        // Splits the running row number back into indices: with ne01 = 4 and ne02 = 2, row 13
        // gives i03 = 1, i02 = 1 and i01 = 1.
        const int i03 = ir/(ne02*ne01);
        const int i02 = (ir - i03*ne02*ne01)/ne01;
        const int i01 = ir - i03*ne02*ne01 - i02*ne01;

        const char * x = (const char *) src0->data + i01*src0->nb[1] + i02*src0->nb[2] + i03*src0->nb[3];
        for (int i11 = 0; i11 < ne11; ++i11) {
            // Row i01 of src0 fills column i01 of the result, one element in each of ne11 rows.
            // Tasks own different rows of src0, so they never write the same element and need no
            // private areas.
            float * d = (float *) ((char *) dst->data + i01*dst->nb[0] + i11*dst->nb[1] + i02*dst->nb[2] + i03*dst->nb[3]);
            // Matches the order in which INIT stored the rows: with ne11 = 3, i02 = 1, i03 = 0 and
            // i11 = 2, it is row 5.
            const size_t row = (size_t) i02*ne11 + (size_t) i03*ne12*ne11 + i11;
            const char * y = (const char *) params->wdata + row*row_size;
            switch (path) {
                case V1_PATH_F32:
                    *d = ggml_v1_vec_dot_f32(ne00, (const float *) x,
                                             (const float *) ((const char *) src1->data + i11*src1->nb[1] +
                                                              i02*src1->nb[2] + i03*src1->nb[3]));
                    break;
                case V1_PATH_F16:
                    *d = ggml_v1_vec_dot_f16(ne00, (const ggml_v1_fp16_t *) x, (const ggml_v1_fp16_t *) y);
                    break;
                case V1_PATH_Q4_0:
                    *d = ggml_v1_vec_dot_q4_0(ne00, x, y);
                    break;
                case V1_PATH_Q4_1:
                    *d = ggml_v1_vec_dot_q4_1(ne00, x, y);
                    break;
            }
        }
    }
}

// Must be called for INIT, COMPUTE and FINALIZE in that order, with the same wdata and nth, since
// each phase builds on what the previous one left in the work buffer. The path depends only on
// src0's type and strides, so all phases and tasks choose alike.
void ggml_v1_compute_forward_mul_mat(const struct ggml_v1_compute_params * params, const struct ggml_v1_tensor * src0,
                                     const struct ggml_v1_tensor * src1, struct ggml_v1_tensor * dst) {
    enum v1_path path;
    switch (src0->type) {
        case GGML_V1_TYPE_F32:  path = V1_PATH_F32;  break;
        case GGML_V1_TYPE_F16:  path = V1_PATH_F16;  break;
        case GGML_V1_TYPE_Q4_0: path = V1_PATH_Q4_0; break;
        case GGML_V1_TYPE_Q4_1: path = V1_PATH_Q4_1; break;
        default:
            GGML_V1_ASSERT(false);
            return;
    }
    if (path != V1_PATH_F32) {
        ggml_v1_mul_mat_checks(path, src0, src1, dst);
    }
    // A packed F32 matrix with rows of 10 values has strides 4 and 40, and its transpose has 40
    // and 4, so the comparison tells them apart. Equal strides take the row path.
    if (src0->nb[1] < src0->nb[0]) {
        ggml_v1_mul_mat_transposed(path, params, src0, src1, dst);
    } else {
        ggml_v1_mul_mat_rows(path, params, src0, src1, dst);
    }
}
