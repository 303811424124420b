// The current-generation GPT-2 record: context size, tensors and key and value
// memory.

#include "gpt2-impl.h"

#include <algorithm>
#include <cstdio>

// Adds count elements of a type of sizef bytes each; the sum is kept in
// double precision and truncated after every term.
static void gpt2_add_term(size_t & size, int64_t count, double sizef) {
    // For block types sizef can be a fraction of a byte, hence the floating-point product.
    size = (size_t) ((double) size + (double) count * sizef);
}

// Adds up the data bytes of each tensor gpt2_model_build creates, plus room for their records. The
// two must change together: a tensor added there without a term here can exhaust the pool.
size_t gpt2_ctx_size(const gpt2_hparams & hp, enum ggml_type wtype, int32_t n_ctx_req) {
    const int64_t n_embd  = hp.n_embd;
    const int64_t n_layer = hp.n_layer;
    const int64_t n_ctx   = hp.n_ctx;
    const int64_t n_vocab = hp.n_vocab;
    const int64_t n_head  = hp.n_head;
    // Equals 3 * n_embd when n_head divides n_embd: 768 with 12 heads gives 768 + 2 * 12 * 64 =
    // 2304.
    const int64_t qkv     = n_embd + 2 * n_head * (n_embd / n_head);
    // Only the key and value memory uses the larger of the two lengths; wpe keeps the file's
    // n_ctx.
    const int64_t n_mem   = std::max<int64_t>(n_ctx_req, n_ctx);

    const double f32 = ggml_type_sizef(GGML_TYPE_F32);
    const double f16 = ggml_type_sizef(GGML_TYPE_F16);
    const double w   = ggml_type_sizef(wtype);

    size_t size = 0;
    gpt2_add_term(size, n_embd, f32); // ln_f_g
    gpt2_add_term(size, n_embd, f32); // ln_f_b
    gpt2_add_term(size, n_vocab * n_embd, w);   // wte
    gpt2_add_term(size, n_ctx * n_embd, f32);   // wpe
    gpt2_add_term(size, n_vocab * n_embd, w);   // lm_head

    // These terms take one layer's bytes times the layer count, again truncating the running sum
    // after each.
    size = (size_t) ((double) size + (double) n_embd * f32 * (double) n_layer); // ln_1_g
    size = (size_t) ((double) size + (double) n_embd * f32 * (double) n_layer); // ln_1_b
    size = (size_t) ((double) size + (double) n_embd * f32 * (double) n_layer); // ln_2_g
    size = (size_t) ((double) size + (double) n_embd * f32 * (double) n_layer); // ln_2_b

    size = (size_t) ((double) size + (double) (n_embd * qkv) * w * (double) n_layer);          // c_attn_attn_w
    size = (size_t) ((double) size + (double) qkv * f32 * (double) n_layer);                   // c_attn_attn_b
    size = (size_t) ((double) size + (double) (n_embd * n_embd) * w * (double) n_layer);       // c_attn_proj_w
    size = (size_t) ((double) size + (double) n_embd * f32 * (double) n_layer);                // c_attn_proj_b
    size = (size_t) ((double) size + (double) (4 * n_embd * n_embd) * w * (double) n_layer);   // c_mlp_fc_w
    size = (size_t) ((double) size + (double) (4 * n_embd) * f32 * (double) n_layer);          // c_mlp_fc_b
    size = (size_t) ((double) size + (double) (4 * n_embd * n_embd) * w * (double) n_layer);   // c_mlp_proj_w
    size = (size_t) ((double) size + (double) n_embd * f32 * (double) n_layer);                // c_mlp_proj_b

    // Half-precision elements take 2 bytes. With 12 layers, n_embd 768, a file length of 1024 and
    // a request of 2048, each memory has 18,874,368 elements, or 36 MiB.
    gpt2_add_term(size, n_mem * n_layer * n_embd, f16); // memory_k
    gpt2_add_term(size, n_mem * n_layer * n_embd, f16); // memory_v

    // ggml keeps tensor headers in the same pool as the data, so they need space too: 12 layers
    // add 150 * 1024 = 153,600 bytes.
    size += (size_t) (6 + 12 * n_layer) * 1024; // tensor records
    return size;
}

