// Op constructors of the region writes, the layout ops (reshape, view,
// permute, transpose), row gathering, masks, soft-max, position encodings,
// convolutions, fused attention and the caller-function ops.

#include "ggml_v2-ops.h"

#include <string.h>

// ---------------------------------------------------------------------------
// Region writes

// Strides and offset travel in 32-bit parameters.
static struct ggml_v2_tensor * ggml_v2_region_op(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                 struct ggml_v2_tensor * b, size_t nb1, size_t nb2, size_t nb3,
                                                 size_t offset, bool inplace, enum ggml_v2_op op) {
    // An in-place write is never tracked for gradients, even when a or b has one. Only the form
    // that leaves a untouched passes the gradient state on to ggml_v2_op_record.
    const bool is_node = !inplace && (a->grad != NULL || b->grad != NULL);
    struct ggml_v2_tensor * result = ggml_v2_op_result(ctx, a, inplace);
    if (result == NULL) {
        return NULL;
    }
    // The order is a contract with whatever reads this tensor back: three strides, then the
    // offset, then the in-place flag as element 4. For nb1 = 16, nb2 = 64, nb3 = 64, offset 32 and
    // a plain write it holds 16, 64, 64, 32, 0. Strides and offset must fit in a signed 32-bit
    // integer to keep their value.
    const int32_t values[5] = { (int32_t) nb1, (int32_t) nb2, (int32_t) nb3, (int32_t) offset, inplace ? 1 : 0 };
    struct ggml_v2_tensor * c = ggml_v2_op_params(ctx, values, 5);
    // Giving up here means no op is recorded without its parameters. The result header made above
    // is simply not returned.
    if (c == NULL) {
        return NULL;
    }
    result = ggml_v2_op_record(ctx, result, op, is_node, a, b);
    // Both source slots are taken by a and b, so the parameters go into opt[0]. This is done after
    // recording because ggml_v2_op_record may hand back NULL.
    if (result != NULL) {
        result->opt[0] = c;
    }
    return result;
}

// Accumulating form of the region write. It shares all recording with ggml_v2_set_impl and differs
// in the op it names and in stricter operands: both must be F32 and a must be contiguous, while b
// may have gaps between its rows.
struct ggml_v2_tensor * ggml_v2_acc_impl(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, struct ggml_v2_tensor * b,
                                         size_t nb1, size_t nb2, size_t nb3, size_t offset, bool inplace) {
    GGML_V2_OPERANDS(a, b);
    // This compares element counts only. It does not prove that the region described by offset and
    // strides ends inside a, so the caller has to choose those values to fit.
    GGML_V2_ASSERT(ggml_v2_nelements(b) <= ggml_v2_nelements(a));
    GGML_V2_ASSERT(ggml_v2_is_contiguous(a));
    GGML_V2_ASSERT(a->type == GGML_V2_TYPE_F32);
    GGML_V2_ASSERT(b->type == GGML_V2_TYPE_F32);
    return ggml_v2_region_op(ctx, a, b, nb1, nb2, nb3, offset, inplace, GGML_V2_OP_ACC);
}

struct ggml_v2_tensor * ggml_v2_acc(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, struct ggml_v2_tensor * b,
                                    size_t nb1, size_t nb2, size_t nb3, size_t offset) {
    return ggml_v2_acc_impl(ctx, a, b, nb1, nb2, nb3, offset, false);
}

struct ggml_v2_tensor * ggml_v2_acc_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, struct ggml_v2_tensor * b,
                                            size_t nb1, size_t nb2, size_t nb3, size_t offset) {
    return ggml_v2_acc_impl(ctx, a, b, nb1, nb2, nb3, offset, true);
}

// Overwriting counterpart of ggml_v2_acc_impl. No type or contiguity is demanded here; the only
// check is that b has no more elements than a.
struct ggml_v2_tensor * ggml_v2_set_impl(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, struct ggml_v2_tensor * b,
                                         size_t nb1, size_t nb2, size_t nb3, size_t offset, bool inplace) {
    GGML_V2_OPERANDS(a, b);
    GGML_V2_ASSERT(ggml_v2_nelements(a) >= ggml_v2_nelements(b));
    return ggml_v2_region_op(ctx, a, b, nb1, nb2, nb3, offset, inplace, GGML_V2_OP_SET);
}

struct ggml_v2_tensor * ggml_v2_set(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, struct ggml_v2_tensor * b,
                                    size_t nb1, size_t nb2, size_t nb3, size_t offset) {
    return ggml_v2_set_impl(ctx, a, b, nb1, nb2, nb3, offset, false);
}

