// Context creation and teardown, the derived settings, and the accessors.

#include "llama-context.h"

#include "llama-graph.h"
#include "llama-impl.h"
#include "llama-model.h"
#include "llama-offload.h"

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-impl.h"

#include <ctime>
#include <exception>

// Builds, describes and tears down an inference context. Creation starts from a set of options,
// turns them into settings with the model's trained values filling the gaps, then sets up the
// backend, the KV cache, the output buffers and a compute buffer, in that order, because the trial
// graph that sizes the compute buffer is built on the finished context. A failure at any of these
// steps passes the half-built context to llama_free and answers null. The accessors at the end
// read or change the stored settings and hand out pointers into the context's own buffers.
struct llama_context_params llama_context_default_params(void) {
    struct llama_context_params result;
    // This value asks for a seed taken from the clock when the context is created.
    result.seed              = 0xFFFFFFFFu;
    result.n_ctx             = 512;
    result.n_batch           = 512;
    result.n_threads         = GGML_DEFAULT_N_THREADS;
    result.n_threads_batch   = GGML_DEFAULT_N_THREADS;
    result.rope_scaling_type = LLAMA_ROPE_SCALING_UNSPECIFIED;
    // Zero here, as in rope_freq_scale and yarn_orig_ctx, means that the model's own value is
    // used.
    result.rope_freq_base    = 0.0f;
    result.rope_freq_scale   = 0.0f;
    // A negative factor leaves the choice to the RoPE scaling type: 1 for YaRN, 0 otherwise.
    result.yarn_ext_factor   = -1.0f;
    result.yarn_attn_factor  = 1.0f;
    result.yarn_beta_fast    = 32.0f;
    result.yarn_beta_slow    = 1.0f;
    result.yarn_orig_ctx     = 0;
    result.type_k            = GGML_TYPE_F16;
    result.type_v            = GGML_TYPE_F16;
    result.mul_mat_q         = true;
    result.logits_all        = false;
    result.embedding         = false;
    result.offload_kqv       = true;
    return result;
}

// Settings from the caller's options, falling back to the model's trained values.
llama_context_settings llama_context_derive_settings(const llama_hparams & hparams, const llama_context_params & params) {
    llama_context_settings cparams;
    cparams.n_batch          = params.n_batch;
    cparams.n_threads        = params.n_threads;
    cparams.n_threads_batch  = params.n_threads_batch;
    cparams.yarn_attn_factor = params.yarn_attn_factor;
    cparams.yarn_beta_fast   = params.yarn_beta_fast;
    cparams.yarn_beta_slow   = params.yarn_beta_slow;
    cparams.mul_mat_q        = params.mul_mat_q;
    cparams.offload_kqv      = params.offload_kqv;

    // Zero stands for "as trained": n_ctx 0 on a model trained with 4096 gives 4096, while 512
    // stays 512 whatever the model was trained with.
    cparams.n_ctx           = params.n_ctx           == 0    ? hparams.n_ctx_train           : params.n_ctx;
    cparams.rope_freq_base  = params.rope_freq_base  == 0.0f ? hparams.rope_freq_base_train  : params.rope_freq_base;
    cparams.rope_freq_scale = params.rope_freq_scale == 0.0f ? hparams.rope_freq_scale_train : params.rope_freq_scale;

    // The first nonzero value wins: the caller's, then the model's YaRN original context, then its
    // training context. With 0, 0 and 4096 the result is 4096.
    cparams.n_yarn_orig_ctx = params.yarn_orig_ctx    != 0 ? params.yarn_orig_ctx    :
                              hparams.n_yarn_orig_ctx != 0 ? hparams.n_yarn_orig_ctx :
                                                             hparams.n_ctx_train;

    // The resolved type is not kept in the settings; it only steers the two adjustments below.
    int rope_scaling_type = params.rope_scaling_type;
    if (rope_scaling_type == LLAMA_ROPE_SCALING_UNSPECIFIED) {
        rope_scaling_type = hparams.rope_scaling_type_train;
    }
    // This has to follow the choice of rope_freq_scale above, because it overrides even a scale
    // the caller gave: 0.5 with scaling type NONE ends as 1.0.
    if (rope_scaling_type == LLAMA_ROPE_SCALING_NONE) {
        cparams.rope_freq_scale = 1.0f;
    }

    // An explicit factor of zero or more passes through unchanged, whatever the scaling type.
    cparams.yarn_ext_factor = params.yarn_ext_factor;
    if (cparams.yarn_ext_factor < 0.0f) {
        cparams.yarn_ext_factor = rope_scaling_type == LLAMA_ROPE_SCALING_YARN ? 1.0f : 0.0f;
    }
    return cparams;
}

