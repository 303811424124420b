// The single-column products of F16 attention matrices in place on the main
// device: a permuted key-cache view, or rows and channels at strides of their
// own. One warp per output value; the lane bodies are shared with the host
// tests (kernels/matvec.cuh). The path choice sends products here only from
// devices below tensor cores.

#include "matmul/matmul.cuh"
#include "kernels/common.cuh"
#include "kernels/matvec.cuh"

using namespace ggml_cuda_kernels;

namespace {

__global__ void mul_mat_p021_f16_f32(const void * __restrict__ vx, const float * __restrict__ y,
                                     float * __restrict__ dst, const int ncols_x, const int nrows_x,
                                     const int nchannels_x, const int nchannels_y) {
    const int row     = blockIdx.y;
    const int channel = blockIdx.z;
    const float tmp = warp_reduce_sum(mul_mat_p021_lane((const uint8_t *) vx, y, ncols_x, nchannels_x, nchannels_y,
                                                        row, channel, threadIdx.x));
    if (threadIdx.x == 0) {
        dst[(int64_t) channel * nrows_x + row] = tmp;
    }
}

__global__ void mul_mat_vec_nc_f16_f32(const void * __restrict__ vx, const float * __restrict__ y,
                                       float * __restrict__ dst, const int ncols_x, const int nrows_x,
                                       const int row_stride_x, const int channel_stride_x,
                                       const int channel_x_divisor) {
    const int row     = blockIdx.y;
    const int channel = blockIdx.z;
    const float tmp = warp_reduce_sum(mul_mat_vec_nc_lane((const uint8_t *) vx, y, ncols_x, row_stride_x,
                                                          channel_stride_x, channel_x_divisor, row, channel, threadIdx.x));
    if (threadIdx.x == 0) {
        dst[(int64_t) channel * nrows_x + row] = tmp;
    }
}

} // namespace

void ggml_cuda_mul_mat_vec_p021(const struct ggml_tensor * src0, const struct ggml_tensor * src1,
                                struct ggml_tensor * dst) {
    GGML_ASSERT(ggml_is_permuted(src0) && ggml_is_permuted(src1));
    GGML_ASSERT(src0->backend != GGML_BACKEND_GPU_SPLIT);
    GGML_ASSERT(src0->nb[0] <= src0->nb[1] && src0->nb[2] <= src0->nb[3]); // 0213 permutation
    GGML_ASSERT(src1->nb[0] <= src1->nb[1] && src1->nb[2] <= src1->nb[3]); // 0213 permutation
    GGML_ASSERT(src0->type == GGML_TYPE_F16);
    GGML_ASSERT(src1->type == GGML_TYPE_F32);

    const int64_t ne00 = src0->ne[0];
    const int64_t ne01 = src0->ne[1];
    const int64_t ne02 = src0->ne[2];
    const int64_t ne12 = src1->ne[2];

    ggml_cuda_set_device(g_main_device);
    cudaStream_t main_stream = g_cudaStreams[g_main_device][0];

    const void *  src0_ddq = ((const struct ggml_cuda_tensor_extra *) src0->extra)->data_device[g_main_device];
    const float * src1_ddf = (const float *) ((const struct ggml_cuda_tensor_extra *) src1->extra)->data_device[g_main_device];
    float *       dst_ddf  = (float *) ((struct ggml_cuda_tensor_extra *) dst->extra)->data_device[g_main_device];

    const dim3 block_nums(1, (unsigned) ne01, (unsigned) ne12);
    mul_mat_p021_f16_f32<<<block_nums, dim3(32, 1, 1), 0, main_stream>>>(src0_ddq, src1_ddf, dst_ddf, (int) ne00,
                                                                          (int) ne01, (int) ne02, (int) ne12);
}

void ggml_cuda_mul_mat_vec_nc(const struct ggml_tensor * src0, const struct ggml_tensor * src1,
                              struct ggml_tensor * dst) {
    GGML_ASSERT(!ggml_is_transposed(src0));
    GGML_ASSERT(!ggml_is_transposed(src1));
    GGML_ASSERT(!ggml_is_permuted(src0));
    GGML_ASSERT(src0->backend != GGML_BACKEND_GPU_SPLIT);
    GGML_ASSERT(src0->type == GGML_TYPE_F16);
    GGML_ASSERT(src1->type == GGML_TYPE_F32);

    const int64_t ne00 = src0->ne[0];
    const int64_t ne01 = src0->ne[1];
    const int64_t ne02 = src0->ne[2];
    const int64_t ne12 = src1->ne[2];
    const int64_t nb01 = src0->nb[1];
    const int64_t nb02 = src0->nb[2];

    ggml_cuda_set_device(g_main_device);
    cudaStream_t main_stream = g_cudaStreams[g_main_device][0];

    const void *  src0_ddq = ((const struct ggml_cuda_tensor_extra *) src0->extra)->data_device[g_main_device];
    const float * src1_ddf = (const float *) ((const struct ggml_cuda_tensor_extra *) src1->extra)->data_device[g_main_device];
    float *       dst_ddf  = (float *) ((struct ggml_cuda_tensor_extra *) dst->extra)->data_device[g_main_device];

    const int row_stride_x      = (int) (nb01 / sizeof(half));
    const int channel_stride_x  = (int) (nb02 / sizeof(half));
    const int channel_x_divisor = (int) (ne12 / ne02);

    const dim3 block_nums(1, (unsigned) ne01, (unsigned) ne12);
    mul_mat_vec_nc_f16_f32<<<block_nums, dim3(32, 1, 1), 0, main_stream>>>(src0_ddq, src1_ddf, dst_ddf, (int) ne00,
                                                                            (int) ne01, row_stride_x, channel_stride_x,
                                                                            channel_x_divisor);
}
