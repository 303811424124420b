// Transposed convolutions and im2col. The transposed convolutions repack
// kernel and input channel-innermost in INIT (thread 0, others parked), so
// every tap in COMPUTE is one contiguous dot product over the input channels;
// im2col unfolds patches so ordinary convolutions become matrix products.

#include "cpu/cpu-impl.h"
#include "cpu/vec.h"

#include <string.h>

// ---------------------------------------------------------------------------
// CONV_TRANSPOSE_1D

// Element type E of the work buffer: the kernel's own type.
template <typename E> static inline E conv_to_work(float v);
// Rounds the F32 input to half precision, so that both operands of the dot product have the type
// of the kernel.
template <> inline ggml_fp16_t conv_to_work<ggml_fp16_t>(float v) { return GGML_FP32_TO_FP16(v); }
template <> inline float       conv_to_work<float>(float v)       { return v; }

// The two overloads let the template call one name; the type of the work buffer picks the F16 or
// the F32 kernel at compile time.
static inline void conv_dot(int n, float * s, const ggml_fp16_t * x, const ggml_fp16_t * y) { ggml_vec_dot_f16(n, s, x, y); }
static inline void conv_dot(int n, float * s, const float * x, const float * y)             { ggml_vec_dot_f32(n, s, x, y); }

// Runs in two phases that share params->wdata. INIT writes the repacked kernel, followed by the
// repacked input, and clears dst; COMPUTE only reads the buffer and adds into dst. INIT must
// therefore finish before a thread starts COMPUTE. Each thread owns a range of output channels.
template <typename E>
static void conv_transpose_1d_impl(const struct ggml_compute_params * params, const struct ggml_tensor * src0,
                                   const struct ggml_tensor * src1, struct ggml_tensor * dst) {
    // one signal: the repacked buffer holds no batch dimension
    GGML_ASSERT(src0->ne[3] == 1 && src1->ne[2] == 1 && src1->ne[3] == 1);

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2];
    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1];
    // Element count of the kernel, and so also the offset at which the input begins in the work
    // buffer. Both phases must derive it the same way.
    const int64_t nk = ne00 * ne01 * ne02;

    if (params->type == GGML_TASK_INIT) {
        if (params->ith != 0) {
            return;
        }
        GGML_ASSERT(params->wsize >= sizeof(E) * (size_t) (nk + ne10 * ne11));
        memset(params->wdata, 0, params->wsize);

        // kernel (K x Cout x Cin) -> (Cout x K x Cin), bit for bit
        E * wk = (E *) params->wdata;
        for (int64_t i02 = 0; i02 < ne02; i02++) {
            for (int64_t i01 = 0; i01 < ne01; i01++) {
                const E * src = (const E *) ((const char *) src0->data + i02 * src0->nb[2] + i01 * src0->nb[1]);
                for (int64_t i00 = 0; i00 < ne00; i00++) {
                    // Input channels end up adjacent for each tap. With ne00 = 3 and ne02 = 2,
                    // channel i01 = 1, tap i00 = 2, i02 = 1 lands at (1*3 + 2)*2 + 1 = 11.
                    wk[(i01 * ne00 + i00) * ne02 + i02] = src[i00];
                }
            }
        }
        // input (L x Cin) -> (L x Cin), channel innermost
        E * wi = (E *) params->wdata + nk;
        for (int64_t i11 = 0; i11 < ne11; i11++) {
            const float * src = (const float *) ((const char *) src1->data + i11 * src1->nb[1]);
            for (int64_t i10 = 0; i10 < ne10; i10++) {
                // All channels of one position sit together: with ne11 = 2, position 4 of channel
                // 1 goes to 4*2 + 1 = 9.
                wi[i10 * ne11 + i11] = conv_to_work<E>(src[i10]);
            }
        }
        // COMPUTE accumulates into dst
        memset(dst->data, 0, ggml_nbytes(dst));
        return;
    }
    if (params->type == GGML_TASK_FINALIZE) {
        return;
    }

    const int32_t s0 = ggml_get_op_params_i32(dst, 0);

    int ir0, ir1;
    // Work is divided by output channel, which is one dst row. No two threads add into the same
    // row, so the accumulation needs no locking.
    ggml_thread_rows((int) dst->ne[1], params->ith, params->nth, &ir0, &ir1);

    const E * wi = (const E *) params->wdata + nk;
    for (int i1 = ir0; i1 < ir1; i1++) {
        float * out = (float *) ((char *) dst->data + i1 * dst->nb[1]);
        // Skips to the taps of output channel i1; each channel occupies ne00 * ne02 elements after
        // the repacking.
        const E * wk = (const E *) params->wdata + i1 * ne02 * ne00;
        for (int64_t i10 = 0; i10 < ne10; i10++) {
            for (int64_t i00 = 0; i00 < ne00; i00++) {
                float v = 0;
                // Sums over all input channels for one position and one tap. The length comes from
                // the kernel, so ne02 has to equal ne11 for the two runs to line up.
                conv_dot((int) ne02, &v, wi + i10 * ne11, wk + i00 * ne02);
                // Neighbouring inputs overlap whenever the stride is shorter than the kernel,
                // hence the addition. With s0 = 2 and ne00 = 3, input 0 writes elements 0 to 2 and
                // input 1 writes 2 to 4, so both add to element 2. Four inputs need (4-1)*2 + 3 =
                // 9 output elements.
                out[i10 * s0 + i00] += v;
            }
        }
    }
}

