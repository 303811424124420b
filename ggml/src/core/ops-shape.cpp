// Shape and data-movement nodes: scale, set, copies, reshapes, views,
// permutations, row gathers and diagonal masks.
//
// Reshapes, views, permutes and transposes own no data: they describe a's
// memory differently and their kernels do nothing.

#include "ggml-impl.h"

#include <stdint.h>

// ---------------------------------------------------------------------------
// Computed nodes

static struct ggml_tensor * ggml_scale_impl(struct ggml_context * ctx, struct ggml_tensor * a, float s, bool inplace) {
    GGML_ASSERT(ggml_is_padded_1d(a));

    // An input that carries a grad is part of what gets differentiated, so the result needs a grad
    // tensor too. The same test recurs in the builders below, and a node without such an input
    // keeps grad NULL.
    const bool is_node = a->grad != NULL;

    struct ggml_tensor * result = ggml_op_result_like(ctx, a, inplace);
    // The factor travels as raw float bytes in the node's params, not as a source tensor. It is
    // therefore fixed when the node is built, and no gradient can flow to it.
    ggml_write_op_params(result, &s, sizeof(s));

    result->op     = GGML_OP_SCALE;
    result->grad   = is_node ? ggml_op_grad(ctx, result) : NULL;
    result->src[0] = a;
    return result;
}

struct ggml_tensor * ggml_scale(struct ggml_context * ctx, struct ggml_tensor * a, float s) {
    return ggml_scale_impl(ctx, a, s, false);
}

struct ggml_tensor * ggml_scale_inplace(struct ggml_context * ctx, struct ggml_tensor * a, float s) {
    return ggml_scale_impl(ctx, a, s, true);
}

// Builds the node shared by the ggml_set family. The result has a's layout, while nb1..nb3 and
// offset describe the region of it that b is written to. The wrappers differ only in which strides
// they take from a and in the inplace flag.
static struct ggml_tensor * ggml_set_impl(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                          size_t nb1, size_t nb2, size_t nb3, size_t offset, bool inplace) {
    // b may be smaller than a, since it replaces only part of it.
    GGML_ASSERT(ggml_nelements(a) >= ggml_nelements(b));
    // the node carries strides and offset in 32-bit words: refuse what would not survive
    GGML_ASSERT(nb1 <= INT32_MAX && nb2 <= INT32_MAX && nb3 <= INT32_MAX && offset <= INT32_MAX);

    // Either input can need a gradient: a for the elements that are kept, b for the ones written
    // over them.
    const bool is_node = a->grad != NULL || b->grad != NULL;

    struct ggml_tensor * result = ggml_op_result_like(ctx, a, inplace);

    // The order of these five words is a contract with whoever reads the params: three strides,
    // the offset, then the inplace flag. The asserts above make the casts lossless.
    const int32_t params[] = { (int32_t) nb1, (int32_t) nb2, (int32_t) nb3, (int32_t) offset, inplace ? 1 : 0 };
    ggml_write_op_params(result, params, sizeof(params));

    result->op     = GGML_OP_SET;
    result->grad   = is_node ? ggml_op_grad(ctx, result) : NULL;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

struct ggml_tensor * ggml_set(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                              size_t nb1, size_t nb2, size_t nb3, size_t offset) {
    return ggml_set_impl(ctx, a, b, nb1, nb2, nb3, offset, false);
}

struct ggml_tensor * ggml_set_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                      size_t nb1, size_t nb2, size_t nb3, size_t offset) {
    return ggml_set_impl(ctx, a, b, nb1, nb2, nb3, offset, true);
}

// Borrows a's strides, so the caller only has to say where b starts.
struct ggml_tensor * ggml_set_1d(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, size_t offset) {
    return ggml_set_impl(ctx, a, b, a->nb[1], a->nb[2], a->nb[3], offset, false);
}

struct ggml_tensor * ggml_set_1d_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, size_t offset) {
    return ggml_set_impl(ctx, a, b, a->nb[1], a->nb[2], a->nb[3], offset, true);
}

// Takes the row stride from the caller and the two outer strides from a. Passing a->nb[1] as nb1
// gives the same node as ggml_set_1d.
struct ggml_tensor * ggml_set_2d(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, size_t nb1, size_t offset) {
    return ggml_set_impl(ctx, a, b, nb1, a->nb[2], a->nb[3], offset, false);
}

struct ggml_tensor * ggml_set_2d_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, size_t nb1, size_t offset) {
    return ggml_set_impl(ctx, a, b, nb1, a->nb[2], a->nb[3], offset, true);
}

