// Error queries, printing switches, the model's sizes, and moving the large
// matrices of the first blocks to the GPU.

#include "rwkv_v3-instance.h"

#include "ggml-cuda.h"

#include <cstdio>

// With a null context, the error and printing calls work on the global values and the size queries
// return 0, so callers can use them before or after a failed construction. Sizes are read from the
// model header of the instance the context holds, and the two buffer counts simply forward to the
// length queries. Offloading changes tensors of that shared instance, while the number of blocks
// done is kept per context.
void rwkv_set_print_errors(struct rwkv_context * ctx, bool print_errors) {
    (ctx ? ctx->print_errors : global_print_errors) = print_errors;
}

bool rwkv_get_print_errors(const struct rwkv_context * ctx) {
    return ctx ? ctx->print_errors : global_print_errors;
}

rwkv_error_bits rwkv_get_last_error(struct rwkv_context * ctx) {
    // A reference, so the reset below clears the stored bits themselves: a second call in a row
    // returns RWKV_ERROR_NONE.
    rwkv_error_bits & bits  = ctx ? ctx->last_error : global_last_error;
    const rwkv_error_bits v = bits;
    bits                    = RWKV_ERROR_NONE;
    return v;
}

uint32_t rwkv_get_n_vocab(const struct rwkv_context * ctx) {
    return ctx ? ctx->instance->model.header.n_vocab : 0;
}

uint32_t rwkv_get_n_embed(const struct rwkv_context * ctx) {
    return ctx ? ctx->instance->model.header.n_embed : 0;
}

uint32_t rwkv_get_n_layer(const struct rwkv_context * ctx) {
    return ctx ? ctx->instance->model.header.n_layer : 0;
}

uint64_t rwkv_get_state_len(const struct rwkv_context * ctx) {
    // The cast widens the first factor, so the whole product is computed in 64 bits.
    return ctx ? (uint64_t) rwkv_get_n_embed(ctx) * rwkv_get_n_layer(ctx) * RWKV_STATE_PARTS : 0;
}

uint64_t rwkv_get_logits_len(const struct rwkv_context * ctx) {
    return rwkv_get_n_vocab(ctx);
}

uint64_t rwkv_get_state_buffer_element_count(const struct rwkv_context * ctx) {
    return rwkv_get_state_len(ctx);
}

uint64_t rwkv_get_logits_buffer_element_count(const struct rwkv_context * ctx) {
    return rwkv_get_logits_len(ctx);
}

bool rwkv_gpu_offload_layers(struct rwkv_context * ctx, uint32_t n_layers) {
    printf("\nOffloading %u (or fewer) layers...", n_layers);
    if (!ctx) {
        return false;
    }

    const struct rwkv_model & model = ctx->instance->model;
    const uint64_t            n     = n_layers < model.header.n_layer ? n_layers : model.header.n_layer;
    // gpu_layers counts the leading blocks this context has handled. With 10 done in a model of
    // 32, a request for 20 goes on with blocks 10 to 19, while one for 10 or fewer returns false.
    if (ctx->gpu_layers >= n) {
        return false;
    }
    // Nothing can take the matrices while the backend is off.
    if (!ggml_cublas_loaded()) {
        printf("\nThe CUDA backend is off: no layers offloaded\n");
        return false;
    }

    for (uint64_t i = ctx->gpu_layers; i < n; i++) {
        const struct rwkv_layer & layer = model.layers[i];
        struct ggml_tensor * const matrices[] = {
            layer.att_key, layer.att_value, layer.att_receptance, layer.att_output,
            layer.ffn_key, layer.ffn_value, layer.ffn_receptance,
        };
        for (struct ggml_tensor * tensor : matrices) {
            // another context on the same instance may have moved it already
            if (tensor->backend != GGML_BACKEND_GPU) {
                tensor->backend = GGML_BACKEND_GPU;
                ggml_cuda_transform_tensor(tensor->data, tensor);
            }
        }
        // Advanced block by block, so a later, larger request resumes at the first block not yet
        // handled.
        ctx->gpu_layers = i + 1;
    }
    return true;
}
