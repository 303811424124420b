// Addition of two tensors of one shape (ADD) and of a scalar (ADD1), in the
// type of the first source: f32, f16 (sums in single precision, rounded to
// half), and block rows, which are decoded, added to and encoded again with
// the row functions of the layout in force. Each task takes a block of rows;
// block rows go through the task's own stretch of the work buffer, so dst may
// be src0 itself.

#include "ggml_v2-compute.h"
#include "ggml_v2-quants-simd.h"

namespace {

// Both entry points take the same path: they assert the shapes, return unless the phase is
// COMPUTE, then switch on the type of src0. ggml_v2_add_rows treats the rows of the three outer
// extents as one flat range and gets the task's share of it; ggml_v2_for_rows turns each flat
// number back into indices and calls a lambda that adds one row. F32 and F16 rows are summed
// straight into dst, while block rows pass through ggml_v2_add_q_rows and a float buffer of the
// task's own. Tasks write different rows, so they need no order among themselves.
struct add_rows {
    int64_t ir0, ir1;
    int64_t ne00, ne01, ne02;
};

// The extents come from src0 alone. They hold for dst, and for a src1 that is not a scalar, only
// because the entry points assert equal shapes first.
add_rows ggml_v2_add_rows(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0) {
    add_rows r;
    r.ne00 = src0->ne[0];
    r.ne01 = src0->ne[1];
    r.ne02 = src0->ne[2];
    ggml_v2_block_rows(r.ne01*r.ne02*src0->ne[3], params->ith, params->nth, &r.ir0, &r.ir1);
    return r;
}

// f(i1, i2, i3) for each own row
template <class F>
void ggml_v2_for_rows(const add_rows & r, F f) {
    // i1 runs fastest. With ne01 = 3 and ne02 = 2, ir = 10 gives i3 = 10/6 = 1, i2 = (10 - 6)/3 =
    // 1 and i1 = 10 - 6 - 3 = 1. An empty range skips the body, so a zero extent is not divided
    // by.
    for (int64_t ir = r.ir0; ir < r.ir1; ir++) {
        const int64_t i3 = ir/(r.ne02*r.ne01);
        const int64_t i2 = (ir - i3*r.ne02*r.ne01)/r.ne01;
        const int64_t i1 = ir - i3*r.ne02*r.ne01 - i2*r.ne01;
        f(i1, i2, i3);
    }
}

// Adds packed floats, eight at a time and then singly: n = 19 takes groups at 0 and 8, then
// elements 16 to 18. Each group is loaded before it is stored, so d may equal x, which
// ggml_v2_add_q_rows relies on; a d that overlaps x at an offset could read sums already written.
void ggml_v2_add_f32_row(const float * x, const float * y, float * d, int64_t n) {
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        simd_store(d + i, simd_add(simd_load(x + i), simd_load(y + i)));
    }
    for (; i < n; i++) {
        d[i] = x[i] + y[i];
    }
}

