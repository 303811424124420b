// Arithmetic, reduction and unary operation nodes.
//
// Every constructor runs the same steps in the same order: operand checks,
// gradient decision, result, parameter words, op, gradient, sources. Kernels
// and the graph file read the words exactly where they are written here.

#include "ggml-impl.h"

#include <stdint.h>

// ---------------------------------------------------------------------------

static struct ggml_tensor * ggml_dup_impl(struct ggml_context * ctx, struct ggml_tensor * a, bool inplace) {
    // The gradient is decided from the operand at this moment; giving a a gradient afterwards does
    // not reach results already built. In-place forms get none.
    const bool is_node = !inplace && a->grad != NULL;

    struct ggml_tensor * result = ggml_op_result_like(ctx, a, inplace);

    result->op     = GGML_OP_DUP;
    // The gradient is made from the result, not from a, since it belongs to the new node.
    result->grad   = is_node ? ggml_op_grad(ctx, result) : NULL;
    result->src[0] = a;
    return result;
}

struct ggml_tensor * ggml_dup(struct ggml_context * ctx, struct ggml_tensor * a) {
    return ggml_dup_impl(ctx, a, false);
}

struct ggml_tensor * ggml_dup_inplace(struct ggml_context * ctx, struct ggml_tensor * a) {
    return ggml_dup_impl(ctx, a, true);
}

// ADD and MUL broadcast b over a; the backward pass only handles equal shapes.
static struct ggml_tensor * ggml_broadcast_binary(struct ggml_context * ctx, enum ggml_op op,
                                                  struct ggml_tensor * a, struct ggml_tensor * b, bool inplace) {
    // Each size of a must be a multiple of b's: with a [4, 6], b may be [4, 1] or [2, 3], but not
    // [3, 1], as 4 is no multiple of 3.
    GGML_ASSERT(ggml_can_repeat(b, a));

    bool is_node = false;
    if (!inplace && (a->grad != NULL || b->grad != NULL)) {
        // Broadcasting stops here once a gradient is wanted: b of [4, 1] on a of [4, 6] is
        // accepted only if neither operand has one or the call is in place.
        GGML_ASSERT(ggml_are_same_shape(a, b));
        is_node = true;
    }

    struct ggml_tensor * result = ggml_op_result_like(ctx, a, inplace);

    result->op     = op;
    result->grad   = is_node ? ggml_op_grad(ctx, result) : NULL;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

struct ggml_tensor * ggml_add(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b) {
    return ggml_broadcast_binary(ctx, GGML_OP_ADD, a, b, false);
}

struct ggml_tensor * ggml_add_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b) {
    return ggml_broadcast_binary(ctx, GGML_OP_ADD, a, b, true);
}

struct ggml_tensor * ggml_mul(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b) {
    return ggml_broadcast_binary(ctx, GGML_OP_MUL, a, b, false);
}

struct ggml_tensor * ggml_mul_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b) {
    return ggml_broadcast_binary(ctx, GGML_OP_MUL, a, b, true);
}

// Adds like ggml_add and records the same op, but the caller picks the type of the result. There
// is no in-place form, because the result may need another type than a's storage.
struct ggml_tensor * ggml_add_cast(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, enum ggml_type type) {
    // Stricter than the test in ggml_broadcast_binary: the row lengths must be equal, so b can
    // only be repeated over whole rows.
    GGML_ASSERT(ggml_can_repeat_rows(b, a));
    GGML_ASSERT(ggml_is_quantized(a->type) || a->type == GGML_TYPE_F16);

    bool is_node = false;
    if (a->grad != NULL || b->grad != NULL) {
        GGML_ASSERT(ggml_are_same_shape(a, b));
        is_node = true;
    }

    // Takes a's shape but not its type.
    struct ggml_tensor * result = ggml_op_result(ggml_new_tensor(ctx, type, GGML_MAX_DIMS, a->ne));

