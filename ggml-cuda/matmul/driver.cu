// The multi-device matrix-multiplication driver: brings the weight rows, the
// activation columns (as floats or q8_1 blocks) and the result where each
// device's launcher needs them, spreads column chunks of a split product over
// eight streams per device and orders the devices with the weight's events.
//
// Pool buffers and streams: a buffer released while a stream other than the
// device's stream 0 may still use it could be handed to work on another
// stream. A product that used more than one stream therefore synchronises
// every working device before its holders return their buffers (and the
// launchers synchronise a non-zero stream before theirs return).

#include "matmul/matmul.cuh"
#include "kernels/q8_1.cuh"

using ggml_cuda_kernels::block_q8_1;

static __global__ void quantize_q8_1(const float * __restrict__ x, void * __restrict__ vy, const int64_t kx,
                                     const int64_t kx_padded) {
    const int64_t ix = (int64_t) blockDim.x * blockIdx.x + threadIdx.x;
    if (ix >= kx_padded) {
        return;
    }
    const int64_t iy = (int64_t) blockIdx.y;
    const int64_t i_padded = iy * kx_padded + ix;
    block_q8_1 * y = (block_q8_1 *) vy;
    const int64_t ib  = i_padded / QK8_1;
    const int     iqs = (int) (i_padded % QK8_1);

    const float xi = ix < kx ? x[iy * kx + ix] : 0.0f;
    float amax = fabsf(xi);
    float sum  = xi;
#pragma unroll
    for (int mask = 16; mask > 0; mask >>= 1) {
        amax = fmaxf(amax, __shfl_xor_sync(0xffffffff, amax, mask, 32));
        sum += __shfl_xor_sync(0xffffffff, sum, mask, 32);
    }
    y[ib].qs[iqs] = ggml_cuda_kernels::q8_1_quantize_value(xi, amax);
    if (iqs > 0) {
        return;
    }
    y[ib].d = __half_as_ushort(__float2half_rn(amax / 127.0f));
    y[ib].s = __half_as_ushort(__float2half_rn(sum));
}

void quantize_row_q8_1_cuda(const float * x, void * vy, const int64_t kx, const int64_t ky, const int64_t kx_padded,
                            cudaStream_t stream) {
    const int64_t block_num_x = (kx_padded + 255) / 256;
    GGML_ASSERT(ky <= 65535);
    const dim3 num_blocks((unsigned) block_num_x, (unsigned) ky, 1);
    quantize_q8_1<<<num_blocks, 256, 0, stream>>>(x, vy, kx, kx_padded);
}

namespace {

// the holders are members in allocation order, so they return their buffers
// in reverse: devices descending (array order) and within a device result,
// q8_1, float, weight
struct dev_data {
    ggml_cuda_pool_holder<char>  src0_dd_alloc;
    ggml_cuda_pool_holder<float> src1_ddf_alloc;
    ggml_cuda_pool_holder<char>  src1_ddq_alloc;
    ggml_cuda_pool_holder<float> dst_dd_alloc;

    char *  src0_dd  = nullptr;
    float * src1_ddf = nullptr;
    char *  src1_ddq = nullptr;
    float * dst_dd   = nullptr;

    int64_t row_low;
    int64_t row_high;
};

} // namespace

