// The scheduler: one graph over several backends. Every tensor is assigned a
// backend (from where its data lives, or from its sources), the node list is
// cut into splits of consecutive nodes on one backend, tensors read across a
// cut get a copy on the reading side, and the graph allocator places
// everything in one buffer per backend, sized by a measuring pass.

#include "sched-impl.h"
#include "ggml-impl.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

// Runs one compute graph across several backends in two phases that share a pointer-keyed table of
// allocators and tensor copies. Creation sets up measuring allocators, the measuring call sizes
// the tables and swaps in real allocators, and the compute call then splits, allocates and runs
// graphs that fit those tables. Splitting is common to both phases: it rebuilds the table,
// redirects the graph's own source pointers to copies, and leaves behind a combined graph for the
// allocator and a list of splits for the compute loop. Caller-made node assignments are kept in a
// separate list that feeds the split and is emptied after a compute.
static inline bool ggml_is_view_op(enum ggml_op op) {
    return op == GGML_OP_RESHAPE || op == GGML_OP_VIEW || op == GGML_OP_PERMUTE || op == GGML_OP_TRANSPOSE;
}

// Priorities: the index in the scheduler's order (lower is preferred).
static int sched_backend_prio(ggml_backend_sched_t sched, ggml_backend_t backend) {
    for (int i = 0; i < sched->n_backends; i++) {
        if (sched->backends[i] == backend) {
            return i;
        }
    }
    // INT_MAX marks a backend outside this scheduler. It also compares as worse than any real
    // index, and callers test for it before indexing an array.
    return INT_MAX;
}

// Finds the allocator by its position in tallocs, which runs parallel to backends, so the result
// serves both as a priority and as the backend index into node_copies.
static int sched_allocr_prio(ggml_backend_sched_t sched, ggml_tallocr_t allocr) {
    for (int i = 0; i < sched->n_backends; i++) {
        if (sched->tallocs[i] == allocr) {
            return i;
        }
    }
    return INT_MAX;
}

// Maps an allocator back to its backend through the shared index. An unassigned tensor (NULL) and
// an unknown allocator both give NULL.
static ggml_backend_t sched_allocr_backend(ggml_backend_sched_t sched, ggml_tallocr_t allocr) {
    const int i = allocr == NULL ? INT_MAX : sched_allocr_prio(sched, allocr);
    return i == INT_MAX ? NULL : sched->backends[i];
}

// The first backend, in priority order, that can use the buffer.
static ggml_backend_t sched_buffer_backend(ggml_backend_sched_t sched, ggml_backend_buffer_t buffer) {
    for (int i = 0; i < sched->n_backends; i++) {
        if (ggml_backend_buft_supports_backend(ggml_backend_buffer_type(buffer), sched->backends[i])) {
            return sched->backends[i];
        }
    }
    // Reached when the buffer type suits none of the backends; the string literal is there so that
    // the failed condition carries the message.
    GGML_BACKEND_ASSERT(false && "tensor buffer type not supported by any backend");
    return NULL;
}

// Looking up a tensor not seen before inserts it, so even a read takes up a slot. The table must
// therefore have room for the graph's tensors and for the copies made while splitting.
static inline size_t sched_hash_id(ggml_backend_sched_t sched, struct ggml_tensor * t) {
    return ggml_hash_find_or_insert(sched->hash_set, t);
}

// Returns the slot itself rather than its value, so callers can test and assign through one
// pointer. A NULL in the slot means that the tensor has no backend yet.
static inline ggml_tallocr_t * sched_node_allocr(ggml_backend_sched_t sched, struct ggml_tensor * t) {
    return &sched->node_talloc[sched_hash_id(sched, t)];
}

// ---------------------------------------------------------------------------
// Life cycle

