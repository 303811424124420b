// Graph copy onto another backend (structure and data), and the node-by-node
// comparison of two backends built on it.

#include "ggml-backend-impl.h"
#include "ggml-impl.h"

#include <stdlib.h>
#include <string.h>

// These operations only describe their source's memory in another shape or order and produce no
// data, so the comparison below has nothing of their own to check.
static inline bool ggml_is_view_op(enum ggml_op op) {
    return op == GGML_OP_RESHAPE || op == GGML_OP_VIEW || op == GGML_OP_PERMUTE || op == GGML_OP_TRANSPOSE;
}

// Working state of one copy. The slot that a source tensor gets in hash_set also indexes
// node_copies and node_init, so all three arrays have the same length and the table must not be
// resized while the copy runs.
struct ggml_graph_copy_state {
    struct ggml_hash_set hash_set;
    struct ggml_tensor ** node_copies;
    // Set once a tensor's data has been handled, so that shared sources are filled only once.
    bool * node_init;
    struct ggml_context * ctx_allocated;
    struct ggml_context * ctx_unallocated;
};

// The copy of src (made once): views go to the context that is not placed in
// the new buffer, since they take their data from their (copied) view_src.
static struct ggml_tensor * ggml_backend_graph_dup_tensor(struct ggml_graph_copy_state * st, struct ggml_tensor * src) {
    GGML_BACKEND_ASSERT(src != NULL);
    GGML_BACKEND_ASSERT(src->data && "graph must be allocated");

    // Inserting both tests and claims the slot. A tensor used by two nodes is duplicated on the
    // first visit, and the second visit returns that same copy, which keeps the sharing of the
    // original graph.
    const size_t id = ggml_hash_insert(st->hash_set, src);
    if (id == GGML_HASHTABLE_ALREADY_EXISTS) {
        return st->node_copies[ggml_hash_find(st->hash_set, src)];
    }

    struct ggml_tensor * dst = ggml_dup_tensor(src->view_src != NULL ? st->ctx_unallocated : st->ctx_allocated, src);
    GGML_BACKEND_ASSERT(dst != NULL);
    // A fresh tensor gets the strides of a contiguous layout. Those of a permuted or strided
    // source have to be carried over, or the layout check in ggml_backend_tensor_copy would fail.
    for (int i = 0; i < GGML_MAX_DIMS; i++) {
        dst->nb[i] = src->nb[i];
    }
    if (src->view_src != NULL) {
        dst->view_src  = ggml_backend_graph_dup_tensor(st, src->view_src);
        dst->view_offs = src->view_offs;
    }
    dst->op = src->op;
    memcpy(dst->op_params, src->op_params, sizeof(dst->op_params));
    ggml_set_name(dst, src->name);

    // Sources are taken to fill the array from the front, so the first NULL ends the list. The
    // recursion also brings in leaves, which the node list does not contain.
    for (int i = 0; i < GGML_MAX_SRC; i++) {
        struct ggml_tensor * s = src->src[i];
        if (s == NULL) {
            break;
        }
        dst->src[i] = ggml_backend_graph_dup_tensor(st, s);
    }

    // The copy is recorded only after its sources are done. This is enough because a graph has no
    // cycles, so the recursion cannot come back to src before this point.
    st->node_copies[id] = dst;
    return dst;
}

// Second pass: gives the copy of src its data, then does the same for its sources. It needs the
// copies from ggml_backend_graph_dup_tensor and the buffer to exist.
static void ggml_backend_graph_fill_tensor(struct ggml_graph_copy_state * st, struct ggml_tensor * src) {
    const size_t id = ggml_hash_find(st->hash_set, src);
    if (st->node_init[id]) {
        return;
    }
    st->node_init[id] = true;

    struct ggml_tensor * dst = st->node_copies[id];
    if (dst->view_src != NULL) {
        // The source of the view goes first, since ggml_backend_view_init reads its buffer and
        // data. A view needs no copy of its own: its bytes arrive with the source.
        ggml_backend_graph_fill_tensor(st, src->view_src);
        ggml_backend_view_init(dst->view_src->buffer, dst);
    } else {
        ggml_backend_tensor_copy(src, dst);
    }

    for (int i = 0; i < GGML_MAX_SRC; i++) {
        struct ggml_tensor * s = src->src[i];
        if (s == NULL) {
            break;
        }
        ggml_backend_graph_fill_tensor(st, s);
    }
}

struct ggml_backend_graph_copy_result ggml_backend_graph_copy(ggml_backend_t backend, struct ggml_cgraph * graph) {
    // A graph view has no visited set; size for every tensor it can reach.
    size_t hash_size = graph->visited_hash_table.size;
    // A node counts for itself, its view source and up to GGML_MAX_SRC sources. The sum is doubled
    // to leave free slots for probing.
    if (hash_size == 0) {
        hash_size = ggml_hash_size(2*((size_t) graph->n_nodes*(GGML_MAX_SRC + 2) + (size_t) graph->n_leafs) + 1);
    }