// Tensor and graph records of the largest decode graph (no tensor data).
static const size_t LLAMA_GRAPH_MAX_TENSORS = 8192;

// Answers a context the caller releases with llama_free, or null on a null model or a failed step.
// The model is borrowed, so it must stay alive as long as the context.
struct llama_context * llama_new_context_with_model(struct llama_model * model, struct llama_context_params params) {
    if (!model) {
        return nullptr;
    }

    llama_context * ctx = new llama_context();
    ctx->model      = model;
    // The model's start time is carried over so that the first decode can measure the load time
    // from there; until then the model's own load time stands.
    ctx->t_start_us = model->t_start_us;
    ctx->t_load_us  = model->t_load_us;

    const llama_hparams & hparams = model->hparams;
    ctx->cparams = llama_context_derive_settings(hparams, params);
    const llama_context_settings & cparams = ctx->cparams;

    // params is a copy, so the caller's seed keeps its value.
    if (params.seed == 0xFFFFFFFFu) {
        params.seed = (uint32_t) time(NULL);
    }

    LLAMA_LOG_INFO("%s: n_ctx      = %u\n", __func__, cparams.n_ctx);
    LLAMA_LOG_INFO("%s: freq_base  = %.1f\n", __func__, cparams.rope_freq_base);
    LLAMA_LOG_INFO("%s: freq_scale = %g\n", __func__, cparams.rope_freq_scale);

    ctx->rng        = std::mt19937(params.seed);
    ctx->logits_all = params.logits_all;

    // A cache type whose blocks straddle heads cannot hold one head per view:
    // refuse it here rather than abort the process.
    if (!ggml_type_is_valid(params.type_k) || !ggml_type_is_valid(params.type_v) ||
        hparams.n_embd_head_k % ggml_blck_size(params.type_k) != 0 ||
        hparams.n_embd_head_v % ggml_blck_size(params.type_v) != 0) {
        // The remainder decides: with blocks of 32 elements a head width of 48 leaves 16 over and
        // is refused, while 64 fits. Validity is tested first, since the block size is looked up
        // by type.
        LLAMA_LOG_ERROR("%s: KV cache types %d/%d do not fit a head width of %u/%u\n", __func__, (int) params.type_k,
                        (int) params.type_v, hparams.n_embd_head_k, hparams.n_embd_head_v);
        llama_free(ctx);
        return nullptr;
    }

    // A vocabulary-only context ends here with no backend, cache or compute buffer, so it can
    // serve the accessors but not a decode.
    if (hparams.vocab_only) {
        return ctx;
    }

    if (!llama_graph_check_model(*model)) {
        llama_free(ctx);
        return nullptr;
    }

    // The CPU backend is made only for weights that lie in host memory; in other cases the pointer
    // stays null and the next check ends the creation.
    if (!ctx->backend && model->buf && ggml_backend_buffer_is_host(model->buf)) {
        ctx->backend = ggml_backend_cpu_init();
        if (ctx->backend == nullptr) {
            LLAMA_LOG_ERROR("%s: failed to initialize CPU backend\n", __func__);
        }
    }
    if (ctx->backend == nullptr) {
        LLAMA_LOG_ERROR("%s: failed to initialize a backend\n", __func__);
        llama_free(ctx);
        return nullptr;
    }

    if (!llama_kv_cache_init(ctx->kv_self, *model, params.type_k, params.type_v, cparams.n_ctx, model->n_gpu_layers,
                             cparams.offload_kqv)) {
        LLAMA_LOG_ERROR("%s: llama_kv_cache_init() failed for self-attention cache\n", __func__);
        llama_free(ctx);
        return nullptr;
    }

