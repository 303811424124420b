// Pointer hash sets and computation graphs.
//
// A graph is one pool object: the record, then the node, leaf and hash-key
// arrays and, only with gradients, the gradient array. Nothing is allocated
// per node, so building a graph cannot fail half-way on memory.

#include "ggml-impl.h"

#include <limits.h>
#include <string.h>

// ---------------------------------------------------------------------------
// Hash sets

// Roughly doubling primes keep small graphs small and probes short.
static const size_t ggml_hash_primes[] = {
    2, 3, 5, 11, 17, 37, 67, 131, 257, 521, 1031, 2053, 4099, 8209, 16411, 32771, 65537, 131101,
    262147, 524309, 1048583, 2097169, 4194319, 8388617, 16777259, 33554467, 67108879, 134217757,
    268435459, 536870923, 1073741827, 2147483659,
};
static const size_t ggml_n_hash_primes = sizeof(ggml_hash_primes) / sizeof(ggml_hash_primes[0]);

// Binary search for the first prime not below min_sz. For 100 the range shrinks from 32 entries to
// index 7, which holds 131. A request of 0 gives 2, so even a graph of size 0 has a set that can
// be probed. Past the last prime the request itself is used, made odd.
size_t ggml_hash_size(size_t min_sz) {
    size_t l = 0;
    size_t r = ggml_n_hash_primes;
    while (l < r) {
        const size_t m = (l + r) / 2;
        if (ggml_hash_primes[m] < min_sz) {
            l = m + 1;
        } else {
            r = m;
        }
    }
    return l < ggml_n_hash_primes ? ggml_hash_primes[l] : (min_sz | 1);
}

// The address itself is the hash. Tensor addresses are aligned, so their low bits carry little;
// taking them modulo a prime still spreads them, where a table of 16 slots would put all addresses
// aligned to 16 into slot 0.
static size_t ggml_hash(const struct ggml_tensor * p) {
    return (size_t)(uintptr_t) p;
}

// Returns the slot holding key or, if it is absent, the free slot where it belongs; the caller
// must look at the slot to tell which. Probing moves one slot at a time and wraps, so in a table
// of 5 slot 4 is followed by 0. Coming back to the start means the table is full and lacks the
// key.
size_t ggml_hash_find(const struct ggml_hash_set hash_set, struct ggml_tensor * key) {
    // a graph view has no set at all; probing it would divide by zero
    GGML_ASSERT(hash_set.size > 0);

    const size_t h = ggml_hash(key) % hash_set.size;
    size_t i = h;
    while (hash_set.keys[i] != NULL && hash_set.keys[i] != key) {
        i = (i + 1) % hash_set.size;
        if (i == h) {
            return GGML_HASHTABLE_FULL;
        }
    }
    return i;
}

bool ggml_hash_contains(const struct ggml_hash_set hash_set, struct ggml_tensor * key) {
    const size_t i = ggml_hash_find(hash_set, key);
    return i != GGML_HASHTABLE_FULL && hash_set.keys[i] == key;
}

// The set is passed by value, but its keys pointer refers to the caller's array, so the insertion
// is seen by the caller.
size_t ggml_hash_insert(struct ggml_hash_set hash_set, struct ggml_tensor * key) {
    const size_t i = ggml_hash_find(hash_set, key);
    GGML_ASSERT(i != GGML_HASHTABLE_FULL);
    if (hash_set.keys[i] == key) {
        return GGML_HASHTABLE_ALREADY_EXISTS;
    }
    hash_set.keys[i] = key;
    return i;
}

// Unlike ggml_hash_insert, this gives the slot in both cases; writing a key over itself changes
// nothing.
size_t ggml_hash_find_or_insert(struct ggml_hash_set hash_set, struct ggml_tensor * key) {
    const size_t i = ggml_hash_find(hash_set, key);
    GGML_ASSERT(i != GGML_HASHTABLE_FULL);
    hash_set.keys[i] = key;
    return i;
}

// ---------------------------------------------------------------------------
// Graph objects

static size_t ggml_graph_nbytes(size_t size, bool grads) {
    // Twice size because nodes and leafs each have room for size entries and both go into the set.
    // For size 4 the set gets 11 slots, so with gradients the arrays take 8 + 11 + 4 = 23
    // pointers.
    const size_t hash_size = ggml_hash_size(size * 2);
    size_t nbytes = sizeof(struct ggml_cgraph);
    nbytes += size * sizeof(struct ggml_tensor *) * 2; // nodes, leafs
    nbytes += hash_size * sizeof(struct ggml_tensor *);
    if (grads) {
        nbytes += size * sizeof(struct ggml_tensor *);
    }
    return nbytes;
}

// What one graph takes from the pool, including the object header and alignment padding.
size_t ggml_graph_overhead_custom(size_t size, bool grads) {
    return GGML_OBJECT_SIZE + GGML_PAD(ggml_graph_nbytes(size, grads), GGML_MEM_ALIGN);
}

