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

llm_qkv llm_build_split_qkv(struct ggml_context * ctx, struct ggml_tensor * qkv, int64_t n_embd, int64_t n_embd_gqa,
                            int32_t n_tokens, const llm_build_cb & cb, int il) {
    const size_t f = sizeof(float);
    llm_qkv r;
    r.q = ggml_cont(ctx, ggml_view_2d(ctx, qkv, n_embd, n_tokens, qkv->nb[1], 0));
    cb(r.q, "Qcur", il);
    r.k = ggml_cont(ctx, ggml_view_2d(ctx, qkv, n_embd_gqa, n_tokens, qkv->nb[1], f * n_embd));
    cb(r.k, "Kcur", il);
    r.v = ggml_cont(ctx, ggml_view_2d(ctx, qkv, n_embd_gqa, n_tokens, qkv->nb[1], f * (n_embd + n_embd_gqa)));
    cb(r.v, "Vcur", il);
    return r;
}

// The first n_dims elements of each of n_heads heads, rotated by the batch's
// positions; mode 0 pairs adjacent elements, mode 2 element i with i + n_dims/2.
static struct ggml_tensor * llm_rotate(const llm_build_context & b, struct ggml_tensor * x, int64_t n_heads,
                                       int n_dims, int mode, struct ggml_tensor * inp_pos) {
    x = ggml_reshape_3d(b.ctx0, x, b.n_embd_head_v, n_heads, b.n_tokens);
    return ggml_rope_custom(b.ctx0, x, inp_pos, n_dims, mode, 0, b.n_orig_ctx, b.freq_base, b.freq_scale,
                            b.ext_factor, b.attn_factor, b.beta_fast, b.beta_slow);
}

// Frame steps shared by every rotary graph: embeddings, positions and mask.
struct llm_rotary_inputs {
    struct ggml_tensor * inpL;
    struct ggml_tensor * inp_pos;
    struct ggml_tensor * kq_mask;
};

static llm_rotary_inputs llm_build_rotary_inputs(const llm_build_context & b) {
    llm_rotary_inputs in;
    in.inpL = llm_build_inp_embd(b.ctx0, b.n_embd, b.batch, b.model.tok_embd, b.cb);
    b.cb(in.inpL, "inp_embd", -1);

    in.inp_pos = ggml_new_tensor_1d(b.ctx0, GGML_TYPE_I32, b.n_tokens);
    b.cb(in.inp_pos, "inp_pos", -1);

    in.kq_mask = ggml_new_tensor_3d(b.ctx0, GGML_TYPE_F32, b.n_kv, b.n_tokens, 1);
    b.cb(in.kq_mask, "KQ_mask", -1);
    return in;
}

// Output norm and vocabulary projection; the last node is "result_output".
static struct ggml_tensor * llm_build_rotary_output(const llm_build_context & b, struct ggml_cgraph * gf,
                                                    struct ggml_tensor * inpL, llm_norm_kind kind) {
    struct ggml_tensor * cur = llm_build_norm(b.ctx0, inpL, b.hparams, b.model.output_norm, b.model.output_norm_b, kind,
                                              b.cb, -1);
    b.cb(cur, "result_norm", -1);

    cur = ggml_mul_mat(b.ctx0, b.model.output, cur);
    b.cb(cur, "result_output", -1);

    ggml_build_forward_expand(gf, cur);
    return cur;
}

// ---------------------------------------------------------------------------

struct ggml_cgraph * llm_build_context::build_falcon() {
    struct ggml_cgraph * gf = ggml_new_graph_custom(ctx0, LLM_ROTARY_MAX_NODES, false);

    const int64_t n_embd_head = n_embd_head_v;
    const int64_t n_embd_gqa  = n_embd_v_gqa;
    LLAMA_ASSERT(n_embd_head == hparams.n_embd_head_k);

    llm_rotary_inputs in = llm_build_rotary_inputs(*this);
    struct ggml_tensor * inpL = in.inpL;

    if (do_rope_shift) {
        llm_build_k_shift(ctx0, hparams, cparams, kv_self, gf, LLM_ROPE_KIND_NEOX, n_ctx, (int) n_embd_head, freq_base,
                          freq_scale, cb);
    }

    const float kq_scale = 1.0f / sqrtf(float(n_embd_head));

