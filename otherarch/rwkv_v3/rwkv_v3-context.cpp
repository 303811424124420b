// Context construction: the state and logits tensors with their per-block
// views, the one-token graph, and sharing the loaded instance between
// contexts.

#include "rwkv_v3-context.h"
#include "rwkv_v3-error.h"
#include "rwkv_v3-graph.h"

#include <cstring>
#include <new>
#include <utility>

// A context is built in two stages: one ggml context holds the input state, output state and
// logits, and a second holds the token and the graph that connects them. Both are sized beforehand
// by a dry run that counts objects, so what is counted has to match what is created. Evaluation
// data goes in through rwkv_set_inputs and comes out through rwkv_get_outputs, which copy between
// caller buffers and those tensors. Cloned contexts share the loaded instance but have their own
// state, logits and graph.
#define RWKV_SOURCE "otherarch/rwkv_v3/rwkv_v3-context.cpp"

static void rwkv_make_state_views(struct ggml_context * ctx, struct ggml_tensor * state, struct rwkv_layer_state * layers,
                                  uint32_t n_layer, uint64_t n_embed) {
    // The order of this table fixes the layout of a state buffer. rwkv_init_state relies on
    // att_max being the last part, so the two must change together.
    struct ggml_tensor * rwkv_layer_state::*const parts[RWKV_STATE_PARTS] = {
        &rwkv_layer_state::ffn_prev_x, &rwkv_layer_state::att_prev_x, &rwkv_layer_state::att_num,
        &rwkv_layer_state::att_den, &rwkv_layer_state::att_max,
    };
    for (uint32_t i = 0; i < n_layer; i++) {
        for (int j = 0; j < RWKV_STATE_PARTS; j++) {
            // Blocks lie one after another, each with its parts of n_embed floats in table order.
            // With n_embed 4, part 2 of block 1 starts at float (5 * 1 + 2) * 4 = 28, byte 112.
            const size_t offset = sizeof(float) * ((uint64_t) RWKV_STATE_PARTS * i + j) * n_embed;
            layers[i].*parts[j] = ggml_view_1d(ctx, state, n_embed, offset);
        }
    }
}

// Besides the verdict, the caller gets the filled future back and uses it to size the graph's
// context, so the graph is measured once for both purposes.
bool rwkv_check_graph_depth(const struct rwkv_instance & instance, uint32_t n_threads, struct rwkv_future_ctx & future) {
    const uint32_t n_layer = instance.model.header.n_layer;
    rwkv_future_serial_graph(future, instance, n_threads);
    RWKV_ENSURE_MSG(RWKV_E_GRAPH, rwkv_graph_fits(future, n_layer), "Model of %u blocks is too deep for the one-token graph",
                    n_layer);
    return true;
}

struct rwkv_context * rwkv_new_context_impl(std::shared_ptr<struct rwkv_instance> instance, uint32_t n_threads) {
    // No context exists yet to carry an error, so the global one is cleared to keep bits of an
    // earlier call from being taken for this one's.
    global_last_error = RWKV_ERROR_NONE;

    RWKV_ENSURE_OR_MSG(NULL, RWKV_E_ARGS, instance, "No instance given");
    const struct rwkv_file_header & header = instance->model.header;
    const uint32_t n_vocab = header.n_vocab;
    const uint32_t n_embed = header.n_embed;
    const uint32_t n_layer = header.n_layer;
    const uint64_t n_state = (uint64_t) n_layer * RWKV_STATE_PARTS * n_embed;

    // The sizing of the one-token graph reads block 0: an instance without
    // blocks (not loaded, or made from a header of none) has nothing to build.
    RWKV_ENSURE_OR_MSG(NULL, RWKV_E_FILE | RWKV_E_DIMENSION, n_layer > 0 && instance->model.layers,
                       "Model has no layers (n_layer is %u)", n_layer);

