// Nodes that run the caller's own function, and the cross-entropy loss.
//
// The function pointer travels in the parameter words (two words, low half
// first); the newer forms add a task count and a user-data pointer.

#include "ggml-impl.h"

#include <string.h>

// The older forms: one function pointer in words 0 and 1, nothing else.
static struct ggml_tensor * ggml_map_f32_impl(struct ggml_context * ctx, enum ggml_op op, const void * fun, size_t fun_size,
                                              struct ggml_tensor * a, struct ggml_tensor * b, struct ggml_tensor * c, bool inplace) {
    // b and c are NULL for the forms with fewer operands, so each is tested before its grad is
    // read. An in-place result gets no grad, whatever the operands carry.
    const bool is_node = !inplace && (a->grad != NULL || (b != NULL && b->grad != NULL) || (c != NULL && c->grad != NULL));

    struct ggml_tensor * result = ggml_op_result_like(ctx, a, inplace);
    // fun is the address of the wrapper's pointer variable, so the bytes stored are the function
    // pointer itself, not code it points to. On a 64-bit platform that is 8 bytes, which fill the
    // two words.
    ggml_write_op_params(result, fun, fun_size);

    result->op     = op;
    result->grad   = is_node ? ggml_op_grad(ctx, result) : NULL;
    // Unused operands are stored as NULL, which leaves src[1] and src[2] empty for a unary node.
    result->src[0] = a;
    result->src[1] = b;
    result->src[2] = c;
    return result;
}

// Only the address of fun is recorded and nothing is called here, so the function must still be
// loaded when the graph is run.
struct ggml_tensor * ggml_map_unary_f32(struct ggml_context * ctx, struct ggml_tensor * a, ggml_map_unary_fn fun) {
    return ggml_map_f32_impl(ctx, GGML_OP_MAP_UNARY, &fun, sizeof(fun), a, NULL, NULL, false);
}

// Same op code as the ordinary form: whoever runs the node cannot tell the two apart by op, only
// by where the result lives.
struct ggml_tensor * ggml_map_unary_inplace_f32(struct ggml_context * ctx, struct ggml_tensor * a, ggml_map_unary_fn fun) {
    return ggml_map_f32_impl(ctx, GGML_OP_MAP_UNARY, &fun, sizeof(fun), a, NULL, NULL, true);
}

// Rows of a and b go to the function pairwise, so the shapes must agree.
struct ggml_tensor * ggml_map_binary_f32(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, ggml_map_binary_fn fun) {
    GGML_ASSERT(ggml_are_same_shape(a, b));
    return ggml_map_f32_impl(ctx, GGML_OP_MAP_BINARY, &fun, sizeof(fun), a, b, NULL, false);
}

// The shape check is made in the binary wrappers and not in the shared helper, because the custom
// forms pass operands of unrelated shapes through that same helper.
struct ggml_tensor * ggml_map_binary_inplace_f32(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, ggml_map_binary_fn fun) {
    GGML_ASSERT(ggml_are_same_shape(a, b));
    return ggml_map_f32_impl(ctx, GGML_OP_MAP_BINARY, &fun, sizeof(fun), a, b, NULL, true);
}

// A separate op code from the unary map, because the stored pointer has another function type and
// must be called through that type.
struct ggml_tensor * ggml_map_custom1_f32(struct ggml_context * ctx, struct ggml_tensor * a, ggml_custom1_f32_fn fun) {
    return ggml_map_f32_impl(ctx, GGML_OP_MAP_CUSTOM1_F32, &fun, sizeof(fun), a, NULL, NULL, false);
}

struct ggml_tensor * ggml_map_custom1_inplace_f32(struct ggml_context * ctx, struct ggml_tensor * a, ggml_custom1_f32_fn fun) {
    return ggml_map_f32_impl(ctx, GGML_OP_MAP_CUSTOM1_F32, &fun, sizeof(fun), a, NULL, NULL, true);
}

// b may have any shape here; the result is modelled on a alone, so fun has to deal with whatever b
// looks like.
struct ggml_tensor * ggml_map_custom2_f32(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, ggml_custom2_f32_fn fun) {
    return ggml_map_f32_impl(ctx, GGML_OP_MAP_CUSTOM2_F32, &fun, sizeof(fun), a, b, NULL, false);
}

struct ggml_tensor * ggml_map_custom2_inplace_f32(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, ggml_custom2_f32_fn fun) {
    return ggml_map_f32_impl(ctx, GGML_OP_MAP_CUSTOM2_F32, &fun, sizeof(fun), a, b, NULL, true);
}

// The result is modelled on a, and neither b nor c is compared with it. Their order in the call is
// their order in src.
struct ggml_tensor * ggml_map_custom3_f32(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, struct ggml_tensor * c,
                                          ggml_custom3_f32_fn fun) {
    return ggml_map_f32_impl(ctx, GGML_OP_MAP_CUSTOM3_F32, &fun, sizeof(fun), a, b, c, false);
}

struct ggml_tensor * ggml_map_custom3_inplace_f32(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, struct ggml_tensor * c,
                                                  ggml_custom3_f32_fn fun) {
    return ggml_map_f32_impl(ctx, GGML_OP_MAP_CUSTOM3_F32, &fun, sizeof(fun), a, b, c, true);
}

// ---------------------------------------------------------------------------
// The newer forms

