// Reverse-mode differentiation of second-generation graphs: each node's
// gradient rule records the op nodes that add its contribution to the
// gradients of its sources; the parameters' gradient expressions are then
// collected into the backward graph.

#include "ggml_v2-ops.h"

#include <string.h>

namespace {

// x.g += e and x.g -= e; a source without a gradient gets nothing.
void grad_add(struct ggml_v2_context * ctx, struct ggml_v2_tensor * x, struct ggml_v2_tensor * e, bool inplace) {
    // Accumulating builds a new node and makes it x's gradient, so x->grad must be read afresh
    // after each call. The arguments are evaluated before this test, which is why rules that build
    // nodes for e check the gradient themselves first and leave no unused nodes in the context.
    if (x->grad != NULL) {
        x->grad = ggml_v2_add_impl(ctx, x->grad, e, inplace);
    }
}

// The counterpart for negative contributions; it saves the rules a separate negation node.
void grad_sub(struct ggml_v2_context * ctx, struct ggml_v2_tensor * x, struct ggml_v2_tensor * e, bool inplace) {
    if (x->grad != NULL) {
        x->grad = ggml_v2_sub_impl(ctx, x->grad, e, inplace);
    }
}

// nb1, nb2, nb3 and offset of a region op's five-integer parameter tensor.
void region_params(const struct ggml_v2_tensor * tensor, size_t * nb1, size_t * nb2, size_t * nb3, size_t * offset) {
    // The parameters are read while the graph is being built, so they must already be filled in at
    // that point. The fifth integer is checked for presence but not used here.
    GGML_V2_ASSERT(ggml_v2_nelements(tensor->opt[0]) == 5);
    GGML_V2_ASSERT(tensor->opt[0]->type == GGML_V2_TYPE_I32);
    const int32_t * p = (const int32_t *) tensor->opt[0]->data;
    *nb1 = (size_t) p[0];
    *nb2 = (size_t) p[1];
    *nb3 = (size_t) p[2];
    *offset = (size_t) p[3];
}

// Also read at build time: the value is fixed into the gradient nodes, and changing the parameter
// tensor later does not change them.
int32_t param_i32(const struct ggml_v2_tensor * t, int i) {
    return ((const int32_t *) t->data)[i];
}

// Applies the chain rule to one node: g is the gradient of the final result by this node, and each
// case adds g times the local derivative to the sources. It only records nodes and evaluates
// nothing. The inplace flag reaches the accumulation alone; helper nodes that read g or the
// sources must not overwrite them.
void compute_backward(struct ggml_v2_context * ctx, struct ggml_v2_tensor * tensor, bool inplace) {
    struct ggml_v2_tensor * src0 = tensor->src0;
    struct ggml_v2_tensor * src1 = tensor->src1;
    struct ggml_v2_tensor * g = tensor->grad;

    switch (tensor->op) {
        // Leaves have no sources to pass anything to, and sign and step are flat wherever they
        // have a derivative, so they contribute zero.
        case GGML_V2_OP_NONE:
        case GGML_V2_OP_SGN:
        case GGML_V2_OP_STEP:
            break;
        case GGML_V2_OP_DUP:
            grad_add(ctx, src0, g, inplace);
            break;
        case GGML_V2_OP_ADD:
            grad_add(ctx, src0, g, inplace);
            grad_add(ctx, src1, g, inplace);
            break;
        case GGML_V2_OP_ADD1:
            grad_add(ctx, src0, g, inplace);
            if (src1->grad != NULL) {
                // the mean of each row; a node of several rows adds up the
                // row means so that the scalar's gradient keeps its shape
                struct ggml_v2_tensor * m = ggml_v2_mean(ctx, g);
                if (ggml_v2_nrows(tensor) > 1) {
                    m = ggml_v2_sum(ctx, m);
                }
                grad_add(ctx, src1, m, inplace);
            }
            break;
        case GGML_V2_OP_ACC:
            // The first source passes through unchanged everywhere, so it takes the whole of g,
            // including the region where the second source was added.
            grad_add(ctx, src0, g, inplace);
            if (src1->grad != NULL) {
                size_t nb1, nb2, nb3, offset;
                region_params(tensor, &nb1, &nb2, &nb3, &offset);
                const int64_t * ne = src1->grad->ne;
                // The second source touched only one region, so its gradient is that window of g.
                // The window keeps the strides of g and may have gaps between rows; cont packs it
                // so that it can be reshaped to the gradient's shape.
                struct ggml_v2_tensor * v = ggml_v2_view_4d(ctx, g, ne[0], ne[1], ne[2], ne[3], nb1, nb2, nb3, offset);
                grad_add(ctx, src1, ggml_v2_reshape(ctx, ggml_v2_cont(ctx, v), src1->grad), inplace);
            }
            break;
        case GGML_V2_OP_SUB:
            grad_add(ctx, src0, g, inplace);
            grad_sub(ctx, src1, g, inplace);
            break;
        case GGML_V2_OP_MUL:
            // Each factor's derivative is the other factor: with a = 3, b = 4 and g = 1, a gains 4
            // and b gains 3.
            if (src0->grad != NULL) {
                grad_add(ctx, src0, ggml_v2_mul(ctx, src1, g), inplace);
            }
            if (src1->grad != NULL) {
                grad_add(ctx, src1, ggml_v2_mul(ctx, src0, g), inplace);
            }
            break;
        case GGML_V2_OP_DIV:
            if (src0->grad != NULL) {
                grad_add(ctx, src0, ggml_v2_div(ctx, g, src1), inplace);
            }
            if (src1->grad != NULL) {
                // The derivative by the divisor is -(a/b)/b, and the node itself already holds
                // a/b. With a = 6, b = 2 and g = 1 the node is 3, and 3/2 = 1.5 is subtracted.
                grad_sub(ctx, src1, ggml_v2_mul(ctx, g, ggml_v2_div(ctx, tensor, src1)), inplace);
            }
            break;
        case GGML_V2_OP_SQR:
            if (src0->grad != NULL) {
                // The derivative is 2x: for x = 3 and g = 1 the source gains 6.
                struct ggml_v2_tensor * xg = ggml_v2_mul(ctx, src0, g);
                grad_add(ctx, src0, ggml_v2_scale(ctx, xg, ggml_v2_new_f32(ctx, 2.0f)), inplace);
            }
            break;
        case GGML_V2_OP_SQRT:
            if (src0->grad != NULL) {
                // The derivative 1/(2*sqrt(x)) is formed as 0.5 over the node's own value, so no
                // second root is taken: x = 4 gives 0.5/2 = 0.25. The constant is repeated to the
                // node's shape for the elementwise division.
                struct ggml_v2_tensor * half = ggml_v2_repeat(ctx, ggml_v2_new_f32(ctx, 0.5f), tensor);
                grad_add(ctx, src0, ggml_v2_mul(ctx, g, ggml_v2_div(ctx, half, tensor)), inplace);
            }
            break;
        case GGML_V2_OP_LOG:
            if (src0->grad != NULL) {
                grad_add(ctx, src0, ggml_v2_div(ctx, g, src0), inplace);
            }
            break;
        case GGML_V2_OP_SUM:
            if (src0->grad != NULL) {
                // Here g is a single value while the source's gradient has many, so add1 spreads
                // it over all of them in place of the same-shape addition in grad_add.
                src0->grad = ggml_v2_add1_impl(ctx, src0->grad, g, inplace);
            }
            break;
        case GGML_V2_OP_SUM_ROWS:
            if (src0->grad != NULL) {
                // Each element entered its row's sum once, so the gradient of that sum is copied
                // to every element of the row.
                grad_add(ctx, src0, ggml_v2_repeat(ctx, g, src0->grad), inplace);
            }
            break;
        case GGML_V2_OP_MEAN:
            GGML_V2_ASSERT(false); // no gradient rule
            break;
        case GGML_V2_OP_REPEAT:
            if (src0->grad != NULL) {
                // Only the first two extents are used below, hence the limit on dimensions. Each
                // source element appears once in every tile, so its gradient is the sum of g over
                // the tiles.
                GGML_V2_ASSERT(src0->n_dims == 1 || src0->n_dims == 2);
                const int nc = (int) tensor->ne[0];
                const int nr = (int) tensor->ne[1];
                const int nc0 = (int) src0->ne[0];
                const int nr0 = (int) src0->ne[1];
                const int ncr = nc/nc0;
                const int nrr = nr/nr0;
                // Splits columns and rows of g into position within a tile and tile number. A 2x1
                // source repeated to 4x3 gives ncr = 2 and nrr = 3, so g is seen as 2, 2, 1, 3.
                struct ggml_v2_tensor * shape = ggml_v2_new_tensor_4d(ctx, g->type, nc0, ncr, nr0, nrr);
                struct ggml_v2_tensor * F01 = ggml_v2_reshape(ctx, g, shape);
                // Swapping the middle axes puts both positions ahead of both tile numbers: 2, 1,
                // 2, 3 in the example. After packing, that folds into 2 source elements by 6
                // tiles.
                struct ggml_v2_tensor * F02 = ggml_v2_permute(ctx, F01, 0, 2, 1, 3);
                struct ggml_v2_tensor * F03 = ggml_v2_cont(ctx, F02);
                struct ggml_v2_tensor * F04 = ggml_v2_reshape_2d(ctx, F03, nc0*nr0, ncr*nrr);
                // The sum runs along the first axis, so the tiles are turned to the front: 6 by 2
                // becomes 1 by 2, one total per source element. The second transpose and the final
                // reshape bring the totals back to the source's shape.
                struct ggml_v2_tensor * F05 = ggml_v2_transpose(ctx, F04);
                struct ggml_v2_tensor * F06 = ggml_v2_cont(ctx, F05);
                struct ggml_v2_tensor * F07 = ggml_v2_sum_rows(ctx, F06);
                struct ggml_v2_tensor * F08 = ggml_v2_transpose(ctx, F07);
                struct ggml_v2_tensor * F09 = ggml_v2_cont(ctx, F08);
                grad_add(ctx, src0, ggml_v2_reshape(ctx, F09, src0->grad), inplace);
            }
            break;
        case GGML_V2_OP_ABS:
            if (src0->grad != NULL) {
                grad_add(ctx, src0, ggml_v2_mul(ctx, ggml_v2_sgn(ctx, src0), g), inplace);
            }
            break;
        case GGML_V2_OP_NEG:
            grad_sub(ctx, src0, g, inplace);
            break;
        case GGML_V2_OP_RELU:
            if (src0->grad != NULL) {
                // Lets g through where the input was positive and blocks it elsewhere.
                grad_add(ctx, src0, ggml_v2_mul(ctx, ggml_v2_step(ctx, src0), g), inplace);
            }
            break;
        case GGML_V2_OP_SILU:
            if (src0->grad != NULL) {
                grad_add(ctx, src0, ggml_v2_silu_back(ctx, src0, g), inplace);
            }
            break;
        case GGML_V2_OP_RMS_NORM:
            if (src0->grad != NULL) {
                grad_add(ctx, src0, ggml_v2_rms_norm_back(ctx, src0, g), inplace);
            }
            break;
        case GGML_V2_OP_MUL_MAT:
            if (src0->grad != NULL) {
                // For extents x = [n, m] and y = [n, p], the product and g are [m, p]. The two
                // transposes, [p, m] and [p, n], share their first extent as mul_mat needs; their
                // product is [m, n], and the last transpose gives x's [n, m].
                struct ggml_v2_tensor * gt = ggml_v2_cont(ctx, ggml_v2_transpose(ctx, g));
                struct ggml_v2_tensor * yt = ggml_v2_cont(ctx, ggml_v2_transpose(ctx, src1));
                grad_add(ctx, src0, ggml_v2_cont(ctx, ggml_v2_transpose(ctx, ggml_v2_mul_mat(ctx, gt, yt))), inplace);
            }
            if (src1->grad != NULL) {
                // With x transposed to [m, n] and g as [m, p], the product is [n, p], the shape of
                // y.
                grad_add(ctx, src1, ggml_v2_mul_mat(ctx, ggml_v2_cont(ctx, ggml_v2_transpose(ctx, src0)), g), inplace);
            }
            break;
        case GGML_V2_OP_SCALE:
            if (src0->grad != NULL) {
                // Not in place: g is also read by the rule for the factor below, and scaling it
                // here would change that result.
                grad_add(ctx, src0, ggml_v2_scale_impl(ctx, g, src1, false), inplace);
            }
            if (src1->grad != NULL) {
                // One factor multiplied every element, so its gradient is the sum of g times the
                // source, a single value.
                grad_add(ctx, src1, ggml_v2_sum(ctx, ggml_v2_mul_impl(ctx, g, src0, false)), inplace);
            }
            break;
        case GGML_V2_OP_SET: {
            size_t nb1, nb2, nb3, offset;
            region_params(tensor, &nb1, &nb2, &nb3, &offset);
            if (src0->grad != NULL || src1->grad != NULL) {
                GGML_V2_ASSERT(src0->type == tensor->type);
                GGML_V2_ASSERT(tensor->grad->type == tensor->type);
                // without a gradient of its own, b's region takes b's extents
                const int64_t * ne = src1->ne;
                if (src1->grad != NULL) {
                    GGML_V2_ASSERT(tensor->grad->type == src1->grad->type);
                    ne = src1->grad->ne;
                }
                // The window of g that the second source overwrote; both gradients below are made
                // from it.
                struct ggml_v2_tensor * v = ggml_v2_view_4d(ctx, g, ne[0], ne[1], ne[2], ne[3], nb1, nb2, nb3, offset);
                if (src0->grad != NULL) {
                    // The first source's values inside the region were replaced and no longer
                    // matter, so g minus itself there leaves zeros. With g = 1 1 1 1 and the last
                    // two elements set, the first source gets 1 1 0 0 and the second 1 1. The
                    // accumulation works on a copy, because v is a view of g and must still show
                    // the original values.
                    grad_add(ctx, src0,
                             ggml_v2_acc_impl(ctx, g, ggml_v2_neg(ctx, v), nb1, nb2, nb3, offset, false), inplace);
                }
                if (src1->grad != NULL) {
                    grad_add(ctx, src1, ggml_v2_reshape(ctx, ggml_v2_cont(ctx, v), src1->grad), inplace);
                }
            }
        } break;
        case GGML_V2_OP_CPY:
            // The second source is the destination; its former contents do not affect the result,
            // so it receives no gradient.
            grad_add(ctx, src0, g, inplace);
            break;
        case GGML_V2_OP_CONT:
            if (src0->grad != NULL) {
                GGML_V2_ASSERT(ggml_v2_is_contiguous(src0->grad));
                GGML_V2_ASSERT(ggml_v2_is_contiguous(tensor->grad));
                grad_add(ctx, src0, g, inplace);
            }
            break;
        case GGML_V2_OP_RESHAPE:
            if (src0->grad != NULL) {
                // Reshaping keeps the element order, so g only needs the source's shape back;
                // src0->grad serves here as the pattern for it.
                grad_add(ctx, src0, ggml_v2_reshape(ctx, g, src0->grad), inplace);
            }
            break;
        case GGML_V2_OP_VIEW:
            if (src0->grad != NULL) {
                size_t offset;
                // The view's byte offset is kept in the raw padding bytes; memcpy reads it without
                // relying on their alignment.
                memcpy(&offset, tensor->padding, sizeof(offset));
                size_t nb1 = tensor->nb[1], nb2 = tensor->nb[2], nb3 = tensor->nb[3];
                // Offset and strides count bytes of the source's element type, so they must be
                // rescaled if the gradient's type has another size. For 2-byte elements with a
                // 4-byte gradient, an offset of 64 bytes is element 32 and becomes 128. The
                // assertions ensure that each value falls on a whole element.
                if (src0->type != src0->grad->type) {
                    // the strides and the offset of x's elements in those of x.g
                    const size_t n0 = GGML_V2_TYPE_SIZE[src0->type];
                    const size_t ng = GGML_V2_TYPE_SIZE[src0->grad->type];
                    GGML_V2_ASSERT(offset % n0 == 0);
                    GGML_V2_ASSERT(nb1 % n0 == 0);
                    GGML_V2_ASSERT(nb2 % n0 == 0);
                    GGML_V2_ASSERT(nb3 % n0 == 0);
                    offset = (offset/n0)*ng;
                    nb1 = (nb1/n0)*ng;
                    nb2 = (nb2/n0)*ng;
                    nb3 = (nb3/n0)*ng;
                }
                // Adds g only inside the viewed region; the rest of the source did not reach this
                // node and its gradient stays as it was.
                src0->grad = ggml_v2_acc_impl(ctx, src0->grad, g, nb1, nb2, nb3, offset, inplace);
            }
            break;
        case GGML_V2_OP_PERMUTE:
            if (src0->grad != NULL) {
                int b[4] = { 0, 0, 0, 0 };
                // Builds the inverse permutation: padding[k] is the place axis k moved to, so that
                // place must go back to k. For 1, 2, 0, 3 this gives b = 2, 0, 1, 3. The remainder
                // keeps the index inside b.
                for (int k = 0; k < 4; k++) {
                    b[((unsigned char) tensor->padding[k]) % 4] = k;
                }
                grad_add(ctx, src0, ggml_v2_permute(ctx, g, b[0], b[1], b[2], b[3]), inplace);
            }
            break;
        case GGML_V2_OP_TRANSPOSE:
            if (src0->grad != NULL) {
                // Swapping the same two axes again undoes the transpose.
                grad_add(ctx, src0, ggml_v2_transpose(ctx, g), inplace);
            }
            break;
        case GGML_V2_OP_GET_ROWS:
            if (src0->grad != NULL) {
                grad_add(ctx, src0, ggml_v2_get_rows_back(ctx, g, src1, src0->grad), inplace);
            }
            break;
        case GGML_V2_OP_DIAG_MASK_INF:
        case GGML_V2_OP_DIAG_MASK_ZERO:
            if (src0->grad != NULL) {
                // Masked elements were replaced by a constant, so both masks have the same rule:
                // zero g over the same triangle, shifted by the same n_past. A separate result
                // leaves g itself intact.
                const int n_past = param_i32(src1, 0);
                grad_add(ctx, src0, ggml_v2_diag_mask_zero_impl(ctx, g, n_past, false), inplace);
            }
            break;
        case GGML_V2_OP_SOFT_MAX:
            if (src0->grad != NULL) {
                const int64_t ne0 = tensor->ne[0], ne1 = tensor->ne[1], ne2 = tensor->ne[2], ne3 = tensor->ne[3];
                // Softmax mixes all elements of a row, so each row needs its own Jacobian. Rows of
                // the result p and of g become separate ne0 by 1 matrices, with the row number
                // moved into the third extent.
                struct ggml_v2_tensor * T2 =
                    ggml_v2_cont(ctx, ggml_v2_reshape_4d(ctx, ggml_v2_cont(ctx, tensor), ne0, 1, ne1*ne2, ne3));
                struct ggml_v2_tensor * G2 =
                    ggml_v2_cont(ctx, ggml_v2_reshape_4d(ctx, ggml_v2_cont(ctx, g), ne0, 1, ne1*ne2, ne3));
                struct ggml_v2_tensor * T2t = ggml_v2_cont(ctx, ggml_v2_permute(ctx, T2, 1, 0, 2, 3));
                // J = diag(p) - p*pT for each row; the transposed rows are 1 by ne0, so their
                // product is the ne0 by ne0 outer product. For p = (0.75, 0.25) and g = (1, 0), J
                // times g is (0.1875, -0.1875). J holds ne0*ne0 elements per row, which dominates
                // the memory this rule needs.
                struct ggml_v2_tensor * J = ggml_v2_sub(ctx, ggml_v2_diag(ctx, T2), ggml_v2_mul_mat(ctx, T2t, T2t));
                grad_add(ctx, src0, ggml_v2_reshape(ctx, ggml_v2_mul_mat(ctx, J, G2), src0->grad), inplace);
            }
            break;
        case GGML_V2_OP_ROPE:
            if (src0->grad != NULL) {
                // Rope is a rotation, whose transpose is the opposite rotation, so g is turned
                // back with the same three parameters. The next case is the mirror image.
                grad_add(ctx, src0,
                         ggml_v2_rope_back(ctx, g, param_i32(src1, 0), param_i32(src1, 1), param_i32(src1, 2)), inplace);
            }
            break;
        case GGML_V2_OP_ROPE_BACK:
            if (src0->grad != NULL) {
                grad_add(ctx, src0, ggml_v2_rope(ctx, g, param_i32(src1, 0), param_i32(src1, 1), param_i32(src1, 2)),
                         inplace);
            }
            break;
        default:
            // GELU, ALIBI, SILU_BACK, NORM, RMS_NORM_BACK, GET_ROWS_BACK, DIAG,
            // the convolutions, the fused ops and the caller functions
            GGML_V2_ASSERT(false); // no gradient rule
            break;
    }
}

} // namespace