ggml_backend_sched_t ggml_backend_sched_new(ggml_backend_t * backends, int n_backends) {
    GGML_BACKEND_ASSERT(n_backends <= GGML_MAX_BACKENDS);
    GGML_BACKEND_ASSERT(n_backends > 0);

    // Zeroed memory is the valid empty state: no tables, no context, no pool and a table size of
    // 0. The first measure can then free the old tables unconditionally, and a compute before it
    // fails its size assertion.
    ggml_backend_sched_t sched = (ggml_backend_sched_t) calloc(1, sizeof(struct ggml_backend_sched));
    GGML_BACKEND_ASSERT(sched != NULL);

    sched->n_backends = n_backends;
    for (int i = 0; i < n_backends; i++) {
        // The backends are borrowed: the array is copied, but ggml_backend_sched_free does not
        // free the backends themselves.
        sched->backends[i] = backends[i];
    }

    sched->galloc = ggml_gallocr_new();
    for (int i = 0; i < n_backends; i++) {
        // Measuring allocators come first because the buffer sizes are unknown until a graph has
        // been measured.
        sched->tallocs[i] = ggml_tallocr_new_measure_from_backend(backends[i]);
    }
    return sched;
}

// Shared by the final free and by a repeated measure. Clearing the pointers and the size leaves
// the same state as a new scheduler, so a second call does nothing harmful.
static void sched_free_tables(ggml_backend_sched_t sched) {
    free(sched->hash_set.keys);
    free(sched->node_talloc);
    free(sched->node_copies);
    sched->hash_set.keys = NULL;
    sched->hash_set.size = 0;
    sched->node_talloc   = NULL;
    sched->node_copies   = NULL;
}

void ggml_backend_sched_free(ggml_backend_sched_t sched) {
    if (sched == NULL) {
        return;
    }
    for (int i = 0; i < sched->n_backends; i++) {
        ggml_tallocr_free(sched->tallocs[i]);
    }
    ggml_gallocr_free(sched->galloc);
    sched_free_tables(sched);
    // The context was built over ctx_pool, so it goes before the pool it uses.
    ggml_free(sched->ctx);
    ggml_aligned_free(sched->ctx_pool);
    free(sched->preassigned);
    free(sched);
}

// Gives NULL for a backend that is not in the scheduler, where ggml_backend_sched_get_buffer
// asserts. The pointer holds until the next ggml_backend_sched_init_measure, which replaces the
// allocators.
ggml_tallocr_t ggml_backend_sched_get_tallocr(ggml_backend_sched_t sched, ggml_backend_t backend) {
    const int backend_index = sched_backend_prio(sched, backend);
    return backend_index == INT_MAX ? NULL : sched->tallocs[backend_index];
}

ggml_backend_buffer_t ggml_backend_sched_get_buffer(ggml_backend_sched_t sched, ggml_backend_t backend) {
    const int backend_index = sched_backend_prio(sched, backend);
    GGML_BACKEND_ASSERT(backend_index >= 0 && backend_index < sched->n_backends);
    return ggml_tallocr_get_buffer(sched->tallocs[backend_index]);
}

// Records the choice for the next split. Assigning the same node again overwrites its entry, so a
// node appears once in the list. The entries survive a measure and are dropped at the end of a
// compute.
void ggml_backend_sched_set_node_backend(ggml_backend_sched_t sched, struct ggml_tensor * node, ggml_backend_t backend) {
    const int backend_index = sched_backend_prio(sched, backend);
    GGML_BACKEND_ASSERT(backend_index >= 0 && backend_index < sched->n_backends);

    for (int i = 0; i < sched->n_preassigned; i++) {
        if (sched->preassigned[i].node == node) {
            sched->preassigned[i].backend_index = backend_index;
            return;
        }
    }
    if (sched->n_preassigned == sched->preassigned_cap) {
        // Capacity goes 16, 32, 64 and so on; realloc on the initial NULL pointer acts as malloc.
        const int cap = sched->preassigned_cap > 0 ? 2*sched->preassigned_cap : 16;
        void * grown = realloc(sched->preassigned, sizeof(struct ggml_backend_sched_preassign)*(size_t) cap);
        GGML_BACKEND_ASSERT(grown != NULL);
        sched->preassigned     = (struct ggml_backend_sched_preassign *) grown;
        sched->preassigned_cap = cap;
    }
    sched->preassigned[sched->n_preassigned].node    = node;
    sched->preassigned[sched->n_preassigned].backend_index = backend_index;
    sched->n_preassigned++;
}

// ---------------------------------------------------------------------------
// Splitting

