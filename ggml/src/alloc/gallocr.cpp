// Graph allocator: places the tensors of a graph in evaluation order, lets a
// node take over the memory of a source nothing else reads, and returns a
// tensor's memory as soon as the last node reading it has been placed.

#include "alloc-impl.h"
#include "ggml-impl.h"

#include <stdlib.h>
#include <string.h>

// A node may write its result over a source with these ops only.
static bool ggml_op_can_inplace(enum ggml_op op) {
    // An op that falls to the default gets a range of its own, even when a source is about to die.
    // Adding a case means its kernel will run with result and source at the same address.
    switch (op) {
        case GGML_OP_ADD:
        case GGML_OP_ADD1:
        case GGML_OP_SUB:
        case GGML_OP_MUL:
        case GGML_OP_DIV:
        case GGML_OP_SQR:
        case GGML_OP_SQRT:
        case GGML_OP_LOG:
        case GGML_OP_RMS_NORM:
        case GGML_OP_SCALE:
        case GGML_OP_DIAG_MASK_INF:
        case GGML_OP_DIAG_MASK_ZERO:
        case GGML_OP_SOFT_MAX:
        case GGML_OP_ROPE:
        case GGML_OP_UNARY:
            return true;
        default:
            return false;
    }
}

// Zeroed memory is a valid start: no parse sequence means graph order, and table sizes of 0 make
// the first walk allocate them.
ggml_gallocr_t ggml_gallocr_new(void) {
    ggml_gallocr_t galloc = (ggml_gallocr_t) calloc(1, sizeof(struct ggml_gallocr));
    GGML_ALLOC_ASSERT(galloc != NULL);
    return galloc;
}

void ggml_gallocr_free(ggml_gallocr_t galloc) {
    if (galloc == NULL) {
        return;
    }
    // hash_allocs is only ever the caller's array, dropped after each walk
    free(galloc->hash_set.keys);
    free(galloc->hash_values);
    free(galloc->parse_seq);
    free(galloc);
}

// Keeps a private copy, so the caller may drop list after the call. An n of 0 goes back to plain
// graph order.
void ggml_gallocr_set_parse_seq(ggml_gallocr_t galloc, const int * list, int n) {
    GGML_ALLOC_ASSERT(n >= 0);
    free(galloc->parse_seq);
    galloc->parse_seq     = NULL;
    galloc->parse_seq_len = 0;
    if (n == 0) {
        return;
    }
    galloc->parse_seq = (int *) malloc(sizeof(int) * (size_t) n);
    GGML_ALLOC_ASSERT(galloc->parse_seq != NULL);
    memcpy(galloc->parse_seq, list, sizeof(int) * (size_t) n);
    galloc->parse_seq_len = n;
}

// ---------------------------------------------------------------------------
// The walk

static struct ggml_gallocr_counts * ggml_gallocr_counts_of(ggml_gallocr_t galloc, struct ggml_tensor * t) {
    // Keys and counts are parallel arrays. A tensor met for the first time is inserted, and its
    // counts are 0 because both entry points clear hash_values before the walk.
    const size_t i = ggml_hash_find_or_insert(galloc->hash_set, t);
    return &galloc->hash_values[i];
}

// A set talloc serves every tensor of the walk; otherwise the caller's hash_allocs, indexed by the
// same slot as the key, picks one per tensor.
static ggml_tallocr_t ggml_gallocr_tallocr_of(ggml_gallocr_t galloc, struct ggml_tensor * t) {
    if (galloc->talloc != NULL) {
        return galloc->talloc;
    }
    const size_t i = ggml_hash_find_or_insert(galloc->hash_set, t);
    return galloc->hash_allocs[i];
}

// Whether the memory of t is managed by alloc (and may therefore be reused or released by it).
static bool ggml_tallocr_is_own(ggml_tallocr_t alloc, const struct ggml_tensor * t) {
    if (alloc == NULL || t->buffer != alloc->buffer) {
        return false;
    }
    // ggml_gallocr_place_view stamps a view with its own allocator's buffer, which may differ from
    // the buffer holding the bytes, so the source's buffer has to match as well.
    return !ggml_is_view(t) || t->view_src->buffer == alloc->buffer;
}

