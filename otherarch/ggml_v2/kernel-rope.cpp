// Position encodings: the rotary embedding (ROPE) and its transpose for the
// backward pass (ROPE_BACK), and the ALiBi bias. The rotation turns the first
// n_dims values of each row in pairs, pair i by the angle p·theta_scale^i
// (theta_scale = 10000^(-2/n_dims), p the row's position); the values after
// the first n_dims are copied from the source. Tasks take blocks of rows.

#include "ggml_v2-compute.h"

#include <math.h>
#include <string.h>

namespace {

// The integers that steer a rotation, unpacked once per call from the parameter tensor.
struct rope_params {
    // Position offset. With bit 0 of mode set it is instead the first i2 plane visited.
    int n_past;
    // How many leading values of a row are rotated; the callers require it to be even and between
    // 0 and the row length.
    int n_dims;
    // Bit 0 makes i2 itself the position, bit 1 selects how values are paired; the rotation loop
    // reads no other bits.
    int mode;
};

// The order n_past, n_dims, mode is fixed by position in src1, so whatever builds that tensor must
// store them the same way.
rope_params ggml_v2_rope_read(const struct ggml_v2_tensor * src1) {
    rope_params r;
    r.n_past = ((const int32_t *) src1->data)[0];
    r.n_dims = ((const int32_t *) src1->data)[1];
    r.mode   = ((const int32_t *) src1->data)[2];
    return r;
}

// Element access of one row of f32 or f16 values.
struct row_f32 {
    // Both accessors offer the same static members, so the rotation is written once and the
    // element type is settled at compile time.
    static float load(const void * row, int64_t i) { return ((const float *) row)[i]; }
    static void store(void * row, int64_t i, float v) { ((float *) row)[i] = v; }
    static const size_t size = sizeof(float);
};
struct row_f16 {
    // Arithmetic is done in f32; values are widened on load and rounded to half precision only on
    // store.
    static float load(const void * row, int64_t i) { return GGML_V2_FP16_TO_FP32(((const ggml_v2_fp16_t *) row)[i]); }
    static void store(void * row, int64_t i, float v) { ((ggml_v2_fp16_t *) row)[i] = GGML_V2_FP32_TO_FP16(v); }
    static const size_t size = sizeof(ggml_v2_fp16_t);
};

// The rows of dst this task owns, in the visiting order; back selects the
// transposed rotation.
template <class Row, bool back>
void ggml_v2_rope_rows(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0,
                       struct ggml_v2_tensor * dst, const rope_params & rp) {
    const int64_t ne0 = dst->ne[0];
    const int64_t ne1 = dst->ne[1];
    const int64_t ne2 = dst->ne[2];
    const int64_t ne3 = dst->ne[3];
    const int n_dims = rp.n_dims;
    // With n_past = 4 and six planes, absolute mode visits planes 4 and 5 at positions 4 and 5 and
    // leaves planes 0 to 3 of dst unwritten. Otherwise planes 0 to 5 are visited at positions 4 to
    // 9.
    const bool absolute = (rp.mode & 1) != 0;
    // Selects the partner of each value. For n_dims = 8 the pairs are (0,4), (1,5), (2,6), (3,7)
    // when set, and (0,1), (2,3), (4,5), (6,7) when not.
    const bool neox = (rp.mode & 2) != 0;

    int64_t ir0, ir1;
    ggml_v2_block_rows(ggml_v2_nrows(dst), params->ith, params->nth, &ir0, &ir1);

    // For n_dims = 4 this is 0.01, so at position p the first pair turns by p and the second by
    // p/100.
    const float theta_scale = powf(10000.0f, -2.0f/n_dims);

    // Counts visited rows only; planes skipped in absolute mode do not advance it.
    int64_t ir = 0;
    for (int64_t i3 = 0; i3 < ne3; i3++) {
        for (int64_t i2 = absolute ? rp.n_past : 0; i2 < ne2; i2++) {
            const int64_t p = absolute ? i2 : rp.n_past + i2;
            for (int64_t i1 = 0; i1 < ne1; i1++) {
                // ir is raised before the next test, which therefore compares the row number plus
                // one. With ir0 = 2 and ir1 = 4, rows 2 and 3 are processed and row 4 breaks,
                // since ir is then 5. The break leaves only the i1 loop; later planes raise ir
                // once more and break at once.
                if (ir++ < ir0) continue;
                if (ir > ir1) break;

                const char * x = (const char *) src0->data + i1*src0->nb[1] + i2*src0->nb[2] + i3*src0->nb[3];
                char * y = ggml_v2_row_4d(dst, i1, i2, i3);

                float theta = (float) p;
                const int64_t half = n_dims/2;
                for (int64_t i = 0; i < half; i++) {
                    float s, c;
                    sincosf(theta, &s, &c);
                    theta *= theta_scale;
                    const int64_t a = neox ? i : 2*i;
                    const int64_t b = neox ? i + half : 2*i + 1;
                    // Both values are read before either is stored, so the rotation also works
                    // when dst shares the source's data.
                    const float x0 = Row::load(x, a);
                    const float x1 = Row::load(x, b);
                    // The transpose turns by the opposite angle. At a quarter turn the forward
                    // form takes (1, 0) to (0, 1), and this one takes (0, 1) back to (1, 0).
                    if (back) {
                        Row::store(y, a, x0*c + x1*s);
                        Row::store(y, b, x1*c - x0*s);
                    } else {
                        Row::store(y, a, x0*c - x1*s);
                        Row::store(y, b, x0*s + x1*c);
                    }
                }
                // In place the tail is already in position, and copying it onto itself would hand
                // memcpy overlapping ranges.
                if (x != y && ne0 > n_dims) {
                    memcpy(y + n_dims*Row::size, x + n_dims*Row::size, (ne0 - n_dims)*Row::size);
                }
            }
        }
    }
}

} // namespace