    // This plan mirrors the tensors made below: two states, the logits, and one view per part and
    // block for input and output alike. A tensor added below needs its entry here, or the context
    // may be too small for it.
    struct rwkv_future_ctx future_ctx;
    future_ctx.alloc(GGML_TYPE_F32, n_state);
    future_ctx.alloc(GGML_TYPE_F32, n_state);
    future_ctx.alloc(GGML_TYPE_F32, n_vocab);
    for (uint32_t i = 0; i < n_layer; i++) {
        for (int j = 0; j < 2 * RWKV_STATE_PARTS; j++) {
            future_ctx.add_view();
        }
    }

    struct rwkv_ggml_context ctx(future_ctx);
    RWKV_ENSURE_OR_MSG(NULL, RWKV_E_CTX | RWKV_E_ALLOC, ctx.ctx, "Failed to allocate model context");

    struct ggml_tensor * input_state  = ggml_new_tensor_1d(ctx.ctx, GGML_TYPE_F32, n_state);
    struct ggml_tensor * output_state = ggml_new_tensor_1d(ctx.ctx, GGML_TYPE_F32, n_state);

    std::unique_ptr<struct rwkv_layer_state[]> inputs(new (std::nothrow) struct rwkv_layer_state[n_layer]());
    RWKV_ENSURE_OR_MSG(NULL, RWKV_E_ALLOC, inputs.get(), "Failed to allocate input state parts");
    std::unique_ptr<struct rwkv_layer_state[]> outputs(new (std::nothrow) struct rwkv_layer_state[n_layer]());
    RWKV_ENSURE_OR_MSG(NULL, RWKV_E_ALLOC, outputs.get(), "Failed to allocate output state parts");

    rwkv_make_state_views(ctx.ctx, input_state, inputs.get(), n_layer, n_embed);
    rwkv_make_state_views(ctx.ctx, output_state, outputs.get(), n_layer, n_embed);

    struct ggml_tensor * logits = ggml_new_tensor_1d(ctx.ctx, GGML_TYPE_F32, n_vocab);

    // The graph has room for a fixed number of nodes: a model too deep for
    // it is refused before anything is built.
    struct rwkv_future_ctx graph_future;
    if (!rwkv_check_graph_depth(*instance, n_threads, graph_future)) {
        return NULL;
    }

    struct rwkv_eval_graph serial_graph;
    serial_graph.ctx = rwkv_ggml_context(graph_future);
    RWKV_ENSURE_OR_MSG(NULL, RWKV_E_CTX | RWKV_E_ALLOC, serial_graph.ctx.ctx, "Failed to allocate serial graph context");
    // The 0 is only a placeholder token that gives the graph a tensor to read from.
    serial_graph.tokens = ggml_new_i32(serial_graph.ctx.ctx, 0);
    serial_graph.cgraph = ggml_new_graph_custom(serial_graph.ctx.ctx, RWKV_MAX_NODES, false);
    RWKV_ENSURE_OR_MSG(NULL, RWKV_E_ALLOC, serial_graph.cgraph, "Failed to allocate serial graph");

    // The builder also records node and leaf counts before and after the logits part in
    // serial_graph.
    RWKV_ENSURE_OR(NULL, RWKV_E_GRAPH,
                   rwkv_build_serial_graph(serial_graph.ctx.ctx, instance->model, serial_graph.tokens, inputs.get(),
                                           outputs.get(), logits, serial_graph.cgraph, &serial_graph.pre_logits_nodes,
                                           &serial_graph.pre_logits_leafs, &serial_graph.post_logits_nodes,
                                           &serial_graph.post_logits_leafs));

    // value-initialised: every field not set below starts at zero
    std::unique_ptr<struct rwkv_context> rwkv_ctx(new (std::nothrow) struct rwkv_context());
    RWKV_ENSURE_OR_MSG(NULL, RWKV_E_CTX | RWKV_E_ALLOC, rwkv_ctx, "Failed to allocate rwkv_context");