static void ggml_gallocr_place_view(ggml_gallocr_t galloc, struct ggml_tensor * view, bool update_backend) {
    ggml_tallocr_t alloc = ggml_gallocr_tallocr_of(galloc, view);
    GGML_ALLOC_ASSERT(alloc != NULL);
    // A view only gets an address by offset from its source, so the source must have been placed
    // before it.
    GGML_ALLOC_ASSERT(view->view_src != NULL && view->view_src->data != NULL);

    // False when a node takes over a source's memory: it then keeps its own backend field instead
    // of inheriting one.
    if (update_backend) {
        view->backend = view->view_src->backend;
    }
    view->buffer = alloc->buffer;
    view->data   = (char *) view->view_src->data + view->view_offs;

    if (!alloc->measure) {
        ggml_backend_buffer_init_tensor(alloc->buffer, view);
    }
}

static void ggml_gallocr_place_node(ggml_gallocr_t galloc, struct ggml_tensor * node) {
    // Makes placing idempotent: a source shared by several nodes, or memory set by the caller, is
    // left as it is.
    if (node->data != NULL) {
        return;
    }
    if (ggml_is_view(node)) {
        ggml_gallocr_place_view(galloc, node, true);
        return;
    }

    ggml_tallocr_t alloc = ggml_gallocr_tallocr_of(galloc, node);
    GGML_ALLOC_ASSERT(alloc != NULL);

    if (ggml_op_can_inplace(node->op)) {
        for (int i = 0; i < GGML_MAX_SRC; i++) {
            struct ggml_tensor * parent = node->src[i];
            if (parent == NULL) {
                break;
            }
            if (!ggml_tallocr_is_own(alloc, parent) || parent->data == NULL) {
                continue;
            }
            struct ggml_gallocr_counts * p_counts = ggml_gallocr_counts_of(galloc, parent);
            // Counts drop as readers are released, so 1 means this node is the last reader left,
            // not that there was only ever one. A node using the same source twice sees 2 and does
            // not take it over.
            if (p_counts->n_children != 1 || p_counts->n_views != 0 || !ggml_are_same_layout(node, parent)) {
                continue;
            }
            if (ggml_is_view(parent)) {
                // the memory belongs to the view's source: take it only when
                // this view is the source's last sharer and starts where it does
                struct ggml_tensor * view_src = parent->view_src;
                struct ggml_gallocr_counts * vs_counts = ggml_gallocr_counts_of(galloc, view_src);
                if (vs_counts->n_views == 1 && vs_counts->n_children == 0 && view_src->data == parent->data) {
                    // Points at the root source, not at the intermediate view, so one n_views
                    // count covers all sharers. For b = sqr(a), c = scale(b) with equal layouts
                    // and a owned here: b takes a (a.n_views 1), then c takes it through b (2).
                    // Releasing b brings it to 1, and releasing c to 0, which frees a.
                    node->view_src = view_src;
                    vs_counts->n_views += 1;
                    ggml_gallocr_place_view(galloc, node, false);
                    return;
                }
            } else {
                node->view_src = parent;
                // This count is what keeps the parent's memory alive: when n_children falls to 0
                // right after this node, the non-zero n_views stops ggml_gallocr_release_parents
                // from freeing bytes the node now holds.
                p_counts->n_views += 1;
                ggml_gallocr_place_view(galloc, node, false);
                return;
            }
        }
    }

    ggml_tallocr_alloc(alloc, node);
}

// Sources go first because leafs are not in the node list and would otherwise get no memory, and
// because a node can only take over a source that already has data.
static void ggml_gallocr_place_sources_and_node(ggml_gallocr_t galloc, struct ggml_tensor * node) {
    for (int j = 0; j < GGML_MAX_SRC; j++) {
        struct ggml_tensor * parent = node->src[j];
        if (parent == NULL) {
            break;
        }
        ggml_gallocr_place_node(galloc, parent);
    }
    ggml_gallocr_place_node(galloc, node);
}

static void ggml_gallocr_release(ggml_gallocr_t galloc, struct ggml_tensor * t) {
    ggml_tallocr_t alloc = ggml_gallocr_tallocr_of(galloc, t);
    // Without an allocator for this tensor there is no free list to return it to.
    // ggml_tallocr_release_tensor further ignores tensors from another buffer.
    if (alloc != NULL) {
        ggml_tallocr_release_tensor(alloc, t);
    }
}

