// Op constructors of the arithmetic, unary, reduction and normalisation ops,
// the matrix product and parameters; the shape predicates they check.

#include "ggml_v2-ops.h"

#include <string.h>

// Builds graph nodes without computing anything: each constructor checks its operands, creates a
// result tensor and records the op code and sources in it for the kernels to act on later. Most go
// through ggml_v2_op_result, which chooses between a view and a new tensor, and ggml_v2_op_record,
// which adds a gradient tensor when one is needed. Whether a result carries a gradient is decided
// here, from the operands' grad fields, so parameters must be marked with ggml_v2_set_param before
// ops are built on them.
static_assert(GGML_V2_OP_COUNT == 50, "op codes are stored in tensors and named by the tables");
static_assert(sizeof(enum ggml_v2_op) == 4, "the op is a 32-bit field of the tensor record");

// ---------------------------------------------------------------------------
// Shape predicates

bool ggml_v2_are_same_shape(const struct ggml_v2_tensor * t0, const struct ggml_v2_tensor * t1) {
    // Compares extents only; element types and strides may differ.
    return t0->ne[0] == t1->ne[0] && t0->ne[1] == t1->ne[1] && t0->ne[2] == t1->ne[2] && t0->ne[3] == t1->ne[3];
}

// Looks at extents rather than n_dims, so a tensor declared with more dimensions still counts if
// each holds one element.
bool ggml_v2_is_scalar(const struct ggml_v2_tensor * tensor) {
    return tensor->ne[0] == 1 && tensor->ne[1] == 1 && tensor->ne[2] == 1 && tensor->ne[3] == 1;
}

// ne[0] is free, so a scalar also passes as a vector.
bool ggml_v2_is_vector(const struct ggml_v2_tensor * tensor) {
    return tensor->ne[1] == 1 && tensor->ne[2] == 1 && tensor->ne[3] == 1;
}

// Vectors and scalars pass too, since ne[0] and ne[1] are not restricted.
bool ggml_v2_is_matrix(const struct ggml_v2_tensor * tensor) {
    return tensor->ne[2] == 1 && tensor->ne[3] == 1;
}

bool ggml_v2_can_repeat(const struct ggml_v2_tensor * t0, const struct ggml_v2_tensor * t1) {
    // an empty extent repeats nothing (and divides nothing)
    for (int i = 0; i < GGML_V2_MAX_DIMS; i++) {
        // Each extent of t1 must be a multiple of t0's: 3 tiles into 6 but not into 4. The zero
        // case is split off first because a remainder by zero is undefined.
        if (t0->ne[i] == 0 ? t1->ne[i] != 0 : t1->ne[i] % t0->ne[i] != 0) {
            return false;
        }
    }
    return true;
}

// Rows of both operands must have equal length, as each result value is a dot product of two rows.
// The outer extents must match exactly; nothing is broadcast.
bool ggml_v2_can_mul_mat(const struct ggml_v2_tensor * t0, const struct ggml_v2_tensor * t1) {
    return t0->ne[0] == t1->ne[0] && t0->ne[2] == t1->ne[2] && t0->ne[3] == t1->ne[3];
}

// True when stepping to the next element covers more bytes than stepping to the next row, as after
// swapping the first two dimensions.
bool ggml_v2_is_transposed(const struct ggml_v2_tensor * tensor) {
    return tensor->nb[0] > tensor->nb[1];
}

// Elements within a row and rows within planes must be packed, but nb[1] itself is not compared
// with the row size, so padding at the end of each row is allowed.
bool ggml_v2_is_padded_1d(const struct ggml_v2_tensor * tensor) {
    return tensor->nb[0] == GGML_V2_TYPE_SIZE[tensor->type] && tensor->nb[2] == tensor->nb[1]*tensor->ne[1] &&
           tensor->nb[3] == tensor->nb[2]*tensor->ne[2];
}

// ---------------------------------------------------------------------------
// Building blocks

struct ggml_v2_tensor * ggml_v2_op_result(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, bool inplace) {
    // A view lets the kernel write its result over a's data; a duplicate has the same type and
    // shape but data of its own.
    return inplace ? ggml_v2_view_tensor(ctx, a) : ggml_v2_dup_tensor(ctx, a);
}