    for (int il = 0; il < n_layer; ++il) {
        const llama_layer & layer = model.layers[il];

        struct ggml_tensor * attn_norm = llm_build_norm(ctx0, inpL, hparams, layer.attn_norm, layer.attn_norm_b,
                                                        LLM_NORM_KIND_LAYER, cb, il);
        cb(attn_norm, "attn_norm", il);

        // the larger models normalise the projection input separately
        struct ggml_tensor * x = attn_norm;
        if (layer.attn_norm_2) {
            x = llm_build_norm(ctx0, inpL, hparams, layer.attn_norm_2, layer.attn_norm_2_b, LLM_NORM_KIND_LAYER, cb, il);
            cb(x, "attn_norm_2", il);
        }

        struct ggml_tensor * attn_out;
        {
            struct ggml_tensor * qkv = ggml_mul_mat(ctx0, layer.wqkv, x);
            cb(qkv, "wqkv", il);

            llm_qkv p = llm_build_split_qkv(ctx0, qkv, n_embd, n_embd_gqa, n_tokens, cb, il);

            struct ggml_tensor * Qcur = llm_rotate(*this, p.q, n_head, (int) n_embd_head, 2, in.inp_pos);
            cb(Qcur, "Qcur", il);
            struct ggml_tensor * Kcur = llm_rotate(*this, p.k, n_head_kv, (int) n_embd_head, 2, in.inp_pos);
            cb(Kcur, "Kcur", il);

            llm_build_kv_store(ctx0, hparams, kv_self, gf, Kcur, p.v, n_ctx, n_tokens, kv_head, cb, il);

            attn_out = llm_build_kqv(ctx0, model, hparams, kv_self, layer.wo, nullptr, Qcur, in.kq_mask, n_ctx, n_tokens,
                                     n_kv, kq_scale, -1.0f, cb, il);
            cb(attn_out, "kqv_out", il);
        }

        struct ggml_tensor * ffn = ggml_mul_mat(ctx0, layer.ffn_up, attn_norm);
        cb(ffn, "ffn_up", il);
        ffn = ggml_gelu(ctx0, ffn);
        cb(ffn, "ffn_gelu", il);
        ffn = ggml_mul_mat(ctx0, layer.ffn_down, ffn);
        cb(ffn, "ffn_out", il);

        struct ggml_tensor * cur = ggml_add(ctx0, ffn, attn_out);
        cb(cur, "l_out", il);
        cur = ggml_add(ctx0, cur, inpL);
        cb(cur, "l_out", il);

        inpL = cur;
    }

    llm_build_rotary_output(*this, gf, inpL, LLM_NORM_KIND_LAYER);
    return gf;
}

struct ggml_cgraph * llm_build_context::build_baichuan() {
    struct ggml_cgraph * gf = ggml_new_graph_custom(ctx0, LLM_ROTARY_MAX_NODES, false);

    const int64_t n_embd_head = n_embd_head_v;
    LLAMA_ASSERT(n_embd_head == hparams.n_embd_head_k);
    // the loader refuses every other size class
    LLAMA_ASSERT(model.type == MODEL_7B || model.type == MODEL_13B);
    const bool rotary = model.type == MODEL_7B;

    llm_rotary_inputs in = llm_build_rotary_inputs(*this);
    struct ggml_tensor * inpL = in.inpL;

    if (do_rope_shift && rotary) {
        llm_build_k_shift(ctx0, hparams, cparams, kv_self, gf, LLM_ROPE_KIND_NORM, n_ctx, (int) n_embd_head, freq_base,
                          freq_scale, cb);
    }

    const float kq_scale       = 1.0f / sqrtf(float(n_embd_head));
    const float max_alibi_bias = rotary ? -1.0f : 8.0f;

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

            if (rotary) {
                Qcur = llm_rotate(*this, Qcur, n_head, (int) n_embd_head, 0, in.inp_pos);
                Kcur = llm_rotate(*this, Kcur, n_head_kv, (int) n_embd_head, 0, in.inp_pos);
            } else {
                Qcur = ggml_reshape_3d(ctx0, Qcur, n_embd / n_head, n_head, n_tokens);
                Kcur = ggml_reshape_3d(ctx0, Kcur, n_embd / n_head, n_head, n_tokens);
            }
            cb(Qcur, "Qcur", il);
            cb(Kcur, "Kcur", il);

            llm_build_kv_store(ctx0, hparams, kv_self, gf, Kcur, Vcur, n_ctx, n_tokens, kv_head, cb, il);

