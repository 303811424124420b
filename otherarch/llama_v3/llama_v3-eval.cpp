// Evaluation of a batch in the LLaMA v3 runtime.

#include "llama_v3-eval.h"
#include "llama_v3-impl.h"

#include "ggml-cuda.h"

#include <cmath>
#include <cstring>
#include <exception>

// Stands in for the GPU placement function, so the graph code can call its offload hooks on every
// tensor without testing where the layer lives.
void llama_v3_nop(struct ggml_tensor * tensor) {
    (void) tensor;
}

// Selects scratch slot i (or none for -1) for the tensors created next, and
// keeps the high-water mark of the slot left.
static void llama_v3_use_scratch(llama_v3_context & lctx, struct ggml_context * ctx, int i) {
    // ggml_set_scratch answers the bytes used in the area being left, so the result belongs to the
    // slot in scratch_last, which may be updated only after the mark is taken. A slot restarts at
    // offset 0 whenever it is selected: what an earlier selection left there is overwritten once
    // the new tensors are computed.
    size_t last_size = 0;
    if (i == -1) {
        last_size = ggml_set_scratch(ctx, { 0, 0, NULL });
    } else {
        llama_v3_host_buffer & buf = lctx.scratch_bufs[i];
        last_size = ggml_set_scratch(ctx, { 0, buf.size, buf.addr });
    }
    if (lctx.scratch_last >= 0) {
        size_t & high = lctx.scratch_high_water[lctx.scratch_last];
        if (last_size > high) {
            high = last_size;
        }
    }
    lctx.scratch_last = i;
}

// The batch fits the cache and the buffers, and every token is in the vocabulary.
static bool llama_v3_batch_fits(const llama_v3_context & lctx, const llama_v3_token * tokens, int n_tokens,
                                int n_past) {
    const int64_t n_ctx = lctx.model.hparams.n_ctx;
    // The sum is formed in 64 bits so that a huge n_past cannot wrap. Filling the context exactly
    // is allowed: with 2048 positions and n_past 2040, 8 tokens fit and 9 do not.
    if ((int64_t) n_past + n_tokens > n_ctx || n_tokens > lctx.batch_capacity) {
        return false;
    }
    if (tokens) {
        const int64_t n_vocab = lctx.model.hparams.n_vocab;
        for (int i = 0; i < n_tokens; i++) {
            // A token id becomes a row index into the embedding matrix, so one outside the
            // vocabulary would read past its rows.
            if (tokens[i] < 0 || tokens[i] >= n_vocab) {
                return false;
            }
        }
    }
    return true;
}

