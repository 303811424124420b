// Copies with type conversion (DUP, CPY, CONT): the elements of src0 in the
// row-major order of its extents go to dst, converted to dst's type. Each task
// takes the same block of rows of every plane of src0 and writes only the
// destination elements of those rows.

#include "ggml_v2-compute.h"
#include "ggml_v2-quants-simd.h"

#include <string.h>

// Copies a tensor by the cheapest route its layout and types allow. ggml_v2_compute_forward_dup
// sends contiguous tensors of one type here, where each task copies one run of bytes, split by
// storage unit and not by row. Other F16 and F32 sources go to ggml_v2_dup_convert, which tries
// whole-row copies, then rows written at computed offsets of a contiguous dst, and last an
// element-by-element walk over a dst of any strides. Only the COMPUTE phase does work, and tasks
// write separate parts of dst, so they need no order.
void ggml_v2_compute_forward_dup_same_cont(const struct ggml_v2_compute_params * params,
                                           const struct ggml_v2_tensor * src0, struct ggml_v2_tensor * dst) {
    GGML_V2_ASSERT(ggml_v2_nelements(dst) == ggml_v2_nelements(src0));
    GGML_V2_ASSERT(ggml_v2_is_contiguous(dst) && ggml_v2_is_contiguous(src0));
    GGML_V2_ASSERT(src0->type == dst->type);
    if (params->type != GGML_V2_TASK_COMPUTE) {
        return;
    }
    const size_t unit = GGML_V2_TYPE_SIZE[src0->type];
    // Counts storage units: single elements, or blocks for a block type, where nb[0] is the size
    // of one block. With blocks of 32, 64 elements make 2 units, so a task boundary cannot fall
    // inside a block.
    const int64_t n = ggml_v2_nelements(src0)/GGML_V2_BLCK_SIZE[src0->type];
    int64_t ie0, ie1;
    ggml_v2_block_rows(n, params->ith, params->nth, &ie0, &ie1);
    // With more tasks than units some shares are empty, and those tasks copy nothing.
    if (ie0 < ie1) {
        memcpy((char *) dst->data + ie0*dst->nb[0], (const char *) src0->data + ie0*src0->nb[0], (ie1 - ie0)*unit);
    }
}

namespace {

// Packed conversions of one row.
void ggml_v2_f16_to_f32_row(const ggml_v2_fp16_t * x, float * y, int64_t n) {
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        simd_store(y + i, simd_load_f16((const ggml_fp16_t *) x + i));
    }
    for (; i < n; i++) {
        y[i] = GGML_V2_FP16_TO_FP32(x[i]);
    }
}

void ggml_v2_f32_to_f16_row(const float * x, ggml_v2_fp16_t * y, int64_t n) {
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        simd_store_f16((ggml_fp16_t *) y + i, simd_load(x + i));
    }
    for (; i < n; i++) {
        y[i] = GGML_V2_FP32_TO_FP16(x[i]);
    }
}

// One element of type from to type to (F32 or F16 each); false for any other
// destination type.
bool ggml_v2_convert_element(enum ggml_v2_type from, const char * x, enum ggml_v2_type to, char * y) {
    // A type other than F16 is read as a float, so callers may pass only F16 or F32 as the source;
    // the switch in ggml_v2_compute_forward_dup sees to that.
    float v = from == GGML_V2_TYPE_F16 ? GGML_V2_FP16_TO_FP32(*(const ggml_v2_fp16_t *) x) : *(const float *) x;
    if (to == GGML_V2_TYPE_F32) {
        if (from == GGML_V2_TYPE_F32) {
            memcpy(y, x, sizeof(float)); // the bits as they are
        } else {
            *(float *) y = v;
        }
        return true;
    }
    if (to == GGML_V2_TYPE_F16) {
        if (from == GGML_V2_TYPE_F16) {
            memcpy(y, x, sizeof(ggml_v2_fp16_t));
        } else {
            *(ggml_v2_fp16_t *) y = GGML_V2_FP32_TO_FP16(v);
        }
        return true;
    }
    // Nothing has been written to y here. The callers below drop the result because they check the
    // destination type before their loops.
    return false;
}