// A fresh context for the copies and the built graph, over a pool that grows
// to the largest graph split so far (so the built graph always fits).
static void sched_reset_ctx(ggml_backend_sched_t sched, int n_nodes) {
    // Ends the life of the previous split's copies and combined graph, so pointers to them must
    // not be used past this point. The context must be gone before its pool can be replaced below.
    ggml_free(sched->ctx);
    sched->ctx = NULL;

    const size_t max_copies = (size_t) GGML_MAX_SPLITS*GGML_MAX_SPLIT_INPUTS;
    // Sized for the worst case, where every split has the maximum number of inputs and each one
    // needs its own copy: that many tensor headers, plus a graph able to list them beside the
    // original nodes.
    const size_t need = max_copies*ggml_tensor_overhead() + ggml_graph_overhead_custom((size_t) n_nodes + max_copies, false);
    // The pool is replaced only when too small: after a 1000-node graph, a 200-node graph reuses
    // the same memory.
    if (sched->ctx_pool_size < need) {
        ggml_aligned_free(sched->ctx_pool);
        sched->ctx_pool = ggml_aligned_malloc(need);
        GGML_BACKEND_ASSERT(sched->ctx_pool != NULL);
        sched->ctx_pool_size = need;
    }

    // With no_alloc set, the context holds tensor headers and the graph but no tensor data; the
    // data is placed later by the graph allocator.
    struct ggml_init_params params = {
        /*.mem_size   =*/ sched->ctx_pool_size,
        /*.mem_buffer =*/ sched->ctx_pool,
        /*.no_alloc   =*/ true,
    };
    sched->ctx = ggml_init(params);
    GGML_BACKEND_ASSERT(sched->ctx != NULL);
}

// Of the candidates seen so far, keep the one with the better priority, but
// only when it is at least as large (the first candidate always starts).
struct sched_choice {
    ggml_tallocr_t allocr;
    int    prio;
    size_t size;
};

static void sched_consider(struct sched_choice * best, ggml_tallocr_t allocr, int prio, size_t size) {
    // Both conditions must hold to replace a choice. With 4096 bytes at priority 1 seen first, a
    // 16-byte source at priority 0 changes nothing, while an 8192-byte one takes over. With 16
    // bytes at priority 0 seen first, 4096 bytes at priority 1 do not win either.
    if (best->allocr == NULL || (prio < best->prio && size >= best->size)) {
        best->allocr = allocr;
        best->prio   = prio;
        best->size   = size;
    }
}

