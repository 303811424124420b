#pragma once

// The scheduler record, shared with the tests that inspect its splits.

#include "ggml-alloc.h"
#include "backend/ggml-backend-impl.h"

struct ggml_backend_sched_split {
    ggml_tallocr_t tallocr; // and thereby the backend of the split
    int i_start;
    int i_end;              // exclusive
    struct ggml_tensor * inputs[GGML_MAX_SPLIT_INPUTS]; // read here, assigned elsewhere
    int n_inputs;
    struct ggml_cgraph graph; // view of nodes i_start .. i_end-1 of sched->graph
};

// An assignment made with ggml_backend_sched_set_node_backend, kept apart
// from the per-split tables so that the split's clearing cannot lose it. By
// index: the measuring pass replaces the allocators.
struct ggml_backend_sched_preassign {
    struct ggml_tensor * node;
    int backend_index;
};

struct ggml_backend_sched {
    int n_backends;
    ggml_backend_t backends[GGML_MAX_BACKENDS];
    ggml_tallocr_t tallocs[GGML_MAX_BACKENDS];

    ggml_gallocr_t galloc;

    // over the tensors of the graph being scheduled; the two arrays share its slots
    struct ggml_hash_set hash_set;
    ggml_tallocr_t * node_talloc;
    struct ggml_tensor * (*node_copies)[GGML_MAX_BACKENDS];

    struct ggml_cgraph * graph; // what is allocated: per split its input copies, then its nodes

    struct ggml_backend_sched_split splits[GGML_MAX_SPLITS];
    int n_splits;

    struct ggml_backend_sched_preassign * preassigned;
    int n_preassigned;
    int preassigned_cap;

    // the copies and the built graph live here until the next split
    struct ggml_context * ctx;
    void * ctx_pool;
    size_t ctx_pool_size;
};
