// Context of the LLaMA v2 runtime: creation from a model file, the key/value
// cache, the evaluation pools, the accessors and the release.

#include "llama_v2-context.h"
#include "llama_v2-impl.h"

#include <cstdio>
#include <ctime>
#include <exception>
#include <new>

// Builds a context ready for evaluation from a model file and hands out its results and limits.
// Creation seeds the generator, loads the model, then sizes the cache, the logits and the
// evaluation buffers from the hyper-parameters and size class found in the loaded model; a
// vocabulary-only context stops after the load. The accessors expose what the load and later
// evaluations leave in the context. Both destructors free a tensor-library context in their body,
// while the member buffer under it still exists.
llama_v2_kv_cache::~llama_v2_kv_cache() {
    if (ctx) {
        ggml_v2_free(ctx);
    }
}

// Once the body has run, members go in reverse order of declaration, so both mlock members are
// destroyed before the mapping and the buffer.
llama_v2_model::~llama_v2_model() {
    if (ctx) {
        ggml_v2_free(ctx);
    }
}

// Puts both cache tensors into one buffer owned by the cache. A false return may leave the cache
// half built; the caller deletes the whole context, so nothing is undone here.
static bool kv_cache_init(const llama_v2_hparams & hparams, llama_v2_kv_cache & cache, enum ggml_v2_type wtype,
                          int n_ctx) {
    const int64_t n_embd     = hparams.n_embd;
    const int64_t n_layer    = hparams.n_layer;
    const int64_t n_mem      = n_layer * n_ctx;
    // With n_embd 4096, n_layer 32 and n_ctx 512 there are 16384 slots and 67108864 elements per
    // tensor; at 2 bytes each, keys and values together take 256 MB.
    const int64_t n_elements = n_embd * n_mem;

    if (n_ctx < 0) {
        fprintf(stderr, "%s: failed to allocate memory for kv cache\n", "kv_cache_init");
        return false;
    }
    try {
        // The extra 2 MB leave room for the library's own records, which share the pool with the
        // tensor data.
        cache.buf.resize(2u * n_elements * ggml_v2_type_size(wtype) + 2u * MB_2);
    } catch (const std::bad_alloc &) {
        fprintf(stderr, "%s: failed to allocate memory for kv cache\n", "kv_cache_init");
        return false;
    }

    struct ggml_v2_init_params params;
    params.mem_size   = cache.buf.size;
    params.mem_buffer = cache.buf.addr;
    params.no_alloc   = false;
    cache.ctx         = ggml_v2_init(params);
    if (!cache.ctx) {
        fprintf(stderr, "%s: failed to allocate memory for kv cache\n", "kv_cache_init");
        return false;
    }

    cache.k = ggml_v2_new_tensor_1d(cache.ctx, wtype, n_elements);
    cache.v = ggml_v2_new_tensor_1d(cache.ctx, wtype, n_elements);
    if (!cache.k || !cache.v) {
        fprintf(stderr, "%s: failed to allocate memory for kv cache\n", "kv_cache_init");
        return false;
    }
    ggml_v2_set_name(cache.k, "cache_k");
    ggml_v2_set_name(cache.v, "cache_v");
    return true;
}

struct llama_v2_context_params llama_v2_context_default_params(void) {
    struct llama_v2_context_params result;
    result.n_ctx                       = 512;
    result.n_gpu_layers                = 0;
    // A negative seed is replaced by the clock when the context is created.
    result.seed                        = -1;
    result.f16_kv                      = true;
    result.logits_all                  = false;
    result.vocab_only                  = false;
    result.use_mmap                    = true;
    result.use_mlock                   = false;
    result.embedding                   = false;
    result.progress_callback           = NULL;
    result.progress_callback_user_data = NULL;
    return result;
}

bool llama_v2_mmap_supported(void) {
    return true;
}

bool llama_v2_mlock_supported(void) {
    return true;
}

// One dot per percent on standard error; the dot that reaches 100 ends the line.
static void llama_v2_default_progress(float progress, void * ctx) {
    unsigned * cur_percentage_p = (unsigned *) ctx;
    // Truncates: progress 0.257 gives 25, so a counter standing at 22 yields three dots.
    const unsigned percentage   = (unsigned) (100 * progress);
    while (percentage > *cur_percentage_p) {
        *cur_percentage_p += 1;
        fprintf(stderr, ".");
        fflush(stderr);
        if (percentage >= 100) {
            fprintf(stderr, "\n");
        }
    }
}

static struct llama_v2_context * init_from_file(const char * path_model, struct llama_v2_context_params params) {
    ggml_v2_time_init();

    llama_v2_context * ctx = new llama_v2_context;

    if (params.seed < 0) {
        params.seed = (int32_t) time(NULL);
    }
    ctx->rng = std::mt19937(params.seed);

    // The default printer keeps its count here through a pointer, so this must outlive the load. A
    // caller's user data is replaced when it comes without a callback.
    unsigned cur_percentage = 0;
    if (params.progress_callback == NULL) {
        params.progress_callback_user_data = &cur_percentage;
        params.progress_callback           = llama_v2_default_progress;
    }

    ctx->logits_all = params.logits_all;

    const enum ggml_v2_type memory_type = params.f16_kv ? GGML_V2_TYPE_F16 : GGML_V2_TYPE_F32;

    try {
        llama_v2_model_load_internal(path_model, *ctx, params.n_ctx, params.n_gpu_layers, memory_type, params.use_mmap,
                                     params.use_mlock, params.vocab_only, params.progress_callback,
                                     params.progress_callback_user_data);
    } catch (const std::exception & err) {
        fprintf(stderr, "error loading model: %s\n", err.what());
        fprintf(stderr, "%s: failed to load model\n", "llama_v2_init_from_file");
        delete ctx;
        return NULL;
    }