void ggml_cuda_op_mul_mat(const struct ggml_tensor * src0, const struct ggml_tensor * src1, struct ggml_tensor * dst,
                          ggml_cuda_op_mul_mat_t op, const bool convert_src1_to_q8_1) {
    const int64_t ne00 = src0->ne[0];
    const int64_t ne01 = src0->ne[1];
    const int64_t ne02 = src0->ne[2];
    const int64_t ne03 = src0->ne[3];

    const int64_t ne10 = src1->ne[0];
    const int64_t ne11 = src1->ne[1];
    const int64_t ne12 = src1->ne[2];
    const int64_t ne13 = src1->ne[3];
    const int64_t nrows1 = ggml_nrows(src1);

    GGML_ASSERT(ne03 == ne13);

    const int64_t ne0 = dst->ne[0];
    const int64_t ne1 = dst->ne[1];

    GGML_ASSERT(dst->backend != GGML_BACKEND_GPU_SPLIT);
    GGML_ASSERT(src1->backend != GGML_BACKEND_GPU_SPLIT);
    GGML_ASSERT(src1->type == GGML_TYPE_F32 || (src1->ne[2] == 1 && src1->ne[3] == 1));
    GGML_ASSERT(ne12 >= ne02 && ne12 % ne02 == 0);

    const int64_t i02_divisor = ne12 / ne02;

    const size_t src0_ts = ggml_type_size(src0->type);
    const size_t src0_bs = ggml_blck_size(src0->type);
    const size_t q8_1_ts = sizeof(block_q8_1);
    const size_t q8_1_bs = QK8_1;

    const struct ggml_cuda_tensor_extra * src0_extra = (const struct ggml_cuda_tensor_extra *) src0->extra;
    const struct ggml_cuda_tensor_extra * src1_extra = (const struct ggml_cuda_tensor_extra *) src1->extra;
    const struct ggml_cuda_tensor_extra * dst_extra  = (const struct ggml_cuda_tensor_extra *) dst->extra;

    const bool src0_on_device = src0->backend == GGML_BACKEND_GPU || src0->backend == GGML_BACKEND_GPU_SPLIT;
    const bool src0_is_contiguous = ggml_is_contiguous(src0);
    const bool src1_is_contiguous = ggml_is_contiguous(src1);

    const int64_t src1_padded_col_size = ggml_cuda_mul_mat_padded_cols(ne10);

    const bool split = src0->backend == GGML_BACKEND_GPU_SPLIT;
    GGML_ASSERT(!(split && ne02 > 1));
    GGML_ASSERT(!(split && ne03 > 1));
    GGML_ASSERT(!(split && ne02 < ne12));

    dev_data dev[GGML_CUDA_MAX_DEVICES];

    int used_devices = 0;

    for (int id = 0; id < g_device_count; ++id) {
        dev[id].row_low  = 0;
        dev[id].row_high = ne01;
        if (split) {
            ggml_cuda_row_range(ne01, ggml_cuda_row_rounding(src0->type), id, &dev[id].row_low, &dev[id].row_high);
        }
    }

    for (int id = 0; id < g_device_count; ++id) {
        if ((!split && id != g_main_device) || dev[id].row_low == dev[id].row_high) {
            continue;
        }
        used_devices++;

        const bool src1_on_device = src1->backend == GGML_BACKEND_GPU && id == g_main_device;
        const bool dst_on_device  = dst->backend == GGML_BACKEND_GPU && id == g_main_device;

        ggml_cuda_set_device(id);
        cudaStream_t stream = g_cudaStreams[id][0];

        if (src0_on_device && src0_is_contiguous) {
            dev[id].src0_dd = (char *) src0_extra->data_device[id];
        } else {
            dev[id].src0_dd = dev[id].src0_dd_alloc.alloc(ggml_nbytes(src0));
        }

        if (src1_on_device && src1_is_contiguous) {
            dev[id].src1_ddf = (float *) src1_extra->data_device[id];
        } else {
            dev[id].src1_ddf = dev[id].src1_ddf_alloc.alloc(ggml_nelements(src1));
        }

        if (convert_src1_to_q8_1) {
            dev[id].src1_ddq = dev[id].src1_ddq_alloc.alloc(nrows1 * src1_padded_col_size * q8_1_ts / q8_1_bs);
            if (src1_on_device && src1_is_contiguous) {
                quantize_row_q8_1_cuda(dev[id].src1_ddf, dev[id].src1_ddq, ne10, nrows1, src1_padded_col_size, stream);
                CUDA_CHECK(cudaGetLastError());
            }
        }

        if (dst_on_device) {
            dev[id].dst_dd = (float *) dst_extra->data_device[id];
        } else {
            const size_t size_dst_ddf = split ? (dev[id].row_high - dev[id].row_low) * ne1 : ggml_nelements(dst);
            dev[id].dst_dd = dev[id].dst_dd_alloc.alloc(size_dst_ddf);
        }
    }

    // the other devices wait for the main device to reach the product
    if (split && used_devices > 1) {
        ggml_cuda_set_device(g_main_device);
        CUDA_CHECK(cudaEventRecord(src0_extra->events[g_main_device][0], g_cudaStreams[g_main_device][0]));
    }

    const int64_t src1_col_stride = ggml_cuda_mul_mat_col_stride(ne11, split, used_devices);
    bool more_than_one_stream = false;
    for (int64_t src1_col_0 = 0; src1_col_0 < ne11; src1_col_0 += src1_col_stride) {
        const int     is = ggml_cuda_mul_mat_chunk_stream(src1_col_0, src1_col_stride, split);
        const int64_t src1_ncols = src1_col_0 + src1_col_stride > ne11 ? ne11 - src1_col_0 : src1_col_stride;
        more_than_one_stream = more_than_one_stream || is != 0;

        for (int id = 0; id < g_device_count; ++id) {
            if ((!split && id != g_main_device) || dev[id].row_low == dev[id].row_high) {
                continue;
            }

            const bool src1_on_device = src1->backend == GGML_BACKEND_GPU && id == g_main_device;
            const bool dst_on_device  = dst->backend == GGML_BACKEND_GPU && id == g_main_device;
            const int64_t row_diff = dev[id].row_high - dev[id].row_low;

            ggml_cuda_set_device(id);
            cudaStream_t stream = g_cudaStreams[id][is];

            if (split && (id != g_main_device || is != 0)) {
                CUDA_CHECK(cudaStreamWaitEvent(stream, src0_extra->events[g_main_device][0], 0));
            }

            for (int64_t i0 = 0; i0 < ne13 * ne12; ++i0) {
                const int64_t i03 = i0 / ne12;
                const int64_t i02 = i0 % ne12;

                const size_t src1_ddq_i_offset = (i0 * ne11 + src1_col_0) * src1_padded_col_size * q8_1_ts / q8_1_bs;

                char *  src0_dd_i  = dev[id].src0_dd + (i0 / i02_divisor) * (ne01 * ne00 * src0_ts) / src0_bs;
                float * src1_ddf_i = dev[id].src1_ddf + (i0 * ne11 + src1_col_0) * ne10;
                char *  src1_ddq_i = dev[id].src1_ddq + src1_ddq_i_offset;
                float * dst_dd_i   = dev[id].dst_dd + ggml_cuda_mul_mat_dst_offset(dst->backend == GGML_BACKEND_GPU,
                                                                                  id == g_main_device, i0, ne1, src1_col_0,
                                                                                  ne0, dev[id].row_low, dev[id].row_high);

                if (src1->backend == GGML_BACKEND_GPU && src1_is_contiguous) {
                    if (id != g_main_device) {
                        if (convert_src1_to_q8_1) {
                            char * src1_ddq_i_source = dev[g_main_device].src1_ddq + src1_ddq_i_offset;
                            CUDA_CHECK_TEXT(cudaMemcpyPeerAsync(src1_ddq_i, g_cuda_ordinal[id], src1_ddq_i_source,
                                                                g_cuda_ordinal[g_main_device],
                                                                src1_ncols * src1_padded_col_size * q8_1_ts / q8_1_bs, stream),
                                            "cudaMemcpyPeerAsync(src1_ddq_i, id, src1_ddq_i_source, g_main_device, "
                                            "src1_ncols*src1_padded_col_size*q8_1_ts/q8_1_bs, stream)",
                                            __func__);
                        } else {
                            const float * src1_ddf_i_source = (const float *) src1_extra->data_device[g_main_device] +
                                                              (i0 * ne11 + src1_col_0) * ne10;
                            CUDA_CHECK_TEXT(cudaMemcpyPeerAsync(src1_ddf_i, g_cuda_ordinal[id], src1_ddf_i_source,
                                                                g_cuda_ordinal[g_main_device],
                                                                src1_ncols * ne10 * sizeof(float), stream),
                                            "cudaMemcpyPeerAsync(src1_ddf_i, id, src1_ddf_i_source, g_main_device, "
                                            "src1_ncols*ne10*sizeof(float), stream)",
                                            __func__);
                        }
                    }
                } else if (src1->backend == GGML_BACKEND_CPU || (src1_on_device && !src1_is_contiguous)) {
                    CUDA_CHECK(ggml_cuda_cpy_tensor_2d(
                                   src1_ddf_i, src1, i03, i02, src1_col_0, src1_col_0+src1_ncols, stream));
                } else {
                    GGML_ASSERT(false);
                }

                if (convert_src1_to_q8_1 && (src1->backend == GGML_BACKEND_CPU || !src1_is_contiguous)) {
                    quantize_row_q8_1_cuda(src1_ddf_i, src1_ddq_i, ne10, src1_ncols, src1_padded_col_size, stream);
                    CUDA_CHECK(cudaGetLastError());
                }

                if (src1_col_0 == 0 && (!src0_on_device || !src0_is_contiguous) && i02 % i02_divisor == 0) {
                    CUDA_CHECK(ggml_cuda_cpy_tensor_2d(src0_dd_i, src0, i03, i02/i02_divisor, dev[id].row_low, dev[id].row_high, stream));
                }

                op(src0, src1, dst, src0_dd_i, src1_ddf_i, src1_ddq_i, dst_dd_i, dev[id].row_low, dev[id].row_high,
                   src1_ncols, src1_padded_col_size, stream);
                CUDA_CHECK(cudaGetLastError());

                if (!dst_on_device) {
                    void * dst_off_device;
                    cudaMemcpyKind kind;
                    if (dst->backend == GGML_BACKEND_CPU) {
                        dst_off_device = dst->data;
                        kind = cudaMemcpyDeviceToHost;
                    } else if (dst->backend == GGML_BACKEND_GPU) {
                        dst_off_device = dst_extra->data_device[g_main_device];
                        kind = cudaMemcpyDeviceToDevice;
                    } else {
                        GGML_ASSERT(false);
                    }
                    GGML_ASSERT(dst->nb[1] == ne0*sizeof(float));
                    // 64-bit plane strides: results of more than 2 GiB stay addressable
                    float * dhf_dst_i = (float *) ((char *) dst_off_device + i02 * dst->nb[2] + i03 * dst->nb[3]);
                    if (split) {
                        dhf_dst_i += src1_col_0 * ne0 + dev[id].row_low;
                        if (kind == cudaMemcpyDeviceToDevice) {
                            cudaMemcpy3DPeerParms p = {};
                            p.dstDevice = g_cuda_ordinal[g_main_device];
                            p.dstPtr    = make_cudaPitchedPtr(dhf_dst_i, ne0 * sizeof(float), row_diff, src1_ncols);
                            p.srcDevice = g_cuda_ordinal[id];
                            p.srcPtr    = make_cudaPitchedPtr(dst_dd_i, row_diff * sizeof(float), row_diff, src1_ncols);
                            p.extent    = make_cudaExtent(row_diff * sizeof(float), src1_ncols, 1);
                            CUDA_CHECK(cudaMemcpy3DPeerAsync(&p, stream));
                        } else {
                            CUDA_CHECK(cudaMemcpy2DAsync(dhf_dst_i, ne0*sizeof(float), dst_dd_i, row_diff*sizeof(float),
                                                         row_diff*sizeof(float), src1_ncols, kind, stream));
                        }
                    } else {
                        dhf_dst_i += src1_col_0 * ne0;
                        CUDA_CHECK(cudaMemcpyAsync(dhf_dst_i, dst_dd_i, src1_ncols*ne0*sizeof(float), kind, stream));
                    }
                }

                if (split && (id != g_main_device || is != 0)) {
                    CUDA_CHECK(cudaEventRecord(src0_extra->events[id][is], stream));
                }
            }
        }
    }

    // the main device's stream 0 goes on once every device finished its chunks
    if (split && g_device_count > 1) {
        const int is_max = ggml_cuda_mul_mat_streams_waited(ne11);
        ggml_cuda_set_device(g_main_device);
        for (int id = 0; id < g_device_count; ++id) {
            if (dev[id].row_low == dev[id].row_high) {
                continue;
            }
            for (int is = 0; is < is_max; ++is) {
                CUDA_CHECK(cudaStreamWaitEvent(g_cudaStreams[g_main_device][0], src0_extra->events[id][is], 0));
            }
        }
    }

    if (dst->backend == GGML_BACKEND_CPU) {
        ggml_cuda_set_device(g_main_device);
        CUDA_CHECK(cudaDeviceSynchronize());
    }

    // buffers used on several streams go back only when no stream uses them
    if (more_than_one_stream || used_devices > 1) {
        for (int id = 0; id < g_device_count; ++id) {
            if ((!split && id != g_main_device) || dev[id].row_low == dev[id].row_high) {
                continue;
            }
            ggml_cuda_set_device(id);
            CUDA_CHECK(cudaDeviceSynchronize());
        }
    }
}
