// One evaluation of a current-generation GPT-2 model: the whole forward graph
// of the batch in a fresh context over the evaluator's block, the batch's keys
// and values copied into the model's memory by nodes of the same graph.

#include "gpt2-eval-block.h"
#include "gpt2-impl.h"
#include "graph-compute.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// The two buffers that take each layer's intermediate results when asked,
// sized at the evaluator's first call from that call's model; a failed
// allocation is not tried again.
struct gpt2_scratch_buffers {
    bool           started = false;
    gpt_eval_block first;
    gpt_eval_block second;
};

} // namespace

// Allocates both buffers on the first call and afterwards only reports whether both hold memory. A
// model with n_embd 4096 and n_ctx 16384 gets 1024 MiB and 512 MiB. If the first allocation fails,
// the second is not attempted.
static bool gpt2_scratch_start(gpt2_scratch_buffers & scratch, int32_t n_embd, int32_t n_ctx) {
    if (scratch.started) {
        return scratch.first.addr() != NULL && scratch.second.addr() != NULL;
    }
    scratch.started = true;
    const size_t MiB  = 1048576;
    const bool   wide = n_embd > 2400;
    size_t first_size = wide ? 512 * MiB : 256 * MiB;
    if (n_ctx > 8192) {
        first_size *= 2;
    }
    const size_t second_size = wide ? 512 * MiB : 256 * MiB;
    return scratch.first.replace(first_size) && scratch.second.replace(second_size);
}

