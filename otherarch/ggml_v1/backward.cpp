// Reverse-mode differentiation: the gradient rule of each op, applied to a
// forward graph from its last node back to its first, and the graph that
// computes the value together with the parameters' gradients.

#include "ggml_v1-impl.h"

// grad + x, or grad - x: a new node, or with inplace an accumulation into the
// data of grad itself.
static struct ggml_v1_tensor * ggml_v1_grad_add(struct ggml_v1_context * ctx, struct ggml_v1_tensor * grad,
                                                struct ggml_v1_tensor * x, bool inplace) {
    return ggml_v1_add_impl(ctx, grad, x, inplace);
}

static struct ggml_v1_tensor * ggml_v1_grad_sub(struct ggml_v1_context * ctx, struct ggml_v1_tensor * grad,
                                                struct ggml_v1_tensor * x, bool inplace) {
    return ggml_v1_sub_impl(ctx, grad, x, inplace);
}

// Adds the contributions of tensor's op to the gradients of its sources. A
// source without a gradient gets none; src0's contribution is built before
// src1's.
static void ggml_v1_compute_backward(struct ggml_v1_context * ctx, struct ggml_v1_tensor * tensor, bool inplace) {
    struct ggml_v1_tensor * src0 = tensor->src0;
    struct ggml_v1_tensor * src1 = tensor->src1;
    struct ggml_v1_tensor * g    = tensor->grad;

    switch (tensor->op) {
        case GGML_V1_OP_NONE:
            break;
        case GGML_V1_OP_DUP:
            if (src0->grad) {
                src0->grad = ggml_v1_grad_add(ctx, src0->grad, g, inplace);
            }
            break;
        case GGML_V1_OP_ADD:
            if (src0->grad) {
                src0->grad = ggml_v1_grad_add(ctx, src0->grad, g, inplace);
            }
            if (src1->grad) {
                src1->grad = ggml_v1_grad_add(ctx, src1->grad, g, inplace);
            }
            break;
        case GGML_V1_OP_SUB:
            if (src0->grad) {
                src0->grad = ggml_v1_grad_add(ctx, src0->grad, g, inplace);
            }
            if (src1->grad) {
                src1->grad = ggml_v1_grad_sub(ctx, src1->grad, g, inplace);
            }
            break;
        case GGML_V1_OP_MUL:
            if (src0->grad) {
                src0->grad = ggml_v1_grad_add(ctx, src0->grad, ggml_v1_mul(ctx, src1, g), inplace);
            }
            if (src1->grad) {
                src1->grad = ggml_v1_grad_add(ctx, src1->grad, ggml_v1_mul(ctx, src0, g), inplace);
            }
            break;
        case GGML_V1_OP_DIV:
            if (src0->grad) {
                src0->grad = ggml_v1_grad_add(ctx, src0->grad, ggml_v1_div(ctx, g, src1), inplace);
            }
            if (src1->grad) {
                src1->grad = ggml_v1_grad_sub(ctx, src1->grad, ggml_v1_mul(ctx, g, ggml_v1_div(ctx, tensor, src1)), inplace);
            }
            break;
        case GGML_V1_OP_SQR:
            // d(a^2) = 2 a: the constant is one pool element repeated to a's
            // shape. The steps are spelled out so that the tensors are made in
            // reading order, whatever order the compiler evaluates arguments in.
            if (src0->grad) {
                struct ggml_v1_tensor * ag  = ggml_v1_mul(ctx, src0, g);
                struct ggml_v1_tensor * two = GGML_V1_CREATED(ctx, ggml_v1_new_f32(ctx, 2.0f));
                struct ggml_v1_tensor * d   = ggml_v1_mul(ctx, ag, ggml_v1_repeat(ctx, two, src0));
                src0->grad = ggml_v1_grad_add(ctx, src0->grad, d, inplace);
            }
            break;
        case GGML_V1_OP_SQRT:
            // d(sqrt a) = 0.5 / sqrt a, with sqrt a the node's own value
            if (src0->grad) {
                struct ggml_v1_tensor * half = GGML_V1_CREATED(ctx, ggml_v1_new_f32(ctx, 0.5f));
                struct ggml_v1_tensor * q    = ggml_v1_div(ctx, ggml_v1_repeat(ctx, half, tensor), tensor);
                src0->grad = ggml_v1_grad_add(ctx, src0->grad, ggml_v1_mul(ctx, q, g), inplace);
            }
            break;
        case GGML_V1_OP_SUM:
            if (src0->grad) {
                src0->grad = ggml_v1_grad_add(ctx, src0->grad, ggml_v1_repeat(ctx, g, src0->grad), inplace);
            }
            break;
        case GGML_V1_OP_REPEAT:
            // the sum of every element of g: right for a source of one element;
            // a larger source fails the shape check of the addition
            if (src0->grad) {
                src0->grad = ggml_v1_grad_add(ctx, src0->grad, ggml_v1_sum(ctx, g), inplace);
            }
            break;
        case GGML_V1_OP_ABS:
            if (src0->grad) {
                src0->grad = ggml_v1_grad_add(ctx, src0->grad, ggml_v1_mul(ctx, ggml_v1_sgn(ctx, src0), g), inplace);
            }
            break;
        case GGML_V1_OP_SGN:
        case GGML_V1_OP_STEP:
            // zero almost everywhere: nothing to add
            break;
        case GGML_V1_OP_NEG:
            if (src0->grad) {
                src0->grad = ggml_v1_grad_sub(ctx, src0->grad, g, inplace);
            }
            break;
        case GGML_V1_OP_RELU:
            if (src0->grad) {
                src0->grad = ggml_v1_grad_add(ctx, src0->grad, ggml_v1_mul(ctx, ggml_v1_step(ctx, src0), g), inplace);
            }
            break;
        case GGML_V1_OP_MUL_MAT:
            // differentiable in the second source only
            if (src0->grad) {
                GGML_V1_ASSERT(false);
            }
            if (src1->grad) {
                src1->grad = ggml_v1_grad_add(ctx, src1->grad, ggml_v1_mul_mat(ctx, ggml_v1_transpose(ctx, src0), g), inplace);
            }
            break;
        case GGML_V1_OP_MEAN:
        case GGML_V1_OP_GELU:
        case GGML_V1_OP_NORM:
        case GGML_V1_OP_SCALE:
        case GGML_V1_OP_CPY:
        case GGML_V1_OP_RESHAPE:
        case GGML_V1_OP_VIEW:
        case GGML_V1_OP_PERMUTE:
        case GGML_V1_OP_TRANSPOSE:
        case GGML_V1_OP_GET_ROWS:
        case GGML_V1_OP_DIAG_MASK_INF:
        case GGML_V1_OP_SOFT_MAX:
        case GGML_V1_OP_ROPE:
        case GGML_V1_OP_CONV_1D_1S:
        case GGML_V1_OP_CONV_1D_2S:
        case GGML_V1_OP_FLASH_ATTN:
        case GGML_V1_OP_FLASH_FF:
        case GGML_V1_OP_COUNT:
        default:
            GGML_V1_ASSERT(false); // no gradient rule
            break;
    }
}

