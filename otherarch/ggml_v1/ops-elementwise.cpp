// Constructors of the element-wise ops, the reductions, repetition, norm and
// scale, and the marking of optimisation parameters.

#include "ggml_v1-impl.h"

// The common rule of the element-wise forms: a view of a in place, else a copy
// of a that becomes a gradient node when a source has a gradient. The result
// is created before its gradient tensor.
static struct ggml_v1_tensor * ggml_v1_elementwise(struct ggml_v1_context * ctx, enum ggml_v1_op op,
                                                   struct ggml_v1_tensor * a, struct ggml_v1_tensor * b, bool inplace) {
    // In place, the result has no gradient even when a source has one, so differentiation stops
    // there. Unary ops pass NULL for b, hence the test before b->grad is read.
    const bool is_node = !inplace && (a->grad != NULL || (b != NULL && b->grad != NULL));

    // The result starts from a alone, which is enough for two operands because the binary forms
    // check first that b has a's shape.
    struct ggml_v1_tensor * result =
        GGML_V1_CREATED(ctx, inplace ? ggml_v1_view_tensor(ctx, a) : ggml_v1_dup_tensor(ctx, a));

    result->op   = op;
    // The gradient is duplicated from the result, so it matches it in type and shape. A NULL here
    // is what tells later constructors, which test their sources' grad, that nothing upstream
    // needs differentiating.
    result->grad = is_node ? GGML_V1_CREATED(ctx, ggml_v1_dup_tensor(ctx, result)) : NULL;
    // The sources are only recorded; no element is computed while the expression is being built.
    result->src0 = a;
    result->src1 = b;

    return result;
}

// Dup follows the unary pattern with its three functions written out, and this one carries the
// inplace choice for the other two.
struct ggml_v1_tensor * ggml_v1_dup_impl(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, bool inplace) {
    return ggml_v1_elementwise(ctx, GGML_V1_OP_DUP, a, NULL, inplace);
}

// Defines three functions per op: the _impl form with the shape check, and two wrappers that fix
// inplace to false or true. There is no broadcasting, so adding a {4} tensor to a {4,8} one needs
// ggml_v1_repeat first, to give both the same extents.
#define GGML_V1_BINARY(name, OP)                                                                                          \
    struct ggml_v1_tensor * ggml_v1_##name##_impl(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a,                \
                                                  struct ggml_v1_tensor * b, bool inplace) {                              \
        GGML_V1_ASSERT(ggml_v1_are_same_shape(a, b));                                                                     \
        return ggml_v1_elementwise(ctx, OP, a, b, inplace);                                                               \
    }                                                                                                                     \
    struct ggml_v1_tensor * ggml_v1_##name(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a,                       \
                                           struct ggml_v1_tensor * b) {                                                   \
        return ggml_v1_##name##_impl(ctx, a, b, false);                                                                   \
    }                                                                                                                     \
    struct ggml_v1_tensor * ggml_v1_##name##_inplace(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a,             \
                                                     struct ggml_v1_tensor * b) {                                         \
        return ggml_v1_##name##_impl(ctx, a, b, true);                                                                    \
    }

// The same trio for one operand. With no second source there is no shape to check, and src1 of the
// result stays NULL.
#define GGML_V1_UNARY(name, OP)                                                                                           \
    struct ggml_v1_tensor * ggml_v1_##name##_impl(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, bool inplace) { \
        return ggml_v1_elementwise(ctx, OP, a, NULL, inplace);                                                            \
    }                                                                                                                     \
    struct ggml_v1_tensor * ggml_v1_##name(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a) {                     \
        return ggml_v1_##name##_impl(ctx, a, false);                                                                      \
    }                                                                                                                     \
    struct ggml_v1_tensor * ggml_v1_##name##_inplace(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a) {           \
        return ggml_v1_##name##_impl(ctx, a, true);                                                                       \
    }

struct ggml_v1_tensor * ggml_v1_dup(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a) {
    return ggml_v1_dup_impl(ctx, a, false);
}

struct ggml_v1_tensor * ggml_v1_dup_inplace(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a) {
    return ggml_v1_dup_impl(ctx, a, true);
}

// Each line expands to complete function definitions, so none takes a semicolon. The name forms
// the function names and the second argument is the op stored in the result, so the two must
// agree: add yields ggml_v1_add_impl, ggml_v1_add and ggml_v1_add_inplace.
GGML_V1_BINARY(add, GGML_V1_OP_ADD)
GGML_V1_BINARY(sub, GGML_V1_OP_SUB)
GGML_V1_BINARY(mul, GGML_V1_OP_MUL)
GGML_V1_BINARY(div, GGML_V1_OP_DIV)

GGML_V1_UNARY(sqr, GGML_V1_OP_SQR)
GGML_V1_UNARY(sqrt, GGML_V1_OP_SQRT)
GGML_V1_UNARY(abs, GGML_V1_OP_ABS)
GGML_V1_UNARY(sgn, GGML_V1_OP_SGN)
GGML_V1_UNARY(neg, GGML_V1_OP_NEG)
GGML_V1_UNARY(step, GGML_V1_OP_STEP)
GGML_V1_UNARY(relu, GGML_V1_OP_RELU)
GGML_V1_UNARY(gelu, GGML_V1_OP_GELU)

// ---------------------------------------------------------------------------
// Reductions and repetition

struct ggml_v1_tensor * ggml_v1_sum(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a) {
    const bool is_node = a->grad != NULL;

    // All elements collapse into a single one of a's type: a {3,2} input gives a {1} result,
    // whatever its number of dimensions.
    struct ggml_v1_tensor * result = GGML_V1_CREATED(ctx, ggml_v1_new_tensor_1d(ctx, a->type, 1));

