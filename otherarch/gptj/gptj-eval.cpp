// The GPT-J evaluator of the current library: parallel attention and
// feed-forward on one residual, RoPE with the model's frequency base and
// scale, values stored transposed, optional scratch buffers.

#include "gptj-eval-impl.h"
#include "graph-compute.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// Evaluates one batch of tokens by building a fresh ggml graph, running it and copying out the
// last token's logits. The call passes the admission check and grows the pool first, then lays a
// context over that pool. Each layer stores the batch's keys and values in the model's memory
// before reading back the positions filled so far, so a call has to continue from what earlier
// calls stored. The pool and scratch buffers are shared between calls, so two evaluations must not
// overlap.
gpt_eval_block   eval_block;
gpt_eval_scratch scratch;

} // namespace

bool gptj_eval(const gptj_model & model, const int n_threads, const int n_past, const std::vector<int32_t> & embd_inp,
               std::vector<float> & embd_w, size_t & mem_per_token, bool use_scratch) {
    const char * func = "gptj_eval";
    const gptj_hparams & hp = model.hparams;

    int64_t n_ctx = 0;
    // Fills n_ctx, the position count the memory offsets below are built on; hp.n_ctx goes only to
    // the rotation and the scratch size.
    if (!gptj_eval_admit(func, model, n_past, embd_inp, ggml_nelements, n_ctx)) {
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

    if (!eval_block.start(func, GPT_EVAL_GROW_CURRENT)) {
        return false;
    }
    if (!scratch.ensure(func, hp.n_ctx > 8192 ? 1024 * GPT_EVAL_MiB : 512 * GPT_EVAL_MiB, 512 * GPT_EVAL_MiB)) {
        return false;
    }
    // the batch's bytes are rounded before the headroom factor
    if (!eval_block.grow(func, GPT_EVAL_GROW_CURRENT, mem_per_token * N, 1, 320 * GPT_EVAL_MiB)) {
        return false;
    }

    struct ggml_context * ctx0 = gpt_eval_begin(func, eval_block.size(), eval_block.addr());
    if (ctx0 == nullptr) {
        return false;
    }
    struct ggml_cgraph * gf = ggml_new_graph_custom(ctx0, 8192, false);

    struct ggml_tensor * inpL = gpt_eval_token_rows(ctx0, model.wte, embd_inp);

    const size_t ek = ggml_element_size(model.memory_k);
    const size_t ev = ggml_element_size(model.memory_v);

    for (int il = 0; il < n_layer; ++il) {
        const gptj_layer & layer = model.layers[il];
        if (use_scratch) {
            gpt_eval_use_scratch(ctx0, &scratch.first);
        }

        // one normalised input feeds both the attention and the feed-forward
        struct ggml_tensor * cur = ggml_norm(ctx0, inpL, 1e-5f);
        cur = ggml_add(ctx0, ggml_mul(ctx0, ggml_repeat(ctx0, layer.ln_1_g, cur), cur),
                       ggml_repeat(ctx0, layer.ln_1_b, cur));
        struct ggml_tensor * inpSA = cur;

        struct ggml_tensor * pos = ggml_new_tensor_1d(ctx0, GGML_TYPE_I32, N);
        for (int i = 0; i < N; ++i) {
            ((int32_t *) pos->data)[i] = n_past + i;
        }

        // Queries and keys need the same rotation settings, or their products stop reflecting
        // relative position. Keys are stored already rotated, so a new frequency base or scale
        // does not reach positions evaluated earlier.
        struct ggml_tensor * Qcur = ggml_rope_custom_inplace(
            ctx0, ggml_reshape_3d(ctx0, ggml_mul_mat(ctx0, layer.c_attn_q_w, cur), H, n_head, N), pos, n_rot, 0,
            hp.n_ctx, 0, hp.rope_freq_base, hp.rope_freq_scale, 0.0f, 1.0f, 32.0f, 1.0f);
        struct ggml_tensor * Kcur = ggml_rope_custom_inplace(
            ctx0, ggml_reshape_3d(ctx0, ggml_mul_mat(ctx0, layer.c_attn_k_w, cur), H, n_head, N), pos, n_rot, 0,
            hp.n_ctx, 0, hp.rope_freq_base, hp.rope_freq_scale, 0.0f, 1.0f, 32.0f, 1.0f);
        struct ggml_tensor * Vcur = ggml_transpose(ctx0, ggml_mul_mat(ctx0, layer.c_attn_v_w, cur));

        // the new positions go into the memory first: the reads below are
        // views that do not depend on these copies, so graph order decides
        {
            // Keys take one row of n_embd per position: with n_ctx 2048, n_embd 4096 and F16,
            // layer 1 at n_past 10 starts at byte 2 * 4096 * 2058 = 16859136.
            struct ggml_tensor * k =
                ggml_view_1d(ctx0, model.memory_k, (int64_t) N * n_embd, ek * n_embd * (il * n_ctx + n_past));
            // Values lie with n_ctx positions in a run for each embedding element, so the batch
            // fills N slots in each of n_embd rows and n_past shifts the start by single elements.
            struct ggml_tensor * v = ggml_view_2d(ctx0, model.memory_v, N, n_embd, n_ctx * ev,
                                                  (il * n_ctx) * ev * n_embd + n_past * ev);
            ggml_build_forward_expand(gf, ggml_cpy(ctx0, Kcur, k));
            ggml_build_forward_expand(gf, ggml_cpy(ctx0, Vcur, v));
        }

        struct ggml_tensor * Q = ggml_permute(ctx0, Qcur, 0, 2, 1, 3);
        struct ggml_tensor * K = ggml_permute(
            ctx0,
            ggml_reshape_3d(ctx0, ggml_view_1d(ctx0, model.memory_k, (int64_t) M * n_embd, il * n_ctx * ek * n_embd),
                            H, n_head, M),
            0, 2, 1, 3);

        struct ggml_tensor * KQ        = ggml_mul_mat(ctx0, K, Q);
        struct ggml_tensor * KQ_scaled = ggml_scale_inplace(ctx0, KQ, 1.0f / sqrtf(float(n_embd) / n_head));
        // Row i keeps columns up to n_past + i: with n_past 2 and N 2, row 0 loses column 3 and
        // row 1 loses none.
        struct ggml_tensor * KQ_masked = ggml_diag_mask_inf_inplace(ctx0, KQ_scaled, n_past);
        struct ggml_tensor * KQ_soft   = ggml_soft_max_inplace(ctx0, KQ_masked);

        // The row stride stays n_ctx although only M positions are read, which skips the rest of
        // each run; M comes first, as in KQ_soft, so the product needs no transposed copy.
        struct ggml_tensor * V = ggml_view_3d(ctx0, model.memory_v, M, H, n_head, n_ctx * ev, n_ctx * ev * H,
                                              il * n_ctx * ev * n_embd);

        struct ggml_tensor * KQV        = ggml_mul_mat(ctx0, V, KQ_soft);
        struct ggml_tensor * KQV_merged = ggml_permute(ctx0, KQV, 0, 2, 1, 3);
        // The permuted result is not contiguous, so this copy is what joins the heads into rows of
        // n_embd.
        cur = ggml_cpy(ctx0, KQV_merged, ggml_new_tensor_2d(ctx0, GGML_TYPE_F32, n_embd, N));
        cur = ggml_mul_mat(ctx0, layer.c_attn_proj_w, cur);
        struct ggml_tensor * inpFF = cur;

        // With scratch on, inpSA and inpFF lie in the first buffer and are still to be read, so
        // the feed-forward's results go to the second.
        if (use_scratch) {
            gpt_eval_use_scratch(ctx0, &scratch.second);
        }

        struct ggml_tensor * ff = ggml_mul_mat(ctx0, layer.c_mlp_fc_w, inpSA);
        ff = ggml_add(ctx0, ggml_repeat(ctx0, layer.c_mlp_fc_b, ff), ff);
        ff = ggml_gelu(ctx0, ff);
        ff = ggml_mul_mat(ctx0, layer.c_mlp_proj_w, ff);
        ff = ggml_add(ctx0, ggml_repeat(ctx0, layer.c_mlp_proj_b, ff), ff);

        cur  = ggml_add(ctx0, ff, inpFF);
        inpL = ggml_add(ctx0, cur, inpL);
    }

    if (use_scratch) {
        gpt_eval_use_scratch(ctx0, &scratch.first);
    }
    inpL = ggml_norm(ctx0, inpL, 1e-5f);
    inpL = ggml_add(ctx0, ggml_mul(ctx0, ggml_repeat(ctx0, model.ln_f_g, inpL), inpL),
                    ggml_repeat(ctx0, model.ln_f_b, inpL));
    // From here results go to the context's own pool, so the logits do not lie in a scratch
    // buffer.
    if (use_scratch) {
        gpt_eval_use_scratch(ctx0, nullptr);
    }

    inpL = ggml_mul_mat(ctx0, model.lm_head, inpL);
    inpL = ggml_add(ctx0, ggml_repeat(ctx0, model.lm_head_b, inpL), inpL);

    ggml_build_forward_expand(gf, inpL);
    if (!quorvane_graph_compute_helper(gf, n_threads)) {
        fprintf(stderr, "%s: failed to allocate the graph's work buffer\n", func);
        ggml_free(ctx0);
        return false;
    }

    // The logits have to be copied out before the context that holds them is ended.
    gpt_eval_copy_logits(embd_w, (const float *) ggml_get_data(inpL), n_vocab, N);

    gpt_eval_end(ctx0, mem_per_token, N);
    return true;
}