struct ggml_v2_tensor * ggml_v2_set_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, struct ggml_v2_tensor * b,
                                            size_t nb1, size_t nb2, size_t nb3, size_t offset) {
    return ggml_v2_set_impl(ctx, a, b, nb1, nb2, nb3, offset, true);
}

// Uses a's own strides, so the caller gives nothing but the offset, which counts bytes and not
// elements. To start at element 5 of an F32 tensor, pass 20.
struct ggml_v2_tensor * ggml_v2_set_1d(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, struct ggml_v2_tensor * b,
                                       size_t offset) {
    // The operands are checked here although ggml_v2_set_impl checks them again, because a->nb is
    // read while the call's arguments are being built.
    GGML_V2_OPERANDS(a, b);
    return ggml_v2_set_impl(ctx, a, b, a->nb[1], a->nb[2], a->nb[3], offset, false);
}

struct ggml_v2_tensor * ggml_v2_set_1d_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, struct ggml_v2_tensor * b,
                                               size_t offset) {
    GGML_V2_OPERANDS(a, b);
    return ggml_v2_set_impl(ctx, a, b, a->nb[1], a->nb[2], a->nb[3], offset, true);
}

// The caller chooses the row stride and the higher strides come from a. Passing a->nb[1] as nb1
// writes a block whose rows line up with a's rows.
struct ggml_v2_tensor * ggml_v2_set_2d(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, struct ggml_v2_tensor * b,
                                       size_t nb1, size_t offset) {
    GGML_V2_OPERANDS(a, b);
    return ggml_v2_set_impl(ctx, a, b, nb1, a->nb[2], a->nb[3], offset, false);
}

struct ggml_v2_tensor * ggml_v2_set_2d_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, struct ggml_v2_tensor * b,
                                               size_t nb1, size_t offset) {
    // the in-place form has always recorded the plain one
    return ggml_v2_set_2d(ctx, a, b, nb1, offset);
}

// Records a copy of a into b. The result is a view of b, so it has b's shape and type, not a's.
// Later ops must use the returned tensor rather than b itself, or the graph has no link to the
// copy.
struct ggml_v2_tensor * ggml_v2_cpy_impl(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, struct ggml_v2_tensor * b,
                                         bool inplace) {
    GGML_V2_OPERANDS(a, b);
    // Only the element counts must match, not the shapes: a 6x4 tensor may be copied into a
    // 24-element vector or a 4x6 matrix.
    GGML_V2_ASSERT(ggml_v2_nelements(a) == ggml_v2_nelements(b));
    const bool is_node = !inplace && (a->grad != NULL || b->grad != NULL);
    // the values land in b's memory in both forms
    return ggml_v2_op_record(ctx, ggml_v2_view_tensor(ctx, b), GGML_V2_OP_CPY, is_node, a, b);
}

struct ggml_v2_tensor * ggml_v2_cpy(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, struct ggml_v2_tensor * b) {
    return ggml_v2_cpy_impl(ctx, a, b, false);
}

struct ggml_v2_tensor * ggml_v2_cpy_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, struct ggml_v2_tensor * b) {
    return ggml_v2_cpy_impl(ctx, a, b, true);
}

// Records a copy of a with a as the only source. A typical use is after ggml_v2_permute or
// ggml_v2_transpose, whose results usually have strides that the reshape functions refuse.
struct ggml_v2_tensor * ggml_v2_cont_impl(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, bool inplace) {
    GGML_V2_OPERANDS(a);
    const bool is_node = !inplace && a->grad != NULL;
    return ggml_v2_op_record(ctx, ggml_v2_op_result(ctx, a, inplace), GGML_V2_OP_CONT, is_node, a, NULL);
}

struct ggml_v2_tensor * ggml_v2_cont(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a) {
    return ggml_v2_cont_impl(ctx, a, false);
}

struct ggml_v2_tensor * ggml_v2_cont_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a) {
    return ggml_v2_cont_impl(ctx, a, true);
}

// ---------------------------------------------------------------------------
// Reshapes: new headers with packed strides on a's data

static struct ggml_v2_tensor * ggml_v2_reshape_to(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, int n_dims,
                                                  const int64_t * ne) {
    // The new header keeps a's type and points at a's data, so no values move and a write through
    // either tensor shows in the other. The strides are computed afresh from ne, which is why each
    // caller first checks that a is contiguous; gaps between rows would otherwise be read as
    // values.
    struct ggml_v2_tensor * result = ggml_v2_new_tensor_impl(ctx, a->type, n_dims, ne, a->data);
    return ggml_v2_op_record(ctx, result, GGML_V2_OP_RESHAPE, a->grad != NULL, a, NULL);
}