    result->op = GGML_OP_ADD;
    // the sum is accumulated in F32 whatever the result type, so is its gradient
    result->grad   = is_node ? ggml_op_result(ggml_new_tensor(ctx, GGML_TYPE_F32, GGML_MAX_DIMS, a->ne)) : NULL;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

static struct ggml_tensor * ggml_add1_impl(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, bool inplace) {
    // b is a single value added to each element of a.
    GGML_ASSERT(ggml_is_scalar(b));
    GGML_ASSERT(ggml_is_padded_1d(a));

    const bool is_node = a->grad != NULL || b->grad != NULL;

    struct ggml_tensor * result = ggml_op_result_like(ctx, a, inplace);

    result->op     = GGML_OP_ADD1;
    result->grad   = is_node ? ggml_op_grad(ctx, result) : NULL;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

struct ggml_tensor * ggml_add1(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b) {
    return ggml_add1_impl(ctx, a, b, false);
}

struct ggml_tensor * ggml_add1_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b) {
    return ggml_add1_impl(ctx, a, b, true);
}

// Describes adding b into a region of a. The region starts offset bytes into a and steps by nb1,
// nb2 and nb3 bytes along the higher dimensions, so the result has a's shape, not b's.
static struct ggml_tensor * ggml_acc_impl(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                          size_t nb1, size_t nb2, size_t nb3, size_t offset, bool inplace) {
    GGML_ASSERT(ggml_nelements(b) <= ggml_nelements(a));
    GGML_ASSERT(ggml_is_contiguous(a));
    GGML_ASSERT(a->type == GGML_TYPE_F32);
    GGML_ASSERT(b->type == GGML_TYPE_F32);
    // the node carries strides and offset in 32-bit words: refuse what would not survive
    GGML_ASSERT(nb1 <= INT32_MAX && nb2 <= INT32_MAX && nb3 <= INT32_MAX && offset <= INT32_MAX);

    const bool is_node = !inplace && (a->grad != NULL || b->grad != NULL);

    struct ggml_tensor * result = ggml_op_result_like(ctx, a, inplace);

    // The order of these five words is a contract with the kernel. For a contiguous F32 a of [4,
    // 3], adding a row of four to the second row out of place gives 16, 48, 48, 16, 0: a row is 4
    // * 4 bytes, the whole matrix 48, and the offset skips one row.
    const int32_t params[] = { (int32_t) nb1, (int32_t) nb2, (int32_t) nb3, (int32_t) offset, inplace ? 1 : 0 };
    ggml_write_op_params(result, params, sizeof(params));

    // The op and gradient are set after the words, but nothing is computed here; the node only
    // describes the work until a graph containing it is run.
    result->op     = GGML_OP_ACC;
    result->grad   = is_node ? ggml_op_grad(ctx, result) : NULL;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

struct ggml_tensor * ggml_acc(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                              size_t nb1, size_t nb2, size_t nb3, size_t offset) {
    return ggml_acc_impl(ctx, a, b, nb1, nb2, nb3, offset, false);
}

struct ggml_tensor * ggml_acc_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                      size_t nb1, size_t nb2, size_t nb3, size_t offset) {
    return ggml_acc_impl(ctx, a, b, nb1, nb2, nb3, offset, true);
}

static struct ggml_tensor * ggml_sub_impl(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, bool inplace) {
    // No broadcasting here, unlike ADD, MUL and DIV: b must match a in each dimension.
    GGML_ASSERT(ggml_are_same_shape(a, b));

    const bool is_node = !inplace && (a->grad != NULL || b->grad != NULL);

    struct ggml_tensor * result = ggml_op_result_like(ctx, a, inplace);

    result->op     = GGML_OP_SUB;
    result->grad   = is_node ? ggml_op_grad(ctx, result) : NULL;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

struct ggml_tensor * ggml_sub(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b) {
    return ggml_sub_impl(ctx, a, b, false);
}

struct ggml_tensor * ggml_sub_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b) {
    return ggml_sub_impl(ctx, a, b, true);
}

static struct ggml_tensor * ggml_div_impl(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, bool inplace) {
    // b may be smaller than a and is then repeated, under the same divisibility rule as for ADD
    // and MUL.
    GGML_ASSERT(ggml_can_repeat(b, a));

    const bool is_node = !inplace && (a->grad != NULL || b->grad != NULL);

