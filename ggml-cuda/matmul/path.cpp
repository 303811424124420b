// Which way a matrix product of the CUDA backend goes, and which expert an
// activation row of a mixture-of-experts product names.
//
// The rules, the first that matches wins:
//   1. all operands on the GPU, src0 not split, every working device with
//      tensor cores (7.0), src0 F16, neither operand transposed: one batched
//      half-precision GEMM;
//   2. the same below 7.0, both operands permuted, one column: the
//      single-column kernel of permuted F16 matrices;
//   3. the same below 7.0, src0 not contiguous, src1 not transposed, one
//      column: the single-column kernel of non-contiguous F16 matrices;
//   4. src0 F32: cuBLAS through the driver;
//   5. one F32 column of ne00 a multiple of 32, a quantized src0, every
//      working device with the byte dot product (6.1) and one activation row
//      in all: the quantized matrix-vector kernels;
//   6. otherwise one F32 column of ne00 a multiple of 32 and an F16 or
//      quantized src0: the dequantizing matrix-vector kernels, except for
//      iq2_xxs, which they do not cover and which goes to cuBLAS;
//   7. an F16 or quantized src0 that the matrix-matrix kernels take: those;
//   8. any other F16 or quantized src0: cuBLAS through the driver;
//   9. any other type: no path.
// Rows 2 and 3 never apply in a build whose oldest device code is 7.0 or
// newer: start-up leaves older devices out.

#include "ggml-cuda-impl.h"

#include <climits>
#include <cstring>

int ggml_cuda_mul_mat_min_cc(void) {
    int min_cc = INT_MAX;
    for (int id = 0; id < g_device_count; ++id) {
        const float next = id + 1 < g_device_count ? g_tensor_split[id + 1] : 1.0f;
        if (next > g_tensor_split[id] && g_device_caps[id].cc < min_cc) {
            min_cc = g_device_caps[id].cc;
        }
    }
    return min_cc;
}

static bool ggml_cuda_mmq_type(enum ggml_type type) {
    switch (type) {
        case GGML_TYPE_Q4_0: case GGML_TYPE_Q4_1: case GGML_TYPE_Q5_0: case GGML_TYPE_Q5_1: case GGML_TYPE_Q8_0:
        case GGML_TYPE_Q2_K: case GGML_TYPE_Q3_K: case GGML_TYPE_Q4_K: case GGML_TYPE_Q5_K: case GGML_TYPE_Q6_K:
            return true;
        default:
            return false;
    }
}

bool ggml_cuda_mul_mat_use_mmq(enum ggml_type type, int min_cc, int64_t ne11, bool mul_mat_q) {
    return min_cc >= 610 && ggml_is_quantized(type) && ggml_cuda_mmq_type(type) &&
           (min_cc < 700 || mul_mat_q || ne11 <= 32);
}

enum ggml_cuda_mul_mat_path ggml_cuda_mul_mat_choose(const struct ggml_tensor * src0, const struct ggml_tensor * src1,
                                                     const struct ggml_tensor * dst, int min_cc, bool mul_mat_q) {
    const bool all_on_device = (src0->backend == GGML_BACKEND_GPU || src0->backend == GGML_BACKEND_GPU_SPLIT) &&
                               src1->backend == GGML_BACKEND_GPU && dst->backend == GGML_BACKEND_GPU;
    const bool split     = src0->backend == GGML_BACKEND_GPU_SPLIT;
    const bool f16       = src0->type == GGML_TYPE_F16;
    const bool quantized = ggml_is_quantized(src0->type);
    const int64_t ne00 = src0->ne[0];
    const int64_t ne11 = src1->ne[1];

    if (all_on_device && !split && f16) {
        if (min_cc >= 700 && !ggml_is_transposed(src0) && !ggml_is_transposed(src1)) {
            return GGML_CUDA_MUL_MAT_BATCHED_CUBLAS;
        }
        if (min_cc < 700 && ggml_is_permuted(src0) && ggml_is_permuted(src1) && ne11 == 1) {
            return GGML_CUDA_MUL_MAT_VEC_P021;
        }
        if (min_cc < 700 && !ggml_is_contiguous(src0) && !ggml_is_transposed(src1) && ne11 == 1) {
            return GGML_CUDA_MUL_MAT_VEC_NC;
        }
    }
    if (src0->type == GGML_TYPE_F32) {
        return GGML_CUDA_MUL_MAT_CUBLAS;
    }
    if (!quantized && !f16) {
        return GGML_CUDA_MUL_MAT_NO_PATH;
    }
    if (ne11 == 1 && ne00 % 32 == 0 && src1->type == GGML_TYPE_F32) {
        if (min_cc >= 610 && quantized && ggml_nrows(src1) == 1) {
            return GGML_CUDA_MUL_MAT_MMVQ;
        }
        // the dequantizing kernels have no iq2_xxs decoder: its other single
        // columns go to cuBLAS, which converts the weights first
        return src0->type == GGML_TYPE_IQ2_XXS ? GGML_CUDA_MUL_MAT_CUBLAS : GGML_CUDA_MUL_MAT_DMMV;
    }
    if (ggml_cuda_mul_mat_use_mmq(src0->type, min_cc, ne11, mul_mat_q)) {
        return GGML_CUDA_MUL_MAT_MMQ;
    }
    return GGML_CUDA_MUL_MAT_CUBLAS;
}

int32_t ggml_cuda_mul_mat_id_expert(const char * ids, size_t nb0, size_t nb1, int id, int64_t i01) {
    int32_t row_id;
    memcpy(&row_id, ids + i01 * nb1 + id * nb0, sizeof(row_id));
    return row_id;
}

void ggml_cuda_mul_mat_id_check(const char * ids, size_t nb0, size_t nb1, int id, int64_t n_rows, int n_as) {
    for (int64_t i01 = 0; i01 < n_rows; ++i01) {
        const int32_t row_id = ggml_cuda_mul_mat_id_expert(ids, nb0, nb1, id, i01);
        GGML_ASSERT(row_id >= 0 && row_id < n_as);
    }
}