// b serves only as a shape template. Its n_dims and ne are read, but it is not recorded as a
// source, so its values and its gradient play no part in the result.
struct ggml_v2_tensor * ggml_v2_reshape(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, struct ggml_v2_tensor * b) {
    GGML_V2_OPERANDS(a, b);
    GGML_V2_ASSERT(ggml_v2_is_contiguous(a));
    GGML_V2_ASSERT(ggml_v2_is_contiguous(b));
    GGML_V2_ASSERT(ggml_v2_nelements(a) == ggml_v2_nelements(b));
    return ggml_v2_reshape_to(ctx, a, b->n_dims, b->ne);
}

struct ggml_v2_tensor * ggml_v2_reshape_1d(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, int64_t ne0) {
    GGML_V2_OPERANDS(a);
    GGML_V2_ASSERT(ggml_v2_is_contiguous(a));
    // The size must match exactly; no dimension is inferred. A 4x3 tensor can become a vector only
    // with ne0 = 12.
    GGML_V2_ASSERT(ggml_v2_nelements(a) == ne0);
    const int64_t ne[1] = { ne0 };
    return ggml_v2_reshape_to(ctx, a, 1, ne);
}

struct ggml_v2_tensor * ggml_v2_reshape_2d(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, int64_t ne0, int64_t ne1) {
    GGML_V2_OPERANDS(a);
    GGML_V2_ASSERT(ggml_v2_is_contiguous(a));
    // A 12-element tensor passes as 4x3 or 6x2, while 5x2 stops here because its product is 10.
    GGML_V2_ASSERT(ggml_v2_nelements(a) == ne0*ne1);
    const int64_t ne[2] = { ne0, ne1 };
    return ggml_v2_reshape_to(ctx, a, 2, ne);
}

struct ggml_v2_tensor * ggml_v2_reshape_3d(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, int64_t ne0, int64_t ne1,
                                           int64_t ne2) {
    GGML_V2_OPERANDS(a);
    GGML_V2_ASSERT(ggml_v2_is_contiguous(a));
    GGML_V2_ASSERT(ggml_v2_nelements(a) == ne0*ne1*ne2);
    const int64_t ne[3] = { ne0, ne1, ne2 };
    return ggml_v2_reshape_to(ctx, a, 3, ne);
}

struct ggml_v2_tensor * ggml_v2_reshape_4d(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, int64_t ne0, int64_t ne1,
                                           int64_t ne2, int64_t ne3) {
    GGML_V2_OPERANDS(a);
    GGML_V2_ASSERT(ggml_v2_is_contiguous(a));
    GGML_V2_ASSERT(ggml_v2_nelements(a) == ne0*ne1*ne2*ne3);
    const int64_t ne[4] = { ne0, ne1, ne2, ne3 };
    return ggml_v2_reshape_to(ctx, a, 4, ne);
}

// ---------------------------------------------------------------------------
// Views, permutation, transposition

// A header of the given shape at a's data + offset; the backward pass reads
// the offset back from padding.
static struct ggml_v2_tensor * ggml_v2_view_impl(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, int n_dims,
                                                 const int64_t * ne, size_t offset) {
    const bool is_node = a->grad != NULL;
    // The cast to char * makes offset count bytes. Neither the offset nor the shape is checked
    // against a's size, so callers must keep the view inside a's data.
    struct ggml_v2_tensor * result = ggml_v2_new_tensor_impl(ctx, a->type, n_dims, ne, (char *) a->data + offset);
    result = ggml_v2_op_record(ctx, result, GGML_V2_OP_VIEW, is_node, a, NULL);
    // Only a view that takes part in the backward pass carries its offset. For the others padding
    // is left alone, so code must not read an offset from it there. The copy goes through memcpy
    // because padding is a plain char array.
    if (result != NULL && is_node) {
        memcpy(result->padding, &offset, sizeof(offset));
    }
    return result;
}

// The view takes ne0 consecutive elements at packed stride, which makes it fit for part of a row
// but not for walking down a column.
struct ggml_v2_tensor * ggml_v2_view_1d(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, int64_t ne0, size_t offset) {
    GGML_V2_OPERANDS(a);
    const int64_t ne[1] = { ne0 };
    return ggml_v2_view_impl(ctx, a, 1, ne, offset);
}

