// Forward graphs of the architectures that do not rotate queries and keys:
// gpt2 and starcoder add learned position embeddings to the input; refact,
// bloom and mpt bias the attention scores by distance (ALiBi). None of them
// rotates cached keys, so a position shift in the cache only changes the mask.

#include "llama-graph.h"

#include "llama-impl.h"
#include "llama-model.h"

#include <cmath>

static const size_t LLM_ALIBI_MAX_NODES = 8192;

// Attention of one layer from the fused, biased projection of the layer-norm
// architectures (gpt2, starcoder, bloom); returns the "kqv_out" tensor.
static struct ggml_tensor * llm_build_fused_attn(const llm_build_context & b, struct ggml_cgraph * gf,
                                                 const llama_layer & layer, struct ggml_tensor * cur,
                                                 struct ggml_tensor * kq_mask, float max_alibi_bias, int il) {
    const int64_t n_embd_head = b.n_embd_head_v;

    cur = llm_build_wqkv(b, layer, cur, il);
    llm_qkv p = llm_build_split_qkv(b.ctx0, cur, b.n_embd, b.n_embd_v_gqa, b.n_tokens, b.cb, il);

    struct ggml_tensor * Qcur = ggml_reshape_3d(b.ctx0, p.q, n_embd_head, b.n_head, b.n_tokens);

    return llm_build_attn(b, gf, layer.wo, layer.bo, Qcur, p.k, p.v, kq_mask, 1.0f / sqrtf(float(n_embd_head)),
                          max_alibi_bias, il);
}

// ---------------------------------------------------------------------------

struct ggml_cgraph * llm_build_context::build_gpt2() {
    // A position past the learned table would stop the row lookup at its
    // bounds check and end the process; the batch is refused instead. The
    // measuring pass carries no positions and computes nothing.
    if (batch.pos) {
        const int64_t n_pos = model.pos_embd->ne[1];
        for (int32_t i = 0; i < n_tokens; ++i) {
            if (batch.pos[i] < 0 || batch.pos[i] >= n_pos) {
                LLAMA_LOG_ERROR("%s: position %d of entry %d is outside the %lld learned positions\n", __func__,
                                batch.pos[i], i, (long long) n_pos);
                return nullptr;
            }
        }
    }

    struct ggml_cgraph * gf = ggml_new_graph_custom(ctx0, LLM_ALIBI_MAX_NODES, false);

    const int64_t n_embd_head = n_embd_head_v;
    LLAMA_ASSERT(n_embd_head == hparams.n_embd_head_k);

    llm_graph_inputs in = llm_build_inputs(*this, true);
    struct ggml_tensor * inpL = in.inpL;

    // rows by the batch's positions, not by the cells the tokens land in
    struct ggml_tensor * pos = ggml_get_rows(ctx0, model.pos_embd, in.inp_pos);
    cb(pos, "pos_embd", -1);

    inpL = ggml_add(ctx0, inpL, pos);
    cb(inpL, "inpL", -1);

    for (int il = 0; il < n_layer; ++il) {
        const llama_layer & layer = model.layers[il];

        struct ggml_tensor * cur = llm_build_attn_norm(*this, layer, inpL, LLM_NORM_KIND_LAYER, il);
        cur = llm_build_fused_attn(*this, gf, layer, cur, in.kq_mask, -1.0f, il);

        inpL = llm_build_ffn_residual(ctx0, hparams, layer, cur, inpL, LLM_NORM_KIND_LAYER, LLM_FFN_ACT_GELU, cb, il);
    }

    llm_build_output(*this, gf, inpL, LLM_NORM_KIND_LAYER);
    return gf;
}

struct ggml_cgraph * llm_build_context::build_starcoder() {
    return build_gpt2();
}

struct ggml_cgraph * llm_build_context::build_refact() {
    struct ggml_cgraph * gf = ggml_new_graph_custom(ctx0, LLM_ALIBI_MAX_NODES, false);

    const int64_t n_embd_head = n_embd_head_v;
    LLAMA_ASSERT(n_embd_head == hparams.n_embd_head_k);

    llm_graph_inputs in = llm_build_inputs(*this, false);
    struct ggml_tensor * inpL = in.inpL;

    const float kq_scale = 1.0f / sqrtf(float(n_embd_head));

