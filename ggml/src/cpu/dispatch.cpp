// The forward dispatcher: one phase of one node, routed to its op's kernel.

#include "cpu/cpu-impl.h"

#include <math.h>

void ggml_compute_forward(struct ggml_compute_params * params, struct ggml_tensor * tensor) {
    GGML_ASSERT(params);

    GGML_ASSERT(tensor->src[0] == NULL || tensor->src[0]->backend == GGML_BACKEND_CPU);
    GGML_ASSERT(tensor->src[1] == NULL || tensor->src[1]->backend == GGML_BACKEND_CPU);

    if ((int) tensor->op > (int) GGML_OP_COUNT) {
        return;
    }

    struct ggml_tensor * src0 = tensor->src[0];
    struct ggml_tensor * src1 = tensor->src[1];

    switch (tensor->op) {
        // these nodes only describe memory
        case GGML_OP_NONE:
        case GGML_OP_RESHAPE:
        case GGML_OP_VIEW:
        case GGML_OP_PERMUTE:
        case GGML_OP_TRANSPOSE:
            return;

        case GGML_OP_DUP:
        case GGML_OP_CPY:
        case GGML_OP_CONT:
            ggml_compute_forward_dup(params, src0, tensor);
            return;

        case GGML_OP_ADD:       ggml_compute_forward_add      (params, src0, src1, tensor); return;
        case GGML_OP_ADD1:      ggml_compute_forward_add1     (params, src0, src1, tensor); return;
        case GGML_OP_ACC:       ggml_compute_forward_acc      (params, src0, src1, tensor); return;
        case GGML_OP_SUB:       ggml_compute_forward_sub      (params, src0, src1, tensor); return;
        case GGML_OP_MUL:       ggml_compute_forward_mul      (params, src0, src1, tensor); return;
        case GGML_OP_DIV:       ggml_compute_forward_div      (params, src0, src1, tensor); return;
        case GGML_OP_SILU_BACK: ggml_compute_forward_silu_back(params, src0, src1, tensor); return;
        case GGML_OP_UNARY:     ggml_compute_forward_unary    (params, src0, tensor);       return;

        case GGML_OP_REPEAT:        ggml_compute_forward_repeat       (params, src0, tensor);       return;
        case GGML_OP_REPEAT_BACK:   ggml_compute_forward_repeat_back  (params, src0, tensor);       return;
        case GGML_OP_SUM_ROWS:      ggml_compute_forward_sum_rows     (params, src0, tensor);       return;
        case GGML_OP_SET:           ggml_compute_forward_set          (params, src0, src1, tensor); return;
        case GGML_OP_GET_ROWS:      ggml_compute_forward_get_rows     (params, src0, src1, tensor); return;
        case GGML_OP_GET_ROWS_BACK: ggml_compute_forward_get_rows_back(params, src0, src1, tensor); return;
        case GGML_OP_DIAG:          ggml_compute_forward_diag         (params, src0, tensor);       return;

        case GGML_OP_DIAG_MASK_INF:
        case GGML_OP_DIAG_MASK_ZERO:
            if (src0->type != GGML_TYPE_F32) {
                GGML_ASSERT(false);
            }
            ggml_compute_forward_diag_mask(params, src0, tensor, tensor->op == GGML_OP_DIAG_MASK_INF ? -INFINITY : 0.0f);
            return;

        // RoPE has work only in COMPUTE; the dispatcher filters its phases
        case GGML_OP_ROPE:
        case GGML_OP_ROPE_BACK:
            if (params->type != GGML_TASK_COMPUTE) {
                return;
            }
            break;

        case GGML_OP_COUNT:
            GGML_ASSERT(false);

        default:
            break;
    }

    // ---------------------------------------------------------------------
    // Ops whose CPU kernels are not built yet. Each case moves up into the
    // switch above, with its kernel, as the kernel lands.
    switch (tensor->op) {
        case GGML_OP_SQR:
        case GGML_OP_SQRT:
        case GGML_OP_LOG:
        case GGML_OP_SUM:
        case GGML_OP_MEAN:
        case GGML_OP_ARGMAX:
        case GGML_OP_SCALE:
        case GGML_OP_CLAMP:
        case GGML_OP_LEAKY_RELU:
        case GGML_OP_SOFT_MAX:
        case GGML_OP_ARGSORT:
        case GGML_OP_CONCAT:
        case GGML_OP_MAP_UNARY:
        case GGML_OP_MAP_BINARY:
        case GGML_OP_MAP_CUSTOM1_F32:
        case GGML_OP_MAP_CUSTOM2_F32:
        case GGML_OP_MAP_CUSTOM3_F32:
        case GGML_OP_MAP_CUSTOM1:
        case GGML_OP_MAP_CUSTOM2:
        case GGML_OP_MAP_CUSTOM3:
        case GGML_OP_POOL_1D:
        case GGML_OP_POOL_2D:
        case GGML_OP_UPSCALE:
        case GGML_OP_PAD:
        case GGML_OP_WIN_PART:
        case GGML_OP_WIN_UNPART:
        case GGML_OP_GET_REL_POS:
        case GGML_OP_ADD_REL_POS:
        case GGML_OP_NORM:
        case GGML_OP_RMS_NORM:
        case GGML_OP_RMS_NORM_BACK:
        case GGML_OP_GROUP_NORM:
        case GGML_OP_SOFT_MAX_BACK:
        case GGML_OP_ROPE:
        case GGML_OP_ROPE_BACK:
        case GGML_OP_ALIBI:
        case GGML_OP_CONV_TRANSPOSE_1D:
        case GGML_OP_CONV_TRANSPOSE_2D:
        case GGML_OP_IM2COL:
        case GGML_OP_MUL_MAT:
        case GGML_OP_MUL_MAT_ID:
        case GGML_OP_OUT_PROD:
        case GGML_OP_FLASH_ATTN:
        case GGML_OP_FLASH_FF:
        case GGML_OP_FLASH_ATTN_BACK:
        case GGML_OP_CROSS_ENTROPY_LOSS:
        case GGML_OP_CROSS_ENTROPY_LOSS_BACK:
            GGML_ASSERT(false);
        default:
            GGML_ASSERT(false);
    }
}