struct ggml_v2_tensor * ggml_v2_view_2d(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, int64_t ne0, int64_t ne1,
                                        size_t nb1, size_t offset) {
    GGML_V2_OPERANDS(a);
    const int64_t ne[2] = { ne0, ne1 };
    struct ggml_v2_tensor * result = ggml_v2_view_impl(ctx, a, 2, ne, offset);
    if (result != NULL) {
        // The new header starts with packed strides, so the caller's row stride replaces them, and
        // the higher ones are derived from it. With ne1 = 2 and nb1 = 32, nb[2] and nb[3] both
        // become 64, as there is one matrix only. nb[0] stays the element stride.
        result->nb[1] = nb1;
        result->nb[2] = result->nb[1]*ne1;
        result->nb[3] = result->nb[2];
    }
    return result;
}

struct ggml_v2_tensor * ggml_v2_view_3d(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, int64_t ne0, int64_t ne1,
                                        int64_t ne2, size_t nb1, size_t nb2, size_t offset) {
    GGML_V2_OPERANDS(a);
    const int64_t ne[3] = { ne0, ne1, ne2 };
    struct ggml_v2_tensor * result = ggml_v2_view_impl(ctx, a, 3, ne, offset);
    if (result != NULL) {
        result->nb[1] = nb1;
        result->nb[2] = nb2;
        // Only the outermost stride is derived: with ne2 = 3 and nb2 = 128, nb[3] is 384. The
        // caller's nb1 and nb2 are taken as given and are not compared with each other.
        result->nb[3] = result->nb[2]*ne2;
    }
    return result;
}

struct ggml_v2_tensor * ggml_v2_view_4d(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, int64_t ne0, int64_t ne1,
                                        int64_t ne2, int64_t ne3, size_t nb1, size_t nb2, size_t nb3, size_t offset) {
    GGML_V2_OPERANDS(a);
    const int64_t ne[4] = { ne0, ne1, ne2, ne3 };
    struct ggml_v2_tensor * result = ggml_v2_view_impl(ctx, a, 4, ne, offset);
    if (result != NULL) {
        // All strides above nb[0] come from the caller, so nothing is derived. For a sub-block of
        // a with the same axis order, these are normally a's own nb[1], nb[2] and nb[3].
        result->nb[1] = nb1;
        result->nb[2] = nb2;
        result->nb[3] = nb3;
    }
    return result;
}

// Reorders the axes by rewriting shape and strides on a view of a; the data stays where it is.
// Each argument tells where an axis of a goes, not where an axis of the result comes from.
struct ggml_v2_tensor * ggml_v2_permute(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, int axis0, int axis1, int axis2,
                                        int axis3) {
    GGML_V2_OPERANDS(a);
    GGML_V2_ASSERT(axis0 >= 0 && axis0 < GGML_V2_MAX_DIMS);
    GGML_V2_ASSERT(axis1 >= 0 && axis1 < GGML_V2_MAX_DIMS);
    GGML_V2_ASSERT(axis2 >= 0 && axis2 < GGML_V2_MAX_DIMS);
    GGML_V2_ASSERT(axis3 >= 0 && axis3 < GGML_V2_MAX_DIMS);

    // Range checks and these pairwise tests together make the four values a true permutation. A
    // repeated axis would write one slot of the result twice and leave another with its old size
    // and stride.
    GGML_V2_ASSERT(axis0 != axis1);
    GGML_V2_ASSERT(axis0 != axis2);
    GGML_V2_ASSERT(axis0 != axis3);
    GGML_V2_ASSERT(axis1 != axis2);
    GGML_V2_ASSERT(axis1 != axis3);
    GGML_V2_ASSERT(axis2 != axis3);

    const bool is_node = a->grad != NULL;
    struct ggml_v2_tensor * result = ggml_v2_view_tensor(ctx, a);
    if (result == NULL) {
        return NULL;
    }
    const int axes[4] = { axis0, axis1, axis2, axis3 };
    for (int k = 0; k < GGML_V2_MAX_DIMS; k++) {
        // Axis k of a lands at position axes[k]. For a of shape 4,3,2,1 and axes 2,0,1,3, size 4
        // goes to slot 2, size 3 to slot 0 and size 2 to slot 1, giving 3,2,4,1. Strides move with
        // their sizes, so each element keeps its address.
        result->ne[axes[k]] = a->ne[k];
        result->nb[axes[k]] = a->nb[k];
    }
    result = ggml_v2_op_record(ctx, result, GGML_V2_OP_PERMUTE, is_node, a, NULL);
    if (result != NULL && is_node) {
        // The axes are stored so that the backward pass can undo the permutation. Each value is a
        // small index, so one char per axis is enough.
        for (int k = 0; k < GGML_V2_MAX_DIMS; k++) {
            result->padding[k] = (char) axes[k];
        }
    }
    return result;
}