    struct ggml_tensor * result = ggml_op_result_like(ctx, a, inplace);

    result->op     = GGML_OP_DIV;
    result->grad   = is_node ? ggml_op_grad(ctx, result) : NULL;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

struct ggml_tensor * ggml_div(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b) {
    return ggml_div_impl(ctx, a, b, false);
}

struct ggml_tensor * ggml_div_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b) {
    return ggml_div_impl(ctx, a, b, true);
}

// SQR, SQRT, LOG: one operand, same shape, gradient only out of place.
static struct ggml_tensor * ggml_map_elementwise(struct ggml_context * ctx, enum ggml_op op, struct ggml_tensor * a, bool inplace) {
    // With inplace set, is_node is false whatever a carries, so the result has no gradient and a
    // backward pass has nothing to follow through it.
    const bool is_node = !inplace && a->grad != NULL;

    struct ggml_tensor * result = ggml_op_result_like(ctx, a, inplace);

    result->op     = op;
    result->grad   = is_node ? ggml_op_grad(ctx, result) : NULL;
    result->src[0] = a;
    return result;
}

struct ggml_tensor * ggml_sqr(struct ggml_context * ctx, struct ggml_tensor * a) { return ggml_map_elementwise(ctx, GGML_OP_SQR, a, false); }
struct ggml_tensor * ggml_sqr_inplace(struct ggml_context * ctx, struct ggml_tensor * a) { return ggml_map_elementwise(ctx, GGML_OP_SQR, a, true); }
struct ggml_tensor * ggml_sqrt(struct ggml_context * ctx, struct ggml_tensor * a) { return ggml_map_elementwise(ctx, GGML_OP_SQRT, a, false); }
struct ggml_tensor * ggml_sqrt_inplace(struct ggml_context * ctx, struct ggml_tensor * a) { return ggml_map_elementwise(ctx, GGML_OP_SQRT, a, true); }
struct ggml_tensor * ggml_log(struct ggml_context * ctx, struct ggml_tensor * a) { return ggml_map_elementwise(ctx, GGML_OP_LOG, a, false); }
struct ggml_tensor * ggml_log_inplace(struct ggml_context * ctx, struct ggml_tensor * a) { return ggml_map_elementwise(ctx, GGML_OP_LOG, a, true); }

// ---------------------------------------------------------------------------
// Reductions

struct ggml_tensor * ggml_sum(struct ggml_context * ctx, struct ggml_tensor * a) {
    const bool is_node = a->grad != NULL;

    // The result is one element whatever the shape of a, and keeps a's type.
    struct ggml_tensor * result = ggml_op_result(ggml_new_tensor_1d(ctx, a->type, 1));

    result->op     = GGML_OP_SUM;
    result->grad   = is_node ? ggml_op_grad(ctx, result) : NULL;
    result->src[0] = a;
    return result;
}

struct ggml_tensor * ggml_sum_rows(struct ggml_context * ctx, struct ggml_tensor * a) {
    const bool is_node = a->grad != NULL;

    // Only the first dimension collapses: a of [5, 3, 2, 1] gives [1, 3, 2, 1], one sum for each
    // row.
    const int64_t ne[GGML_MAX_DIMS] = { 1, a->ne[1], a->ne[2], a->ne[3] };
    struct ggml_tensor * result = ggml_op_result(ggml_new_tensor(ctx, a->type, GGML_MAX_DIMS, ne));

    result->op     = GGML_OP_SUM_ROWS;
    result->grad   = is_node ? ggml_op_grad(ctx, result) : NULL;
    result->src[0] = a;
    return result;
}

struct ggml_tensor * ggml_mean(struct ggml_context * ctx, struct ggml_tensor * a) {
    // An operand with a gradient is refused outright, so the missing gradient on the result cannot
    // silently cut a training graph.
    if (a->grad != NULL) {
        GGML_ASSERT(false); // no backward pass
    }

    const int64_t ne[GGML_MAX_DIMS] = { 1, a->ne[1], a->ne[2], a->ne[3] };
    // The result is F32 whatever a's type, while the sums keep that of a.
    struct ggml_tensor * result = ggml_op_result(ggml_new_tensor(ctx, GGML_TYPE_F32, GGML_MAX_DIMS, ne));