            cur = llm_build_kqv(ctx0, model, hparams, kv_self, layer.wo, nullptr, Qcur, in.kq_mask, n_ctx, n_tokens, n_kv,
                                kq_scale, max_alibi_bias, cb, il);
            cb(cur, "kqv_out", il);
        }

        cur = llm_build_ffn_residual(ctx0, hparams, layer, cur, inpSA, nullptr, LLM_NORM_KIND_RMS, cb, il);

        inpL = cur;
    }

    llm_build_rotary_output(*this, gf, inpL, LLM_NORM_KIND_RMS);
    return gf;
}

struct ggml_cgraph * llm_build_context::build_persimmon() {
    struct ggml_cgraph * gf = ggml_new_graph_custom(ctx0, LLM_ROTARY_MAX_NODES, false);

    const int64_t n_embd_head = n_embd_head_v;
    LLAMA_ASSERT(n_embd_head == hparams.n_embd_head_k);
    LLAMA_ASSERT(n_head_kv == n_head);

    // only the leading half of each head is rotated
    const int64_t n_rot = n_embd_head_k / 2;

    llm_rotary_inputs in = llm_build_rotary_inputs(*this);
    struct ggml_tensor * inpL = in.inpL;

    if (do_rope_shift) {
        llm_build_k_shift(ctx0, hparams, cparams, kv_self, gf, LLM_ROPE_KIND_NEOX, n_ctx, (int) n_rot, freq_base,
                          freq_scale, cb);
    }

    const float kq_scale = 1.0f / sqrtf(float(n_embd_head));