// Swaps the first two axes, sizes and strides together, and leaves the outer two as they are. An
// F32 tensor of 4x3 with strides 4 and 16 becomes 3x4 with strides 16 and 4. Its elements are then
// no longer adjacent along a row, so a reshape needs ggml_v2_cont first.
struct ggml_v2_tensor * ggml_v2_transpose(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a) {
    GGML_V2_OPERANDS(a);
    struct ggml_v2_tensor * result = ggml_v2_view_tensor(ctx, a);
    if (result == NULL) {
        return NULL;
    }
    result->ne[0] = a->ne[1];
    result->ne[1] = a->ne[0];
    result->nb[0] = a->nb[1];
    result->nb[1] = a->nb[0];
    return ggml_v2_op_record(ctx, result, GGML_V2_OP_TRANSPOSE, a->grad != NULL, a, NULL);
}

// ---------------------------------------------------------------------------
// Row gathering and the diagonal

struct ggml_v2_tensor * ggml_v2_get_rows(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, struct ggml_v2_tensor * b) {
    // b holds row numbers, one for each row of the result. Their values are not compared with a's
    // row count here.
    GGML_V2_OPERANDS(a, b);
    GGML_V2_ASSERT(ggml_v2_is_matrix(a) && ggml_v2_is_vector(b) && b->type == GGML_V2_TYPE_I32);
    const bool is_node = a->grad != NULL || b->grad != NULL;
    // The row length comes from a and the row count from b: with a of 8x100 and 5 indices the
    // result is 8x5. The type is F32 whatever type a has.
    struct ggml_v2_tensor * result = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, a->ne[0], b->ne[0]);
    return ggml_v2_op_record(ctx, result, GGML_V2_OP_GET_ROWS, is_node, a, b);
}

// Reverse direction of ggml_v2_get_rows: a holds gathered rows and b the row numbers they belong
// to. c gives the shape of the full matrix, which a and b alone do not reveal, since b tells
// nothing about the total row count.
struct ggml_v2_tensor * ggml_v2_get_rows_back(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, struct ggml_v2_tensor * b,
                                              struct ggml_v2_tensor * c) {
    GGML_V2_OPERANDS(a, b, c);
    GGML_V2_ASSERT(ggml_v2_is_matrix(a) && ggml_v2_is_vector(b) && b->type == GGML_V2_TYPE_I32);
    GGML_V2_ASSERT(ggml_v2_is_matrix(c) && (a->ne[0] == c->ne[0]));
    const bool is_node = a->grad != NULL || b->grad != NULL;
    struct ggml_v2_tensor * result = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, c->ne[0], c->ne[1]);
    result = ggml_v2_op_record(ctx, result, GGML_V2_OP_GET_ROWS_BACK, is_node, a, b);
    if (result != NULL) {
        // c travels in opt[0], as both source slots are in use. Its gradient is not part of the
        // test above, so it does not make the result a node.
        result->opt[0] = c;
    }
    return result;
}

struct ggml_v2_tensor * ggml_v2_diag(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a) {
    GGML_V2_OPERANDS(a);
    // Each matrix of a must be a single row, which becomes the diagonal of a square matrix.
    GGML_V2_ASSERT(a->ne[1] == 1);
    const int64_t ne[4] = { a->ne[0], a->ne[0], a->ne[2], a->ne[3] };
    // At least two dimensions are needed because the result is square even when a is a plain
    // vector. A vector of 5 gives 5x5 with n_dims 2; a of shape 5,1,2 gives 5,5,2 and keeps n_dims
    // 3.
    const int n_dims = a->n_dims > 2 ? a->n_dims : 2;
    struct ggml_v2_tensor * result = ggml_v2_new_tensor(ctx, a->type, n_dims, ne);
    return ggml_v2_op_record(ctx, result, GGML_V2_OP_DIAG, a->grad != NULL, a, NULL);
}

// ---------------------------------------------------------------------------
// Masks, soft-max and position encodings: integer parameters in src1

// result's op with src1 the parameter tensor (named when name is given).
static struct ggml_v2_tensor * ggml_v2_param_op(struct ggml_v2_context * ctx, struct ggml_v2_tensor * result,
                                                enum ggml_v2_op op, bool is_node, struct ggml_v2_tensor * a,
                                                const int32_t * values, int n, const char * name) {
    // Callers build the result inside the argument list and pass it on unchecked, so a failed
    // allocation is caught here, before a parameter tensor is made for nothing.
    if (result == NULL) {
        return NULL;
    }
    struct ggml_v2_tensor * b = ggml_v2_op_params(ctx, values, n);
    if (b == NULL) {
        return NULL;
    }
    if (name != NULL) {
        ggml_v2_set_name(b, name);
    }
    return ggml_v2_op_record(ctx, result, op, is_node, a, b);
}

