// Forward graphs of the rotary architectures besides llama: falcon, baichuan,
// persimmon, stablelm, qwen, phi2 and plamo. Each one differs from the llama
// graph in its norms, its projection layout, how much of a head it rotates,
// and whether attention and feed-forward run one after the other or side by side.

#include "llama-graph.h"

#include "llama-impl.h"
#include "llama-model.h"

#include <cmath>

// Graph capacity of a decode step; stablelm and plamo take the library's
// default graph (2048 nodes) instead.
static const size_t LLM_ROTARY_MAX_NODES = 8192;

// ---------------------------------------------------------------------------

struct ggml_cgraph * llm_build_context::build_falcon() {
    struct ggml_cgraph * gf = ggml_new_graph_custom(ctx0, LLM_ROTARY_MAX_NODES, false);

    const int64_t n_embd_head = n_embd_head_v;
    LLAMA_ASSERT(n_embd_head == hparams.n_embd_head_k);

    llm_graph_inputs in = llm_build_inputs(*this, true);
    struct ggml_tensor * inpL = in.inpL;

    // LLM_ROPE_KIND_NEOX goes with mode 2 in the rope call below, which pairs an element with the
    // one half the rotated width further on. If the two disagreed, shifted cache keys would no
    // longer line up with newly computed queries.
    llm_build_k_shift(*this, gf, LLM_ROPE_KIND_NEOX, (int) n_embd_head);

    const float kq_scale = 1.0f / sqrtf(float(n_embd_head));

    for (int il = 0; il < n_layer; ++il) {
        const llama_layer & layer = model.layers[il];

        // This result is kept under its own name because the feed-forward block reads it as well.
        struct ggml_tensor * attn_norm = llm_build_attn_norm(*this, layer, inpL, LLM_NORM_KIND_LAYER, il);

        // the larger models normalise the projection input separately
        struct ggml_tensor * x = attn_norm;
        if (layer.attn_norm_2) {
            // The second norm also starts from the layer input, not from attn_norm. It feeds
            // attention alone; the feed-forward block stays on attn_norm.
            x = llm_build_norm(ctx0, inpL, hparams, layer.attn_norm_2, layer.attn_norm_2_b, LLM_NORM_KIND_LAYER, cb, il);
            cb(x, "attn_norm_2", il);
        }

        struct ggml_tensor * qkv = llm_build_wqkv(*this, layer, x, il);
        // Keys and values may be narrower than the queries when heads share them. With n_embd
        // 4544, heads of 64 and a single key/value head, the projection is 4544 + 64 + 64 = 4672
        // wide.
        llm_qkv p = llm_build_split_qkv(ctx0, qkv, n_embd, n_embd_v_gqa, n_tokens, cb, il);
        llm_build_rope_qk(*this, p.q, p.k, (int) n_embd_head, 2, in.inp_pos, il);
        struct ggml_tensor * attn_out = llm_build_attn(*this, gf, layer.wo, nullptr, p.q, p.k, p.v, in.kq_mask, kq_scale,
                                                       -1.0f, il);

        // The input is attn_norm rather than the attention result, which is what makes the two
        // branches parallel. No gate and no biases are passed.
        struct ggml_tensor * ffn = llm_build_ffn(ctx0, attn_norm, layer.ffn_up, nullptr, nullptr, layer.ffn_down, nullptr,
                                                 nullptr, LLM_FFN_ACT_GELU, LLM_FFN_GATE_SEQ, cb, il);
        cb(ffn, "ffn_out", il);

        // Both branch outputs join the untouched layer input here, so there is no intermediate sum
        // between attention and feed-forward as in the sequential graphs.
        inpL = llm_build_parallel_residual(*this, ffn, attn_out, inpL, il);
    }

    llm_build_output(*this, gf, inpL, LLM_NORM_KIND_LAYER);
    return gf;
}

// One architecture with two position schemes: the 7B model rotates queries and keys, the 13B model
// biases the attention scores by distance instead. The flag `rotary` drives the cache shift, the
// shaping of queries and keys and the bias, and these three must agree.
struct ggml_cgraph * llm_build_context::build_baichuan() {
    struct ggml_cgraph * gf = ggml_new_graph_custom(ctx0, LLM_ROTARY_MAX_NODES, false);