    for (int il = 0; il < n_layer; ++il) {
        const llama_layer & layer = model.layers[il];
        struct ggml_tensor * residual = inpL;

        struct ggml_tensor * cur = llm_build_norm(ctx0, inpL, hparams, layer.attn_norm, layer.attn_norm_b,
                                                  LLM_NORM_KIND_LAYER, cb, il);
        cb(cur, "attn_norm", il);

        {
            cur = ggml_mul_mat(ctx0, layer.wqkv, cur);
            cb(cur, "wqkv", il);
            cur = ggml_add(ctx0, cur, layer.bqkv);
            cb(cur, "bqkv", il);

            // each head's query, key and value lie side by side in the projection
            struct ggml_tensor * tmpqkv = ggml_reshape_4d(ctx0, cur, n_embd_head, 3, n_head, n_tokens);
            cb(tmpqkv, "tmpqkv", il);

            // -> [n_embd_head, n_head, n_tokens, 3]: all queries, then all keys, then all values
            struct ggml_tensor * tmpqkv_perm = ggml_cont(ctx0, ggml_permute(ctx0, tmpqkv, 0, 3, 1, 2));
            cb(tmpqkv_perm, "tmpqkv", il);

            const size_t es    = ggml_element_size(tmpqkv_perm);
            const size_t row   = es * n_embd_head;
            const size_t plane = es * n_embd_head * n_head;

            struct ggml_tensor * tmpq = ggml_view_3d(ctx0, tmpqkv_perm, n_embd_head, n_head, n_tokens, row, plane, 0);
            cb(tmpq, "tmpq", il);
            struct ggml_tensor * tmpk = ggml_view_3d(ctx0, tmpqkv_perm, n_embd_head, n_head, n_tokens, row, plane,
                                                     plane * n_tokens);
            cb(tmpk, "tmpk", il);

            tmpq = llm_build_norm(ctx0, tmpq, hparams, layer.attn_q_norm, layer.attn_q_norm_b, LLM_NORM_KIND_LAYER, cb, il);
            cb(tmpq, "tmpq", il);
            tmpk = llm_build_norm(ctx0, tmpk, hparams, layer.attn_k_norm, layer.attn_k_norm_b, LLM_NORM_KIND_LAYER, cb, il);
            cb(tmpk, "tmpk", il);

            struct ggml_tensor * qrot = ggml_view_3d(ctx0, tmpq, n_rot, n_head, n_tokens, tmpq->nb[1], tmpq->nb[2], 0);
            cb(qrot, "qrot", il);
            struct ggml_tensor * krot = ggml_view_3d(ctx0, tmpk, n_rot, n_head, n_tokens, tmpk->nb[1], tmpk->nb[2], 0);
            cb(krot, "krot", il);
            struct ggml_tensor * qpass = ggml_view_3d(ctx0, tmpq, n_rot, n_head, n_tokens, tmpq->nb[1], tmpq->nb[2],
                                                      ggml_element_size(tmpq) * n_rot);
            cb(qpass, "qpass", il);
            struct ggml_tensor * kpass = ggml_view_3d(ctx0, tmpk, n_rot, n_head, n_tokens, tmpk->nb[1], tmpk->nb[2],
                                                      ggml_element_size(tmpk) * n_rot);
            cb(kpass, "kpass", il);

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
            krotated = ggml_cont(ctx0, ggml_permute(ctx0, krotated, 2, 1, 0, 3));
            cb(krotated, "krotated", il);
            qpass = ggml_cont(ctx0, ggml_permute(ctx0, qpass, 2, 1, 0, 3));
            cb(qpass, "qpass", il);
            kpass = ggml_cont(ctx0, ggml_permute(ctx0, kpass, 2, 1, 0, 3));
            cb(kpass, "kpass", il);

            struct ggml_tensor * Qcur = ggml_concat(ctx0, qrotated, qpass);
            cb(Qcur, "Qcur", il);
            struct ggml_tensor * Kcur = ggml_concat(ctx0, krotated, kpass);
            cb(Kcur, "Kcur", il);

            struct ggml_tensor * Q = ggml_cont(ctx0, ggml_permute(ctx0, Qcur, 2, 1, 0, 3));
            cb(Q, "Q", il);
            Kcur = ggml_cont(ctx0, ggml_permute(ctx0, Kcur, 2, 1, 0, 3));
            cb(Kcur, "Kcur", il);

            struct ggml_tensor * Vcur = ggml_view_3d(ctx0, tmpqkv_perm, n_embd_head, n_head, n_tokens, row, plane,
                                                     plane * n_tokens * 2);
            cb(Vcur, "Vcur", il);

            llm_build_kv_store(ctx0, hparams, kv_self, gf, Kcur, Vcur, n_ctx, n_tokens, kv_head, cb, il);

            cur = llm_build_kqv(ctx0, model, hparams, kv_self, layer.wo, layer.bo, Q, in.kq_mask, n_ctx, n_tokens, n_kv,
                                kq_scale, -1.0f, cb, il);
            cb(cur, "kqv_out", il);
        }

        struct ggml_tensor * ffn_inp = ggml_add(ctx0, cur, residual);
        cb(ffn_inp, "ffn_inp", il);

        cur = llm_build_norm(ctx0, ffn_inp, hparams, layer.ffn_norm, layer.ffn_norm_b, LLM_NORM_KIND_LAYER, cb, il);
        cb(cur, "ffn_norm", il);

        cur = llm_build_ffn(ctx0, cur, layer.ffn_up, layer.ffn_up_b, nullptr, layer.ffn_down, layer.ffn_down_b, nullptr,
                            LLM_FFN_ACT_RELU_SQR, LLM_FFN_GATE_SEQ, cb, il);
        cb(cur, "ffn_out", il);

        cur = ggml_add(ctx0, cur, ffn_inp);
        cb(cur, "l_out", il);

        inpL = cur;
    }

    llm_build_rotary_output(*this, gf, inpL, LLM_NORM_KIND_LAYER);
    return gf;
}

// stablelm, qwen and plamo share the separate-or-fused projection, a rotation
// in mode 2 and the gated SiLU feed-forward; they differ in norms, widths and wiring.
struct ggml_cgraph * llm_build_context::build_stablelm() {
    struct ggml_cgraph * gf = ggml_new_graph(ctx0);

    const int64_t n_embd_head = n_embd_head_v;
    LLAMA_ASSERT(n_embd_head == hparams.n_embd_head_k);
    const int n_rot = (int) hparams.n_rot;

    llm_rotary_inputs in = llm_build_rotary_inputs(*this);
    struct ggml_tensor * inpL = in.inpL;

    if (do_rope_shift) {
        llm_build_k_shift(ctx0, hparams, cparams, kv_self, gf, LLM_ROPE_KIND_NEOX, n_ctx, n_rot, freq_base, freq_scale, cb);
    }

    const float kq_scale = 1.0f / sqrtf(float(n_embd_head));

