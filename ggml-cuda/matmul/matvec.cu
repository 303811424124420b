// The matrix-vector launchers of the driver: dequantizing kernels (one F32
// activation column, weights decoded in single precision) and quantized
// kernels (q8_1 activations, 4-way byte dot products). One warp per weight
// row; the lane bodies are shared with the host tests (kernels/matvec.cuh).

#include "matmul/matmul.cuh"
#include "kernels/common.cuh"
#include "kernels/matvec.cuh"
#include "ggml-quants.h"

// the CPU's iq2_xxs lattice and sign tables (quants/iq2-tables.cpp)
extern const uint64_t iq2_xxs_grid[256];
extern const uint8_t  iq2_xxs_signs[128];

using namespace ggml_cuda_kernels;

namespace {

// device copies of the iq2_xxs tables for the quantized kernel
__constant__ uint64_t kgrid_iq2xxs_mmvq[256];
__constant__ uint8_t  ksigns_iq2xs_mmvq[128];

template <int qk, int qr, int bytes, dmmv_decode_pair_t decode>
__global__ void dequantize_mul_mat_vec(const uint8_t * __restrict__ vx, const float * __restrict__ y,
                                       float * __restrict__ dst, const int ncols, const int nrows) {
    const int64_t row = (int64_t) blockIdx.x * blockDim.y + threadIdx.y;
    if (row >= nrows) {
        return;
    }
    const uint8_t * x = vx + row * (ncols / qk) * (int64_t) bytes;
    const float tmp = warp_reduce_sum(dmmv_lane<qk, qr, bytes, decode>(x, y, ncols, threadIdx.x));
    if (threadIdx.x == 0) {
        dst[row] = tmp;
    }
}

template <int bytes, dmmv_decode_value_t decode>
__global__ void dequantize_mul_mat_vec_k(const uint8_t * __restrict__ vx, const float * __restrict__ y,
                                         float * __restrict__ dst, const int ncols, const int nrows) {
    const int64_t row = (int64_t) blockIdx.x * blockDim.y + threadIdx.y;
    if (row >= nrows) {
        return;
    }
    const uint8_t * x = vx + row * (ncols / QK_K) * (int64_t) bytes;
    const float tmp = warp_reduce_sum(dmmv_lane_k<bytes, decode>(x, y, ncols, threadIdx.x));
    if (threadIdx.x == 0) {
        dst[row] = tmp;
    }
}

__device__ float vec_dot_iq2_xxs_dev(const uint8_t * bq, const block_q8_1 * bq8, int iqs) {
    return vec_dot_iq2_xxs_q8_1(bq, bq8, iqs, kgrid_iq2xxs_mmvq, ksigns_iq2xs_mmvq);
}

template <int qk, int qi, int vdr, int bytes, mmvq_vec_dot_t vec_dot>
__global__ void mul_mat_vec_q(const uint8_t * __restrict__ vx, const block_q8_1 * __restrict__ vy,
                              float * __restrict__ dst, const int ncols, const int nrows) {
    const int64_t row = blockIdx.x;
    if (row >= nrows) {
        return;
    }
    const uint8_t * x = vx + row * (ncols / qk) * (int64_t) bytes;
    const float tmp = warp_reduce_sum(mmvq_lane<qk, qi, vdr, bytes, vec_dot>(x, vy, ncols, threadIdx.x));
    if (threadIdx.x == 0) {
        dst[row] = tmp;
    }
}

template <int qk, int qr, int bytes, dmmv_decode_pair_t decode>
void dmmv_cuda(const void * x, const float * y, float * dst, int ncols, int nrows, cudaStream_t stream) {
    GGML_ASSERT(ncols % GGML_CUDA_DMMV_X == 0);
    dequantize_mul_mat_vec<qk, qr, bytes, decode><<<nrows, dim3(32, 1, 1), 0, stream>>>(
        (const uint8_t *) x, y, dst, ncols, nrows);
}

template <int bytes, dmmv_decode_value_t decode, int ny>
void dmmv_k_cuda(const void * x, const float * y, float * dst, int ncols, int nrows, cudaStream_t stream) {
    GGML_ASSERT(ncols % QK_K == 0);
    dequantize_mul_mat_vec_k<bytes, decode><<<(nrows + ny - 1) / ny, dim3(32, ny, 1), 0, stream>>>(
        (const uint8_t *) x, y, dst, ncols, nrows);
}

template <int qk, int qi, int vdr, int bytes, mmvq_vec_dot_t vec_dot>
void mmvq_cuda(const void * x, const void * y, float * dst, int ncols, int nrows, cudaStream_t stream) {
    mul_mat_vec_q<qk, qi, vdr, bytes, vec_dot><<<nrows, dim3(32, 1, 1), 0, stream>>>(
        (const uint8_t *) x, (const block_q8_1 *) y, dst, ncols, nrows);
}

// the tables are copied to each device once, before its first iq2_xxs product
void iq2_xxs_tables_upload_mmvq(cudaStream_t stream) {
    static bool uploaded[GGML_CUDA_MAX_DEVICES] = {};
    int ordinal;
    CUDA_CHECK(cudaGetDevice(&ordinal));
    const int id = ggml_cuda_device_of_ordinal(ordinal);
    GGML_ASSERT(id >= 0);
    if (uploaded[id]) {
        return;
    }
    CUDA_CHECK(cudaMemcpyToSymbolAsync(kgrid_iq2xxs_mmvq, iq2_xxs_grid, sizeof(kgrid_iq2xxs_mmvq), 0, cudaMemcpyHostToDevice, stream));
    CUDA_CHECK(cudaMemcpyToSymbolAsync(ksigns_iq2xs_mmvq, iq2_xxs_signs, sizeof(ksigns_iq2xs_mmvq), 0, cudaMemcpyHostToDevice, stream));
    CUDA_CHECK(cudaStreamSynchronize(stream));
    uploaded[id] = true;
}

} // namespace

