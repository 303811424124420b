// Context, KV cache and the context API of the LLaMA v3 runtime.

#include "llama_v3-context.h"
#include "llama_v3-impl.h"

#include "ggml-cuda.h"

#include <ctime>
#include <exception>
#include <memory>

#define LLAMA_V3_MiB ((size_t) 1024 * 1024)

// The GPU layers a context places: none while the CUDA backend is off.
static int llama_v3_gpu_layers(int n_gpu_layers) {
    // A count of 0 fails both placement tests in kv_cache_init, so k and v stay in host memory.
    return ggml_cublas_loaded() ? n_gpu_layers : 0;
}

// ---------------------------------------------------------------------------
// KV cache

llama_v3_kv_cache::~llama_v3_kv_cache() {
    // The pool's memory belongs to buf, not to ctx, and buf is destroyed after this body. The
    // records of k and v are therefore still readable below, although their context is gone.
    if (ctx) {
        ggml_free(ctx);
    }
    ggml_cuda_free_data(k);
    ggml_cuda_free_data(v);
}

bool kv_cache_init(const llama_v3_hparams & hparams, llama_v3_kv_cache & cache, enum ggml_type wtype, int n_ctx,
                   int n_gpu_layers) {
    // Width of one position's keys (or values) in a layer. Groups of query heads share a key/value
    // head: with n_embd 4096, 32 heads and 8 key/value heads, 32 / 8 = 4 and the width is 4096 / 4
    // = 1024.
    const int64_t n_embd_gqa = hparams.n_embd / (hparams.n_head / hparams.n_head_kv);
    const int64_t n_layer    = hparams.n_layer;

    int64_t n_mem      = 0;
    int64_t n_elements = 0;
    // Bytes for k and v together plus 2 MiB for the tensor records. With 32 layers, 2048 positions
    // and width 4096 there are 65,536 x 4096 = 268,435,456 elements each; in F16 that is 1 GiB for
    // the pair.
    size_t  buf_size   = 0;
    // a header that was never checked against tensors (a vocabulary-only
    // model) can ask for more than any address space holds
    if (__builtin_mul_overflow(n_layer, (int64_t) (uint32_t) n_ctx, &n_mem) ||
        __builtin_mul_overflow(n_embd_gqa, n_mem, &n_elements) ||
        __builtin_mul_overflow((size_t) n_elements, 2 * ggml_type_size(wtype), &buf_size) ||
        __builtin_add_overflow(buf_size, 2u * LLAMA_V3_MiB, &buf_size)) {
        LLAMA_V3_LOG_ERROR("%s: failed to allocate memory for kv cache\n", "kv_cache_init");
        return false;
    }

    // pages are committed as the evaluations write them
    cache.buf.resize(buf_size);
    cache.n = 0;

    struct ggml_init_params params;
    params.mem_size   = cache.buf.size;
    params.mem_buffer = cache.buf.addr;
    params.no_alloc   = false;

    cache.ctx = ggml_init(params);
    if (!cache.ctx) {
        LLAMA_V3_LOG_ERROR("%s: failed to allocate memory for kv cache\n", "kv_cache_init");
        return false;
    }

    // Both are flat arrays. The layer, position and transposed layouts exist in the views that
    // llama_v3_eval_internal takes of them, so a change of layout has to be made in every view
    // there.
    cache.k = ggml_new_tensor_1d(cache.ctx, wtype, n_elements);
    cache.v = ggml_new_tensor_1d(cache.ctx, wtype, n_elements);
    ggml_set_name(cache.k, "cache_k");
    ggml_set_name(cache.v, "cache_v");

    // v moves one step before k: for 32 layers, 34 GPU layers place v and 35 place k as well. The
    // evaluation picks its offload functions for the value and the key side at the same steps.
    if (n_gpu_layers > n_layer + 1) {
        ggml_cuda_assign_buffers_no_scratch(cache.v);
    }
    if (n_gpu_layers > n_layer + 2) {
        ggml_cuda_assign_buffers_no_scratch(cache.k);
    }
    return true;
}