// Accepts a NULL result and passes it on, so constructors can hand over an allocation without
// testing it first.
struct ggml_v2_tensor * ggml_v2_op_record(struct ggml_v2_context * ctx, struct ggml_v2_tensor * result, enum ggml_v2_op op,
                                          bool is_node, struct ggml_v2_tensor * src0, struct ggml_v2_tensor * src1) {
    if (result == NULL) {
        return NULL;
    }
    struct ggml_v2_tensor * grad = NULL;
    if (is_node) {
        // The gradient is allocated before any field of result is set, so a failure here leaves no
        // half-recorded op behind.
        grad = ggml_v2_dup_tensor(ctx, result);
        if (grad == NULL) {
            return NULL;
        }
    }
    result->op   = op;
    result->grad = grad;
    result->src0 = src0;
    result->src1 = src1;
    return result;
}

// Packs a few integers into an i32 tensor that can travel as an operand, the form in which
// ggml_v2_rope_read finds its three values.
struct ggml_v2_tensor * ggml_v2_op_params(struct ggml_v2_context * ctx, const int32_t * values, int n) {
    // Save and load bracket the allocation so that the parameters come from the context's own
    // memory and not from the active scratch buffer, whose contents may be overwritten. The load
    // precedes the NULL test, so the scratch state is restored even if the allocation fails.
    ggml_v2_scratch_save(ctx);
    struct ggml_v2_tensor * params = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_I32, n);
    ggml_v2_scratch_load(ctx);
    if (params != NULL && params->data != NULL) { // a context without data keeps only the shape
        memcpy(params->data, values, n*sizeof(int32_t));
    }
    return params;
}

// ---------------------------------------------------------------------------
// Element-wise ops

struct ggml_v2_tensor * ggml_v2_dup_impl(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, bool inplace) {
    GGML_V2_OPERANDS(a);
    // An in-place result is never a gradient node: it overwrites a, whose old values a backward
    // pass could still need. The other constructors with an inplace flag follow the same rule.
    const bool is_node = !inplace && a->grad != NULL;
    return ggml_v2_op_record(ctx, ggml_v2_op_result(ctx, a, inplace), GGML_V2_OP_DUP, is_node, a, NULL);
}

struct ggml_v2_tensor * ggml_v2_dup(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a) {
    return ggml_v2_dup_impl(ctx, a, false);
}

struct ggml_v2_tensor * ggml_v2_dup_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a) {
    return ggml_v2_dup_impl(ctx, a, true);
}

// Generates the public pair ggml_v2_name and ggml_v2_name_inplace, which differ only in the flag
// they pass. The matching _impl function must be declared before the macro is used.
#define GGML_V2_DEFINE_PAIR_2(name)                                                                                    \
    struct ggml_v2_tensor * ggml_v2_##name(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,                    \
                                           struct ggml_v2_tensor * b) {                                                \
        return ggml_v2_##name##_impl(ctx, a, b, false);                                                                \
    }                                                                                                                  \
    struct ggml_v2_tensor * ggml_v2_##name##_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,          \
                                                     struct ggml_v2_tensor * b) {                                      \
        return ggml_v2_##name##_impl(ctx, a, b, true);                                                                 \
    }

// The same pair for ops with a single operand.
#define GGML_V2_DEFINE_PAIR_1(name)                                                                                    \
    struct ggml_v2_tensor * ggml_v2_##name(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a) {                  \
        return ggml_v2_##name##_impl(ctx, a, false);                                                                   \
    }                                                                                                                  \
    struct ggml_v2_tensor * ggml_v2_##name##_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a) {        \
        return ggml_v2_##name##_impl(ctx, a, true);                                                                    \
    }

// Two operands of one shape; the result takes a's shape.
static struct ggml_v2_tensor * ggml_v2_same_shape_op(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                     struct ggml_v2_tensor * b, bool inplace, enum ggml_v2_op op) {
    // No broadcasting takes place; an operand of another shape has to go through ggml_v2_repeat
    // first.
    GGML_V2_ASSERT(ggml_v2_are_same_shape(a, b));
    // One operand with a gradient is enough to make the result a node.
    const bool is_node = !inplace && (a->grad != NULL || b->grad != NULL);
    return ggml_v2_op_record(ctx, ggml_v2_op_result(ctx, a, inplace), op, is_node, a, b);
}

// A tensor and a scalar.
static struct ggml_v2_tensor * ggml_v2_scalar_op(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                 struct ggml_v2_tensor * b, bool inplace, enum ggml_v2_op op) {
    // The scalar is a one-element tensor rather than a C number, so it can be computed by the
    // graph and carry a gradient itself.
    GGML_V2_ASSERT(ggml_v2_is_scalar(b));
    // Row padding is acceptable in a, but strided elements, as in a transposed view, are not.
    GGML_V2_ASSERT(ggml_v2_is_padded_1d(a));
    const bool is_node = !inplace && (a->grad != NULL || b->grad != NULL);
    return ggml_v2_op_record(ctx, ggml_v2_op_result(ctx, a, inplace), op, is_node, a, b);
}