void ggml_v2_add_f16_rows(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0,
                          const struct ggml_v2_tensor * src1, struct ggml_v2_tensor * dst) {
    const size_t nb0  = dst->nb[0];
    const size_t nb00 = src0->nb[0];
    const size_t nb10 = src1->nb[0];
    // Decides for the whole call how src1 is read: as halves that are widened, or as floats taken
    // directly. src0 and dst are halves in both cases.
    const bool half = src1->type == GGML_V2_TYPE_F16;
    GGML_V2_ASSERT(src0->type == GGML_V2_TYPE_F16);
    if (half) {
        GGML_V2_ASSERT(src1->type == GGML_V2_TYPE_F16);
    } else {
        GGML_V2_ASSERT(src1->type == GGML_V2_TYPE_F32);
    }
    GGML_V2_ASSERT(dst->type == GGML_V2_TYPE_F16);
    GGML_V2_ASSERT(nb0 == sizeof(ggml_v2_fp16_t));
    GGML_V2_ASSERT(nb00 == sizeof(ggml_v2_fp16_t));
    // The row loop indexes src1 as an array, so its elements must be packed in their own size.
    // Only the F32 path of ADD accepts a strided src1.
    if (nb10 != (half ? sizeof(ggml_v2_fp16_t) : sizeof(float))) {
        GGML_V2_ASSERT(false);
    }
    const add_rows r = ggml_v2_add_rows(params, src0);
    ggml_v2_for_rows(r, [&](int64_t i1, int64_t i2, int64_t i3) {
        const ggml_fp16_t * x = (const ggml_fp16_t *) ggml_v2_row_4d(src0, i1, i2, i3);
        ggml_fp16_t * d = (ggml_fp16_t *) ggml_v2_row_4d(dst, i1, i2, i3);
        // Kept as bytes because the element type depends on half. Each use casts before adding i,
        // so that i counts elements and not bytes.
        const char * y = ggml_v2_row_4d(src1, i1, i2, i3);
        int64_t i = 0;
        for (; i + 8 <= r.ne00; i += 8) {
            const simd_f32x8 b = half ? simd_load_f16((const ggml_fp16_t *) y + i) : simd_load((const float *) y + i);
            simd_store_f16(d + i, simd_add(simd_load_f16(x + i), b));
        }
        for (; i < r.ne00; i++) {
            const float b = half ? GGML_V2_FP16_TO_FP32(((const ggml_v2_fp16_t *) y)[i]) : ((const float *) y)[i];
            d[i] = GGML_V2_FP32_TO_FP16(GGML_V2_FP16_TO_FP32(x[i]) + b);
        }
    });
}

} // namespace

// Block rows: decode into the task's stretch, add, encode into dst.
static void ggml_v2_add_q_rows(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0,
                               const struct ggml_v2_tensor * src1, struct ggml_v2_tensor * dst, bool scalar) {
    const enum ggml_v2_type type = src0->type;
    const size_t nb00 = src0->nb[0];
    const size_t nb10 = src1->nb[0];
    const size_t nb0 = dst->nb[0];
    const size_t nb1 = dst->nb[1];
    const size_t nb2 = dst->nb[2];
    const size_t nb3 = dst->nb[3];
    // For a block type nb[0] is the size of one block, so this asks for the blocks of a row to be
    // packed, as the row functions take a whole row at once.
    GGML_V2_ASSERT(nb00 == GGML_V2_TYPE_SIZE[type]);
    if (!scalar) {
        GGML_V2_ASSERT(nb10 == sizeof(float));
    }
    // Ascending strides rule out a transposed or permuted dst, whose rows could not take an
    // encoded row as one run.
    GGML_V2_ASSERT(nb0 <= nb1);
    GGML_V2_ASSERT(nb1 <= nb2);
    GGML_V2_ASSERT(nb2 <= nb3);
    GGML_V2_ASSERT(ggml_v2_is_quantized(src0->type));
    GGML_V2_ASSERT(dst->type == src0->type);
    GGML_V2_ASSERT(src1->type == GGML_V2_TYPE_F32);

    const ggml_v2_quantize_fns_t fns = ggml_v2_select_quantize_fns(type);
    // Every row is both decoded and encoded, so a type needs both functions before any row is
    // touched.
    GGML_V2_REQUIRE_ROW_FN(fns.dequantize_row_q, "dequantize_row_q", type);
    GGML_V2_REQUIRE_ROW_FN(fns.quantize_row_q, "quantize_row_q", type);

    const add_rows r = ggml_v2_add_rows(params, src0);
    // Each stretch is ne00 floats followed by a gap of 16, which keeps neighbouring tasks 64 bytes
    // apart. With ne00 = 32, task 2 starts at float 48*2 = 96 and ends at 128, so wsize must be at
    // least 512 bytes. The last task needs no gap after it, hence the bound without the final 16.
    GGML_V2_ASSERT(params->wdata != NULL && ((r.ne00 + 16)*params->ith + r.ne00)*sizeof(float) <= params->wsize);
    float * stretch = (float *) params->wdata + (r.ne00 + 16)*params->ith;
    // Matters only when scalar is set; the F32 assertion above is what allows reading it as a
    // float.
    const float v = *(const float *) src1->data;
    ggml_v2_for_rows(r, [&](int64_t i1, int64_t i2, int64_t i3) {
        // The whole row is decoded before any of it is encoded, so writing dst over the same row
        // of src0 loses no input.
        fns.dequantize_row_q(ggml_v2_row_4d(src0, i1, i2, i3), stretch, (int) r.ne00);
        if (scalar) {
            for (int64_t i = 0; i < r.ne00; i++) {
                stretch[i] += v;
            }
        } else {
            ggml_v2_add_f32_row(stretch, (const float *) ggml_v2_row_4d(src1, i1, i2, i3), stretch, r.ne00);
        }
        // Encoding rounds again, so the stored row is the sum only to the precision of the block
        // type.
        fns.quantize_row_q(stretch, ggml_v2_row_4d(dst, i1, i2, i3), (int) r.ne00);
    });
}

