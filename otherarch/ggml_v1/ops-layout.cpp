// Constructors of the ops that copy or re-describe memory: copy, reshape,
// views, permute, transpose and row gathering. None has a gradient rule.

#include "ggml_v1-impl.h"

// Both forms write into b's data: the result is a view of b either way.
struct ggml_v1_tensor * ggml_v1_cpy_impl(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a,
                                         struct ggml_v1_tensor * b, bool inplace) {
    // Only the element counts have to agree, not the shapes or types: a {6} tensor can be copied
    // into a {3,2} one, and the result then has b's shape.
    GGML_V1_ASSERT(ggml_v1_nelements(a) == ggml_v1_nelements(b));

    if (!inplace && (a->grad != NULL || b->grad != NULL)) {
        GGML_V1_ASSERT(false); // no gradient rule
    }

    // The copy is recorded in this view and not in b, so expressions that need the copied values
    // must be built from the result; using b directly does not refer to the copy.
    struct ggml_v1_tensor * result = GGML_V1_CREATED(ctx, ggml_v1_view_tensor(ctx, b));

    result->op   = GGML_V1_OP_CPY;
    result->grad = NULL;
    result->src0 = a;
    result->src1 = b;

    return result;
}

struct ggml_v1_tensor * ggml_v1_cpy(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, struct ggml_v1_tensor * b) {
    return ggml_v1_cpy_impl(ctx, a, b, false);
}

struct ggml_v1_tensor * ggml_v1_cpy_inplace(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a,
                                            struct ggml_v1_tensor * b) {
    return ggml_v1_cpy_impl(ctx, a, b, true);
}

// A record of a's type over data with the given extents and dense strides.
static struct ggml_v1_tensor * ggml_v1_describe(struct ggml_v1_context * ctx, enum ggml_v1_op op,
                                                struct ggml_v1_tensor * a, int n_dims, const int32_t * ne, void * data) {
    // Passing data makes the new record share existing memory, so writes through it reach a.
    // Keeping a as src0 ties the record to whatever computes those values.
    struct ggml_v1_tensor * result = GGML_V1_CREATED(ctx, ggml_v1_new_tensor_impl(ctx, a->type, n_dims, ne, data));

    result->op   = op;
    result->grad = NULL;
    result->src0 = a;
    result->src1 = NULL;

    return result;
}

struct ggml_v1_tensor * ggml_v1_reshape(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, struct ggml_v1_tensor * b) {
    // The result gets dense strides over a's data, so a must be dense as well; a transposed
    // tensor, for example, would have its elements read in the wrong order. From b only the
    // extents are used.
    GGML_V1_ASSERT(ggml_v1_is_contiguous(a));
    GGML_V1_ASSERT(ggml_v1_is_contiguous(b));
    GGML_V1_ASSERT(ggml_v1_nelements(a) == ggml_v1_nelements(b));

    if (a->grad != NULL || b->grad != NULL) {
        GGML_V1_ASSERT(false); // no gradient rule
    }

    return ggml_v1_describe(ctx, GGML_V1_OP_RESHAPE, a, b->n_dims, b->ne, a->data);
}

struct ggml_v1_tensor * ggml_v1_reshape_2d(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, int ne0, int ne1) {
    GGML_V1_ASSERT(ggml_v1_is_contiguous(a));
    // The new extents must account for every element: 24 elements can become {6,4} or {3,8}, but
    // not {5,4}.
    GGML_V1_ASSERT(ggml_v1_nelements(a) == ne0*ne1);

    if (a->grad != NULL) {
        GGML_V1_ASSERT(false); // no gradient rule
    }

    const int32_t ne[2] = { ne0, ne1 };
    return ggml_v1_describe(ctx, GGML_V1_OP_RESHAPE, a, 2, ne, a->data);
}

struct ggml_v1_tensor * ggml_v1_reshape_3d(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, int ne0, int ne1,
                                           int ne2) {
    GGML_V1_ASSERT(ggml_v1_is_contiguous(a));
    // The same rule with three factors: 24 elements fit {2,3,4}.
    GGML_V1_ASSERT(ggml_v1_nelements(a) == ne0*ne1*ne2);

    if (a->grad != NULL) {
        GGML_V1_ASSERT(false); // no gradient rule
    }

    const int32_t ne[3] = { ne0, ne1, ne2 };
    return ggml_v1_describe(ctx, GGML_V1_OP_RESHAPE, a, 3, ne, a->data);
}

struct ggml_v1_tensor * ggml_v1_view_1d(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, int ne0, size_t offset) {
    if (a->grad != NULL) {
        GGML_V1_ASSERT(false); // no gradient rule
    }

    const int32_t ne[1] = { ne0 };
    // The offset counts bytes, hence the cast to char *. For F32 data an offset of 8 starts the
    // view at the third element.
    return ggml_v1_describe(ctx, GGML_V1_OP_VIEW, a, 1, ne, (char *) a->data + offset);
}