    for (int il = 0; il < n_layer; ++il) {
        const llama_layer & layer = model.layers[il];

        struct ggml_tensor * cur = llm_build_attn_norm(*this, layer, inpL, LLM_NORM_KIND_RMS, il);

        // the projection biases a llama-layout file may hold are not part of this graph
        llm_qkv p = llm_build_qkv(*this, layer, cur, false, il);

        p.k = ggml_reshape_3d(ctx0, p.k, n_embd_head, n_head_kv, n_tokens);
        cb(p.k, "Kcur", il);
        p.q = ggml_reshape_3d(ctx0, p.q, n_embd_head, n_head, n_tokens);
        cb(p.q, "Qcur", il);

        cur = llm_build_attn(*this, gf, layer.wo, nullptr, p.q, p.k, p.v, in.kq_mask, kq_scale, 8.0f, il);

        inpL = llm_build_ffn_residual(ctx0, hparams, layer, cur, inpL, LLM_NORM_KIND_RMS, LLM_FFN_ACT_SILU, cb, il);
    }

    llm_build_output(*this, gf, inpL, LLM_NORM_KIND_RMS);
    return gf;
}

struct ggml_cgraph * llm_build_context::build_bloom() {
    struct ggml_cgraph * gf = ggml_new_graph_custom(ctx0, LLM_ALIBI_MAX_NODES, false);

    const int64_t n_embd_head = n_embd_head_v;
    LLAMA_ASSERT(n_embd_head == hparams.n_embd_head_k);

    llm_graph_inputs in = llm_build_inputs(*this, false);

    struct ggml_tensor * inpL = llm_build_norm(ctx0, in.inpL, hparams, model.tok_norm, model.tok_norm_b,
                                               LLM_NORM_KIND_LAYER, cb, -1);
    cb(inpL, "inp_norm", -1);

    for (int il = 0; il < n_layer; ++il) {
        const llama_layer & layer = model.layers[il];

        struct ggml_tensor * cur = llm_build_attn_norm(*this, layer, inpL, LLM_NORM_KIND_LAYER, il);
        cur = llm_build_fused_attn(*this, gf, layer, cur, in.kq_mask, 8.0f, il);

        inpL = llm_build_ffn_residual(ctx0, hparams, layer, cur, inpL, LLM_NORM_KIND_LAYER, LLM_FFN_ACT_GELU, cb, il);
    }

    llm_build_output(*this, gf, inpL, LLM_NORM_KIND_LAYER);
    return gf;
}

struct ggml_cgraph * llm_build_context::build_mpt() {
    struct ggml_cgraph * gf = ggml_new_graph_custom(ctx0, LLM_ALIBI_MAX_NODES, false);

    const int64_t n_embd_head = n_embd_head_v;
    LLAMA_ASSERT(n_embd_head == hparams.n_embd_head_k);

    llm_graph_inputs in = llm_build_inputs(*this, false);
    struct ggml_tensor * inpL = in.inpL;

    const float kq_scale = 1.0f / sqrtf(float(n_embd_head));

    for (int il = 0; il < n_layer; ++il) {
        const llama_layer & layer = model.layers[il];

        struct ggml_tensor * cur = llm_build_attn_norm(*this, layer, inpL, LLM_NORM_KIND_LAYER, il);

        cur = llm_build_wqkv(*this, layer, cur, il);
        if (hparams.f_clamp_kqv > 0.0f) {
            cur = ggml_clamp(ctx0, cur, -hparams.f_clamp_kqv, hparams.f_clamp_kqv);
            cb(cur, "wqkv_clamped", il);
        }

        llm_qkv p = llm_build_split_qkv(ctx0, cur, n_embd, n_embd_v_gqa, n_tokens, cb, il);

        struct ggml_tensor * Qcur = ggml_reshape_3d(ctx0, p.q, n_embd_head, n_head, n_tokens);

        // a bias of 0 or less leaves plain masked attention
        cur = llm_build_attn(*this, gf, layer.wo, nullptr, Qcur, p.k, p.v, in.kq_mask, kq_scale, hparams.f_max_alibi_bias,
                             il);

        // with the layer's activation scales, if it has them
        inpL = llm_build_ffn_residual(ctx0, hparams, layer, cur, inpL, LLM_NORM_KIND_LAYER, LLM_FFN_ACT_GELU, cb, il);
    }

    llm_build_output(*this, gf, inpL, LLM_NORM_KIND_LAYER);
    return gf;
}
