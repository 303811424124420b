// GPT-NeoX evaluation on the current library.

#include "neox-impl.h"

#include "gpt-eval-block.h"
#include "graph-compute.h"

#include <cmath>
#include <cstdio>
#include <cstring>

// The per-call pool (256 MiB at the first call, then grown) and the two
// scratch blocks sized by the model of the first call.
static gpt_eval_block   neox_pool;
// The first block serves the attention half of each layer and the final norm, the second the
// feed-forward half.
static gpt_eval_scratch neox_scratch;

// Only adds nodes to the graph; nothing is computed until the graph runs. It applies the layer's
// second norm itself, so callers pass the input unnormalized, and the result carries no residual:
// the caller adds that.
struct ggml_tensor * gpt_neox_ff(const gpt_neox_layer & layer, struct ggml_context * ctx0, struct ggml_tensor * inp) {
    struct ggml_tensor * cur = ggml_norm(ctx0, inp, 1e-5f);
    cur = ggml_add(ctx0, ggml_mul(ctx0, ggml_repeat(ctx0, layer.ln_2_g, cur), cur), ggml_repeat(ctx0, layer.ln_2_b, cur));
    cur = ggml_mul_mat(ctx0, layer.c_mlp_fc_w, cur);
    cur = ggml_add(ctx0, ggml_repeat(ctx0, layer.c_mlp_fc_b, cur), cur);
    cur = ggml_gelu(ctx0, cur);
    cur = ggml_mul_mat(ctx0, layer.c_mlp_proj_w, cur);
    cur = ggml_add(ctx0, ggml_repeat(ctx0, layer.c_mlp_proj_b, cur), cur);
    return cur;
}

bool gpt_neox_batch_fits(const char * func, const gpt_neox_hparams & hp, int n_past,
                         const std::vector<int32_t> & tokens) {
    // Held in 64 bits so that n_past + N cannot overflow. With n_ctx 2048 and n_past 2040, 8
    // tokens pass and 9 are refused.
    const int64_t N = (int64_t) tokens.size();
    if (N == 0 || n_past < 0 || n_past + N > hp.n_ctx) {
        fprintf(stderr, "%s: %lld tokens at position %d do not fit the %d positions of the model's memory\n", func,
                (long long) N, n_past, hp.n_ctx);
        return false;
    }
    // Tokens are used as row numbers into the embedding matrix, so one outside the vocabulary
    // would select a row that does not exist.
    for (int32_t t : tokens) {
        if (t < 0 || t >= hp.n_vocab) {
            fprintf(stderr, "%s: token %d is outside the vocabulary of %d tokens\n", func, t, hp.n_vocab);
            return false;
        }
    }
    return true;
}

