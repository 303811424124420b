// Reverse-mode differentiation: gradient nodes for a forward graph.
//
// Nothing is computed here. Each forward node, last to first, adds its share
// into the gradients of its sources; the gradients of the trainable parameters
// are then expanded into the backward graph.
//
// A gradient that has not yet received a contribution is represented by the
// tensor the constructors gave it, kept in the "zero table": the first
// contribution replaces it instead of being added to it, so no node ever adds
// into memory that was never written.

#include "ggml-impl.h"

#include <stdlib.h>
#include <string.h>

// ---------------------------------------------------------------------------
// Accumulation into a gradient

static struct ggml_tensor * ggml_add_or_set(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                            struct ggml_hash_set zero_table) {
    // Membership is tested by pointer, so it is about which tensor a is and not about its
    // contents. Callers store the result back as the gradient; once that is a newly built op node
    // it is not in the table, and the next contribution is added to it.
    if (ggml_hash_contains(zero_table, a)) {
        return b;
    }
    return ggml_add(ctx, a, b);
}

// Subtracting counterpart of ggml_add_or_set. A first contribution still needs its sign flipped,
// so it becomes a negation node instead of b itself.
static struct ggml_tensor * ggml_sub_or_set(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                            struct ggml_hash_set zero_table) {
    if (ggml_hash_contains(zero_table, a)) {
        return ggml_neg(ctx, b);
    }
    return ggml_sub(ctx, a, b);
}

// For a scalar b that has to reach every element of a. On the first contribution a is used only
// for its shape, as the target of the repeat, and its values are never read.
static struct ggml_tensor * ggml_add1_or_set(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                             struct ggml_hash_set zero_table) {
    if (ggml_hash_contains(zero_table, a)) {
        return ggml_repeat(ctx, b, a);
    }
    return ggml_add1(ctx, a, b);
}

// Adds b into a window of a, with strides and offset in bytes. Unlike the other helpers it cannot
// simply hand back b on the first contribution, because b covers only the window while the
// gradient must have the full shape of a.
static struct ggml_tensor * ggml_acc_or_set(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                            size_t nb1, size_t nb2, size_t nb3, size_t offset,
                                            struct ggml_hash_set zero_table) {
    // the part of a outside the window must read as zero, not as whatever a holds
    struct ggml_tensor * base = ggml_hash_contains(zero_table, a) ? ggml_scale(ctx, a, 0.0f) : a;
    return ggml_acc(ctx, base, b, nb1, nb2, nb3, offset);
}

// Adds x into the gradient of s (only sources that carry a gradient are touched).
static void ggml_grad_add(struct ggml_context * ctx, struct ggml_tensor * s, struct ggml_tensor * x,
                          struct ggml_hash_set zero_table) {
    s->grad = ggml_add_or_set(ctx, s->grad, x, zero_table);
}

// Takes the positive amount to subtract. As with ggml_grad_add, callers test s->grad first,
// because the pointer goes straight into the table lookup and the arithmetic.
static void ggml_grad_sub(struct ggml_context * ctx, struct ggml_tensor * s, struct ggml_tensor * x,
                          struct ggml_hash_set zero_table) {
    s->grad = ggml_sub_or_set(ctx, s->grad, x, zero_table);
}

// ---------------------------------------------------------------------------
// Per-op rules

// The ROPE node that undoes a ROPE_BACK: same words 1..12, word 0 cleared.
static struct ggml_tensor * ggml_rope_from_back(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                                const struct ggml_tensor * back) {
    GGML_ASSERT(ggml_is_vector(b));
    GGML_ASSERT(b->type == GGML_TYPE_I32);
    // One position per entry along the third dimension of a, so b must be exactly that long.
    GGML_ASSERT(a->ne[2] == b->ne[0]);

    const bool is_node = a->grad != NULL;

    struct ggml_tensor * result = ggml_op_result_like(ctx, a, false);

    int32_t params[13];
    // Thirteen words are copied, indices 0 to 12, which are the same words the ROPE rule in
    // ggml_compute_backward reads back. The two ranges have to stay in step if a parameter is
    // added.
    memcpy(params, back->op_params, sizeof(params));
    params[0] = 0;
    ggml_write_op_params(result, params, sizeof(params));