    result->op     = GGML_OP_MEAN;
    result->src[0] = a;
    return result;
}

struct ggml_tensor * ggml_argmax(struct ggml_context * ctx, struct ggml_tensor * a) {
    // The result has one dimension with one entry per row, which leaves no room for further
    // dimensions of a.
    GGML_ASSERT(ggml_is_matrix(a));
    if (a->grad != NULL) {
        GGML_ASSERT(false); // no backward pass
    }

    // Holds indices, not values, hence I32: a of [10, 4] gives four numbers, each a position
    // within a row of ten.
    struct ggml_tensor * result = ggml_op_result(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, a->ne[1]));

    result->op     = GGML_OP_ARGMAX;
    result->src[0] = a;
    return result;
}

// ---------------------------------------------------------------------------
// Repeats and joins

struct ggml_tensor * ggml_repeat(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b) {
    GGML_ASSERT(ggml_can_repeat(a, b));

    const bool is_node = a->grad != NULL;

    // b lends its shape only. It is not recorded as a source, so expanding a graph from the result
    // does not reach b, and b's gradient plays no part.
    struct ggml_tensor * result = ggml_op_result(ggml_new_tensor(ctx, a->type, GGML_MAX_DIMS, b->ne));

    result->op     = GGML_OP_REPEAT;
    result->grad   = is_node ? ggml_op_grad(ctx, result) : NULL;
    result->src[0] = a;
    return result;
}

struct ggml_tensor * ggml_repeat_back(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b) {
    // The arguments are reversed against ggml_repeat: here a is the large tensor and b gives the
    // smaller shape to return to, for example a of [4, 6] and b of [4, 2].
    GGML_ASSERT(ggml_can_repeat(b, a));

    const bool is_node = a->grad != NULL;

    // Nothing to reduce, so a itself comes back and no node is made. The caller may then hold the
    // same pointer twice, and renaming or overwriting the result changes a. With a gradient the
    // node is still built.
    if (ggml_are_same_shape(a, b) && !is_node) {
        return a;
    }

    struct ggml_tensor * result = ggml_op_result(ggml_new_tensor(ctx, a->type, GGML_MAX_DIMS, b->ne));

    result->op     = GGML_OP_REPEAT_BACK;
    result->grad   = is_node ? ggml_op_grad(ctx, result) : NULL;
    result->src[0] = a;
    return result;
}

struct ggml_tensor * ggml_concat(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b) {
    // The third dimension may differ, since it is the one joined; the others must match.
    GGML_ASSERT(a->ne[0] == b->ne[0] && a->ne[1] == b->ne[1] && a->ne[3] == b->ne[3]);

    const bool is_node = a->grad != NULL || b->grad != NULL;

    // Two tensors of [8, 8, 3, 1] and [8, 8, 5, 1] give [8, 8, 8, 1]. The result's type is a's.
    const int64_t ne[GGML_MAX_DIMS] = { a->ne[0], a->ne[1], a->ne[2] + b->ne[2], a->ne[3] };
    struct ggml_tensor * result = ggml_op_result(ggml_new_tensor(ctx, a->type, GGML_MAX_DIMS, ne));

    result->op     = GGML_OP_CONCAT;
    result->grad   = is_node ? ggml_op_grad(ctx, result) : NULL;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

// ---------------------------------------------------------------------------
// Activations

struct ggml_tensor * ggml_leaky_relu(struct ggml_context * ctx, struct ggml_tensor * a, float negative_slope, bool inplace) {
    const bool is_node = !inplace && a->grad != NULL;

    struct ggml_tensor * result = ggml_op_result_like(ctx, a, inplace);
    // The slope is stored as the raw bytes of the float, so a reader has to take the first
    // parameter word as a float, not convert it from an integer.
    ggml_write_op_params(result, &negative_slope, sizeof(negative_slope));

    result->op     = GGML_OP_LEAKY_RELU;
    result->grad   = is_node ? ggml_op_grad(ctx, result) : NULL;
    result->src[0] = a;
    return result;
}

struct ggml_tensor * ggml_silu_back(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b) {
    // Either operand having a gradient is enough, since both are sources of the result; there is
    // no in-place form to rule it out.
    const bool is_node = a->grad != NULL || b->grad != NULL;