// Builds a node whose result is a view of b, so it has b's type, shape and strides, not a's. Only
// the element counts must agree: a 6x4 tensor can be copied into an 8x3 one, as both hold 24.
static struct ggml_tensor * ggml_cpy_impl(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, bool inplace) {
    GGML_ASSERT(ggml_nelements(a) == ggml_nelements(b));

    // Here inplace changes nothing about where the data goes, as both variants write to b. It only
    // suppresses the gradient.
    const bool is_node = !inplace && (a->grad != NULL || b->grad != NULL);

    // the copy lands in b's memory
    struct ggml_tensor * result = ggml_op_result(ggml_view_tensor(ctx, b));
    if (b->name[0] != '\0') {
        // Replaces the "(view)" name that ggml_view_tensor has just given the result. With b named
        // "dst" and a named "src" it reads "dst (copy of src)".
        ggml_format_name(result, "%s (copy of %s)", b->name, a->name);
    } else {
        ggml_format_name(result, "%s (copy)", a->name);
    }

    result->op     = GGML_OP_CPY;
    result->grad   = is_node ? ggml_op_grad(ctx, result) : NULL;
    result->src[0] = a;
    // b is kept as a source although it is the destination, so the graph retains the dependency on
    // the tensor whose memory the result views.
    result->src[1] = b;
    return result;
}

struct ggml_tensor * ggml_cpy(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b) {
    return ggml_cpy_impl(ctx, a, b, false);
}

struct ggml_tensor * ggml_cpy_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b) {
    return ggml_cpy_impl(ctx, a, b, true);
}

static struct ggml_tensor * ggml_cont_impl(struct ggml_context * ctx, struct ggml_tensor * a, bool inplace) {
    // As in ggml_cpy_impl, the inplace variant gets no grad even when a has one.
    const bool is_node = !inplace && a->grad != NULL;

    struct ggml_tensor * result = ggml_op_result_like(ctx, a, inplace);
    ggml_format_name(result, "%s (cont)", a->name);

    result->op     = GGML_OP_CONT;
    result->grad   = is_node ? ggml_op_grad(ctx, result) : NULL;
    result->src[0] = a;
    return result;
}

struct ggml_tensor * ggml_cont(struct ggml_context * ctx, struct ggml_tensor * a) {
    return ggml_cont_impl(ctx, a, false);
}

struct ggml_tensor * ggml_cont_inplace(struct ggml_context * ctx, struct ggml_tensor * a) {
    return ggml_cont_impl(ctx, a, true);
}

// Makes a packed copy of a under a new shape. Unlike the reshapes it does not ask for a contiguous
// a, because the result is a new tensor with its own strides. The 1-D to 3-D forms below pad the
// shape with ones and end up here.
struct ggml_tensor * ggml_cont_4d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3) {
    // The new shape must hold exactly as many elements as a. For a 6x4 tensor, (8, 3, 1, 1) passes
    // and (5, 5, 1, 1) is refused.
    GGML_ASSERT(ggml_nelements(a) == (ne0*ne1*ne2*ne3));

    struct ggml_tensor * result = ggml_op_result(ggml_new_tensor_4d(ctx, a->type, ne0, ne1, ne2, ne3));
    ggml_format_name(result, "%s (cont)", a->name);

    result->op     = GGML_OP_CONT;
    result->src[0] = a;
    return result;
}

struct ggml_tensor * ggml_cont_1d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0) {
    return ggml_cont_4d(ctx, a, ne0, 1, 1, 1);
}

struct ggml_tensor * ggml_cont_2d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0, int64_t ne1) {
    return ggml_cont_4d(ctx, a, ne0, ne1, 1, 1);
}

struct ggml_tensor * ggml_cont_3d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2) {
    return ggml_cont_4d(ctx, a, ne0, ne1, ne2, 1);
}

// ---------------------------------------------------------------------------
// Views

static struct ggml_tensor * ggml_reshape_impl(struct ggml_context * ctx, struct ggml_tensor * a, int n_dims, const int64_t * ne) {
    // Callers must already have checked that a is contiguous and that the element counts match;
    // nothing here repeats those checks.
    const bool is_node = a->grad != NULL;

    // Passing a as the view source makes the result share its memory at offset 0. The strides are
    // computed afresh as packed ones for the new shape, which is why a has to be contiguous: over
    // a permuted a they would visit the elements in the wrong order.
    struct ggml_tensor * result = ggml_op_result(ggml_new_tensor_impl(ctx, a->type, n_dims, ne, a, 0));
    ggml_format_name(result, "%s (reshaped)", a->name);