struct ggml_v2_tensor * ggml_v2_diag_mask_inf_impl(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, int n_past,
                                                   bool inplace) {
    GGML_V2_OPERANDS(a);
    // The in-place flag is stored beside n_past, so it can be read back when the op runs. The
    // gradient test below does not look at inplace: both forms are nodes when a has a gradient.
    const int32_t values[2] = { n_past, inplace ? 1 : 0 };
    return ggml_v2_param_op(ctx, ggml_v2_op_result(ctx, a, inplace), GGML_V2_OP_DIAG_MASK_INF, a->grad != NULL, a,
                            values, 2, NULL);
}

struct ggml_v2_tensor * ggml_v2_diag_mask_inf(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, int n_past) {
    return ggml_v2_diag_mask_inf_impl(ctx, a, n_past, false);
}

struct ggml_v2_tensor * ggml_v2_diag_mask_inf_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, int n_past) {
    return ggml_v2_diag_mask_inf_impl(ctx, a, n_past, true);
}

// Same parameter layout as ggml_v2_diag_mask_inf_impl under a different op, so a change to the
// order of the two values has to be made in both. Here the parameter tensor also gets a name.
struct ggml_v2_tensor * ggml_v2_diag_mask_zero_impl(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, int n_past,
                                                    bool inplace) {
    GGML_V2_OPERANDS(a);
    const int32_t values[2] = { n_past, inplace ? 1 : 0 };
    return ggml_v2_param_op(ctx, ggml_v2_op_result(ctx, a, inplace), GGML_V2_OP_DIAG_MASK_ZERO, a->grad != NULL, a,
                            values, 2, "n_past, inplace");
}

struct ggml_v2_tensor * ggml_v2_diag_mask_zero(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, int n_past) {
    return ggml_v2_diag_mask_zero_impl(ctx, a, n_past, false);
}

struct ggml_v2_tensor * ggml_v2_diag_mask_zero_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, int n_past) {
    return ggml_v2_diag_mask_zero_impl(ctx, a, n_past, true);
}

// Needs no parameters, so it records directly without ggml_v2_param_op and leaves the second
// source empty.
struct ggml_v2_tensor * ggml_v2_soft_max_impl(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, bool inplace) {
    GGML_V2_OPERANDS(a);
    return ggml_v2_op_record(ctx, ggml_v2_op_result(ctx, a, inplace), GGML_V2_OP_SOFT_MAX, a->grad != NULL, a, NULL);
}

struct ggml_v2_tensor * ggml_v2_soft_max(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a) {
    return ggml_v2_soft_max_impl(ctx, a, false);
}

struct ggml_v2_tensor * ggml_v2_soft_max_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a) {
    return ggml_v2_soft_max_impl(ctx, a, true);
}

struct ggml_v2_tensor * ggml_v2_rope_impl(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, int n_past, int n_dims,
                                          int mode, bool inplace) {
    GGML_V2_OPERANDS(a);
    GGML_V2_ASSERT(n_past >= 0);
    // The in-place form drops out of gradient tracking, unlike the masks and soft-max above, which
    // test a's gradient alone.
    const bool is_node = !inplace && a->grad != NULL;
    // Element order is n_past, n_dims, mode, and ggml_v2_rope_back uses the same one. n_dims and
    // mode are stored as given; only n_past is checked. The in-place choice is not stored and
    // shows only in the result tensor.
    const int32_t values[3] = { n_past, n_dims, mode };
    return ggml_v2_param_op(ctx, ggml_v2_op_result(ctx, a, inplace), GGML_V2_OP_ROPE, is_node, a, values, 3, NULL);
}

struct ggml_v2_tensor * ggml_v2_rope(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, int n_past, int n_dims, int mode) {
    return ggml_v2_rope_impl(ctx, a, n_past, n_dims, mode, false);
}

struct ggml_v2_tensor * ggml_v2_rope_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, int n_past, int n_dims,
                                             int mode) {
    return ggml_v2_rope_impl(ctx, a, n_past, n_dims, mode, true);
}

struct ggml_v2_tensor * ggml_v2_rope_back(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, int n_past, int n_dims,
                                          int mode) {
    GGML_V2_OPERANDS(a);
    GGML_V2_ASSERT(n_past >= 0);
    if (a->grad != NULL) {
        GGML_V2_ASSERT(false); // no backward form of its own
    }
    const int32_t values[3] = { n_past, n_dims, mode };
    // The result is always a new tensor of a's shape, so a keeps its values. It is recorded as no
    // node, which is sound because a with a gradient has already been stopped above.
    return ggml_v2_param_op(ctx, ggml_v2_dup_tensor(ctx, a), GGML_V2_OP_ROPE_BACK, false, a, values, 3,
                            "n_past, n_dims, mode");
}