bool gpt_neox_eval(const gpt_neox_model & model, const int n_threads, const int n_past,
                   const std::vector<int32_t> & embd_inp, std::vector<float> & embd_w, size_t & mem_per_token,
                   bool use_scratch) {
    const char * func = "gpt_neox_eval";
    const gpt_neox_hparams & hp = model.hparams;
    if (model.ctx == nullptr || model.wte == nullptr) {
        fprintf(stderr, "%s: no model is loaded in this record\n", func);
        return false;
    }
    // Must precede the narrowing of the token count to int and every memory offset below, which
    // all rely on n_past + N staying within n_ctx.
    if (!gpt_neox_batch_fits(func, hp, n_past, embd_inp)) {
        return false;
    }
    const int N = (int) embd_inp.size();

    const int n_embd  = hp.n_embd;
    const int n_layer = hp.n_layer;
    const int n_ctx   = hp.n_ctx;
    const int n_head  = hp.n_head;
    const int n_vocab = hp.n_vocab;
    const int n_rot   = hp.n_rot;
    const int hd      = n_embd / n_head;

    if (!neox_pool.start(func, GPT_EVAL_GROW_CURRENT)) {
        return false;
    }
    // Width sets both scratch sizes, while a context above 8192 doubles only the first. For n_embd
    // 6144 that is 512 and 512 MiB at n_ctx 2048, and 1024 and 512 MiB at 16384.
    const bool wide = n_embd > 2400;
    if (!neox_scratch.ensure(func, (n_ctx <= 8192 ? (wide ? 512 : 256) : (wide ? 1024 : 512)) * GPT_EVAL_MiB,
                             (wide ? 512 : 256) * GPT_EVAL_MiB)) {
        return false;
    }
    // Any growth has to happen before the context is opened, since the context is laid over the
    // pool's address.
    if (!neox_pool.grow(func, GPT_EVAL_GROW_CURRENT, mem_per_token, N, 360 * GPT_EVAL_MiB)) {
        return false;
    }

    struct ggml_context * ctx0 = gpt_eval_begin(func, neox_pool.size(), neox_pool.addr());
    if (ctx0 == nullptr) {
        return false;
    }
    struct ggml_cgraph * gf = ggml_new_graph_custom(ctx0, 8192, false);

    struct ggml_tensor * inpL = gpt_eval_token_rows(ctx0, model.wte, embd_inp);

    const size_t es_k = ggml_element_size(model.memory_k);
    const size_t es_v = ggml_element_size(model.memory_v);

    for (int il = 0; il < n_layer; il++) {
        const gpt_neox_layer & layer = model.layers[il];
        if (use_scratch) {
            gpt_eval_use_scratch(ctx0, &neox_scratch.first);
        }

        struct ggml_tensor * cur = ggml_norm(ctx0, inpL, 1e-5f);
        cur = ggml_add(ctx0, ggml_mul(ctx0, ggml_repeat(ctx0, layer.ln_1_g, cur), cur),
                       ggml_repeat(ctx0, layer.ln_1_b, cur));

        cur = ggml_mul_mat(ctx0, layer.c_attn_attn_w, cur);
        cur = ggml_add(ctx0, ggml_repeat(ctx0, layer.c_attn_attn_b, cur), cur);

        // each head keeps its query, key and value side by side
        const size_t head_stride = cur->nb[1] / n_head;
        // The split is by head first, unlike three consecutive runs of n_embd. With n_embd 6144
        // and 64 heads, hd is 96 and a head takes 1152 bytes: query at 0, key at 384, value at
        // 768. ggml_cont packs each part, which the reshape below needs, and gives the in-place
        // rotation its own copy to change.
        struct ggml_tensor * Qcur = ggml_cont(ctx0, ggml_view_3d(ctx0, cur, hd, n_head, N, head_stride, cur->nb[1], 0));
        struct ggml_tensor * Kcur = ggml_cont(
            ctx0, ggml_view_3d(ctx0, cur, hd, n_head, N, head_stride, cur->nb[1], ggml_element_size(cur) * hd));
        struct ggml_tensor * Vcur = ggml_cont(
            ctx0, ggml_view_3d(ctx0, cur, hd, n_head, N, head_stride, cur->nb[1], ggml_element_size(cur) * hd * 2));

        // Positions are absolute: n_past 10 with three tokens gives 10, 11, 12. They are written
        // while the graph is being built, so they are ready before any node runs.
        struct ggml_tensor * pos = ggml_new_tensor_1d(ctx0, GGML_TYPE_I32, N);
        for (int i = 0; i < N; i++) {
            ((int32_t *) pos->data)[i] = n_past + i;
        }
        // Mode 2 selects the NeoX pairing of rotated dimensions, and only the first n_rot values
        // of each head are turned. The query and key calls must stay identical, or their relative
        // angles no longer match.
        Qcur = ggml_rope_custom_inplace(ctx0, Qcur, pos, n_rot, 2, n_ctx, 0, hp.rope_freq_base, hp.rope_freq_scale,
                                        0.0f, 1.0f, 32.0f, 1.0f);
        // Keys are rotated before they are stored, so later calls read them from the memory as
        // they are and must not rotate them again.
        Kcur = ggml_rope_custom_inplace(ctx0, Kcur, pos, n_rot, 2, n_ctx, 0, hp.rope_freq_base, hp.rope_freq_scale,
                                        0.0f, 1.0f, 32.0f, 1.0f);

        // the batch's keys and values go into the memory first
        {
            // Keys are stored one row of n_embd per position, so the batch is a single contiguous
            // run.
            struct ggml_tensor * k = ggml_view_1d(ctx0, model.memory_k, (int64_t) N * n_embd,
                                                  es_k * n_embd * ((size_t) il * n_ctx + n_past));
            // Values are stored the other way round: each layer has n_embd rows of n_ctx
            // positions. The batch fills N columns starting at column n_past, with a stride of a
            // full n_ctx row.
            struct ggml_tensor * v = ggml_view_2d(ctx0, model.memory_v, N, n_embd, es_v * n_ctx,
                                                  (size_t) il * n_ctx * es_v * n_embd + n_past * es_v);
            Vcur = ggml_transpose(ctx0, ggml_reshape_2d(ctx0, Vcur, n_embd, N));
            // Later reads view the memory itself and do not depend on these copies in the graph.
            // Expanding them here is what places them before the reads.
            ggml_build_forward_expand(gf, ggml_cpy(ctx0, Kcur, k));
            ggml_build_forward_expand(gf, ggml_cpy(ctx0, Vcur, v));
        }

        const int M = n_past + N;
        struct ggml_tensor * Q = ggml_permute(ctx0, Qcur, 0, 2, 1, 3);
        // Covers all M positions, the earlier calls' keys and the ones just stored, arranged as hd
        // x M x n_head.
        struct ggml_tensor * K = ggml_permute(
            ctx0,
            ggml_reshape_3d(ctx0, ggml_view_1d(ctx0, model.memory_k, (int64_t) M * n_embd, (size_t) il * n_ctx * es_k * n_embd),
                            hd, n_head, M),
            0, 2, 1, 3);
        struct ggml_tensor * KQ = ggml_mul_mat(ctx0, K, Q);
        // The scores are a fresh result that no other node reads, so scale, mask and softmax may
        // overwrite them.
        KQ = ggml_scale_inplace(ctx0, KQ, 1.0f / sqrtf(float(n_embd) / n_head));
        // A token sees itself and what precedes it: with n_past 4 the batch's first row keeps
        // positions 0 to 4.
        KQ = ggml_diag_mask_inf_inplace(ctx0, KQ, n_past);
        KQ = ggml_soft_max_inplace(ctx0, KQ);

        // The transposed storage already has positions along the first dimension, so this view
        // goes straight into the product without a copy. Its strides use n_ctx, not M, because the
        // rows are laid out for a full context.
        struct ggml_tensor * V = ggml_view_3d(ctx0, model.memory_v, M, hd, n_head, n_ctx * es_v, n_ctx * es_v * hd,
                                              (size_t) il * n_ctx * es_v * n_embd);
        struct ggml_tensor * KQV = ggml_mul_mat(ctx0, V, KQ);
        struct ggml_tensor * KQV_merged = ggml_permute(ctx0, KQV, 0, 2, 1, 3);
        // The copy packs the permuted heads back into one row of n_embd per token.
        cur = ggml_cpy(ctx0, KQV_merged, ggml_new_tensor_2d(ctx0, GGML_TYPE_F32, n_embd, N));

        cur = ggml_mul_mat(ctx0, layer.c_attn_proj_w, cur);
        cur = ggml_add(ctx0, ggml_repeat(ctx0, layer.c_attn_proj_b, cur), cur);

        if (use_scratch) {
            gpt_eval_use_scratch(ctx0, &neox_scratch.second);
        }
        // With par_res set, attention and feed-forward both read the layer's input x, giving x +
        // attn(x) + ff(x). Otherwise they run in sequence: y = x + attn(x), then y + ff(y).
        if (hp.par_res != 0) {
            struct ggml_tensor * ff = gpt_neox_ff(layer, ctx0, inpL);
            inpL = ggml_add(ctx0, ggml_add(ctx0, ff, cur), inpL);
        } else {
            struct ggml_tensor * inpFF = ggml_add(ctx0, cur, inpL);
            cur  = gpt_neox_ff(layer, ctx0, inpFF);
            inpL = ggml_add(ctx0, cur, inpFF);
        }
    }

    if (use_scratch) {
        gpt_eval_use_scratch(ctx0, &neox_scratch.first);
    }
    inpL = ggml_norm(ctx0, inpL, 1e-5f);
    inpL = ggml_add(ctx0, ggml_mul(ctx0, ggml_repeat(ctx0, model.ln_f_g, inpL), inpL),
                    ggml_repeat(ctx0, model.ln_f_b, inpL));
    // From here results go to the context's own pool, which keeps the logits out of the reused
    // scratch blocks.
    if (use_scratch) {
        gpt_eval_use_scratch(ctx0, nullptr);
    }

    struct ggml_tensor * logits = ggml_mul_mat(ctx0, model.lm_head, inpL);
    ggml_build_forward_expand(gf, logits);
    // On failure the context is freed here, as gpt_eval_end is not reached; embd_w is left as it
    // was.
    if (!quorvane_graph_compute_helper(gf, n_threads)) {
        fprintf(stderr, "%s: failed to allocate the graph's work buffer\n", func);
        ggml_free(ctx0);
        return false;
    }

    // The logits still lie in ctx0's memory, so the copy has to come before gpt_eval_end.
    gpt_eval_copy_logits(embd_w, (const float *) logits->data, n_vocab, N);

    gpt_eval_end(ctx0, mem_per_token, N);
    return true;
}