    result->op     = GGML_OP_RESHAPE;
    result->grad   = is_node ? ggml_op_grad(ctx, result) : NULL;
    result->src[0] = a;
    return result;
}

// b only lends its shape. It is not stored as a source, so the node does not depend on b's data.
struct ggml_tensor * ggml_reshape(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b) {
    GGML_ASSERT(ggml_is_contiguous(a));
    GGML_ASSERT(ggml_nelements(a) == ggml_nelements(b));
    return ggml_reshape_impl(ctx, a, GGML_MAX_DIMS, b->ne);
}

struct ggml_tensor * ggml_reshape_1d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0) {
    GGML_ASSERT(ggml_is_contiguous(a));
    // The count must match exactly; a shorter piece of a is a job for ggml_view_1d. A negative
    // size cannot slip through in the multi-dimensional forms either: (-6)*(-4) equals 24, but
    // tensor creation then refuses the sizes.
    GGML_ASSERT(ggml_nelements(a) == ne0);
    const int64_t ne[1] = { ne0 };
    return ggml_reshape_impl(ctx, a, 1, ne);
}

struct ggml_tensor * ggml_reshape_2d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0, int64_t ne1) {
    GGML_ASSERT(ggml_is_contiguous(a));
    GGML_ASSERT(ggml_nelements(a) == ne0*ne1);
    const int64_t ne[2] = { ne0, ne1 };
    return ggml_reshape_impl(ctx, a, 2, ne);
}

struct ggml_tensor * ggml_reshape_3d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2) {
    GGML_ASSERT(ggml_is_contiguous(a));
    GGML_ASSERT(ggml_nelements(a) == ne0*ne1*ne2);
    const int64_t ne[3] = { ne0, ne1, ne2 };
    return ggml_reshape_impl(ctx, a, 3, ne);
}

struct ggml_tensor * ggml_reshape_4d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3) {
    GGML_ASSERT(ggml_is_contiguous(a));
    GGML_ASSERT(ggml_nelements(a) == ne0*ne1*ne2*ne3);
    const int64_t ne[4] = { ne0, ne1, ne2, ne3 };
    return ggml_reshape_impl(ctx, a, 4, ne);
}

// nb holds strides 1..3 (NULL keeps the contiguous ones of a 1-D view).
static struct ggml_tensor * ggml_view_impl(struct ggml_context * ctx, struct ggml_tensor * a, int n_dims, const int64_t * ne,
                                           const size_t * nb, size_t offset) {
    const bool is_node = a->grad != NULL;

    // ggml_new_tensor_impl resolves a to the tensor that owns the memory, so view_src may differ
    // from a. src[0] below still names a, which keeps the graph edge to the direct parent.
    struct ggml_tensor * result = ggml_op_result(ggml_new_tensor_impl(ctx, a->type, n_dims, ne, a, offset));
    ggml_format_name(result, "%s (view)", a->name);

    // Stores the offset relative to a, whereas result->view_offs is relative to the owner. If a
    // itself starts at byte 128 of its owner and offset is 64, the params hold 64 and view_offs is
    // 192.
    ggml_write_op_params(result, &offset, sizeof(offset));

    if (nb != NULL) {
        // The indices are shifted by one because the element stride nb[0] is not the caller's to
        // choose; it stays as creation set it from the type.
        result->nb[1] = nb[0];
        result->nb[2] = nb[1];
        result->nb[3] = nb[2];
    }

    // The creation only checked the packed size; strides wider than the packed
    // ones reach further, and a kernel must never walk past the owner's data.
    if (ggml_nelements(result) > 0) {
        // Three F32 rows of four pack into 48 bytes, but with a row stride of 32 they reach 4 +
        // 3*4 + 2*32 = 80. Empty views are exempt because a zero dimension adds -1 times its
        // stride in ggml_nbytes, which with wide strides would wrap to a huge size.
        GGML_ASSERT(result->view_offs + ggml_nbytes(result) <= ggml_nbytes(result->view_src));
    }

    result->op     = GGML_OP_VIEW;
    result->grad   = is_node ? ggml_op_grad(ctx, result) : NULL;
    result->src[0] = a;
    return result;
}

// ne0 counts elements, while offset is in bytes. No strides are passed, so the packed ones from
// creation remain.
struct ggml_tensor * ggml_view_1d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0, size_t offset) {
    const int64_t ne[1] = { ne0 };
    return ggml_view_impl(ctx, a, 1, ne, NULL, offset);
}

