// Matrix products through cuBLAS: the driver's launcher (half precision with
// tensor-op GEMM where the device has tensor cores and computes every row,
// single precision otherwise) and the batched half-precision product of F16
// matrices held whole on the main device.

#include "matmul/matmul.cuh"
#include "matmul/cublas-plan.h"
#include "kernels/batched.cuh"

// Buffers of a launcher that ran on a stream other than the device's stream 0
// could be handed to another stream's work as the holders return them; that
// stream is synchronised first.
static void ggml_cuda_release_after(cudaStream_t stream, int id) {
    if (stream != g_cudaStreams[id][0]) {
        CUDA_CHECK_IN(cudaStreamSynchronize(stream), "ggml_cuda_op_mul_mat_cublas");
    }
}

void ggml_cuda_op_mul_mat_cublas(const struct ggml_tensor * src0, const struct ggml_tensor * src1, struct ggml_tensor * dst,
                                 const char * src0_dd_i, const float * src1_ddf_i, const char * src1_ddq_i,
                                 float * dst_dd_i, const int64_t row_low, const int64_t row_high,
                                 const int64_t src1_ncols, const int64_t src1_padded_col_size, cudaStream_t stream) {
    GGML_ASSERT(src0_dd_i != nullptr);
    GGML_ASSERT(src1_ddf_i != nullptr);
    GGML_ASSERT(dst_dd_i != nullptr);

    const int64_t ne00 = src0->ne[0];
    const int64_t ne10 = src1->ne[0];
    const int64_t ne0  = dst->ne[0];
    const int64_t row_diff = row_high - row_low;

    int id;
    CUDA_CHECK(cudaGetDevice(&id));
    id = ggml_cuda_device_of_ordinal(id);
    GGML_ASSERT(id >= 0);

    // the main device holds the whole result of a GPU node
    const int64_t ldc = ggml_cuda_mul_mat_ldc(dst->backend == GGML_BACKEND_GPU, id == g_main_device, ne0, row_diff);
    const int32_t prec = dst->op_params[0];

    const bool half_path = ggml_cuda_cublas_half_path(g_device_caps[id].cc, src0, row_diff, prec);

    // released in reverse order as the scope ends, after the stream check below
    ggml_cuda_pool_holder<half>  src0_as_f16;
    ggml_cuda_pool_holder<half>  src1_as_f16;
    ggml_cuda_pool_holder<half>  dst_f16;
    ggml_cuda_pool_holder<float> src0_ddq_as_f32;
    ggml_cuda_pool_holder<float> src1_ddq_as_f32;

    if (half_path) {
        const half * src0_ptr = (const half *) src0_dd_i;
        if (src0->type != GGML_TYPE_F16) {
            const to_fp16_cuda_t to_fp16_cuda = ggml_cuda_to_fp16_for_type(src0->type);
            GGML_ASSERT(to_fp16_cuda != nullptr);
            half * p = src0_as_f16.alloc(row_diff * ne00);
            to_fp16_cuda(src0_dd_i, p, (int) (row_diff * ne00), stream);
            src0_ptr = p;
        }
        const half * src1_ptr = (const half *) src1_ddf_i;
        if (src1->type != GGML_TYPE_F16) {
            const to_fp16_cuda_t to_fp16_cuda = ggml_cuda_to_fp16_for_type(src1->type);
            GGML_ASSERT(to_fp16_cuda != nullptr);
            half * p = src1_as_f16.alloc(src1_ncols * ne10);
            to_fp16_cuda(src1_ddf_i, p, (int) (src1_ncols * ne10), stream);
            src1_ptr = p;
        }
        dst_f16.alloc(row_diff * src1_ncols);

        const half alpha_f16 = 1.0f;
        const half beta_f16  = 0.0f;
        CUBLAS_CHECK_TEXT(g_cublas.SetStream(g_cublas_handles[id], stream),
                          "cublasSetStream_v2(g_cublas_handles[id], stream)", __func__);
        CUBLAS_CHECK_TEXT(g_cublas.GemmEx(g_cublas_handles[id], CUBLAS_OP_T, CUBLAS_OP_N, (int) row_diff, (int) src1_ncols,
                                          (int) ne10, &alpha_f16, src0_ptr, CUDA_R_16F, (int) ne00, src1_ptr, CUDA_R_16F,
                                          (int) ne10, &beta_f16, dst_f16.ptr, CUDA_R_16F, (int) ldc, CUBLAS_COMPUTE_16F,
                                          CUBLAS_GEMM_DEFAULT_TENSOR_OP),
                          "cublasGemmEx(g_cublas_handles[id], CUBLAS_OP_T, CUBLAS_OP_N, row_diff, src1_ncols, ne10, "
                          "&alpha_f16, src0_ptr, CUDA_R_16F, ne00, src1_ptr, CUDA_R_16F, ne10, &beta_f16, "
                          "dst_f16.get(), CUDA_R_16F, ldc, CUBLAS_COMPUTE_16F, CUBLAS_GEMM_DEFAULT_TENSOR_OP)",
                          __func__);
        const to_fp32_cuda_t to_fp32_cuda = ggml_cuda_to_fp32_for_type(GGML_TYPE_F16);
        to_fp32_cuda(dst_f16.ptr, dst_dd_i, (int) (row_diff * src1_ncols), stream);
    } else {
        const float * src0_ddf_i = (const float *) src0_dd_i;
        if (src0->type != GGML_TYPE_F32) {
            const to_fp32_cuda_t to_fp32_cuda = ggml_cuda_to_fp32_for_type(src0->type);
            GGML_ASSERT(to_fp32_cuda != nullptr);
            float * p = src0_ddq_as_f32.alloc(row_diff * ne00);
            to_fp32_cuda(src0_dd_i, p, (int) (row_diff * ne00), stream);
            src0_ddf_i = p;
        }
        const float * src1_ddf1_i = src1_ddf_i;
        if (src1->type != GGML_TYPE_F32) {
            const to_fp32_cuda_t to_fp32_cuda = ggml_cuda_to_fp32_for_type(src1->type);
            GGML_ASSERT(to_fp32_cuda != nullptr);
            float * p = src1_ddq_as_f32.alloc(src1_ncols * ne10);
            to_fp32_cuda(src1_ddf_i, p, (int) (src1_ncols * ne10), stream);
            src1_ddf1_i = p;
        }
        const float alpha = 1.0f;
        const float beta  = 0.0f;
        CUBLAS_CHECK_TEXT(g_cublas.SetStream(g_cublas_handles[id], stream),
                          "cublasSetStream_v2(g_cublas_handles[id], stream)", __func__);
        CUBLAS_CHECK_TEXT(g_cublas.Sgemm(g_cublas_handles[id], CUBLAS_OP_T, CUBLAS_OP_N, (int) row_diff, (int) src1_ncols,
                                         (int) ne10, &alpha, src0_ddf_i, (int) ne00, src1_ddf1_i, (int) ne10, &beta,
                                         dst_dd_i, (int) ldc),
                          "cublasSgemm_v2(g_cublas_handles[id], CUBLAS_OP_T, CUBLAS_OP_N, row_diff, src1_ncols, ne10, "
                          "&alpha, src0_ddf_i, ne00, src1_ddf1_i, ne10, &beta, dst_dd_i, ldc)",
                          __func__);
    }
    (void) src1_ddq_i;
    (void) src1_padded_col_size;
    if (src0_as_f16.ptr || src1_as_f16.ptr || dst_f16.ptr || src0_ddq_as_f32.ptr || src1_ddq_as_f32.ptr) {
        ggml_cuda_release_after(stream, id);
    }
}

