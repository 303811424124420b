// Sorting nodes: the row-wise argsort and the top-k view built on it.

#include "ggml-impl.h"

// Builds a node that yields, for each row, I32 indices in sorted order, leaving a's values
// untouched; ggml_top_k sorts descending and keeps the front of each row.
struct ggml_tensor * ggml_argsort(struct ggml_context * ctx, struct ggml_tensor * a, enum ggml_sort_order order) {
    struct ggml_tensor * result = ggml_op_result(ggml_new_tensor(ctx, GGML_TYPE_I32, GGML_MAX_DIMS, a->ne));

    const int32_t params[] = { (int32_t) order };
    ggml_write_op_params(result, params, sizeof(params));

    result->op     = GGML_OP_ARGSORT;
    result->src[0] = a;
    return result;
}

struct ggml_tensor * ggml_top_k(struct ggml_context * ctx, struct ggml_tensor * a, int k) {
    GGML_ASSERT(a->ne[0] >= k);

    struct ggml_tensor * result = ggml_argsort(ctx, a, GGML_SORT_DESC);

    // The sorted strides are kept, so rows lie ne[0] indices apart: for k = 3 of 10, nb[1] stays
    // 40.
    return ggml_view_4d(ctx, result, k, result->ne[1], result->ne[2], result->ne[3],
                        result->nb[1], result->nb[2], result->nb[3], 0);
}