    result->op     = GGML_OP_ROPE;
    // The result gets a gradient only if a has one, so this gradient node can itself be
    // differentiated when that is wanted.
    result->grad   = is_node ? ggml_op_grad(ctx, result) : NULL;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

// Reads one 32-bit op parameter as a byte count. ACC and SET keep their strides in words 0 to 2
// and their offset in word 3.
static size_t ggml_op_params_size(const struct ggml_tensor * t, int i) {
    return (size_t) ggml_get_op_params_i32(t, i);
}

// One backward op yields the gradients of q, k and v together, packed in a single tensor. This
// function cuts that tensor into three views and adds each to its source, skipping sources without
// a gradient.
static void ggml_backward_flash_attn(struct ggml_context * ctx, struct ggml_tensor * tensor, struct ggml_hash_set zero_table) {
    struct ggml_tensor * q = tensor->src[0];
    struct ggml_tensor * k = tensor->src[1];
    struct ggml_tensor * v = tensor->src[2];

    // Leaves before building the costly backward node when no source would use it.
    if (q->grad == NULL && k->grad == NULL && v->grad == NULL) {
        return;
    }

    const int32_t t = ggml_get_op_params_i32(tensor, 0);
    GGML_ASSERT(t == 0 || t == 1);
    const bool masked = t != 0;

    struct ggml_tensor * flash_grad = ggml_flash_attn_back(ctx, q, k, v, tensor->grad, masked);

    const enum ggml_type result_type = flash_grad->type;
    // The offsets below are element count times type size, which equals the byte size only for
    // types with one element per block.
    GGML_ASSERT(ggml_blck_size(result_type) == 1);
    const size_t tsize = ggml_type_size(result_type);

    // The order q, k, v and the padding must match the layout ggml_flash_attn_back writes. For
    // example, with 4-byte elements and an alignment of 16, a q of 6 elements takes 24 bytes, so k
    // starts at byte 32. The layout always reserves room for all three, even when some have no
    // gradient.
    const size_t offs_q = 0;
    const size_t offs_k = offs_q + GGML_PAD((size_t) ggml_nelements(q)*tsize, GGML_MEM_ALIGN);
    const size_t offs_v = offs_k + GGML_PAD((size_t) ggml_nelements(k)*tsize, GGML_MEM_ALIGN);

    struct ggml_tensor * srcs[3] = { q, k, v };
    const size_t offs[3] = { offs_q, offs_k, offs_v };
    for (int i = 0; i < 3; ++i) {
        struct ggml_tensor * s = srcs[i];
        if (s->grad != NULL) {
            // The view is flat because the packed tensor has no shape of its own for each part;
            // the reshape then gives it the shape of s.
            struct ggml_tensor * part = ggml_view_1d(ctx, flash_grad, ggml_nelements(s), offs[i]);
            ggml_grad_add(ctx, s, ggml_reshape(ctx, part, s), zero_table);
        }
    }
}

// Rules for the element-wise functions, chosen by the kind stored in the UNARY node. A kind
// without a rule stops the build instead of silently dropping a gradient.
static void ggml_backward_unary(struct ggml_context * ctx, struct ggml_tensor * tensor, struct ggml_hash_set zero_table) {
    struct ggml_tensor * src0 = tensor->src[0];
    struct ggml_tensor * g = tensor->grad;

    switch (ggml_get_unary_op(tensor)) {
        case GGML_UNARY_OP_ABS:
            if (src0->grad) {
                ggml_grad_add(ctx, src0, ggml_mul(ctx, ggml_sgn(ctx, src0), g), zero_table);
            }
            break;
        case GGML_UNARY_OP_SGN:
        case GGML_UNARY_OP_STEP:
            // piecewise constant: nothing flows back
            break;
        case GGML_UNARY_OP_NEG:
            if (src0->grad) {
                ggml_grad_sub(ctx, src0, g, zero_table);
            }
            break;
        case GGML_UNARY_OP_RELU:
            if (src0->grad) {
                // The derivative is 1 where the input is positive and 0 elsewhere, which is what
                // step gives. With src0 = [-2, 3] and g = [5, 7] the contribution is [0, 7].
                ggml_grad_add(ctx, src0, ggml_mul(ctx, ggml_step(ctx, src0), g), zero_table);
            }
            break;
        case GGML_UNARY_OP_SILU:
            if (src0->grad) {
                ggml_grad_add(ctx, src0, ggml_silu_back(ctx, src0, g), zero_table);
            }
            break;
        default:
            GGML_ASSERT(false);
    }
}

// Applies the chain rule for one node: builds the nodes that turn its gradient g into
// contributions and stores them in src->grad. It must run after every consumer of the node has
// been handled, since g is read once at the top and later additions to tensor->grad would be
// missed.
static void ggml_compute_backward(struct ggml_context * ctx, struct ggml_tensor * tensor, struct ggml_hash_set zero_table) {
    struct ggml_tensor * src0 = tensor->src[0];
    struct ggml_tensor * src1 = tensor->src[1];
    struct ggml_tensor * g    = tensor->grad;

    switch (tensor->op) {
        // Parameters and other nodes without an operation end the chain; their gradient is simply
        // left as accumulated.
        case GGML_OP_NONE:
            break;

        case GGML_OP_DUP:
        case GGML_OP_CPY:
            // The result takes its values from src0 alone, so the other operand of a copy receives
            // nothing.
            if (src0->grad) {
                ggml_grad_add(ctx, src0, g, zero_table);
            }
            break;

        case GGML_OP_ADD:
            if (src0->grad) {
                ggml_grad_add(ctx, src0, g, zero_table);
            }
            if (src1->grad) {
                ggml_grad_add(ctx, src1, g, zero_table);
            }
            break;

        case GGML_OP_ADD1:
            if (src0->grad) {
                ggml_grad_add(ctx, src0, g, zero_table);
            }
            if (src1->grad) {
                ggml_grad_add(ctx, src1, ggml_mean(ctx, g), zero_table);
            }
            break;

        case GGML_OP_ACC:
            if (src0->grad) {
                ggml_grad_add(ctx, src0, g, zero_table);
            }
            if (src1->grad) {
                const size_t nb1    = ggml_op_params_size(tensor, 0);
                const size_t nb2    = ggml_op_params_size(tensor, 1);
                const size_t nb3    = ggml_op_params_size(tensor, 2);
                const size_t offset = ggml_op_params_size(tensor, 3);

                // Only the elements of g inside the window depend on src1. The window keeps the
                // strides of the larger tensor, so it is packed by ggml_cont before the reshape.
                struct ggml_tensor * window = ggml_view_4d(ctx, g,
                    src1->grad->ne[0], src1->grad->ne[1], src1->grad->ne[2], src1->grad->ne[3],
                    nb1, nb2, nb3, offset);
                ggml_grad_add(ctx, src1, ggml_reshape(ctx, ggml_cont(ctx, window), src1->grad), zero_table);
            }
            break;

        case GGML_OP_SUB:
            if (src0->grad) {
                ggml_grad_add(ctx, src0, g, zero_table);
            }
            if (src1->grad) {
                ggml_grad_sub(ctx, src1, g, zero_table);
            }
            break;

        // Both operands may be the same tensor. For x*x with x = 3 and g = 1, the first call sets
        // the gradient to 3 and the second adds 3, giving 6, which is 2x.
        case GGML_OP_MUL:
            if (src0->grad) {
                ggml_grad_add(ctx, src0, ggml_mul(ctx, src1, g), zero_table);
            }
            if (src1->grad) {
                ggml_grad_add(ctx, src1, ggml_mul(ctx, src0, g), zero_table);
            }
            break;

        case GGML_OP_DIV:
            if (src0->grad) {
                ggml_grad_add(ctx, src0, ggml_div(ctx, g, src1), zero_table);
            }
            if (src1->grad) {
                // The derivative with respect to b of a/b is -(a/b)/b, so the forward result is
                // reused. With a = 6, b = 2 and g = 1 the node holds 3 and 3/2 = 1.5 is
                // subtracted, the same as -6/4.
                ggml_grad_sub(ctx, src1, ggml_mul(ctx, g, ggml_div(ctx, tensor, src1)), zero_table);
            }
            break;

        case GGML_OP_SQR:
            if (src0->grad) {
                ggml_grad_add(ctx, src0, ggml_scale(ctx, ggml_mul(ctx, src0, g), 2.0f), zero_table);
            }
            break;

        case GGML_OP_SQRT:
            if (src0->grad) {
                // The derivative 1/(2*sqrt(x)) is written with the forward output. For x = 9 and g
                // = 1 that is 1/3 * 0.5, about 0.167.
                ggml_grad_add(ctx, src0, ggml_scale(ctx, ggml_div(ctx, g, tensor), 0.5f), zero_table);
            }
            break;

        case GGML_OP_LOG:
            if (src0->grad) {
                ggml_grad_add(ctx, src0, ggml_div(ctx, g, src0), zero_table);
            }
            break;

        case GGML_OP_SUM:
            if (src0->grad) {
                // Each element enters the sum with weight 1, so each receives the same scalar g.
                // That is why this rule uses the scalar helper and not ggml_grad_add.
                src0->grad = ggml_add1_or_set(ctx, src0->grad, g, zero_table);
            }
            break;

        case GGML_OP_SUM_ROWS:
        case GGML_OP_REPEAT_BACK:
            if (src0->grad) {
                // Both ops sum several elements into one, so every element that was summed gets a
                // copy of the gradient of its total.
                ggml_grad_add(ctx, src0, ggml_repeat(ctx, g, src0->grad), zero_table);
            }
            break;

        case GGML_OP_REPEAT:
            if (src0->grad) {
                // The reverse of the case above: an element that was copied collects the gradients
                // of all its copies. One value repeated three times with g = [1, 2, 3] receives 6.
                ggml_grad_add(ctx, src0, ggml_repeat_back(ctx, g, src0->grad), zero_table);
            }
            break;

        case GGML_OP_RMS_NORM:
            if (src0->grad) {
                const float eps = ggml_get_op_params_f32(tensor, 0);
                ggml_grad_add(ctx, src0, ggml_rms_norm_back(ctx, src0, g, eps), zero_table);
            }
            break;

        case GGML_OP_MUL_MAT:
            // dst = src1 · src0ᵀ row by row, so each operand's gradient is an
            // outer product of the other operand with g
            if (src0->grad) {
                // In ne order, src0 [4,3] and src1 [4,2] give dst [3,2]. The outer product of src1
                // [4,2] and g [3,2] is [4,3], the shape of src0.
                struct ggml_tensor * x = ggml_out_prod(ctx, src1, g);
                if (src0->ne[2] < x->ne[2] || src0->ne[3] < x->ne[3]) {
                    // src0 was broadcast over src1's batches: fold them back
                    x = ggml_repeat_back(ctx, x, src0);
                }
                ggml_grad_add(ctx, src0, x, zero_table);
            }
            if (src1->grad) {
                // The transpose makes the second dimensions agree: src0 [4,3] with g turned from
                // [3,2] to [2,3] gives [4,2], the shape of src1.
                ggml_grad_add(ctx, src1, ggml_out_prod(ctx, src0, ggml_transpose(ctx, g)), zero_table);
            }
            break;

        case GGML_OP_SCALE:
            if (src0->grad) {
                const float s = ggml_get_op_params_f32(tensor, 0);
                ggml_grad_add(ctx, src0, ggml_scale(ctx, g, s), zero_table);
            }
            break;

        case GGML_OP_SET: {
            const size_t nb1    = ggml_op_params_size(tensor, 0);
            const size_t nb2    = ggml_op_params_size(tensor, 1);
            const size_t nb3    = ggml_op_params_size(tensor, 2);
            const size_t offset = ggml_op_params_size(tensor, 3);

            // The strides and offset come from the forward node and are applied to g in bytes, so
            // they are valid only while g has the same element type. VIEW below converts its
            // geometry instead of requiring this.
            GGML_ASSERT(src0->type == tensor->type);
            GGML_ASSERT(tensor->grad->type == tensor->type);
            if (src1->grad) {
                GGML_ASSERT(tensor->grad->type == src1->grad->type);
            }

            // without a gradient of its own, src1 still gives the window's extents
            const struct ggml_tensor * shape1 = src1->grad ? src1->grad : src1;
            struct ggml_tensor * window = ggml_view_4d(ctx, g, shape1->ne[0], shape1->ne[1], shape1->ne[2], shape1->ne[3],
                                                       nb1, nb2, nb3, offset);
            // For g = [1, 2, 3, 4] with the window on the middle two elements, src0 receives [1,
            // 0, 0, 4] and src1 receives [2, 3].
            if (src0->grad) {
                // the window was overwritten: none of g inside it reaches src0
                ggml_grad_add(ctx, src0, ggml_acc(ctx, g, ggml_neg(ctx, window), nb1, nb2, nb3, offset), zero_table);
            }
            if (src1->grad) {
                ggml_grad_add(ctx, src1, ggml_reshape(ctx, ggml_cont(ctx, window), src1->grad), zero_table);
            }
        } break;

        case GGML_OP_CONT:
            if (src0->grad) {
                GGML_ASSERT(ggml_is_contiguous(src0->grad));
                GGML_ASSERT(ggml_is_contiguous(tensor->grad));
                ggml_grad_add(ctx, src0, g, zero_table);
            }
            break;

        case GGML_OP_RESHAPE:
            if (src0->grad) {
                // A reshape needs packed data, and g can be strided, for instance when it came
                // from a permute or transpose rule.
                struct ggml_tensor * gc = ggml_is_contiguous(g) ? g : ggml_cont(ctx, g);
                ggml_grad_add(ctx, src0, ggml_reshape(ctx, gc, src0->grad), zero_table);
            }
            break;

        case GGML_OP_VIEW:
            if (src0->grad) {
                size_t offset;
                // VIEW stores its offset as a whole size_t, not as a 32-bit word like ACC and SET,
                // so it is copied out by bytes.
                memcpy(&offset, tensor->op_params, sizeof(offset));

                // The strides are taken from the view itself, since they say how its rows lie
                // within src0, and therefore where g belongs within the gradient of src0.
                size_t nb1 = tensor->nb[1];
                size_t nb2 = tensor->nb[2];
                size_t nb3 = tensor->nb[3];

                if (src0->type != src0->grad->type) {
                    // the view's byte geometry is in src0's elements; restate it in the gradient's
                    const size_t ng = ggml_element_size(src0->grad);
                    const size_t n0 = ggml_element_size(src0);
                    GGML_ASSERT(offset % n0 == 0);
                    GGML_ASSERT(nb1 % n0 == 0);
                    GGML_ASSERT(nb2 % n0 == 0);
                    GGML_ASSERT(nb3 % n0 == 0);
                    // Byte counts become element counts and then bytes again. With 2-byte source
                    // elements and a 4-byte gradient, an offset of 12 is element 6 and becomes 24.
                    // The asserts above ensure that these divisions leave no remainder.
                    offset = (offset / n0) * ng;
                    nb1 = (nb1 / n0) * ng;
                    nb2 = (nb2 / n0) * ng;
                    nb3 = (nb3 / n0) * ng;
                }

                // The view covers only part of src0, so g is accumulated into that window and the
                // rest of the gradient keeps its value.
                src0->grad = ggml_acc_or_set(ctx, src0->grad, g, nb1, nb2, nb3, offset, zero_table);
            }
            break;

        case GGML_OP_PERMUTE:
            if (src0->grad) {
                int axis[4];
                for (int i = 0; i < 4; ++i) {
                    axis[i] = ggml_get_op_params_i32(tensor, i) % 4;
                }
                int back[4] = { 0, 0, 0, 0 };
                for (int i = 0; i < 4; ++i) {
                    // Builds the inverse permutation. For axis = (1, 2, 0, 3) the loop gives back
                    // = (2, 0, 1, 3), which moves each dimension of g to where it was in src0.
                    back[axis[i]] = i;
                }
                ggml_grad_add(ctx, src0, ggml_permute(ctx, g, back[0], back[1], back[2], back[3]), zero_table);
            }
            break;

        case GGML_OP_TRANSPOSE:
            if (src0->grad) {
                ggml_grad_add(ctx, src0, ggml_transpose(ctx, g), zero_table);
            }
            break;

        case GGML_OP_GET_ROWS:
            if (src0->grad) {
                // Adds the rows of g back at the row indices held in src1. The existing gradient
                // is passed to give the result its full shape; its values are combined separately
                // by ggml_grad_add.
                ggml_grad_add(ctx, src0, ggml_get_rows_back(ctx, g, src1, src0->grad), zero_table);
            }
            break;

        case GGML_OP_DIAG_MASK_INF:
        case GGML_OP_DIAG_MASK_ZERO:
            if (src0->grad) {
                const int n_past = ggml_get_op_params_i32(tensor, 0);
                // Masked outputs are constants that do not depend on src0, so their gradient is
                // cleared. This holds for both fill values, hence one rule for the two ops.
                ggml_grad_add(ctx, src0, ggml_diag_mask_zero(ctx, g, n_past), zero_table);
            }
            break;

        case GGML_OP_SOFT_MAX:
            if (src0->grad) {
                // The derivative of softmax can be written using its outputs alone, so the node
                // itself is passed and src0 is not needed.
                ggml_grad_add(ctx, src0, ggml_soft_max_back(ctx, g, tensor), zero_table);
            }
            break;

        case GGML_OP_ROPE:
            // The transpose of a rotation is the rotation the other way, so g is rotated back with
            // the same parameters. Words 5 to 11 are stored as floats and must be read as such.
            if (src0->grad) {
                const int   n_dims      = ggml_get_op_params_i32(tensor, 1);
                const int   mode        = ggml_get_op_params_i32(tensor, 2);
                const int   n_ctx       = ggml_get_op_params_i32(tensor, 3);
                const int   n_orig_ctx  = ggml_get_op_params_i32(tensor, 4);
                const float freq_base   = ggml_get_op_params_f32(tensor, 5);
                const float freq_scale  = ggml_get_op_params_f32(tensor, 6);
                const float ext_factor  = ggml_get_op_params_f32(tensor, 7);
                const float attn_factor = ggml_get_op_params_f32(tensor, 8);
                const float beta_fast   = ggml_get_op_params_f32(tensor, 9);
                const float beta_slow   = ggml_get_op_params_f32(tensor, 10);
                const float xpos_base   = ggml_get_op_params_f32(tensor, 11);
                const bool  xpos_down   = ggml_get_op_params_i32(tensor, 12) != 0;
                ggml_grad_add(ctx, src0,
                              ggml_rope_back(ctx, g, src1, n_dims, mode, n_ctx, n_orig_ctx, freq_base, freq_scale,
                                             ext_factor, attn_factor, beta_fast, beta_slow, xpos_base, xpos_down),
                              zero_table);
            }
            break;

        case GGML_OP_ROPE_BACK:
            if (src0->grad) {
                ggml_grad_add(ctx, src0, ggml_rope_from_back(ctx, g, src1, tensor), zero_table);
            }
            break;

        case GGML_OP_FLASH_ATTN:
            ggml_backward_flash_attn(ctx, tensor, zero_table);
            break;

        case GGML_OP_WIN_PART:
        case GGML_OP_WIN_UNPART:
        case GGML_OP_UNARY:
            // the window ops have no rule; the kind lookup refuses them
            ggml_backward_unary(ctx, tensor, zero_table);
            break;

        case GGML_OP_CROSS_ENTROPY_LOSS:
            if (src0->grad) {
                ggml_grad_add(ctx, src0, ggml_cross_entropy_loss_back(ctx, src0, src1, g), zero_table);
            }
            break;

        default:
            // Only nodes that carry a gradient get here, so an op without a rule is harmless in a
            // graph until something trainable flows through it; then the build stops.
            GGML_ASSERT(false);
    }

    // Catches a rule that produced a contribution of the wrong shape, such as an unreduced
    // broadcast, at the node responsible.
    for (int i = 0; i < GGML_MAX_SRC; ++i) {
        if (tensor->src[i] && tensor->src[i]->grad) {
            GGML_ASSERT(ggml_are_same_shape(tensor->src[i], tensor->src[i]->grad));
        }
    }
}

// ---------------------------------------------------------------------------
// Backward graph

void ggml_build_backward_expand(struct ggml_context * ctx, struct ggml_cgraph * gf, struct ggml_cgraph * gb, bool keep) {
    // The last node is where the pass starts, so there must be one.
    GGML_ASSERT(gf->n_nodes > 0);
    // the zero table is read from the gradient array
    GGML_ASSERT(gf->grads != NULL);

    // Gives every node a fresh gradient tensor, detached from the ones it had. The node and the
    // array must change together, because the array is what fills the zero table and what the
    // parameters are compared with below.
    if (keep) {
        for (int i = 0; i < gf->n_nodes; i++) {
            struct ggml_tensor * node = gf->nodes[i];
            if (node->grad) {
                node->grad = ggml_dup_tensor(ctx, node);
                gf->grads[i] = node->grad;
            }
        }
    }

    struct ggml_hash_set zero_table;
    zero_table.size = ggml_hash_size(gf->size);
    // A NULL key marks a free slot, so the array has to start zeroed. The struct is passed by
    // value to the rules, but they all share these keys, which live until the end of this
    // function.
    zero_table.keys = (struct ggml_tensor **) calloc(zero_table.size, sizeof(struct ggml_tensor *));
    GGML_ASSERT(zero_table.keys != NULL);

    // The starting gradients are recorded before any rule runs. The rules replace node->grad but
    // leave gf->grads alone, so the array keeps the original tensors.
    for (int i = 0; i < gf->n_nodes; i++) {
        if (gf->grads[i]) {
            ggml_hash_insert(zero_table, gf->grads[i]);
        }
    }

    // The graph lists sources before the nodes that use them, so going backwards means all
    // consumers of a node have contributed before its own gradient is passed on.
    for (int i = gf->n_nodes - 1; i >= 0; i--) {
        struct ggml_tensor * node = gf->nodes[i];
        if (node->grad) {
            ggml_compute_backward(ctx, node, zero_table);
        }
    }

    // This needs a second pass, because a parameter's gradient is final only after its last
    // consumer was handled. node->grad is read here, not gf->grads[i], which still holds the
    // starting tensor.
    for (int i = 0; i < gf->n_nodes; i++) {
        struct ggml_tensor * node = gf->nodes[i];
        if (node->is_param) {
            // A parameter nothing flowed back to still has its untouched
            // gradient tensor, whose memory was never written: make it the
            // zero it stands for.
            if (node->grad == gf->grads[i] && node->grad->op == GGML_OP_NONE && ggml_hash_contains(zero_table, node->grad) &&
                node != gf->nodes[gf->n_nodes - 1]) {
                // Clears the memory now, while building, as no graph node will do it. The last
                // node is excluded because its gradient is the input to the whole pass, not a
                // missing contribution.
                ggml_set_zero(node->grad);
            }
            ggml_build_forward_expand(gb, node->grad);
        }
    }

    free(zero_table.keys);
}

// ---------------------------------------------------------------------------
// Gradient checkpointing

// Forward tensors and the tensors that stand in for them in the backward pass.
struct ggml_hash_map {
    struct ggml_hash_set set;
    // Parallel to set.keys: vals[i] is the replacement for set.keys[i] and means nothing while
    // that key is NULL.
    struct ggml_tensor ** vals;
};

// The size is used as given, so the caller rounds it with ggml_hash_size. Both arrays are zeroed,
// since lookups take a NULL key as a free slot. Release with ggml_hash_map_free.
static struct ggml_hash_map * ggml_new_hash_map(size_t size) {
    struct ggml_hash_map * result = (struct ggml_hash_map *) malloc(sizeof(struct ggml_hash_map));
    GGML_ASSERT(result != NULL);
    result->set.size = size;
    result->set.keys = (struct ggml_tensor **) calloc(size, sizeof(struct ggml_tensor *));
    result->vals     = (struct ggml_tensor **) calloc(size, sizeof(struct ggml_tensor *));
    GGML_ASSERT(result->set.keys != NULL && result->vals != NULL);
    return result;
}

// Frees the table only. The tensors it points to belong to their ggml context and stay in use in
// the graph.
static void ggml_hash_map_free(struct ggml_hash_map * map) {
    free(map->set.keys);
    free(map->vals);
    free(map);
}

// Returns the tensor to read instead of node: node itself if its value is kept, otherwise a clone
// whose sources are resolved the same way. In a chain a, b, c with b a checkpoint, asking for c
// yields a clone of c that reads b, and a is never visited.
static struct ggml_tensor * ggml_recompute_node(struct ggml_context * ctx, struct ggml_cgraph * graph,
                                                struct ggml_hash_map * replacements, struct ggml_tensor * node) {
    if (node == NULL) {
        return NULL;
    }
    if (node->is_param) {
        return node;
    }
    // Tensors outside the forward graph, such as gradient nodes, are left as they are; the caller
    // handles those one by one.
    if (!ggml_hash_contains(graph->visited_hash_table, node)) {
        return node;
    }

