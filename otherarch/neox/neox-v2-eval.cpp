// GPT-NeoX evaluation on the second-generation library.

#include "neox-impl.h"

#include "gpt-eval-block.h"

#include <cmath>
#include <cstdio>
#include <cstring>

// The per-call pool: 256 MiB at the first call, then grown.
static gpt_eval_block neox_v2_pool;

// The graph record of the call in progress (too large for the stack).
static struct ggml_v2_cgraph neox_v2_graph;

// Only adds nodes to ctx0; nothing is computed until the caller runs the graph. The caller passes
// either the block input or the attention output with its residual, depending on par_res.
struct ggml_v2_tensor * gpt_neox_ff(const gpt_neox_layer_v2 & layer, struct ggml_v2_context * ctx0, struct ggml_v2_tensor * inp) {
    struct ggml_v2_tensor * cur = ggml_v2_norm(ctx0, inp);
    // Scale and bias are single vectors of n_embd values, so each is repeated over the N token
    // rows before the elementwise operations.
    cur = ggml_v2_add(ctx0, ggml_v2_mul(ctx0, ggml_v2_repeat(ctx0, layer.ln_2_g, cur), cur), ggml_v2_repeat(ctx0, layer.ln_2_b, cur));
    cur = ggml_v2_mul_mat(ctx0, layer.c_mlp_fc_w, cur);
    cur = ggml_v2_add(ctx0, ggml_v2_repeat(ctx0, layer.c_mlp_fc_b, cur), cur);
    cur = ggml_v2_gelu(ctx0, cur);
    cur = ggml_v2_mul_mat(ctx0, layer.c_mlp_proj_w, cur);
    cur = ggml_v2_add(ctx0, ggml_v2_repeat(ctx0, layer.c_mlp_proj_b, cur), cur);
    return cur;
}

