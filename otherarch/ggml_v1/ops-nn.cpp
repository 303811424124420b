// Constructors of the network ops: matrix product, masking, soft-max, rotary
// embedding, 1-D convolutions and the fused attention and feed-forward ops.
// Only the matrix product has a gradient rule.

#include "ggml_v1-impl.h"

struct ggml_v1_tensor * ggml_v1_mul_mat(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, struct ggml_v1_tensor * b) {
    GGML_V1_ASSERT(ggml_v1_can_mul_mat(a, b));
    // both paths of the product read the second operand as F32
    GGML_V1_ASSERT(b->type == GGML_V1_TYPE_F32);

    const bool is_node = a->grad != NULL || b->grad != NULL;

    const int32_t ne[GGML_V1_MAX_DIMS] = { a->ne[1], b->ne[1], a->ne[2], b->ne[3] };
    const int n_dims = a->n_dims < b->n_dims ? a->n_dims : b->n_dims;
    struct ggml_v1_tensor * result = GGML_V1_CREATED(ctx, ggml_v1_new_tensor(ctx, GGML_V1_TYPE_F32, n_dims, ne));

    result->op   = GGML_V1_OP_MUL_MAT;
    result->grad = is_node ? GGML_V1_CREATED(ctx, ggml_v1_dup_tensor(ctx, result)) : NULL;
    result->src0 = a;
    result->src1 = b;

    return result;
}

// Always in place: computing the result overwrites a. n_past travels as a
// one-element I32 tensor kept in the pool.
struct ggml_v1_tensor * ggml_v1_diag_mask_inf(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, int n_past) {
    if (a->grad != NULL) {
        GGML_V1_ASSERT(false); // no gradient rule
    }

    struct ggml_v1_tensor * result = GGML_V1_CREATED(ctx, ggml_v1_view_tensor(ctx, a));
    struct ggml_v1_tensor * b      = GGML_V1_CREATED(ctx, ggml_v1_new_i32(ctx, n_past));

    result->op   = GGML_V1_OP_DIAG_MASK_INF;
    result->grad = NULL;
    result->src0 = a;
    result->src1 = b;

    return result;
}

// Always in place: computing the result overwrites a.
struct ggml_v1_tensor * ggml_v1_soft_max(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a) {
    if (a->grad != NULL) {
        GGML_V1_ASSERT(false); // no gradient rule
    }

    struct ggml_v1_tensor * result = GGML_V1_CREATED(ctx, ggml_v1_view_tensor(ctx, a));

    result->op   = GGML_V1_OP_SOFT_MAX;
    result->grad = NULL;
    result->src0 = a;
    result->src1 = NULL;

    return result;
}

// Always in place: computing the result overwrites a. The parameters travel as
// an I32 tensor {n_past, n_dims, mode}, in the scratch when one is active.
struct ggml_v1_tensor * ggml_v1_rope(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, int n_past, int n_dims,
                                     int mode) {
    GGML_V1_ASSERT(n_past >= 0);

    if (a->grad != NULL) {
        GGML_V1_ASSERT(false); // no gradient rule
    }

    struct ggml_v1_tensor * result = GGML_V1_CREATED(ctx, ggml_v1_view_tensor(ctx, a));
    struct ggml_v1_tensor * b      = GGML_V1_CREATED(ctx, ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_I32, 3));

    int32_t * params = (int32_t *) b->data;
    params[0] = n_past;
    params[1] = n_dims;
    params[2] = mode;

    result->op   = GGML_V1_OP_ROPE;
    result->grad = NULL;
    result->src0 = a;
    result->src1 = b;

    return result;
}

static struct ggml_v1_tensor * ggml_v1_conv_1d(struct ggml_v1_context * ctx, enum ggml_v1_op op, struct ggml_v1_tensor * a,
                                               struct ggml_v1_tensor * b, int stride) {
    GGML_V1_ASSERT(ggml_v1_is_matrix(b));
    GGML_V1_ASSERT(a->ne[1] == b->ne[1]);
    GGML_V1_ASSERT(a->ne[3] == 1);

    if (a->grad != NULL || b->grad != NULL) {
        GGML_V1_ASSERT(false); // no gradient rule
    }

    struct ggml_v1_tensor * result =
        GGML_V1_CREATED(ctx, ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F32, b->ne[0]/stride, a->ne[2]));

    result->op   = op;
    result->grad = NULL;
    result->src0 = a;
    result->src1 = b;

    return result;
}

struct ggml_v1_tensor * ggml_v1_conv_1d_1s(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, struct ggml_v1_tensor * b) {
    return ggml_v1_conv_1d(ctx, GGML_V1_OP_CONV_1D_1S, a, b, 1);
}

struct ggml_v1_tensor * ggml_v1_conv_1d_2s(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, struct ggml_v1_tensor * b) {
    return ggml_v1_conv_1d(ctx, GGML_V1_OP_CONV_1D_2S, a, b, 2);
}

struct ggml_v1_tensor * ggml_v1_flash_attn(struct ggml_v1_context * ctx, struct ggml_v1_tensor * q, struct ggml_v1_tensor * k,
                                           struct ggml_v1_tensor * v, bool masked) {
    GGML_V1_ASSERT(ggml_v1_can_mul_mat(k, q));

    if (q->grad != NULL || k->grad != NULL || v->grad != NULL) {
        GGML_V1_ASSERT(false); // no gradient rule
    }

    struct ggml_v1_tensor * result = GGML_V1_CREATED(ctx, ggml_v1_new_tensor(ctx, GGML_V1_TYPE_F32, 4, q->ne));
    struct ggml_v1_tensor * flag   = GGML_V1_CREATED(ctx, ggml_v1_new_i32(ctx, masked ? 1 : 0));

    result->op     = GGML_V1_OP_FLASH_ATTN;
    result->grad   = NULL;
    result->src0   = q;
    result->src1   = k;
    result->opt[0] = v;
    result->opt[1] = flag;

    return result;
}

struct ggml_v1_tensor * ggml_v1_flash_ff(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, struct ggml_v1_tensor * b0,
                                         struct ggml_v1_tensor * b1, struct ggml_v1_tensor * c0,
                                         struct ggml_v1_tensor * c1) {
    GGML_V1_ASSERT(ggml_v1_can_mul_mat(b0, a));

    if (a->grad != NULL || b0->grad != NULL || b1->grad != NULL || c0->grad != NULL || c1->grad != NULL) {
        GGML_V1_ASSERT(false); // no gradient rule
    }

    struct ggml_v1_tensor * result = GGML_V1_CREATED(ctx, ggml_v1_new_tensor(ctx, GGML_V1_TYPE_F32, 4, a->ne));

    result->op     = GGML_V1_OP_FLASH_FF;
    result->grad   = NULL;
    result->src0   = a;
    result->src1   = b0;
    result->opt[0] = b1;
    result->opt[1] = c0;
    result->opt[2] = c1;

    return result;
}
