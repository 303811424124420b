// Forward graph of the llama architecture: RMS norms, rotary positions over
// the whole head, grouped-query attention over the KV cache, and per layer a
// gated SiLU feed-forward block or a mixture of experts.

#include "llama-graph.h"

#include "llama-impl.h"
#include "llama-model.h"

#include <cmath>

// Graph capacity of a decode step.
static const size_t LLAMA_MAX_NODES = 8192;

// Routes each token to its n_expert_used most probable experts and sums their
// gated SiLU outputs weighted by the renormalised router probabilities.
static struct ggml_tensor * llm_build_moe(struct ggml_context * ctx0, const llama_layer & layer, struct ggml_tensor * cur,
                                          int64_t n_expert, int64_t n_expert_used, int32_t n_tokens,
                                          const llm_build_cb & cb, int il) {
    struct ggml_tensor * logits = ggml_mul_mat(ctx0, layer.ffn_gate_inp, cur); // [n_expert, n_tokens]
    cb(logits, "ffn_moe_logits", il);

    struct ggml_tensor * probs = ggml_soft_max(ctx0, logits);
    cb(probs, "ffn_moe_probs", il);

    // most probable experts first
    struct ggml_tensor * selected = ggml_top_k(ctx0, probs, (int) n_expert_used); // [n_expert_used, n_tokens]
    cb(selected->src[0], "ffn_moe_argsort", il);

    struct ggml_tensor * weights = ggml_get_rows(ctx0, ggml_reshape_3d(ctx0, probs, 1, n_expert, n_tokens), selected);
    cb(weights, "ffn_moe_weights", il);

    weights = ggml_reshape_2d(ctx0, weights, n_expert_used, n_tokens);

    struct ggml_tensor * weights_sum = ggml_sum_rows(ctx0, weights);
    cb(weights_sum, "ffn_moe_weights_sum", il);

    weights = ggml_div(ctx0, weights, weights_sum);
    cb(weights, "ffn_moe_weights_norm", il);

    struct ggml_tensor * up_exps[LLAMA_MAX_EXPERTS];
    struct ggml_tensor * gate_exps[LLAMA_MAX_EXPERTS];
    struct ggml_tensor * down_exps[LLAMA_MAX_EXPERTS];
    for (int64_t e = 0; e < n_expert; ++e) {
        up_exps[e]   = layer.ffn_up_exp[e];
        gate_exps[e] = layer.ffn_gate_exp[e];
        down_exps[e] = layer.ffn_down_exp[e];
    }

    struct ggml_tensor * moe_out = nullptr;
    for (int i = 0; i < (int) n_expert_used; ++i) {
        struct ggml_tensor * cur_up = ggml_mul_mat_id(ctx0, up_exps, (int) n_expert, selected, i, cur);
        cb(cur_up, "ffn_moe_up", il);

        struct ggml_tensor * cur_gate = ggml_mul_mat_id(ctx0, gate_exps, (int) n_expert, selected, i, cur);
        cb(cur_gate, "ffn_moe_gate", il);

        cur_gate = ggml_silu(ctx0, cur_gate);
        cb(cur_gate, "ffn_moe_silu", il);

        struct ggml_tensor * cur_expert = ggml_mul(ctx0, cur_up, cur_gate);
        cb(cur_expert, "ffn_moe_gate_par", il);

        cur_expert = ggml_mul_mat_id(ctx0, down_exps, (int) n_expert, selected, i, cur_expert);
        cb(cur_expert, "ffn_moe_down", il);

        cur_expert = ggml_mul(ctx0, cur_expert,
                              ggml_view_2d(ctx0, weights, 1, n_tokens, weights->nb[1], i * weights->nb[0]));
        cb(cur_expert, "ffn_moe_weighted", il);

        if (i == 0) {
            moe_out = cur_expert;
        } else {
            moe_out = ggml_add(ctx0, moe_out, cur_expert);
            cb(moe_out, "ffn_moe_out", il);
        }
    }
    return moe_out;
}

// Rotary positions as the llama graph applies them: whole head, adjacent pairs.
static struct ggml_tensor * llm_rotate(const llm_build_context & b, struct ggml_tensor * x, int64_t n_heads,
                                       struct ggml_tensor * inp_pos) {
    x = ggml_reshape_3d(b.ctx0, x, b.n_embd_head_v, n_heads, b.n_tokens);
    return ggml_rope_custom(b.ctx0, x, inp_pos, (int) b.n_embd_head_v, 0, 0, b.n_orig_ctx, b.freq_base, b.freq_scale,
                            b.ext_factor, b.attn_factor, b.beta_fast, b.beta_slow);
}

struct ggml_cgraph * llm_build_context::build_llama() {
    struct ggml_cgraph * gf = ggml_new_graph_custom(ctx0, LLAMA_MAX_NODES, false);