// Checks types and parameters, then picks the f16 or f32 instance of ggml_v2_rope_rows. The type
// and parameter-count tests run in every phase; the n_dims tests wait for the compute phase, when
// src1 is read.
void ggml_v2_compute_forward_rope(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0,
                                  const struct ggml_v2_tensor * src1, struct ggml_v2_tensor * dst) {
    const bool half = src0->type == GGML_V2_TYPE_F16;
    if (src0->type != GGML_V2_TYPE_F32 && !half) {
        GGML_V2_ASSERT(false);
    }
    GGML_V2_ASSERT(src1->type == GGML_V2_TYPE_I32);
    GGML_V2_ASSERT(ggml_v2_nelements(src1) == 3);
    if (params->type != GGML_V2_TASK_COMPUTE) {
        return;
    }

    const rope_params rp = ggml_v2_rope_read(src1);
    const int n_dims = rp.n_dims;
    const int64_t ne0 = dst->ne[0];
    if (half) {
        const size_t nb0 = dst->nb[0];
        GGML_V2_ASSERT(nb0 == sizeof(ggml_v2_fp16_t));
    } else {
        const size_t nb00 = src0->nb[0];
        GGML_V2_ASSERT(nb00 == sizeof(float));
    }
    // These three bounds keep every pair inside the row. The sign needs its own test because a
    // negative even number also passes the remainder test.
    GGML_V2_ASSERT(n_dims <= ne0);
    GGML_V2_ASSERT(n_dims % 2 == 0);
    GGML_V2_ASSERT(n_dims >= 0);

    if (half) {
        ggml_v2_rope_rows<row_f16, false>(params, src0, dst, rp);
    } else {
        ggml_v2_rope_rows<row_f32, false>(params, src0, dst, rp);
    }
}

// Applies the transposed rotation with the same parameters as the forward op, so it returns a
// gradient to the unrotated axes.
void ggml_v2_compute_forward_rope_back(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0,
                                       const struct ggml_v2_tensor * src1, struct ggml_v2_tensor * dst) {
    const bool half = src0->type == GGML_V2_TYPE_F16;
    if (src0->type != GGML_V2_TYPE_F32 && !half) {
        GGML_V2_ASSERT(false);
    }
    if (params->type != GGML_V2_TASK_COMPUTE) {
        return;
    }
    const rope_params rp = ggml_v2_rope_read(src1);
    // the pairs must lie inside the rows (the constructor does not check)
    const int n_dims = rp.n_dims;
    const int64_t ne0 = dst->ne[0];
    GGML_V2_ASSERT(n_dims <= ne0);
    GGML_V2_ASSERT(n_dims % 2 == 0);
    GGML_V2_ASSERT(n_dims >= 0);
    if (half) {
        ggml_v2_rope_rows<row_f16, true>(params, src0, dst, rp);
    } else {
        ggml_v2_rope_rows<row_f32, true>(params, src0, dst, rp);
    }
}

// ALiBi: value (i, j) of head k gains i·slope_k; f32 only (the result is
// written over the input, which an f16 input could not hold as floats).
void ggml_v2_compute_forward_alibi(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0,
                                   const struct ggml_v2_tensor * src1, struct ggml_v2_tensor * dst) {
    if (src0->type != GGML_V2_TYPE_F32) {
        GGML_V2_ASSERT(false);
    }
    if (params->type != GGML_V2_TASK_COMPUTE) {
        return;
    }

    // Only the second integer of src1 is used here; it must be positive because its logarithm is
    // taken below.
    const int n_head = ((const int32_t *) src1->data)[1];
    GGML_V2_ASSERT(n_head > 0);
    const int64_t ne00 = src0->ne[0];
    const int64_t ne01 = src0->ne[1];
    // Equals ne[2]·ne[3]. Each plane is addressed as k·nb02, which requires the planes of
    // successive i3 to follow one another without a gap.
    const int64_t heads = ggml_v2_nrows(src0)/ne01;
    const size_t nb00 = src0->nb[0];
    const size_t nb01 = src0->nb[1];
    const size_t nb02 = src0->nb[2];

    // The largest power of two not above n_head. For 12 heads h is 8, m0 is 0.5 and m1 about
    // 0.707: heads 0 to 7 get slopes 0.5, 0.25 down to 1/256, and heads 8 to 11 get the odd powers
    // of m1, about 0.707, 0.354, 0.177 and 0.088.
    const int h = 1 << (int) floor(log2((double) n_head));
    const float m0 = powf(2.0f, -8.0f/h);
    const float m1 = powf(2.0f, -4.0f/h);

    for (int64_t i = 0; i < ne00; i++) {
        for (int64_t j = 0; j < ne01; j++) {
            for (int64_t k = 0; k < heads; k++) {
                const float slope = k < h ? powf(m0, (float) (k + 1)) : powf(m1, (float) (2*(k - h) + 1));
                // One offset built from the strides of src0 serves both tensors, so dst must be
                // laid out identically.
                const size_t off = i*nb00 + j*nb01 + k*nb02;
                const float x = *(const float *) ((const char *) src0->data + off);
                *(float *) ((char *) dst->data + off) = (float) i*slope + x;
            }
        }
    }
}
