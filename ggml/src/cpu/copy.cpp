// DUP, CPY and CONT: the k-th element of src0 in row-major order becomes the
// k-th element of dst, converting the type on the way, whatever either layout.

#include "cpu/cpu-impl.h"
#include "cpu/vec.h"

#include <string.h>

// Position of the next dst unit when dst is not contiguous, carried in
// row-major order.
struct ggml_dst_cursor {
    // The i fields are the position of the next unit and the ne fields the extents at which each
    // one carries. i0 and ne0 count units, which are whole blocks for block types, so ne0 can be
    // smaller than dst->ne[0].
    int64_t i0, i1, i2, i3;
    int64_t ne0, ne1, ne2, ne3;
};

// ne0 is passed in because the caller knows how many units a dst row holds; the other extents come
// straight from dst. All four must be above zero, since the carries compare for equality after an
// increment and the skip loop subtracts ne0.
static inline void ggml_cursor_init(struct ggml_dst_cursor * c, const struct ggml_tensor * dst, int64_t ne0) {
    c->i0 = c->i1 = c->i2 = c->i3 = 0;
    c->ne0 = ne0;
    c->ne1 = dst->ne[1];
    c->ne2 = dst->ne[2];
    c->ne3 = dst->ne[3];
}

// Works like an odometer: with ne0 = 3, the step after (2, 0, 0, 0) is (0, 1, 0, 0). Stepping past
// the last unit of dst wraps to all zeros, so the cursor never points beyond the tensor.
static inline void ggml_cursor_step(struct ggml_dst_cursor * c) {
    if (++c->i0 == c->ne0) {
        c->i0 = 0;
        if (++c->i1 == c->ne1) {
            c->i1 = 0;
            if (++c->i2 == c->ne2) {
                c->i2 = 0;
                if (++c->i3 == c->ne3) {
                    c->i3 = 0;
                }
            }
        }
    }
}

// Skips k units; whole dst rows are skipped at once.
static inline void ggml_cursor_skip(struct ggml_dst_cursor * c, int64_t k) {
    // Leaves the same position as k single steps. With ne0 = 4 and i0 = 1, skipping 6 gives 7, one
    // row is taken off, and the cursor ends at i0 = 3 in the next row. A skip of 0 changes
    // nothing.
    c->i0 += k;
    while (c->i0 >= c->ne0) {
        c->i0 -= c->ne0;
        if (++c->i1 == c->ne1) {
            c->i1 = 0;
            if (++c->i2 == c->ne2) {
                c->i2 = 0;
                if (++c->i3 == c->ne3) {
                    c->i3 = 0;
                }
            }
        }
    }
}

static inline char * ggml_cursor_ptr(const struct ggml_dst_cursor * c, const struct ggml_tensor * dst) {
    // The address is rebuilt from all four strides, so permuted or padded layouts need no special
    // case.
    return (char *) dst->data + c->i0*dst->nb[0] + c->i1*dst->nb[1] + c->i2*dst->nb[2] + c->i3*dst->nb[3];
}

// One unit of ts bytes; the common element sizes avoid a library call per element.
static inline void ggml_copy_unit(char * dst, const char * src, size_t ts) {
    // Going through a local with a fixed-size memcpy lets the compiler emit a plain load and
    // store, without assuming that either pointer is aligned for the integer type.
    switch (ts) {
        case 2: { uint16_t v; memcpy(&v, src, 2); memcpy(dst, &v, 2); } break;
        case 4: { uint32_t v; memcpy(&v, src, 4); memcpy(dst, &v, 4); } break;
        default: memcpy(dst, src, ts); break;
    }
}

// Uses the strides of src0, so it also finds the row start in a permuted tensor; the values in
// that row are then nb[0] bytes apart, not necessarily adjacent.
static inline const char * ggml_src_row(const struct ggml_tensor * src0, int64_t i01, int64_t i02, int64_t i03) {
    return (const char *) src0->data + i01*src0->nb[1] + i02*src0->nb[2] + i03*src0->nb[3];
}

// Rows [ir0, ir1) of every src0 plane into a contiguous dst whose rows are rs
// bytes: row(src_row, dst_row) writes one of them.
template <typename RowFn>
static inline void ggml_dup_rows_to_cont(const struct ggml_tensor * src0, struct ggml_tensor * dst, int ir0, int ir1,
                                         size_t rs, RowFn row) {
    const int64_t ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    char * dst_ptr = (char *) dst->data;
    // Running byte offset into dst. Each thread carries it over the complete index range,
    // including rows it does not write, so no thread depends on another's progress.
    size_t id = 0;
    for (int64_t i03 = 0; i03 < ne03; i03++) {
        for (int64_t i02 = 0; i02 < ne02; i02++) {
            // Steps over the rows that lower-numbered threads write in this plane.
            id += rs*ir0;
            for (int64_t i01 = ir0; i01 < ir1; i01++) {
                row(ggml_src_row(src0, i01, i02, i03), dst_ptr + id);
                id += rs;
            }
            // Steps over the remaining rows of the plane, so id has advanced by exactly rs*ne01.
            // With ne01 = 10, rows [4, 8) and rs = 16 it goes 64, 128, 160, which is where the
            // next plane starts.
            id += rs*(ne01 - ir1);
        }
    }
}