// Writes the _impl function and then its public pair, so one use defines three functions. form is
// the helper that holds the shape rule; the operand check stands before it because the helpers
// read a and b directly.
#define GGML_V2_DEFINE_BINARY(name, form, op)                                                                          \
    struct ggml_v2_tensor * ggml_v2_##name##_impl(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,             \
                                                  struct ggml_v2_tensor * b, bool inplace) {                           \
        GGML_V2_OPERANDS(a, b);                                                                                        \
        return form(ctx, a, b, inplace, op);                                                                           \
    }                                                                                                                  \
    GGML_V2_DEFINE_PAIR_2(name)

// The first four ops need operands of equal shape; add1 and scale take a one-element b.
GGML_V2_DEFINE_BINARY(add, ggml_v2_same_shape_op, GGML_V2_OP_ADD)
GGML_V2_DEFINE_BINARY(sub, ggml_v2_same_shape_op, GGML_V2_OP_SUB)
GGML_V2_DEFINE_BINARY(mul, ggml_v2_same_shape_op, GGML_V2_OP_MUL)
GGML_V2_DEFINE_BINARY(div, ggml_v2_same_shape_op, GGML_V2_OP_DIV)
GGML_V2_DEFINE_BINARY(add1, ggml_v2_scalar_op, GGML_V2_OP_ADD1)
GGML_V2_DEFINE_BINARY(scale, ggml_v2_scalar_op, GGML_V2_OP_SCALE)

// One operand whose gradient flows unless in place.
#define GGML_V2_DEFINE_UNARY(name, op)                                                                                 \
    struct ggml_v2_tensor * ggml_v2_##name##_impl(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,             \
                                                  bool inplace) {                                                      \
        GGML_V2_OPERANDS(a);                                                                                           \
        const bool is_node = !inplace && a->grad != NULL;                                                              \
        return ggml_v2_op_record(ctx, ggml_v2_op_result(ctx, a, inplace), op, is_node, a, NULL);                       \
    }                                                                                                                  \
    GGML_V2_DEFINE_PAIR_1(name)

GGML_V2_DEFINE_UNARY(sqr, GGML_V2_OP_SQR)
GGML_V2_DEFINE_UNARY(sqrt, GGML_V2_OP_SQRT)
GGML_V2_DEFINE_UNARY(log, GGML_V2_OP_LOG)
GGML_V2_DEFINE_UNARY(abs, GGML_V2_OP_ABS)
GGML_V2_DEFINE_UNARY(sgn, GGML_V2_OP_SGN)
GGML_V2_DEFINE_UNARY(neg, GGML_V2_OP_NEG)
GGML_V2_DEFINE_UNARY(step, GGML_V2_OP_STEP)
GGML_V2_DEFINE_UNARY(relu, GGML_V2_OP_RELU)
GGML_V2_DEFINE_UNARY(gelu, GGML_V2_OP_GELU)
GGML_V2_DEFINE_UNARY(silu, GGML_V2_OP_SILU)
GGML_V2_DEFINE_UNARY(rms_norm, GGML_V2_OP_RMS_NORM)

struct ggml_v2_tensor * ggml_v2_norm_impl(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, bool inplace) {
    GGML_V2_OPERANDS(a);
    // Only the out-of-place form is refused for an operand with a gradient. The in-place form is
    // accepted and, like other in-place results, records none.
    if (!inplace && a->grad != NULL) {
        GGML_V2_ASSERT(false); // no backward form
    }
    return ggml_v2_op_record(ctx, ggml_v2_op_result(ctx, a, inplace), GGML_V2_OP_NORM, false, a, NULL);
}

// norm is not generated by GGML_V2_DEFINE_UNARY because of its gradient refusal, so only the pair
// of wrappers comes from a macro.
GGML_V2_DEFINE_PAIR_1(norm)

// ---------------------------------------------------------------------------
// Reductions and tiling

struct ggml_v2_tensor * ggml_v2_sum(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a) {
    // The result is a single element of a's own type, whatever the shape of a.
    GGML_V2_OPERANDS(a);
    return ggml_v2_op_record(ctx, ggml_v2_new_tensor_1d(ctx, a->type, 1), GGML_V2_OP_SUM, a->grad != NULL, a, NULL);
}

struct ggml_v2_tensor * ggml_v2_sum_rows(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a) {
    GGML_V2_OPERANDS(a);
    // Only the row length collapses: {4, 3} becomes {1, 3}, one sum per row. These are the extents
    // that ggml_v2_compute_forward_sum_rows asserts.
    const int64_t ne[4] = { 1, a->ne[1], a->ne[2], a->ne[3] };
    struct ggml_v2_tensor * result = ggml_v2_new_tensor(ctx, a->type, a->n_dims, ne);
    return ggml_v2_op_record(ctx, result, GGML_V2_OP_SUM_ROWS, a->grad != NULL, a, NULL);
}