    for (int il = 0; il < n_layer; ++il) {
        const llama_layer & layer = model.layers[il];
        struct ggml_tensor * inpSA = inpL;

        struct ggml_tensor * cur = llm_build_norm(ctx0, inpL, hparams, layer.attn_norm, layer.attn_norm_b,
                                                  LLM_NORM_KIND_LAYER, cb, il);
        cb(cur, "attn_norm", il);

        {
            struct ggml_tensor * Qcur = ggml_mul_mat(ctx0, layer.wq, cur);
            cb(Qcur, "Qcur", il);
            struct ggml_tensor * Kcur = ggml_mul_mat(ctx0, layer.wk, cur);
            cb(Kcur, "Kcur", il);
            struct ggml_tensor * Vcur = ggml_mul_mat(ctx0, layer.wv, cur);
            cb(Vcur, "Vcur", il);

            Qcur = llm_rotate(*this, Qcur, n_head, n_rot, 2, in.inp_pos);
            cb(Qcur, "Qcur", il);
            Kcur = llm_rotate(*this, Kcur, n_head_kv, n_rot, 2, in.inp_pos);
            cb(Kcur, "Kcur", il);

            llm_build_kv_store(ctx0, hparams, kv_self, gf, Kcur, Vcur, n_ctx, n_tokens, kv_head, cb, il);

            cur = llm_build_kqv(ctx0, model, hparams, kv_self, layer.wo, nullptr, Qcur, in.kq_mask, n_ctx, n_tokens, n_kv,
                                kq_scale, -1.0f, cb, il);
            cb(cur, "kqv_out", il);
        }

        cur = llm_build_ffn_residual(ctx0, hparams, layer, cur, inpSA, layer.ffn_norm_b, LLM_NORM_KIND_LAYER, cb, il);

        inpL = cur;
    }

    llm_build_rotary_output(*this, gf, inpL, LLM_NORM_KIND_LAYER);
    return gf;
}

struct ggml_cgraph * llm_build_context::build_qwen() {
    struct ggml_cgraph * gf = ggml_new_graph_custom(ctx0, LLM_ROTARY_MAX_NODES, false);

    const int64_t n_embd_head = n_embd_head_v;
    LLAMA_ASSERT(n_embd_head == hparams.n_embd_head_k);

    llm_rotary_inputs in = llm_build_rotary_inputs(*this);
    struct ggml_tensor * inpL = in.inpL;

    if (do_rope_shift) {
        llm_build_k_shift(ctx0, hparams, cparams, kv_self, gf, LLM_ROPE_KIND_NEOX, n_ctx, (int) n_embd_head, freq_base,
                          freq_scale, cb);
    }

    const float kq_scale = 1.0f / sqrtf(float(n_embd_head));

    for (int il = 0; il < n_layer; ++il) {
        const llama_layer & layer = model.layers[il];
        struct ggml_tensor * inpSA = inpL;

        struct ggml_tensor * cur = llm_build_norm(ctx0, inpL, hparams, layer.attn_norm, nullptr, LLM_NORM_KIND_RMS, cb, il);
        cb(cur, "attn_norm", il);

        {
            cur = ggml_mul_mat(ctx0, layer.wqkv, cur);
            cb(cur, "wqkv", il);
            cur = ggml_add(ctx0, cur, layer.bqkv);
            cb(cur, "bqkv", il);

            // the fused projection holds three n_embd-wide parts
            const size_t f = sizeof(float);
            struct ggml_tensor * Qcur = ggml_cont(ctx0, ggml_view_2d(ctx0, cur, n_embd, n_tokens, cur->nb[1], 0));
            cb(Qcur, "Qcur", il);
            struct ggml_tensor * Kcur = ggml_cont(ctx0, ggml_view_2d(ctx0, cur, n_embd, n_tokens, cur->nb[1], f * n_embd));
            cb(Kcur, "Kcur", il);
            struct ggml_tensor * Vcur = ggml_cont(ctx0, ggml_view_2d(ctx0, cur, n_embd, n_tokens, cur->nb[1], f * 2 * n_embd));
            cb(Vcur, "Vcur", il);

            Qcur = llm_rotate(*this, Qcur, n_head, (int) n_embd_head, 2, in.inp_pos);
            cb(Qcur, "Qcur", il);
            Kcur = llm_rotate(*this, Kcur, n_head_kv, (int) n_embd_head, 2, in.inp_pos);
            cb(Kcur, "Kcur", il);

            llm_build_kv_store(ctx0, hparams, kv_self, gf, Kcur, Vcur, n_ctx, n_tokens, kv_head, cb, il);

            cur = llm_build_kqv(ctx0, model, hparams, kv_self, layer.wo, nullptr, Qcur, in.kq_mask, n_ctx, n_tokens, n_kv,
                                kq_scale, -1.0f, cb, il);
            cb(cur, "kqv_out", il);
        }

        cur = llm_build_ffn_residual(ctx0, hparams, layer, cur, inpSA, nullptr, LLM_NORM_KIND_RMS, cb, il);

        inpL = cur;
    }