    {
        // These sums are only for the log line; they count the bytes of the tensors the cache
        // created for each layer.
        size_t memory_size_k = 0;
        size_t memory_size_v = 0;
        for (struct ggml_tensor * k : ctx->kv_self.k_layers) memory_size_k += ggml_nbytes(k);
        for (struct ggml_tensor * v : ctx->kv_self.v_layers) memory_size_v += ggml_nbytes(v);
        LLAMA_LOG_INFO("%s: KV self size  = %7.2f MiB, K (%s): %7.2f MiB, V (%s): %7.2f MiB\n", __func__,
                       (float) (memory_size_k + memory_size_v) / (1024.0f * 1024.0f), ggml_type_name(params.type_k),
                       (float) memory_size_k / (1024.0f * 1024.0f), ggml_type_name(params.type_v),
                       (float) memory_size_v / (1024.0f * 1024.0f));
    }

    // With logits_all the buffer grows with the context length, and can be
    // more than the machine gives.
    const int32_t n_vocab = llama_n_vocab(model);
    try {
        // Only capacity is reserved here; decode sets the size. With 32000 vocabulary entries and
        // n_ctx 4096, logits_all needs 131072000 floats, which is 500 MiB, against 125 KiB for a
        // single row.
        ctx->logits.reserve(params.logits_all ? (size_t) n_vocab * cparams.n_ctx : (size_t) n_vocab);
        if (params.embedding) {
            // This one is resized and not just reserved, because decode takes a non-empty vector
            // as the sign that embeddings are wanted.
            ctx->embedding.resize(hparams.n_embd);
        }
    } catch (const std::exception &) {
        LLAMA_LOG_ERROR("%s: failed to allocate the output buffers\n", __func__);
        llama_free(ctx);
        return nullptr;
    }

    // Measure the worst case once (all cells attended, the cache rotation
    // included) so that no decode allocates tensor data.
    {
        // Room for the records of 8192 tensors and one graph; a builder that creates more tensors
        // needs a larger LLAMA_GRAPH_MAX_TENSORS.
        ctx->graph_meta_buf.resize(ggml_tensor_overhead() * LLAMA_GRAPH_MAX_TENSORS + ggml_graph_overhead());
        // A measuring allocator places tensors without real memory behind them and reports how
        // much a real buffer would need.
        ctx->graph_alloc = ggml_allocr_new_measure_from_backend(ctx->backend);

        // The largest batch one decode can hold, placed at the end of the context: n_ctx 2048 and
        // n_batch 512 give 512 tokens at positions 1536 to 2047.
        const uint32_t n_tokens = cparams.n_ctx < cparams.n_batch ? cparams.n_ctx : cparams.n_batch;
        llama_token token = llama_token_bos(model);
        llama_batch batch = llama_batch_get_one(&token, (int32_t) n_tokens, (llama_pos) (cparams.n_ctx - n_tokens), 0);

        struct ggml_cgraph * gf = llama_build_graph(*ctx, batch);
        if (gf == nullptr) {
            llama_free(ctx);
            return nullptr;
        }
        const size_t measured_size = ggml_allocr_alloc_graph(ctx->graph_alloc, gf);
        LLAMA_LOG_INFO("%s: compute buffer total size = %.2f MiB\n", __func__,
                       (ctx->graph_meta_buf.size() + measured_size) / 1024.0 / 1024.0);

        // The pointer is cleared at once because llama_free would otherwise release the allocator
        // a second time if the buffer allocation below fails.
        ggml_allocr_free(ctx->graph_alloc);
        ctx->graph_alloc = nullptr;

        ctx->compute_buf = ggml_backend_alloc_buffer(ctx->backend, measured_size);
        if (ctx->compute_buf == nullptr) {
            LLAMA_LOG_ERROR("%s: failed to allocate the compute buffer (%zu bytes)\n", __func__, measured_size);
            llama_free(ctx);
            return nullptr;
        }
        // From here on the allocator hands out places inside compute_buf, and each decode resets
        // and reuses it.
        ctx->graph_alloc = ggml_allocr_new_from_buffer(ctx->compute_buf);

        // The device scratch exists only with a CUDA device to hold it.
        if (model->n_gpu_layers > 0 && llama_offload_enabled()) {
            llama_offload_set_scratch_size(measured_size + 64);
            LLAMA_LOG_INFO("%s: VRAM scratch buffer: %.2f MiB\n", __func__, measured_size / 1024.0 / 1024.0);

            // The rest of this block only adds up tensors marked as wholly or partly on the GPU,
            // for the log.
            size_t model_vram = 0;
            for (const auto & it : model->tensors_by_name) {
                const struct ggml_tensor * t = it.second;
                if (t->backend == GGML_BACKEND_GPU || t->backend == GGML_BACKEND_GPU_SPLIT) {
                    model_vram += ggml_nbytes(t);
                }
            }
            size_t kv_vram = 0;
            for (struct ggml_tensor * t = ggml_get_first_tensor(ctx->kv_self.ctx); t;
                 t = ggml_get_next_tensor(ctx->kv_self.ctx, t)) {
                if (t->backend == GGML_BACKEND_GPU || t->backend == GGML_BACKEND_GPU_SPLIT) {
                    kv_vram += ggml_nbytes(t);
                }
            }
            const size_t ctx_vram = measured_size + kv_vram;
            LLAMA_LOG_INFO("%s: total VRAM used: %.2f MiB (model: %.2f MiB, context: %.2f MiB)\n", __func__,
                           (model_vram + ctx_vram) / 1024.0 / 1024.0, model_vram / 1024.0 / 1024.0,
                           ctx_vram / 1024.0 / 1024.0);
        }
    }