struct ggml_v2_tensor * ggml_v2_mean(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a) {
    GGML_V2_OPERANDS(a);
    if (a->grad != NULL) {
        GGML_V2_ASSERT(false); // no backward form
    }
    // Same shape as for row sums, but the result is F32 regardless of a's type.
    const int64_t ne[4] = { 1, a->ne[1], a->ne[2], a->ne[3] };
    struct ggml_v2_tensor * result = ggml_v2_new_tensor(ctx, GGML_V2_TYPE_F32, a->n_dims, ne);
    return ggml_v2_op_record(ctx, result, GGML_V2_OP_MEAN, false, a, NULL);
}

// b supplies only the target shape; its values are not copied, though it is recorded as the second
// source.
struct ggml_v2_tensor * ggml_v2_repeat(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, struct ggml_v2_tensor * b) {
    GGML_V2_OPERANDS(a, b);
    GGML_V2_ASSERT(ggml_v2_can_repeat(a, b));
    // Nothing needs tiling, so a itself is returned without a new node. A caller that later
    // modifies the result in place therefore modifies a.
    if (ggml_v2_are_same_shape(a, b) && a->grad == NULL) {
        return a;
    }
    struct ggml_v2_tensor * result = ggml_v2_new_tensor(ctx, a->type, b->n_dims, b->ne);
    return ggml_v2_op_record(ctx, result, GGML_V2_OP_REPEAT, a->grad != NULL, a, b);
}

// ---------------------------------------------------------------------------
// Backward forms

struct ggml_v2_tensor * ggml_v2_silu_back(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, struct ggml_v2_tensor * b) {
    GGML_V2_OPERANDS(a, b);
    // Either operand can require a gradient here, whereas ggml_v2_rms_norm_back looks at a alone.
    const bool is_node = a->grad != NULL || b->grad != NULL;
    return ggml_v2_op_record(ctx, ggml_v2_dup_tensor(ctx, a), GGML_V2_OP_SILU_BACK, is_node, a, b);
}

struct ggml_v2_tensor * ggml_v2_rms_norm_back(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, struct ggml_v2_tensor * b) {
    GGML_V2_OPERANDS(a, b);
    return ggml_v2_op_record(ctx, ggml_v2_dup_tensor(ctx, a), GGML_V2_OP_RMS_NORM_BACK, a->grad != NULL, a, b);
}

// ---------------------------------------------------------------------------
// Matrix product and parameters

struct ggml_v2_tensor * ggml_v2_mul_mat(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, struct ggml_v2_tensor * b) {
    GGML_V2_OPERANDS(a, b);
    GGML_V2_ASSERT(ggml_v2_can_mul_mat(a, b));
    // Rows of a are read as packed runs, which a transposed tensor does not offer.
    GGML_V2_ASSERT(!ggml_v2_is_transposed(a));
    // every kernel, on the CPU and the GPU, reads the second operand as F32
    GGML_V2_ASSERT(b->type == GGML_V2_TYPE_F32);
    const bool is_node = a->grad != NULL || b->grad != NULL;
    // One result value per pair of rows: a {4, 3} and b {4, 5} give {3, 5}, each a dot product of
    // four values. Taking ne[2] from a and ne[3] from b is arbitrary, as ggml_v2_can_mul_mat has
    // made both pairs equal.
    const int64_t ne[4] = { a->ne[1], b->ne[1], a->ne[2], b->ne[3] };
    const int n_dims = a->n_dims < b->n_dims ? a->n_dims : b->n_dims;
    struct ggml_v2_tensor * result = ggml_v2_new_tensor(ctx, GGML_V2_TYPE_F32, n_dims, ne);
    return ggml_v2_op_record(ctx, result, GGML_V2_OP_MUL_MAT, is_node, a, b);
}

// Marks a tensor as trainable and gives it a gradient of the same shape; NULL is ignored. Ops
// already built on the tensor are not revisited, so they stay without a gradient.
void ggml_v2_set_param(struct ggml_v2_context * ctx, struct ggml_v2_tensor * tensor) {
    if (tensor == NULL) {
        return;
    }
    tensor->is_param = true;
    // A tensor that already has a gradient is refused, so marking the same tensor twice stops the
    // program instead of replacing its gradient.
    GGML_V2_ASSERT(tensor->grad == NULL);
    tensor->grad = ggml_v2_dup_tensor(ctx, tensor);
}