size_t ggml_graph_overhead(void) {
    return ggml_graph_overhead_custom(GGML_DEFAULT_GRAPH_SIZE, false);
}

struct ggml_cgraph * ggml_new_graph_custom(struct ggml_context * ctx, size_t size, bool grads) {
    // the record counts nodes in ints; beyond that the byte count would overflow too
    GGML_ASSERT(size <= INT_MAX / 2);

    const size_t obj_size = ggml_graph_nbytes(size, grads);
    struct ggml_object * obj = ggml_new_object(ctx, GGML_OBJECT_GRAPH, obj_size);
    if (obj == NULL) {
        return NULL;
    }
    // The object stores an offset from the start of the pool buffer, not an address.
    struct ggml_cgraph * cgraph = (struct ggml_cgraph *) ((char *) ctx->mem_buffer + obj->offs);

    struct ggml_tensor ** data_start = (struct ggml_tensor **) (cgraph + 1);

    const size_t hash_size = ggml_hash_size(size * 2);
    struct ggml_tensor ** nodes_ptr = data_start;
    struct ggml_tensor ** leafs_ptr = nodes_ptr + size;
    struct ggml_tensor ** hash_keys_ptr = leafs_ptr + size;
    struct ggml_tensor ** grads_ptr = grads ? hash_keys_ptr + hash_size : NULL;

    // Empty slots are recognised by NULL, so the keys must be cleared before use. The other arrays
    // stay uninitialised, since only entries below n_nodes and n_leafs are read.
    memset(hash_keys_ptr, 0, hash_size * sizeof(struct ggml_tensor *));

    *cgraph = (struct ggml_cgraph) {
        /*.size         =*/ (int) size,
        /*.n_nodes      =*/ 0,
        /*.n_leafs      =*/ 0,
        /*.nodes        =*/ nodes_ptr,
        /*.grads        =*/ grads_ptr,
        /*.leafs        =*/ leafs_ptr,
        /*.hash_table   =*/ { hash_size, hash_keys_ptr },
        /*.order        =*/ GGML_CGRAPH_EVAL_ORDER_LEFT_TO_RIGHT,
        /*.perf_runs    =*/ 0,
        /*.perf_cycles  =*/ 0,
        /*.perf_time_us =*/ 0,
    };

    return cgraph;
}

struct ggml_cgraph * ggml_new_graph(struct ggml_context * ctx) {
    return ggml_new_graph_custom(ctx, GGML_DEFAULT_GRAPH_SIZE, false);
}

// Borrows the node and gradient arrays of cgraph0, which must outlive the view. For i0 = 10 and i1
// = 25 the view has 15 nodes and its nodes[0] is nodes[10] of the original. Leafs are not carried
// over.
struct ggml_cgraph ggml_graph_view(struct ggml_cgraph * cgraph0, int i0, int i1) {
    // a view past the node list would hand the executor foreign pointers
    GGML_ASSERT(i0 >= 0 && i0 <= i1 && i1 <= cgraph0->n_nodes);

    struct ggml_cgraph cgraph = {
        /*.size         =*/ 0,
        /*.n_nodes      =*/ i1 - i0,
        /*.n_leafs      =*/ 0,
        /*.nodes        =*/ cgraph0->nodes + i0,
        /*.grads        =*/ cgraph0->grads != NULL ? cgraph0->grads + i0 : NULL,
        /*.leafs        =*/ NULL,
        /*.hash_table   =*/ { 0, NULL },
        /*.order        =*/ cgraph0->order,
        /*.perf_runs    =*/ 0,
        /*.perf_cycles  =*/ 0,
        /*.perf_time_us =*/ 0,
    };
    return cgraph;
}

// Copies the lists, not the tensors: both graphs then point to the same ones.
void ggml_graph_cpy(struct ggml_cgraph * src, struct ggml_cgraph * dst) {
    GGML_ASSERT(dst->size >= src->n_leafs);
    GGML_ASSERT(dst->size >= src->n_nodes);
    GGML_ASSERT(dst->visited_hash_table.size >= src->visited_hash_table.size);

    dst->n_leafs = src->n_leafs;
    dst->n_nodes = src->n_nodes;
    dst->order   = src->order;

    for (int i = 0; i < src->n_leafs; ++i) {
        dst->leafs[i] = src->leafs[i];
    }
    for (int i = 0; i < src->n_nodes; ++i) {
        dst->nodes[i] = src->nodes[i];
    }

    if (src->grads != NULL) {
        GGML_ASSERT(dst->grads != NULL);
        for (int i = 0; i < src->n_nodes; ++i) {
            dst->grads[i] = src->grads[i];
        }
    }

    // The slot of a key depends on the table size, so keys are inserted anew rather than copied by
    // position: address 22 sits in slot 0 of 11 but in slot 5 of 17.
    for (size_t i = 0; i < src->visited_hash_table.size; ++i) {
        if (src->visited_hash_table.keys[i] != NULL) {
            ggml_hash_insert(dst->visited_hash_table, src->visited_hash_table.keys[i]);
        }
    }
}

