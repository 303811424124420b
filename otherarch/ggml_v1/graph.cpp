// Graph building: a depth-first walk over the recorded sources that lists the
// nodes in post-order and the plain data tensors as leafs.

#include "ggml_v1-impl.h"

#include <stddef.h>
#include <string.h>

static_assert(offsetof(struct ggml_v1_cgraph, work_size) == 16 && offsetof(struct ggml_v1_cgraph, work) == 24 &&
              offsetof(struct ggml_v1_cgraph, nodes) == 32 &&
              offsetof(struct ggml_v1_cgraph, perf_runs) == 32 + 3*GGML_V1_MAX_NODES*sizeof(void *) &&
              sizeof(struct ggml_v1_cgraph) == 32 + 3*GGML_V1_MAX_NODES*sizeof(void *) + 24,
              "graph record layout");

// Membership is by identity, a linear search: the tensors carry no visited mark.
static bool ggml_v1_graph_holds(const struct ggml_v1_cgraph * cgraph, const struct ggml_v1_tensor * t) {
    for (int i = 0; i < cgraph->n_nodes; i++) {
        if (cgraph->nodes[i] == t) {
            return true;
        }
    }
    for (int i = 0; i < cgraph->n_leafs; i++) {
        if (cgraph->leafs[i] == t) {
            return true;
        }
    }
    return false;
}

static void ggml_v1_visit_parents(struct ggml_v1_cgraph * cgraph, struct ggml_v1_tensor * node) {
    if (ggml_v1_graph_holds(cgraph, node)) {
        return;
    }

    if (node->src0) {
        ggml_v1_visit_parents(cgraph, node->src0);
    }
    if (node->src1) {
        ggml_v1_visit_parents(cgraph, node->src1);
    }
    for (int i = 0; i < GGML_V1_MAX_OPT; i++) {
        if (node->opt[i]) {
            ggml_v1_visit_parents(cgraph, node->opt[i]);
        }
    }

    if (node->op == GGML_V1_OP_NONE && node->grad == NULL) {
        // plain data: a leaf
        GGML_V1_ASSERT(cgraph->n_leafs < GGML_V1_MAX_NODES);

        cgraph->leafs[cgraph->n_leafs] = node;
        cgraph->n_leafs++;
    } else {
        GGML_V1_ASSERT(cgraph->n_nodes < GGML_V1_MAX_NODES);

        cgraph->nodes[cgraph->n_nodes] = node;
        cgraph->grads[cgraph->n_nodes] = node->grad;
        cgraph->n_nodes++;
    }
}

void ggml_v1_build_forward_expand(struct ggml_v1_cgraph * cgraph, struct ggml_v1_tensor * tensor) {
    const int n0 = cgraph->n_nodes;

    ggml_v1_visit_parents(cgraph, tensor);

    if (cgraph->n_nodes > n0) {
        GGML_V1_ASSERT(cgraph->nodes[cgraph->n_nodes - 1] == tensor);
    }
}

struct ggml_v1_cgraph ggml_v1_build_forward(struct ggml_v1_tensor * tensor) {
    // returned in the caller's storage: the record is too large to copy around
    struct ggml_v1_cgraph result;
    memset(&result, 0, sizeof(result));

    ggml_v1_build_forward_expand(&result, tensor);

    return result;
}

void ggml_v1_graph_reset(struct ggml_v1_cgraph * cgraph) {
    for (int i = 0; i < cgraph->n_nodes; i++) {
        struct ggml_v1_tensor * grad = cgraph->grads[i];
        if (grad) {
            ggml_v1_set_zero(grad);
        }
    }
}
