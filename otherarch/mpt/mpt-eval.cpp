// The MPT evaluator: ALiBi biases on the attention scores, the fused
// query-key-value product optionally clamped, keys and values stored by rows,
// optional scratch buffers for each layer's intermediate results.

#include "mpt.h"

#include "gpt-eval-block.h"
#include "graph-compute.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// Each call builds a ggml graph inside eval_block, runs it and copies the logits out. The batch is
// checked first, then the block and the scratch pair are sized, and only then is a context opened
// over the block's address. Both objects outlive the call and are shared by every model, so two
// evaluations must not overlap.
gpt_eval_block   eval_block;
gpt_eval_scratch scratch;

} // namespace

bool mpt_eval(const mpt_model & model, const int n_threads, const int n_past, const std::vector<int32_t> & embd_inp,
              std::vector<float> & embd_w, bool logits_all, size_t & mem_per_token, bool use_scratch) {
    const char * func = "mpt_eval";
    const mpt_hparams & hp = model.hparams;

    const bool loaded = model.ctx != nullptr && model.memory_k != nullptr && model.memory_v != nullptr;
    // A null memory_k must not be dereferenced, so an unloaded model gets 0 positions and is left
    // for the batch check to report.
    const int64_t n_ctx =
        loaded ? gpt_eval_memory_positions(ggml_nelements(model.memory_k), hp.d_model, hp.n_layers, hp.n_ctx) : 0;
    if (!gpt_eval_check_batch(func, loaded, n_past, embd_inp, n_ctx, hp.n_vocab)) {
        return false;
    }

    const int N        = (int) embd_inp.size();
    const int n_embd   = hp.d_model;
    const int n_layer  = hp.n_layers;
    const int n_head   = hp.n_heads;
    const int n_vocab  = hp.n_vocab;
    const int hd       = n_embd / n_head;
    const int M        = n_past + N;

    if (!eval_block.start(func, GPT_EVAL_GROW_CURRENT)) {
        return false;
    }
    // Only the first buffer doubles for a long context: d_model 4096 with n_ctx 16384 asks for
    // 2048 MiB and 1024 MiB.
    const size_t unit = hp.d_model < 7168 ? 1024 * GPT_EVAL_MiB : 2048 * GPT_EVAL_MiB;
    if (!scratch.ensure(func, hp.n_ctx > 8192 ? 2 * unit : unit, unit)) {
        return false;
    }
    // the batch's bytes are rounded before the headroom factor
    if (!eval_block.grow(func, GPT_EVAL_GROW_CURRENT, mem_per_token * N, 1, 320 * GPT_EVAL_MiB)) {
        return false;
    }

    // The context is opened after the last resize because its tensors point straight into the
    // block.
    struct ggml_context * ctx0 = gpt_eval_begin(func, eval_block.size(), eval_block.addr());
    if (ctx0 == nullptr) {
        return false;
    }
    struct ggml_cgraph * gf = ggml_new_graph_custom(ctx0, 8192, false);

    struct ggml_tensor * inpL = gpt_eval_token_rows(ctx0, model.wte, embd_inp);

    const size_t ek = ggml_element_size(model.memory_k);
    const size_t ev = ggml_element_size(model.memory_v);

    for (int il = 0; il < n_layer; ++il) {
        const mpt_layer & layer = model.layers[il];
        // Attention results go to the first buffer and feed-forward results to the second. The sum
        // each stage hands on therefore lies in the buffer that the next stage is not writing.
        if (use_scratch) {
            gpt_eval_use_scratch(ctx0, &scratch.first);
        }

        struct ggml_tensor * cur = ggml_norm(ctx0, inpL, 1e-5f);
        cur = ggml_mul(ctx0, ggml_repeat(ctx0, layer.norm_1_weight, cur), cur);

        cur = ggml_mul_mat(ctx0, layer.c_attn_wqkv_weight, cur);
        // A clip_qkv of zero or less means no clamp. The bound is applied once to the fused
        // product, so queries, keys and values share it.
        if (hp.clip_qkv > 0.0f) {
            cur = ggml_clamp(ctx0, cur, -hp.clip_qkv, hp.clip_qkv);
        }

        // Each row of the product holds n_embd query values, then the keys, then the values. With
        // n_embd 4096 a row is 49152 bytes, the keys start at byte 16384 and the values at 32768;
        // the stride stays that of the full row.
        struct ggml_tensor * Qcur = ggml_view_2d(ctx0, cur, n_embd, N, cur->nb[1], 0 * sizeof(float) * n_embd);
        struct ggml_tensor * Kcur = ggml_view_2d(ctx0, cur, n_embd, N, cur->nb[1], 1 * sizeof(float) * n_embd);
        struct ggml_tensor * Vcur = ggml_view_2d(ctx0, cur, n_embd, N, cur->nb[1], 2 * sizeof(float) * n_embd);

        // the new positions go into the memory before the attention reads it
        {
            // The offset counts whole rows of n_embd elements: layer 2, n_ctx 2048 and n_past 10
            // give row 4106.
            struct ggml_tensor * k =
                ggml_view_1d(ctx0, model.memory_k, (int64_t) N * n_embd, ek * n_embd * (il * n_ctx + n_past));
            struct ggml_tensor * v =
                ggml_view_1d(ctx0, model.memory_v, (int64_t) N * n_embd, ev * n_embd * (il * n_ctx + n_past));
            // The attention below views the memory directly and has no graph link to these copies.
            // Expanding them now puts them ahead of the reads; left out, they would never run.
            ggml_build_forward_expand(gf, ggml_cpy(ctx0, Kcur, k));
            ggml_build_forward_expand(gf, ggml_cpy(ctx0, Vcur, v));
        }

        // Qcur is a view with gaps between its rows, so it is copied into a packed tensor already
        // split by head. The permute then gives hd x N x n_head.
        struct ggml_tensor * Q = ggml_permute(
            ctx0, ggml_cpy(ctx0, Qcur, ggml_new_tensor_3d(ctx0, GGML_TYPE_F32, hd, n_head, N)), 0, 2, 1, 3);
        struct ggml_tensor * K = ggml_permute(
            ctx0,
            ggml_reshape_3d(ctx0, ggml_view_1d(ctx0, model.memory_k, (int64_t) M * n_embd, il * n_ctx * ek * n_embd),
                            hd, n_head, M),
            0, 2, 1, 3);

        struct ggml_tensor * KQ        = ggml_mul_mat(ctx0, K, Q);
        struct ggml_tensor * KQ_scaled = ggml_scale(ctx0, KQ, 1.0f / sqrtf(float(n_embd) / n_head));
        // The bias is the only position information in the model, so it needs n_past to place the
        // batch after the stored tokens. It is added before the softmax, to the scaled scores.
        struct ggml_tensor * KQ_alibi  = ggml_alibi(ctx0, KQ_scaled, n_past, n_head, hp.alibi_bias_max);
        // With n_past 4 and two tokens, the first row keeps positions 0 to 4 and the second 0 to
        // 5.
        struct ggml_tensor * KQ_masked = ggml_diag_mask_inf(ctx0, KQ_alibi, n_past);
        struct ggml_tensor * KQ_soft   = ggml_soft_max(ctx0, KQ_masked);

        // Values are stored by position, but the product needs positions along the first
        // dimension. The permute gives M x hd x n_head, and the copy makes it contiguous because
        // ggml_mul_mat refuses a transposed first operand.
        struct ggml_tensor * V_trans = ggml_cpy(
            ctx0,
            ggml_permute(ctx0,
                         ggml_reshape_3d(ctx0,
                                         ggml_view_1d(ctx0, model.memory_v, (int64_t) M * n_embd,
                                                      il * n_ctx * ev * n_embd),
                                         hd, n_head, M),
                         1, 2, 0, 3),
            ggml_new_tensor_3d(ctx0, model.memory_v->type, M, hd, n_head));

        struct ggml_tensor * KQV        = ggml_mul_mat(ctx0, V_trans, KQ_soft);
        struct ggml_tensor * KQV_merged = ggml_permute(ctx0, KQV, 0, 2, 1, 3);
        // The permute puts the heads of one token next to each other again, and the copy packs
        // them into one row of n_embd.
        cur = ggml_cpy(ctx0, KQV_merged, ggml_new_tensor_2d(ctx0, GGML_TYPE_F32, n_embd, N));
        cur = ggml_mul_mat(ctx0, layer.c_attn_out_proj_weight, cur);

        inpL = ggml_add(ctx0, inpL, cur);

        if (use_scratch) {
            gpt_eval_use_scratch(ctx0, &scratch.second);
        }

        struct ggml_tensor * m = ggml_norm(ctx0, inpL, 1e-5f);
        m = ggml_mul(ctx0, ggml_repeat(ctx0, layer.norm_2_weight, m), m);
        m = ggml_mul_mat(ctx0, layer.ffn_up_proj, m);
        m = ggml_gelu(ctx0, m);
        m = ggml_mul_mat(ctx0, layer.ffn_down_proj, m);

        inpL = ggml_add(ctx0, inpL, m);
    }

    if (use_scratch) {
        gpt_eval_use_scratch(ctx0, &scratch.first);
    }
    inpL = ggml_norm(ctx0, inpL, 1e-5f);
    inpL = ggml_mul(ctx0, ggml_repeat(ctx0, model.norm_f_weight, inpL), inpL);
    // Scratch is switched off so that the logits land in the context's own pool, where no later
    // stage reuses their space.
    if (use_scratch) {
        gpt_eval_use_scratch(ctx0, nullptr);
    }

    struct ggml_tensor * logits = ggml_mul_mat(ctx0, model.wte, inpL);

    ggml_build_forward_expand(gf, logits);
    if (!quorvane_graph_compute_helper(gf, n_threads)) {
        fprintf(stderr, "%s: failed to allocate the graph's work buffer\n", func);
        ggml_free(ctx0);
        return false;
    }

    // The logits lie in ctx0's memory, so they are copied before the context is ended.
    gpt_eval_copy_logits(embd_w, (const float *) ggml_get_data(logits), n_vocab, N, logits_all);

    gpt_eval_end(ctx0, mem_per_token, N);
    return true;
}
