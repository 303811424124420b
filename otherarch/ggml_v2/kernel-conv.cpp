// One-dimensional convolutions with filters of odd width nk centred on each
// output position, stride 1 or 2, zero padding at both ends.
//
// INIT rearranges filters and signal in the work buffer, in elements of the
// filter type (halves or floats), with ew0 = ne01 rounded up to 32:
//   filters: element i02*ew0*nk + i00*ew0 + i01 (output channel, tap, channel)
//   signal:  element ne02*ew0*nk + (i10 + nh)*ew0 + i11, nh = nk/2
// so each tap is one dot product of two runs of ew0 values. Everything not
// written (extra channels, the nh empty positions at each end) is zero.
// Stride 2 writes positions i0 = 0, 2, ... to element i0/2 and stops at the
// row of dst: for an odd length the last position is dropped.

#include "ggml_v2-compute.h"

#include <string.h>

#include <type_traits>

template <bool kHalf>
static void ggml_v2_conv_1d(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0,
                            const struct ggml_v2_tensor * src1, struct ggml_v2_tensor * dst, const int stride) {
    typedef typename std::conditional<kHalf, ggml_v2_fp16_t, float>::type elem_t;

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2];
    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1];

    GGML_V2_ASSERT(src1->type == GGML_V2_TYPE_F32);
    GGML_V2_ASSERT(dst->type == GGML_V2_TYPE_F32);
    GGML_V2_ASSERT(ne00 % 2 == 1);
    if (kHalf) {
        GGML_V2_ASSERT(src0->nb[0] == sizeof(ggml_v2_fp16_t));
    } else {
        GGML_V2_ASSERT(src0->nb[0] == sizeof(float));
    }
    GGML_V2_ASSERT(src1->nb[0] == sizeof(float));

    const int64_t nk = ne00;
    const int64_t nh = nk/2;
    const int64_t ew0 = GGML_V2_PAD(ne01, (int64_t) 32);
    elem_t * const wdata = (elem_t *) params->wdata;
    elem_t * const wsig = wdata + ne02*ew0*nk;

    if (params->type == GGML_V2_TASK_INIT) {
        GGML_V2_ASSERT(params->wsize >= (size_t) ((ne02*nk + ne10 + 2*nh)*ew0)*sizeof(elem_t));
        memset(params->wdata, 0, params->wsize);

        for (int64_t i02 = 0; i02 < ne02; i02++) {
            for (int64_t i01 = 0; i01 < ne01; i01++) {
                const elem_t * src = (const elem_t *) ((const char *) src0->data + i02*src0->nb[2] + i01*src0->nb[1]);
                elem_t * dst_data = wdata + i02*ew0*nk;
                for (int64_t i00 = 0; i00 < ne00; i00++) {
                    dst_data[i00*ew0 + i01] = src[i00];
                }
            }
        }
        for (int64_t i11 = 0; i11 < ne11; i11++) {
            const float * src = (const float *) ((const char *) src1->data + i11*src1->nb[1]);
            for (int64_t i10 = 0; i10 < ne10; i10++) {
                if (kHalf) {
                    wsig[(i10 + nh)*ew0 + i11] = GGML_V2_FP32_TO_FP16(src[i10]);
                } else {
                    wsig[(i10 + nh)*ew0 + i11] = (elem_t) src[i10];
                }
            }
        }
        return;
    }
    if (params->type == GGML_V2_TASK_FINALIZE) {
        return;
    }

    int64_t ir0, ir1;
    ggml_v2_block_rows(ne02, params->ith, params->nth, &ir0, &ir1);

    const int64_t nout = dst->ne[0];
    for (int64_t i1 = ir0; i1 < ir1; i1++) {
        float * out = (float *) ((char *) dst->data + i1*dst->nb[1]);
        for (int64_t i0 = 0; i0 < ne10 && i0/stride < nout; i0 += stride) {
            float acc = 0.0f;
            for (int64_t k = -nh; k <= nh; k++) {
                float v = 0.0f;
                const elem_t * w = wdata + i1*ew0*nk + (nh + k)*ew0;
                const elem_t * x = wsig + (i0 + nh + k)*ew0;
                if (kHalf) {
                    ggml_v2_vec_dot_f16((int) ew0, &v, (const ggml_v2_fp16_t *) w, (const ggml_v2_fp16_t *) x);
                } else {
                    ggml_v2_vec_dot_f32((int) ew0, &v, (const float *) w, (const float *) x);
                }
                acc += v;
            }
            out[i0/stride] = acc;
        }
    }
}

static void ggml_v2_conv_1d_typed(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0,
                                  const struct ggml_v2_tensor * src1, struct ggml_v2_tensor * dst, const int stride) {
    switch (src0->type) {
        case GGML_V2_TYPE_F16:
            ggml_v2_conv_1d<true>(params, src0, src1, dst, stride);
            break;
        case GGML_V2_TYPE_F32:
            ggml_v2_conv_1d<false>(params, src0, src1, dst, stride);
            break;
        default:
            GGML_V2_ASSERT(false);
            break;
    }
}

void ggml_v2_compute_forward_conv_1d_1s(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0,
                                        const struct ggml_v2_tensor * src1, struct ggml_v2_tensor * dst) {
    ggml_v2_conv_1d_typed(params, src0, src1, dst, 1);
}

void ggml_v2_compute_forward_conv_1d_2s(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0,
                                        const struct ggml_v2_tensor * src1, struct ggml_v2_tensor * dst) {
    ggml_v2_conv_1d_typed(params, src0, src1, dst, 2);
}