void ggml_cuda_op_dequantize_mul_mat_vec(const struct ggml_tensor * src0, const struct ggml_tensor * src1,
                                         struct ggml_tensor * dst, const char * src0_dd_i, const float * src1_ddf_i,
                                         const char * src1_ddq_i, float * dst_dd_i, const int64_t row_low,
                                         const int64_t row_high, const int64_t src1_ncols,
                                         const int64_t src1_padded_col_size, cudaStream_t stream) {
    GGML_ASSERT(src1->type == GGML_TYPE_F32);
    const int ncols = (int) src0->ne[0];
    const int nrows = (int) (row_high - row_low);
    const void * x = src0_dd_i;
    const float * y = src1_ddf_i;
    float * d = dst_dd_i;
    switch (src0->type) {
        case GGML_TYPE_F16:  dmmv_cuda<1, 1, 2, decode_pair_f16>(x, y, d, ncols, nrows, stream); break;
        case GGML_TYPE_Q4_0: dmmv_cuda<32, 2, QV_Q4_0_BYTES, decode_pair_q4_0>(x, y, d, ncols, nrows, stream); break;
        case GGML_TYPE_Q4_1: dmmv_cuda<32, 2, QV_Q4_1_BYTES, decode_pair_q4_1>(x, y, d, ncols, nrows, stream); break;
        case GGML_TYPE_Q5_0: dmmv_cuda<32, 2, QV_Q5_0_BYTES, decode_pair_q5_0>(x, y, d, ncols, nrows, stream); break;
        case GGML_TYPE_Q5_1: dmmv_cuda<32, 2, QV_Q5_1_BYTES, decode_pair_q5_1>(x, y, d, ncols, nrows, stream); break;
        case GGML_TYPE_Q8_0: dmmv_cuda<32, 1, QV_Q8_0_BYTES, decode_pair_q8_0>(x, y, d, ncols, nrows, stream); break;
        case GGML_TYPE_Q2_K: dmmv_k_cuda<QV_Q2_K_BYTES, decode_q2_K, 2>(x, y, d, ncols, nrows, stream); break;
        case GGML_TYPE_Q3_K: dmmv_k_cuda<QV_Q3_K_BYTES, decode_q3_K, 1>(x, y, d, ncols, nrows, stream); break;
        case GGML_TYPE_Q4_K: dmmv_k_cuda<QV_Q4_K_BYTES, decode_q4_K, 1>(x, y, d, ncols, nrows, stream); break;
        case GGML_TYPE_Q5_K: dmmv_k_cuda<QV_Q5_K_BYTES, decode_q5_K, 1>(x, y, d, ncols, nrows, stream); break;
        case GGML_TYPE_Q6_K: dmmv_k_cuda<QV_Q6_K_BYTES, decode_q6_K, 1>(x, y, d, ncols, nrows, stream); break;
        default: GGML_ASSERT(false); break;
    }
    (void) dst;
    (void) src1_ddq_i;
    (void) src1_ncols;
    (void) src1_padded_col_size;
}

