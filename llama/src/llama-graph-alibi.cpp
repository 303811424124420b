// Forward graphs of the architectures that do not rotate queries and keys:
// gpt2 and starcoder add learned position embeddings to the input; refact,
// bloom and mpt bias the attention scores by distance (ALiBi). None of them
// rotates cached keys, so a position shift in the cache only changes the mask.

#include "llama-graph.h"

#include "llama-impl.h"
#include "llama-model.h"

#include <cmath>

static const size_t LLM_ALIBI_MAX_NODES = 8192;

static struct ggml_tensor * llm_build_mask(const llm_build_context & b) {
    struct ggml_tensor * kq_mask = ggml_new_tensor_3d(b.ctx0, GGML_TYPE_F32, b.n_kv, b.n_tokens, 1);
    b.cb(kq_mask, "KQ_mask", -1);
    return kq_mask;
}

static void llm_build_output(const llm_build_context & b, struct ggml_cgraph * gf, struct ggml_tensor * inpL,
                             llm_norm_kind kind) {
    struct ggml_tensor * cur = llm_build_norm(b.ctx0, inpL, b.hparams, b.model.output_norm, b.model.output_norm_b, kind,
                                              b.cb, -1);
    b.cb(cur, "result_norm", -1);

    cur = ggml_mul_mat(b.ctx0, b.model.output, cur);
    b.cb(cur, "result_output", -1);

    ggml_build_forward_expand(gf, cur);
}

// Attention of one layer from the fused, biased projection of the layer-norm
// architectures (gpt2, starcoder, bloom); returns the "kqv_out" tensor.
static struct ggml_tensor * llm_build_fused_attn(const llm_build_context & b, struct ggml_cgraph * gf,
                                                 const llama_layer & layer, struct ggml_tensor * cur,
                                                 struct ggml_tensor * kq_mask, float max_alibi_bias, int il) {
    const int64_t n_embd_head = b.n_embd_head_v;

    cur = ggml_mul_mat(b.ctx0, layer.wqkv, cur);
    b.cb(cur, "wqkv", il);
    cur = ggml_add(b.ctx0, cur, layer.bqkv);
    b.cb(cur, "bqkv", il);

    llm_qkv p = llm_build_split_qkv(b.ctx0, cur, b.n_embd, b.n_embd_v_gqa, b.n_tokens, b.cb, il);

    struct ggml_tensor * Qcur = ggml_reshape_3d(b.ctx0, p.q, n_embd_head, b.n_head, b.n_tokens);

    llm_build_kv_store(b.ctx0, b.hparams, b.kv_self, gf, p.k, p.v, b.n_ctx, b.n_tokens, b.kv_head, b.cb, il);

    cur = llm_build_kqv(b.ctx0, b.model, b.hparams, b.kv_self, layer.wo, layer.bo, Qcur, kq_mask, b.n_ctx, b.n_tokens,
                        b.n_kv, 1.0f / sqrtf(float(n_embd_head)), max_alibi_bias, b.cb, il);
    b.cb(cur, "kqv_out", il);
    return cur;
}