    struct ggml_tensor * result = ggml_op_result_like(ctx, a, false);

    result->op     = GGML_OP_SILU_BACK;
    result->grad   = is_node ? ggml_op_grad(ctx, result) : NULL;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

// All functions built on this share one op, GGML_OP_UNARY. Which function is meant stands only in
// the first parameter word, so code that switches on the op must read that word too.
static struct ggml_tensor * ggml_unary_impl(struct ggml_context * ctx, struct ggml_tensor * a, enum ggml_unary_op op, bool inplace) {
    const bool is_node = !inplace && a->grad != NULL;

    struct ggml_tensor * result = ggml_op_result_like(ctx, a, inplace);
    // Copied to an int32_t first so that exactly four bytes are written, whatever size the
    // compiler gives the enum.
    const int32_t code = (int32_t) op;
    ggml_write_op_params(result, &code, sizeof(code));

    result->op     = GGML_OP_UNARY;
    result->grad   = is_node ? ggml_op_grad(ctx, result) : NULL;
    result->src[0] = a;
    return result;
}

struct ggml_tensor * ggml_unary(struct ggml_context * ctx, struct ggml_tensor * a, enum ggml_unary_op op) {
    return ggml_unary_impl(ctx, a, op, false);
}

struct ggml_tensor * ggml_unary_inplace(struct ggml_context * ctx, struct ggml_tensor * a, enum ggml_unary_op op) {
    return ggml_unary_impl(ctx, a, op, true);
}

// Each use defines two functions by pasting the name: abs yields ggml_abs and ggml_abs_inplace,
// which differ only in the last argument.
#define GGML_UNARY_FORMS(name, code)                                                                                 \
    struct ggml_tensor * ggml_##name(struct ggml_context * ctx, struct ggml_tensor * a) {                            \
        return ggml_unary_impl(ctx, a, code, false);                                                                 \
    }                                                                                                                \
    struct ggml_tensor * ggml_##name##_inplace(struct ggml_context * ctx, struct ggml_tensor * a) {                  \
        return ggml_unary_impl(ctx, a, code, true);                                                                  \
    }

// A new function of this kind needs a code in ggml_unary_op and a line here, besides its
// declaration and kernel.
GGML_UNARY_FORMS(abs,        GGML_UNARY_OP_ABS)
GGML_UNARY_FORMS(sgn,        GGML_UNARY_OP_SGN)
GGML_UNARY_FORMS(neg,        GGML_UNARY_OP_NEG)
GGML_UNARY_FORMS(step,       GGML_UNARY_OP_STEP)
GGML_UNARY_FORMS(tanh,       GGML_UNARY_OP_TANH)
GGML_UNARY_FORMS(elu,        GGML_UNARY_OP_ELU)
GGML_UNARY_FORMS(relu,       GGML_UNARY_OP_RELU)
GGML_UNARY_FORMS(gelu,       GGML_UNARY_OP_GELU)
GGML_UNARY_FORMS(gelu_quick, GGML_UNARY_OP_GELU_QUICK)
GGML_UNARY_FORMS(silu,       GGML_UNARY_OP_SILU)

#undef GGML_UNARY_FORMS

// ---------------------------------------------------------------------------

void ggml_set_param(struct ggml_context * ctx, struct ggml_tensor * tensor) {
    // Call this before building operations on the tensor: the constructors look at grad when they
    // run, so results made earlier have no gradient. Once grad is set, graph expansion lists the
    // tensor as a node rather than a leaf.
    tensor->is_param = true;

    // A second call on the same tensor aborts here instead of replacing a gradient that existing
    // nodes may refer to.
    GGML_ASSERT(tensor->grad == NULL);
    tensor->grad = ggml_op_grad(ctx, tensor);
    // Taken from the name as it is now, so name the tensor first: "w" gives "w (grad)", and a
    // later rename does not carry over.
    ggml_format_name(tensor->grad, "%s (grad)", tensor->name);
}
