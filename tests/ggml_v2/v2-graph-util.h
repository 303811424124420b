#pragma once

// Graphs in the tests of the second-generation library: the record is large,
// so tests keep it on the heap.

#include "v2-test-util.h"

#include <memory>

using V2Graph = std::unique_ptr<struct ggml_v2_cgraph>;

// The forward graph of t, built in heap memory.
inline V2Graph v2_forward(struct ggml_v2_tensor * t) {
    return V2Graph(new struct ggml_v2_cgraph(ggml_v2_build_forward(t)));
}

// Computes g with n threads; false when the executor refused.
inline bool v2_compute(struct ggml_v2_context * ctx, struct ggml_v2_cgraph * g, int n_threads) {
    g->n_threads = n_threads;
    return ggml_v2_graph_compute(ctx, g);
}