struct ggml_v2_tensor * ggml_v2_alibi(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, int n_past, int n_head) {
    GGML_V2_OPERANDS(a);
    GGML_V2_ASSERT(n_past >= 0);
    if (a->grad != NULL) {
        GGML_V2_ASSERT(false); // no backward form
    }
    // the kernel works in place
    const int32_t values[2] = { n_past, n_head };
    // The result is a view of a, so a's values are overwritten when the op runs. A caller that
    // still needs the old values must copy them beforehand.
    return ggml_v2_param_op(ctx, ggml_v2_view_tensor(ctx, a), GGML_V2_OP_ALIBI, false, a, values, 2, NULL);
}

// ---------------------------------------------------------------------------
// Convolutions and fused attention: forward only

static struct ggml_v2_tensor * ggml_v2_conv_1d(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                               struct ggml_v2_tensor * b, int64_t ne0, enum ggml_v2_op op) {
    // Shape rules common to both convolutions: b is a matrix, a has at most three dimensions, and
    // a and b agree in their second size. That shared size is summed away and does not appear in
    // the result.
    GGML_V2_ASSERT(ggml_v2_is_matrix(b));
    GGML_V2_ASSERT(a->ne[1] == b->ne[1]);
    GGML_V2_ASSERT(a->ne[3] == 1);
    if (a->grad != NULL || b->grad != NULL) {
        GGML_V2_ASSERT(false); // no backward form
    }
    // The caller supplies the output length and a->ne[2] gives the number of output rows. With a
    // of 3,80,512 and b of 100x80, ggml_v2_conv_1d_1s yields 100x512.
    struct ggml_v2_tensor * result = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, ne0, a->ne[2]);
    return ggml_v2_op_record(ctx, result, op, false, a, b);
}

struct ggml_v2_tensor * ggml_v2_conv_1d_1s(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, struct ggml_v2_tensor * b) {
    GGML_V2_OPERANDS(a, b);
    return ggml_v2_conv_1d(ctx, a, b, b->ne[0], GGML_V2_OP_CONV_1D_1S);
}

struct ggml_v2_tensor * ggml_v2_conv_1d_2s(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, struct ggml_v2_tensor * b) {
    GGML_V2_OPERANDS(a, b);
    // Integer division rounds down: a length of 3000 gives 1500, and 7 gives 3.
    return ggml_v2_conv_1d(ctx, a, b, b->ne[0]/2, GGML_V2_OP_CONV_1D_2S);
}

struct ggml_v2_tensor * ggml_v2_flash_attn(struct ggml_v2_context * ctx, struct ggml_v2_tensor * q, struct ggml_v2_tensor * k,
                                           struct ggml_v2_tensor * v, bool masked) {
    GGML_V2_OPERANDS(q, k, v);
    // Only the pairing of k with q is tested. The shape of v is not checked here, so the caller
    // must supply one that fits the other two.
    GGML_V2_ASSERT(ggml_v2_can_mul_mat(k, q));
    if (q->grad != NULL || k->grad != NULL || v->grad != NULL) {
        GGML_V2_ASSERT(false); // no backward form
    }
    // The output takes q's shape in all four dimensions, and its type is F32 regardless of the
    // inputs.
    struct ggml_v2_tensor * result = ggml_v2_new_tensor(ctx, GGML_V2_TYPE_F32, 4, q->ne);
    if (result == NULL) {
        return NULL;
    }
    // the scalar a one-element i32 tensor holds (as ggml_v2_new_i32 makes it)
    const int32_t flag = masked ? 1 : 0;
    struct ggml_v2_tensor * t = ggml_v2_op_params(ctx, &flag, 1);
    if (t == NULL) {
        return NULL;
    }
    result = ggml_v2_op_record(ctx, result, GGML_V2_OP_FLASH_ATTN, false, q, k);
    result->opt[0] = v;
    result->opt[1] = t;
    return result;
}