    const int64_t n_embd_head = n_embd_head_v;
    LLAMA_ASSERT(n_embd_head == hparams.n_embd_head_k);
    // the loader refuses every other size class
    LLAMA_ASSERT(model.type == MODEL_7B || model.type == MODEL_13B);
    const bool rotary = model.type == MODEL_7B;

    llm_graph_inputs in = llm_build_inputs(*this, true);
    struct ggml_tensor * inpL = in.inpL;

    // Without rotation the cached keys hold no position, so there is nothing in them to turn when
    // positions shift.
    if (rotary) {
        llm_build_k_shift(*this, gf, LLM_ROPE_KIND_NORM, (int) n_embd_head);
    }

    const float kq_scale       = 1.0f / sqrtf(float(n_embd_head));
    // A negative value switches the bias off; 8 is the ALiBi maximum. In ggml's scheme, 8 heads
    // with that maximum would get the slopes 1/2, 1/4 and so on down to 1/256.
    const float max_alibi_bias = rotary ? -1.0f : 8.0f;

    for (int il = 0; il < n_layer; ++il) {
        const llama_layer & layer = model.layers[il];

        struct ggml_tensor * cur = llm_build_attn_norm(*this, layer, inpL, LLM_NORM_KIND_RMS, il);

        // The false leaves projection biases out of the graph.
        llm_qkv p = llm_build_qkv(*this, layer, cur, false, il);
        if (rotary) {
            // The rope helper is given the head count and splits the flat projection into heads
            // itself; the other branch has to do that with explicit reshapes.
            p.q = llm_build_rope(*this, p.q, n_head, (int) n_embd_head, 0, in.inp_pos);
            p.k = llm_build_rope(*this, p.k, n_head_kv, (int) n_embd_head, 0, in.inp_pos);
        } else {
            p.q = ggml_reshape_3d(ctx0, p.q, n_embd / n_head, n_head, n_tokens);
            // The keys are shaped with the query head count. ggml_reshape_3d checks the element
            // count, so this branch needs n_head_kv equal to n_head.
            p.k = ggml_reshape_3d(ctx0, p.k, n_embd / n_head, n_head, n_tokens);
        }
        cb(p.q, "Qcur", il);
        cb(p.k, "Kcur", il);

        cur = llm_build_attn(*this, gf, layer.wo, nullptr, p.q, p.k, p.v, in.kq_mask, kq_scale, max_alibi_bias, il);

        inpL = llm_build_ffn_residual(ctx0, hparams, layer, cur, inpL, LLM_NORM_KIND_RMS, LLM_FFN_ACT_SILU, cb, il);
    }

    llm_build_output(*this, gf, inpL, LLM_NORM_KIND_RMS);
    return gf;
}

// Splitting, normalising and rotating are written out here instead of using the shared helpers,
// because queries and keys pass through norms of their own between the split and the rotation, and
// half of every head skips the rotation.
struct ggml_cgraph * llm_build_context::build_persimmon() {
    struct ggml_cgraph * gf = ggml_new_graph_custom(ctx0, LLM_ROTARY_MAX_NODES, false);

    const int64_t n_embd_head = n_embd_head_v;
    LLAMA_ASSERT(n_embd_head == hparams.n_embd_head_k);
    // The projection is reshaped below into one query, key and value per head, which leaves no
    // room for shared key/value heads.
    LLAMA_ASSERT(n_head_kv == n_head);

    // only the leading half of each head is rotated
    const int64_t n_rot = n_embd_head_k / 2;

    llm_graph_inputs in = llm_build_inputs(*this, true);
    struct ggml_tensor * inpL = in.inpL;

    // The width is n_rot, not the head width, so that a shift turns the same leading half of the
    // cached keys that was rotated when they were computed.
    llm_build_k_shift(*this, gf, LLM_ROPE_KIND_NEOX, (int) n_rot);

    const float kq_scale = 1.0f / sqrtf(float(n_embd_head));