// Must run after the node is placed. Releasing earlier could hand a source's range to the node's
// own result while the op still reads it.
static void ggml_gallocr_release_parents(ggml_gallocr_t galloc, struct ggml_tensor * node) {
    for (int j = 0; j < GGML_MAX_SRC; j++) {
        struct ggml_tensor * parent = node->src[j];
        if (parent == NULL) {
            break;
        }
        struct ggml_gallocr_counts * p_counts = ggml_gallocr_counts_of(galloc, parent);
        // Undoes one count per source slot, mirroring the first pass of the walk, so a source used
        // twice is decremented twice.
        p_counts->n_children -= 1;

        if (p_counts->n_children == 0 && p_counts->n_views == 0) {
            if (ggml_is_view(parent)) {
                struct ggml_tensor * view_src = parent->view_src;
                struct ggml_gallocr_counts * vs_counts = ggml_gallocr_counts_of(galloc, view_src);
                // A dead view owns no bytes; it only gives up its share. The source's range is
                // returned once it has neither readers nor other sharers.
                vs_counts->n_views -= 1;
                if (vs_counts->n_views == 0 && vs_counts->n_children == 0) {
                    ggml_gallocr_release(galloc, view_src);
                }
            } else {
                ggml_gallocr_release(galloc, parent);
            }
        }
    }
}

// Runs in two passes, since the last reader of a tensor is known only after all nodes have been
// counted. Tensors without readers in the graph, such as final results, never reach a count of 0
// by decrement and stay allocated.
static void ggml_gallocr_walk_graph(ggml_gallocr_t galloc, struct ggml_cgraph * gf) {
    // count readers and sharers; views that already point at data but have no
    // buffer yet are given one now
    for (int i = 0; i < gf->n_nodes; i++) {
        struct ggml_tensor * node = gf->nodes[i];

        if (ggml_is_view(node)) {
            ggml_gallocr_counts_of(galloc, node->view_src)->n_views += 1;
            // ggml_gallocr_place_node returns early for tensors with data, so this is where such
            // views get the buffer that the ownership checks compare.
            if (node->buffer == NULL && node->data != NULL) {
                ggml_gallocr_place_view(galloc, node, true);
            }
        }

        for (int j = 0; j < GGML_MAX_SRC; j++) {
            struct ggml_tensor * parent = node->src[j];
            if (parent == NULL) {
                break;
            }
            ggml_gallocr_counts_of(galloc, parent)->n_children += 1;
            if (ggml_is_view(parent) && parent->buffer == NULL && parent->data != NULL) {
                ggml_gallocr_place_view(galloc, parent, true);
            }
        }
    }

    if (galloc->parse_seq_len == 0) {
        for (int i = 0; i < gf->n_nodes; i++) {
            ggml_gallocr_place_sources_and_node(galloc, gf->nodes[i]);
            ggml_gallocr_release_parents(galloc, gf->nodes[i]);
        }
        return;
    }

    // parse sequence: nodes are placed as listed; a -1 releases the parents of
    // every node listed since the previous -1
    int last_barrier_pos = 0;
    for (int ind = 0; ind < galloc->parse_seq_len; ind++) {
        const int i = galloc->parse_seq[ind];
        if (i != -1) {
            GGML_ALLOC_ASSERT(i >= 0 && i < gf->n_nodes);
            ggml_gallocr_place_sources_and_node(galloc, gf->nodes[i]);
            continue;
        }
        // Until the barrier, the listed nodes do not reuse each other's sources. With {0, 1, -1,
        // 2, -1}, nodes 0 and 1 are both placed before either's parents are released; node 2 can
        // then use that memory. Nodes after the last -1 release nothing.
        for (int j = last_barrier_pos; j < ind; j++) {
            ggml_gallocr_release_parents(galloc, gf->nodes[galloc->parse_seq[j]]);
        }
        last_barrier_pos = ind + 1;
    }
}