// ---------------------------------------------------------------------------
// Context record

llama_v3_context::~llama_v3_context() {
    // This runs before the members are destroyed, so the reference is dangling from here on and no
    // member's destructor may use the model.
    if (owns_model) {
        delete &model;
    }
}

const std::vector<std::pair<std::string, struct ggml_tensor *>> & llama_v3_internal_get_tensor_map(
    struct llama_v3_context * ctx) {
    return ctx->model.named_tensors;
}

// ---------------------------------------------------------------------------
// Construction and destruction

// Throws on allocation failures and on a model without size-table rows.
static llama_v3_context * llama_v3_new_context_internal(llama_v3_model * model,
                                                        const struct llama_v3_context_params & params) {
    // Frees the half-built context on a throw or an early return. owns_model is still false at
    // that point, so the caller's model survives.
    std::unique_ptr<llama_v3_context> ctx(new llama_v3_context(*model));

    uint32_t seed = params.seed;
    if (seed == LLAMA_V3_DEFAULT_SEED) {
        seed = (uint32_t) time(NULL);
    }
    ctx->rng = std::mt19937(seed);

    ctx->logits_all_rows = params.logits_all_rows;

    // Such a context has no cache and no evaluation buffers; kv_self.ctx stays NULL, which
    // llama_v3_eval_internal asserts against.
    if (params.vocab_load_only) {
        return ctx.release();
    }

    const enum ggml_type memory_type = params.kv_f16 ? GGML_TYPE_F16 : GGML_TYPE_F32;
    const llama_v3_hparams & hparams = ctx->model.hparams;

    // a model loaded for its vocabulary alone may carry any context length
    llama_v3_check_context_length((int) hparams.n_ctx);

    if (!kv_cache_init(hparams, ctx->kv_self, memory_type, (int) hparams.n_ctx,
                       llama_v3_gpu_layers(params.n_gpu_layers))) {
        LLAMA_V3_LOG_ERROR("%s: kv_cache_init() failed for self-attention cache\n", "llama_v3_new_context_with_model");
        return NULL;
    }

    {
        const size_t memory_size = ggml_nbytes(ctx->kv_self.k) + ggml_nbytes(ctx->kv_self.v);
        LLAMA_V3_LOG_INFO("%s: kv self size  = %7.2f MB\n", "llama_v3_new_context_with_model",
                          memory_size / 1024.0 / 1024.0);
    }

    // room only: the evaluation sizes the vector itself
    if (params.logits_all_rows) {
        // Full room up front keeps the vector from moving as batches vary, and
        // llama_v3_get_state_size counts this capacity. For 2048 positions and 32,000 tokens it is
        // 65,536,000 floats, 250 MiB.
        ctx->logits.reserve((size_t) hparams.n_ctx * hparams.n_vocab);
    } else {
        ctx->logits.reserve(hparams.n_vocab);
    }

    if (params.keep_embedding) {
        // A non-empty vector is also the flag by which the evaluation decides to copy the final
        // hidden state.
        ctx->embedding.resize(hparams.n_embd);
    }

    // never touched here, so their pages are committed as evaluations use them
    const size_t batch_mul = (size_t) get_blas_batch_mul3(params.n_batch);
    // Must grow with the same multiplier as the three buffers below, since llama_v3_batch_fits
    // relies on it to refuse batches they have no room for. A multiplier of 2 allows 1024 tokens.
    ctx->batch_capacity    = 512 * (int) batch_mul;
    ctx->compute_buf.resize(llama_v3_eval_size_table().at(model->type) * batch_mul + ggml_graph_overhead());
    ctx->scratch_bufs[0].resize(llama_v3_scratch0_size_table(hparams.n_ctx).at(model->type) * batch_mul);
    ctx->scratch_bufs[1].resize(llama_v3_scratch1_size_table().at(model->type) * batch_mul);

    return ctx.release();
}