    for (int il = 0; il < n_layer; ++il) {
        const llama_layer & layer = model.layers[il];

        struct ggml_tensor * cur = llm_build_attn_norm(*this, layer, inpL, LLM_NORM_KIND_LAYER, il);

        {
            cur = llm_build_wqkv(*this, layer, cur, il);

            // each head's query, key and value lie side by side in the projection
            struct ggml_tensor * tmpqkv = ggml_reshape_4d(ctx0, cur, n_embd_head, 3, n_head, n_tokens);
            cb(tmpqkv, "tmpqkv", il);

            // -> [n_embd_head, n_head, n_tokens, 3]: all queries, then all keys, then all values
            struct ggml_tensor * tmpqkv_perm = ggml_cont(ctx0, ggml_permute(ctx0, tmpqkv, 0, 3, 1, 2));
            cb(tmpqkv_perm, "tmpqkv", il);

            // These strides hold because ggml_cont has written the permuted data out contiguously;
            // ggml_permute alone would merely relabel the extents. With 4-byte elements, heads of
            // 64 and 8 heads, a row is 256 bytes and a plane, one token, is 2048.
            const size_t es    = ggml_element_size(tmpqkv_perm);
            const size_t row   = es * n_embd_head;
            const size_t plane = es * n_embd_head * n_head;

            struct ggml_tensor * tmpq = ggml_view_3d(ctx0, tmpqkv_perm, n_embd_head, n_head, n_tokens, row, plane, 0);
            cb(tmpq, "tmpq", il);
            // One plane per token means the keys start after n_tokens planes. In a batch of 10
            // with planes of 2048 bytes that is byte 20480, and the values follow at 40960.
            struct ggml_tensor * tmpk = ggml_view_3d(ctx0, tmpqkv_perm, n_embd_head, n_head, n_tokens, row, plane,
                                                     plane * n_tokens);
            cb(tmpk, "tmpk", il);

            // The norm runs along the first extent, so it covers one head of one token at its full
            // width. It has to come before the split into halves, which would otherwise be
            // normalised apart.
            tmpq = llm_build_norm(ctx0, tmpq, hparams, layer.attn_q_norm, layer.attn_q_norm_b, LLM_NORM_KIND_LAYER, cb, il);
            cb(tmpq, "tmpq", il);
            tmpk = llm_build_norm(ctx0, tmpk, hparams, layer.attn_k_norm, layer.attn_k_norm_b, LLM_NORM_KIND_LAYER, cb, il);
            cb(tmpk, "tmpk", il);

            // The window is n_rot wide but keeps the strides of the full rows, so it steps over
            // the other half of every head. Strides come from tmpq itself, as the norm produced a
            // new tensor.
            struct ggml_tensor * qrot = ggml_view_3d(ctx0, tmpq, n_rot, n_head, n_tokens, tmpq->nb[1], tmpq->nb[2], 0);
            cb(qrot, "qrot", il);
            struct ggml_tensor * krot = ggml_view_3d(ctx0, tmpk, n_rot, n_head, n_tokens, tmpk->nb[1], tmpk->nb[2], 0);
            cb(krot, "krot", il);
            // The same window moved n_rot elements along. For heads of 64, elements 0 to 31 are
            // rotated and 32 to 63 pass unchanged; the two windows cover the head when its width
            // is even.
            struct ggml_tensor * qpass = ggml_view_3d(ctx0, tmpq, n_rot, n_head, n_tokens, tmpq->nb[1], tmpq->nb[2],
                                                      ggml_element_size(tmpq) * n_rot);
            cb(qpass, "qpass", il);
            struct ggml_tensor * kpass = ggml_view_3d(ctx0, tmpk, n_rot, n_head, n_tokens, tmpk->nb[1], tmpk->nb[2],
                                                      ggml_element_size(tmpk) * n_rot);
            cb(kpass, "kpass", il);

            // Queries and keys must be rotated with identical width, mode and frequency settings,
            // since their product depends on position through the difference of the two angles.
            struct ggml_tensor * qrotated = ggml_rope_custom(ctx0, qrot, in.inp_pos, (int) n_rot, 2, 0, n_orig_ctx,
                                                             freq_base, freq_scale, ext_factor, attn_factor, beta_fast,
                                                             beta_slow);
            cb(qrotated, "qrotated", il);
            struct ggml_tensor * krotated = ggml_rope_custom(ctx0, krot, in.inp_pos, (int) n_rot, 2, 0, n_orig_ctx,
                                                             freq_base, freq_scale, ext_factor, attn_factor, beta_fast,
                                                             beta_slow);
            cb(krotated, "krotated", il);

            // concatenation joins along the third extent: bring the head dimension there
            qrotated = ggml_cont(ctx0, ggml_permute(ctx0, qrotated, 2, 1, 0, 3));
            cb(qrotated, "qrotated", il);
            // Swapping the first and third extents gives [n_tokens, n_head, n_rot]. ggml_cont then
            // stores that order for real, for the rotated halves and the plain ones alike.
            krotated = ggml_cont(ctx0, ggml_permute(ctx0, krotated, 2, 1, 0, 3));
            cb(krotated, "krotated", il);
            qpass = ggml_cont(ctx0, ggml_permute(ctx0, qpass, 2, 1, 0, 3));
            cb(qpass, "qpass", il);
            kpass = ggml_cont(ctx0, ggml_permute(ctx0, kpass, 2, 1, 0, 3));
            cb(kpass, "kpass", il);

            // The rotated half goes first, restoring the original element order. The cache shift
            // relies on this, as it turns the leading n_rot elements of a key.
            struct ggml_tensor * Qcur = ggml_concat(ctx0, qrotated, qpass);
            cb(Qcur, "Qcur", il);
            struct ggml_tensor * Kcur = ggml_concat(ctx0, krotated, kpass);
            cb(Kcur, "Kcur", il);

            // The swap is its own inverse, so repeating it brings back [n_embd_head, n_head,
            // n_tokens], the layout that attention is given in the other graphs too.
            struct ggml_tensor * Q = ggml_cont(ctx0, ggml_permute(ctx0, Qcur, 2, 1, 0, 3));
            cb(Q, "Q", il);
            Kcur = ggml_cont(ctx0, ggml_permute(ctx0, Kcur, 2, 1, 0, 3));
            cb(Kcur, "Kcur", il);

            // Values are cut straight from the permuted projection, behind two blocks of n_tokens
            // planes. They get neither norm nor rotation.
            struct ggml_tensor * Vcur = ggml_view_3d(ctx0, tmpqkv_perm, n_embd_head, n_head, n_tokens, row, plane,
                                                     plane * n_tokens * 2);
            cb(Vcur, "Vcur", il);

            cur = llm_build_attn(*this, gf, layer.wo, layer.bo, Q, Kcur, Vcur, in.kq_mask, kq_scale, -1.0f, il);
        }

        inpL = llm_build_ffn_residual(ctx0, hparams, layer, cur, inpL, LLM_NORM_KIND_LAYER, LLM_FFN_ACT_RELU_SQR, cb, il);
    }