    struct ggml_graph_copy_state st;
    st.hash_set.size = hash_size;
    st.hash_set.keys = (struct ggml_tensor **) calloc(hash_size, sizeof(struct ggml_tensor *));
    st.node_copies   = (struct ggml_tensor **) calloc(hash_size, sizeof(struct ggml_tensor *));
    st.node_init     = (bool *) calloc(hash_size, sizeof(bool));
    GGML_BACKEND_ASSERT(st.hash_set.keys != NULL && st.node_copies != NULL && st.node_init != NULL);

    // The larger of the two values is used, so the new graph has room for the nodes even when the
    // recorded size is smaller.
    const size_t graph_size = graph->size > graph->n_nodes ? (size_t) graph->size : (size_t) graph->n_nodes;
    // With no_alloc the contexts hold only tensor records and the graph, not tensor data. One
    // record per hash slot is enough, as no tensor is duplicated twice.
    struct ggml_init_params params = {
        /*.mem_size   =*/ hash_size*ggml_tensor_overhead() + ggml_graph_overhead_custom(graph_size, false),
        /*.mem_buffer =*/ NULL,
        /*.no_alloc   =*/ true,
    };
    st.ctx_allocated   = ggml_init(params);
    st.ctx_unallocated = ggml_init(params);
    GGML_BACKEND_ASSERT(st.ctx_allocated != NULL && st.ctx_unallocated != NULL);

    for (int i = 0; i < graph->n_nodes; i++) {
        ggml_backend_graph_dup_tensor(&st, graph->nodes[i]);
    }

    // This has to wait until every node is duplicated, because the buffer is sized from the
    // tensors then present in the context. Views sit in the other context and take no room.
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(st.ctx_allocated, backend);

    for (int i = 0; i < graph->n_nodes; i++) {
        ggml_backend_graph_fill_tensor(&st, graph->nodes[i]);
    }

    struct ggml_cgraph * graph_copy = ggml_new_graph_custom(st.ctx_allocated, graph_size, false);
    GGML_BACKEND_ASSERT(graph_copy != NULL);
    for (int i = 0; i < graph->n_nodes; i++) {
        // Nodes keep their positions, so index i means the same operation in both graphs; the
        // comparison relies on it. Leaves are not listed, only reached through the src pointers.
        graph_copy->nodes[i] = st.node_copies[ggml_hash_find(st.hash_set, graph->nodes[i])];
    }
    graph_copy->n_nodes = graph->n_nodes;

    // Only the lookup tables end here. The buffer and both contexts pass to the caller, who
    // releases them with ggml_backend_graph_copy_free.
    free(st.hash_set.keys);
    free(st.node_copies);
    free(st.node_init);

    struct ggml_backend_graph_copy_result result = { buffer, st.ctx_allocated, st.ctx_unallocated, graph_copy };
    return result;
}

void ggml_backend_graph_copy_free(struct ggml_backend_graph_copy_result copy) {
    // The graph itself lives in ctx_allocated, so the graph pointer and all copied tensors are
    // invalid after this call.
    ggml_backend_buffer_free(copy.buffer);
    ggml_free(copy.ctx_allocated);
    ggml_free(copy.ctx_unallocated);
}

void ggml_backend_compare_graph_backend(ggml_backend_t backend1, ggml_backend_t backend2, struct ggml_cgraph * graph,
                                        ggml_backend_compare_callback callback, void * user_data) {
    struct ggml_backend_graph_copy_result copy = ggml_backend_graph_copy(backend2, graph);
    struct ggml_cgraph * g1 = graph;
    struct ggml_cgraph * g2 = copy.graph;

    GGML_BACKEND_ASSERT(g1->n_nodes == g2->n_nodes);

    for (int i = 0; i < g1->n_nodes; i++) {
        struct ggml_tensor * t1 = g1->nodes[i];
        struct ggml_tensor * t2 = g2->nodes[i];

        GGML_BACKEND_ASSERT(t1->op == t2->op && ggml_are_same_layout(t1, t2));

        // Each view holds the single node i. Both graphs advance in step, and each backend works
        // from its own earlier results, so a deviation can carry over into later nodes.
        struct ggml_cgraph g1v = ggml_graph_view(g1, i, i + 1);
        struct ggml_cgraph g2v = ggml_graph_view(g2, i, i + 1);

        ggml_backend_graph_compute(backend1, &g1v);
        ggml_backend_graph_compute(backend2, &g2v);

        // The test comes after the computation, so view nodes still run on both backends and only
        // the callback is left out.
        if (ggml_is_view_op(t1->op)) {
            continue;
        }
        // A false return stops the comparison early; the copy is still released below.
        if (!callback(i, t1, t2, user_data)) {
            break;
        }
    }

    ggml_backend_graph_copy_free(copy);
}