// Assigns backends in passes from the firmest evidence to the weakest, and a later pass leaves
// earlier assignments alone. It edits the caller's graph: sources read across a cut are replaced
// by copies that live in sched->ctx, so those pointers last only until the next split resets that
// context.
static void sched_split_graph(ggml_backend_sched_t sched, struct ggml_cgraph * graph) {
    const size_t hash_size = sched->hash_set.size;
    // The keys and both arrays are cleared together because they share slot numbers; a stale entry
    // would otherwise be read as belonging to whatever tensor next lands in that slot.
    memset(sched->hash_set.keys, 0, sizeof(struct ggml_tensor *)*hash_size);
    memset(sched->node_talloc, 0, sizeof(ggml_tallocr_t)*hash_size);
    memset(sched->node_copies, 0, sizeof(sched->node_copies[0])*hash_size);
    sched->n_splits = 0;
    sched_reset_ctx(sched, graph->n_nodes);

    // assignments the caller made survive the clearing
    for (int i = 0; i < sched->n_preassigned; i++) {
        *sched_node_allocr(sched, sched->preassigned[i].node) = sched->tallocs[sched->preassigned[i].backend_index];
    }

    // leaves: where their data is
    for (int i = 0; i < graph->n_leafs; i++) {
        struct ggml_tensor * leaf = graph->leafs[i];
        ggml_tallocr_t * leaf_allocr = sched_node_allocr(sched, leaf);
        // Already set by the caller's assignment, which takes precedence over the data's location.
        if (*leaf_allocr != NULL) {
            continue;
        }
        // A leaf's own buffer decides first, then the buffer of the tensor it views. A leaf with
        // neither stays open and later follows a node that reads it.
        if (leaf->buffer != NULL) {
            *leaf_allocr = ggml_backend_sched_get_tallocr(sched, sched_buffer_backend(sched, leaf->buffer));
        } else if (leaf->view_src != NULL && leaf->view_src->buffer != NULL) {
            *leaf_allocr = ggml_backend_sched_get_tallocr(sched, sched_buffer_backend(sched, leaf->view_src->buffer));
        }
    }

    // nodes: where their data is, or where their largest preferred source is
    for (int i = 0; i < graph->n_nodes; i++) {
        struct ggml_tensor * node = graph->nodes[i];
        ggml_tallocr_t * node_allocr = sched_node_allocr(sched, node);
        if (*node_allocr != NULL) {
            continue;
        }
        ggml_backend_t backend = NULL;
        if (node->buffer != NULL) {
            backend = sched_buffer_backend(sched, node->buffer);
        } else if (node->view_src != NULL && node->view_src->buffer != NULL) {
            backend = sched_buffer_backend(sched, node->view_src->buffer);
        } else {
            struct sched_choice best = { NULL, INT_MAX, 0 };
            // Sources are packed from index 0, so the first NULL ends the list.
            for (int j = 0; j < GGML_MAX_SRC; j++) {
                struct ggml_tensor * src = node->src[j];
                if (src == NULL) {
                    break;
                }
                // Sources without a buffer of their own do not count here; the next pass weighs
                // them by their table entries instead.
                if (src->buffer != NULL) {
                    ggml_backend_t src_backend = sched_buffer_backend(sched, src->buffer);
                    sched_consider(&best, ggml_backend_sched_get_tallocr(sched, src_backend),
                                   sched_backend_prio(sched, src_backend), ggml_nbytes(src));
                }
            }
            if (best.allocr != NULL) {
                backend = sched_allocr_backend(sched, best.allocr);
            }
        }
        // With no evidence the slot stays NULL, which is what marks the node as open for the
        // passes below.
        if (backend != NULL) {
            *sched_node_allocr(sched, node) = ggml_backend_sched_get_tallocr(sched, backend);
        }
    }

    // nodes still open: from the assignments of their sources
    for (int i = 0; i < graph->n_nodes; i++) {
        // The walk goes forward, so a node settled here already counts as an assigned source for
        // the nodes after it, and one known backend can spread down a chain in a single pass.
        struct ggml_tensor * node = graph->nodes[i];
        if (*sched_node_allocr(sched, node) != NULL) {
            continue;
        }
        struct sched_choice best = { NULL, INT_MAX, 0 };
        for (int j = 0; j < GGML_MAX_SRC; j++) {
            struct ggml_tensor * src = node->src[j];
            if (src == NULL) {
                break;
            }
            ggml_tallocr_t src_allocr = *sched_node_allocr(sched, src);
            if (src_allocr != NULL) {
                sched_consider(&best, src_allocr, sched_allocr_prio(sched, src_allocr), ggml_nbytes(src));
            }
        }
        if (best.allocr != NULL) {
            *sched_node_allocr(sched, node) = best.allocr;
        }
    }

    // sources still open go where they are read
    for (int i = 0; i < graph->n_nodes; i++) {
        struct ggml_tensor * node = graph->nodes[i];
        // The first reader with a backend decides; a later reader on another backend gets a copy.
        // Being a forward walk, this settles the direct sources of an assigned node but does not
        // carry on to open nodes further back in the chain.
        ggml_tallocr_t node_allocr = *sched_node_allocr(sched, node);
        for (int j = 0; j < GGML_MAX_SRC; j++) {
            struct ggml_tensor * src = node->src[j];
            if (src == NULL) {
                break;
            }
            ggml_tallocr_t * src_allocr = sched_node_allocr(sched, src);
            if (*src_allocr == NULL) {
                *src_allocr = node_allocr;
            }
        }
    }

    // Without a backend a node has no allocator to be placed with and no
    // index in the copy table: such a graph cannot be cut.
    int n_unassigned = 0;
    for (int i = 0; i < graph->n_nodes; i++) {
        struct ggml_tensor * node = graph->nodes[i];
        if (*sched_node_allocr(sched, node) == NULL) {
            // The names are printed before the assertion below, so one failing run lists all the
            // unassigned nodes.
            fprintf(stderr, "!!!!!!! %s has no backend\n", node->name);
            n_unassigned++;
        }
    }
    GGML_BACKEND_ASSERT(n_unassigned == 0 && "every node needs a backend (from its buffers, its sources or set_node_backend)");

    // An empty graph skips the cutting and keeps n_splits at 0, so a compute then runs nothing.
    if (graph->n_nodes > 0) {
        ggml_tallocr_t cur_allocr = *sched_node_allocr(sched, graph->nodes[0]);
        // Split 0 takes the backend of the first node that is not a view, so leading views join
        // the work that follows them rather than forming a split of their own. If the graph holds
        // only views, the first node's assignment stands.
        for (int i = 0; i < graph->n_nodes; i++) {
            if (!ggml_is_view_op(graph->nodes[i]->op)) {
                cur_allocr = *sched_node_allocr(sched, graph->nodes[i]);
                break;
            }
        }

        int cur_split = 0;
        sched->splits[0].tallocr  = cur_allocr;
        sched->splits[0].i_start  = 0;
        sched->splits[0].n_inputs = 0;

        // Nodes on backends 0, 0, 1, (view), 1, 0 give three splits: nodes 0 to 1, nodes 2 to 4
        // with the view inside, and node 5. The i_end values are 2, 5 and 6.
        for (int i = 0; i < graph->n_nodes; i++) {
            struct ggml_tensor * node = graph->nodes[i];

            ggml_tallocr_t node_allocr;
            if (ggml_is_view_op(node->op)) {
                node_allocr = cur_allocr; // views stay with the split they are in
            } else {
                node_allocr = *sched_node_allocr(sched, node);
                // A change of allocator closes the current split at i and opens the next one at
                // the same index, so the splits cover the node list without gaps.
                if (node_allocr != cur_allocr) {
                    sched->splits[cur_split].i_end = i;
                    cur_split++;
                    GGML_BACKEND_ASSERT(cur_split < GGML_MAX_SPLITS);
                    sched->splits[cur_split].tallocr  = node_allocr;
                    sched->splits[cur_split].i_start  = i;
                    sched->splits[cur_split].n_inputs = 0;
                    cur_allocr = node_allocr;
                }
            }

            for (int j = 0; j < GGML_MAX_SRC; j++) {
                struct ggml_tensor * src = node->src[j];
                if (src == NULL) {
                    break;
                }
                ggml_tallocr_t src_allocr = *sched_node_allocr(sched, src);
                // Compared with the allocator of the split the node is in, which for a view may
                // differ from the view's own table entry.
                if (src_allocr == node_allocr) {
                    continue;
                }

                struct ggml_backend_sched_split * split = &sched->splits[cur_split];
                const int n_inputs = split->n_inputs;
                GGML_BACKEND_ASSERT(n_inputs < GGML_MAX_SPLIT_INPUTS);
                // The original tensor is recorded, not its copy; the copy is found again later
                // through node_copies and the split's backend index.
                split->inputs[n_inputs] = src;
                split->n_inputs++;

                const int backend_id = sched_allocr_prio(sched, node_allocr);
                const size_t id = sched_hash_id(sched, src);
                struct ggml_tensor * tensor_copy = sched->node_copies[id][backend_id];
                // One copy exists per source and backend, so a later split on the same backend
                // reuses the tensor made for an earlier one.
                if (tensor_copy == NULL) {
                    tensor_copy = ggml_dup_tensor(sched->ctx, src);
                    GGML_BACKEND_ASSERT(tensor_copy != NULL);
                    // The duplicate starts with packed strides, but the copy must be laid out like
                    // its source. A 3x2 float tensor once transposed has ne 2, 3 and nb 12, 4,
                    // while a fresh tensor of that shape would have nb 4, 8.
                    for (int k = 0; k < GGML_MAX_DIMS; k++) {
                        tensor_copy->nb[k] = src->nb[k];
                    }
                    // Stored for later readers on this backend. The copy also gets a table entry
                    // of its own with the reading side's allocator, which places its data there.
                    sched->node_copies[id][backend_id] = tensor_copy;
                    *sched_node_allocr(sched, tensor_copy) = node_allocr;
                    // The name shows where the copy lives: a tensor x copied to a backend named
                    // CPU becomes CPU#x.
                    ggml_format_name(tensor_copy, "%s#%s", ggml_backend_name(sched_allocr_backend(sched, node_allocr)), src->name);
                }
                // From here on the node reads the copy, so its backend does not touch the other
                // side's memory.
                node->src[j] = tensor_copy;
            }
        }
        // The loop closes a split only when it meets the next one, so the last split is closed
        // here.
        sched->splits[cur_split].i_end = graph->n_nodes;
        sched->n_splits = cur_split + 1;
    }

    // what still crosses backends (diagnostics only)
    for (int i = 0; i < graph->n_nodes; i++) {
        struct ggml_tensor * node = graph->nodes[i];
        ggml_tallocr_t node_allocr = *sched_node_allocr(sched, node);
        for (int j = 0; j < GGML_MAX_SRC; j++) {
            struct ggml_tensor * src = node->src[j];
            if (src == NULL) {
                break;
            }
            ggml_tallocr_t src_allocr = *sched_node_allocr(sched, src);
            if (src_allocr != node_allocr) {
                fprintf(stderr, "!!!! %s has backend %s, src %d (%s) has backend %s\n", node->name,
                        ggml_backend_name(sched_allocr_backend(sched, node_allocr)), j, src->name,
                        ggml_backend_name(sched_allocr_backend(sched, src_allocr)));
            }
        }
    }

    // the graph to allocate: per split its input copies, then its nodes
    struct ggml_cgraph * graph_copy = ggml_new_graph_custom(sched->ctx, (size_t) graph->n_nodes + (size_t) sched->n_splits*GGML_MAX_SPLIT_INPUTS, false);
    // The capacity allows the maximum number of inputs for each split, a limit asserted during
    // cutting, so the appends below need no bounds check.
    GGML_BACKEND_ASSERT(graph_copy != NULL);
    for (int i = 0; i < sched->n_splits; i++) {
        struct ggml_backend_sched_split * split = &sched->splits[i];
        // A view over the caller's nodes without the input copies: the backend computes just the
        // real nodes, and the copies are filled by the compute loop beforehand.
        split->graph = ggml_graph_view(graph, split->i_start, split->i_end);

        const int backend_id = sched_allocr_prio(sched, split->tallocr);
        for (int j = 0; j < split->n_inputs; j++) {
            struct ggml_tensor * input = split->inputs[j];
            struct ggml_tensor * input_cpy = sched->node_copies[sched_hash_id(sched, input)][backend_id];
            // keeps the input alive in the allocator until its copy is placed
            input_cpy->src[0] = input;
            // Copies precede the nodes of their split, so the allocator has placed them by the
            // time it reaches the nodes that read them.
            graph_copy->nodes[graph_copy->n_nodes++] = input_cpy;
        }
        for (int j = split->i_start; j < split->i_end; j++) {
            graph_copy->nodes[graph_copy->n_nodes++] = graph->nodes[j];
        }
    }
    sched->graph = graph_copy;
}