// Checks the inputs, readies the static buffers, builds the graph for all N tokens, computes it
// and copies the logits out. Once ctx0 exists, every early return has to free it.
bool gpt2_eval(const gpt2_model & model, const int n_threads, const int n_past, const std::vector<int32_t> & embd_inp,
               std::vector<float> & embd_w, size_t & mem_per_token, bool use_scratch) {
    const gpt2_hparams & hp = model.hparams;
    // The later code relies on this test: n_head divides n_embd, the layer loop indexes layers up
    // to n_layer, and memory_k is read for its element size.
    const bool loaded = model.ctx != nullptr && (int32_t) model.layers.size() == hp.n_layer && hp.n_head > 0 &&
                        model.memory_k != nullptr;
    if (!gpt2_check_eval_inputs(__func__, loaded, hp.n_layer, 8192, hp.n_vocab, hp.n_ctx, n_past, embd_inp)) {
        return false;
    }

    // Both objects live across calls and are shared by every model evaluated here, so their sizes
    // reflect earlier calls too.
    static gpt2_eval_block       block;
    static gpt2_scratch_buffers scratch;

    const int N       = (int) embd_inp.size();
    const int n_embd  = hp.n_embd;
    const int n_layer = hp.n_layer;
    const int n_ctx   = hp.n_ctx;
    const int n_head  = hp.n_head;
    const int n_vocab = hp.n_vocab;
    const int d       = n_embd / n_head;

    // Has to be read before the reserve call, which sets started.
    const bool first_call = !block.started;
    if (!gpt2_eval_block_reserve(block, GPT_EVAL_GROW_CURRENT, mem_per_token, (size_t) N, __func__)) {
        return false;
    }
    // The first call tries the scratch buffers even when they are not asked for, but a failure
    // ends the evaluation only when use_scratch is set.
    if ((first_call || use_scratch) && !gpt2_scratch_start(scratch, n_embd, n_ctx) && use_scratch) {
        fprintf(stderr, "%s: the scratch buffers could not be allocated\n", __func__);
        return false;
    }

    struct ggml_context * ctx0 = gpt_eval_begin(__func__, block.size, block.mem.addr());
    if (ctx0 == nullptr) {
        return false;
    }
    // The node capacity must match the 8192 given to the input check above, which is what bounds
    // the layer count.
    struct ggml_cgraph * gf = ggml_new_graph_custom(ctx0, 8192, false);
    if (!gf) {
        fprintf(stderr, "%s: the graph does not fit the block\n", __func__);
        ggml_free(ctx0);
        return false;
    }

    // The token ids and positions are filled in now, as inputs of the graph; the operations below
    // only add nodes and run later in the compute call. With n_past 5 and three tokens the
    // positions are 5, 6 and 7.
    struct ggml_tensor * embd = ggml_new_tensor_1d(ctx0, GGML_TYPE_I32, N);
    memcpy(embd->data, embd_inp.data(), N * ggml_element_size(embd));
    struct ggml_tensor * position = ggml_new_tensor_1d(ctx0, GGML_TYPE_I32, N);
    for (int i = 0; i < N; ++i) {
        ((int32_t *) position->data)[i] = n_past + i;
    }

    struct ggml_tensor * inpL = ggml_add(ctx0, ggml_get_rows(ctx0, model.wte, embd), ggml_get_rows(ctx0, model.wpe, position));

    const size_t k_esize = ggml_element_size(model.memory_k);
    const size_t v_esize = ggml_element_size(model.memory_v);

    for (int il = 0; il < n_layer; ++il) {
        const gpt2_layer & layer = model.layers[il];
        struct ggml_tensor * cur;

        // The two buffers alternate so that each half of a layer reads its input from the one it
        // is not filling: inpL of the previous layer lies in the second, inpFF in the first. Using
        // one buffer for both halves would overwrite a residual still needed.
        if (use_scratch) {
            gpt_eval_use_scratch(ctx0, &scratch.first);
        }

        cur = ggml_norm(ctx0, inpL, 1e-5f);
        cur = ggml_add(ctx0, ggml_mul(ctx0, ggml_repeat(ctx0, layer.ln_1_g, cur), cur), ggml_repeat(ctx0, layer.ln_1_b, cur));

        cur = ggml_mul_mat(ctx0, layer.c_attn_attn_w, cur);
        cur = ggml_add(ctx0, ggml_repeat(ctx0, layer.c_attn_attn_b, cur), cur);

        {
            // Each output row holds query, key and value side by side, so the three views differ
            // only in their byte offset and keep the full row stride. With n_embd 768 they start
            // at bytes 0, 3072 and 6144 of a 9216-byte row.
            struct ggml_tensor * Qcur = ggml_view_2d(ctx0, cur, n_embd, N, cur->nb[1], 0 * sizeof(float) * n_embd);
            struct ggml_tensor * Kcur = ggml_view_2d(ctx0, cur, n_embd, N, cur->nb[1], 1 * sizeof(float) * n_embd);
            struct ggml_tensor * Vcur = ggml_view_2d(ctx0, cur, n_embd, N, cur->nb[1], 2 * sizeof(float) * n_embd);

            // this batch's keys and values go into the memory before anything reads it
            {
                // The memory is laid out by layer, then position, then embedding value, with n_ctx
                // positions per layer. For n_embd 768, n_ctx 1024, layer 2 and n_past 10 the
                // offset is 768 * 2058 = 1,580,544 elements. Since n_past + N stays within n_ctx,
                // a write cannot reach the next layer's part.
                const size_t at = (size_t) n_embd * ((size_t) il * n_ctx + n_past);
                struct ggml_tensor * k = ggml_view_1d(ctx0, model.memory_k, (int64_t) N * n_embd, k_esize * at);
                struct ggml_tensor * v = ggml_view_1d(ctx0, model.memory_v, (int64_t) N * n_embd, v_esize * at);
                // K and V below are views of the memory, not of these copies, so the graph has no
                // dependency between them. Expanding the copies first is what places them ahead of
                // the reads.
                ggml_build_forward_expand(gf, ggml_cpy(ctx0, Kcur, k));
                ggml_build_forward_expand(gf, ggml_cpy(ctx0, Vcur, v));
            }

            // Qcur is a strided view, so it is copied into a contiguous tensor split by heads; the
            // permute then gives [d, N, n_head].
            struct ggml_tensor * Q =
                ggml_permute(ctx0, ggml_cpy(ctx0, Qcur, ggml_new_tensor_3d(ctx0, GGML_TYPE_F32, d, n_head, N)), 0, 2, 1, 3);

            const size_t layer_at = (size_t) il * n_ctx * n_embd;
            // Covers the earlier positions and this batch together, giving [d, n_past + N, n_head]
            // to match Q.
            struct ggml_tensor * K = ggml_permute(
                ctx0,
                ggml_reshape_3d(ctx0, ggml_view_1d(ctx0, model.memory_k, (int64_t) (n_past + N) * n_embd, k_esize * layer_at),
                                d, n_head, n_past + N),
                0, 2, 1, 3);

            // The scores have shape [n_past + N, N, n_head] and are scaled by one over the root of
            // the head width, 0.125 for a width of 64. The mask hides later positions, so row i
            // sees columns 0 to n_past + i. The in-place steps reuse the storage of KQ, whose raw
            // values must not be read afterwards.
            struct ggml_tensor * KQ = ggml_mul_mat(ctx0, K, Q);
            struct ggml_tensor * KQ_scaled = ggml_scale_inplace(ctx0, KQ, 1.0f / sqrtf(float(n_embd) / n_head));
            struct ggml_tensor * KQ_masked = ggml_diag_mask_inf_inplace(ctx0, KQ_scaled, n_past);
            struct ggml_tensor * KQ_soft_max = ggml_soft_max_inplace(ctx0, KQ_masked);

            // The permute puts positions first, [n_past + N, d, n_head], so the product below sums
            // over positions. The copy is needed because ggml_mul_mat does not take a transposed
            // first operand.
            struct ggml_tensor * V_trans = ggml_cpy(
                ctx0,
                ggml_permute(ctx0,
                             ggml_reshape_3d(ctx0,
                                             ggml_view_1d(ctx0, model.memory_v, (int64_t) (n_past + N) * n_embd,
                                                          v_esize * layer_at),
                                             d, n_head, n_past + N),
                             1, 2, 0, 3),
                ggml_new_tensor_3d(ctx0, model.memory_v->type, n_past + N, d, n_head));

            struct ggml_tensor * KQV = ggml_mul_mat(ctx0, V_trans, KQ_soft_max);
            struct ggml_tensor * KQV_merged = ggml_permute(ctx0, KQV, 0, 2, 1, 3);
            // Joins the heads back into rows of n_embd values, which requires d * n_head to equal
            // n_embd exactly.
            cur = ggml_cpy(ctx0, KQV_merged, ggml_new_tensor_2d(ctx0, GGML_TYPE_F32, n_embd, N));
        }

        cur = ggml_mul_mat(ctx0, layer.c_attn_proj_w, cur);
        cur = ggml_add(ctx0, ggml_repeat(ctx0, layer.c_attn_proj_b, cur), cur);

        struct ggml_tensor * inpFF = ggml_add(ctx0, cur, inpL);

        if (use_scratch) {
            gpt_eval_use_scratch(ctx0, &scratch.second);
        }

        cur = ggml_norm(ctx0, inpFF, 1e-5f);
        cur = ggml_add(ctx0, ggml_mul(ctx0, ggml_repeat(ctx0, layer.ln_2_g, cur), cur), ggml_repeat(ctx0, layer.ln_2_b, cur));

        cur = ggml_mul_mat(ctx0, layer.c_mlp_fc_w, cur);
        cur = ggml_add(ctx0, ggml_repeat(ctx0, layer.c_mlp_fc_b, cur), cur);
        cur = ggml_gelu(ctx0, cur);

        cur = ggml_mul_mat(ctx0, layer.c_mlp_proj_w, cur);
        cur = ggml_add(ctx0, ggml_repeat(ctx0, layer.c_mlp_proj_b, cur), cur);

        inpL = ggml_add(ctx0, cur, inpFF);
    }

    // The last layer's output is in the second buffer, so the final norm writes to the first.
    // Scratch is then switched off, which places the logits in the context's own block.
    if (use_scratch) {
        gpt_eval_use_scratch(ctx0, &scratch.first);
    }
    inpL = ggml_norm(ctx0, inpL, 1e-5f);
    inpL = ggml_add(ctx0, ggml_mul(ctx0, ggml_repeat(ctx0, model.ln_f_g, inpL), inpL), ggml_repeat(ctx0, model.ln_f_b, inpL));
    if (use_scratch) {
        gpt_eval_use_scratch(ctx0, nullptr);
    }

    inpL = ggml_mul_mat(ctx0, model.lm_head, inpL);

    ggml_build_forward_expand(gf, inpL);
    if (!quorvane_graph_compute_helper(gf, n_threads)) {
        fprintf(stderr, "%s: the graph's work buffer cannot be allocated\n", __func__);
        ggml_free(ctx0);
        return false;
    }

    // The logits belong to ctx0, so they are copied before gpt_eval_end. That call also receives
    // mem_per_token, which the next reserve uses to size the block.
    gpt_eval_copy_logits(embd_w, (const float *) ggml_get_data(inpL), n_vocab, N);

    gpt_eval_end(ctx0, mem_per_token, N);
    return true;
}