// Rows [ir0, ir1) of every src0 plane, nu00 units of nb00 bytes each, into a
// dst of any layout whose rows hold dst_nu0 units: unit(dst_unit, src_unit)
// writes one of them.
template <typename UnitFn>
static inline void ggml_dup_units_to_strided(const struct ggml_tensor * src0, struct ggml_tensor * dst, int ir0, int ir1,
                                             int64_t nu00, int64_t dst_nu0, UnitFn unit) {
    const int64_t ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const size_t  nb00 = src0->nb[0];
    struct ggml_dst_cursor c;
    // The cursor follows dst's shape while the loops follow src0's, so their rows need not
    // coincide: with 6 units per src0 row and 4 per dst row, unit 0 of src0 row 1 is the seventh
    // unit and lands at i0 = 2, i1 = 1.
    ggml_cursor_init(&c, dst, dst_nu0);
    for (int64_t i03 = 0; i03 < ne03; i03++) {
        for (int64_t i02 = 0; i02 < ne02; i02++) {
            // Both skips count in src0 rows of nu00 units; together with the steps in between they
            // move the cursor by nu00*ne01 per plane, whatever share this thread has.
            ggml_cursor_skip(&c, nu00*ir0);
            for (int64_t i01 = ir0; i01 < ir1; i01++) {
                const char * src_row = ggml_src_row(src0, i01, i02, i03);
                for (int64_t i00 = 0; i00 < nu00; i00++) {
                    unit(ggml_cursor_ptr(&c, dst), src_row + i00*nb00);
                    ggml_cursor_step(&c);
                }
            }
            ggml_cursor_skip(&c, nu00*(ne01 - ir1));
        }
    }
}

// Since both sides are packed and of one type, row boundaries do not matter and each thread copies
// one flat slice. The shapes may differ as long as the element counts agree.
void ggml_compute_forward_dup_same_cont(const struct ggml_compute_params * params, const struct ggml_tensor * src0,
                                        struct ggml_tensor * dst) {
    GGML_ASSERT(ggml_nelements(dst) == ggml_nelements(src0));
    GGML_ASSERT(ggml_is_contiguous(dst) && ggml_is_contiguous(src0));
    GGML_ASSERT(src0->type == dst->type);

    if (params->type == GGML_TASK_INIT || params->type == GGML_TASK_FINALIZE) {
        return;
    }

    const size_t nb00 = src0->nb[0];
    const size_t nb0  = dst->nb[0];
    const int blck = ggml_blck_size(src0->type);
    // Counts whole blocks, so a thread boundary cannot fall inside an encoded block.
    const int ne = (int) (ggml_nelements(dst)/blck);

    int ie0, ie1;
    ggml_thread_rows(ne, params->ith, params->nth, &ie0, &ie1);
    // The split rounds up, so late threads can end up with nothing: 5 blocks over 4 threads give
    // [0, 2), [2, 4), [4, 5) and [5, 5).
    if (ie0 < ie1) {
        memcpy((char *) dst->data + ie0*nb0, (const char *) src0->data + ie0*nb00, (size_t)(ie1 - ie0)*ggml_type_size(src0->type));
    }
}

