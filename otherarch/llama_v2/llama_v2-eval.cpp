// Evaluation of a batch in the LLaMA v2 runtime: the LLaMA graph of the
// second-generation tensor library built in the context's compute pool with
// the layers' intermediate results alternating between the two scratch
// buffers, the batch's keys and values written into the cache (values
// transposed, one row of n_ctx positions per dimension), logits and the
// final-norm vector copied out.

#include "llama_v2-eval.h"
#include "llama_v2-impl.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>

static const char * const k_eval_fn = "llama_v2_eval";

// Names a tensor the library made; a tensor it could not make stays NULL.
static struct ggml_v2_tensor * named(struct ggml_v2_tensor * t, const char * name) {
    if (t) {
        ggml_v2_set_name(t, name);
    }
    return t;
}

// Tensors made from now on take their data from the start of scratch buffer
// i (-1: from the pool again).
static void use_scratch(llama_v2_context & lctx, struct ggml_v2_context * ctx, int i) {
    struct ggml_v2_scratch scratch = { 0, 0, NULL };
    if (i >= 0) {
        scratch.size = lctx.buf_scratch[i].size;
        scratch.data = lctx.buf_scratch[i].addr;
    }
    ggml_v2_set_scratch(ctx, scratch);
}

bool llama_v2_batch_fits(const llama_v2_context & lctx, const llama_v2_token * tokens, int n_tokens, int n_past,
                         int n_threads) {
    const int64_t n_ctx   = lctx.model.hparams.n_ctx;
    const int64_t n_vocab = lctx.model.hparams.n_vocab;
    if (n_tokens < 1 || tokens == NULL) {
        fprintf(stderr, "%s: no tokens to evaluate (n_tokens = %d)\n", k_eval_fn, n_tokens);
        return false;
    }
    if (n_past < 0 || (int64_t) n_past + n_tokens > n_ctx) {
        fprintf(stderr, "%s: %d tokens after position %d do not fit the context of %lld positions\n", k_eval_fn,
                n_tokens, n_past, (long long) n_ctx);
        return false;
    }
    for (int i = 0; i < n_tokens; i++) {
        if (tokens[i] < 0 || tokens[i] >= n_vocab) {
            fprintf(stderr, "%s: token %d (at %d) is not in the vocabulary of %lld tokens\n", k_eval_fn, tokens[i], i,
                    (long long) n_vocab);
            return false;
        }
    }
    if (n_threads < 1) {
        fprintf(stderr, "%s: n_threads = %d, at least one thread is needed\n", k_eval_fn, n_threads);
        return false;
    }
    return true;
}

// The graph record (about 100 KB) sits at the front of the compute buffer,
// the call's pool behind it, so that an evaluation needs neither the heap nor
// the caller's stack for it.
static size_t graph_bytes() {
    return (sizeof(struct ggml_v2_cgraph) + 63) / 64 * 64;
}