// Picks the work buffer type from the kernel type; input and output are F32 in both cases. The
// stride checks matter because the repacking loops index elements of a row as a plain array.
void ggml_compute_forward_conv_transpose_1d(const struct ggml_compute_params * params, const struct ggml_tensor * src0,
                                            const struct ggml_tensor * src1, struct ggml_tensor * dst) {
    switch (src0->type) {
        case GGML_TYPE_F16:
            GGML_ASSERT(src1->type == GGML_TYPE_F32);
            GGML_ASSERT(dst->type == GGML_TYPE_F32);
            GGML_ASSERT(src0->nb[0] == sizeof(ggml_fp16_t));
            GGML_ASSERT(src1->nb[0] == sizeof(float));
            conv_transpose_1d_impl<ggml_fp16_t>(params, src0, src1, dst);
            break;
        case GGML_TYPE_F32:
            GGML_ASSERT(src1->type == GGML_TYPE_F32);
            GGML_ASSERT(dst->type == GGML_TYPE_F32);
            GGML_ASSERT(src0->nb[0] == sizeof(float));
            GGML_ASSERT(src1->nb[0] == sizeof(float));
            conv_transpose_1d_impl<float>(params, src0, src1, dst);
            break;
        default:
            GGML_ASSERT(false);
    }
}

// ---------------------------------------------------------------------------
// CONV_TRANSPOSE_2D