// Same type: bytes move unchanged, unit by unit where no bulk copy fits.
static void ggml_compute_forward_dup_bytes(const struct ggml_compute_params * params, const struct ggml_tensor * src0,
                                           struct ggml_tensor * dst) {
    GGML_ASSERT(ggml_nelements(dst) == ggml_nelements(src0));
    GGML_ASSERT(src0->type == dst->type);

    if (params->type == GGML_TASK_INIT || params->type == GGML_TASK_FINALIZE) {
        return;
    }
    // Taken first because it splits the whole tensor evenly, whereas the paths below split the
    // rows of a plane.
    if (ggml_is_contiguous(src0) && ggml_is_contiguous(dst)) {
        ggml_compute_forward_dup_same_cont(params, src0, dst);
        return;
    }

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const size_t  nb00 = src0->nb[0];
    const size_t  ts   = ggml_type_size(src0->type);
    const int64_t blck = ggml_blck_size(src0->type);
    const int64_t nu00 = ne00/blck; // units per src0 row

    int ir0, ir1;
    // The same row range is used in every plane. With ne01 = 1, thread 0 therefore does all the
    // work, however many planes there are.
    ggml_thread_rows((int) ne01, params->ith, params->nth, &ir0, &ir1);

    // ne03 needs no test: the element counts are equal, so three matching extents force the fourth
    // to match. The nb[0] tests make each row one packed run, while the strides between rows may
    // still differ.
    if (ne00 == dst->ne[0] && nb00 == ts && dst->nb[0] == ts && ne01 == dst->ne[1] && ne02 == dst->ne[2]) {
        // rows line up
        const size_t rs = (size_t) nu00*ts;
        for (int64_t i03 = 0; i03 < ne03; i03++) {
            for (int64_t i02 = 0; i02 < ne02; i02++) {
                for (int64_t i01 = ir0; i01 < ir1; i01++) {
                    memcpy(ggml_row_ptr(dst, i01, i02, i03), ggml_src_row(src0, i01, i02, i03), rs);
                }
            }
        }
        return;
    }

    if (ggml_is_contiguous(dst)) {
        // Reached when src0 has gaps or its shape differs from dst's. Because dst is packed,
        // consecutive src0 rows simply follow one another in it.
        ggml_dup_rows_to_cont(src0, dst, ir0, ir1, (size_t) nu00*ts, [&](const char * src_row, char * dst_row) {
            // Gaps between src0 rows still allow one copy per row; gaps inside a row, as after a
            // transpose, force the unit loop.
            if (nb00 == ts) {
                memcpy(dst_row, src_row, (size_t) nu00*ts);
            } else {
                for (int64_t i00 = 0; i00 < nu00; i00++) {
                    ggml_copy_unit(dst_row + i00*ts, src_row + i00*nb00, ts);
                }
            }
        });
        return;
    }

    // dst->ne[0] is divided by the block size because the cursor counts blocks, just as nu00 does.
    ggml_dup_units_to_strided(src0, dst, ir0, ir1, nu00, dst->ne[0]/blck, [&](char * d, const char * s) {
        ggml_copy_unit(d, s, ts);
    });
}

// Entry of the converting copies: false in the phases without work, else
// [*ir0, *ir1) are the thread's src0 rows of every plane.
static bool ggml_dup_convert_begin(const struct ggml_compute_params * params, const struct ggml_tensor * src0,
                                   const struct ggml_tensor * dst, int * ir0, int * ir1) {
    // Only the total count has to match, as the copy goes by element order and not by shape.
    GGML_ASSERT(ggml_nelements(dst) == ggml_nelements(src0));

    if (params->type == GGML_TASK_INIT || params->type == GGML_TASK_FINALIZE) {
        return false;
    }
    ggml_thread_rows((int) src0->ne[1], params->ith, params->nth, ir0, ir1);
    return true;
}

// Element by element into dst of type dst_type (element dst_t), the one type
// each source converts to in any layout; unit(dst_elem, src_elem) converts one.
template <typename dst_t, typename UnitFn>
static void ggml_dup_convert_units(const struct ggml_tensor * src0, struct ggml_tensor * dst, int ir0, int ir1,
                                   enum ggml_type dst_type, UnitFn unit) {
    const int64_t ne00 = src0->ne[0];
    const size_t  nb00 = src0->nb[0];

    if (ggml_is_contiguous(dst)) {
        // The other pairings must have been handled by the caller's bulk paths; a contiguous dst
        // of a different type stops at the assertion below.
        if (dst->type == dst_type) {
            ggml_dup_rows_to_cont(src0, dst, ir0, ir1, ne00*sizeof(dst_t), [&](const char * s, char * d) {
                for (int64_t i00 = 0; i00 < ne00; i00++) {
                    unit(d + i00*sizeof(dst_t), s + i00*nb00);
                }
            });
            return;
        }
        GGML_ASSERT(false);
    }

    if (dst->type != dst_type) {
        GGML_ASSERT(false);
    }
    // ne00 serves directly as the unit count because the sources converted here, F16 and F32, hold
    // one value per unit.
    ggml_dup_units_to_strided(src0, dst, ir0, ir1, ne00, dst->ne[0], unit);
}

