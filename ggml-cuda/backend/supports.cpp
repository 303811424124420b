// What the CUDA backend object says it can compute, and how much of a device
// buffer a tensor takes.

#include "ggml-cuda-impl.h"

// The pairs the copy launcher converts between.
static bool ggml_cuda_copy_pair(enum ggml_type from, enum ggml_type to) {
    // Direction matters: F32 can become F16 or one of three block formats, but F16 goes only to
    // F16, so an F16 to F32 copy is refused.
    return (from == GGML_TYPE_F32 && (to == GGML_TYPE_F32 || to == GGML_TYPE_F16 || to == GGML_TYPE_Q8_0 ||
                                      to == GGML_TYPE_Q4_0 || to == GGML_TYPE_Q4_1)) ||
           (from == GGML_TYPE_F16 && to == GGML_TYPE_F16);
}

// Judges a node by op, types and a few shapes, not by where its tensors live. Cases that read a
// source's type without a null test, such as GET_ROWS and CPY, need that source attached.
bool ggml_cuda_op_types_supported(const struct ggml_tensor * op) {
    const struct ggml_tensor * src0 = op->src[0];
    const struct ggml_tensor * src1 = op->src[1];
    switch (op->op) {
        case GGML_OP_UNARY:
            switch (ggml_get_unary_op(op)) {
                case GGML_UNARY_OP_TANH:
                case GGML_UNARY_OP_RELU:
                case GGML_UNARY_OP_GELU:
                case GGML_UNARY_OP_GELU_QUICK:
                case GGML_UNARY_OP_SILU:
                    return true;
                default:
                    return false;
            }
        case GGML_OP_MUL_MAT:
            // The outermost dimensions must match; ggml_cuda_claim puts the same condition on this
            // op.
            return src0 != nullptr && src1 != nullptr && src0->ne[3] == src1->ne[3];
        case GGML_OP_MUL_MAT_ID:
            // The weights start at src[2] for this op, so that tensor is compared with src1;
            // further weight matrices are not looked at.
            return op->src[2] != nullptr && src1 != nullptr && op->src[2]->ne[3] == src1->ne[3];
        case GGML_OP_GET_ROWS:
            switch (src0->type) {
                case GGML_TYPE_F32:
                case GGML_TYPE_F16:
                case GGML_TYPE_Q4_0:
                case GGML_TYPE_Q4_1:
                case GGML_TYPE_Q5_0:
                case GGML_TYPE_Q5_1:
                case GGML_TYPE_Q8_0:
                    return true;
                default:
                    return false;
            }
        case GGML_OP_CPY:
            // The target type comes from src1, the copy's destination, whereas DUP and CONT below
            // take it from the node itself.
            return ggml_cuda_copy_pair(src0->type, src1->type);
        case GGML_OP_DUP:
        case GGML_OP_CONT:
            // both run through the copy launcher, which also copies a packed
            // tensor of any other type byte for byte into a packed result
            return ggml_cuda_copy_pair(src0->type, op->type) ||
                   (src0->type == op->type && src0->type != GGML_TYPE_I16 && src0->type != GGML_TYPE_I32 &&
                    ggml_is_contiguous(src0) && ggml_is_contiguous(op));
        case GGML_OP_REPEAT:
            // a broadcast of the F32 source into the result
            return src0->type == GGML_TYPE_F32 && (op->type == GGML_TYPE_F32 || op->type == GGML_TYPE_F16);
        case GGML_OP_CONCAT:
            return src0->type == GGML_TYPE_F32 && src1 != nullptr && src1->type == GGML_TYPE_F32 &&
                   op->type == GGML_TYPE_F32;
        // These ops pass whatever their types are, so for them the answer of ggml_cuda_supports_op
        // rests on the handler table alone.
        case GGML_OP_NONE:
        case GGML_OP_RESHAPE:
        case GGML_OP_VIEW:
        case GGML_OP_PERMUTE:
        case GGML_OP_TRANSPOSE:
        case GGML_OP_NORM:
        case GGML_OP_ADD:
        case GGML_OP_ACC:
        case GGML_OP_MUL:
        case GGML_OP_DIV:
        case GGML_OP_RMS_NORM:
        case GGML_OP_SCALE:
        case GGML_OP_SQR:
        case GGML_OP_CLAMP:
        case GGML_OP_DIAG_MASK_INF:
        case GGML_OP_SOFT_MAX:
        case GGML_OP_ROPE:
        case GGML_OP_ALIBI:
        case GGML_OP_IM2COL:
        case GGML_OP_SUM_ROWS:
        case GGML_OP_ARGSORT:
        case GGML_OP_PAD:
        case GGML_OP_UPSCALE:
        case GGML_OP_LEAKY_RELU:
        case GGML_OP_GROUP_NORM:
            return true;
        default:
            return false;
    }
}

bool ggml_cuda_supports_op(const struct ggml_cuda_handler_table * table, const struct ggml_tensor * op) {
    // This test comes first because it lets through only listed ops and five unary kinds, which
    // keeps the table lookups below within those indices.
    if (!ggml_cuda_op_types_supported(op)) {
        return false;
    }
    // A unary node is looked up by its kind; the UNARY entry of the op table is not consulted. A
    // null handler turns a yes on types into a no.
    if (op->op == GGML_OP_UNARY) {
        return table->unary[ggml_get_unary_op(op)] != nullptr;
    }
    return table->op[op->op] != nullptr;
}

size_t ggml_cuda_buffer_alloc_size(const struct ggml_tensor * tensor) {
    const int64_t ne0 = tensor->ne[0];
    size_t size = ggml_row_size(tensor->type, ne0) * (int) ggml_nrows(tensor);
    // The padding is added once per tensor, not per row. For a Q4_0 tensor 800 values wide, 800 %
    // 512 = 288, so the bytes of 224 more values are added; a width of 1024 adds none.
    if (ggml_is_quantized(tensor->type) && ne0 % 512 != 0) {
        size += ggml_row_size(tensor->type, 512 - ne0 % 512);
    }
    return size;
}