    // The cache is not set up here, and evaluating such a context stops at the assertion on
    // kv_self.ctx.
    if (params.vocab_only) {
        return ctx;
    }

    if (!kv_cache_init(ctx->model.hparams, ctx->model.kv_self, memory_type, ctx->model.hparams.n_ctx)) {
        fprintf(stderr, "%s: kv_cache_init() failed for self-attention cache\n", "llama_v2_init_from_file");
        delete ctx;
        return NULL;
    }
    {
        const size_t memory_size = ggml_v2_nbytes(ctx->model.kv_self.k) + ggml_v2_nbytes(ctx->model.kv_self.v);
        fprintf(stderr, "%s: kv self size  = %7.2f MB\n", "llama_v2_init_from_file", memory_size / 1024.0 / 1024.0);
    }

    const llama_v2_hparams & hparams = ctx->model.hparams;
    // Reserving leaves the size at zero until an evaluation resizes the vector within this
    // capacity. For n_ctx 512 and n_vocab 32000, logits_all reserves 16384000 floats; the cast
    // widens the product before it is formed.
    if (params.logits_all) {
        ctx->logits.reserve((size_t) hparams.n_ctx * hparams.n_vocab);
    } else {
        ctx->logits.reserve(hparams.n_vocab);
    }
    // Resized rather than reserved, because the evaluation copies the final-norm vector only if
    // this one is not empty.
    if (params.embedding) {
        ctx->embedding.resize(hparams.n_embd);
    }

    // mapped anonymously: the pages commit only when an evaluation uses them
    ctx->buf_compute.resize(llama_v2_eval_size(ctx->model.type));
    ctx->buf_scratch[0].resize(llama_v2_scratch0_size(ctx->model.type));
    ctx->buf_scratch[1].resize(llama_v2_scratch1_size(ctx->model.type));

    return ctx;
}

struct llama_v2_context * llama_v2_init_from_file(const char * path_model, struct llama_v2_context_params params) {
    try {
        return init_from_file(path_model, params);
    } catch (const std::exception & err) {
        // a failed allocation after the model was read
        fprintf(stderr, "%s: failed to create the context: %s\n", "llama_v2_init_from_file", err.what());
        return NULL;
    }
}

void llama_v2_free(struct llama_v2_context * ctx) {
    // Deleting NULL does nothing, so a NULL context is accepted.
    delete ctx;
}

void llama_v2_set_rng_seed(struct llama_v2_context * ctx, int seed) {
    if (seed < 0) {
        seed = (int) time(NULL);
    }
    ctx->rng.seed(seed);
}

int llama_v2_get_kv_cache_token_count(const struct llama_v2_context * ctx) {
    return ctx->model.kv_self.n;
}

size_t llama_v2_get_state_size(const struct llama_v2_context * ctx) {
    // rng text, logits and embedding with their sizes, and the cache with its token count
    const size_t s_rng_size        = sizeof(size_t);
    const size_t s_rng             = 64 * 1024;
    const size_t s_logits_capacity = sizeof(size_t);
    const size_t s_logits_size     = sizeof(size_t);
    // Counts capacity, not size, so the space reserved at creation is included even before the
    // first evaluation.
    const size_t s_logits          = ctx->logits.capacity() * sizeof(float);
    const size_t s_embedding_size  = sizeof(size_t);
    const size_t s_embedding       = ctx->embedding.size() * sizeof(float);
    const size_t s_kv_size         = sizeof(size_t);
    const size_t s_kv_ntok         = sizeof(int);
    // The whole buffer counts, however few positions are filled.
    const size_t s_kv              = ctx->model.kv_self.buf.size;
    return s_rng_size + s_rng + s_logits_capacity + s_logits_size + s_logits + s_embedding_size + s_embedding +
           s_kv_size + s_kv_ntok + s_kv;
}

int llama_v2_n_vocab(const struct llama_v2_context * ctx) {
    return (int) ctx->vocab.id_to_token.size();
}

int llama_v2_n_ctx(const struct llama_v2_context * ctx) {
    return (int) ctx->model.hparams.n_ctx;
}

int llama_v2_n_embd(const struct llama_v2_context * ctx) {
    return (int) ctx->model.hparams.n_embd;
}

// Points into the context's own vector, so the next evaluation overwrites it and may move it. With
// logits_all it holds one row of n_vocab floats per token of the batch, otherwise just the last
// token's row.
float * llama_v2_get_logits(struct llama_v2_context * ctx) {
    return ctx->logits.data();
}

float * llama_v2_get_embeddings(struct llama_v2_context * ctx) {
    return ctx->embedding.data();
}

const char * llama_v2_token_to_str(const struct llama_v2_context * ctx, llama_v2_token token) {
    if (token < 0 || token >= llama_v2_n_vocab(ctx)) {
        return NULL;
    }
    // The text belongs to the vocabulary and lasts no longer than the context.
    return ctx->vocab.id_to_token[token].tok.c_str();
}

// This id and the two below are constants; the loaded vocabulary is not consulted.
llama_v2_token llama_v2_token_bos(void) {
    return 1;
}

llama_v2_token llama_v2_token_eos(void) {
    return 2;
}

llama_v2_token llama_v2_token_nl(void) {
    return 13;
}

const std::vector<std::pair<std::string, struct ggml_v2_tensor *>> & llama_v2_internal_get_tensor_map(
    struct llama_v2_context * ctx) {
    return ctx->model.tensors_by_name;
}
