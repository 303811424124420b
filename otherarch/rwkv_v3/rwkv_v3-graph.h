#pragma once

// The RWKV computation graphs: the one-token graph every context builds once,
// the many-token graph cached by length, the element operations they use, and
// the dry runs that size their tensor contexts before they are built.
//
// Both graphs read the state through input_layers and write the new state
// into output_layers and the logits into logits; nodes run in the order they
// were added. The first pre_logits_nodes nodes compute exactly the new state;
// the nodes up to post_logits_nodes add the logits.

#include "rwkv_v3-instance.h"

#include "ggml.h"

#include <cstdint>

// Row functions of the custom element operations (single precision).
void rwkv_1_minus_x_impl(const int n, float * dst, const float * src);
void rwkv_exp_impl(const int n, float * dst, const float * src);
void rwkv_sigmoid_impl(const int n, float * dst, const float * src);
void rwkv_max_impl(const int n, float * dst, const float * src0, const float * src1);

// Builds the one-token graph (tokens has one element) or the sequence graph
// (tokens has n elements, n >= 1) into cgraph. The caller has sized ctx by
// the matching dry run below and checked the node bound. Always true.
bool rwkv_build_serial_graph(struct ggml_context * ctx, const struct rwkv_model & model, struct ggml_tensor * tokens,
                             const struct rwkv_layer_state * inputs, const struct rwkv_layer_state * outputs,
                             struct ggml_tensor * logits, struct ggml_cgraph * cgraph, uint64_t * pre_logits_nodes,
                             uint64_t * pre_logits_leafs, uint64_t * post_logits_nodes, uint64_t * post_logits_leafs);

bool rwkv_build_sequence_graph(struct ggml_context * ctx, const struct rwkv_model & model, struct ggml_tensor * tokens,
                               const struct rwkv_layer_state * inputs, const struct rwkv_layer_state * outputs,
                               struct ggml_tensor * logits, struct ggml_cgraph * cgraph, uint64_t * pre_logits_nodes,
                               uint64_t * pre_logits_leafs, uint64_t * post_logits_nodes, uint64_t * post_logits_leafs);

// Dry runs of the two builders for an instance, token tensor included: the
// one-token graph with the context's thread count, the sequence graph of
// n_tokens tokens with one thread.
void rwkv_future_serial_graph(struct rwkv_future_ctx & future, const struct rwkv_instance & instance, uint32_t n_threads);
void rwkv_future_sequence_graph(struct rwkv_future_ctx & future, const struct rwkv_instance & instance, uint64_t n_tokens);

// Whether a graph whose dry run is future fits the graph's room of
// RWKV_MAX_NODES nodes and as many leaves, for a model of n_layer blocks. An
// upper bound: every tensor the builder makes is at most one node, and the
// tensors it reads from outside (parameters, state views and their tensors,
// logits) are counted in full.
bool rwkv_graph_fits(const struct rwkv_future_ctx & future, uint64_t n_layer);