bool llama_v3_eval_internal(llama_v3_context & lctx, const llama_v3_token * tokens, const float * embd,
                            int n_tokens, int n_past, int n_threads, const char * cgraph_fname) {
    LLAMA_V3_ASSERT((!tokens && embd) || (tokens && !embd));

    const int64_t t_start_us = ggml_time_us();

    const int N = n_tokens;

    const llama_v3_model &   model   = lctx.model;
    const llama_v3_hparams & hparams = model.hparams;

    llama_v3_kv_cache & kv_self = lctx.kv_self;

    LLAMA_V3_ASSERT(n_tokens > 0);
    LLAMA_V3_ASSERT(n_past >= 0);
    LLAMA_V3_ASSERT(n_threads > 0);
    // Fails for a context made with vocab_load_only, which never built a cache.
    LLAMA_V3_ASSERT(!!kv_self.ctx);

    const int64_t n_embd      = hparams.n_embd;
    const int64_t n_layer     = hparams.n_layer;
    const int64_t n_ctx       = hparams.n_ctx;
    const int64_t n_head      = hparams.n_head;
    const int64_t n_head_kv   = hparams.n_head_kv;
    const int64_t n_embd_head = n_embd / n_head;
    const int64_t n_vocab     = hparams.n_vocab;
    const int64_t n_embd_gqa  = n_embd / (n_head / n_head_kv);

    // The rotary embedding below turns all n_embd_head dimensions of a head, so the model's
    // rotation count has to agree.
    LLAMA_V3_ASSERT(n_embd_head == hparams.n_rot);

    // Refused before anything is written: the cache, its count and the logits stay as the previous
    // evaluation left them.
    if (!llama_v3_batch_fits(lctx, tokens, n_tokens, n_past)) {
        return false;
    }

    const float freq_base  = hparams.rope_freq_base;
    const float freq_scale = hparams.rope_freq_scale;
    const float eps        = hparams.rnorm_eps;

    const int n_gpu_layers = model.n_gpu_layers;

    auto & buf_compute = lctx.compute_buf;

    struct ggml_init_params params = {
        /*.mem_size   =*/ buf_compute.size,
        /*.mem_buffer =*/ buf_compute.addr,
        /*.no_alloc   =*/ false,
    };

    // Each evaluation builds its pool over the same buffer from the start, so tensors and graph of
    // the previous one are invalid from here on.
    struct ggml_context * ctx0 = ggml_init(params);
    if (!ctx0) {
        return false;
    }

    // Room for 8192 nodes and no gradients. The graph record lies in ctx0's pool, so it takes part
    // in the memory measured further down.
    struct ggml_cgraph * gf = ggml_new_graph_custom(ctx0, 8192, false);

    struct ggml_tensor * cur;
    struct ggml_tensor * inpL;

    if (tokens) {
        struct ggml_tensor * inp_tokens = ggml_new_tensor_1d(ctx0, GGML_TYPE_I32, N);
        memcpy(inp_tokens->data, tokens, N * ggml_element_size(inp_tokens));
        ggml_set_name(inp_tokens, "inp_tokens");

        // Yields one row of n_embd floats per token, the same shape the embd branch copies in. No
        // scratch slot is selected yet, so the first layer's input lies in the compute buffer.
        inpL = ggml_get_rows(ctx0, model.tok_embeddings, inp_tokens);
    } else {
        inpL = ggml_new_tensor_2d(ctx0, GGML_TYPE_F32, n_embd, N);
        memcpy(inpL->data, embd, N * n_embd * ggml_element_size(inpL));
    }

    // The last layers go to the GPU first: with 32 layers and 10 on the GPU, layers 22 to 31 are
    // offloaded. A count above n_layer makes this negative and offloads every layer.
    const int i_gpu_start = (int) n_layer - n_gpu_layers;

    // the output norm; then the value side and the key and query side of attention
    llama_v3_offload_func_t offload_func_nr = llama_v3_nop;
    llama_v3_offload_func_t offload_func_v  = llama_v3_nop;
    llama_v3_offload_func_t offload_func_kq = llama_v3_nop;
    // Counts beyond n_layer move further parts one at a time; for 32 layers, 33 adds the norm, 34
    // the value side and 35 the key and query side.
    if (n_gpu_layers > n_layer) {
        offload_func_nr = ggml_cuda_assign_buffers;
    }
    if (n_gpu_layers > n_layer + 1) {
        offload_func_v = ggml_cuda_assign_buffers;
    }
    if (n_gpu_layers > n_layer + 2) {
        offload_func_kq = ggml_cuda_assign_buffers;
    }

    // Keeps the attention scores from growing with the head size; a head of 128 dimensions gives
    // about 0.088.
    const float kq_scale = 1.0f / sqrtf((float) n_embd_head);

    for (int il = 0; il < n_layer; ++il) {
        ggml_format_name(inpL, "layer_inp_%d", il);

        llama_v3_offload_func_t offload_func = llama_v3_nop;
        if (il >= i_gpu_start) {
            offload_func = ggml_cuda_assign_buffers;
        }

        const llama_v3_layer & layer = model.layers[il];

        // Kept for the residual sum after attention, because cur is replaced on the way there.
        struct ggml_tensor * inpSA = inpL;

        // Attention works in slot 0 and feed-forward in slot 1. The layer's input, left in slot 1
        // by the layer before, thus survives until attention is done.
        llama_v3_use_scratch(lctx, ctx0, 0);

        // norm
        {
            cur = ggml_rms_norm(ctx0, inpL, eps);
            offload_func(cur);
            ggml_set_name(cur, "rms_norm_0");

            cur = ggml_mul(ctx0, cur, layer.attention_norm);
            offload_func(cur);
            ggml_set_name(cur, "attention_norm_0");
        }

        // self-attention
        {
            struct ggml_tensor * tmpk = ggml_mul_mat(ctx0, layer.wk, cur);
            offload_func_kq(tmpk);
            ggml_set_name(tmpk, "tmpk");

            struct ggml_tensor * tmpq = ggml_mul_mat(ctx0, layer.wq, cur);
            offload_func_kq(tmpq);
            ggml_set_name(tmpq, "tmpq");

            struct ggml_tensor * KQ_pos = ggml_new_tensor_1d(ctx0, GGML_TYPE_I32, N);
            ggml_set_name(KQ_pos, "KQ_pos");
            {
                // Absolute positions, written now rather than when the graph runs: n_past 10 and N
                // 3 give 10, 11, 12. The array lies in slot 0, which later layers reuse. It stays
                // intact because every layer creates the same tensors in the same order and so
                // puts it at the same offset with the same values. A tensor added ahead of it in
                // some layers only would break that.
                int32_t * data = (int32_t *) KQ_pos->data;
                for (int i = 0; i < N; ++i) {
                    data[i] = n_past + i;
                }
            }

            struct ggml_tensor * Kcur = ggml_rope_custom_inplace(
                ctx0, ggml_reshape_3d(ctx0, tmpk, n_embd_head, n_head_kv, N), KQ_pos, (int) n_embd_head, 0, 0, 0,
                freq_base, freq_scale, 0.0f, 1.0f, 32.0f, 1.0f);
            // Rotated in place over tmpk, whose unrotated values are not needed again. Keys are
            // split into n_head_kv heads, queries into n_head.
            offload_func_kq(Kcur);
            ggml_set_name(Kcur, "Kcur");

            struct ggml_tensor * Qcur = ggml_rope_custom_inplace(
                ctx0, ggml_reshape_3d(ctx0, tmpq, n_embd_head, n_head, N), KQ_pos, (int) n_embd_head, 0, 0, 0,
                freq_base, freq_scale, 0.0f, 1.0f, 32.0f, 1.0f);
            // Queries must take the same positions, base and scale as the keys, or their products
            // would no longer depend on the distance between tokens.
            offload_func_kq(Qcur);
            ggml_set_name(Qcur, "Qcur");

            // store key and value to memory
            {
                // compute the transposed [N, n_embd_gqa] V matrix
                struct ggml_tensor * tmpv = ggml_mul_mat(ctx0, layer.wv, cur);
                offload_func_v(tmpv);
                ggml_set_name(tmpv, "tmpv");

                struct ggml_tensor * Vcur = ggml_transpose(ctx0, ggml_reshape_2d(ctx0, tmpv, n_embd_gqa, N));
                offload_func_v(Vcur);
                ggml_set_name(Vcur, "Vcur");

                // The N new positions of this layer's keys, one contiguous run. Layer 2 of a
                // 2048-position context with n_past 10 and width 1024 starts at element (2 * 2048
                // + 10) * 1024 = 4,204,544.
                struct ggml_tensor * k = ggml_view_1d(ctx0, kv_self.k, N * n_embd_gqa,
                                                      (ggml_element_size(kv_self.k) * n_embd_gqa) *
                                                          (il * n_ctx + n_past));
                offload_func_kq(k);
                ggml_set_name(k, "k");

                // The value cache holds one row of n_ctx positions per dimension, so the new
                // values are a block of N columns starting at column n_past in each of n_embd_gqa
                // rows. Hence the row stride of n_ctx elements.
                struct ggml_tensor * v = ggml_view_2d(ctx0, kv_self.v, N, n_embd_gqa,
                                                      n_ctx * ggml_element_size(kv_self.v),
                                                      (il * n_ctx) * ggml_element_size(kv_self.v) * n_embd_gqa +
                                                          n_past * ggml_element_size(kv_self.v));
                offload_func_v(v);
                ggml_set_name(v, "v");

                // the rotated keys are what the cache keeps
                ggml_build_forward_expand(gf, ggml_cpy(ctx0, Kcur, k));
                // Both copies are put into the graph here, before K and V are built. Those are
                // plain views of the cache with no link to the copies, so this order is what makes
                // the new positions present when attention reads them.
                ggml_build_forward_expand(gf, ggml_cpy(ctx0, Vcur, v));
            }

            // Swaps the position and head dimensions, giving [n_embd_head, N, n_head], so that
            // each head is multiplied as a matrix of its own.
            struct ggml_tensor * Q = ggml_permute(ctx0, Qcur, 0, 2, 1, 3);
            offload_func_kq(Q);
            ggml_set_name(Q, "Q");

            // All positions from 0 to n_past + N - 1, the new ones included. The strides present
            // the stored rows already split by head and in the order Q was permuted to, so nothing
            // is copied.
            struct ggml_tensor * K = ggml_view_3d(ctx0, kv_self.k, n_embd_head, n_past + N, n_head_kv,
                                                  ggml_element_size(kv_self.k) * n_embd_gqa,
                                                  ggml_element_size(kv_self.k) * n_embd_head,
                                                  ggml_element_size(kv_self.k) * n_embd_gqa * n_ctx * il);
            offload_func_kq(K);
            ggml_set_name(K, "K");

            // K * Q
            struct ggml_tensor * KQ = ggml_mul_mat(ctx0, K, Q);
            // One score per key position, new token and query head: [n_past + N, N, n_head]. With
            // fewer key heads than query heads each key head serves several; 8 against 32 means 4
            // queries per key head.
            offload_func_kq(KQ);
            ggml_set_name(KQ, "KQ");

            // KQ_scaled = KQ / sqrt(n_embd_head)
            struct ggml_tensor * KQ_scaled = ggml_scale_inplace(ctx0, KQ, kq_scale);
            offload_func_kq(KQ_scaled);
            ggml_set_name(KQ_scaled, "KQ_scaled");

            // KQ_masked = mask_past(KQ_scaled)
            struct ggml_tensor * KQ_masked = ggml_diag_mask_inf_inplace(ctx0, KQ_scaled, n_past);
            // Sets the scores of later positions to minus infinity. With n_past 10 and N 3, the
            // first new token sees positions 0 to 10, the second 0 to 11 and the third 0 to 12.
            offload_func_kq(KQ_masked);
            ggml_set_name(KQ_masked, "KQ_masked");

            // Turns each token's scores into weights that sum to 1, the masked ones becoming 0.
            // Scaling, masking and this step all overwrite KQ's memory, so the raw scores cannot
            // be read afterwards.
            struct ggml_tensor * KQ_soft_max = ggml_soft_max_inplace(ctx0, KQ_masked);
            offload_func_v(KQ_soft_max);
            ggml_set_name(KQ_soft_max, "KQ_soft_max");

            // split the cached values into heads
            struct ggml_tensor * V = ggml_view_3d(ctx0, kv_self.v, n_past + N, n_embd_head, n_head_kv,
                                                  ggml_element_size(kv_self.v) * n_ctx,
                                                  ggml_element_size(kv_self.v) * n_ctx * n_embd_head,
                                                  ggml_element_size(kv_self.v) * n_ctx * n_embd_gqa * il);
            // Positions come first here because the cache stores values transposed; the product
            // with the weights can therefore sum over positions without a transposing copy.
            offload_func_v(V);
            ggml_set_name(V, "V");

            struct ggml_tensor * KQV = ggml_mul_mat(ctx0, V, KQ_soft_max);
            offload_func_v(KQV);
            ggml_set_name(KQV, "KQV");

            // KQV_merged = KQV.permute(0, 2, 1, 3)
            struct ggml_tensor * KQV_merged = ggml_permute(ctx0, KQV, 0, 2, 1, 3);
            offload_func_v(KQV_merged);
            ggml_set_name(KQV_merged, "KQV_merged");

            // cur = KQV_merged.contiguous().view(n_embd, N)
            cur = ggml_cpy(ctx0, KQV_merged, ggml_new_tensor_2d(ctx0, GGML_TYPE_F32, n_embd, N));
            // The copy is required: the permuted tensor is not contiguous, and laying it out
            // afresh joins the n_head pieces of n_embd_head floats into one row of n_embd per
            // token.
            offload_func_v(cur);
            ggml_set_name(cur, "KQV_merged_contiguous");

            // projection (no bias)
            cur = ggml_mul_mat(ctx0, layer.wo, cur);
            offload_func(cur);
            ggml_set_name(cur, "result_wo");
        }

        // The attention result in slot 0 stays valid through the sum below, since slot 0 is not
        // refilled before the next layer. The layer input lies at the end of slot 1, clear of the
        // start where the sum is placed.
        llama_v3_use_scratch(lctx, ctx0, 1);

        struct ggml_tensor * inpFF = ggml_add(ctx0, cur, inpSA);
        offload_func(inpFF);
        ggml_set_name(inpFF, "inpFF");

        // feed-forward network
        {
            // norm
            {
                cur = ggml_rms_norm(ctx0, inpFF, eps);
                offload_func(cur);
                ggml_set_name(cur, "rms_norm_1");

                cur = ggml_mul(ctx0, cur, layer.ffn_norm);
                offload_func(cur);
                ggml_set_name(cur, "ffn_norm");
            }

            // Both w3 and w1 take the normalised input, so this product must be built before cur
            // is reassigned.
            struct ggml_tensor * tmp = ggml_mul_mat(ctx0, layer.w3, cur);
            offload_func(tmp);
            ggml_set_name(tmp, "result_w3");

            cur = ggml_mul_mat(ctx0, layer.w1, cur);
            offload_func(cur);
            ggml_set_name(cur, "result_w1");

            // SILU activation
            cur = ggml_silu(ctx0, cur);
            offload_func(cur);
            ggml_set_name(cur, "silu");

            // The activated w1 branch gates the w3 branch element by element; w2 then projects the
            // product back to the model width.
            cur = ggml_mul(ctx0, cur, tmp);
            offload_func(cur);
            ggml_set_name(cur, "silu_x_result_w3");

            cur = ggml_mul_mat(ctx0, layer.w2, cur);
            offload_func(cur);
            ggml_set_name(cur, "result_w2");
        }

        // Second residual sum. It is the last tensor created in slot 1, which the next layer's use
        // of that slot relies on.
        cur = ggml_add(ctx0, cur, inpFF);
        offload_func(cur);
        ggml_set_name(cur, "inpFF_+_result_w2");

        // input for next layer
        inpL = cur;
    }

    // The last layer's output lies in slot 1, so the final steps use slot 0.
    llama_v3_use_scratch(lctx, ctx0, 0);

    // norm
    {
        cur = ggml_rms_norm(ctx0, inpL, eps);
        offload_func_nr(cur);
        ggml_set_name(cur, "rms_norm_2");

        // cur = cur * norm(broadcasted)
        cur = ggml_mul(ctx0, cur, model.norm);
        // This tensor and result_output get no offload call: their data is copied out with
        // ggml_get_data after the run.
        ggml_set_name(cur, "result_norm");
    }

    // lm_head
    cur = ggml_mul_mat(ctx0, model.output, cur);
    ggml_set_name(cur, "result_output");

    // Leaving slot 0 also records how much of it the final steps used.
    llama_v3_use_scratch(lctx, ctx0, -1);

    // run the computation
    ggml_build_forward_expand(gf, cur);

    // Measured once, from the first evaluation's batch, and before ggml_free since it reads ctx0.
    // Scratch memory is not part of it.
    if (lctx.bytes_per_token == 0) {
        lctx.bytes_per_token = ggml_used_mem(ctx0) / N;
    }

    // the graph and its tensors stay readable in the buffers until the next evaluation
    ggml_free(ctx0);

    // a BLAS build without a GPU computes the products of large batches in
    // the BLAS library, which brings its own threads
    if (N >= 32 && ggml_cpu_has_blas() && !ggml_cpu_has_gpublas()) {
        n_threads = 1;
    }

    // The output product was expanded last and its one computed input is the norm, so they are the
    // last two nodes. The name checks below catch a change to the graph's tail that would make the
    // copies read the wrong tensor.
    struct ggml_tensor * res        = gf->nodes[gf->n_nodes - 1];
    struct ggml_tensor * embeddings = gf->nodes[gf->n_nodes - 2];

    LLAMA_V3_ASSERT(strcmp(res->name, "result_output") == 0);
    LLAMA_V3_ASSERT(strcmp(embeddings->name, "result_norm") == 0);

    struct ggml_cplan plan = ggml_graph_plan(gf, n_threads);
    if (plan.work_size > 0) {
        // The pointer is taken after the resize, which may move the memory. The vector belongs to
        // the context, so later plans can reuse its capacity.
        lctx.work_data.resize(plan.work_size);
        plan.work_data = lctx.work_data.data();
    }
    ggml_graph_compute(gf, &plan);

    // update kv token count
    lctx.kv_self.n = n_past + N;

    if (cgraph_fname) {
        ggml_graph_export(gf, cgraph_fname);
    }

    // extract logits
    {
        auto & logits_out = lctx.logits;

        if (lctx.logits_all_rows) {
            logits_out.resize(n_vocab * N);
            memcpy(logits_out.data(), (float *) ggml_get_data(res), sizeof(float) * n_vocab * N);
        } else {
            // return result for just the last token
            logits_out.resize(n_vocab);
            // Skips the first N - 1 rows: for 8 tokens and a vocabulary of 32,000 the copy starts
            // at float 224,000.
            memcpy(logits_out.data(), (float *) ggml_get_data(res) + (n_vocab * (N - 1)), sizeof(float) * n_vocab);
        }
    }

    // extract embeddings
    if (!lctx.embedding.empty()) {
        // Taken from the normalised hidden state before the output matrix, again for the last
        // token of the batch.
        auto & embedding_out = lctx.embedding;

        embedding_out.resize(n_embd);
        memcpy(embedding_out.data(), (float *) ggml_get_data(embeddings) + (n_embd * (N - 1)),
               sizeof(float) * n_embd);
    }

    // measure the performance only for the single-token evals
    if (N == 1) {
        lctx.t_eval_us += ggml_time_us() - t_start_us;
        lctx.n_eval++;
    } else if (N > 1) {
        // Batches are counted by tokens and single-token runs by evaluations, so either time
        // divided by its count is a time per token. Graph building and the copies out are
        // included.
        lctx.t_p_eval_us += ggml_time_us() - t_start_us;
        lctx.n_p_eval += N;
    }

    return true;
}

