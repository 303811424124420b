// Which nodes the CUDA backend takes from the CPU executor.

#include "ggml-cuda-impl.h"

// Placement is not examined here; ggml_cuda_claim asks only when no operand counts as on the
// device. All three sizes must reach 32, so a product with a single activation column is declined
// however large the weights are.
bool ggml_cuda_can_mul_mat(const struct ggml_tensor * src0, const struct ggml_tensor * src1, struct ggml_tensor * dst) {
    if (!g_cublas_loaded) {
        return false;
    }
    const int64_t ne10 = src1->ne[0];
    const int64_t ne0  = dst->ne[0];
    const int64_t ne1  = dst->ne[1];
    return (src0->type == GGML_TYPE_F32 || src0->type == GGML_TYPE_F16 || ggml_is_quantized(src0->type)) &&
           src1->type == GGML_TYPE_F32 && dst->type == GGML_TYPE_F32 &&
           ne10 >= 32 && ne0 >= 32 && ne1 >= 32;
}

ggml_cuda_func_t ggml_cuda_claim(const struct ggml_cuda_handler_table * table, const struct ggml_tensor * tensor) {
    if (!g_cublas_loaded) {
        return nullptr;
    }
    const struct ggml_tensor * src0 = tensor->src[0];
    const struct ggml_tensor * src1 = tensor->src[1];

    // a split node or a split second source does not count
    const bool any_on_device = tensor->backend == GGML_BACKEND_GPU ||
        (src0 != nullptr && (src0->backend == GGML_BACKEND_GPU || src0->backend == GGML_BACKEND_GPU_SPLIT)) ||
        (src1 != nullptr && src1->backend == GGML_BACKEND_GPU);

    // With nothing on the device, only the two matrix products stay candidates, and they must
    // still pass the size and type test below.
    if (!any_on_device && tensor->op != GGML_OP_MUL_MAT && tensor->op != GGML_OP_MUL_MAT_ID) {
        return nullptr;
    }

    switch (tensor->op) {
        case GGML_OP_MUL_MAT:
            // This applies even when an operand is on the GPU, while the worthwhile test after it
            // is skipped in that case.
            if (src0 == nullptr || src1 == nullptr || src0->ne[3] != src1->ne[3]) {
                return nullptr;
            }
            if (!any_on_device && !ggml_cuda_can_mul_mat(src0, src1, const_cast<struct ggml_tensor *>(tensor))) {
                return nullptr;
            }
            break;
        case GGML_OP_MUL_MAT_ID:
            // The first weight matrix, src[2], stands in for src0 in the test, since the weights
            // of this op do not start at src[0].
            if (!any_on_device && (tensor->src[2] == nullptr || src1 == nullptr ||
                                   !ggml_cuda_can_mul_mat(tensor->src[2], src1, const_cast<struct ggml_tensor *>(tensor)))) {
                return nullptr;
            }
            break;
        default:
            break;
    }

    // Unary nodes use their own table, indexed by kind. Both lookups check the range first, and a
    // null entry is returned as it is, which declines the node.
    if (tensor->op == GGML_OP_UNARY) {
        const enum ggml_unary_op kind = ggml_get_unary_op(tensor);
        return kind < GGML_UNARY_OP_COUNT ? table->unary[kind] : nullptr;
    }
    return tensor->op < GGML_OP_COUNT ? table->op[tensor->op] : nullptr;
}