void ggml_cuda_op_mul_mat_vec_q(const struct ggml_tensor * src0, const struct ggml_tensor * src1,
                                struct ggml_tensor * dst, const char * src0_dd_i, const float * src1_ddf_i,
                                const char * src1_ddq_i, float * dst_dd_i, const int64_t row_low,
                                const int64_t row_high, const int64_t src1_ncols,
                                const int64_t src1_padded_col_size, cudaStream_t stream) {
    GGML_ASSERT(ggml_nrows(src1) == 1);
    const int ncols = (int) src0->ne[0];
    const int nrows = (int) (row_high - row_low);
    const void * x = src0_dd_i;
    const void * y = src1_ddq_i;
    float * d = dst_dd_i;
    switch (src0->type) {
        case GGML_TYPE_Q4_0:
            GGML_ASSERT(ncols % QK4_0 == 0);
            mmvq_cuda<32, 4, 2, QV_Q4_0_BYTES, vec_dot_q4_0_q8_1>(x, y, d, ncols, nrows, stream);
            break;
        case GGML_TYPE_Q4_1:
            GGML_ASSERT(ncols % QK4_1 == 0);
            mmvq_cuda<32, 4, 2, QV_Q4_1_BYTES, vec_dot_q4_1_q8_1>(x, y, d, ncols, nrows, stream);
            break;
        case GGML_TYPE_Q5_0:
            GGML_ASSERT(ncols % QK5_0 == 0);
            mmvq_cuda<32, 4, 2, QV_Q5_0_BYTES, vec_dot_q5_0_q8_1>(x, y, d, ncols, nrows, stream);
            break;
        case GGML_TYPE_Q5_1:
            GGML_ASSERT(ncols % QK5_1 == 0);
            mmvq_cuda<32, 4, 2, QV_Q5_1_BYTES, vec_dot_q5_1_q8_1>(x, y, d, ncols, nrows, stream);
            break;
        case GGML_TYPE_Q8_0:
            GGML_ASSERT(ncols % QK8_0 == 0);
            mmvq_cuda<32, 8, 2, QV_Q8_0_BYTES, vec_dot_q8_0_q8_1>(x, y, d, ncols, nrows, stream);
            break;
        case GGML_TYPE_Q2_K:
            GGML_ASSERT(ncols % QK_K == 0);
            mmvq_cuda<256, 16, 1, QV_Q2_K_BYTES, vec_dot_q2_K_q8_1>(x, y, d, ncols, nrows, stream);
            break;
        case GGML_TYPE_Q3_K:
            GGML_ASSERT(ncols % QK_K == 0);
            mmvq_cuda<256, 16, 1, QV_Q3_K_BYTES, vec_dot_q3_K_q8_1>(x, y, d, ncols, nrows, stream);
            break;
        case GGML_TYPE_Q4_K:
            GGML_ASSERT(ncols % QK_K == 0);
            mmvq_cuda<256, 32, 2, QV_Q4_K_BYTES, vec_dot_q4_K_q8_1>(x, y, d, ncols, nrows, stream);
            break;
        case GGML_TYPE_Q5_K:
            GGML_ASSERT(ncols % QK_K == 0);
            mmvq_cuda<256, 32, 2, QV_Q5_K_BYTES, vec_dot_q5_K_q8_1>(x, y, d, ncols, nrows, stream);
            break;
        case GGML_TYPE_Q6_K:
            GGML_ASSERT(ncols % QK_K == 0);
            mmvq_cuda<256, 32, 1, QV_Q6_K_BYTES, vec_dot_q6_K_q8_1>(x, y, d, ncols, nrows, stream);
            break;
        case GGML_TYPE_IQ2_XXS:
            GGML_ASSERT(ncols % QK_K == 0);
            iq2_xxs_tables_upload_mmvq(stream);
            mmvq_cuda<256, 8, 1, QV_IQ2_XXS_BYTES, vec_dot_iq2_xxs_dev>(x, y, d, ncols, nrows, stream);
            break;
        default:
            GGML_ASSERT(false);
            break;
    }
    (void) src1_ddf_i;
    (void) dst;
    (void) src1_ncols;
    (void) src1_padded_col_size;
}