// ---------------------------------------------------------------------------
// Exported entry points

// Runs one evaluation for the named entry point; 0, or 1 after its failure line.
// An export is no use of the model (is_use false): it leaves the load time alone.
static int llama_v3_eval_entry(const char * fn, struct llama_v3_context * ctx, const llama_v3_token * tokens,
                               const float * embd, int n_tokens, int n_past, int n_threads, const char * fname,
                               bool is_use) {
    bool ok = false;
    // Exceptions end here, since the callers are C entry points. A refused batch and a thrown
    // error give the same final line and the same result 1.
    try {
        ok = llama_v3_eval_internal(*ctx, tokens, embd, n_tokens, n_past, n_threads, fname);
    } catch (const std::exception & err) {
        LLAMA_V3_LOG_ERROR("%s: %s\n", fn, err.what());
    } catch (...) {
        LLAMA_V3_LOG_ERROR("%s: %s\n", fn, "unknown error");
    }
    if (!ok) {
        LLAMA_V3_LOG_ERROR("%s: failed to eval\n", fn);
        return 1;
    }

    // the load time includes the first evaluation, which faults in the
    // pages a mapped file deferred
    if (is_use && !ctx->evaluated_once) {
        // Replaces the time measured by the load with the span from the load's start to now; the
        // flag keeps later evaluations from stretching it.
        ctx->t_load_us      = ggml_time_us() - ctx->t_start_us;
        ctx->evaluated_once = true;
    }
    return 0;
}

int llama_v3_eval(struct llama_v3_context * ctx, const llama_v3_token * tokens, int n_tokens, int n_past,
                  int n_threads) {
    return llama_v3_eval_entry("llama_v3_eval", ctx, tokens, NULL, n_tokens, n_past, n_threads, NULL, true);
}

// embd holds n_tokens rows of n_embd floats, which take the place of the token embedding lookup.
int llama_v3_eval_embd(struct llama_v3_context * ctx, const float * embd, int n_tokens, int n_past, int n_threads) {
    return llama_v3_eval_entry("llama_v3_eval_embd", ctx, NULL, embd, n_tokens, n_past, n_threads, NULL, true);
}

// The graph is really computed before it is written, so the call overwrites the logits and
// position 511 of the cache and leaves the cache count at 512. A context shorter than 512
// positions fails the batch check, and nothing is exported.
int llama_v3_eval_export(struct llama_v3_context * ctx, const char * fname) {
    // one token at the last position of a 512-position context
    const llama_v3_token token = llama_v3_token_bos();
    return llama_v3_eval_entry("llama_v3_eval_export", ctx, &token, NULL, 1, 511, 1, fname, false);
}