    llm_build_rotary_output(*this, gf, inpL, LLM_NORM_KIND_RMS);
    return gf;
}

// Cache rotation of phi2's partial rotary embedding. The shared block insists
// that n_rot divide the head width, which phi2 files do not promise (80-wide
// heads with 32 rotated elements); the rotation itself only needs the leading
// n_rot elements of each cached head, which is what the forward pass rotated.
static void llm_build_k_shift_partial(const llm_build_context & b, struct ggml_cgraph * gf, int n_rot) {
    struct ggml_tensor * K_shift = ggml_new_tensor_1d(b.ctx0, GGML_TYPE_I32, b.n_ctx);
    b.cb(K_shift, "K_shift", -1);

    for (int il = 0; il < b.n_layer; ++il) {
        struct ggml_tensor * k = b.kv_self.k_layers[il];
        struct ggml_tensor * view = ggml_view_3d(b.ctx0, k, b.n_embd_head_k, b.n_head_kv, b.n_ctx,
                                                 ggml_row_size(k->type, b.n_embd_head_k),
                                                 ggml_row_size(k->type, b.n_embd_k_gqa), 0);
        struct ggml_tensor * tmp = ggml_rope_custom_inplace(b.ctx0, view, K_shift, n_rot, 2, 0,
                                                            (int) b.cparams.n_yarn_orig_ctx, b.freq_base, b.freq_scale,
                                                            b.cparams.yarn_ext_factor, b.cparams.yarn_attn_factor,
                                                            b.cparams.yarn_beta_fast, b.cparams.yarn_beta_slow);
        b.cb(tmp, "K_shifted", il);
        ggml_build_forward_expand(gf, tmp);
    }
}

struct ggml_cgraph * llm_build_context::build_phi2() {
    struct ggml_cgraph * gf = ggml_new_graph_custom(ctx0, LLM_ROTARY_MAX_NODES, false);

    const int64_t n_embd_head = n_embd_head_v;
    const int64_t n_embd_gqa  = n_embd_v_gqa;
    LLAMA_ASSERT(n_embd_head == hparams.n_embd_head_k);
    const int n_rot = (int) hparams.n_rot;

    llm_rotary_inputs in = llm_build_rotary_inputs(*this);
    struct ggml_tensor * inpL = in.inpL;

    if (do_rope_shift) {
        llm_build_k_shift_partial(*this, gf, n_rot);
    }

    for (int il = 0; il < n_layer; ++il) {
        const llama_layer & layer = model.layers[il];

        struct ggml_tensor * attn_norm = llm_build_norm(ctx0, inpL, hparams, layer.attn_norm, layer.attn_norm_b,
                                                        LLM_NORM_KIND_LAYER, cb, il);
        cb(attn_norm, "attn_norm", il);

        struct ggml_tensor * attn_out;
        {
            struct ggml_tensor * qkv = ggml_mul_mat(ctx0, layer.wqkv, attn_norm);
            cb(qkv, "wqkv", il);
            qkv = ggml_add(ctx0, qkv, layer.bqkv);
            cb(qkv, "bqkv", il);

            llm_qkv p = llm_build_split_qkv(ctx0, qkv, n_embd, n_embd_gqa, n_tokens, cb, il);

            struct ggml_tensor * Qcur = llm_rotate(*this, p.q, n_head, n_rot, 2, in.inp_pos);
            cb(Qcur, "Qcur", il);

            // scaled before the product, which then runs unscaled in full precision
            Qcur = ggml_scale(ctx0, Qcur, 1.0f / sqrtf(float(n_embd_head)));
            cb(Qcur, "Qcur", il);

            struct ggml_tensor * Kcur = llm_rotate(*this, p.k, n_head_kv, n_rot, 2, in.inp_pos);
            cb(Kcur, "Kcur", il);

            llm_build_kv_store(ctx0, hparams, kv_self, gf, Kcur, p.v, n_ctx, n_tokens, kv_head, cb, il);

            attn_out = llm_build_kqv(ctx0, model, hparams, kv_self, layer.wo, layer.bo, Qcur, in.kq_mask, n_ctx, n_tokens,
                                     n_kv, 1.0f, -1.0f, cb, il);
            cb(attn_out, "kqv_out", il);
        }

        struct ggml_tensor * ffn = llm_build_ffn(ctx0, attn_norm, layer.ffn_up, layer.ffn_up_b, nullptr, layer.ffn_down,
                                                 layer.ffn_down_b, nullptr, LLM_FFN_ACT_GELU, LLM_FFN_GATE_SEQ, cb, il);
        cb(ffn, "ffn_out", il);

        struct ggml_tensor * cur = ggml_add(ctx0, attn_out, ffn);
        cb(cur, "l_out", il);
        cur = ggml_add(ctx0, cur, inpL);
        cb(cur, "l_out", il);

        inpL = cur;
    }