    return ctx;
}

// Accepts null. Creation also calls it on partly built contexts, so the members released here can
// still be null. The allocator goes before the buffer it places into, and the buffer before its
// backend.
void llama_free(struct llama_context * ctx) {
    if (ctx == nullptr) {
        return;
    }
    ggml_allocr_free(ctx->graph_alloc);
    ggml_backend_buffer_free(ctx->compute_buf);
    ggml_backend_free(ctx->backend);
    llama_kv_cache_free(ctx->kv_self);
    delete ctx;
}

const std::vector<std::pair<std::string, struct ggml_tensor *>> & llama_internal_get_tensor_map(struct llama_context * ctx) {
    return ctx->model->tensors_by_name;
}

const struct llama_model * llama_get_model(const struct llama_context * ctx) {
    return ctx->model;
}

// The derived length, which differs from the requested one when the caller passed 0.
uint32_t llama_n_ctx(const struct llama_context * ctx) {
    return ctx->cparams.n_ctx;
}

uint32_t llama_n_batch(const struct llama_context * ctx) {
    return ctx->cparams.n_batch;
}

// Takes effect at the next decode: n_threads serves batches below 32 tokens, n_threads_batch the
// larger ones.
void llama_set_n_threads(struct llama_context * ctx, uint32_t n_threads, uint32_t n_threads_batch) {
    ctx->cparams.n_threads       = n_threads;
    ctx->cparams.n_threads_batch = n_threads_batch;
}

// Rows of n_vocab floats. The next decode overwrites them and may move the storage, so the pointer
// should not be kept across decodes.
float * llama_get_logits(struct llama_context * ctx) {
    return ctx->logits.data();
}

// i must name a row the last decode kept: the entry's index in the batch with batch.logits or
// logits_all, otherwise only 0. The product is taken in size_t because row 70000 of a 32000-entry
// vocabulary starts beyond the 32-bit signed range.
float * llama_get_logits_ith(struct llama_context * ctx, int32_t i) {
    return ctx->logits.data() + (size_t) i * (size_t) llama_context_n_vocab(ctx);
}

// Holds n_embd floats if the context was created with embedding set; otherwise the vector is empty
// and there is nothing to read.
float * llama_get_embeddings(struct llama_context * ctx) {
    return ctx->embedding.data();
}