struct ggml_tensor * ggml_view_2d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0, int64_t ne1,
                                  size_t nb1, size_t offset) {
    const int64_t ne[2] = { ne0, ne1 };
    // The unused outer dimensions have size 1, and their strides are set to the size of the whole
    // plane. For nb1 = 64 and ne1 = 3 this gives 64, 192, 192.
    const size_t  nb[3] = { nb1, nb1*ne1, nb1*ne1 };
    return ggml_view_impl(ctx, a, 2, ne, nb, offset);
}

struct ggml_tensor * ggml_view_3d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2,
                                  size_t nb1, size_t nb2, size_t offset) {
    const int64_t ne[3] = { ne0, ne1, ne2 };
    // The last stride spans all ne2 planes, as it would if a fourth dimension followed directly.
    const size_t  nb[3] = { nb1, nb2, nb2*ne2 };
    return ggml_view_impl(ctx, a, 3, ne, nb, offset);
}

// The only view form that takes every outer stride from the caller, so it can keep the full layout
// of a 4-D parent while narrowing it; ggml_top_k uses it like that.
struct ggml_tensor * ggml_view_4d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3,
                                  size_t nb1, size_t nb2, size_t nb3, size_t offset) {
    const int64_t ne[4] = { ne0, ne1, ne2, ne3 };
    const size_t  nb[3] = { nb1, nb2, nb3 };
    return ggml_view_impl(ctx, a, 4, ne, nb, offset);
}

// Each axis argument says where a source dimension goes, not where a result dimension comes from:
// axis0 is the new position of a's dimension 0. No data moves, only sizes and strides trade
// places.
struct ggml_tensor * ggml_permute(struct ggml_context * ctx, struct ggml_tensor * a, int axis0, int axis1, int axis2, int axis3) {
    GGML_ASSERT(axis0 >= 0 && axis0 < GGML_MAX_DIMS);
    GGML_ASSERT(axis1 >= 0 && axis1 < GGML_MAX_DIMS);
    GGML_ASSERT(axis2 >= 0 && axis2 < GGML_MAX_DIMS);
    GGML_ASSERT(axis3 >= 0 && axis3 < GGML_MAX_DIMS);

    // Four distinct values in range form a true permutation, so the loop below fills every slot of
    // ne and nb exactly once. With a duplicate, one slot would be written twice and another would
    // keep the value copied from a.
    GGML_ASSERT(axis0 != axis1);
    GGML_ASSERT(axis0 != axis2);
    GGML_ASSERT(axis0 != axis3);
    GGML_ASSERT(axis1 != axis2);
    GGML_ASSERT(axis1 != axis3);
    GGML_ASSERT(axis2 != axis3);

    const bool is_node = a->grad != NULL;

    struct ggml_tensor * result = ggml_op_result(ggml_view_tensor(ctx, a));
    ggml_format_name(result, "%s (permuted)", a->name);

    const int axes[GGML_MAX_DIMS] = { axis0, axis1, axis2, axis3 };
    for (int i = 0; i < GGML_MAX_DIMS; i++) {
        // For ne = [2, 3, 4, 5] and axes (2, 0, 1, 3), the 2 goes to slot 2, the 3 to slot 0 and
        // the 4 to slot 1, which gives [3, 4, 2, 5]. Size and stride must move together, or the
        // result would step through the wrong elements.
        result->ne[axes[i]] = a->ne[i];
        result->nb[axes[i]] = a->nb[i];
    }

    // Keeps the mapping with the node, since it cannot always be recovered from the sizes, for
    // example when two of them are equal.
    ggml_write_op_params(result, axes, sizeof(axes));

    result->op     = GGML_OP_PERMUTE;
    result->grad   = is_node ? ggml_op_grad(ctx, result) : NULL;
    result->src[0] = a;
    return result;
}

struct ggml_tensor * ggml_transpose(struct ggml_context * ctx, struct ggml_tensor * a) {
    const bool is_node = a->grad != NULL;

    struct ggml_tensor * result = ggml_op_result(ggml_view_tensor(ctx, a));
    ggml_format_name(result, "%s (transposed)", a->name);

    // Swaps the first two dimensions and their strides; the outer two stay as ggml_view_tensor
    // copied them. An F32 tensor with ne = [4, 3] and nb = [4, 16] becomes [3, 4] with [16, 4].
    // The reshapes reject that layout, but ggml_cont_4d accepts it.
    result->ne[0] = a->ne[1];
    result->ne[1] = a->ne[0];
    result->nb[0] = a->nb[1];
    result->nb[1] = a->nb[0];

    result->op     = GGML_OP_TRANSPOSE;
    result->grad   = is_node ? ggml_op_grad(ctx, result) : NULL;
    result->src[0] = a;
    return result;
}

// ---------------------------------------------------------------------------
// Row gathers and diagonals