void ggml_v2_compute_forward_add(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0,
                                 const struct ggml_v2_tensor * src1, struct ggml_v2_tensor * dst) {
    // Stands before the phase test, so a shape mismatch is caught in every phase, not just in
    // COMPUTE. There is no broadcasting: all three shapes must agree.
    GGML_V2_ASSERT(ggml_v2_are_same_shape(src0, src1) && ggml_v2_are_same_shape(src0, dst));
    if (params->type != GGML_V2_TASK_COMPUTE) {
        return;
    }
    switch (src0->type) {
        case GGML_V2_TYPE_F32: {
            const size_t nb0  = dst->nb[0];
            const size_t nb00 = src0->nb[0];
            const size_t nb10 = src1->nb[0];
            GGML_V2_ASSERT(nb0 == sizeof(float));
            GGML_V2_ASSERT(nb00 == sizeof(float));
            const add_rows r = ggml_v2_add_rows(params, src0);
            ggml_v2_for_rows(r, [&](int64_t i1, int64_t i2, int64_t i3) {
                const float * x = (const float *) ggml_v2_row_4d(src0, i1, i2, i3);
                const char * y = ggml_v2_row_4d(src1, i1, i2, i3);
                float * d = (float *) ggml_v2_row_4d(dst, i1, i2, i3);
                // A src1 whose elements are not adjacent, such as a transposed one, cannot use the
                // SIMD row and is stepped by nb10 bytes instead. src0 and dst have to be packed
                // either way.
                if (nb10 == sizeof(float)) {
                    ggml_v2_add_f32_row(x, (const float *) y, d, r.ne00);
                } else {
                    for (int64_t i = 0; i < r.ne00; i++) {
                        d[i] = x[i] + *(const float *) (y + i*nb10);
                    }
                }
            });
        } break;
        case GGML_V2_TYPE_F16:
            if (src1->type == GGML_V2_TYPE_F16 || src1->type == GGML_V2_TYPE_F32) {
                ggml_v2_add_f16_rows(params, src0, src1, dst);
            } else {
                GGML_V2_ASSERT(false);
            }
            break;
        // This list and the one in ADD1 differ: Q4_2 and Q4_3 are accepted only here, Q8_1 only
        // there. A new block type has to be added to each switch that should take it.
        case GGML_V2_TYPE_Q4_0:
        case GGML_V2_TYPE_Q4_1:
        case GGML_V2_TYPE_Q4_2:
        case GGML_V2_TYPE_Q4_3:
        case GGML_V2_TYPE_Q5_0:
        case GGML_V2_TYPE_Q5_1:
        case GGML_V2_TYPE_Q8_0:
            ggml_v2_add_q_rows(params, src0, src1, dst, false);
            break;
        default:
            GGML_V2_ASSERT(false);
            break;
    }
}

