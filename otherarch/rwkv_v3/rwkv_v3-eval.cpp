// Evaluation: one token through the context's prebuilt graph, or a sequence
// through the graph cached by its length; the state goes in before and comes
// out after every evaluation.

#include "rwkv_v3-context.h"
#include "rwkv_v3-error.h"
#include "rwkv_v3-graph.h"

#include "graph-compute.h"

#include <cstring>
#include <utility>

#define RWKV_SOURCE "otherarch/rwkv_v3/rwkv_v3-eval.cpp"

// Runs the graph's prefix with or without the logits step.
static bool rwkv_compute(struct rwkv_eval_graph & graph, uint32_t n_threads, bool with_logits) {
    graph.cgraph->n_nodes = (int) (with_logits ? graph.post_logits_nodes : graph.pre_logits_nodes);
    graph.cgraph->n_leafs = (int) (with_logits ? graph.post_logits_leafs : graph.pre_logits_leafs);
    return quorvane_graph_compute_helper(graph.cgraph, (int) n_threads);
}

bool rwkv_eval(struct rwkv_context * ctx, uint32_t n_threads, uint32_t token, const float * state_in,
               float * state_out, float * logits_out) {
    RWKV_ENSURE_MSG(RWKV_E_ARGS, ctx, "No context given");
    ctx->last_error = RWKV_ERROR_NONE;

    const size_t n_vocab = ctx->instance->model.header.n_vocab;
    RWKV_CTX_ENSURE_OR_MSG(ctx, false, RWKV_E_ARGS, token < n_vocab, "Token (%d) is out of range (0 .. %zu)",
                           (int) token, n_vocab - 1);

    rwkv_set_inputs(ctx, state_in);
    ggml_set_i32(ctx->serial_graph.tokens, (int32_t) token);
    RWKV_CTX_ENSURE_OR_MSG(ctx, false, RWKV_E_ALLOC, rwkv_compute(ctx->serial_graph, n_threads, logits_out != NULL),
                           "Failed to allocate the graph's work buffer");
    rwkv_get_outputs(ctx, state_out, logits_out);
    return true;
}

// Whether the sequence graph of sequence_len tokens fits the graph's room;
// future gets its dry run. Every token adds nodes to every block, so a count
// beyond the room is refused before the dry run walks it.
static bool rwkv_sequence_fits(const struct rwkv_instance & instance, size_t sequence_len, struct rwkv_future_ctx & future) {
    if (sequence_len > RWKV_MAX_NODES) {
        return false;
    }
    rwkv_future_sequence_graph(future, instance, sequence_len);
    return rwkv_graph_fits(future, instance.model.header.n_layer);
}

// Builds the sequence graph of sequence_len tokens; replaces the cached one
// only when all of it succeeds. Failures go to the thread's bits.
static bool rwkv_build_sequence(struct rwkv_context * ctx, size_t sequence_len, const struct rwkv_future_ctx & future) {
    struct rwkv_eval_graph sequence_graph;
    sequence_graph.ctx = rwkv_ggml_context(future);
    RWKV_ENSURE_MSG(RWKV_E_CTX | RWKV_E_ALLOC, sequence_graph.ctx.ctx, "Failed to allocate sequence graph context");
    sequence_graph.tokens = ggml_new_tensor_1d(sequence_graph.ctx.ctx, GGML_TYPE_I32, sequence_len);
    sequence_graph.cgraph = ggml_new_graph_custom(sequence_graph.ctx.ctx, RWKV_MAX_NODES, false);
    RWKV_ENSURE_MSG(RWKV_E_ALLOC, sequence_graph.cgraph, "Failed to allocate sequence graph");

    RWKV_ENSURE(RWKV_E_GRAPH,
                rwkv_build_sequence_graph(sequence_graph.ctx.ctx, ctx->instance->model, sequence_graph.tokens,
                                          ctx->input_layers.get(), ctx->output_layers.get(), ctx->logits,
                                          sequence_graph.cgraph, &sequence_graph.pre_logits_nodes,
                                          &sequence_graph.pre_logits_leafs, &sequence_graph.post_logits_nodes,
                                          &sequence_graph.post_logits_leafs));

    ctx->sequence_graph = std::move(sequence_graph);
    ctx->sequence_len   = sequence_len;
    return true;
}

bool rwkv_eval_sequence(struct rwkv_context * ctx, uint32_t n_threads, const uint32_t * tokens, size_t sequence_len,
                        const float * state_in, float * state_out, float * logits_out) {
    RWKV_ENSURE_MSG(RWKV_E_ARGS, ctx, "No context given");
    ctx->last_error = RWKV_ERROR_NONE;

    const size_t n_vocab = ctx->instance->model.header.n_vocab;
    if (tokens) {
        for (size_t i = 0; i < sequence_len; i++) {
            const uint32_t token = tokens[i];
            RWKV_CTX_ENSURE_OR_MSG(ctx, false, RWKV_E_ARGS, token < n_vocab,
                                   "Token at index %zu (%d) is out of range (0 .. %zu)", i, (int) token, n_vocab - 1);
        }
    }

    RWKV_CTX_ENSURE_OR_MSG(ctx, false, RWKV_E_ARGS, sequence_len > 0, "Sequence of no tokens");

    if (sequence_len != ctx->sequence_len) {
        struct rwkv_future_ctx future;
        RWKV_CTX_ENSURE_OR_MSG(ctx, false, RWKV_E_ARGS, rwkv_sequence_fits(*ctx->instance, sequence_len, future),
                               "Sequence of %zu tokens does not fit one graph of this model", sequence_len);
        if (!rwkv_build_sequence(ctx, sequence_len, future)) {
            return false;
        }
    }

    if (!tokens) {
        return true;
    }

    rwkv_set_inputs(ctx, state_in);
    memcpy(ctx->sequence_graph.tokens->data, tokens, sequence_len * sizeof(int32_t));
    RWKV_CTX_ENSURE_OR_MSG(ctx, false, RWKV_E_ALLOC, rwkv_compute(ctx->sequence_graph, n_threads, logits_out != NULL),
                           "Failed to allocate the graph's work buffer");
    rwkv_get_outputs(ctx, state_out, logits_out);
    return true;
}