    result->op   = GGML_V1_OP_SUM;
    result->grad = is_node ? GGML_V1_CREATED(ctx, ggml_v1_dup_tensor(ctx, result)) : NULL;
    result->src0 = a;
    result->src1 = NULL;

    return result;
}

struct ggml_v1_tensor * ggml_v1_mean(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a) {
    if (a->grad != NULL) {
        GGML_V1_ASSERT(false); // no gradient rule
    }

    // Only the first extent collapses, giving one mean per row: {4,3} becomes {1,3}. The number of
    // dimensions is kept, and the result is F32 whatever a's type is.
    const int32_t ne[GGML_V1_MAX_DIMS] = { 1, a->ne[1], a->ne[2], a->ne[3] };
    struct ggml_v1_tensor * result = GGML_V1_CREATED(ctx, ggml_v1_new_tensor(ctx, GGML_V1_TYPE_F32, a->n_dims, ne));

    result->op   = GGML_V1_OP_MEAN;
    result->grad = NULL;
    result->src0 = a;
    result->src1 = NULL;

    return result;
}

struct ggml_v1_tensor * ggml_v1_repeat(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, struct ggml_v1_tensor * b) {
    GGML_V1_ASSERT(ggml_v1_can_repeat(a, b));

    // Only a's gradient counts; b serves here as a pattern for the shape, so a gradient on b does
    // not make the result a node.
    const bool is_node = a->grad != NULL;

    // Nothing to repeat: the caller gets a itself, not a new tensor, so an in-place op on the
    // returned tensor also changes a. When a has a gradient, a REPEAT node is created even for
    // equal shapes.
    if (ggml_v1_are_same_shape(a, b) && !is_node) {
        return a;
    }

    // The type comes from a and the extents from b: an F32 a of {4,1} with b of {4,8} gives an F32
    // {4,8} result.
    struct ggml_v1_tensor * result = GGML_V1_CREATED(ctx, ggml_v1_new_tensor(ctx, a->type, b->n_dims, b->ne));

    result->op   = GGML_V1_OP_REPEAT;
    result->grad = is_node ? GGML_V1_CREATED(ctx, ggml_v1_dup_tensor(ctx, result)) : NULL;
    result->src0 = a;
    result->src1 = b;

    return result;
}

// ---------------------------------------------------------------------------
// Norm and scale (no gradient rule)

struct ggml_v1_tensor * ggml_v1_norm_impl(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, bool inplace) {
    // Only the plain form refuses a source with a gradient. The in-place form accepts one, and its
    // result carries no gradient, as with the element-wise ops.
    if (!inplace && a->grad != NULL) {
        GGML_V1_ASSERT(false); // no gradient rule
    }

    struct ggml_v1_tensor * result =
        GGML_V1_CREATED(ctx, inplace ? ggml_v1_view_tensor(ctx, a) : ggml_v1_dup_tensor(ctx, a));

    result->op   = GGML_V1_OP_NORM;
    result->grad = NULL;
    result->src0 = a;
    result->src1 = NULL;

    return result;
}

struct ggml_v1_tensor * ggml_v1_norm(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a) {
    return ggml_v1_norm_impl(ctx, a, false);
}

struct ggml_v1_tensor * ggml_v1_norm_inplace(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a) {
    return ggml_v1_norm_impl(ctx, a, true);
}

// Both forms scale a's data: the result is a view of a either way.
struct ggml_v1_tensor * ggml_v1_scale_impl(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a,
                                           struct ggml_v1_tensor * b, bool inplace) {
    // The factor is a tensor rather than a plain number, so it can itself be the result of another
    // op; it must hold exactly one element.
    GGML_V1_ASSERT(ggml_v1_is_scalar(b));
    GGML_V1_ASSERT(ggml_v1_is_padded_1d(a));

    // This test is all that inplace changes here: the plain form refuses gradients on a or b,
    // while the in-place form lets them through and drops them.
    if (!inplace && (a->grad != NULL || b->grad != NULL)) {
        GGML_V1_ASSERT(false); // no gradient rule
    }

    struct ggml_v1_tensor * result = GGML_V1_CREATED(ctx, ggml_v1_view_tensor(ctx, a));

    result->op   = GGML_V1_OP_SCALE;
    result->grad = NULL;
    result->src0 = a;
    result->src1 = b;

    return result;
}

// To keep the unscaled values, scale a duplicate made with ggml_v1_dup instead of a.
struct ggml_v1_tensor * ggml_v1_scale(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, struct ggml_v1_tensor * b) {
    return ggml_v1_scale_impl(ctx, a, b, false);
}

struct ggml_v1_tensor * ggml_v1_scale_inplace(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a,
                                              struct ggml_v1_tensor * b) {
    return ggml_v1_scale_impl(ctx, a, b, true);
}

// ---------------------------------------------------------------------------
// Parameters

void ggml_v1_set_param(struct ggml_v1_context * ctx, struct ggml_v1_tensor * tensor) {
    // Mark a tensor before building expressions from it. The constructors look at grad when they
    // run, so a result built earlier keeps a NULL gradient and is not differentiated with respect
    // to this tensor.
    tensor->is_param = true;

    // The tensor must not have a gradient yet, so a second call on the same tensor fails here, as
    // does a call on an op result that is already a gradient node.
    GGML_V1_ASSERT(tensor->grad == NULL);
    tensor->grad = GGML_V1_CREATED(ctx, ggml_v1_dup_tensor(ctx, tensor));
}