// ---------------------------------------------------------------------------
// Measuring and computing

void ggml_backend_sched_init_measure(ggml_backend_sched_t sched, struct ggml_cgraph * measure_graph) {
    // a repeated measure starts over: new tables, measuring allocators again
    sched_free_tables(sched);
    // Room for the graph's own tensors plus the largest possible number of copies.
    // ggml_backend_sched_graph_compute asserts the same sum, so it accepts graphs whose visited
    // table is no larger than the measured one.
    const size_t hash_size = measure_graph->visited_hash_table.size + GGML_MAX_SPLITS*GGML_MAX_SPLIT_INPUTS;
    sched->hash_set.size = hash_size;
    sched->hash_set.keys = (struct ggml_tensor **) calloc(hash_size, sizeof(struct ggml_tensor *));
    sched->node_talloc   = (ggml_tallocr_t *) calloc(hash_size, sizeof(ggml_tallocr_t));
    sched->node_copies   = (struct ggml_tensor * (*)[GGML_MAX_BACKENDS]) calloc(hash_size, sizeof(sched->node_copies[0]));
    GGML_BACKEND_ASSERT(sched->hash_set.keys != NULL && sched->node_talloc != NULL && sched->node_copies != NULL);

    for (int i = 0; i < sched->n_backends; i++) {
        // After an earlier measure these are real allocators of a fixed size and must become
        // measuring ones again; on the first measure they already are.
        if (!ggml_tallocr_is_measure(sched->tallocs[i])) {
            ggml_tallocr_free(sched->tallocs[i]);
            sched->tallocs[i] = ggml_tallocr_new_measure_from_backend(sched->backends[i]);
        }
    }
    // Must follow the allocator swap, because splitting writes the current allocator pointers into
    // the table.
    sched_split_graph(sched, measure_graph);
    ggml_gallocr_alloc_graph_n(sched->galloc, sched->graph, sched->hash_set, sched->node_talloc);

    for (int i = 0; i < sched->n_backends; i++) {
        // The size has to be read before the measuring allocator is freed. The table and the
        // splits still hold the freed pointers afterwards; the next split refills them before they
        // are read.
        const size_t size = ggml_tallocr_max_size(sched->tallocs[i]);
        ggml_tallocr_free(sched->tallocs[i]);
        sched->tallocs[i] = ggml_tallocr_new_from_backend(sched->backends[i], size);
    }
    for (int i = 0; i < sched->n_backends; i++) {
        ggml_tallocr_reset(sched->tallocs[i]);
    }
}