bool gpt_neox_v2_eval(const gpt_neox_v2_model & model, const int n_threads, const int n_past,
                      const std::vector<int32_t> & embd_inp, std::vector<float> & embd_w, size_t & mem_per_token) {
    const char * func = "gpt_neox_v2_eval";
    const gpt_neox_hparams & hp = model.hparams;
    // A record whose load asked for a retry has a null ctx and is turned away here.
    if (model.ctx == nullptr || model.wte == nullptr) {
        fprintf(stderr, "%s: no model is loaded in this record\n", func);
        return false;
    }
    // The views into the key and value memory below are placed by n_past and N alone, so this
    // check must pass before any of them is built.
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
    // Width of one head: 4096 / 32 = 128 values, of which rope rotates the first n_rot.
    const int hd      = n_embd / n_head;

    // 2 m N + 64 MiB + 296 MiB, taken whenever the condition holds
    if (!neox_v2_pool.start(func, GPT_EVAL_GROW_SECOND) ||
        !neox_v2_pool.grow(func, GPT_EVAL_GROW_SECOND, mem_per_token, N, 360 * GPT_EVAL_MiB)) {
        return false;
    }

    struct ggml_v2_context * ctx0 = gpt_eval_begin_v2(func, neox_v2_pool.size(), neox_v2_pool.addr());
    if (ctx0 == nullptr) {
        return false;
    }
    // The record is static, so the previous call's nodes and counts must be cleared first;
    // n_threads is set afterwards or it would be wiped as well.
    memset(&neox_v2_graph, 0, sizeof(neox_v2_graph));
    struct ggml_v2_cgraph * gf = &neox_v2_graph;
    gf->n_threads = n_threads;

    struct ggml_v2_tensor * inpL = gpt_eval_token_rows_v2(ctx0, model.wte, embd_inp);

    const size_t es_k = ggml_v2_element_size(model.memory_k);
    const size_t es_v = ggml_v2_element_size(model.memory_v);

    for (int il = 0; il < n_layer; il++) {
        const gpt_neox_layer_v2 & layer = model.layers[il];

        struct ggml_v2_tensor * cur = ggml_v2_norm(ctx0, inpL);
        cur = ggml_v2_add(ctx0, ggml_v2_mul(ctx0, ggml_v2_repeat(ctx0, layer.ln_1_g, cur), cur),
                       ggml_v2_repeat(ctx0, layer.ln_1_b, cur));

        // One matrix yields query, key and value together, 3 * n_embd values per token.
        cur = ggml_v2_mul_mat(ctx0, layer.c_attn_attn_w, cur);
        cur = ggml_v2_add(ctx0, ggml_v2_repeat(ctx0, layer.c_attn_attn_b, cur), cur);

        // each head keeps its query, key and value side by side
        const size_t head_stride = cur->nb[1] / n_head;
        // With 32 heads of 128 floats the stride is 1536 bytes: the query starts at 0, the key at
        // 512 and the value at 1024. Each view skips over the other two, so ggml_v2_cont packs it
        // into its own tensor, which the in-place rotation and the later reshape rely on.
        struct ggml_v2_tensor * Qcur = ggml_v2_cont(ctx0, ggml_v2_view_3d(ctx0, cur, hd, n_head, N, head_stride, cur->nb[1], 0));
        struct ggml_v2_tensor * Kcur = ggml_v2_cont(
            ctx0, ggml_v2_view_3d(ctx0, cur, hd, n_head, N, head_stride, cur->nb[1], ggml_v2_element_size(cur) * hd));
        struct ggml_v2_tensor * Vcur = ggml_v2_cont(
            ctx0, ggml_v2_view_3d(ctx0, cur, hd, n_head, N, head_stride, cur->nb[1], ggml_v2_element_size(cur) * hd * 2));

        // Mode 2 selects the NeoX pairing of dimensions. Keys are rotated at their absolute
        // positions before being stored, so later calls reuse them as they are; values are not
        // rotated.
        Qcur = ggml_v2_rope_inplace(ctx0, Qcur, n_past, n_rot, 2);
        Kcur = ggml_v2_rope_inplace(ctx0, Kcur, n_past, n_rot, 2);

        // the batch's keys and values go into the memory first
        {
            // Keys are stored one position after another. For layer 2, n_ctx 4096 and n_past 10
            // the batch starts at position 2 * 4096 + 10 = 8202.
            struct ggml_v2_tensor * k = ggml_v2_view_1d(ctx0, model.memory_k, (int64_t) N * n_embd,
                                                  es_k * n_embd * ((size_t) il * n_ctx + n_past));
            // Values are stored transposed: each of the n_embd rows spans n_ctx positions, and the
            // batch fills N columns starting at n_past. Vcur is transposed below to match this
            // shape.
            struct ggml_v2_tensor * v = ggml_v2_view_2d(ctx0, model.memory_v, N, n_embd, es_v * n_ctx,
                                                  (size_t) il * n_ctx * es_v * n_embd + n_past * es_v);
            Vcur = ggml_v2_transpose(ctx0, ggml_v2_reshape_2d(ctx0, Vcur, n_embd, N));
            // The copies are put into the graph at once because K and V below view the memory
            // tensors directly and have no link to these nodes. Without this, attention could read
            // the memory before the batch is written.
            ggml_v2_build_forward_expand(gf, ggml_v2_cpy(ctx0, Kcur, k));
            ggml_v2_build_forward_expand(gf, ggml_v2_cpy(ctx0, Vcur, v));
        }

        // Attention covers the stored positions and the batch: n_past 10 and N 4 give 14.
        const int M = n_past + N;
        struct ggml_v2_tensor * Q = ggml_v2_permute(ctx0, Qcur, 0, 2, 1, 3);
        struct ggml_v2_tensor * K = ggml_v2_permute(
            ctx0,
            ggml_v2_reshape_3d(ctx0, ggml_v2_view_1d(ctx0, model.memory_k, (int64_t) M * n_embd, (size_t) il * n_ctx * es_k * n_embd),
                            hd, n_head, M),
            0, 2, 1, 3);
        struct ggml_v2_tensor * KQ = ggml_v2_mul_mat(ctx0, K, Q);
        // Divides by the square root of the head width; for 128 the factor is about 0.088.
        KQ = ggml_v2_scale_inplace(ctx0, KQ, ggml_v2_new_f32(ctx0, 1.0f / sqrtf(float(n_embd) / n_head)));
        // Must come before the soft max, which turns the minus infinities into zero weights. With
        // n_past 10 and N 4 the first new token cannot see positions 11 to 13, while the last sees
        // all 14.
        KQ = ggml_v2_diag_mask_inf_inplace(ctx0, KQ, n_past);
        KQ = ggml_v2_soft_max_inplace(ctx0, KQ);

        // Thanks to the transposed storage this view already has positions as its first dimension,
        // as the product with KQ needs, so no copy is made.
        struct ggml_v2_tensor * V = ggml_v2_view_3d(ctx0, model.memory_v, M, hd, n_head, n_ctx * es_v, n_ctx * es_v * hd,
                                              (size_t) il * n_ctx * es_v * n_embd);
        struct ggml_v2_tensor * KQV = ggml_v2_mul_mat(ctx0, V, KQ);
        struct ggml_v2_tensor * KQV_merged = ggml_v2_permute(ctx0, KQV, 0, 2, 1, 3);
        // The copy joins the heads again: hd x n_head x N becomes n_embd x N.
        cur = ggml_v2_cpy(ctx0, KQV_merged, ggml_v2_new_tensor_2d(ctx0, GGML_V2_TYPE_F32, n_embd, N));

        cur = ggml_v2_mul_mat(ctx0, layer.c_attn_proj_w, cur);
        cur = ggml_v2_add(ctx0, ggml_v2_repeat(ctx0, layer.c_attn_proj_b, cur), cur);

        // In the parallel form the feed-forward reads inpL and both results are added to it once;
        // in the sequential form it reads the attention output plus inpL, and a second residual
        // follows.
        if (hp.par_res != 0) {
            struct ggml_v2_tensor * ff = gpt_neox_ff(layer, ctx0, inpL);
            inpL = ggml_v2_add(ctx0, ggml_v2_add(ctx0, ff, cur), inpL);
        } else {
            struct ggml_v2_tensor * inpFF = ggml_v2_add(ctx0, cur, inpL);
            cur  = gpt_neox_ff(layer, ctx0, inpFF);
            inpL = ggml_v2_add(ctx0, cur, inpFF);
        }
    }

    inpL = ggml_v2_norm(ctx0, inpL);
    inpL = ggml_v2_add(ctx0, ggml_v2_mul(ctx0, ggml_v2_repeat(ctx0, model.ln_f_g, inpL), inpL),
                    ggml_v2_repeat(ctx0, model.ln_f_b, inpL));

    struct ggml_v2_tensor * logits = ggml_v2_mul_mat(ctx0, model.lm_head, inpL);
    ggml_v2_build_forward_expand(gf, logits);
    ggml_v2_graph_compute(ctx0, gf);

    // Logits exist for all N positions, but just the last row is handed out. They are copied
    // before ctx0 is ended, as their data belongs to it.
    gpt_eval_copy_logits(embd_w, (const float *) logits->data, n_vocab, N);

    gpt_eval_end_v2(ctx0, mem_per_token, N);
    return true;
}