    // A tensor with no sources is an input or constant. It has nothing to be recomputed from, so
    // its original must be used.
    int count_children = 0;
    for (int k = 0; k < GGML_MAX_SRC; ++k) {
        if (node->src[k]) {
            ++count_children;
        }
    }
    if (count_children == 0) {
        return node;
    }

    // The slot found either holds this node already or is free for it.
    size_t i = ggml_hash_find(replacements->set, node);
    GGML_ASSERT(i != GGML_HASHTABLE_FULL);
    // Reusing the entry keeps a value needed in several places from being cloned more than once.
    // It is also where the recursion stops at checkpoints, which are entered as their own
    // replacement.
    if (replacements->set.keys[i] == node) {
        return replacements->vals[i];
    }

    struct ggml_tensor * clone = ggml_new_tensor(ctx, node->type, GGML_MAX_DIMS, node->ne);

    GGML_ASSERT(replacements->set.keys[i] == NULL);
    // The entry is made before the recursion below, because that recursion inserts keys of its own
    // and could otherwise take slot i.
    replacements->set.keys[i] = node;
    replacements->vals[i] = clone;

    clone->op       = node->op;
    clone->grad     = node->grad;
    clone->is_param = node->is_param;
    clone->extra    = node->extra;
    // A new tensor gets packed strides, which would be wrong for a clone of a permuted, transposed
    // or strided view.
    for (int k = 0; k < GGML_MAX_DIMS; ++k) {
        clone->nb[k] = node->nb[k];
    }
    for (int k = 0; k < GGML_MAX_SRC; ++k) {
        clone->src[k] = ggml_recompute_node(ctx, graph, replacements, node->src[k]);
    }
    // A clone of a view looks into the same underlying tensor at the same offset. Its data pointer
    // stays NULL if that tensor has no memory yet.
    if (node->view_src != NULL) {
        clone->data = (node->view_src->data == NULL) ? NULL : (char *) node->view_src->data + node->view_offs;
        clone->view_src  = node->view_src;
        clone->view_offs = node->view_offs;
    }