struct ggml_v1_cgraph ggml_v1_build_backward(struct ggml_v1_context * ctx, struct ggml_v1_cgraph * gf, bool keep) {
    // built in the caller's storage (named return value): the record is too
    // large for a second copy on the stack
    struct ggml_v1_cgraph result = *gf;

    GGML_V1_ASSERT(gf->n_nodes > 0);

    if (keep) {
        // fresh accumulators, so that the forward graph's gradient tensors stay
        // as they are; result still lists the old ones
        for (int i = 0; i < gf->n_nodes; i++) {
            struct ggml_v1_tensor * node = gf->nodes[i];

            if (node->grad) {
                node->grad = GGML_V1_CREATED(ctx, ggml_v1_dup_tensor(ctx, node));
                gf->grads[i] = node->grad;
            }
        }
    }

    // every consumer of a tensor comes later in the node order, so all of
    // them have added to its gradient before its own rule reads it
    for (int i = gf->n_nodes - 1; i >= 0; i--) {
        struct ggml_v1_tensor * node = gf->nodes[i];

        if (node->grad) {
            ggml_v1_compute_backward(ctx, node, keep);
        }
    }

    for (int i = gf->n_nodes - 1; i >= 0; i--) {
        struct ggml_v1_tensor * node = gf->nodes[i];

        if (node->is_param) {
            ggml_v1_build_forward_expand(&result, node->grad);
        }
    }

    return result;
}
