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

    // The softmax runs over all n_expert scores of a token before the selection, so the
    // probabilities picked below sum to less than 1 whenever an expert is left out.
    struct ggml_tensor * probs = ggml_soft_max(ctx0, logits);
    cb(probs, "ffn_moe_probs", il);

    // most probable experts first
    struct ggml_tensor * selected = ggml_top_k(ctx0, probs, (int) n_expert_used); // [n_expert_used, n_tokens]
    // ggml_top_k returns a view of an argsort, so the sort node itself is reached through src[0]
    // to be named.
    cb(selected->src[0], "ffn_moe_argsort", il);

    // ggml_get_rows picks whole rows, so the reshape makes every probability a row of one element.
    // The indices of token t then pick from the n_expert rows of token t, giving [1,
    // n_expert_used, n_tokens].
    struct ggml_tensor * weights = ggml_get_rows(ctx0, ggml_reshape_3d(ctx0, probs, 1, n_expert, n_tokens), selected);
    cb(weights, "ffn_moe_weights", il);

    weights = ggml_reshape_2d(ctx0, weights, n_expert_used, n_tokens);

    // Summing along the first extent needs the weights of one token side by side, hence the
    // reshape above. Selected probabilities 0.5 and 0.3 sum to 0.8 and become 0.625 and 0.375
    // after the division.
    struct ggml_tensor * weights_sum = ggml_sum_rows(ctx0, weights);
    cb(weights_sum, "ffn_moe_weights_sum", il);

    weights = ggml_div(ctx0, weights, weights_sum);
    cb(weights, "ffn_moe_weights_norm", il);

    // ggml_mul_mat_id takes plain arrays of tensors, indexed by expert id. n_expert must not
    // exceed LLAMA_MAX_EXPERTS.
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
        // Pass i applies the i-th ranked expert of every token, so neighbouring tokens can go
        // through different matrices in the same pass. The loop counts ranks, not expert ids.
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

        // The view steps one weight row per token and starts i elements in, which yields [1,
        // n_tokens]: the rank-i weight of each token, broadcast over its whole output vector.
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

struct ggml_cgraph * llm_build_context::build_llama() {
    struct ggml_cgraph * gf = ggml_new_graph_custom(ctx0, LLAMA_MAX_NODES, false);

    const int64_t n_embd_head = n_embd_head_v;
    LLAMA_ASSERT(n_embd_head == hparams.n_embd_head_k);
    // The head width is passed as the rotated width to both the cache shift and the rope call, so
    // it has to equal n_rot.
    LLAMA_ASSERT(n_embd_head == hparams.n_rot);

    llm_graph_inputs in = llm_build_inputs(*this, true);
    struct ggml_tensor * inpL = in.inpL;

    // Cached keys already carry their rotation, so a position shift has to turn them too. Kind and
    // width must match the rope call in the layer loop.
    llm_build_k_shift(*this, gf, LLM_ROPE_KIND_NORM, (int) n_embd_head);

    const float kq_scale = 1.0f / sqrtf(float(n_embd_head));

    for (int il = 0; il < n_layer; ++il) {
        const llama_layer & layer = model.layers[il];

        struct ggml_tensor * cur = llm_build_attn_norm(*this, layer, inpL, LLM_NORM_KIND_RMS, il);

        // rotary positions over the whole head, adjacent pairs
        llm_qkv p = llm_build_qkv(*this, layer, cur, true, il);
        llm_build_rope_qk(*this, p.q, p.k, (int) n_embd_head, 0, in.inp_pos, il);
        // The negative bias leaves ALiBi off, since positions already sit in the rotated queries
        // and keys.
        cur = llm_build_attn(*this, gf, layer.wo, layer.bo, p.q, p.k, p.v, in.kq_mask, kq_scale, -1.0f, il);

        // The presence of the router matrix decides, layer by layer, between the dense block and
        // the experts.
        if (layer.ffn_gate_inp == nullptr) {
            inpL = llm_build_ffn_residual(ctx0, hparams, layer, cur, inpL, LLM_NORM_KIND_RMS, LLM_FFN_ACT_SILU, cb, il);
        } else {
            // The residual is taken before the norm, and this same sum is added again after the
            // experts.
            struct ggml_tensor * ffn_inp = ggml_add(ctx0, cur, inpL);
            cb(ffn_inp, "ffn_inp", il);

            cur = llm_build_norm(ctx0, ffn_inp, hparams, layer.ffn_norm, nullptr, LLM_NORM_KIND_RMS, cb, il);
            cb(cur, "ffn_norm", il);

            cur = llm_build_moe(ctx0, layer, cur, n_expert, n_expert_used, n_tokens, cb, il);

            inpL = ggml_add(ctx0, cur, ffn_inp);
            cb(inpL, "l_out", il);
        }
    }

    llm_build_output(*this, gf, inpL, LLM_NORM_KIND_RMS);
    return gf;
}