struct llama_v3_context * llama_v3_new_context_with_model(struct llama_v3_model * model,
                                                          struct llama_v3_context_params params) {
    if (!model) {
        return NULL;
    }
    // No exception may cross the C interface. On NULL the model still belongs to the caller.
    try {
        return llama_v3_new_context_internal(model, params);
    } catch (const std::exception & err) {
        LLAMA_V3_LOG_ERROR("%s: failed to create the context: %s\n", "llama_v3_new_context_with_model", err.what());
    } catch (...) {
        LLAMA_V3_LOG_ERROR("%s: failed to create the context: %s\n", "llama_v3_new_context_with_model",
                           "unknown error");
    }
    return NULL;
}

struct llama_v3_context * llama_v3_init_from_file(const char * path_model, struct llama_v3_context_params params) {
    struct llama_v3_model * model = llama_v3_load_model_from_file(path_model, params);
    if (!model) {
        return NULL;
    }

    struct llama_v3_context * ctx = llama_v3_new_context_with_model(model, params);
    if (!ctx) {
        llama_v3_free_model(model);
        return NULL;
    }
    // Set only once the context exists; on the failure path above the model is freed exactly once,
    // by llama_v3_free_model.
    ctx->owns_model = true;
    return ctx;
}

void llama_v3_free(struct llama_v3_context * ctx) {
    delete ctx;
}

// ---------------------------------------------------------------------------
// Accessors

void llama_v3_set_rng_seed(struct llama_v3_context * ctx, int32_t seed) {
    uint32_t s = (uint32_t) seed;
    // Only -1 asks for the clock. Other negative seeds are used as their unsigned value, -2 as
    // 4,294,967,294.
    if (seed == -1) {
        s = (uint32_t) time(NULL);
    }
    ctx->rng.seed(s);
}

int llama_v3_get_kv_cache_token_count(const struct llama_v3_context * ctx) {
    // The end of the last evaluation, not the furthest position ever written: 8 tokens at position
    // 0 and then 1 token at position 3 give 4.
    return ctx->kv_self.n;
}

size_t llama_v3_get_state_size(const struct llama_v3_context * ctx) {
    // generator text (its length and 65,536 bytes), the logits' capacity and
    // count, the embedding's count, the cache's byte count and token count
    const size_t s_rng_size        = sizeof(size_t);
    const size_t s_rng             = 64 * 1024;
    const size_t s_logits_capacity = sizeof(size_t);
    const size_t s_logits_size     = sizeof(size_t);
    // Capacity rather than size, so the bound does not change with the number of rows the last
    // evaluation left.
    const size_t s_logits          = ctx->logits.capacity() * sizeof(float);
    const size_t s_embedding_size  = sizeof(size_t);
    const size_t s_embedding       = ctx->embedding.size() * sizeof(float);
    const size_t s_kv_size         = sizeof(size_t);
    const size_t s_kv_ntok         = sizeof(int);
    // The whole pool, including the tensor records and unfilled positions, which makes the result
    // an upper bound.
    const size_t s_kv              = ctx->kv_self.buf.size;

    return s_rng_size + s_rng + s_logits_capacity + s_logits_size + s_logits + s_embedding_size + s_embedding +
           s_kv_size + s_kv_ntok + s_kv;
}

int llama_v3_n_vocab(const struct llama_v3_context * ctx) {
    return (int) ctx->model.vocab.id_to_token.size();
}

int llama_v3_n_ctx(const struct llama_v3_context * ctx) {
    return (int) ctx->model.hparams.n_ctx;
}

int llama_v3_n_embd(const struct llama_v3_context * ctx) {
    return (int) ctx->model.hparams.n_embd;
}

float * llama_v3_get_logits(struct llama_v3_context * ctx) {
    // Row i starts at i * n_vocab when all rows are kept; otherwise the last token's row is the
    // only one.
    return ctx->logits.data();
}

float * llama_v3_get_embeddings(struct llama_v3_context * ctx) {
    // Without keep_embedding the vector is empty and the pointer must not be read through.
    return ctx->embedding.data();
}
