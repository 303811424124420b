// The op dispatcher: one phase of one node for one task, routed to its kernel
// by the op and, for some ops, by a source's type.

#include "ggml_v2-compute.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Picks the kernel from node->op and hands params on unread, so telling INIT, COMPUTE and FINALIZE
// apart is left to the kernel. The executor calls this for each phase of a node, and for a
// multi-task node the COMPUTE calls come from several threads at once; only locals are kept here,
// so those calls share nothing through this function. A new op needs a case both here and in
// ggml_v2_graph_plan_node, since either switch stops the process on an op it does not list.
void ggml_v2_compute_forward(const struct ggml_v2_compute_params * params, struct ggml_v2_tensor * node) {
    GGML_V2_ASSERT(params);

    const struct ggml_v2_tensor * src0 = node->src0;
    const struct ggml_v2_tensor * src1 = node->src1;

    switch (node->op) {
        // The three ops share one kernel but not one plan: DUP and CPY are planned with n_threads
        // tasks, CONT with a single one.
        case GGML_V2_OP_DUP:
        case GGML_V2_OP_CPY:
        case GGML_V2_OP_CONT:
            ggml_v2_compute_forward_dup(params, src0, node);
            break;
        // For a quantized src0 the plan reserves one row of floats per task in the work buffer:
        // 4096 columns and 8 threads make 4*4096*8 = 131072 bytes.
        case GGML_V2_OP_ADD:
            ggml_v2_compute_forward_add(params, src0, src1, node);
            break;
        case GGML_V2_OP_ADD1:
            ggml_v2_compute_forward_add1(params, src0, src1, node);
            break;
        case GGML_V2_OP_ACC:
            // Only a float src0 has a kernel; another type stops the process. The kernel also
            // takes opt[0], an operand beyond the two sources.
            if (src0->type == GGML_V2_TYPE_F32) {
                ggml_v2_compute_forward_acc_f32(params, src0, src1, node->opt[0], node);
            } else {
                GGML_V2_ASSERT(false);
            }
            break;
        case GGML_V2_OP_SUB:
            ggml_v2_compute_forward_sub(params, src0, src1, node);
            break;
        // MUL is planned with n_threads tasks while SUB and DIV get one, so the kernels of those
        // two see nth = 1.
        case GGML_V2_OP_MUL:
            ggml_v2_compute_forward_mul(params, src0, src1, node);
            break;
        case GGML_V2_OP_DIV:
            ggml_v2_compute_forward_div(params, src0, src1, node);
            break;
        case GGML_V2_OP_SQR:
            ggml_v2_compute_forward_sqr(params, src0, node);
            break;
        case GGML_V2_OP_SQRT:
            ggml_v2_compute_forward_sqrt(params, src0, node);
            break;
        case GGML_V2_OP_LOG:
            ggml_v2_compute_forward_log(params, src0, node);
            break;
        case GGML_V2_OP_SUM:
            ggml_v2_compute_forward_sum(params, src0, node);
            break;
        case GGML_V2_OP_SUM_ROWS:
            ggml_v2_compute_forward_sum_rows(params, src0, node);
            break;
        case GGML_V2_OP_MEAN:
            ggml_v2_compute_forward_mean(params, src0, node);
            break;
        case GGML_V2_OP_REPEAT:
            ggml_v2_compute_forward_repeat(params, src0, node);
            break;
        case GGML_V2_OP_ABS:
            ggml_v2_compute_forward_abs(params, src0, node);
            break;
        case GGML_V2_OP_SGN:
            ggml_v2_compute_forward_sgn(params, src0, node);
            break;
        case GGML_V2_OP_NEG:
            ggml_v2_compute_forward_neg(params, src0, node);
            break;
        case GGML_V2_OP_STEP:
            ggml_v2_compute_forward_step(params, src0, node);
            break;
        case GGML_V2_OP_RELU:
            ggml_v2_compute_forward_relu(params, src0, node);
            break;
        case GGML_V2_OP_GELU:
            ggml_v2_compute_forward_gelu(params, src0, node);
            break;
        case GGML_V2_OP_SILU:
            ggml_v2_compute_forward_silu(params, src0, node);
            break;
        case GGML_V2_OP_SILU_BACK:
            ggml_v2_compute_forward_silu_back_f32(params, src0, src1, node);
            break;
        case GGML_V2_OP_NORM:
            ggml_v2_compute_forward_norm(params, src0, node);
            break;
        case GGML_V2_OP_RMS_NORM:
            ggml_v2_compute_forward_rms_norm(params, src0, node);
            break;
        case GGML_V2_OP_RMS_NORM_BACK:
            ggml_v2_compute_forward_rms_norm_back_f32(params, src0, src1, node);
            break;
        case GGML_V2_OP_MUL_MAT:
            // Only src0's type picks the kernel. src1's type is checked earlier, in the plan,
            // which wants F32 there unless the GPU unit takes the product.
            switch (src0->type) {
                case GGML_V2_TYPE_F32:
                    ggml_v2_compute_forward_mul_mat_f32(params, src0, src1, node);
                    break;
                case GGML_V2_TYPE_F16:
                    ggml_v2_compute_forward_mul_mat_f16_f32(params, src0, src1, node);
                    break;
                // All block formats share one kernel. The plan sizes the work buffer for src1
                // converted to the vec_dot_type of src0's format, so a format added here must also
                // have that entry.
                case GGML_V2_TYPE_Q4_0:
                case GGML_V2_TYPE_Q4_1:
                case GGML_V2_TYPE_Q4_2:
                case GGML_V2_TYPE_Q4_3:
                case GGML_V2_TYPE_Q5_0:
                case GGML_V2_TYPE_Q5_1:
                case GGML_V2_TYPE_Q8_0:
                case GGML_V2_TYPE_Q8_1:
                case GGML_V2_TYPE_Q8_1B:
                    ggml_v2_compute_forward_mul_mat_q_f32(params, src0, src1, node);
                    break;
                default:
                    GGML_V2_ASSERT(false);
                    break;
            }
            break;
        case GGML_V2_OP_SCALE:
            ggml_v2_compute_forward_scale(params, src0, src1, node);
            break;
        case GGML_V2_OP_SET:
            ggml_v2_compute_forward_set_f32(params, src0, src1, node->opt[0], node);
            break;
        case GGML_V2_OP_GET_ROWS:
            ggml_v2_compute_forward_get_rows(params, src0, src1, node);
            break;
        case GGML_V2_OP_GET_ROWS_BACK:
            ggml_v2_compute_forward_get_rows_back(params, src0, src1, node->opt[0], node);
            break;
        case GGML_V2_OP_DIAG:
            ggml_v2_compute_forward_diag_f32(params, src0, node);
            break;
        case GGML_V2_OP_DIAG_MASK_INF:
        case GGML_V2_OP_DIAG_MASK_ZERO:
            if (src0->type == GGML_V2_TYPE_F32) {
                // Both masks run the same kernel and differ only in the fill value. Minus infinity
                // suits scores headed for a soft-max, where exp(-inf) = 0 gives the masked entries
                // no weight; zero clears them directly.
                const float value = node->op == GGML_V2_OP_DIAG_MASK_INF ? -INFINITY : 0.0f;
                ggml_v2_compute_forward_diag_mask_f32(params, src0, src1, node, value);
            } else {
                GGML_V2_ASSERT(false);
            }
            break;
        case GGML_V2_OP_SOFT_MAX:
            ggml_v2_compute_forward_soft_max(params, src0, node);
            break;
        case GGML_V2_OP_ROPE:
            ggml_v2_compute_forward_rope(params, src0, src1, node);
            break;
        case GGML_V2_OP_ROPE_BACK:
            ggml_v2_compute_forward_rope_back(params, src0, src1, node);
            break;
        case GGML_V2_OP_ALIBI:
            ggml_v2_compute_forward_alibi(params, src0, src1, node);
            break;
        // The plan has already asserted src0->ne[3] == 1 and src1->ne[2] == src1->ne[3] == 1, and
        // sized the work buffer from the element type of src0.
        case GGML_V2_OP_CONV_1D_1S:
            ggml_v2_compute_forward_conv_1d_1s(params, src0, src1, node);
            break;
        case GGML_V2_OP_CONV_1D_2S:
            ggml_v2_compute_forward_conv_1d_2s(params, src0, src1, node);
            break;
        case GGML_V2_OP_FLASH_ATTN: {
            // The mask flag travels as an integer in the first element of opt[1], so that tensor
            // must hold its value before the graph runs. Anything but 0 or 1 stops the process
            // instead of counting as true.
            const int32_t t = ggml_v2_get_i32_1d(node->opt[1], 0);
            GGML_V2_ASSERT(t == 0 || t == 1);
            const bool masked = t != 0;
            switch (src0->type) {
                case GGML_V2_TYPE_F32:
                    ggml_v2_compute_forward_flash_attn_f32(params, src0, src1, node->opt[0], masked, node);
                    break;
                case GGML_V2_TYPE_F16:
                    ggml_v2_compute_forward_flash_attn_f16(params, src0, src1, node->opt[0], masked, node);
                    break;
                default:
                    GGML_V2_ASSERT(false);
                    break;
            }
        } break;
        case GGML_V2_OP_FLASH_FF:
            // Here src1's type decides, unlike the other type tests in this switch, which look at
            // src0. The kernel works on five inputs: both sources and opt[0] to opt[2].
            if (src1->type == GGML_V2_TYPE_F16) {
                ggml_v2_compute_forward_flash_ff_f16(params, src0, src1, node->opt[0], node->opt[1], node->opt[2], node);
            } else {
                GGML_V2_ASSERT(false);
            }
            break;
        case GGML_V2_OP_MAP_UNARY: {
            ggml_v2_map_unary_fn fun;
            // The tensor's data holds the bytes of a function pointer, not numbers. Copying them
            // out avoids reading the buffer through a pointer of another type. The address means
            // something only in the process that stored it, so such a node cannot be carried over
            // to another run.
            memcpy(&fun, node->opt[0]->data, sizeof(fun));
            ggml_v2_compute_forward_map_unary(params, src0, node, fun);
        } break;
        case GGML_V2_OP_MAP_BINARY: {
            ggml_v2_map_binary_fn fun;
            memcpy(&fun, node->opt[0]->data, sizeof(fun));
            ggml_v2_compute_forward_map_binary(params, src0, src1, node, fun);
        } break;
        // These nodes still pass through here in each phase, but no kernel runs, so none of their
        // data is touched.
        case GGML_V2_OP_NONE:
        case GGML_V2_OP_RESHAPE:
        case GGML_V2_OP_VIEW:
        case GGML_V2_OP_PERMUTE:
        case GGML_V2_OP_TRANSPOSE:
            break; // the header is the result
        // COUNT is no operation, and default catches values outside the enum, so a damaged op
        // field stops the process rather than leaving the node silently uncomputed.
        case GGML_V2_OP_COUNT:
        default:
            GGML_V2_ASSERT(false);
            break;
    }
}

// Reports a row function that the layout in force lacks, and does not return. The text goes out in
// the place of a failed condition, after the file and the caller's line. type indexes the name
// table directly, so it must be a valid type.
void ggml_v2_missing_row_fn(int line, const char * fn, enum ggml_v2_type type) {
    char text[96];
    // snprintf cuts a longer message to 95 characters plus the terminator, so a long fn cannot
    // overrun text.
    snprintf(text, sizeof(text), "%s: no %s in the active block layout", GGML_V2_TYPE_NAME[type], fn);
    ggml_v2_assert_fail(GGML_V2_ASSERT_FILE, line, text);
    abort();
}
