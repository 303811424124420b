// The GPT-J evaluator of the first-generation library. Values are stored by
// rows like the keys; the queries are rotated on a copy, the keys in place in
// the memory after the store (the rows of earlier calls were rotated by those
// calls). FileFormat 100 multiplies by the transposes of the orientable
// weights.

#include "gptj-eval-impl.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

gpt_eval_block eval_block;

} // namespace

bool legacy_gptj_eval(const gptj_v1_model & model, const int n_threads, const int n_past,
                      const std::vector<int32_t> & embd_inp, std::vector<float> & embd_w, size_t & mem_per_token,
                      FileFormat file_format) {
    const char * func = "legacy_gptj_eval";
    const gptj_hparams & hp = model.hparams;

    int64_t n_ctx = 0;
    if (!gptj_eval_admit(func, model, n_past, embd_inp, ggml_v1_nelements, n_ctx)) {
        return false;
    }

    const int N       = (int) embd_inp.size();
    const int n_embd  = hp.n_embd;
    const int n_layer = hp.n_layer;
    const int n_head  = hp.n_head;
    const int n_vocab = hp.n_vocab;
    const int n_rot   = hp.n_rot;
    const int H       = n_embd / n_head;
    const int M       = n_past + N;

    // the batch's bytes are rounded before the headroom factor
    if (!eval_block.start(func, GPT_EVAL_GROW_FIRST) ||
        !eval_block.grow(func, GPT_EVAL_GROW_FIRST, mem_per_token * N, 1, 0)) {
        return false;
    }

    struct ggml_v1_context * ctx0 = gpt_eval_begin_v1(func, eval_block.size(), eval_block.addr());
    if (ctx0 == nullptr) {
        return false;
    }
    // the library's fixed graph record (some hundred KiB) on this stack
    struct ggml_v1_cgraph gf = {};
    gf.n_threads = n_threads;

    const bool transposed = file_format == FF_GPTJ_1;
    auto W = [&](struct ggml_v1_tensor * w) { return transposed ? ggml_v1_transpose(ctx0, w) : w; };

    struct ggml_v1_tensor * inpL = gpt_eval_token_rows_v1(ctx0, model.wte, embd_inp);

    const size_t ek = ggml_v1_element_size(model.memory_k);
    const size_t ev = ggml_v1_element_size(model.memory_v);

    for (int il = 0; il < n_layer; ++il) {
        const gptj_layer_v1 & layer = model.layers[il];

        struct ggml_v1_tensor * cur = ggml_v1_norm(ctx0, inpL);
        cur = ggml_v1_add(ctx0, ggml_v1_mul(ctx0, ggml_v1_repeat(ctx0, layer.ln_1_g, cur), cur),
                          ggml_v1_repeat(ctx0, layer.ln_1_b, cur));
        struct ggml_v1_tensor * inpSA = cur;

        struct ggml_v1_tensor * Qcur = ggml_v1_mul_mat(ctx0, W(layer.c_attn_q_w), cur);
        struct ggml_v1_tensor * Kcur = ggml_v1_mul_mat(ctx0, W(layer.c_attn_k_w), cur);
        struct ggml_v1_tensor * Vcur = ggml_v1_mul_mat(ctx0, W(layer.c_attn_v_w), cur);

        // the new positions go into the memory first: the rotation and the
        // reads below work on views that do not depend on these copies
        {
            const size_t at = ek * n_embd * (il * n_ctx + n_past);
            struct ggml_v1_tensor * k = ggml_v1_view_1d(ctx0, model.memory_k, N * n_embd, at);
            struct ggml_v1_tensor * v = ggml_v1_view_1d(ctx0, model.memory_v, N * n_embd, ev * n_embd * (il * n_ctx + n_past));
            ggml_v1_build_forward_expand(&gf, ggml_v1_cpy(ctx0, Kcur, k));
            ggml_v1_build_forward_expand(&gf, ggml_v1_cpy(ctx0, Vcur, v));
        }

        struct ggml_v1_tensor * Q = ggml_v1_permute(
            ctx0,
            ggml_v1_rope(ctx0, ggml_v1_cpy(ctx0, Qcur, ggml_v1_new_tensor_3d(ctx0, GGML_V1_TYPE_F32, H, n_head, N)),
                         n_past, n_rot, 0),
            0, 2, 1, 3);
        // mode 1 turns only the rows from n_past on, each by its own position
        struct ggml_v1_tensor * K = ggml_v1_permute(
            ctx0,
            ggml_v1_rope(ctx0,
                         ggml_v1_reshape_3d(ctx0,
                                            ggml_v1_view_1d(ctx0, model.memory_k, M * n_embd, il * n_ctx * ek * n_embd),
                                            H, n_head, M),
                         n_past, n_rot, 1),
            0, 2, 1, 3);

        struct ggml_v1_tensor * KQ = ggml_v1_mul_mat(ctx0, K, Q);
        struct ggml_v1_tensor * KQ_scaled =
            ggml_v1_scale(ctx0, KQ, ggml_v1_new_f32(ctx0, 1.0f / sqrtf(float(n_embd) / n_head)));
        struct ggml_v1_tensor * KQ_masked = ggml_v1_diag_mask_inf(ctx0, KQ_scaled, n_past);
        struct ggml_v1_tensor * KQ_soft   = ggml_v1_soft_max(ctx0, KQ_masked);

        struct ggml_v1_tensor * V_trans = ggml_v1_permute(
            ctx0,
            ggml_v1_reshape_3d(ctx0,
                               ggml_v1_view_1d(ctx0, model.memory_v, M * n_embd, il * n_ctx * ev * n_embd), H,
                               n_head, M),
            1, 2, 0, 3);

        struct ggml_v1_tensor * KQV        = ggml_v1_mul_mat(ctx0, V_trans, KQ_soft);
        struct ggml_v1_tensor * KQV_merged = ggml_v1_permute(ctx0, KQV, 0, 2, 1, 3);
        cur = ggml_v1_cpy(ctx0, KQV_merged, ggml_v1_new_tensor_2d(ctx0, GGML_V1_TYPE_F32, n_embd, N));
        cur = ggml_v1_mul_mat(ctx0, W(layer.c_attn_proj_w), cur);
        struct ggml_v1_tensor * inpFF = cur;

        struct ggml_v1_tensor * ff = ggml_v1_mul_mat(ctx0, W(layer.c_mlp_fc_w), inpSA);
        ff = ggml_v1_add(ctx0, ggml_v1_repeat(ctx0, layer.c_mlp_fc_b, ff), ff);
        ff = ggml_v1_gelu(ctx0, ff);
        ff = ggml_v1_mul_mat(ctx0, layer.c_mlp_proj_w, ff);
        ff = ggml_v1_add(ctx0, ggml_v1_repeat(ctx0, layer.c_mlp_proj_b, ff), ff);

        cur  = ggml_v1_add(ctx0, ff, inpFF);
        inpL = ggml_v1_add(ctx0, cur, inpL);
    }

    inpL = ggml_v1_norm(ctx0, inpL);
    inpL = ggml_v1_add(ctx0, ggml_v1_mul(ctx0, ggml_v1_repeat(ctx0, model.ln_f_g, inpL), inpL),
                       ggml_v1_repeat(ctx0, model.ln_f_b, inpL));

    inpL = ggml_v1_mul_mat(ctx0, model.lm_head, inpL);
    inpL = ggml_v1_add(ctx0, ggml_v1_repeat(ctx0, model.lm_head_b, inpL), inpL);

    ggml_v1_build_forward_expand(&gf, inpL);
    ggml_v1_graph_compute(ctx0, &gf);

    gpt_eval_copy_logits(embd_w, (const float *) ggml_v1_get_data(inpL), n_vocab, N);

    gpt_eval_end_v1(ctx0, mem_per_token, N);
    return true;
}