void ggml_compute_forward_conv_transpose_2d(const struct ggml_compute_params * params, const struct ggml_tensor * src0,
                                            const struct ggml_tensor * src1, struct ggml_tensor * dst) {
    // Unlike the 1D op, only an F16 kernel is accepted here, so the work buffer is always F16.
    GGML_ASSERT(src0->type == GGML_TYPE_F16);
    GGML_ASSERT(src1->type == GGML_TYPE_F32);
    GGML_ASSERT(dst->type == GGML_TYPE_F32);
    GGML_ASSERT(src0->nb[0] == sizeof(ggml_fp16_t));
    GGML_ASSERT(src1->nb[0] == sizeof(float));
    // one image: the work buffer and the output planes have no batch dimension
    GGML_ASSERT(src1->ne[3] == 1);

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2];
    const int64_t nk = ne00 * ne01 * ne02 * ne03;

    if (params->type == GGML_TASK_INIT) {
        if (params->ith != 0) {
            return;
        }
        // The buffer holds the kernel first and the input after it, both as F16, and has to fit
        // them together.
        GGML_ASSERT(params->wsize >= sizeof(ggml_fp16_t) * (size_t) (nk + ne10 * ne11 * ne12));
        memset(params->wdata, 0, params->wsize);

        // kernel (Kw x Kh x Cout x Cin) -> (Cout x Kh x Kw x Cin)
        ggml_fp16_t * wk = (ggml_fp16_t *) params->wdata;
        for (int64_t i03 = 0; i03 < ne03; i03++) {
            for (int64_t i02 = 0; i02 < ne02; i02++) {
                // Start of the block for output channel i02, which COMPUTE later finds with the
                // same product.
                ggml_fp16_t * out = wk + i02 * ne01 * ne00 * ne03;
                for (int64_t i01 = 0; i01 < ne01; i01++) {
                    const ggml_fp16_t * src = (const ggml_fp16_t *) ((const char *) src0->data + i03 * src0->nb[3] +
                                                                     i02 * src0->nb[2] + i01 * src0->nb[1]);
                    for (int64_t i00 = 0; i00 < ne00; i00++) {
                        // Within that block the order is row, column, input channel. With ne00 = 3
                        // and ne03 = 2, row 1, column 2, channel 1 goes to 1*3*2 + 2*2 + 1 = 11.
                        out[i01 * ne00 * ne03 + i00 * ne03 + i03] = src[i00];
                    }
                }
            }
        }
        // input (W x H x Cin) -> (H x W x Cin), channel innermost
        ggml_fp16_t * wi = (ggml_fp16_t *) params->wdata + nk;
        for (int64_t i12 = 0; i12 < ne12; i12++) {
            for (int64_t i11 = 0; i11 < ne11; i11++) {
                const float * src = (const float *) ((const char *) src1->data + i12 * src1->nb[2] + i11 * src1->nb[1]);
                ggml_fp16_t * out = wi + i11 * ne10 * ne12;
                for (int64_t i10 = 0; i10 < ne10; i10++) {
                    // The F32 input is rounded to F16 here once, instead of at each of the kernel
                    // taps that read it.
                    out[i10 * ne12 + i12] = GGML_FP32_TO_FP16(src[i10]);
                }
            }
        }
        // Required because COMPUTE only ever adds to dst, and its old contents would otherwise
        // leak into the sums.
        memset(dst->data, 0, ggml_nbytes(dst));
        return;
    }
    if (params->type == GGML_TASK_FINALIZE) {
        return;
    }

    // One stride serves both the horizontal and the vertical direction.
    const int32_t stride = ggml_get_op_params_i32(dst, 0);
    const int64_t ne0 = dst->ne[0];

    int ip0, ip1;
    // Each thread takes whole output planes, so overlapping kernel footprints stay within one
    // thread and the additions cannot race.
    ggml_thread_rows((int) dst->ne[2], params->ith, params->nth, &ip0, &ip1);

    const ggml_fp16_t * wi = (const ggml_fp16_t *) params->wdata + nk;
    for (int i2 = ip0; i2 < ip1; i2++) {
        float * out = (float *) ((char *) dst->data + i2 * dst->nb[2]);
        const ggml_fp16_t * wk = (const ggml_fp16_t *) params->wdata + i2 * ne01 * ne00 * ne03;
        for (int64_t i11 = 0; i11 < ne11; i11++) {
            for (int64_t i10 = 0; i10 < ne10; i10++) {
                const ggml_fp16_t * in = wi + i11 * ne10 * ne12 + i10 * ne12;
                for (int64_t i01 = 0; i01 < ne01; i01++) {
                    for (int64_t i00 = 0; i00 < ne00; i00++) {
                        float v = 0;
                        ggml_vec_dot_f16((int) ne03, &v, in, wk + i01 * ne00 * ne03 + i00 * ne03);
                        // Every input pixel stamps a scaled kernel onto the plane, shifted by the
                        // stride. With stride = 2 and ne0 = 9, pixel i11 = 1, i10 = 2 and tap i01
                        // = 1, i00 = 0 add to (1*2 + 1)*9 + 2*2 + 0 = 31. Multiplying by ne0
                        // relies on the rows of dst being packed.
                        out[(i11 * stride + i01) * ne0 + i10 * stride + i00] += v;
                    }
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------
// IM2COL

void ggml_compute_forward_im2col(const struct ggml_compute_params * params, const struct ggml_tensor * src0,
                                 const struct ggml_tensor * src1, struct ggml_tensor * dst) {
    // src0 supplies only the kernel size: its type, stride and extents are checked or read, but
    // its data never is.
    if (src0->type != GGML_TYPE_F16) {
        GGML_ASSERT(false);
    }
    GGML_ASSERT(src1->type == GGML_TYPE_F32);
    GGML_ASSERT(dst->type == GGML_TYPE_F16);
    GGML_ASSERT(src0->nb[0] == sizeof(ggml_fp16_t));
    GGML_ASSERT(src1->nb[0] == sizeof(float));

    if (params->type != GGML_TASK_COMPUTE) {
        return;
    }

    const int32_t s0 = ggml_get_op_params_i32(dst, 0);
    const int32_t s1 = ggml_get_op_params_i32(dst, 1);
    const int32_t p0 = ggml_get_op_params_i32(dst, 2);
    const int32_t p1 = ggml_get_op_params_i32(dst, 3);
    const int32_t d0 = ggml_get_op_params_i32(dst, 4);
    const int32_t d1 = ggml_get_op_params_i32(dst, 5);
    const bool is_2D = ggml_get_op_params_i32(dst, 6) == 1;

    // The 1D layout has no height, so channels and batch each sit one dimension lower than in 2D.
    // Setting IH, KH and OH to 1 lets the same loops serve both.
    const int64_t N  = is_2D ? src1->ne[3] : src1->ne[2];
    const int64_t IC = is_2D ? src1->ne[2] : src1->ne[1];
    const int64_t IH = is_2D ? src1->ne[1] : 1;
    const int64_t IW = src1->ne[0];
    const int64_t KH = is_2D ? src0->ne[1] : 1;
    const int64_t KW = src0->ne[0];
    const int64_t OH = is_2D ? dst->ne[2] : 1;
    const int64_t OW = dst->ne[1];

    const size_t ofs_batch   = is_2D ? src1->nb[3] : src1->nb[2];
    const size_t ofs_channel = is_2D ? src1->nb[2] : src1->nb[1];
    const size_t ofs_row     = src1->nb[1]; // only read when IH > 1

    ggml_fp16_t * out = (ggml_fp16_t *) dst->data;
    for (int64_t in = 0; in < N; in++) {
        for (int64_t ioh = 0; ioh < OH; ioh++) {
            for (int64_t iow = 0; iow < OW; iow++) {
                // Each output position owns one row of IC*KH*KW values. With OH = 2 and OW = 3,
                // batch 1, ioh = 1, iow = 2 is row 1*6 + 1*3 + 2 = 11. dst is addressed as one
                // packed array, without its strides.
                ggml_fp16_t * row = out + (in * OH * OW + ioh * OW + iow) * (IC * KH * KW);
                // Threads share every row but split it by channel: with nth = 4 and IC = 10,
                // thread 1 fills channels 1, 5 and 9. Each channel has its own KH*KW slots, so
                // writes never collide.
                for (int64_t iic = params->ith; iic < IC; iic += params->nth) {
                    const char * plane = (const char *) src1->data + in * ofs_batch + iic * ofs_channel;
                    for (int64_t ikh = 0; ikh < KH; ikh++) {
                        for (int64_t ikw = 0; ikw < KW; ikw++) {
                            // Maps a kernel column back to the input: with s0 = 2, d0 = 1 and p0 =
                            // 1, iow = 2 and ikw = 1 read column 2*2 + 1*1 - 1 = 4.
                            const int64_t iiw = iow * s0 + ikw * d0 - p0;
                            // In 1D both ioh and ikh stay 0, so this is -p1, and p1 has to be 0
                            // for the input to be read at all.
                            const int64_t iih = ioh * s1 + ikh * d1 - p1;
                            ggml_fp16_t * o = row + iic * (KH * KW) + ikh * KW + ikw;
                            // Positions before or past the input are padding and store zero. The
                            // test must come before the load, since the indices can be negative.
                            if (iih < 0 || iih >= IH || iiw < 0 || iiw >= IW) {
                                *o = 0;
                            } else {
                                *o = GGML_FP32_TO_FP16(((const float *) (plane + iih * ofs_row))[iiw]);
                            }
                        }
                    }
                }
            }
        }
    }
}
