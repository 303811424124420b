// The GPT-J evaluator of the second-generation library: as the current one,
// with RoPE of the library (base 10000) on n_past and no scratch buffers.

#include "gptj-eval-impl.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// One block serves all calls of this evaluator: its address and size back the library context of
// each call, so two calls must not run at the same time.
gpt_eval_block eval_block;

} // namespace

// Evaluates the batch at positions n_past to n_past + N - 1, storing its keys and values in the
// model's memory even though the record is const. embd_w is filled only after the graph has run;
// every earlier failure returns false.
bool gptj_v2_eval(const gptj_v2_model & model, const int n_threads, const int n_past,
                  const std::vector<int32_t> & embd_inp, std::vector<float> & embd_w, size_t & mem_per_token) {
    const char * func = "gptj_v2_eval";
    const gptj_hparams & hp = model.hparams;

    int64_t n_ctx = 0;
    // Must pass before the memory tensors are touched below. n_ctx is also the stride of every
    // layer offset in the memory, so it has to match the memory's real size.
    if (!gptj_eval_admit(func, model, n_past, embd_inp, ggml_v2_nelements, n_ctx)) {
        return false;
    }

    const int N       = (int) embd_inp.size();
    const int n_embd  = hp.n_embd;
    const int n_layer = hp.n_layer;
    const int n_head  = hp.n_head;
    const int n_vocab = hp.n_vocab;
    const int n_rot   = hp.n_rot;
    // H is the width of one head (4096 / 16 = 256); M counts stored plus new positions, so n_past
    // 10 and N 3 give 13.
    const int H       = n_embd / n_head;
    const int M       = n_past + N;

    // Size and address are read only after both steps succeed, as growing may change them.
    if (!eval_block.start(func, GPT_EVAL_GROW_SECOND) ||
        !eval_block.grow(func, GPT_EVAL_GROW_SECOND, mem_per_token, N, 320 * GPT_EVAL_MiB)) {
        return false;
    }

    struct ggml_v2_context * ctx0 = gpt_eval_begin_v2(func, eval_block.size(), eval_block.addr());
    if (ctx0 == nullptr) {
        return false;
    }
    // the library's fixed graph record (some hundred KiB) on this stack
    struct ggml_v2_cgraph gf = {};
    gf.n_threads = n_threads;

    struct ggml_v2_tensor * inpL = gpt_eval_token_rows_v2(ctx0, model.wte, embd_inp);

    const size_t ek = ggml_v2_element_size(model.memory_k);
    const size_t ev = ggml_v2_element_size(model.memory_v);

    for (int il = 0; il < n_layer; ++il) {
        const gptj_layer_v2 & layer = model.layers[il];

        struct ggml_v2_tensor * cur = ggml_v2_norm(ctx0, inpL);
        cur = ggml_v2_add(ctx0, ggml_v2_mul(ctx0, ggml_v2_repeat(ctx0, layer.ln_1_g, cur), cur),
                          ggml_v2_repeat(ctx0, layer.ln_1_b, cur));
        // Kept because attention and feed-forward both start from this one normalized input.
        struct ggml_v2_tensor * inpSA = cur;

        struct ggml_v2_tensor * Qcur = ggml_v2_rope_inplace(
            ctx0, ggml_v2_reshape_3d(ctx0, ggml_v2_mul_mat(ctx0, layer.c_attn_q_w, cur), H, n_head, N), n_past, n_rot,
            0);
        // Keys are rotated before they are stored, so those of earlier calls are read back ready
        // and must not be rotated again.
        struct ggml_v2_tensor * Kcur = ggml_v2_rope_inplace(
            ctx0, ggml_v2_reshape_3d(ctx0, ggml_v2_mul_mat(ctx0, layer.c_attn_k_w, cur), H, n_head, N), n_past, n_rot,
            0);
        // Transposed so that each row holds one channel over the N positions, the layout memory_v
        // keeps.
        struct ggml_v2_tensor * Vcur = ggml_v2_transpose(ctx0, ggml_v2_mul_mat(ctx0, layer.c_attn_v_w, cur));

        // the new positions go into the memory first: the reads below are
        // views that do not depend on these copies, so graph order decides
        {
            struct ggml_v2_tensor * k =
                ggml_v2_view_1d(ctx0, model.memory_k, (int64_t) N * n_embd, ek * n_embd * (il * n_ctx + n_past));
            // Rows are n_ctx values apart and the batch starts at column n_past. With n_embd 4,
            // n_ctx 8, il 1 and n_past 2, values start at element 34, keys at 40.
            struct ggml_v2_tensor * v = ggml_v2_view_2d(ctx0, model.memory_v, N, n_embd, n_ctx * ev,
                                                        (il * n_ctx) * ev * n_embd + n_past * ev);
            // Nothing that leads to the logits refers to these copies, so they enter the graph
            // only by being expanded here.
            ggml_v2_build_forward_expand(&gf, ggml_v2_cpy(ctx0, Kcur, k));
            ggml_v2_build_forward_expand(&gf, ggml_v2_cpy(ctx0, Vcur, v));
        }

        struct ggml_v2_tensor * Q = ggml_v2_permute(ctx0, Qcur, 0, 2, 1, 3);
        struct ggml_v2_tensor * K = ggml_v2_permute(
            ctx0,
            ggml_v2_reshape_3d(
                ctx0, ggml_v2_view_1d(ctx0, model.memory_k, (int64_t) M * n_embd, il * n_ctx * ek * n_embd), H,
                n_head, M),
            0, 2, 1, 3);

        struct ggml_v2_tensor * KQ = ggml_v2_mul_mat(ctx0, K, Q);
        struct ggml_v2_tensor * KQ_scaled =
            ggml_v2_scale_inplace(ctx0, KQ, ggml_v2_new_f32(ctx0, 1.0f / sqrtf(float(n_embd) / n_head)));
        // Row i keeps columns 0 to n_past + i; later ones become minus infinity and get weight
        // zero from the softmax.
        struct ggml_v2_tensor * KQ_masked = ggml_v2_diag_mask_inf_inplace(ctx0, KQ_scaled, n_past);
        struct ggml_v2_tensor * KQ_soft   = ggml_v2_soft_max_inplace(ctx0, KQ_masked);

        // The stored layout already has positions first, so a view of the first M columns needs no
        // permute or copy.
        struct ggml_v2_tensor * V = ggml_v2_view_3d(ctx0, model.memory_v, M, H, n_head, n_ctx * ev, n_ctx * ev * H,
                                                    il * n_ctx * ev * n_embd);

        struct ggml_v2_tensor * KQV        = ggml_v2_mul_mat(ctx0, V, KQ_soft);
        struct ggml_v2_tensor * KQV_merged = ggml_v2_permute(ctx0, KQV, 0, 2, 1, 3);
        // The permuted result is not contiguous; the copy joins the heads into rows of n_embd.
        cur = ggml_v2_cpy(ctx0, KQV_merged, ggml_v2_new_tensor_2d(ctx0, GGML_V2_TYPE_F32, n_embd, N));
        cur = ggml_v2_mul_mat(ctx0, layer.c_attn_proj_w, cur);
        struct ggml_v2_tensor * inpFF = cur;

        struct ggml_v2_tensor * ff = ggml_v2_mul_mat(ctx0, layer.c_mlp_fc_w, inpSA);
        ff = ggml_v2_add(ctx0, ggml_v2_repeat(ctx0, layer.c_mlp_fc_b, ff), ff);
        ff = ggml_v2_gelu(ctx0, ff);
        ff = ggml_v2_mul_mat(ctx0, layer.c_mlp_proj_w, ff);
        ff = ggml_v2_add(ctx0, ggml_v2_repeat(ctx0, layer.c_mlp_proj_b, ff), ff);

        cur  = ggml_v2_add(ctx0, ff, inpFF);
        inpL = ggml_v2_add(ctx0, cur, inpL);
    }

    inpL = ggml_v2_norm(ctx0, inpL);
    inpL = ggml_v2_add(ctx0, ggml_v2_mul(ctx0, ggml_v2_repeat(ctx0, model.ln_f_g, inpL), inpL),
                       ggml_v2_repeat(ctx0, model.ln_f_b, inpL));

    inpL = ggml_v2_mul_mat(ctx0, model.lm_head, inpL);
    inpL = ggml_v2_add(ctx0, ggml_v2_repeat(ctx0, model.lm_head_b, inpL), inpL);

    ggml_v2_build_forward_expand(&gf, inpL);
    if (!ggml_v2_graph_compute(ctx0, &gf)) {
        fprintf(stderr, "%s: no room for the graph's work buffer\n", func);
        ggml_v2_free(ctx0);
        return false;
    }

    // The logits lie in the context's memory, so they are copied out before the context is ended.
    gpt_eval_copy_logits(embd_w, (const float *) ggml_v2_get_data(inpL), n_vocab, N);

    gpt_eval_end_v2(ctx0, mem_per_token, N);
    return true;
}