    llm_build_output(*this, gf, inpL, LLM_NORM_KIND_LAYER);
    return gf;
}

// stablelm, qwen and plamo share the separate-or-fused projection, a rotation
// in mode 2 and the gated SiLU feed-forward; they differ in norms, widths and wiring.
struct ggml_cgraph * llm_build_context::build_stablelm() {
    struct ggml_cgraph * gf = ggml_new_graph(ctx0);

    const int64_t n_embd_head = n_embd_head_v;
    LLAMA_ASSERT(n_embd_head == hparams.n_embd_head_k);
    // The rotated width is a model parameter here and may differ from the head width. Shift and
    // rope call both take this variable, which keeps them in step.
    const int n_rot = (int) hparams.n_rot;

    llm_graph_inputs in = llm_build_inputs(*this, true);
    struct ggml_tensor * inpL = in.inpL;

    llm_build_k_shift(*this, gf, LLM_ROPE_KIND_NEOX, n_rot);

    const float kq_scale = 1.0f / sqrtf(float(n_embd_head));

    for (int il = 0; il < n_layer; ++il) {
        const llama_layer & layer = model.layers[il];

        struct ggml_tensor * cur = llm_build_attn_norm(*this, layer, inpL, LLM_NORM_KIND_LAYER, il);

        llm_qkv p = llm_build_qkv(*this, layer, cur, false, il);
        llm_build_rope_qk(*this, p.q, p.k, n_rot, 2, in.inp_pos, il);
        // No output bias is passed, and the bias of -1 keeps ALiBi off.
        cur = llm_build_attn(*this, gf, layer.wo, nullptr, p.q, p.k, p.v, in.kq_mask, kq_scale, -1.0f, il);

        inpL = llm_build_ffn_residual(ctx0, hparams, layer, cur, inpL, LLM_NORM_KIND_LAYER, LLM_FFN_ACT_SILU, cb, il);
    }