struct ggml_tensor * ggml_get_rows(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b) {
    // Dimension 2 of a is a batch dimension that must pair up with dimension 1 of b, so each batch
    // has its own list of row indices.
    GGML_ASSERT(a->ne[2] == b->ne[1]);
    // The first three dimensions of b become dimensions 1 to 3 of the result, which leaves no room
    // for a fourth.
    GGML_ASSERT(b->ne[3] == 1);
    GGML_ASSERT(b->type == GGML_TYPE_I32);

    const bool is_node = a->grad != NULL || b->grad != NULL;

    // integer tables stay integer; everything else is widened to F32
    const enum ggml_type type = a->type == GGML_TYPE_I32 ? GGML_TYPE_I32 : GGML_TYPE_F32;
    // One row of a's width comes out per index. With a = [768, 1000] and five indices in b the
    // result is [768, 5].
    struct ggml_tensor * result = ggml_op_result(ggml_new_tensor_4d(ctx, type, a->ne[0], b->ne[0], b->ne[1], b->ne[2]));

    result->op     = GGML_OP_GET_ROWS;
    result->grad   = is_node ? ggml_op_grad(ctx, result) : NULL;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

struct ggml_tensor * ggml_get_rows_back(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, struct ggml_tensor * c) {
    GGML_ASSERT(ggml_is_matrix(a) && ggml_is_vector(b) && b->type == GGML_TYPE_I32);
    // c only supplies the shape of the result, typically that of the table the rows were gathered
    // from. It must have rows as wide as a's, and it is not recorded as a source.
    GGML_ASSERT(ggml_is_matrix(c) && (a->ne[0] == c->ne[0]));

    const bool is_node = a->grad != NULL || b->grad != NULL;

    struct ggml_tensor * result = ggml_op_result(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, c->ne[0], c->ne[1]));

    result->op     = GGML_OP_GET_ROWS_BACK;
    result->grad   = is_node ? ggml_op_grad(ctx, result) : NULL;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

struct ggml_tensor * ggml_diag(struct ggml_context * ctx, struct ggml_tensor * a) {
    // Each row of a becomes the diagonal of a square matrix, so dimension 1 must be free to grow
    // from 1 to ne[0]. A [4, 1, 2, 1] input gives [4, 4, 2, 1].
    GGML_ASSERT(a->ne[1] == 1);

    const bool is_node = a->grad != NULL;

    struct ggml_tensor * result = ggml_op_result(ggml_new_tensor_4d(ctx, a->type, a->ne[0], a->ne[0], a->ne[2], a->ne[3]));

    result->op     = GGML_OP_DIAG;
    result->grad   = is_node ? ggml_op_grad(ctx, result) : NULL;
    result->src[0] = a;
    return result;
}

// Shared by the inf and zero masks, which build identical nodes apart from the op code; the
// caller's op decides which mask is applied.
static struct ggml_tensor * ggml_diag_mask_impl(struct ggml_context * ctx, enum ggml_op op, struct ggml_tensor * a, int n_past, bool inplace) {
    const bool is_node = a->grad != NULL;

    struct ggml_tensor * result = ggml_op_result_like(ctx, a, inplace);

    // n_past is stored as word 0 of the params, so it is fixed at build time and a different value
    // needs a new node.
    const int32_t params[] = { n_past };
    ggml_write_op_params(result, params, sizeof(params));

    result->op     = op;
    result->grad   = is_node ? ggml_op_grad(ctx, result) : NULL;
    result->src[0] = a;
    return result;
}

struct ggml_tensor * ggml_diag_mask_inf(struct ggml_context * ctx, struct ggml_tensor * a, int n_past) {
    return ggml_diag_mask_impl(ctx, GGML_OP_DIAG_MASK_INF, a, n_past, false);
}

struct ggml_tensor * ggml_diag_mask_inf_inplace(struct ggml_context * ctx, struct ggml_tensor * a, int n_past) {
    return ggml_diag_mask_impl(ctx, GGML_OP_DIAG_MASK_INF, a, n_past, true);
}

struct ggml_tensor * ggml_diag_mask_zero(struct ggml_context * ctx, struct ggml_tensor * a, int n_past) {
    return ggml_diag_mask_impl(ctx, GGML_OP_DIAG_MASK_ZERO, a, n_past, false);
}

struct ggml_tensor * ggml_diag_mask_zero_inplace(struct ggml_context * ctx, struct ggml_tensor * a, int n_past) {
    return ggml_diag_mask_impl(ctx, GGML_OP_DIAG_MASK_ZERO, a, n_past, true);
}
