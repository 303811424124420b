// Fused attention nodes: scaled dot-product attention, its backward pass and
// the fused feed-forward block.

#include "ggml-impl.h"

// Builds graph nodes for fused operations; the arithmetic is left to whatever runs the graph. Each
// builder checks operand shapes, allocates the result, then records the op code and the operands
// in src, whose order tells them apart later. The two forward builders take the shape of their
// first operand and get a grad when an operand has one. The backward builder assigns no grad and
// packs three gradients into one flat tensor.
struct ggml_tensor * ggml_flash_attn(struct ggml_context * ctx, struct ggml_tensor * q, struct ggml_tensor * k,
                                     struct ggml_tensor * v, bool masked) {
    GGML_ASSERT(ggml_can_mul_mat(k, q));

    const bool is_node = q->grad != NULL || k->grad != NULL || v->grad != NULL;

    struct ggml_tensor * result = ggml_op_result(ggml_new_tensor(ctx, GGML_TYPE_F32, GGML_MAX_DIMS, q->ne));

    const int32_t params[] = { masked ? 1 : 0 };
    ggml_write_op_params(result, params, sizeof(params));

    result->op     = GGML_OP_FLASH_ATTN;
    result->grad   = is_node ? ggml_op_grad(ctx, result) : NULL;
    result->src[0] = q;
    result->src[1] = k;
    result->src[2] = v;
    return result;
}

struct ggml_tensor * ggml_flash_ff(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b0,
                                   struct ggml_tensor * b1, struct ggml_tensor * c0, struct ggml_tensor * c1) {
    GGML_ASSERT(ggml_can_mul_mat(b0, a));

    const bool is_node = a->grad != NULL || b0->grad != NULL || b1->grad != NULL || c0->grad != NULL || c1->grad != NULL;

    struct ggml_tensor * result = ggml_op_result(ggml_new_tensor(ctx, GGML_TYPE_F32, GGML_MAX_DIMS, a->ne));

    result->op     = GGML_OP_FLASH_FF;
    result->grad   = is_node ? ggml_op_grad(ctx, result) : NULL;
    result->src[0] = a;
    result->src[1] = b0;
    result->src[2] = b1;
    result->src[3] = c0;
    result->src[4] = c1;
    return result;
}

// d must match q in all four extents. k and v share a third extent of their own, kvne2, because
// the product check lets k have fewer matrices than q along that axis.
struct ggml_tensor * ggml_flash_attn_back(struct ggml_context * ctx, struct ggml_tensor * q, struct ggml_tensor * k,
                                          struct ggml_tensor * v, struct ggml_tensor * d, bool masked) {
    GGML_ASSERT(ggml_can_mul_mat(k, q));

    const int64_t D     = q->ne[0];
    const int64_t N     = q->ne[1];
    const int64_t M     = k->ne[1];
    const int64_t ne2   = q->ne[2];
    const int64_t ne3   = q->ne[3];
    const int64_t kvne2 = k->ne[2];

    // v is laid out transposed against k: k is [D, M] and v is [M, D], innermost extent first.
    GGML_ASSERT(v->ne[0] == M);
    GGML_ASSERT(v->ne[1] == D);
    GGML_ASSERT(d->ne[0] == D);
    GGML_ASSERT(d->ne[1] == N);
    GGML_ASSERT(k->ne[3] == ne3);
    GGML_ASSERT(v->ne[2] == kvne2);
    GGML_ASSERT(v->ne[3] == ne3);
    GGML_ASSERT(d->ne[2] == ne2);
    GGML_ASSERT(d->ne[3] == ne3);

    // the gradients of q, k and v, each starting on a 16-byte boundary
    const enum ggml_type result_type = GGML_TYPE_F32;
    GGML_ASSERT(ggml_blck_size(result_type) == 1);
    const size_t tsize = ggml_type_size(result_type);

    // Byte offsets, not element indices. With D=2, N=3, M=5 and single outer extents, q takes 24
    // bytes padded to 32, k 40 padded to 48, and v the same, so the offsets are 0, 32 and 80 and
    // end is 128. That gives 32 floats, although the gradients hold only 26.
    const size_t offs_q = 0;
    const size_t offs_k = offs_q + GGML_PAD(ggml_nelements(q)*tsize, GGML_MEM_ALIGN);
    const size_t offs_v = offs_k + GGML_PAD(ggml_nelements(k)*tsize, GGML_MEM_ALIGN);
    const size_t end    = offs_v + GGML_PAD(ggml_nelements(v)*tsize, GGML_MEM_ALIGN);

    const int64_t nelements = (int64_t) ((end + tsize - 1)/tsize);
    struct ggml_tensor * result = ggml_op_result(ggml_new_tensor_1d(ctx, result_type, nelements));

    const int32_t params[] = { masked ? 1 : 0 };
    ggml_write_op_params(result, params, sizeof(params));

    result->op     = GGML_OP_FLASH_ATTN_BACK;
    result->src[0] = q;
    result->src[1] = k;
    result->src[2] = v;
    result->src[3] = d;
    return result;
}