// Extends a forward graph with the nodes that compute the parameters' gradients. The result starts
// as a copy of gf, so the forward nodes come first and the gradient expressions can read their
// values.
struct ggml_v2_cgraph ggml_v2_build_backward(struct ggml_v2_context * ctx, struct ggml_v2_cgraph * gf, bool keep) {
    GGML_V2_ASSERT(gf->n_nodes > 0);

    // built in the caller's storage (named return value): the record is too
    // large for a second copy on the stack
    struct ggml_v2_cgraph result = *gf;

    // Gives every differentiable node a new gradient tensor before any rule runs, so that the
    // in-place accumulation requested below goes into these and not into the earlier gradient
    // tensors. gf is updated to list the new ones.
    if (keep) {
        for (int i = 0; i < gf->n_nodes; i++) {
            struct ggml_v2_tensor * node = gf->nodes[i];
            if (node->grad != NULL) {
                node->grad = ggml_v2_dup_tensor(ctx, node);
                gf->grads[i] = node->grad;
            }
        }
    }

    // every user of a tensor comes after it, so all of them have added to
    // its gradient before its own rule reads it
    for (int i = gf->n_nodes - 1; i >= 0; i--) {
        struct ggml_v2_tensor * node = gf->nodes[i];
        // A node without a gradient has nothing to pass on, so its sources are skipped as well.
        if (node->grad != NULL) {
            compute_backward(ctx, node, keep);
        }
    }

    // This must wait until all rules have run: each contribution replaces the grad pointer, and
    // only the last one leads to the complete sum. Expanding from it brings in the nodes it
    // depends on.
    for (int i = gf->n_nodes - 1; i >= 0; i--) {
        struct ggml_v2_tensor * node = gf->nodes[i];
        if (node->is_param) {
            ggml_v2_build_forward_expand(&result, node->grad);
        }
    }

    return result;
}