// Feed-forward half of a sequential layer-norm block with biases everywhere.
static struct ggml_tensor * llm_build_biased_ffn_block(const llm_build_context & b, const llama_layer & layer,
                                                       struct ggml_tensor * attn_out, struct ggml_tensor * inpL, int il) {
    struct ggml_tensor * ffn_inp = ggml_add(b.ctx0, attn_out, inpL);
    b.cb(ffn_inp, "ffn_inp", il);

    struct ggml_tensor * cur = llm_build_norm(b.ctx0, ffn_inp, b.hparams, layer.ffn_norm, layer.ffn_norm_b,
                                              LLM_NORM_KIND_LAYER, b.cb, il);
    b.cb(cur, "ffn_norm", il);

    cur = llm_build_ffn(b.ctx0, cur, layer.ffn_up, layer.ffn_up_b, nullptr, layer.ffn_down, layer.ffn_down_b, nullptr,
                        LLM_FFN_ACT_GELU, LLM_FFN_GATE_SEQ, b.cb, il);
    b.cb(cur, "ffn_out", il);

    cur = ggml_add(b.ctx0, cur, ffn_inp);
    b.cb(cur, "l_out", il);
    return cur;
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

    struct ggml_tensor * inpL = llm_build_inp_embd(ctx0, n_embd, batch, model.tok_embd, cb);
    cb(inpL, "inp_embd", -1);

    struct ggml_tensor * inp_pos = ggml_new_tensor_1d(ctx0, GGML_TYPE_I32, n_tokens);
    cb(inp_pos, "inp_pos", -1);

    struct ggml_tensor * kq_mask = llm_build_mask(*this);

    // rows by the batch's positions, not by the cells the tokens land in
    struct ggml_tensor * pos = ggml_get_rows(ctx0, model.pos_embd, inp_pos);
    cb(pos, "pos_embd", -1);

    inpL = ggml_add(ctx0, inpL, pos);
    cb(inpL, "inpL", -1);

    for (int il = 0; il < n_layer; ++il) {
        const llama_layer & layer = model.layers[il];

        struct ggml_tensor * cur = llm_build_norm(ctx0, inpL, hparams, layer.attn_norm, layer.attn_norm_b,
                                                  LLM_NORM_KIND_LAYER, cb, il);
        cb(cur, "attn_norm", il);

        cur = llm_build_fused_attn(*this, gf, layer, cur, kq_mask, -1.0f, il);

        inpL = llm_build_biased_ffn_block(*this, layer, cur, inpL, il);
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

    struct ggml_tensor * inpL = llm_build_inp_embd(ctx0, n_embd, batch, model.tok_embd, cb);
    cb(inpL, "inp_embd", -1);

    struct ggml_tensor * kq_mask = llm_build_mask(*this);

    const float kq_scale = 1.0f / sqrtf(float(n_embd_head));

    for (int il = 0; il < n_layer; ++il) {
        const llama_layer & layer = model.layers[il];
        struct ggml_tensor * inpSA = inpL;

        struct ggml_tensor * cur = llm_build_norm(ctx0, inpL, hparams, layer.attn_norm, nullptr, LLM_NORM_KIND_RMS, cb, il);
        cb(cur, "attn_norm", il);

        {
            struct ggml_tensor * Qcur = ggml_mul_mat(ctx0, layer.wq, cur);
            cb(Qcur, "Qcur", il);
            struct ggml_tensor * Kcur = ggml_mul_mat(ctx0, layer.wk, cur);
            cb(Kcur, "Kcur", il);
            struct ggml_tensor * Vcur = ggml_mul_mat(ctx0, layer.wv, cur);
            cb(Vcur, "Vcur", il);

            Kcur = ggml_reshape_3d(ctx0, Kcur, n_embd_head, n_head_kv, n_tokens);
            cb(Kcur, "Kcur", il);
            Qcur = ggml_reshape_3d(ctx0, Qcur, n_embd_head, n_head, n_tokens);
            cb(Qcur, "Qcur", il);

            llm_build_kv_store(ctx0, hparams, kv_self, gf, Kcur, Vcur, n_ctx, n_tokens, kv_head, cb, il);

            cur = llm_build_kqv(ctx0, model, hparams, kv_self, layer.wo, nullptr, Qcur, kq_mask, n_ctx, n_tokens, n_kv,
                                kq_scale, 8.0f, cb, il);
            cb(cur, "kqv_out", il);
        }

        cur = llm_build_ffn_residual(ctx0, hparams, layer, cur, inpSA, nullptr, LLM_NORM_KIND_RMS, cb, il);

        inpL = cur;
    }

    llm_build_output(*this, gf, inpL, LLM_NORM_KIND_RMS);
    return gf;
}

struct ggml_cgraph * llm_build_context::build_bloom() {
    struct ggml_cgraph * gf = ggml_new_graph_custom(ctx0, LLM_ALIBI_MAX_NODES, false);

    const int64_t n_embd_head = n_embd_head_v;
    LLAMA_ASSERT(n_embd_head == hparams.n_embd_head_k);

    struct ggml_tensor * inpL = llm_build_inp_embd(ctx0, n_embd, batch, model.tok_embd, cb);
    cb(inpL, "inp_embd", -1);

    struct ggml_tensor * kq_mask = llm_build_mask(*this);

    inpL = llm_build_norm(ctx0, inpL, hparams, model.tok_norm, model.tok_norm_b, LLM_NORM_KIND_LAYER, cb, -1);
    cb(inpL, "inp_norm", -1);

    for (int il = 0; il < n_layer; ++il) {
        const llama_layer & layer = model.layers[il];

        struct ggml_tensor * cur = llm_build_norm(ctx0, inpL, hparams, layer.attn_norm, layer.attn_norm_b,
                                                  LLM_NORM_KIND_LAYER, cb, il);
        cb(cur, "attn_norm", il);

        cur = llm_build_fused_attn(*this, gf, layer, cur, kq_mask, 8.0f, il);

        inpL = llm_build_biased_ffn_block(*this, layer, cur, inpL, il);
    }

    llm_build_output(*this, gf, inpL, LLM_NORM_KIND_LAYER);
    return gf;
}

struct ggml_cgraph * llm_build_context::build_mpt() {
    struct ggml_cgraph * gf = ggml_new_graph_custom(ctx0, LLM_ALIBI_MAX_NODES, false);

    const int64_t n_embd_head = n_embd_head_v;
    LLAMA_ASSERT(n_embd_head == hparams.n_embd_head_k);

    struct ggml_tensor * inpL = llm_build_inp_embd(ctx0, n_embd, batch, model.tok_embd, cb);
    cb(inpL, "inp_embd", -1);

    struct ggml_tensor * kq_mask = llm_build_mask(*this);

    const float kq_scale = 1.0f / sqrtf(float(n_embd_head));

    for (int il = 0; il < n_layer; ++il) {
        const llama_layer & layer = model.layers[il];

        struct ggml_tensor * cur = llm_build_norm(ctx0, inpL, hparams, layer.attn_norm, nullptr, LLM_NORM_KIND_LAYER, cb, il);
        cb(cur, "attn_norm", il);

        {
            cur = ggml_mul_mat(ctx0, layer.wqkv, cur);
            cb(cur, "wqkv", il);

            if (hparams.f_clamp_kqv > 0.0f) {
                cur = ggml_clamp(ctx0, cur, -hparams.f_clamp_kqv, hparams.f_clamp_kqv);
                cb(cur, "wqkv_clamped", il);
            }

            llm_qkv p = llm_build_split_qkv(ctx0, cur, n_embd, n_embd_v_gqa, n_tokens, cb, il);

            struct ggml_tensor * Qcur = ggml_reshape_3d(ctx0, p.q, n_embd_head, n_head, n_tokens);

            llm_build_kv_store(ctx0, hparams, kv_self, gf, p.k, p.v, n_ctx, n_tokens, kv_head, cb, il);

            // a bias of 0 or less leaves plain masked attention
            cur = llm_build_kqv(ctx0, model, hparams, kv_self, layer.wo, nullptr, Qcur, kq_mask, n_ctx, n_tokens, n_kv,
                                kq_scale, hparams.f_max_alibi_bias, cb, il);
            cb(cur, "kqv_out", il);
        }

        struct ggml_tensor * ffn_inp = ggml_add(ctx0, cur, inpL);
        cb(ffn_inp, "ffn_inp", il);

        cur = llm_build_norm(ctx0, ffn_inp, hparams, layer.ffn_norm, nullptr, LLM_NORM_KIND_LAYER, cb, il);
        cb(cur, "ffn_norm", il);

        cur = llm_build_ffn(ctx0, cur, layer.ffn_up, nullptr, nullptr, layer.ffn_down, nullptr, layer.ffn_act,
                            LLM_FFN_ACT_GELU, LLM_FFN_GATE_SEQ, cb, il);
        cb(cur, "ffn_out", il);

        cur = ggml_add(ctx0, cur, ffn_inp);
        cb(cur, "l_out", il);

        inpL = cur;
    }

    llm_build_output(*this, gf, inpL, LLM_NORM_KIND_LAYER);
    return gf;
}
