// The MUL_MAT node handler, which runs the path the choice names, and the
// MUL_MAT_ID node handler, which routes each activation row to its expert's
// matrix and runs the MUL_MAT handler per expert.

#include "matmul/matmul.cuh"

#include <cstring>
#include <vector>

void ggml_cuda_mul_mat(const struct ggml_tensor * src0, const struct ggml_tensor * src1, struct ggml_tensor * dst) {
    switch (ggml_cuda_mul_mat_choose(src0, src1, dst, ggml_cuda_mul_mat_min_cc(), g_mul_mat_q)) {
        case GGML_CUDA_MUL_MAT_BATCHED_CUBLAS:
            ggml_cuda_mul_mat_mat_batched_cublas(src0, src1, dst);
            break;
        case GGML_CUDA_MUL_MAT_VEC_P021:
            ggml_cuda_mul_mat_vec_p021(src0, src1, dst);
            break;
        case GGML_CUDA_MUL_MAT_VEC_NC:
            ggml_cuda_mul_mat_vec_nc(src0, src1, dst);
            break;
        case GGML_CUDA_MUL_MAT_CUBLAS:
            ggml_cuda_op_mul_mat(src0, src1, dst, ggml_cuda_op_mul_mat_cublas, false);
            break;
        case GGML_CUDA_MUL_MAT_MMVQ:
            ggml_cuda_op_mul_mat(src0, src1, dst, ggml_cuda_op_mul_mat_vec_q, true);
            break;
        case GGML_CUDA_MUL_MAT_DMMV:
            ggml_cuda_op_mul_mat(src0, src1, dst, ggml_cuda_op_dequantize_mul_mat_vec, false);
            break;
        case GGML_CUDA_MUL_MAT_MMQ:
            ggml_cuda_op_mul_mat(src0, src1, dst, ggml_cuda_op_mul_mat_q, true);
            break;
        case GGML_CUDA_MUL_MAT_NO_PATH:
        default:
            GGML_ASSERT(false);
            break;
    }
}

