// The second-generation GPT-2 record: context size (single precision), tensors
// and the key and value memory, half as large again as what is addressed.

#include "gpt2-impl.h"

#include <cstdio>

// count * sizef in single precision, added to the size in single precision and
// truncated.
static void gpt2_v2_add_term(size_t & size, int64_t count, float sizef) {
    size = (size_t) ((float) size + (float) count * sizef);
}

static void gpt2_v2_add_layer_term(size_t & size, int64_t count, float sizef, int64_t n_layer) {
    size = (size_t) ((float) size + (float) count * sizef * (float) n_layer);
}

size_t gpt2_v2_ctx_size(const gpt2_v2_hparams & hp, enum ggml_v2_type wtype) {
    const int64_t n_embd  = hp.n_embd;
    const int64_t n_layer = hp.n_layer;
    const int64_t n_ctx   = hp.n_ctx;
    const int64_t n_vocab = hp.n_vocab;

    const float f32 = ggml_v2_type_sizef(GGML_V2_TYPE_F32);
    const float w   = ggml_v2_type_sizef(wtype);

    size_t size = 0;
    gpt2_v2_add_term(size, n_embd, f32);           // ln_f_g
    gpt2_v2_add_term(size, n_embd, f32);           // ln_f_b
    gpt2_v2_add_term(size, n_vocab * n_embd, w);   // wte
    gpt2_v2_add_term(size, n_ctx * n_embd, f32);   // wpe
    gpt2_v2_add_term(size, n_vocab * n_embd, w);   // lm_head

    gpt2_v2_add_layer_term(size, n_embd, f32, n_layer); // ln_1_g
    gpt2_v2_add_layer_term(size, n_embd, f32, n_layer); // ln_1_b
    gpt2_v2_add_layer_term(size, n_embd, f32, n_layer); // ln_2_g
    gpt2_v2_add_layer_term(size, n_embd, f32, n_layer); // ln_2_b

    gpt2_v2_add_layer_term(size, 3 * n_embd * n_embd, w, n_layer);   // c_attn_attn_w
    gpt2_v2_add_layer_term(size, 3 * n_embd, f32, n_layer);          // c_attn_attn_b
    gpt2_v2_add_layer_term(size, n_embd * n_embd, w, n_layer);       // c_attn_proj_w
    gpt2_v2_add_layer_term(size, n_embd, f32, n_layer);              // c_attn_proj_b
    gpt2_v2_add_layer_term(size, 4 * n_embd * n_embd, w, n_layer);   // c_mlp_fc_w
    gpt2_v2_add_layer_term(size, 4 * n_embd, f32, n_layer);          // c_mlp_fc_b
    gpt2_v2_add_layer_term(size, 4 * n_embd * n_embd, w, n_layer);   // c_mlp_proj_w
    gpt2_v2_add_layer_term(size, n_embd, f32, n_layer);              // c_mlp_proj_b

    // the memory terms: a single-precision product, scaled by 1.5 in double
    const float memory = (float) (n_ctx * n_layer * n_embd) * f32;
    size = (size_t) ((double) size + (double) memory * 1.5); // memory_k
    size = (size_t) ((double) size + (double) memory * 1.5); // memory_v

    size += (size_t) (6 + 12 * n_layer) * 512; // tensor records
    return size;
}

int64_t gpt2_v2_memory_elements(int32_t n_embd, int32_t n_layer, int32_t n_ctx_file) {
    return (int64_t) ((double) ((int64_t) n_layer * n_ctx_file * n_embd) * 1.5);
}

bool gpt2_v2_model_build(gpt2_v2_model & model, enum ggml_v2_type wtype, const char * func) {
    const gpt2_v2_hparams & hp = model.hparams;
    const int64_t n_embd  = hp.n_embd;
    const int64_t n_layer = hp.n_layer;

    const size_t ctx_size = gpt2_v2_ctx_size(hp, wtype);
    printf("%s: ggml tensor size = %d bytes\n", func, (int) sizeof(struct ggml_v2_tensor));
    printf("%s: ggml ctx size = %6.2f MB\n", func, ctx_size / (1024.0 * 1024.0));

    // the library treats a pool it cannot allocate as fatal: ask first
    if (!gpt_pool_available(ctx_size)) {
        return gpt_report_context_failure(func, "ggml_v2_init", ctx_size);
    }
    struct ggml_v2_init_params params = {ctx_size, nullptr, false};
    model.ctx = ggml_v2_init(params);
    if (!model.ctx) {
        return gpt_report_context_failure(func, "ggml_v2_init", ctx_size);
    }
    struct ggml_v2_context * ctx = model.ctx;
    const ggml_v2_type F32 = GGML_V2_TYPE_F32;

    // entries of an earlier load name tensors of its context: the record loop
    // would ask the file for them
    model.tensors.clear();
    bool ok = true;
    model.layers.resize(n_layer);
    model.ln_f_g  = gpt2_enter(model, ggml_v2_new_tensor_1d(ctx, F32, n_embd), "model/ln_f/g", ok);
    model.ln_f_b  = gpt2_enter(model, ggml_v2_new_tensor_1d(ctx, F32, n_embd), "model/ln_f/b", ok);
    model.wte     = gpt2_enter(model, ggml_v2_new_tensor_2d(ctx, wtype, n_embd, hp.n_vocab), "model/wte", ok);
    model.wpe     = gpt2_enter(model, ggml_v2_new_tensor_2d(ctx, F32, n_embd, hp.n_ctx), "model/wpe", ok);
    model.lm_head = gpt2_enter(model, ggml_v2_new_tensor_2d(ctx, wtype, n_embd, hp.n_vocab), "model/lm_head", ok);

    for (int i = 0; ok && i < (int) n_layer; i++) {
        gpt2_make_layer(model, i, n_embd, 3 * n_embd, false, ok, [&](bool weight, int64_t ne0, int64_t ne1) {
            return ne1 == 0 ? ggml_v2_new_tensor_1d(ctx, F32, ne0)
                            : ggml_v2_new_tensor_2d(ctx, weight ? wtype : F32, ne0, ne1);
        });
    }

    const int64_t n_elements = gpt2_v2_memory_elements(hp.n_embd, hp.n_layer, hp.n_ctx);
    if (ok) {
        model.memory_k = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F16, n_elements);
        model.memory_v = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F16, n_elements);
        ok = model.memory_k != nullptr && model.memory_v != nullptr;
    }
    if (!ok) {
        fprintf(stderr, "%s: the model's tensors do not fit its context\n", func);
        return false;
    }

    const size_t memory_size = ggml_v2_nbytes(model.memory_k) + ggml_v2_nbytes(model.memory_v);
    printf("%s: memory size = %8.2f MB, n_mem = %d\n", func, memory_size / 1024.0 / 1024.0,
           (int) (n_layer * hp.n_ctx));
    return true;
}