    llm_build_output(*this, gf, inpL, LLM_NORM_KIND_LAYER);
    return gf;
}

struct ggml_cgraph * llm_build_context::build_qwen() {
    struct ggml_cgraph * gf = ggml_new_graph_custom(ctx0, LLM_ROTARY_MAX_NODES, false);

    const int64_t n_embd_head = n_embd_head_v;
    LLAMA_ASSERT(n_embd_head == hparams.n_embd_head_k);

    llm_graph_inputs in = llm_build_inputs(*this, true);
    struct ggml_tensor * inpL = in.inpL;

    // As in the falcon graph, the whole head is rotated, so the shift takes the full head width.
    llm_build_k_shift(*this, gf, LLM_ROPE_KIND_NEOX, (int) n_embd_head);

    const float kq_scale = 1.0f / sqrtf(float(n_embd_head));

    for (int il = 0; il < n_layer; ++il) {
        const llama_layer & layer = model.layers[il];

        struct ggml_tensor * cur = llm_build_attn_norm(*this, layer, inpL, LLM_NORM_KIND_RMS, il);

        // the fused projection holds three n_embd-wide parts
        cur = llm_build_wqkv(*this, layer, cur, il);
        // Passing n_embd as the key/value width, where falcon passes n_embd_v_gqa, means keys and
        // values have as many heads as the queries. An n_embd of 4096 makes a projection 12288
        // wide with parts starting at 0, 4096 and 8192.
        llm_qkv p = llm_build_split_qkv(ctx0, cur, n_embd, n_embd, n_tokens, cb, il);
        llm_build_rope_qk(*this, p.q, p.k, (int) n_embd_head, 2, in.inp_pos, il);
        cur = llm_build_attn(*this, gf, layer.wo, nullptr, p.q, p.k, p.v, in.kq_mask, kq_scale, -1.0f, il);

        inpL = llm_build_ffn_residual(ctx0, hparams, layer, cur, inpL, LLM_NORM_KIND_RMS, LLM_FFN_ACT_SILU, cb, il);
    }

    llm_build_output(*this, gf, inpL, LLM_NORM_KIND_RMS);
    return gf;
}

// phi2 rotates a partial width that need not divide its heads (80-wide heads
// with 32 rotated elements), hence the partial cache rotation.
struct ggml_cgraph * llm_build_context::build_phi2() {
    struct ggml_cgraph * gf = ggml_new_graph_custom(ctx0, LLM_ROTARY_MAX_NODES, false);

    const int64_t n_embd_head = n_embd_head_v;
    LLAMA_ASSERT(n_embd_head == hparams.n_embd_head_k);
    const int n_rot = (int) hparams.n_rot;

    llm_graph_inputs in = llm_build_inputs(*this, true);
    struct ggml_tensor * inpL = in.inpL;

    // The shift gets the same n_rot as the two rope calls in the loop; a different width would
    // turn other elements of the cached keys than those rotated at first.
    llm_build_k_shift_partial(*this, gf, n_rot);

