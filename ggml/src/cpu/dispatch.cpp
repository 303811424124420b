// The forward dispatcher: one phase of one node, routed to its op's kernel.

#include "cpu/cpu-impl.h"

#include <math.h>

// Routes one phase of one graph node to the kernel for its op. The node itself is the destination,
// its src entries are the operands, and params goes through unchanged, so kernels see the phase
// and their thread share. Apart from RoPE, phases are not filtered here, because a kernel may have
// work outside COMPUTE: the shared view helper, for instance, copies src0 during INIT. A few cases
// also check the source type or turn the op into an argument, so that two ops can share one
// kernel.
void ggml_compute_forward(struct ggml_compute_params * params, struct ggml_tensor * tensor) {
    GGML_ASSERT(params);

    // Kernels reach operands through their data pointers, so the first two must live in CPU
    // memory. A NULL entry passes, since not every node has two sources.
    GGML_ASSERT(tensor->src[0] == NULL || tensor->src[0]->backend == GGML_BACKEND_CPU);
    GGML_ASSERT(tensor->src[1] == NULL || tensor->src[1]->backend == GGML_BACKEND_CPU);

    if ((int) tensor->op > (int) GGML_OP_COUNT) {
        return;
    }

    // Either may be NULL; a case hands on the operands its kernel declares.
    struct ggml_tensor * src0 = tensor->src[0];
    struct ggml_tensor * src1 = tensor->src[1];

    switch (tensor->op) {
        // these nodes only describe memory
        case GGML_OP_NONE:
        // Nothing is computed for these, so returning in every phase is enough, and their sources
        // are never touched.
        case GGML_OP_RESHAPE:
        case GGML_OP_VIEW:
        case GGML_OP_PERMUTE:
        case GGML_OP_TRANSPOSE:
            return;

        case GGML_OP_DUP:
        case GGML_OP_CPY:
        case GGML_OP_CONT:
            // One kernel serves all three ops, because what differs, the type and layout of the
            // result, is read from the destination. For CPY the second source is not passed on;
            // the node alone says where the data goes.
            ggml_compute_forward_dup(params, src0, tensor);
            return;

        case GGML_OP_ADD:       ggml_compute_forward_add      (params, src0, src1, tensor); return;
        case GGML_OP_ADD1:      ggml_compute_forward_add1     (params, src0, src1, tensor); return;
        // ACC and SET find the strides and offset of their view in the op params of the node,
        // which is why no such arguments appear in these calls.
        case GGML_OP_ACC:       ggml_compute_forward_acc      (params, src0, src1, tensor); return;
        case GGML_OP_SUB:       ggml_compute_forward_sub      (params, src0, src1, tensor); return;
        case GGML_OP_MUL:       ggml_compute_forward_mul      (params, src0, src1, tensor); return;
        case GGML_OP_DIV:       ggml_compute_forward_div      (params, src0, src1, tensor); return;
        // The second source is the incoming gradient here, not a second operand of the same kind.
        case GGML_OP_SILU_BACK: ggml_compute_forward_silu_back(params, src0, src1, tensor); return;
        // The particular function is not an argument, so the kernel has to take it from the node.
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
            // The type is checked here, before the call, and in every phase, so a wrong type
            // already stops in INIT.
            if (src0->type != GGML_TYPE_F32) {
                GGML_ASSERT(false);
            }
            // The two ops differ just in the fill value. Negative infinity suits scores that go
            // into a softmax, where exp turns it into a weight of 0.
            ggml_compute_forward_diag_mask(params, src0, tensor, tensor->op == GGML_OP_DIAG_MASK_INF ? -INFINITY : 0.0f);
            return;

        // RoPE has work only in COMPUTE; the dispatcher filters its phases
        case GGML_OP_ROPE:
        case GGML_OP_ROPE_BACK:
            // The RoPE kernels are thus entered in COMPUTE alone; a new caller that bypasses this
            // function has to apply the same filter.
            if (params->type != GGML_TASK_COMPUTE) {
                return;
            }
            // Each element type has its own kernel, and the last argument picks the direction:
            // true for ROPE, false for ROPE_BACK, which rotates back.
            if (src0->type == GGML_TYPE_F32) {
                ggml_compute_forward_rope_f32(params, src0, src1, tensor, tensor->op == GGML_OP_ROPE);
            } else if (src0->type == GGML_TYPE_F16) {
                ggml_compute_forward_rope_f16(params, src0, src1, tensor, tensor->op == GGML_OP_ROPE);
            } else {
                GGML_ASSERT(false);
            }
            return;
        case GGML_OP_ALIBI: ggml_compute_forward_alibi(params, src0, tensor); return;

        // transformer kernels: element-wise, reductions, softmax, sorting, maps, norms
        case GGML_OP_SQR:        ggml_compute_forward_sqr       (params, src0, tensor);       return;
        case GGML_OP_SQRT:       ggml_compute_forward_sqrt      (params, src0, tensor);       return;
        case GGML_OP_LOG:        ggml_compute_forward_log       (params, src0, tensor);       return;
        case GGML_OP_SUM:        ggml_compute_forward_sum       (params, src0, tensor);       return;
        case GGML_OP_MEAN:       ggml_compute_forward_mean      (params, src0, tensor);       return;
        case GGML_OP_ARGMAX:     ggml_compute_forward_argmax    (params, src0, tensor);       return;
        case GGML_OP_SCALE:      ggml_compute_forward_scale     (params, src0, tensor);       return;
        case GGML_OP_CLAMP:      ggml_compute_forward_clamp     (params, src0, tensor);       return;
        case GGML_OP_LEAKY_RELU: ggml_compute_forward_leaky_relu(params, src0, tensor);       return;
        case GGML_OP_SOFT_MAX:   ggml_compute_forward_soft_max  (params, src0, src1, tensor); return;
        case GGML_OP_ARGSORT:    ggml_compute_forward_argsort   (params, src0, tensor);       return;
        case GGML_OP_CONCAT:     ggml_compute_forward_concat    (params, src0, src1, tensor); return;
        case GGML_OP_MAP_UNARY:  ggml_compute_forward_map_unary (params, src0, tensor);       return;
        case GGML_OP_MAP_BINARY: ggml_compute_forward_map_binary(params, src0, src1, tensor); return;
        case GGML_OP_MAP_CUSTOM1_F32:
        case GGML_OP_MAP_CUSTOM2_F32:
        case GGML_OP_MAP_CUSTOM3_F32:
            // These kernels receive no sources as arguments and must reach them, like the user's
            // function, through the node. That lets one call cover one, two or three operands.
            ggml_compute_forward_map_custom_f32(params, tensor);
            return;
        case GGML_OP_MAP_CUSTOM1:
        case GGML_OP_MAP_CUSTOM2:
        case GGML_OP_MAP_CUSTOM3:
            // Kept apart from the F32 group because the calling convention differs: here the
            // user's function is called once per thread, there once in all.
            ggml_compute_forward_map_custom(params, tensor);
            return;
        case GGML_OP_NORM:          ggml_compute_forward_norm         (params, src0, tensor);       return;
        case GGML_OP_RMS_NORM:      ggml_compute_forward_rms_norm     (params, src0, tensor);       return;
        case GGML_OP_RMS_NORM_BACK: ggml_compute_forward_rms_norm_back(params, src0, src1, tensor); return;
        case GGML_OP_GROUP_NORM:    ggml_compute_forward_group_norm   (params, src0, tensor);       return;
        case GGML_OP_SOFT_MAX_BACK: ggml_compute_forward_soft_max_back(params, src0, src1, tensor); return;

        case GGML_OP_MUL_MAT:    ggml_compute_forward_mul_mat   (params, src0, src1, tensor); return;
        // The first source is the tensor of ids, not a matrix; the candidate matrices stay in
        // src[2] onwards and are read from the node.
        case GGML_OP_MUL_MAT_ID: ggml_compute_forward_mul_mat_id(params, src0, src1, tensor); return;
        case GGML_OP_OUT_PROD:   ggml_compute_forward_out_prod  (params, src0, src1, tensor); return;

        case GGML_OP_CROSS_ENTROPY_LOSS:
            if (src0->type != GGML_TYPE_F32) {
                GGML_ASSERT(false);
            }
            ggml_compute_forward_cross_entropy_loss(params, src0, src1, tensor);
            return;
        case GGML_OP_CROSS_ENTROPY_LOSS_BACK:
            // The gradient takes a third operand, which has no local alias and is fetched from the
            // node directly.
            ggml_compute_forward_cross_entropy_loss_back(params, src0, src1, tensor->src[2], tensor);
            return;

        // attention, convolution and spatial kernels
        case GGML_OP_FLASH_ATTN:
        case GGML_OP_FLASH_ATTN_BACK: {
            // Word 0 of the op params holds the masked flag for both ops. It is stored as an
            // integer, and the assertion rejects anything but 0 or 1 rather than letting a stray
            // value count as true.
            const int32_t t = ggml_get_op_params_i32(tensor, 0);
            GGML_ASSERT(t == 0 || t == 1);
            if (tensor->op == GGML_OP_FLASH_ATTN) {
                ggml_compute_forward_flash_attn(params, src0, src1, tensor->src[2], t != 0, tensor);
            } else {
                // The gradient needs the same three inputs as the forward op plus a fourth,
                // src[3], passed as d.
                ggml_compute_forward_flash_attn_back(params, src0, src1, tensor->src[2], tensor->src[3], t != 0, tensor);
            }
        } return;
        case GGML_OP_FLASH_FF:
            // The five sources arrive in the order a, b0, b1, c0, c1. They all have the same C++
            // type, so swapping two would still compile.
            ggml_compute_forward_flash_ff(params, src0, src1, tensor->src[2], tensor->src[3], tensor->src[4], tensor);
            return;
        case GGML_OP_CONV_TRANSPOSE_1D: ggml_compute_forward_conv_transpose_1d(params, src0, src1, tensor); return;
        case GGML_OP_CONV_TRANSPOSE_2D: ggml_compute_forward_conv_transpose_2d(params, src0, src1, tensor); return;
        case GGML_OP_IM2COL:            ggml_compute_forward_im2col           (params, src0, src1, tensor); return;
        // From here to GET_REL_POS the kernels get a single source, so further settings have to
        // come from the node.
        case GGML_OP_POOL_1D:     ggml_compute_forward_pool_1d    (params, src0, tensor); return;
        case GGML_OP_POOL_2D:     ggml_compute_forward_pool_2d    (params, src0, tensor); return;
        case GGML_OP_UPSCALE:     ggml_compute_forward_upscale    (params, src0, tensor); return;
        case GGML_OP_PAD:         ggml_compute_forward_pad        (params, src0, tensor); return;
        case GGML_OP_WIN_PART:    ggml_compute_forward_win_part   (params, src0, tensor); return;
        case GGML_OP_WIN_UNPART:  ggml_compute_forward_win_unpart (params, src0, tensor); return;
        case GGML_OP_GET_REL_POS: ggml_compute_forward_get_rel_pos(params, src0, tensor); return;
        case GGML_OP_ADD_REL_POS: ggml_compute_forward_add_rel_pos(params, src0, src1, tensor->src[2], tensor); return;

        // every op has its case above; what is left is no op at all
        case GGML_OP_COUNT:
        // Because of this default, an op added to the enum without a case may build without a
        // warning and fail only when a node with it is run.
        default:
            GGML_ASSERT(false);
    }
}
