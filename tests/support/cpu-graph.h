#pragma once

// The CPU backend's values of a node, for the tests that hold other code
// (such as the CUDA kernels' host forms) to them.

#include "ggml.h"

#include <cstddef>

// A context whose tensors hold their data; the caller frees it (ggml_free).
inline struct ggml_context * cpu_graph_context(size_t mem_size) {
    struct ggml_init_params params = { mem_size, nullptr, false };
    return ggml_init(params);
}

// Computes node and everything it depends on, on one thread.
inline void cpu_graph_compute(struct ggml_context * ctx, struct ggml_tensor * node) {
    struct ggml_cgraph * gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, node);
    ggml_graph_compute_with_ctx(ctx, gf, 1);
}
