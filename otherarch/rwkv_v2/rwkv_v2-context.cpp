// Evaluating one token on a loaded version 100 model, the buffer sizes its
// callers need, and releasing a context.

#include "rwkv_v2-impl.h"

#include <cstdlib>
#include <cstring>

// Runs a graph that was built beforehand: rwkv_v2_eval writes the token and state into the
// context's input tensors, computes, then copies the new state and the logits out. These tensors
// are shared by all calls on a context, so evaluations on it must not overlap.
#define RWKV_V2_SOURCE "otherarch/rwkv_v2/rwkv_v2-context.cpp"

// Five vectors of n_embed floats per layer: 24 layers of 1024 give 122880 elements.
uint32_t rwkv_v2_get_state_buffer_element_count(const struct rwkv_v2_context * ctx) {
    return (uint32_t) ctx->model->n_layer * (uint32_t) ctx->model->n_embed * 5;
}

uint32_t rwkv_v2_get_logits_buffer_element_count(const struct rwkv_v2_context * ctx) {
    return (uint32_t) ctx->model->n_vocab;
}

bool rwkv_v2_eval(struct rwkv_v2_context * ctx, int32_t token, float * state_in, float * state_out, float * logits_out) {
    RWKV_V2_ASSERT_MSG(false, state_out != NULL, "state_out is NULL");
    RWKV_V2_ASSERT_MSG(false, logits_out != NULL, "logits_out is NULL");

    const int32_t n_vocab = ctx->model->n_vocab;
    RWKV_V2_ASSERT_MSG(false, token >= 0 && token < n_vocab, "Token is out of range 0..%d", n_vocab - 1);

    const size_t n_embed = (size_t) ctx->model->n_embed;
    const size_t n_layer = (size_t) ctx->model->n_layer;

    ggml_v2_set_i32_1d(ctx->token_index, 0, token);

    float * state = (float *) ctx->state->data;
    // The input state is fully copied before any output is written, so state_in and state_out may
    // be the same buffer.
    if (state_in != NULL) {
        memmove(state, state_in, n_layer * 5 * n_embed * sizeof(float));
    } else {
        memset(state, 0, n_layer * 5 * n_embed * sizeof(float));
        for (size_t i = 0; i < n_layer; i++) {
            // Part 4 holds a running maximum of exponents. Starting it at -1e30 makes exp(pp - qq)
            // zero, so the empty history adds nothing to the first token.
            float * max_part = state + (5 * i + 4) * n_embed;
            for (size_t j = 0; j < n_embed; j++) {
                max_part[j] = -1e30f;
            }
        }
    }

    // false only when the work memory of the first computation does not fit the pool
    RWKV_V2_ASSERT_MSG(false, ggml_v2_graph_compute(ctx->ctx, ctx->graph), "Failed to compute the graph");

    for (size_t j = 0; j < 5 * n_layer; j++) {
        memcpy(state_out + j * n_embed, ctx->state_parts[j]->data, n_embed * sizeof(float));
    }
    memcpy(logits_out, ctx->logits->data, (size_t) n_vocab * sizeof(float));
    return true;
}

void rwkv_v2_free(struct rwkv_v2_context * ctx) {
    // A null context is accepted and ignored.
    if (ctx == NULL) {
        return;
    }
    delete ctx->model;
    delete[] ctx->state_parts;
    ggml_v2_free(ctx->ctx);
    free(ctx->pool);
    delete ctx->graph;
    delete ctx;
}