// A graph view has no visited set of its own; size the table for every tensor
// the walk can meet (each node, its sources, and their view sources).
static size_t ggml_gallocr_hash_size_for(const struct ggml_cgraph * graph) {
    if (graph->visited_hash_table.size > 0) {
        return graph->visited_hash_table.size;
    }
    const size_t n_nodes = (size_t) graph->n_nodes;
    // Per node: itself, its view source, and each source with its view source. Doubling keeps the
    // table at most about half full. If GGML_MAX_SRC is 10, 3 nodes and 5 leafs ask for 2 * (3 *
    // 22 + 5) + 1 = 143 slots.
    return ggml_hash_size(2 * (n_nodes * (2 + 2 * GGML_MAX_SRC) + (size_t) graph->n_leafs) + 1);
}

size_t ggml_gallocr_alloc_graph(ggml_gallocr_t galloc, ggml_tallocr_t talloc, struct ggml_cgraph * graph) {
    const size_t hash_size = ggml_gallocr_hash_size_for(graph);

    // Tables only grow. The old contents need not be copied, as every walk starts from cleared
    // ones.
    if (galloc->hash_set.size < hash_size) {
        free(galloc->hash_set.keys);
        galloc->hash_set.keys = (struct ggml_tensor **) malloc(sizeof(struct ggml_tensor *) * hash_size);
        GGML_ALLOC_ASSERT(galloc->hash_set.keys != NULL);
        galloc->hash_set.size = hash_size;
    }
    if (galloc->hash_values_size < galloc->hash_set.size) {
        free(galloc->hash_values);
        galloc->hash_values = (struct ggml_gallocr_counts *) malloc(sizeof(struct ggml_gallocr_counts) * galloc->hash_set.size);
        GGML_ALLOC_ASSERT(galloc->hash_values != NULL);
        galloc->hash_values_size = galloc->hash_set.size;
    }

    // Clears the full table, not just hash_size slots: lookups range over hash_set.size, and keys
    // from a previous graph would take up slots or carry stale counts.
    memset(galloc->hash_set.keys, 0, sizeof(struct ggml_tensor *) * galloc->hash_set.size);
    memset(galloc->hash_values, 0, sizeof(struct ggml_gallocr_counts) * galloc->hash_set.size);

    galloc->talloc = talloc;
    ggml_gallocr_walk_graph(galloc, graph);
    galloc->talloc = NULL;

    // The peak end offset from the buffer's base, including earlier allocations from the same
    // talloc, not the size of this graph alone.
    return ggml_tallocr_max_size(talloc);
}

// Places one graph across several allocators. hash_node_talloc needs one entry per slot of
// hash_set, in the same positions as the keys; both are borrowed for the walk.
void ggml_gallocr_alloc_graph_n(ggml_gallocr_t galloc, struct ggml_cgraph * graph, struct ggml_hash_set hash_set,
                                ggml_tallocr_t * hash_node_talloc) {
    const size_t hash_size = hash_set.size;
    GGML_ALLOC_ASSERT(hash_size >= (size_t)(graph->n_nodes + graph->n_leafs));

    // A non-NULL value here would override the per-tensor table in ggml_gallocr_tallocr_of.
    galloc->talloc = NULL;

    if (galloc->hash_values_size < hash_size) {
        free(galloc->hash_values);
        galloc->hash_values = (struct ggml_gallocr_counts *) malloc(sizeof(struct ggml_gallocr_counts) * hash_size);
        GGML_ALLOC_ASSERT(galloc->hash_values != NULL);
        galloc->hash_values_size = hash_size;
    }

    // Frees the table left by ggml_gallocr_alloc_graph before the caller's keys replace the
    // pointer.
    free(galloc->hash_set.keys);
    galloc->hash_set    = hash_set;
    galloc->hash_allocs = hash_node_talloc;

    memset(galloc->hash_values, 0, sizeof(struct ggml_gallocr_counts) * hash_size);

    ggml_gallocr_walk_graph(galloc, graph);

    // the keys and allocators stay the caller's
    galloc->hash_set.keys = NULL;
    // Size 0 makes the next ggml_gallocr_alloc_graph allocate a key table of its own; hash_values
    // is ours and is kept for reuse.
    galloc->hash_set.size = 0;
    galloc->hash_allocs   = NULL;
}
