// One evaluation of a second-generation GPT-2 model, built and computed on the
// second-generation library in a fresh context over the evaluator's block.

#include "gpt2-eval-block.h"
#include "gpt2-impl.h"

#include <cmath>
#include <cstdio>
#include <cstring>

// Builds the graph for one batch in a context laid over a reused static block, computes it and
// hands back the last token's logits. Token and position rows are summed, then pass through the
// layers, where attention and feed-forward results are each added to their input. The batch's keys
// and values go into the model's memory at n_past, and attention reads that memory from position
// 0, so earlier positions must already have been evaluated. The block and the graph are shared by
// successive calls.
bool gpt2_v2_eval(const gpt2_v2_model & model, const int n_threads, const int n_past,
                  const std::vector<int32_t> & embd_inp, std::vector<float> & embd_w, size_t & mem_per_token,
                  FileFormat file_format) {
    (void) file_format;
    const gpt2_v2_hparams & hp = model.hparams;
    // The layer count is compared with the array because a load overwrites hparams before it
    // builds the layers. n_head is tested here because d below divides by it.
    const bool loaded = model.ctx != nullptr && (int32_t) model.layers.size() == hp.n_layer && hp.n_head > 0 &&
                        model.memory_k != nullptr;
    if (!gpt2_check_eval_inputs(__func__, loaded, hp.n_layer, GGML_V2_MAX_NODES, hp.n_vocab, hp.n_ctx, n_past, embd_inp)) {
        return false;
    }

    static gpt2_eval_block block;
    // about 100 KB: kept out of the stack, cleared at every call
    static struct ggml_v2_cgraph gf;

    const int N       = (int) embd_inp.size();
    const int n_embd  = hp.n_embd;
    const int n_layer = hp.n_layer;
    const int n_ctx   = hp.n_ctx;
    const int n_head  = hp.n_head;
    const int n_vocab = hp.n_vocab;
    const int d       = n_embd / n_head;

    if (!gpt2_eval_block_reserve(block, GPT_EVAL_GROW_SECOND, mem_per_token, (size_t) N, __func__)) {
        return false;
    }

    struct ggml_v2_context * ctx0 = gpt_eval_begin_v2(__func__, block.size, block.mem.addr());
    if (ctx0 == nullptr) {
        return false;
    }
    // The static graph still lists the previous call's nodes, which pointed into a context that
    // has since been replaced in the block.
    memset(&gf, 0, sizeof(gf));
    gf.n_threads = n_threads;

    struct ggml_v2_tensor * embd = ggml_v2_new_tensor_1d(ctx0, GGML_V2_TYPE_I32, N);
    memcpy(embd->data, embd_inp.data(), N * ggml_v2_element_size(embd));
    struct ggml_v2_tensor * position = ggml_v2_new_tensor_1d(ctx0, GGML_V2_TYPE_I32, N);
    // With n_past = 5 and N = 3 the rows taken from wpe are 5, 6 and 7.
    for (int i = 0; i < N; ++i) {
        ((int32_t *) position->data)[i] = n_past + i;
    }

    struct ggml_v2_tensor * inpL =
        ggml_v2_add(ctx0, ggml_v2_get_rows(ctx0, model.wte, embd), ggml_v2_get_rows(ctx0, model.wpe, position));

    const size_t k_esize = ggml_v2_element_size(model.memory_k);
    const size_t v_esize = ggml_v2_element_size(model.memory_v);

    for (int il = 0; il < n_layer; ++il) {
        const gpt2_layer_v2 & layer = model.layers[il];
        struct ggml_v2_tensor * cur;

        cur = ggml_v2_norm(ctx0, inpL);
        cur = ggml_v2_add(ctx0, ggml_v2_mul(ctx0, ggml_v2_repeat(ctx0, layer.ln_1_g, cur), cur),
                          ggml_v2_repeat(ctx0, layer.ln_1_b, cur));

        cur = ggml_v2_mul_mat(ctx0, layer.c_attn_attn_w, cur);
        cur = ggml_v2_add(ctx0, ggml_v2_repeat(ctx0, layer.c_attn_attn_b, cur), cur);

        {
            // The product holds query, key and value side by side in each row of 3 n_embd floats.
            // The views keep the full row stride and differ only in offset: for n_embd = 768 they
            // start at bytes 0, 3072 and 6144 of a 9216-byte row.
            struct ggml_v2_tensor * Qcur = ggml_v2_view_2d(ctx0, cur, n_embd, N, cur->nb[1], 0 * sizeof(float) * n_embd);
            struct ggml_v2_tensor * Kcur = ggml_v2_view_2d(ctx0, cur, n_embd, N, cur->nb[1], 1 * sizeof(float) * n_embd);
            struct ggml_v2_tensor * Vcur = ggml_v2_view_2d(ctx0, cur, n_embd, N, cur->nb[1], 2 * sizeof(float) * n_embd);

            {
                // An element index, turned into bytes by the element size below. Layer 2 at n_past
                // = 5, with n_ctx = 1024 and n_embd = 768, starts at 768 * (2 * 1024 + 5) =
                // 1576704. The size_t casts keep the product out of 32-bit arithmetic.
                const size_t at = (size_t) n_embd * ((size_t) il * n_ctx + n_past);
                struct ggml_v2_tensor * k = ggml_v2_view_1d(ctx0, model.memory_k, (int64_t) N * n_embd, k_esize * at);
                struct ggml_v2_tensor * v = ggml_v2_view_1d(ctx0, model.memory_v, (int64_t) N * n_embd, v_esize * at);
                // The copies must enter the graph here. K and V_trans below read the memory
                // through fresh views that have no link to these nodes, so otherwise the copies
                // would never be computed.
                ggml_v2_build_forward_expand(&gf, ggml_v2_cpy(ctx0, Kcur, k));
                ggml_v2_build_forward_expand(&gf, ggml_v2_cpy(ctx0, Vcur, v));
            }

            // The copy packs the strided view into [d, n_head, N]; the permutation then gives [d,
            // N, n_head], one matrix per head.
            struct ggml_v2_tensor * Q = ggml_v2_permute(
                ctx0, ggml_v2_cpy(ctx0, Qcur, ggml_v2_new_tensor_3d(ctx0, GGML_V2_TYPE_F32, d, n_head, N)), 0, 2, 1, 3);

            const size_t layer_at = (size_t) il * n_ctx * n_embd;
            // Starts at the layer's position 0 and spans n_past + N positions, so it covers the
            // keys just copied as well as the earlier ones.
            struct ggml_v2_tensor * K = ggml_v2_permute(
                ctx0,
                ggml_v2_reshape_3d(ctx0,
                                   ggml_v2_view_1d(ctx0, model.memory_k, (int64_t) (n_past + N) * n_embd,
                                                   k_esize * layer_at),
                                   d, n_head, n_past + N),
                0, 2, 1, 3);

            // Shape [n_past + N, N, n_head]: one row of scores per batch token.
            struct ggml_v2_tensor * KQ = ggml_v2_mul_mat(ctx0, K, Q);
            struct ggml_v2_tensor * KQ_scaled =
                ggml_v2_scale_inplace(ctx0, KQ, ggml_v2_new_f32(ctx0, 1.0f / sqrtf(float(n_embd) / n_head)));
            // Hides later positions: with n_past = 5, the batch's first token keeps columns 0 to
            // 5, and the minus infinity in the rest becomes zero weight in the soft max.
            struct ggml_v2_tensor * KQ_masked = ggml_v2_diag_mask_inf_inplace(ctx0, KQ_scaled, n_past);
            struct ggml_v2_tensor * KQ_soft_max = ggml_v2_soft_max_inplace(ctx0, KQ_masked);

            // Values are turned to [n_past + N, d, n_head] so that the product sums over
            // positions. The copy makes them contiguous, since the first operand of
            // ggml_v2_mul_mat may not be transposed.
            struct ggml_v2_tensor * V_trans = ggml_v2_cpy(
                ctx0,
                ggml_v2_permute(ctx0,
                                ggml_v2_reshape_3d(ctx0,
                                                   ggml_v2_view_1d(ctx0, model.memory_v, (int64_t) (n_past + N) * n_embd,
                                                                   v_esize * layer_at),
                                                   d, n_head, n_past + N),
                                1, 2, 0, 3),
                ggml_v2_new_tensor_3d(ctx0, model.memory_v->type, n_past + N, d, n_head));

            struct ggml_v2_tensor * KQV = ggml_v2_mul_mat(ctx0, V_trans, KQ_soft_max);
            // Brings the heads of each token back together, [d, n_head, N], so that the copy can
            // flatten them to [n_embd, N].
            struct ggml_v2_tensor * KQV_merged = ggml_v2_permute(ctx0, KQV, 0, 2, 1, 3);
            cur = ggml_v2_cpy(ctx0, KQV_merged, ggml_v2_new_tensor_2d(ctx0, GGML_V2_TYPE_F32, n_embd, N));
        }

        cur = ggml_v2_mul_mat(ctx0, layer.c_attn_proj_w, cur);
        cur = ggml_v2_add(ctx0, ggml_v2_repeat(ctx0, layer.c_attn_proj_b, cur), cur);

        struct ggml_v2_tensor * inpFF = ggml_v2_add(ctx0, cur, inpL);

        cur = ggml_v2_norm(ctx0, inpFF);
        cur = ggml_v2_add(ctx0, ggml_v2_mul(ctx0, ggml_v2_repeat(ctx0, layer.ln_2_g, cur), cur),
                          ggml_v2_repeat(ctx0, layer.ln_2_b, cur));

        cur = ggml_v2_mul_mat(ctx0, layer.c_mlp_fc_w, cur);
        cur = ggml_v2_add(ctx0, ggml_v2_repeat(ctx0, layer.c_mlp_fc_b, cur), cur);
        cur = ggml_v2_gelu(ctx0, cur);

        cur = ggml_v2_mul_mat(ctx0, layer.c_mlp_proj_w, cur);
        cur = ggml_v2_add(ctx0, ggml_v2_repeat(ctx0, layer.c_mlp_proj_b, cur), cur);

        inpL = ggml_v2_add(ctx0, cur, inpFF);
    }

    inpL = ggml_v2_norm(ctx0, inpL);
    inpL = ggml_v2_add(ctx0, ggml_v2_mul(ctx0, ggml_v2_repeat(ctx0, model.ln_f_g, inpL), inpL),
                       ggml_v2_repeat(ctx0, model.ln_f_b, inpL));

    inpL = ggml_v2_mul_mat(ctx0, model.lm_head, inpL);

    ggml_v2_build_forward_expand(&gf, inpL);
    // On failure gpt_eval_end_v2 is not reached, so the context is freed here.
    if (!ggml_v2_graph_compute(ctx0, &gf)) {
        fprintf(stderr, "%s: the graph's work tensor does not fit the block\n", __func__);
        ggml_v2_free(ctx0);
        return false;
    }

    // The logits lie in ctx0's block as N rows of n_vocab floats, so they are copied out before
    // the context is ended.
    gpt_eval_copy_logits(embd_w, (const float *) ggml_v2_get_data(inpL), n_vocab, N);

    gpt_eval_end_v2(ctx0, mem_per_token, N);
    return true;
}