// Pointers of every batch matrix: a 2-D grid of 32 × 32 thread blocks (x over
// i13, y over i12), so batches of more than 1,024 matrices are covered.
static __global__ void k_compute_batched_ptrs(const half * src0_as_f16, const half * src1_as_f16, char * dst,
                                              const void ** ptrs_src, void ** ptrs_dst, int64_t ne12, int64_t ne13,
                                              int64_t ne23, size_t nb02, size_t nb03, size_t nb12, size_t nb13,
                                              size_t nbd2, size_t nbd3, int64_t r2, int64_t r3) {
    ggml_cuda_kernels::batched_ptrs_thread(src0_as_f16, src1_as_f16, dst, ptrs_src, ptrs_dst, ne12, ne13, ne23, nb02,
                                           nb03, nb12, nb13, nbd2, nbd3, r2, r3,
                                           (int64_t) blockIdx.x * blockDim.x + threadIdx.x,
                                           (int64_t) blockIdx.y * blockDim.y + threadIdx.y);
}

void ggml_cuda_mul_mat_mat_batched_cublas(const struct ggml_tensor * src0, const struct ggml_tensor * src1,
                                          struct ggml_tensor * dst) {
    GGML_ASSERT(!ggml_is_transposed(src0));
    GGML_ASSERT(!ggml_is_transposed(src1));
    GGML_ASSERT(src0->backend != GGML_BACKEND_GPU_SPLIT);
    GGML_ASSERT(src0->type == GGML_TYPE_F16);

    ggml_cuda_set_device(g_main_device);
    cudaStream_t main_stream = g_cudaStreams[g_main_device][0];
    CUBLAS_CHECK_TEXT(g_cublas.SetStream(g_cublas_handles[g_main_device], main_stream),
                      "cublasSetStream_v2(g_cublas_handles[g_main_device], main_stream)", __func__);

    const struct ggml_cuda_tensor_extra * src0_extra = (const struct ggml_cuda_tensor_extra *) src0->extra;
    const struct ggml_cuda_tensor_extra * src1_extra = (const struct ggml_cuda_tensor_extra *) src1->extra;
    const struct ggml_cuda_tensor_extra * dst_extra  = (const struct ggml_cuda_tensor_extra *) dst->extra;

    const half * src0_f16 = (const half *) src0_extra->data_device[g_main_device];
    const void * src1_dd  = src1_extra->data_device[g_main_device];
    float *      dst_ddf  = (float *) dst_extra->data_device[g_main_device];

    ggml_cuda_pool_holder<half> src1_f16_alloc;
    const half * src1_f16 = (const half *) src1_dd;
    if (src1->type != GGML_TYPE_F16) {
        const to_fp16_cuda_t to_fp16_cuda = ggml_cuda_to_fp16_for_type(src1->type);
        GGML_ASSERT(to_fp16_cuda != nullptr);
        const int64_t ne_src1 = ggml_nelements(src1);
        half * p = src1_f16_alloc.alloc(ne_src1);
        to_fp16_cuda(src1_dd, p, (int) ne_src1, main_stream);
        src1_f16 = p;
    }

    ggml_cuda_pool_holder<half> dst_f16;
    char * dst_t;
    cublasComputeType_t cu_compute_type = CUBLAS_COMPUTE_16F;
    cudaDataType_t      cu_data_type    = CUDA_R_16F;
    const half  alpha_f16 = 1.0f, beta_f16 = 0.0f;
    const float alpha_f32 = 1.0f, beta_f32 = 0.0f;
    const void * alpha = &alpha_f16;
    const void * beta  = &beta_f16;
    if (dst->op_params[0] == 0) {
        dst_t = (char *) dst_f16.alloc(ggml_nelements(dst));
    } else {
        dst_t = (char *) dst_ddf;
        cu_compute_type = CUBLAS_COMPUTE_32F;
        cu_data_type    = CUDA_R_32F;
        alpha = &alpha_f32;
        beta  = &beta_f32;
    }

    const int64_t ne02 = src0->ne[2], ne03 = src0->ne[3], ne12 = src1->ne[2], ne13 = src1->ne[3];
    GGML_ASSERT(ne12 % ne02 == 0);
    GGML_ASSERT(ne13 % ne03 == 0);
    struct ggml_cuda_batched_plan p;
    ggml_cuda_batched_plan_make(src0, src1, dst, &p);

    ggml_cuda_pool_holder<const void *> ptrs_src;
    ggml_cuda_pool_holder<void *>       ptrs_dst;

    if (p.strided) {
        CUBLAS_CHECK_TEXT(
            g_cublas.GemmStridedBatchedEx(g_cublas_handles[g_main_device], CUBLAS_OP_T, CUBLAS_OP_N, (int) p.m, (int) p.n,
                                          (int) p.k, alpha, (const char *) src0_f16, CUDA_R_16F, (int) p.lda,
                                          (long long) p.stride_a, (const char *) src1_f16, CUDA_R_16F, (int) p.ldb,
                                          (long long) p.stride_b, beta, (char *) dst_t, cu_data_type, (int) p.ldc,
                                          (long long) p.stride_c, (int) (p.ne12 * p.ne13), cu_compute_type,
                                          CUBLAS_GEMM_DEFAULT_TENSOR_OP),
            "cublasGemmStridedBatchedEx(g_cublas_handles[g_main_device], CUBLAS_OP_T, CUBLAS_OP_N, ne01, ne11, ne10, "
            "alpha, (const char *) src0_f16, CUDA_R_16F, nb01/nb00, nb02/nb00, (const char *) src1_f16, CUDA_R_16F, "
            "nb11/nb10, nb12/nb10, beta, ( char *) dst_t, cu_data_type, ne01, nb2/nb0, ne12*ne13, cu_compute_type, "
            "CUBLAS_GEMM_DEFAULT_TENSOR_OP)",
            __func__);
    } else {
        const int64_t ne23 = p.ne12 * p.ne13;
        ptrs_src.alloc(2 * ne23);
        ptrs_dst.alloc(1 * ne23);
        const dim3 block_dims(32, 32, 1);
        const dim3 grid_dims((unsigned) ((p.ne13 + 31) / 32), (unsigned) ((p.ne12 + 31) / 32), 1);
        k_compute_batched_ptrs<<<grid_dims, block_dims, 0, main_stream>>>(
            src0_f16, src1_f16, dst_t, ptrs_src.ptr, ptrs_dst.ptr, p.ne12, p.ne13, ne23, p.nb02, p.nb03, p.nb12, p.nb13,
            p.nbd2, p.nbd3, p.r2, p.r3);
        CUDA_CHECK(cudaGetLastError());
        CUBLAS_CHECK_TEXT(
            g_cublas.GemmBatchedEx(g_cublas_handles[g_main_device], CUBLAS_OP_T, CUBLAS_OP_N, (int) p.m, (int) p.n,
                                   (int) p.k, alpha, (const void **) (ptrs_src.ptr + 0 * ne23), CUDA_R_16F,
                                   (int) p.lda, (const void **) (ptrs_src.ptr + 1 * ne23), CUDA_R_16F, (int) p.ldb,
                                   beta, (void **) (ptrs_dst.ptr + 0 * ne23), cu_data_type, (int) p.ldc, (int) ne23,
                                   cu_compute_type, CUBLAS_GEMM_DEFAULT_TENSOR_OP),
            "cublasGemmBatchedEx(g_cublas_handles[g_main_device], CUBLAS_OP_T, CUBLAS_OP_N, ne01, ne11, ne10, alpha, "
            "(const void **) (ptrs_src.get() + 0*ne23), CUDA_R_16F, nb01/nb00, (const void **) (ptrs_src.get() + "
            "1*ne23), CUDA_R_16F, nb11/nb10, beta, ( void **) (ptrs_dst.get() + 0*ne23), cu_data_type, ne01, ne23, "
            "cu_compute_type, CUBLAS_GEMM_DEFAULT_TENSOR_OP)",
            __func__);
    }

    if (p.dst_f16) {
        const to_fp32_cuda_t to_fp32_cuda = ggml_cuda_to_fp32_for_type(GGML_TYPE_F16);
        to_fp32_cuda(dst_f16.ptr, dst_ddf, (int) ggml_nelements(dst), main_stream);
    }
}