void ggml_cuda_mul_mat_id(const struct ggml_tensor * ids, const struct ggml_tensor * src1, struct ggml_tensor * dst) {
    const int id   = dst->op_params[0];
    const int n_as = dst->op_params[1];
    const int64_t n_ids = ids->ne[1];
    const size_t  nb11  = src1->nb[1];
    const size_t  nb1   = dst->nb[1];

    cudaStream_t stream = g_cudaStreams[g_main_device][0];

    std::vector<char> ids_host(ggml_nbytes(ids));
    if (ids->backend == GGML_BACKEND_GPU) {
        ggml_cuda_set_device(g_main_device);
        const char * ids_dev = (const char *) ((const struct ggml_cuda_tensor_extra *) ids->extra)->data_device[g_main_device];
        CUDA_CHECK(cudaMemcpyAsync(ids_host.data(), ids_dev, ggml_nbytes(ids), cudaMemcpyDeviceToHost, stream));
        CUDA_CHECK(cudaStreamSynchronize(stream));
    } else {
        memcpy(ids_host.data(), ids->data, ggml_nbytes(ids));
    }
    // every id is checked before any product, for one row or several
    ggml_cuda_mul_mat_id_check(ids_host.data(), ids->nb[0], ids->nb[1], id, n_ids, n_as);

    // working copies of the activations and the node, each with a GPU record of its own
    struct ggml_tensor src1_row = *src1;
    struct ggml_tensor dst_row  = *dst;
    struct ggml_cuda_tensor_extra src1_row_extra = {};
    struct ggml_cuda_tensor_extra dst_row_extra  = {};
    src1_row.backend = GGML_BACKEND_GPU;
    dst_row.backend  = GGML_BACKEND_GPU;
    src1_row.extra   = &src1_row_extra;
    dst_row.extra    = &dst_row_extra;

    char * src1_original = src1->backend == GGML_BACKEND_CPU
                               ? (char *) src1->data
                               : (char *) ((struct ggml_cuda_tensor_extra *) src1->extra)->data_device[g_main_device];
    char * dst_original = dst->backend == GGML_BACKEND_CPU
                              ? (char *) dst->data
                              : (char *) ((struct ggml_cuda_tensor_extra *) dst->extra)->data_device[g_main_device];

    if (src1->ne[1] == 1) {
        GGML_ASSERT(src1->backend == GGML_BACKEND_GPU);
        GGML_ASSERT(dst->backend == GGML_BACKEND_GPU);
        for (int64_t i01 = 0; i01 < n_ids; ++i01) {
            const int32_t row_id = ggml_cuda_mul_mat_id_expert(ids_host.data(), ids->nb[0], ids->nb[1], id, i01);
            const struct ggml_tensor * src0_row = dst->src[row_id + 2];

            src1_row_extra.data_device[g_main_device] = src1_original + i01 * nb11;
            src1_row.data = (char *) src1->data + i01 * nb11;
            dst_row_extra.data_device[g_main_device] = dst_original + i01 * nb1;
            dst_row.data = (char *) dst->data + i01 * nb1;

            ggml_cuda_mul_mat(src0_row, &src1_row, &dst_row);
        }
    } else {
        ggml_cuda_set_device(g_main_device);
        ggml_cuda_pool_holder<char> src1_contiguous;
        ggml_cuda_pool_holder<char> dst_contiguous;
        src1_contiguous.alloc(sizeof(float) * ggml_nelements(src1));
        dst_contiguous.alloc(sizeof(float) * ggml_nelements(dst));
        src1_row_extra.data_device[g_main_device] = src1_contiguous.ptr;
        dst_row_extra.data_device[g_main_device]  = dst_contiguous.ptr;

        const cudaMemcpyKind src1_kind = src1->backend == GGML_BACKEND_CPU ? cudaMemcpyHostToDevice : cudaMemcpyDeviceToDevice;
        const cudaMemcpyKind dst_kind  = dst->backend == GGML_BACKEND_CPU ? cudaMemcpyDeviceToHost : cudaMemcpyDeviceToDevice;

        for (int32_t row_id = 0; row_id < n_as; ++row_id) {
            const struct ggml_tensor * src0_row = dst->src[row_id + 2];

            int64_t num_src1_rows = 0;
            for (int64_t i01 = 0; i01 < n_ids; ++i01) {
                if (ggml_cuda_mul_mat_id_expert(ids_host.data(), ids->nb[0], ids->nb[1], id, i01) != row_id) {
                    continue;
                }
                CUDA_CHECK_TEXT(cudaMemcpyAsync(src1_contiguous.ptr + num_src1_rows * nb11, src1_original + i01 * nb11,
                                                nb11, src1_kind, stream),
                                "cudaMemcpyAsync(src1_contiguous.get() + num_src1_rows*nb11, src1_original + i01*nb11, "
                                "nb11, src1_kind, stream)",
                                __func__);
                num_src1_rows++;
            }
            if (num_src1_rows == 0) {
                continue;
            }

            src1_row.ne[1] = num_src1_rows;
            src1_row.nb[1] = nb11;
            src1_row.nb[2] = num_src1_rows * nb11;
            src1_row.nb[3] = num_src1_rows * nb11;
            dst_row.ne[1] = num_src1_rows;
            dst_row.nb[1] = nb1;
            dst_row.nb[2] = num_src1_rows * nb1;
            dst_row.nb[3] = num_src1_rows * nb1;

            ggml_cuda_mul_mat(src0_row, &src1_row, &dst_row);

            num_src1_rows = 0;
            for (int64_t i01 = 0; i01 < n_ids; ++i01) {
                if (ggml_cuda_mul_mat_id_expert(ids_host.data(), ids->nb[0], ids->nb[1], id, i01) != row_id) {
                    continue;
                }
                CUDA_CHECK_TEXT(cudaMemcpyAsync(dst_original + i01 * nb1, dst_contiguous.ptr + num_src1_rows * nb1, nb1,
                                                dst_kind, stream),
                                "cudaMemcpyAsync(dst_original + i01*nb1, dst_contiguous.get() + num_src1_rows*nb1, nb1, "
                                "dst_kind, stream)",
                                __func__);
                num_src1_rows++;
            }
        }
    }

    if (dst->backend == GGML_BACKEND_CPU) {
        CUDA_CHECK(cudaStreamSynchronize(stream));
    }
}
