// The MUL_MAT node handler.
//
// Provisional path choice: until the full choice (with the single-column
// kernels of permuted F16 attention matrices and the quantized
// matrix-matrix kernels) is in place, a product goes to
//   1. the batched half-precision cuBLAS product for an F16 src0, when every
//      operand is on the GPU, src0 is not split, neither operand is
//      transposed and every device with a share has tensor cores (7.0);
//   2. the quantized matrix-vector kernels for one F32 activation row and a
//      quantized src0 they cover, when every device with a share has the
//      byte dot product (6.1);
//   3. the dequantizing matrix-vector kernels for one F32 activation column
//      and an F16 or quantized src0 they cover;
//   4. the cuBLAS launcher through the driver otherwise.

#include "matmul/matmul.cuh"

#include <climits>

// the lowest capability among the devices with a share of the row split
static int ggml_cuda_mul_mat_min_cc(void) {
    int min_cc = INT_MAX;
    for (int id = 0; id < g_device_count; ++id) {
        const float next = id + 1 < g_device_count ? g_tensor_split[id + 1] : 1.0f;
        if (next > g_tensor_split[id] && g_device_caps[id].cc < min_cc) {
            min_cc = g_device_caps[id].cc;
        }
    }
    return min_cc;
}

static bool ggml_cuda_mmvq_type(enum ggml_type type) {
    switch (type) {
        case GGML_TYPE_Q4_0: case GGML_TYPE_Q4_1: case GGML_TYPE_Q5_0: case GGML_TYPE_Q5_1: case GGML_TYPE_Q8_0:
        case GGML_TYPE_Q2_K: case GGML_TYPE_Q3_K: case GGML_TYPE_Q4_K: case GGML_TYPE_Q5_K: case GGML_TYPE_Q6_K:
        case GGML_TYPE_IQ2_XXS:
            return true;
        default:
            return false;
    }
}

static bool ggml_cuda_dmmv_covers(const struct ggml_tensor * src0) {
    switch (src0->type) {
        case GGML_TYPE_F16: case GGML_TYPE_Q4_0: case GGML_TYPE_Q4_1: case GGML_TYPE_Q5_0: case GGML_TYPE_Q5_1:
        case GGML_TYPE_Q8_0:
            return src0->ne[0] % 32 == 0;
        case GGML_TYPE_Q2_K: case GGML_TYPE_Q3_K: case GGML_TYPE_Q4_K: case GGML_TYPE_Q5_K: case GGML_TYPE_Q6_K:
            return src0->ne[0] % 256 == 0;
        default:
            return false;
    }
}

void ggml_cuda_mul_mat(const struct ggml_tensor * src0, const struct ggml_tensor * src1, struct ggml_tensor * dst) {
    const bool all_on_device = (src0->backend == GGML_BACKEND_GPU || src0->backend == GGML_BACKEND_GPU_SPLIT) &&
                               src1->backend == GGML_BACKEND_GPU && dst->backend == GGML_BACKEND_GPU;
    const bool split  = src0->backend == GGML_BACKEND_GPU_SPLIT;
    const int  min_cc = ggml_cuda_mul_mat_min_cc();

    if (all_on_device && !split && min_cc >= 700 && src0->type == GGML_TYPE_F16 && !ggml_is_transposed(src0) &&
        !ggml_is_transposed(src1)) {
        ggml_cuda_mul_mat_mat_batched_cublas(src0, src1, dst);
    } else if (src1->ne[1] == 1 && src1->type == GGML_TYPE_F32 && min_cc >= 610 && ggml_nrows(src1) == 1 &&
               ggml_cuda_mmvq_type(src0->type) && src0->ne[0] % ggml_blck_size(src0->type) == 0) {
        ggml_cuda_op_mul_mat(src0, src1, dst, ggml_cuda_op_mul_mat_vec_q, true);
    } else if (src1->ne[1] == 1 && src1->type == GGML_TYPE_F32 && ggml_cuda_dmmv_covers(src0)) {
        ggml_cuda_op_mul_mat(src0, src1, dst, ggml_cuda_op_dequantize_mul_mat_vec, false);
    } else {
        ggml_cuda_op_mul_mat(src0, src1, dst, ggml_cuda_op_mul_mat_cublas, false);
    }
}