struct ggml_cgraph * ggml_graph_dup(struct ggml_context * ctx, struct ggml_cgraph * cgraph) {
    struct ggml_cgraph * result = ggml_new_graph_custom(ctx, cgraph->size, cgraph->grads != NULL);
    if (result == NULL) {
        return NULL;
    }
    ggml_graph_cpy(cgraph, result);
    return result;
}

// Zeroes the gradients only; node values stay. Entries are NULL for nodes that have no gradient.
void ggml_graph_reset(struct ggml_cgraph * cgraph) {
    GGML_ASSERT(cgraph->grads != NULL);

    for (int i = 0; i < cgraph->n_nodes; i++) {
        struct ggml_tensor * grad = cgraph->grads[i];
        if (grad != NULL) {
            ggml_set_zero(grad);
        }
    }
}

void ggml_graph_clear(struct ggml_cgraph * cgraph) {
    cgraph->n_leafs = 0;
    cgraph->n_nodes = 0;
    // Without this wipe, tensors seen before would count as visited and never be listed again. A
    // view has no keys to wipe.
    if (cgraph->visited_hash_table.keys != NULL) {
        memset(cgraph->visited_hash_table.keys, 0, cgraph->visited_hash_table.size * sizeof(struct ggml_tensor *));
    }
}

// ---------------------------------------------------------------------------
// Expansion

// Depth-first post-order: a tensor is listed after all of its sources.
static void ggml_visit_parents(struct ggml_cgraph * cgraph, struct ggml_tensor * node) {
    // Marking the tensor before going into its sources means one shared by several users is listed
    // once.
    if (ggml_hash_insert(cgraph->visited_hash_table, node) == GGML_HASHTABLE_ALREADY_EXISTS) {
        return;
    }

    for (int i = 0; i < GGML_MAX_SRC; ++i) {
        // The order changes only which source comes first; sources still precede their user either
        // way.
        const int k = cgraph->order == GGML_CGRAPH_EVAL_ORDER_LEFT_TO_RIGHT ? i : GGML_MAX_SRC - 1 - i;
        if (node->src[k] != NULL) {
            ggml_visit_parents(cgraph, node->src[k]);
        }
    }

    // A parameter has no op but does have a gradient, so it becomes a node. For c = a * b with a
    // as parameter and b constant, visited left to right, a is node_0, b is leaf_0 and c is
    // node_1.
    if (node->op == GGML_OP_NONE && node->grad == NULL) {
        // given data, not computed: a leaf
        GGML_ASSERT(cgraph->n_leafs < cgraph->size);

        // The name is stored in the tensor itself, so one given here stays when the tensor joins
        // another graph.
        if (node->name[0] == '\0') {
            ggml_format_name(node, "leaf_%d", cgraph->n_leafs);
        }
        cgraph->leafs[cgraph->n_leafs] = node;
        cgraph->n_leafs++;
    } else {
        GGML_ASSERT(cgraph->n_nodes < cgraph->size);

        if (node->name[0] == '\0') {
            ggml_format_name(node, "node_%d", cgraph->n_nodes);
        }
        cgraph->nodes[cgraph->n_nodes] = node;
        if (cgraph->grads != NULL) {
            cgraph->grads[cgraph->n_nodes] = node->grad;
        }
        cgraph->n_nodes++;
    }
}

void ggml_build_forward_expand(struct ggml_cgraph * cgraph, struct ggml_tensor * tensor) {
    // a graph view has no visited set and no capacity of its own
    GGML_ASSERT(cgraph->visited_hash_table.size > 0);

    const int n0 = cgraph->n_nodes;

    ggml_visit_parents(cgraph, tensor);

    const int n_new = cgraph->n_nodes - n0;
    // Nothing is added when the tensor was already in the graph or is a leaf, and then the last
    // node may well be another one.
    if (n_new > 0) {
        // the tensor asked for is the last one computed
        GGML_ASSERT(cgraph->nodes[cgraph->n_nodes - 1] == tensor);
    }
}

// Leafs are searched first, so a leaf wins over a node of the same name.
struct ggml_tensor * ggml_graph_get_tensor(struct ggml_cgraph * cgraph, const char * name) {
    for (int i = 0; i < cgraph->n_leafs; i++) {
        struct ggml_tensor * leaf = cgraph->leafs[i];
        if (strcmp(leaf->name, name) == 0) {
            return leaf;
        }
    }
    for (int i = 0; i < cgraph->n_nodes; i++) {
        struct ggml_tensor * node = cgraph->nodes[i];
        if (strcmp(node->name, name) == 0) {
            return node;
        }
    }
    return NULL;
}