// The cast makes the whole product 64-bit. The evaluator strides layers by the file's n_ctx, which
// never exceeds the length used here, so each layer's part fits.
int64_t gpt2_memory_elements(int32_t n_embd, int32_t n_layer, int32_t n_ctx_file, int32_t n_ctx_req) {
    return (int64_t) n_embd * n_layer * std::max(n_ctx_file, n_ctx_req);
}

// Expects hyper-parameters that have passed the checks, since it divides by n_head and multiplies
// sizes without testing them.
bool gpt2_model_build(gpt2_model & model, enum ggml_type wtype, int32_t n_ctx_req, const char * func) {
    const gpt2_hparams & hp = model.hparams;
    const int64_t n_embd  = hp.n_embd;
    const int64_t n_layer = hp.n_layer;
    const int64_t qkv     = n_embd + 2 * (int64_t) hp.n_head * (n_embd / hp.n_head);

    const size_t ctx_size = gpt2_ctx_size(hp, wtype, n_ctx_req);
    printf("%s: ggml ctx size = %6.2f MB\n", func, ctx_size / (1024.0 * 1024.0));

    // With no buffer given, ggml allocates the pool itself; no_alloc false gives each tensor its
    // data there, which the record loop and the lm_head copy write into.
    struct ggml_init_params params = {ctx_size, nullptr, false};
    model.ctx = ggml_init(params);
    if (!model.ctx) {
        return gpt_report_context_failure(func, "ggml_init", ctx_size);
    }
    struct ggml_context * ctx = model.ctx;

    // entries of an earlier load name tensors of its context: the record loop
    // would ask the file for them
    model.tensors.clear();
    bool ok = true;
    // Has to precede the layer loop, which indexes this vector; the evaluator also takes a size
    // equal to n_layer as part of its test for a loaded model.
    model.layers.resize(n_layer);
    // A tensor that cannot be made clears ok, and nothing sets it again, so one test after the
    // creation steps covers them all.
    model.ln_f_g  = gpt2_enter(model, ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n_embd), "model/ln_f/g", ok);
    model.ln_f_b  = gpt2_enter(model, ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n_embd), "model/ln_f/b", ok);
    model.wte     = gpt2_enter(model, ggml_new_tensor_2d(ctx, wtype, n_embd, hp.n_vocab), "model/wte", ok);
    model.wpe     = gpt2_enter(model, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_embd, hp.n_ctx), "model/wpe", ok);
    model.lm_head = gpt2_enter(model, ggml_new_tensor_2d(ctx, wtype, n_embd, hp.n_vocab), "model/lm_head", ok);

    // Stops after the first layer with a failed tensor. The callback reads ne1 0 as a vector, and
    // vectors are F32 whatever the weight type.
    for (int i = 0; ok && i < (int) n_layer; i++) {
        gpt2_make_layer(model, i, n_embd, qkv, false, ok, [&](bool weight, int64_t ne0, int64_t ne1) {
            return ne1 == 0 ? ggml_new_tensor_1d(ctx, GGML_TYPE_F32, ne0)
                            : ggml_new_tensor_2d(ctx, weight ? wtype : GGML_TYPE_F32, ne0, ne1);
        });
    }

    const int64_t n_elements = gpt2_memory_elements(hp.n_embd, hp.n_layer, hp.n_ctx, n_ctx_req);
    if (ok) {
        // The memories are left out of the name map because they have no record in the file.
        model.memory_k = ggml_new_tensor_1d(ctx, GGML_TYPE_F16, n_elements);
        model.memory_v = ggml_new_tensor_1d(ctx, GGML_TYPE_F16, n_elements);
        ok = model.memory_k != nullptr && model.memory_v != nullptr;
    }
    // Must come before the size report, which reads both memory tensors.
    if (!ok) {
        fprintf(stderr, "%s: the model's tensors do not fit its context\n", func);
        return false;
    }

    const size_t memory_size = ggml_nbytes(model.memory_k) + ggml_nbytes(model.memory_v);
    // The printed n_mem counts positions over all layers: 12 layers of 1024 positions show 12288.
    printf("%s: memory size = %8.2f MB, n_mem = %d\n", func, memory_size / 1024.0 / 1024.0,
           (int) (n_layer * std::max(hp.n_ctx, n_ctx_req)));
    return true;
}