void ggml_v2_compute_forward_add1(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0,
                                  const struct ggml_v2_tensor * src1, struct ggml_v2_tensor * dst) {
    GGML_V2_ASSERT(ggml_v2_are_same_shape(src0, dst));
    // src1 has a single element, which is why its shape is not compared with src0 and why only its
    // data pointer is used, without strides.
    GGML_V2_ASSERT(ggml_v2_is_scalar(src1));
    if (params->type != GGML_V2_TASK_COMPUTE) {
        return;
    }
    switch (src0->type) {
        case GGML_V2_TYPE_F32: {
            const size_t nb0  = dst->nb[0];
            const size_t nb00 = src0->nb[0];
            GGML_V2_ASSERT(nb0 == sizeof(float));
            GGML_V2_ASSERT(nb00 == sizeof(float));
            const float v = *(const float *) src1->data;
            const add_rows r = ggml_v2_add_rows(params, src0);
            ggml_v2_for_rows(r, [&](int64_t i1, int64_t i2, int64_t i3) {
                const float * x = (const float *) ggml_v2_row_4d(src0, i1, i2, i3);
                float * d = (float *) ggml_v2_row_4d(dst, i1, i2, i3);
                for (int64_t i = 0; i < r.ne00; i++) {
                    d[i] = v + x[i];
                }
            });
        } break;
        case GGML_V2_TYPE_F16: {
            if (src1->type != GGML_V2_TYPE_F16 && src1->type != GGML_V2_TYPE_F32) {
                GGML_V2_ASSERT(false);
            }
            GGML_V2_ASSERT(src0->type == GGML_V2_TYPE_F16);
            // the scalar's own check, as the variant of its type states it
            if (src1->type == GGML_V2_TYPE_F16) {
                GGML_V2_ASSERT(src1->type == GGML_V2_TYPE_F16);
            } else {
                GGML_V2_ASSERT(src1->type == GGML_V2_TYPE_F32);
            }
            const size_t nb0  = dst->nb[0];
            const size_t nb00 = src0->nb[0];
            GGML_V2_ASSERT(dst->type == GGML_V2_TYPE_F16);
            GGML_V2_ASSERT(nb0 == sizeof(ggml_v2_fp16_t));
            GGML_V2_ASSERT(nb00 == sizeof(ggml_v2_fp16_t));
            // The scalar is widened once, before the rows, so that the loop adds two floats
            // whichever type it came in.
            const float v = src1->type == GGML_V2_TYPE_F16 ? GGML_V2_FP16_TO_FP32(*(const ggml_v2_fp16_t *) src1->data)
                                                           : *(const float *) src1->data;
            const add_rows r = ggml_v2_add_rows(params, src0);
            ggml_v2_for_rows(r, [&](int64_t i1, int64_t i2, int64_t i3) {
                const ggml_v2_fp16_t * x = (const ggml_v2_fp16_t *) ggml_v2_row_4d(src0, i1, i2, i3);
                ggml_v2_fp16_t * d = (ggml_v2_fp16_t *) ggml_v2_row_4d(dst, i1, i2, i3);
                for (int64_t i = 0; i < r.ne00; i++) {
                    // Rounding happens after the addition, so small addends can vanish: 2048 + 0.5
                    // is 2048.5 in single precision, but halves are 2 apart from 2048 on, and 2048
                    // is stored.
                    d[i] = GGML_V2_FP32_TO_FP16(v + GGML_V2_FP16_TO_FP32(x[i]));
                }
            });
        } break;
        // For these types the scalar must be F32, as ggml_v2_add_q_rows asserts; a half scalar is
        // accepted only with an F16 src0.
        case GGML_V2_TYPE_Q4_0:
        case GGML_V2_TYPE_Q4_1:
        case GGML_V2_TYPE_Q5_0:
        case GGML_V2_TYPE_Q5_1:
        case GGML_V2_TYPE_Q8_0:
        case GGML_V2_TYPE_Q8_1:
            ggml_v2_add_q_rows(params, src0, src1, dst, true);
            break;
        default:
            GGML_V2_ASSERT(false);
            break;
    }
}