bool llama_v2_eval_internal(llama_v2_context & lctx, const llama_v2_token * tokens, int n_tokens, int n_past,
                            int n_threads) {
    const int64_t t_start_us = ggml_v2_time_us();

    const llama_v2_model &   model   = lctx.model;
    const llama_v2_hparams & hparams = model.hparams;
    const llama_v2_kv_cache & kv_self = model.kv_self;

    LLAMA_V2_ASSERT(!!kv_self.ctx);

    if (!llama_v2_batch_fits(lctx, tokens, n_tokens, n_past, n_threads)) {
        return false;
    }

    const int N = n_tokens;

    const int64_t n_embd   = hparams.n_embd;
    const int64_t n_layer  = hparams.n_layer;
    const int64_t n_ctx    = hparams.n_ctx;
    const int64_t n_head   = hparams.n_head;
    const int64_t n_vocab  = hparams.n_vocab;
    const int64_t head_dim = n_embd / n_head;

    llama_v2_host_buffer & buf_compute = lctx.buf_compute;
    if (buf_compute.size <= graph_bytes()) {
        fprintf(stderr, "%s: the compute buffer of %zu bytes holds no graph\n", k_eval_fn, buf_compute.size);
        return false;
    }
    struct ggml_v2_cgraph * gf = (struct ggml_v2_cgraph *) buf_compute.addr;
    memset(gf, 0, sizeof(*gf));

    struct ggml_v2_init_params params;
    params.mem_size   = buf_compute.size - graph_bytes();
    params.mem_buffer = buf_compute.addr + graph_bytes();
    params.no_alloc   = false;
    struct ggml_v2_context * ctx0 = ggml_v2_init(params);
    if (!ctx0) {
        fprintf(stderr, "%s: no tensor-library context is free for the evaluation\n", k_eval_fn);
        return false;
    }

    // a BLAS build without a GPU computes the products of large batches in
    // the BLAS library, which brings its own threads
    gf->n_threads = N >= 32 && ggml_v2_cpu_has_blas() && !ggml_v2_cpu_has_gpublas() ? 1 : n_threads;

    // every cache write must exist, or the attention would read stale positions
    bool cache_writes = true;

    struct ggml_v2_tensor * embd = named(ggml_v2_new_tensor_1d(ctx0, GGML_V2_TYPE_I32, N), "embd");
    if (embd) {
        memcpy(embd->data, tokens, (size_t) N * ggml_v2_element_size(embd));
    }

    struct ggml_v2_tensor * inpL = ggml_v2_get_rows(ctx0, model.tok_embeddings, embd);

    const size_t k_es = ggml_v2_element_size(kv_self.k);
    const size_t v_es = ggml_v2_element_size(kv_self.v);

    for (int64_t il = 0; il < n_layer; ++il) {
        const llama_v2_layer & layer = model.layers[il];

        struct ggml_v2_tensor * inpSA = inpL;
        struct ggml_v2_tensor * cur;

        use_scratch(lctx, ctx0, 0);

        // norm
        cur = ggml_v2_rms_norm(ctx0, inpL);
        cur = ggml_v2_mul(ctx0, ggml_v2_repeat(ctx0, layer.attention_norm, cur), cur);

        // self-attention
        {
            // rotary mode 0: adjacent pairs of each head, position n_past + t
            struct ggml_v2_tensor * Qcur = named(
                ggml_v2_rope_inplace(ctx0,
                                     ggml_v2_reshape_3d(ctx0, ggml_v2_mul_mat(ctx0, layer.wq, cur), head_dim, n_head, N),
                                     n_past, (int) head_dim, 0),
                "Qcur");
            struct ggml_v2_tensor * Kcur = named(
                ggml_v2_rope_inplace(ctx0,
                                     ggml_v2_reshape_3d(ctx0, ggml_v2_mul_mat(ctx0, layer.wk, cur), head_dim, n_head, N),
                                     n_past, (int) head_dim, 0),
                "Kcur");

            // store key and value to memory
            {
                struct ggml_v2_tensor * Vcur =
                    ggml_v2_transpose(ctx0, ggml_v2_reshape_2d(ctx0, ggml_v2_mul_mat(ctx0, layer.wv, cur), n_embd, N));

                struct ggml_v2_tensor * k =
                    ggml_v2_view_1d(ctx0, kv_self.k, N * n_embd, k_es * n_embd * (il * n_ctx + n_past));
                struct ggml_v2_tensor * v = ggml_v2_view_2d(ctx0, kv_self.v, N, n_embd, n_ctx * v_es,
                                                            (il * n_ctx * n_embd + n_past) * v_es);

                struct ggml_v2_tensor * k_write = ggml_v2_cpy(ctx0, Kcur, k);
                struct ggml_v2_tensor * v_write = ggml_v2_cpy(ctx0, Vcur, v);
                cache_writes = cache_writes && k_write && v_write;

                // the writes come first: the views the attention reads do not depend on them
                ggml_v2_build_forward_expand(gf, k_write);
                ggml_v2_build_forward_expand(gf, v_write);
            }

            struct ggml_v2_tensor * Q = named(ggml_v2_permute(ctx0, Qcur, 0, 2, 1, 3), "Q");

            struct ggml_v2_tensor * K = named(
                ggml_v2_permute(ctx0,
                                ggml_v2_reshape_3d(ctx0,
                                                   ggml_v2_view_1d(ctx0, kv_self.k, (n_past + N) * n_embd,
                                                                   il * n_ctx * k_es * n_embd),
                                                   head_dim, n_head, n_past + N),
                                0, 2, 1, 3),
                "K");

            // K * Q
            struct ggml_v2_tensor * KQ = named(ggml_v2_mul_mat(ctx0, K, Q), "KQ");

            // KQ_scaled = KQ / sqrt(n_embd/n_head)
            struct ggml_v2_tensor * KQ_scale =
                named(ggml_v2_new_f32(ctx0, 1.0f / sqrtf(float(n_embd) / (float) n_head)), "1/sqrt(n_embd/n_head)");
            struct ggml_v2_tensor * KQ_scaled = named(ggml_v2_scale_inplace(ctx0, KQ, KQ_scale), "KQ_scaled");

            // KQ_masked = mask_past(KQ_scaled)
            struct ggml_v2_tensor * KQ_masked =
                named(ggml_v2_diag_mask_inf_inplace(ctx0, KQ_scaled, n_past), "KQ_masked");

            struct ggml_v2_tensor * KQ_soft_max = named(ggml_v2_soft_max_inplace(ctx0, KQ_masked), "KQ_soft_max");

            // the cached values of each head: one row of positions per dimension
            struct ggml_v2_tensor * V = named(ggml_v2_view_3d(ctx0, kv_self.v, n_past + N, head_dim, n_head,
                                                              n_ctx * v_es, n_ctx * v_es * head_dim,
                                                              il * n_ctx * v_es * n_embd),
                                              "V");

            struct ggml_v2_tensor * KQV = named(ggml_v2_mul_mat(ctx0, V, KQ_soft_max), "KQV");

            // KQV_merged = KQV.permute(0, 2, 1, 3)
            struct ggml_v2_tensor * KQV_merged = named(ggml_v2_permute(ctx0, KQV, 0, 2, 1, 3), "KQV_merged");

            // cur = KQV_merged.contiguous().view(n_embd, N)
            cur = named(ggml_v2_cpy(ctx0, KQV_merged, ggml_v2_new_tensor_2d(ctx0, GGML_V2_TYPE_F32, n_embd, N)),
                        "KQV_merged_contiguous");

            // projection (no bias)
            cur = ggml_v2_mul_mat(ctx0, layer.wo, cur);
        }

        use_scratch(lctx, ctx0, 1);

        struct ggml_v2_tensor * inpFF = ggml_v2_add(ctx0, cur, inpSA);

        // feed-forward network
        {
            cur = ggml_v2_rms_norm(ctx0, inpFF);
            cur = ggml_v2_mul(ctx0, ggml_v2_repeat(ctx0, layer.ffn_norm, cur), cur);

            struct ggml_v2_tensor * tmp = ggml_v2_mul_mat(ctx0, layer.w3, cur);

            cur = ggml_v2_mul_mat(ctx0, layer.w1, cur);
            cur = ggml_v2_silu(ctx0, cur);
            cur = ggml_v2_mul(ctx0, cur, tmp);
            cur = ggml_v2_mul_mat(ctx0, layer.w2, cur);
        }

        // input for next layer
        inpL = ggml_v2_add(ctx0, cur, inpFF);
    }

    use_scratch(lctx, ctx0, 0);

    // norm
    inpL = ggml_v2_rms_norm(ctx0, inpL);
    inpL = ggml_v2_mul(ctx0, ggml_v2_repeat(ctx0, model.norm, inpL), inpL);
    struct ggml_v2_tensor * embeddings = inpL;

    // lm_head
    struct ggml_v2_tensor * logits = ggml_v2_mul_mat(ctx0, model.output, inpL);

    use_scratch(lctx, ctx0, -1);

    // A tensor the pool or a scratch buffer had no room for is NULL, and so
    // is everything built on it: nothing has been computed or written yet.
    if (!logits || !cache_writes) {
        fprintf(stderr, "%s: the evaluation pools have no room for a batch of %d tokens after %d\n", k_eval_fn, N,
                n_past);
        ggml_v2_free(ctx0);
        return false;
    }

    ggml_v2_build_forward_expand(gf, logits);
    if (!ggml_v2_graph_compute(ctx0, gf)) {
        // no room for the work tensor: nothing was computed
        fprintf(stderr, "%s: the compute pool has no room for the work buffer\n", k_eval_fn);
        ggml_v2_free(ctx0);
        return false;
    }

    lctx.model.kv_self.n = n_past + N;

    try {
        std::vector<float> & logits_out = lctx.logits;
        if (lctx.logits_all) {
            logits_out.resize(n_vocab * N);
            memcpy(logits_out.data(), ggml_v2_get_data(logits), sizeof(float) * n_vocab * N);
        } else {
            // the last token's row only
            logits_out.resize(n_vocab);
            memcpy(logits_out.data(), (float *) ggml_v2_get_data(logits) + n_vocab * (N - 1), sizeof(float) * n_vocab);
        }

        if (!lctx.embedding.empty()) {
            std::vector<float> & embedding_out = lctx.embedding;
            embedding_out.resize(n_embd);
            memcpy(embedding_out.data(), (float *) ggml_v2_get_data(embeddings) + n_embd * (N - 1),
                   sizeof(float) * n_embd);
        }
    } catch (...) {
        ggml_v2_free(ctx0);
        throw;
    }

    ggml_v2_free(ctx0);

    // single tokens count as generation, batches as prompt processing
    if (N == 1) {
        lctx.t_eval_us += ggml_v2_time_us() - t_start_us;
        lctx.n_eval++;
    } else {
        lctx.t_p_eval_us += ggml_v2_time_us() - t_start_us;
        lctx.n_p_eval += N;
    }
    return true;
}

int llama_v2_eval(struct llama_v2_context * ctx, const llama_v2_token * tokens, int n_tokens, int n_past,
                  int n_threads) {
    bool ok = false;
    if (ctx == NULL) {
        fprintf(stderr, "%s: no context\n", k_eval_fn);
    } else {
        try {
            ok = llama_v2_eval_internal(*ctx, tokens, n_tokens, n_past, n_threads);
        } catch (const std::exception & err) {
            fprintf(stderr, "%s: %s\n", k_eval_fn, err.what());
        } catch (...) {
            fprintf(stderr, "%s: %s\n", k_eval_fn, "unknown error");
        }
    }
    if (!ok) {
        fprintf(stderr, "%s: failed to eval\n", k_eval_fn);
        return 1;
    }

    // the load time includes the first evaluation, which faults in the pages
    // a mapped file deferred
    if (!ctx->has_evaluated_once) {
        ctx->t_load_us          = ggml_v2_time_us() - ctx->t_start_us;
        ctx->has_evaluated_once = true;
    }
    return 0;
}
