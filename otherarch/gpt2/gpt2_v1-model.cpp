// The first-generation GPT-2 record: context size (exact integers), F16
// matrices with the attention and first feed-forward matrices in their long
// orientation, and the key and value memory.

#include "gpt2-impl.h"

#include <algorithm>
#include <cstdio>

size_t gpt2_v1_ctx_size(const gpt2_v1_hparams & hp, int32_t n_ctx_req) {
    const size_t n_embd  = (size_t) hp.n_embd;
    const size_t n_layer = (size_t) hp.n_layer;
    const size_t n_vocab = (size_t) hp.n_vocab;
    const size_t n_mem   = (size_t) std::max(hp.n_ctx, n_ctx_req);
    const size_t f32     = ggml_v1_type_size(GGML_V1_TYPE_F32);
    const size_t f16     = ggml_v1_type_size(GGML_V1_TYPE_F16);

    size_t size = 2 * n_embd * f32          // ln_f_g, ln_f_b
                  + n_vocab * n_embd * f16  // wte
                  + n_mem * n_embd * f32;   // wpe, sized for every position of the memory
    size += n_layer * (6 * n_embd * f32             // four norms, the projection biases
                       + 3 * n_embd * n_embd * f16  // c_attn_attn_w
                       + 3 * n_embd * f32           // c_attn_attn_b
                       + n_embd * n_embd * f16      // c_attn_proj_w
                       + 4 * n_embd * f32           // c_mlp_fc_b
                       + 8 * n_embd * n_embd * f16  // c_mlp_fc_w, c_mlp_proj_w
                      );
    size += 2 * n_mem * n_layer * n_embd * f16; // memory_k, memory_v
    size += (6 + 12 * n_layer) * 256;           // tensor records
    return size;
}

bool gpt2_v1_model_build(gpt2_v1_model & model, int32_t n_ctx_req, const char * func) {
    const gpt2_v1_hparams & hp = model.hparams;
    const int n_embd  = hp.n_embd;
    const int n_layer = hp.n_layer;

    // first-generation extents and element counts are 32-bit
    const int64_t n_elements = gpt2_memory_elements(hp.n_embd, hp.n_layer, hp.n_ctx, n_ctx_req);
    const int64_t largest    = std::max({(int64_t) hp.n_vocab * n_embd, (int64_t) hp.n_ctx * n_embd,
                                         (int64_t) 4 * n_embd * n_embd, n_elements});
    if (largest > INT32_MAX) {
        fprintf(stderr, "%s: the model's tensors are too large for the first-generation library\n", func);
        return false;
    }

    const size_t ctx_size = gpt2_v1_ctx_size(hp, n_ctx_req);
    printf("%s: ggml ctx size = %6.2f MB\n", func, ctx_size / (1024.0 * 1024.0));

    struct ggml_v1_init_params params = {ctx_size, nullptr};
    model.ctx = ggml_v1_init(params);
    if (!model.ctx) {
        return gpt_report_context_failure(func, "ggml_v1_init", ctx_size);
    }
    struct ggml_v1_context * ctx = model.ctx;
    const ggml_v1_type F32 = GGML_V1_TYPE_F32;
    const ggml_v1_type F16 = GGML_V1_TYPE_F16;

    // entries of an earlier load name tensors of its context: the record loop
    // would ask the file for them
    model.tensors.clear();
    bool ok = true;
    model.layers.resize(n_layer);
    model.ln_f_g = gpt2_enter(model, ggml_v1_new_tensor_1d(ctx, F32, n_embd), "model/ln_f/g", ok);
    model.ln_f_b = gpt2_enter(model, ggml_v1_new_tensor_1d(ctx, F32, n_embd), "model/ln_f/b", ok);
    model.wte    = gpt2_enter(model, ggml_v1_new_tensor_2d(ctx, F16, n_embd, hp.n_vocab), "model/wte", ok);
    model.wpe    = gpt2_enter(model, ggml_v1_new_tensor_2d(ctx, F32, n_embd, hp.n_ctx), "model/wpe", ok);

    for (int i = 0; ok && i < n_layer; i++) {
        gpt2_make_layer(model, i, n_embd, 3 * n_embd, true, ok, [&](bool weight, int64_t ne0, int64_t ne1) {
            return ne1 == 0 ? ggml_v1_new_tensor_1d(ctx, F32, (int) ne0)
                            : ggml_v1_new_tensor_2d(ctx, weight ? F16 : F32, (int) ne0, (int) ne1);
        });
    }

    if (ok) {
        model.memory_k = ggml_v1_new_tensor_1d(ctx, F16, (int) n_elements);
        model.memory_v = ggml_v1_new_tensor_1d(ctx, F16, (int) n_elements);
        ok = model.memory_k != nullptr && model.memory_v != nullptr;
    }
    if (!ok) {
        fprintf(stderr, "%s: the model's tensors do not fit its context\n", func);
        return false;
    }

    const size_t memory_size = ggml_v1_nbytes(model.memory_k) + ggml_v1_nbytes(model.memory_v);
    printf("%s: memory size = %8.2f MB, n_mem = %d\n", func, memory_size / 1024.0 / 1024.0,
           n_layer * std::max(hp.n_ctx, n_ctx_req));
    return true;
}