static struct ggml_tensor * ggml_map_custom_impl(struct ggml_context * ctx, enum ggml_op op, struct ggml_map_custom_params params,
                                                 struct ggml_tensor * a, struct ggml_tensor * b, struct ggml_tensor * c, bool inplace) {
    // checked before anything is allocated
    const int n_tasks = params.n_tasks;
    // GGML_N_TASKS_MAX is named separately so that it passes whatever its sign; any other count
    // must be positive, so a count of 0 stops here unless the constant itself is 0.
    GGML_ASSERT(n_tasks == GGML_N_TASKS_MAX || n_tasks > 0);

    const bool is_node = !inplace && (a->grad != NULL || (b != NULL && b->grad != NULL) || (c != NULL && c->grad != NULL));

    struct ggml_tensor * result = ggml_op_result_like(ctx, a, inplace);
    // The whole struct is stored as raw bytes, function pointer, task count and user data
    // together, so its layout is shared with the code that reads the node back.
    ggml_write_op_params(result, &params, sizeof(params));

    result->op     = op;
    // A grad tensor is attached on the operands' account alone; nothing here knows how to
    // differentiate the caller's function.
    result->grad   = is_node ? ggml_op_grad(ctx, result) : NULL;
    result->src[0] = a;
    result->src[1] = b;
    result->src[2] = c;
    return result;
}

// The function member is still zero on return. The caller must set the one that fits its op code
// before handing the struct on; n_tasks is not checked until ggml_map_custom_impl.
static struct ggml_map_custom_params ggml_custom_params(int n_tasks, void * userdata) {
    struct ggml_map_custom_params p;
    memset(&p, 0, sizeof(p)); // word 3 and any padding stay zero
    p.n_tasks  = n_tasks;
    p.userdata = userdata;
    return p;
}

// userdata is kept as a bare pointer, so what it points to must outlive the last run of the graph.
// With n_tasks above 1, fun has to expect calls for several tasks that all share that data.
struct ggml_tensor * ggml_map_custom1(struct ggml_context * ctx, struct ggml_tensor * a, ggml_custom1_fn fun, int n_tasks, void * userdata) {
    struct ggml_map_custom_params p = ggml_custom_params(n_tasks, userdata);
    p.fun.f1 = fun;
    return ggml_map_custom_impl(ctx, GGML_OP_MAP_CUSTOM1, p, a, NULL, NULL, false);
}

struct ggml_tensor * ggml_map_custom1_inplace(struct ggml_context * ctx, struct ggml_tensor * a, ggml_custom1_fn fun, int n_tasks, void * userdata) {
    struct ggml_map_custom_params p = ggml_custom_params(n_tasks, userdata);
    p.fun.f1 = fun;
    return ggml_map_custom_impl(ctx, GGML_OP_MAP_CUSTOM1, p, a, NULL, NULL, true);
}

// f2 has to go with GGML_OP_MAP_CUSTOM2: the op code is the only record of which function member
// was filled, and reading another one would call through the wrong type.
struct ggml_tensor * ggml_map_custom2(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, ggml_custom2_fn fun,
                                      int n_tasks, void * userdata) {
    struct ggml_map_custom_params p = ggml_custom_params(n_tasks, userdata);
    p.fun.f2 = fun;
    return ggml_map_custom_impl(ctx, GGML_OP_MAP_CUSTOM2, p, a, b, NULL, false);
}

struct ggml_tensor * ggml_map_custom2_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, ggml_custom2_fn fun,
                                              int n_tasks, void * userdata) {
    struct ggml_map_custom_params p = ggml_custom_params(n_tasks, userdata);
    p.fun.f2 = fun;
    return ggml_map_custom_impl(ctx, GGML_OP_MAP_CUSTOM2, p, a, b, NULL, true);
}

// Uses all three operand slots of the helper; as with the other custom maps, only a decides the
// shape of the result.
struct ggml_tensor * ggml_map_custom3(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, struct ggml_tensor * c,
                                      ggml_custom3_fn fun, int n_tasks, void * userdata) {
    struct ggml_map_custom_params p = ggml_custom_params(n_tasks, userdata);
    p.fun.f3 = fun;
    return ggml_map_custom_impl(ctx, GGML_OP_MAP_CUSTOM3, p, a, b, c, false);
}

struct ggml_tensor * ggml_map_custom3_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, struct ggml_tensor * c,
                                              ggml_custom3_fn fun, int n_tasks, void * userdata) {
    struct ggml_map_custom_params p = ggml_custom_params(n_tasks, userdata);
    p.fun.f3 = fun;
    return ggml_map_custom_impl(ctx, GGML_OP_MAP_CUSTOM3, p, a, b, c, true);
}

// ---------------------------------------------------------------------------
// Losses

struct ggml_tensor * ggml_cross_entropy_loss(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b) {
    // Values and targets are paired element by element, so b cannot be broadcast over a.
    GGML_ASSERT(ggml_are_same_shape(a, b));

    const bool is_node = a->grad != NULL || b->grad != NULL;

    // The loss is a single element of a's type, however many rows a has.
    struct ggml_tensor * result = ggml_op_result(ggml_new_tensor_1d(ctx, a->type, 1));

    result->op     = GGML_OP_CROSS_ENTROPY_LOSS;
    result->grad   = is_node ? ggml_op_grad(ctx, result) : NULL;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

// c has to be a scalar because the forward node yields one element, and its gradient therefore has
// one as well. The result has a's shape, as a gradient for a must, and is given no grad of its
// own.
struct ggml_tensor * ggml_cross_entropy_loss_back(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                                  struct ggml_tensor * c) {
    GGML_ASSERT(ggml_are_same_shape(a, b));
    GGML_ASSERT(ggml_is_scalar(c));

    struct ggml_tensor * result = ggml_op_result_like(ctx, a, false);

    result->op     = GGML_OP_CROSS_ENTROPY_LOSS_BACK;
    result->src[0] = a;
    result->src[1] = b;
    result->src[2] = c;
    return result;
}
