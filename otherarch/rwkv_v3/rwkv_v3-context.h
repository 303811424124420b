#pragma once

// Making and destroying RWKV contexts, and the state copies in and out of a
// context that every evaluation makes.

#include "rwkv_v3-instance.h"
#include "rwkv_v3-sizing.h"

#include <memory>

// A new context on instance, its one-token graph sized for n_threads; NULL on
// failure (also for an instance without blocks). Clears the calling thread's
// error bits first; failures go there.
struct rwkv_context * rwkv_new_context_impl(std::shared_ptr<struct rwkv_instance> instance, uint32_t n_threads);

// Sizes the one-token graph of instance into future and refuses (with the
// thread's bits and report) a model too deep for the graph's room; made by
// every new context, and by the quantizer for its output.
bool rwkv_check_graph_depth(const struct rwkv_instance & instance, uint32_t n_threads, struct rwkv_future_ctx & future);

// Copies state_in into the context's input state, or writes a fresh state
// there for NULL.
void rwkv_set_inputs(const struct rwkv_context * ctx, const float * state_in);

// Copies the output state and the logits out, each only when its buffer is given.
void rwkv_get_outputs(const struct rwkv_context * ctx, float * state_out, float * logits_out);
