// The op dispatcher: one kernel call per phase and task of a node.

#include "kernels.h"

// Looks at src0 only; the type of src1 isn't examined here. It reads src0->type, so it must not
// run for a node that has no first source.
static void ggml_v1_require_f32(const struct ggml_v1_tensor * src0) {
    if (src0->type != GGML_V1_TYPE_F32) {
        GGML_V1_ASSERT(false);
    }
}

// Works in two stages. The first switch returns for ops that need no work, pick a kernel by type
// or accept types other than F32; what is left must have an F32 src0 and goes through the second
// switch. The phase in params isn't looked at here: it is handed on, and the kernel decides what
// to do in INIT, COMPUTE and FINALIZE.
void ggml_v1_compute_forward(const struct ggml_v1_compute_params * params, struct ggml_v1_tensor * node) {
    struct ggml_v1_tensor * src0 = node->src0;
    struct ggml_v1_tensor * src1 = node->src1;

    switch (node->op) {
        // These ops return before src0 is dereferenced, so a null src0 does no harm here and a
        // source of another type isn't refused.
        case GGML_V1_OP_NONE:
        case GGML_V1_OP_RESHAPE:
        case GGML_V1_OP_VIEW:
        case GGML_V1_OP_PERMUTE:
        case GGML_V1_OP_TRANSPOSE:
            return;

        case GGML_V1_OP_DUP:
        case GGML_V1_OP_CPY:
            // The kernel is chosen by the source's type; the destination's type plays no part in
            // the choice.
            switch (src0->type) {
                case GGML_V1_TYPE_F16: ggml_v1_compute_forward_dup_f16(params, src0, node); return;
                case GGML_V1_TYPE_F32: ggml_v1_compute_forward_dup_f32(params, src0, node); return;
                default: GGML_V1_ASSERT(false);
            }
            return;

        case GGML_V1_OP_MUL_MAT:
            ggml_v1_compute_forward_mul_mat(params, src0, src1, node);
            return;

        // No type switch is needed for the convolutions: their kernels choose between F16 and F32
        // themselves from src0.
        case GGML_V1_OP_CONV_1D_1S:
            ggml_v1_compute_forward_conv_1d_1s(params, src0, src1, node);
            return;
        case GGML_V1_OP_CONV_1D_2S:
            ggml_v1_compute_forward_conv_1d_2s(params, src0, src1, node);
            return;

        case GGML_V1_OP_FLASH_ATTN: {
            // The causal-mask flag travels as the first int32 of the tensor in opt[1]. It is read
            // again on each call, so that tensor's data must stay valid until the node has
            // finished.
            const int32_t t = ((const int32_t *) node->opt[1]->data)[0];
            GGML_V1_ASSERT(t == 0 || t == 1);
            // src0, src1 and opt[0] are query, key and value. The query's type selects the kernel,
            // which then asserts that the element strides of all three fit that type.
            switch (src0->type) {
                case GGML_V1_TYPE_F16:
                    ggml_v1_compute_forward_flash_attn_f16(params, src0, src1, node->opt[0], t != 0, node);
                    return;
                case GGML_V1_TYPE_F32:
                    ggml_v1_compute_forward_flash_attn_f32(params, src0, src1, node->opt[0], t != 0, node);
                    return;
                default:
                    GGML_V1_ASSERT(false);
            }
            return;
        }
        case GGML_V1_OP_FLASH_FF:
            // The five inputs go in the order data, first weights, first bias, second weights,
            // second bias; swapping the optional slots would pair a bias with the wrong layer.
            ggml_v1_compute_forward_flash_ff(params, src0, src1, node->opt[0], node->opt[1], node->opt[2], node);
            return;

        case GGML_V1_OP_GET_ROWS:
            // One kernel serves all four types, so this switch only keeps other types out.
            switch (src0->type) {
                case GGML_V1_TYPE_Q4_0:
                case GGML_V1_TYPE_Q4_1:
                case GGML_V1_TYPE_F16:
                case GGML_V1_TYPE_F32:
                    ggml_v1_compute_forward_get_rows(params, src0, src1, node);
                    return;
                default:
                    GGML_V1_ASSERT(false);
            }
            return;

        case GGML_V1_OP_ROPE:
            if (src0->type != GGML_V1_TYPE_F16 && src0->type != GGML_V1_TYPE_F32) {
                GGML_V1_ASSERT(false);
            }
            ggml_v1_compute_forward_rope(params, src0, src1, node);
            return;

        // Refused here by name, because the default would carry it on to the F32 check, which
        // reads src0.
        case GGML_V1_OP_COUNT:
            GGML_V1_ASSERT(false);
            return;

        default:
            break;
    }

    // the F32 kernels
    ggml_v1_require_f32(src0);
    // The element-wise binary ops, SCALE and DIAG_MASK_INF also get src1; the others work from
    // src0 alone. A new F32-only op needs just a line here, while one that accepts other types has
    // to return from the first switch.
    switch (node->op) {
        case GGML_V1_OP_ADD:           ggml_v1_compute_forward_add_f32(params, src0, src1, node); return;
        case GGML_V1_OP_SUB:           ggml_v1_compute_forward_sub_f32(params, src0, src1, node); return;
        case GGML_V1_OP_MUL:           ggml_v1_compute_forward_mul_f32(params, src0, src1, node); return;
        case GGML_V1_OP_DIV:           ggml_v1_compute_forward_div_f32(params, src0, src1, node); return;
        case GGML_V1_OP_SQR:           ggml_v1_compute_forward_sqr_f32(params, src0, node); return;
        case GGML_V1_OP_SQRT:          ggml_v1_compute_forward_sqrt_f32(params, src0, node); return;
        case GGML_V1_OP_SUM:           ggml_v1_compute_forward_sum_f32(params, src0, node); return;
        case GGML_V1_OP_MEAN:          ggml_v1_compute_forward_mean_f32(params, src0, node); return;
        case GGML_V1_OP_REPEAT:        ggml_v1_compute_forward_repeat_f32(params, src0, node); return;
        case GGML_V1_OP_ABS:           ggml_v1_compute_forward_abs_f32(params, src0, node); return;
        case GGML_V1_OP_SGN:           ggml_v1_compute_forward_sgn_f32(params, src0, node); return;
        case GGML_V1_OP_NEG:           ggml_v1_compute_forward_neg_f32(params, src0, node); return;
        case GGML_V1_OP_STEP:          ggml_v1_compute_forward_step_f32(params, src0, node); return;
        case GGML_V1_OP_RELU:          ggml_v1_compute_forward_relu_f32(params, src0, node); return;
        case GGML_V1_OP_GELU:          ggml_v1_compute_forward_gelu_f32(params, src0, node); return;
        case GGML_V1_OP_NORM:          ggml_v1_compute_forward_norm_f32(params, src0, node); return;
        case GGML_V1_OP_SCALE:         ggml_v1_compute_forward_scale_f32(params, src0, src1, node); return;
        case GGML_V1_OP_DIAG_MASK_INF: ggml_v1_compute_forward_diag_mask_inf_f32(params, src0, src1, node); return;
        case GGML_V1_OP_SOFT_MAX:      ggml_v1_compute_forward_soft_max_f32(params, src0, node); return;
        default:
            GGML_V1_ASSERT(false);
    }
}