    const int64_t n_embd_head = n_embd_head_v;
    LLAMA_ASSERT(n_embd_head == hparams.n_embd_head_k);
    LLAMA_ASSERT(n_embd_head == hparams.n_rot);

    struct ggml_tensor * inpL = llm_build_inp_embd(ctx0, n_embd, batch, model.tok_embd, cb);
    cb(inpL, "inp_embd", -1);

    struct ggml_tensor * inp_pos = ggml_new_tensor_1d(ctx0, GGML_TYPE_I32, n_tokens);
    cb(inp_pos, "inp_pos", -1);

    struct ggml_tensor * KQ_mask = ggml_new_tensor_3d(ctx0, GGML_TYPE_F32, n_kv, n_tokens, 1);
    cb(KQ_mask, "KQ_mask", -1);

    if (do_rope_shift) {
        llm_build_k_shift(ctx0, hparams, cparams, kv_self, gf, LLM_ROPE_KIND_NORM, n_ctx, (int) n_embd_head, freq_base,
                          freq_scale, cb);
    }

    const float kq_scale = 1.0f / sqrtf(float(n_embd_head));

    for (int il = 0; il < n_layer; ++il) {
        const llama_layer & layer = model.layers[il];
        struct ggml_tensor * inpSA = inpL;

        struct ggml_tensor * cur = llm_build_norm(ctx0, inpL, hparams, layer.attn_norm, nullptr, LLM_NORM_KIND_RMS, cb, il);
        cb(cur, "attn_norm", il);

        {
            struct ggml_tensor * Qcur = ggml_mul_mat(ctx0, layer.wq, cur);
            cb(Qcur, "Qcur", il);
            if (layer.bq) {
                Qcur = ggml_add(ctx0, Qcur, layer.bq);
                cb(Qcur, "Qcur", il);
            }

            struct ggml_tensor * Kcur = ggml_mul_mat(ctx0, layer.wk, cur);
            cb(Kcur, "Kcur", il);
            if (layer.bk) {
                Kcur = ggml_add(ctx0, Kcur, layer.bk);
                cb(Kcur, "Kcur", il);
            }

            struct ggml_tensor * Vcur = ggml_mul_mat(ctx0, layer.wv, cur);
            cb(Vcur, "Vcur", il);
            if (layer.bv) {
                Vcur = ggml_add(ctx0, Vcur, layer.bv);
                cb(Vcur, "Vcur", il);
            }

            Qcur = llm_rotate(*this, Qcur, n_head, inp_pos);
            cb(Qcur, "Qcur", il);

            Kcur = llm_rotate(*this, Kcur, n_head_kv, inp_pos);
            cb(Kcur, "Kcur", il);

            llm_build_kv_store(ctx0, hparams, kv_self, gf, Kcur, Vcur, n_ctx, n_tokens, kv_head, cb, il);

            cur = llm_build_kqv(ctx0, model, hparams, kv_self, layer.wo, layer.bo, Qcur, KQ_mask, n_ctx, n_tokens, n_kv,
                                kq_scale, -1.0f, cb, il);
            cb(cur, "kqv_out", il);
        }

        struct ggml_tensor * ffn_inp = ggml_add(ctx0, cur, inpSA);
        cb(ffn_inp, "ffn_inp", il);

        if (layer.ffn_gate_inp == nullptr) {
            cur = llm_build_norm(ctx0, ffn_inp, hparams, layer.ffn_norm, nullptr, LLM_NORM_KIND_RMS, cb, il);
            cb(cur, "ffn_norm", il);

            cur = llm_build_ffn(ctx0, cur, layer.ffn_up, nullptr, layer.ffn_gate, layer.ffn_down, nullptr, nullptr,
                                LLM_FFN_ACT_SILU, LLM_FFN_GATE_PAR, cb, il);
            cb(cur, "ffn_out", il);
        } else {
            cur = llm_build_norm(ctx0, ffn_inp, hparams, layer.ffn_norm, nullptr, LLM_NORM_KIND_RMS, cb, il);
            cb(cur, "ffn_norm", il);

            cur = llm_build_moe(ctx0, layer, cur, n_expert, n_expert_used, n_tokens, cb, il);
        }

        cur = ggml_add(ctx0, cur, ffn_inp);
        cb(cur, "l_out", il);

        inpL = cur;
    }

    struct ggml_tensor * cur = llm_build_norm(ctx0, inpL, hparams, model.output_norm, nullptr, LLM_NORM_KIND_RMS, cb, -1);
    cb(cur, "result_norm", -1);

    cur = ggml_mul_mat(ctx0, model.output, cur);
    cb(cur, "result_output", -1);

    ggml_build_forward_expand(gf, cur);
    return gf;
}