// The converting copy from an F16 or F32 source.
void ggml_v2_dup_convert(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0,
                         struct ggml_v2_tensor * dst) {
    // Only the element counts must agree, not the shapes, so a copy may reshape: 6 x 4 into 8 x 3
    // is allowed.
    GGML_V2_ASSERT(ggml_v2_nelements(dst) == ggml_v2_nelements(src0));
    if (params->type != GGML_V2_TASK_COMPUTE) {
        return;
    }

    const enum ggml_v2_type ts = src0->type;
    const enum ggml_v2_type td = dst->type;

    const int64_t ne00 = src0->ne[0];
    const int64_t ne01 = src0->ne[1];
    const int64_t ne02 = src0->ne[2];
    const int64_t ne03 = src0->ne[3];
    const size_t nb00 = src0->nb[0];
    const int64_t ne0 = dst->ne[0];
    const int64_t ne1 = dst->ne[1];
    const int64_t ne2 = dst->ne[2];
    const int64_t ne3 = dst->ne[3];
    const size_t nb0 = dst->nb[0];
    const size_t nb1 = dst->nb[1];
    const size_t nb2 = dst->nb[2];
    const size_t nb3 = dst->nb[3];

    // Splits the rows within a plane, not all rows of the tensor, so the loops below run over
    // every plane with the same ir0 and ir1.
    int64_t ir0, ir1;
    ggml_v2_block_rows(ne01, params->ith, params->nth, &ir0, &ir1);

    // rows of one type and one length, packed on both sides, at the same row
    // indices on both sides: whole-row copies
    if (ts == td && ne00 == ne0 && ne01 == ne1 && ne02 == ne2 && ne03 == ne3 && nb00 == GGML_V2_TYPE_SIZE[ts] &&
        nb0 == GGML_V2_TYPE_SIZE[td]) {
        // Equal types need no conversion, so the bytes are copied as they stand. Only the elements
        // within a row must be packed; the rows themselves may lie apart on either side.
        const size_t rs = ne00*nb00;
        for (int64_t i03 = 0; i03 < ne03; i03++) {
            for (int64_t i02 = 0; i02 < ne02; i02++) {
                for (int64_t i01 = ir0; i01 < ir1; i01++) {
                    memcpy(ggml_v2_row_4d(dst, i01, i02, i03), ggml_v2_row_4d(src0, i01, i02, i03), rs);
                }
            }
        }
        return;
    }

    const size_t es = GGML_V2_TYPE_SIZE[ts];

    if (ggml_v2_is_contiguous(dst)) {
        const bool quantized = ggml_v2_is_quantized(td);
        ggml_v2_quantize_row_q_t quantize_row_q = NULL;
        if (quantized) {
            // Picked once per call, since the destination type is the same for all rows.
            quantize_row_q = ggml_v2_select_quantize_fns(td).quantize_row_q;
            GGML_V2_REQUIRE_ROW_FN(quantize_row_q, "quantize_row_q", td);
        }
        // a destination row is ne00 elements (or their blocks)
        const size_t drs = quantized ? nb0*(ne00/GGML_V2_BLCK_SIZE[td]) : ne00*GGML_V2_TYPE_SIZE[td];
        // The task's own float row, with a gap of 16 floats before the next task's. It may be NULL
        // or lie beyond the buffer, as only the path from F16 to a block type uses it and checks
        // it first.
        float * stretch = params->wdata ? (float *) params->wdata + (ne00 + 16)*params->ith : NULL;

        if (nb00 == es) {
            if (td != GGML_V2_TYPE_F32 && td != GGML_V2_TYPE_F16 && !quantized) {
                GGML_V2_ASSERT(false);
            }
            // A task without rows skips the check, because its stretch is never touched and need
            // not fit.
            if (quantized && ts == GGML_V2_TYPE_F16 && ir0 < ir1) {
                // the plan sizes the stretches by dst's row length, which a
                // reshaping copy may make shorter than src0's rows
                GGML_V2_ASSERT(stretch != NULL && ((ne00 + 16)*params->ith + ne00)*sizeof(float) <= params->wsize);
            }
            for (int64_t i03 = 0; i03 < ne03; i03++) {
                for (int64_t i02 = 0; i02 < ne02; i02++) {
                    for (int64_t i01 = ir0; i01 < ir1; i01++) {
                        const char * x = ggml_v2_row_4d(src0, i01, i02, i03);
                        // A contiguous dst makes the position depend only on how many source rows
                        // come before. With ne02 = 2 and ne01 = 4, row i03 = 1, i02 = 0, i01 = 3
                        // is number (2 + 0)*4 + 3 = 11 and starts at 11*drs, even where dst has
                        // other row lengths.
                        char * y = (char *) dst->data + ((i03*ne02 + i02)*ne01 + i01)*drs;
                        // The order of the tests carries the source type: once equal types are
                        // handled, an F32 destination implies an F16 source and an F16 destination
                        // an F32 source. What remains is a block type, from either source.
                        if (td == ts) {
                            memcpy(y, x, ne00*es);
                        } else if (td == GGML_V2_TYPE_F32) {
                            ggml_v2_f16_to_f32_row((const ggml_v2_fp16_t *) x, (float *) y, ne00);
                        } else if (td == GGML_V2_TYPE_F16) {
                            ggml_v2_f32_to_f16_row((const float *) x, (ggml_v2_fp16_t *) y, ne00);
                        } else if (ts == GGML_V2_TYPE_F32) {
                            quantize_row_q((const float *) x, y, (int) ne00);
                        } else {
                            // The quantizer takes floats, so halves are widened into the stretch
                            // first.
                            ggml_v2_f16_to_f32_row((const ggml_v2_fp16_t *) x, stretch, ne00);
                            quantize_row_q(stretch, y, (int) ne00);
                        }
                    }
                }
            }
            return;
        }

        // strided source elements into packed F32 or F16 rows
        if (td != GGML_V2_TYPE_F32 && td != GGML_V2_TYPE_F16) {
            GGML_V2_ASSERT(false);
        }
        const size_t eds = GGML_V2_TYPE_SIZE[td];
        for (int64_t i03 = 0; i03 < ne03; i03++) {
            for (int64_t i02 = 0; i02 < ne02; i02++) {
                for (int64_t i01 = ir0; i01 < ir1; i01++) {
                    const char * x = ggml_v2_row_4d(src0, i01, i02, i03);
                    char * y = (char *) dst->data + ((i03*ne02 + i02)*ne01 + i01)*drs;
                    for (int64_t i00 = 0; i00 < ne00; i00++) {
                        ggml_v2_convert_element(ts, x + i00*nb00, td, y + i00*eds);
                    }
                }
            }
        }
        return;
    }

    // any destination layout: walk the destination position in row-major order
    if (td != GGML_V2_TYPE_F32 && td != GGML_V2_TYPE_F16) {
        GGML_V2_ASSERT(false);
    }
    // The destination position, kept across all planes. Each plane must move it by exactly
    // ne00*ne01 elements, counting the rows of other tasks, or later planes would land in the
    // wrong place.
    int64_t i10 = 0, i11 = 0, i12 = 0, i13 = 0;
    auto advance = [&](int64_t k) {
        // k elements forward, carrying through the extents
        i10 += k;
        // Division handles jumps over many rows at once: with ne0 = 4 and ne1 = 3, 10 elements
        // from the start give i10 = 10 % 4 = 2 and i11 = 10/4 = 2. The outermost index wraps, so
        // the step after the last element returns to the start instead of leaving dst.
        if (i10 >= ne0) {
            int64_t carry = i10/ne0;
            i10 %= ne0;
            i11 += carry;
            if (i11 >= ne1) {
                carry = i11/ne1;
                i11 %= ne1;
                i12 += carry;
                if (i12 >= ne2) {
                    carry = i12/ne2;
                    i12 %= ne2;
                    i13 = (i13 + carry) % ne3;
                }
            }
        }
    };
    for (int64_t i03 = 0; i03 < ne03; i03++) {
        for (int64_t i02 = 0; i02 < ne02; i02++) {
            // Skips the rows of this plane that belong to earlier tasks.
            advance(ne00*ir0);
            for (int64_t i01 = ir0; i01 < ir1; i01++) {
                const char * x = ggml_v2_row_4d(src0, i01, i02, i03);
                for (int64_t i00 = 0; i00 < ne00; i00++) {
                    char * y = (char *) dst->data + i10*nb0 + i11*nb1 + i12*nb2 + i13*nb3;
                    ggml_v2_convert_element(ts, x + i00*nb00, td, y);
                    // The common step is a plain increment; at the end of a destination row,
                    // advance(0) only resolves the carry.
                    if (++i10 == ne0) {
                        advance(0);
                    }
                }
            }
            // Skips the rows of later tasks, which completes the ne00*ne01 elements of the plane.
            advance(ne00*(ne01 - ir1));
        }
    }
}

} // namespace

void ggml_v2_compute_forward_dup(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0,
                                 struct ggml_v2_tensor * dst) {
    // Tested first because it is the only route for sources other than F16 and F32: a block-type
    // source can be copied only when both sides are contiguous and of its type.
    if (ggml_v2_is_contiguous(src0) && ggml_v2_is_contiguous(dst) && src0->type == dst->type) {
        ggml_v2_compute_forward_dup_same_cont(params, src0, dst);
        return;
    }
    switch (src0->type) {
        case GGML_V2_TYPE_F16:
        case GGML_V2_TYPE_F32:
            ggml_v2_dup_convert(params, src0, dst);
            break;
        default:
            GGML_V2_ASSERT(false);
            break;
    }
}