    for (int il = 0; il < n_layer; ++il) {
        const llama_layer & layer = model.layers[il];

        // One norm serves both branches: the fused projection and the feed-forward block read this
        // tensor.
        struct ggml_tensor * attn_norm = llm_build_attn_norm(*this, layer, inpL, LLM_NORM_KIND_LAYER, il);

        struct ggml_tensor * attn_out;
        {
            struct ggml_tensor * qkv = llm_build_wqkv(*this, layer, attn_norm, il);
            llm_qkv p = llm_build_split_qkv(ctx0, qkv, n_embd, n_embd_v_gqa, n_tokens, cb, il);

            // Queries and keys are rotated by separate calls because the query still has to be
            // scaled before attention.
            struct ggml_tensor * Qcur = llm_build_rope(*this, p.q, n_head, n_rot, 2, in.inp_pos);
            cb(Qcur, "Qcur", il);

            // scaled before the product, which then runs unscaled in full precision
            Qcur = ggml_scale(ctx0, Qcur, 1.0f / sqrtf(float(n_embd_head)));
            cb(Qcur, "Qcur", il);

            // The keys stay unscaled, in the cache as well. Scaling one factor is enough, since (s
            // * q) * k equals s * (q * k); for 80-wide heads s is about 0.112.
            struct ggml_tensor * Kcur = llm_build_rope(*this, p.k, n_head_kv, n_rot, 2, in.inp_pos);
            cb(Kcur, "Kcur", il);

            // The score scale is 1 because the query already carries 1/sqrt(n_embd_head); passing
            // the usual factor would apply it twice.
            attn_out = llm_build_attn(*this, gf, layer.wo, layer.bo, Qcur, Kcur, p.v, in.kq_mask, 1.0f, -1.0f, il);
        }

        // It reads the normalised layer input, so it does not depend on attn_out. Both projections
        // have biases, and there is no gate.
        struct ggml_tensor * ffn = llm_build_ffn(ctx0, attn_norm, layer.ffn_up, layer.ffn_up_b, nullptr, layer.ffn_down,
                                                 layer.ffn_down_b, nullptr, LLM_FFN_ACT_GELU, LLM_FFN_GATE_SEQ, cb, il);
        cb(ffn, "ffn_out", il);

        inpL = llm_build_parallel_residual(*this, attn_out, ffn, inpL, il);
    }

    // with the model's output bias
    llm_build_output(*this, gf, inpL, LLM_NORM_KIND_LAYER);
    return gf;
}

struct ggml_cgraph * llm_build_context::build_plamo() {
    struct ggml_cgraph * gf = ggml_new_graph(ctx0);

    const int64_t n_embd_head = n_embd_head_v;
    LLAMA_ASSERT(n_embd_head == hparams.n_embd_head_k);

    llm_graph_inputs in = llm_build_inputs(*this, true);
    struct ggml_tensor * inpL = in.inpL;

    llm_build_k_shift(*this, gf, LLM_ROPE_KIND_NEOX, (int) n_embd_head);

    const float kq_scale = 1.0f / sqrtf(float(n_embd_head));

    for (int il = 0; il < n_layer; ++il) {
        const llama_layer & layer = model.layers[il];

        // The layer's single norm, shared by attention and feed-forward.
        struct ggml_tensor * attn_norm = llm_build_attn_norm(*this, layer, inpL, LLM_NORM_KIND_RMS, il);

        llm_qkv p = llm_build_qkv(*this, layer, attn_norm, false, il);
        llm_build_rope_qk(*this, p.q, p.k, (int) n_embd_head, 2, in.inp_pos, il);
        struct ggml_tensor * attn_out = llm_build_attn(*this, gf, layer.wo, nullptr, p.q, p.k, p.v, in.kq_mask, kq_scale,
                                                       -1.0f, il);

        // Unlike falcon and phi2, this parallel branch is gated. LLM_FFN_GATE_PAR lets the gate
        // work on the same input as the up projection instead of on its result.
        struct ggml_tensor * ffn = llm_build_ffn(ctx0, attn_norm, layer.ffn_up, nullptr, layer.ffn_gate, layer.ffn_down,
                                                 nullptr, nullptr, LLM_FFN_ACT_SILU, LLM_FFN_GATE_PAR, cb, il);
        cb(ffn, "ffn_out", il);

        // The layer input enters the sum without the norm, so the residual path from layer to
        // layer stays unnormalised until the output step.
        inpL = llm_build_parallel_residual(*this, ffn, attn_out, inpL, il);
    }

    llm_build_output(*this, gf, inpL, LLM_NORM_KIND_RMS);
    return gf;
}