struct ggml_v1_tensor * ggml_v1_view_2d(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, int ne0, int ne1,
                                        size_t nb1, size_t offset) {
    if (a->grad != NULL) {
        GGML_V1_ASSERT(false); // no gradient rule
    }

    const int32_t ne[2] = { ne0, ne1 };
    struct ggml_v1_tensor * result = ggml_v1_describe(ctx, GGML_V1_OP_VIEW, a, 2, ne, (char *) a->data + offset);

    // Replaces the dense row stride with the caller's, in bytes, so a view can cover part of each
    // row. For a {4,3} view into F32 rows of 10 elements, the dense stride would be 16; passing 40
    // steps over whole rows, and nb[2] and nb[3] become 120.
    result->nb[1] = nb1;
    result->nb[2] = result->nb[1]*ne1;
    result->nb[3] = result->nb[2];

    return result;
}

struct ggml_v1_tensor * ggml_v1_permute(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, int axis0, int axis1,
                                        int axis2, int axis3) {
    // The axes index ne and nb below, so each must lie in 0..3.
    GGML_V1_ASSERT(axis0 >= 0 && axis0 < GGML_V1_MAX_DIMS);
    GGML_V1_ASSERT(axis1 >= 0 && axis1 < GGML_V1_MAX_DIMS);
    GGML_V1_ASSERT(axis2 >= 0 && axis2 < GGML_V1_MAX_DIMS);
    GGML_V1_ASSERT(axis3 >= 0 && axis3 < GGML_V1_MAX_DIMS);

    // With the range checks this makes the axes a true permutation. A repeated axis would be
    // written twice below and leave another with the extents and strides of the unpermuted view.
    GGML_V1_ASSERT(axis0 != axis1);
    GGML_V1_ASSERT(axis0 != axis2);
    GGML_V1_ASSERT(axis0 != axis3);
    GGML_V1_ASSERT(axis1 != axis2);
    GGML_V1_ASSERT(axis1 != axis3);
    GGML_V1_ASSERT(axis2 != axis3);

    if (a->grad != NULL) {
        GGML_V1_ASSERT(false); // no gradient rule
    }

    struct ggml_v1_tensor * result = GGML_V1_CREATED(ctx, ggml_v1_view_tensor(ctx, a));

    const int axes[GGML_V1_MAX_DIMS] = { axis0, axis1, axis2, axis3 };
    // Axis k of a becomes axis axes[k] of the result, and its stride moves with it, so no data is
    // moved. With axes 0, 2, 1, 3, F32 extents {2,3,4,5} and strides {4,8,24,96} become {2,4,3,5}
    // and {4,24,8,96}.
    for (int k = 0; k < GGML_V1_MAX_DIMS; k++) {
        result->ne[axes[k]] = a->ne[k];
        result->nb[axes[k]] = a->nb[k];
    }

    result->op   = GGML_V1_OP_PERMUTE;
    result->grad = NULL;
    result->src0 = a;
    result->src1 = NULL;

    return result;
}

// The higher strides stay the dense strides of a's extents.
struct ggml_v1_tensor * ggml_v1_transpose(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a) {
    if (a->grad != NULL) {
        GGML_V1_ASSERT(false); // no gradient rule
    }

    struct ggml_v1_tensor * result = GGML_V1_CREATED(ctx, ggml_v1_view_tensor(ctx, a));

    // Swapping extents and strides together turns rows into columns without touching the data: an
    // F32 {3,2} tensor with strides 4 and 12 becomes {2,3} with strides 12 and 4.
    result->ne[0] = a->ne[1];
    result->ne[1] = a->ne[0];

    result->nb[0] = a->nb[1];
    result->nb[1] = a->nb[0];

    result->op   = GGML_V1_OP_TRANSPOSE;
    result->grad = NULL;
    result->src0 = a;
    result->src1 = NULL;

    return result;
}

struct ggml_v1_tensor * ggml_v1_get_rows(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, struct ggml_v1_tensor * b) {
    GGML_V1_ASSERT(ggml_v1_is_matrix(a) && ggml_v1_is_vector(b) && b->type == GGML_V1_TYPE_I32);

    if (a->grad != NULL || b->grad != NULL) {
        GGML_V1_ASSERT(false); // no gradient rule
    }

    // One row of a for each index in b: a of {8,100} and b of {3} give {8,3}. The result is F32
    // whatever a's type is, and has its own data instead of a view of a.
    struct ggml_v1_tensor * result = GGML_V1_CREATED(ctx, ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F32, a->ne[0], b->ne[0]));

    result->op   = GGML_V1_OP_GET_ROWS;
    result->grad = NULL;
    result->src0 = a;
    result->src1 = b;

    return result;
}