void ggml_backend_sched_graph_compute(ggml_backend_sched_t sched, struct ggml_cgraph * graph) {
    // Fails when no measure has been made, since the table size is then 0, or when the graph's
    // visited table is larger than the measured one allowed for.
    GGML_BACKEND_ASSERT(sched->hash_set.size >= graph->visited_hash_table.size + GGML_MAX_SPLITS*GGML_MAX_SPLIT_INPUTS);

    sched_split_graph(sched, graph);
    ggml_gallocr_alloc_graph_n(sched->galloc, sched->graph, sched->hash_set, sched->node_talloc);

    // Splits run one after another in node order, so a value computed in an earlier split is ready
    // when a later one copies it in.
    for (int i = 0; i < sched->n_splits; i++) {
        struct ggml_backend_sched_split * split = &sched->splits[i];
        ggml_backend_t split_backend = sched_allocr_backend(sched, split->tallocr);
        const int split_backend_id = sched_allocr_prio(sched, split->tallocr);

        for (int j = 0; j < split->n_inputs; j++) {
            struct ggml_tensor * input = split->inputs[j];
            struct ggml_tensor * input_cpy = sched->node_copies[sched_hash_id(sched, input)][split_backend_id];
            // An input may be a view that was not given a buffer itself; it is then attached to
            // the buffer of the tensor it views so that the copy can read it. Without either there
            // is nothing to copy from, and the process exits.
            if (input->buffer == NULL) {
                if (input->view_src == NULL) {
                    fprintf(stderr, "input %s has no buffer and no view_src\n", input->name);
                    exit(1);
                }
                ggml_backend_view_init(input->view_src->buffer, input);
            }
            // The copy should have been placed by the allocation above; with no buffer there is
            // nowhere to write, so this ends the process too.
            if (input_cpy->buffer == NULL) {
                fprintf(stderr, "input_cpy %s has no buffer\n", input_cpy->name);
                exit(1);
            }
            // Done just before the split runs, so a copy shared by several splits on one backend
            // is refreshed for each of them.
            ggml_backend_tensor_copy(input, input_cpy);
        }

        ggml_backend_graph_compute(split_backend, &split->graph);
    }

    // Returns the allocators to empty so that the next compute places its graph in the same
    // buffers from the start.
    for (int i = 0; i < sched->n_backends; i++) {
        ggml_tallocr_reset(sched->tallocs[i]);
    }
    // Assignments last for one compute; the caller sets them again for the next graph. The array
    // keeps its capacity.
    sched->n_preassigned = 0;
}