    static_assert(sizeof(node->op_params) == sizeof(int32_t) * (GGML_MAX_OP_PARAMS / sizeof(int32_t)), "op params words");
    memcpy(clone->op_params, node->op_params, sizeof(node->op_params));
    ggml_format_name(clone, "%s (clone)", ggml_get_name(node));

    return clone;
}

// Builds in gb a backward graph that recomputes forward values from the checkpoints instead of
// holding them all, trading time for memory. gb_tmp is scratch for the ordinary backward graph,
// and its nodes are rewired and reused in gb.
void ggml_build_backward_gradient_checkpointing(struct ggml_context * ctx, struct ggml_cgraph * gf, struct ggml_cgraph * gb,
                                                struct ggml_cgraph * gb_tmp, struct ggml_tensor ** checkpoints, int n_checkpoints) {
    // The forward graph is copied first so that it fills the first gf->n_nodes entries of gb_tmp
    // and the expansion appends after it. The loop below relies on that boundary.
    ggml_graph_cpy(gf, gb_tmp);
    ggml_build_backward_expand(ctx, gf, gb_tmp, true);

    // With no checkpoints there is nothing to recompute from, so the ordinary backward graph is
    // the result.
    if (n_checkpoints <= 0) {
        ggml_graph_cpy(gb_tmp, gb);
        return;
    }