    // From here on nothing can fail. Until now the local owners release everything on an early
    // return; now they hand it to the context, whose raw pointer the caller must pass to
    // rwkv_free.
    rwkv_ctx->instance      = std::move(instance);
    rwkv_ctx->ctx           = std::move(ctx);
    rwkv_ctx->input_state   = input_state;
    rwkv_ctx->input_layers  = std::move(inputs);
    rwkv_ctx->output_state  = output_state;
    rwkv_ctx->output_layers = std::move(outputs);
    rwkv_ctx->logits        = logits;
    rwkv_ctx->n_threads     = n_threads;
    rwkv_ctx->serial_graph  = std::move(serial_graph);
    rwkv_ctx->print_errors  = global_print_errors;
    return rwkv_ctx.release();
}

struct rwkv_context * rwkv_init_from_file(const char * file_path, uint32_t n_threads) {
    global_last_error = RWKV_ERROR_NONE;
    RWKV_ENSURE_OR_MSG(NULL, RWKV_E_ARGS, file_path, "No model file given");

    std::shared_ptr<struct rwkv_instance> instance;
    try {
        instance = std::make_shared<struct rwkv_instance>();
    } catch (...) {
        // reported below like any allocation failure
    }
    RWKV_ENSURE_OR_MSG(NULL, RWKV_E_CTX | RWKV_E_ALLOC, instance, "Failed to allocate instance");
    // The 0 adds no error bits at this level.
    RWKV_ENSURE_OR(NULL, 0, rwkv_instance_from_file(file_path, *instance.get()));
    return rwkv_new_context_impl(std::move(instance), n_threads);
}

// The weights are shared through the instance pointer, not loaded again. The state is not carried
// over: the clone gets fresh tensors, and only the printing switch is copied.
struct rwkv_context * rwkv_clone_context(struct rwkv_context * ctx, uint32_t n_threads) {
    RWKV_ENSURE_OR_MSG(NULL, RWKV_E_ARGS, ctx, "No context given");
    struct rwkv_context * clone = rwkv_new_context_impl(ctx->instance, n_threads);
    if (clone) {
        clone->print_errors = ctx->print_errors;
    }
    return clone;
}

void rwkv_free(struct rwkv_context * ctx) {
    // members go in reverse order: the sequence graph, the serial graph, the
    // state views, the state context, and last the share of the instance
    delete ctx;
}

// Fills n_layer * 5 * n_embed floats, which the caller's buffer must hold. In each block the first
// four parts become zero and the fifth, att_max, a hugely negative number: with n_embed 4, floats
// 0 to 15 are 0 and 16 to 19 are -1e30.
void rwkv_init_state(const struct rwkv_context * ctx, float * state) {
    if (!ctx || !state) {
        return;
    }
    const struct rwkv_file_header & header = ctx->instance->model.header;
    const uint64_t n_embed = header.n_embed;
    for (uint64_t i = 0; i < header.n_layer; i++) {
        float * block = state + i * RWKV_STATE_PARTS * n_embed;
        for (uint64_t k = 0; k < 4 * n_embed; k++) {
            block[k] = 0.0f;
        }
        for (uint64_t k = 4 * n_embed; k < 5 * n_embed; k++) {
            block[k] = -1e30f;
        }
    }
}

// A null state_in starts from a fresh state, written straight into the input tensor. Otherwise the
// buffer must hold the full state, since its length is taken from the tensor and not checked.
void rwkv_set_inputs(const struct rwkv_context * ctx, const float * state_in) {
    if (state_in) {
        memcpy(ctx->input_state->data, state_in, ggml_nbytes(ctx->input_state));
    } else {
        rwkv_init_state(ctx, (float *) ctx->input_state->data);
    }
}

// Either destination may be null to skip that copy, for instance when the logits of a token are
// not needed.
void rwkv_get_outputs(const struct rwkv_context * ctx, float * state_out, float * logits_out) {
    if (state_out) {
        memcpy(state_out, ctx->output_state->data, ggml_nbytes(ctx->output_state));
    }
    if (logits_out) {
        memcpy(logits_out, ctx->logits->data, ggml_nbytes(ctx->logits));
    }
}