static void ggml_compute_forward_dup_f16(const struct ggml_compute_params * params, const struct ggml_tensor * src0,
                                         struct ggml_tensor * dst) {
    int ir0, ir1;
    if (!ggml_dup_convert_begin(params, src0, dst, &ir0, &ir1)) {
        return;
    }
    const int64_t ne00 = src0->ne[0];
    const size_t  nb00 = src0->nb[0];

    if (ggml_is_contiguous(dst)) {
        // Needs packed src0 rows, since the lambda indexes them as a plain array; strided rows
        // fall through to the element-wise path at the end.
        if (nb00 == sizeof(ggml_fp16_t) && dst->type == GGML_TYPE_F32) {
            ggml_dup_rows_to_cont(src0, dst, ir0, ir1, ne00*sizeof(float), [&](const char * s, char * d) {
                const ggml_fp16_t * src_row = (const ggml_fp16_t *) s;
                float * dst_row = (float *) d;
                for (int64_t i00 = 0; i00 < ne00; i00++) {
                    dst_row[i00] = GGML_FP16_TO_FP32(src_row[i00]);
                }
            });
            return;
        }
        // from_float encodes F32 input, so each F16 row is first widened into scratch and then
        // encoded.
        if (nb00 == sizeof(ggml_fp16_t) && type_traits[dst->type].from_float) {
            const ggml_from_float_t from_float = type_traits[dst->type].from_float;
            // a row must encode to whole blocks, or the positions drift
            GGML_ASSERT(ne00 % ggml_blck_size(dst->type) == 0);
            // One scratch row per thread, overwritten for every src0 row. The work buffer must
            // have been sized for it, which the helper asserts.
            float * wdata = ggml_thread_scratch(params, ne00);
            // Here nb[0] is the size of one block, so with 32 values per block a row of 64 values
            // takes 2*nb[0] bytes.
            const size_t rs = dst->nb[0]*(ne00/ggml_blck_size(dst->type));
            ggml_dup_rows_to_cont(src0, dst, ir0, ir1, rs, [&](const char * s, char * d) {
                const ggml_fp16_t * src_row = (const ggml_fp16_t *) s;
                for (int64_t i00 = 0; i00 < ne00; i00++) {
                    wdata[i00] = GGML_FP16_TO_FP32(src_row[i00]);
                }
                from_float(wdata, d, (int) ne00);
            });
            return;
        }
    }
    // What remains is a strided src0 or dst, where F32 is the sole accepted target: encoding to
    // another type needs a packed source row and a contiguous dst.
    ggml_dup_convert_units<float>(src0, dst, ir0, ir1, GGML_TYPE_F32, [](char * d, const char * s) {
        *(float *) d = GGML_FP16_TO_FP32(*(const ggml_fp16_t *) s);
    });
}

static void ggml_compute_forward_dup_f32(const struct ggml_compute_params * params, const struct ggml_tensor * src0,
                                         struct ggml_tensor * dst) {
    int ir0, ir1;
    if (!ggml_dup_convert_begin(params, src0, dst, &ir0, &ir1)) {
        return;
    }
    const int64_t ne00 = src0->ne[0];
    const size_t  nb00 = src0->nb[0];

    if (ggml_is_contiguous(dst)) {
        // No scratch row is needed as in the F16 case, because a packed F32 row is already the
        // input from_float takes.
        if (nb00 == sizeof(float) && type_traits[dst->type].from_float) {
            const ggml_from_float_t from_float = type_traits[dst->type].from_float;
            // Blocks must not span two src0 rows, as each row is encoded by its own call and
            // starts at a multiple of rs.
            GGML_ASSERT(ne00 % ggml_blck_size(dst->type) == 0);
            const size_t rs = dst->nb[0]*(ne00/ggml_blck_size(dst->type));
            ggml_dup_rows_to_cont(src0, dst, ir0, ir1, rs, [&](const char * s, char * d) {
                from_float((const float *) s, d, (int) ne00);
            });
            return;
        }
    }
    ggml_dup_convert_units<ggml_fp16_t>(src0, dst, ir0, ir1, GGML_TYPE_F16, [](char * d, const char * s) {
        *(ggml_fp16_t *) d = GGML_FP32_TO_FP16(*(const float *) s);
    });
}

void ggml_compute_forward_dup(const struct ggml_compute_params * params, const struct ggml_tensor * src0,
                              struct ggml_tensor * dst) {
    // If just one side is empty, the call goes on and stops at the element-count assertion in the
    // compute functions.
    if (ggml_nelements(src0) == 0 && ggml_nelements(dst) == 0) {
        return; // nothing to move, and the dst cursors need a row to carry over
    }
    // Tested before the source type, so block-encoded tensors can be copied to their own type
    // although they have no converting path, and the converters never see equal types.
    if (src0->type == dst->type) {
        ggml_compute_forward_dup_bytes(params, src0, dst);
        return;
    }
    switch (src0->type) {
        case GGML_TYPE_F16: ggml_compute_forward_dup_f16(params, src0, dst); break;
        case GGML_TYPE_F32: ggml_compute_forward_dup_f32(params, src0, dst); break;
        default:            GGML_ASSERT(false);
    }
}