    // Sized for the checkpoints plus every forward leaf and node, so the lookups do not run out of
    // slots.
    struct ggml_hash_map * replacements = ggml_new_hash_map(ggml_hash_size((size_t) n_checkpoints + gf->n_leafs + gf->n_nodes));

    // checkpoints are kept: each stands in for itself
    for (int i = 0; i < n_checkpoints; ++i) {
        size_t k = ggml_hash_find(replacements->set, checkpoints[i]);
        GGML_ASSERT(k != GGML_HASHTABLE_FULL);
        // A checkpoint listed twice would find its own key here and stop the build.
        GGML_ASSERT(replacements->set.keys[k] == NULL);
        replacements->set.keys[k] = checkpoints[i];
        replacements->vals[k]     = checkpoints[i];
    }

    ggml_graph_cpy(gf, gb);

    // only the nodes the backward pass added read forward values; point them at recomputed copies
    for (int i = gf->n_nodes; i < gb_tmp->n_nodes; ++i) {
        struct ggml_tensor * node = gb_tmp->nodes[i];
        for (int k = 0; k < GGML_MAX_SRC; ++k) {
            // Sources are changed in place on nodes that gb_tmp also holds, so after this loop
            // gb_tmp no longer describes the ordinary backward pass.
            node->src[k] = ggml_recompute_node(ctx, gf, replacements, node->src[k]);
        }
        // Must follow the rewiring: expansion walks the sources, which is how the clones enter gb
        // ahead of the node that reads them.
        ggml_build_forward_expand(gb, node);
    }

    ggml_hash_map_free(replacements);
}