// Five inputs are spread over the slots: a and b0 are the sources, then b1, c0 and c1 follow in
// opt[0] to opt[2]. Reader and writer must agree on this order. The result is F32 in a's shape.
struct ggml_v2_tensor * ggml_v2_flash_ff(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, struct ggml_v2_tensor * b0,
                                         struct ggml_v2_tensor * b1, struct ggml_v2_tensor * c0, struct ggml_v2_tensor * c1) {
    GGML_V2_OPERANDS(a, b0, b1, c0, c1);
    // Of the four weight and bias tensors only b0 is checked against a. The shapes of b1, c0 and
    // c1 are the caller's responsibility.
    GGML_V2_ASSERT(ggml_v2_can_mul_mat(b0, a));
    if (a->grad != NULL || b0->grad != NULL || b1->grad != NULL || c0->grad != NULL || c1->grad != NULL) {
        GGML_V2_ASSERT(false); // no backward form
    }
    struct ggml_v2_tensor * result = ggml_v2_new_tensor(ctx, GGML_V2_TYPE_F32, 4, a->ne);
    result = ggml_v2_op_record(ctx, result, GGML_V2_OP_FLASH_FF, false, a, b0);
    if (result != NULL) {
        result->opt[0] = b1;
        result->opt[1] = c0;
        result->opt[2] = c1;
    }
    return result;
}

// ---------------------------------------------------------------------------
// Caller functions: the address in a two-element tensor in opt[0]

static_assert(sizeof(void (*)(void)) == 2*sizeof(int32_t), "a function address fills two i32 elements");

// Stores the address as raw bytes, which is why the size is asserted above: with 8-byte pointers
// and 4-byte elements the tensor gets 2 elements. The reader must copy the bytes back and cast to
// the original function type before calling.
static struct ggml_v2_tensor * ggml_v2_fn_address(struct ggml_v2_context * ctx, void (*fun)(void)) {
    struct ggml_v2_tensor * t = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_I32, sizeof(void (*)(void))/sizeof(int32_t));
    // A tensor can exist without memory, for example in a context that only lays out headers. The
    // address is then left out, but the tensor is still returned so that the graph keeps its
    // shape.
    if (t != NULL && t->data != NULL) {
        memcpy(t->data, &fun, sizeof(fun));
    }
    return t;
}

struct ggml_v2_tensor * ggml_v2_map_unary_impl_f32(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                   ggml_v2_map_unary_fn fun, bool inplace) {
    GGML_V2_OPERANDS(a);
    const bool is_node = !inplace && a->grad != NULL;
    // The address tensor is built first, so a failure returns before any result is made. Only the
    // address is kept, so the function must still be loaded and valid when the graph is computed,
    // not just during this call.
    struct ggml_v2_tensor * addr = ggml_v2_fn_address(ctx, (void (*)(void)) fun);
    if (addr == NULL) {
        return NULL;
    }
    struct ggml_v2_tensor * result = ggml_v2_op_record(ctx, ggml_v2_op_result(ctx, a, inplace), GGML_V2_OP_MAP_UNARY,
                                                       is_node, a, NULL);
    if (result != NULL) {
        result->opt[0] = addr;
    }
    return result;
}

struct ggml_v2_tensor * ggml_v2_map_unary_f32(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, ggml_v2_map_unary_fn fun) {
    return ggml_v2_map_unary_impl_f32(ctx, a, fun, false);
}

struct ggml_v2_tensor * ggml_v2_map_unary_inplace_f32(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                      ggml_v2_map_unary_fn fun) {
    return ggml_v2_map_unary_impl_f32(ctx, a, fun, true);
}

struct ggml_v2_tensor * ggml_v2_map_binary_impl_f32(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                    struct ggml_v2_tensor * b, ggml_v2_map_binary_fn fun, bool inplace) {
    GGML_V2_OPERANDS(a, b);
    // The shapes must be equal in every dimension; there is no broadcasting of a smaller b.
    GGML_V2_ASSERT(ggml_v2_are_same_shape(a, b));
    const bool is_node = !inplace && (a->grad != NULL || b->grad != NULL);
    struct ggml_v2_tensor * addr = ggml_v2_fn_address(ctx, (void (*)(void)) fun);
    if (addr == NULL) {
        return NULL;
    }
    struct ggml_v2_tensor * result = ggml_v2_op_record(ctx, ggml_v2_op_result(ctx, a, inplace), GGML_V2_OP_MAP_BINARY,
                                                       is_node, a, b);
    if (result != NULL) {
        // Same slot as in the unary form, so opt[0] holds the function address for both map ops,
        // whether or not the second source is used.
        result->opt[0] = addr;
    }
    return result;
}

struct ggml_v2_tensor * ggml_v2_map_binary_f32(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, struct ggml_v2_tensor * b,
                                               ggml_v2_map_binary_fn fun) {
    return ggml_v2_map_binary_impl_f32(ctx, a, b, fun, false);
}

struct ggml_v2_tensor * ggml_v2_map_binary_inplace_f32(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                       struct ggml_v2_tensor * b, ggml_v2_map_binary_fn fun) {
    return ggml_v2_map_binary_impl_f32(ctx, a, b, fun, true);
}