    struct ggml_tensor * cur = llm_build_norm(ctx0, inpL, hparams, model.output_norm, model.output_norm_b,
                                              LLM_NORM_KIND_LAYER, cb, -1);
    cb(cur, "result_norm", -1);

    cur = ggml_mul_mat(ctx0, model.output, cur);
    cb(cur, "result_output_no_bias", -1);
    cur = ggml_add(ctx0, cur, model.output_b);
    cb(cur, "result_output", -1);

    ggml_build_forward_expand(gf, cur);
    return gf;
}

struct ggml_cgraph * llm_build_context::build_plamo() {
    struct ggml_cgraph * gf = ggml_new_graph(ctx0);

    const int64_t n_embd_head = n_embd_head_v;
    LLAMA_ASSERT(n_embd_head == hparams.n_embd_head_k);

    llm_rotary_inputs in = llm_build_rotary_inputs(*this);
    struct ggml_tensor * inpL = in.inpL;

    if (do_rope_shift) {
        llm_build_k_shift(ctx0, hparams, cparams, kv_self, gf, LLM_ROPE_KIND_NEOX, n_ctx, (int) n_embd_head, freq_base,
                          freq_scale, cb);
    }

    const float kq_scale = 1.0f / sqrtf(float(n_embd_head));

    for (int il = 0; il < n_layer; ++il) {
        const llama_layer & layer = model.layers[il];

        struct ggml_tensor * attn_norm = llm_build_norm(ctx0, inpL, hparams, layer.attn_norm, nullptr, LLM_NORM_KIND_RMS,
                                                        cb, il);
        cb(attn_norm, "attn_norm", il);

        struct ggml_tensor * attn_out;
        {
            struct ggml_tensor * Qcur = ggml_mul_mat(ctx0, layer.wq, attn_norm);
            cb(Qcur, "Qcur", il);
            struct ggml_tensor * Kcur = ggml_mul_mat(ctx0, layer.wk, attn_norm);
            cb(Kcur, "Kcur", il);
            struct ggml_tensor * Vcur = ggml_mul_mat(ctx0, layer.wv, attn_norm);
            cb(Vcur, "Vcur", il);

            Qcur = llm_rotate(*this, Qcur, n_head, (int) n_embd_head, 2, in.inp_pos);
            cb(Qcur, "Qcur", il);
            Kcur = llm_rotate(*this, Kcur, n_head_kv, (int) n_embd_head, 2, in.inp_pos);
            cb(Kcur, "Kcur", il);

            llm_build_kv_store(ctx0, hparams, kv_self, gf, Kcur, Vcur, n_ctx, n_tokens, kv_head, cb, il);

            attn_out = llm_build_kqv(ctx0, model, hparams, kv_self, layer.wo, nullptr, Qcur, in.kq_mask, n_ctx, n_tokens,
                                     n_kv, kq_scale, -1.0f, cb, il);
            cb(attn_out, "kqv_out", il);
        }

        struct ggml_tensor * ffn = llm_build_ffn(ctx0, attn_norm, layer.ffn_up, nullptr, layer.ffn_gate, layer.ffn_down,
                                                 nullptr, nullptr, LLM_FFN_ACT_SILU, LLM_FFN_GATE_PAR, cb, il);
        cb(ffn, "ffn_out", il);

        struct ggml_tensor * cur = ggml_add(ctx0, ffn, attn_out);
        cb(cur, "l_out", il);
        cur = ggml_add(ctx0, cur, inpL);
        cb(cur, "l_out", il);

        inpL = cur;
    }

    llm_build_rotary_output(*this, gf, inpL, LLM_NORM_KIND_RMS);
    return gf;
}
