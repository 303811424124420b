// State blobs and session files of the LLaMA v2 runtime.
//
// State blob (little-endian, no padding): generator text length (8 bytes) and
// a 65,536-byte field holding the text, zero-padded; logits capacity Q and
// count L (8 bytes each), room for Q floats of which the first L are the
// logits; embedding count E (8 bytes) and E floats; KV buffer size S (8
// bytes) and token count T (4 bytes); when S is not 0, the K block (per
// layer, per position, the n_embd keys) and the V block (per layer, per
// dimension, the T values) in the cache's element type.
//
// Session file: magic 0x6767736E, version 1, the model's 32-byte
// hyper-parameter block, the token count (4 bytes), the tokens, a state blob.
//
// A blob may come from a file, so every field is checked against the context
// before anything is copied, and a refusal leaves the context as it was.

#include "llama_v2-context.h"
#include "llama_v2-impl.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

static const uint32_t LLAMA_V2_SESSION_MAGIC   = 0x6767736Eu; // 'ggsn'
static const uint32_t LLAMA_V2_SESSION_VERSION = 1u;

static const size_t LLAMA_V2_RNG_FIELD = 64 * 1024;

static_assert(sizeof(llama_v2_hparams) == 8 * sizeof(uint32_t), "the hyper-parameter block is eight words");

// ---------------------------------------------------------------------------
// KV cache transfer

// Bytes of one of the two blocks of n_tokens positions.
static size_t kv_block_bytes(const llama_v2_context * ctx, int n_tokens) {
    const llama_v2_hparams & hparams = ctx->model.hparams;
    return ggml_v2_element_size(ctx->model.kv_self.k) * hparams.n_embd * (size_t) n_tokens * hparams.n_layer;
}

// Copies the first n_tokens positions of the cache into the packed blocks
// k_dense and v_dense (to_cache false), or the blocks into the cache (to_cache
// true): tensors over the blocks and strided views of the cache in a small
// pool that allocates nothing, and one graph of the two copies on one thread.
static void kv_transfer(llama_v2_context * lctx, int n_tokens, void * k_dense, void * v_dense, bool to_cache) {
    const llama_v2_hparams & hparams = lctx->model.hparams;
    llama_v2_kv_cache & kv           = lctx->model.kv_self;

    const int64_t n_embd  = hparams.n_embd;
    const int64_t n_layer = hparams.n_layer;
    const int64_t n_ctx   = hparams.n_ctx;
    const size_t elt      = ggml_v2_element_size(kv.k);

    struct ggml_v2_init_params params;
    params.mem_size   = 4096;
    params.mem_buffer = NULL;
    params.no_alloc   = true;
    struct ggml_v2_context * cpy_ctx = ggml_v2_init(params);
    if (cpy_ctx == NULL) {
        throw std::runtime_error("no tensor-library context is free for the state copy");
    }
    std::unique_ptr<ggml_v2_context, void (*)(ggml_v2_context *)> owner(cpy_ctx, ggml_v2_free);
    std::unique_ptr<ggml_v2_cgraph> gf(new ggml_v2_cgraph());
    gf->n_threads = 1;

    struct ggml_v2_tensor * kd  = ggml_v2_new_tensor_3d(cpy_ctx, kv.k->type, n_embd, n_tokens, n_layer);
    struct ggml_v2_tensor * vd  = ggml_v2_new_tensor_3d(cpy_ctx, kv.v->type, n_tokens, n_embd, n_layer);
    struct ggml_v2_tensor * k3d = ggml_v2_view_3d(cpy_ctx, kv.k, n_embd, n_tokens, n_layer, elt * n_embd,
                                                  elt * n_embd * n_ctx, 0);
    struct ggml_v2_tensor * v3d = ggml_v2_view_3d(cpy_ctx, kv.v, n_tokens, n_embd, n_layer, elt * n_ctx,
                                                  elt * n_ctx * n_embd, 0);
    if (!kd || !vd || !k3d || !v3d) {
        throw std::runtime_error("no room in the state copy context");
    }
    kd->data = k_dense;
    vd->data = v_dense;

    struct ggml_v2_tensor * k_cpy = to_cache ? ggml_v2_cpy(cpy_ctx, kd, k3d) : ggml_v2_cpy(cpy_ctx, k3d, kd);
    struct ggml_v2_tensor * v_cpy = to_cache ? ggml_v2_cpy(cpy_ctx, vd, v3d) : ggml_v2_cpy(cpy_ctx, v3d, vd);
    if (!k_cpy || !v_cpy) {
        throw std::runtime_error("no room in the state copy context");
    }
    ggml_v2_build_forward_expand(gf.get(), k_cpy);
    ggml_v2_build_forward_expand(gf.get(), v_cpy);
    if (!ggml_v2_graph_compute(cpy_ctx, gf.get())) {
        throw std::runtime_error("the state copy graph could not run");
    }
}

// ---------------------------------------------------------------------------
// Writing

static size_t llama_v2_copy_state_data_internal(struct llama_v2_context * ctx, uint8_t * dst) {
    uint8_t * out = dst;
    const auto put = [&out](const void * src, size_t size) {
        if (size > 0) {
            memcpy(out, src, size);
            out += size;
        }
    };

    {
        std::ostringstream rng_ss;
        rng_ss << ctx->rng;
        const std::string rng_str = rng_ss.str();
        LLAMA_V2_ASSERT(rng_str.size() <= LLAMA_V2_RNG_FIELD);

        const uint64_t rng_size = rng_str.size();
        put(&rng_size, sizeof(rng_size));
        memset(out, 0, LLAMA_V2_RNG_FIELD);
        memcpy(out, rng_str.data(), rng_str.size());
        out += LLAMA_V2_RNG_FIELD;
    }

    {
        const uint64_t logits_cap  = ctx->logits.capacity();
        const uint64_t logits_size = ctx->logits.size();
        put(&logits_cap, sizeof(logits_cap));
        put(&logits_size, sizeof(logits_size));
        put(ctx->logits.data(), logits_size * sizeof(float));
        // the rest of the room is left as it is
        out += (logits_cap - logits_size) * sizeof(float);
    }

    {
        const uint64_t embedding_size = ctx->embedding.size();
        put(&embedding_size, sizeof(embedding_size));
        put(ctx->embedding.data(), embedding_size * sizeof(float));
    }

    {
        const llama_v2_kv_cache & kv_self = ctx->model.kv_self;
        const uint64_t kv_size            = kv_self.buf.size;
        const int32_t kv_ntok             = kv_self.n;
        put(&kv_size, sizeof(kv_size));
        put(&kv_ntok, sizeof(kv_ntok));

        if (kv_size != 0 && kv_ntok > 0) {
            const size_t block = kv_block_bytes(ctx, kv_ntok);
            kv_transfer(ctx, kv_ntok, out, out + block, false);
            out += 2 * block;
        }
    }

    const size_t written  = out - dst;
    const size_t max_size = llama_v2_get_state_size(ctx);
    LLAMA_V2_ASSERT(written <= max_size);
    return written;
}

size_t llama_v2_copy_state_data(struct llama_v2_context * ctx, uint8_t * dst) {
    try {
        if (ctx == NULL || dst == NULL) {
            throw std::runtime_error("no context or no destination");
        }
        return llama_v2_copy_state_data_internal(ctx, dst);
    } catch (const std::exception & err) {
        fprintf(stderr, "%s: failed to copy the state: %s\n", "llama_v2_copy_state_data", err.what());
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Reading

// Checks the whole blob against the context, then installs it. Throws the
// failed condition, with nothing changed.
static size_t llama_v2_set_state_data_internal(struct llama_v2_context * ctx, const uint8_t * src) {
    const size_t max_size = llama_v2_get_state_size(ctx);
    const uint8_t * inp   = src;
    const auto get        = [&inp](void * dst, size_t size) {
        memcpy(dst, inp, size);
        inp += size;
    };

    uint64_t rng_size;
    get(&rng_size, sizeof(rng_size));
    if (rng_size > LLAMA_V2_RNG_FIELD) {
        throw std::runtime_error(format("generator text of %llu bytes, more than the %zu of its field",
                                        (unsigned long long) rng_size, LLAMA_V2_RNG_FIELD));
    }
    std::mt19937 rng;
    {
        std::istringstream rng_ss(std::string((const char *) inp, (size_t) rng_size));
        rng_ss >> rng;
        if (rng_ss.fail()) {
            throw std::runtime_error("the generator text does not parse (rng_ss.fail() == false)");
        }
    }
    inp += LLAMA_V2_RNG_FIELD;

    uint64_t logits_cap;
    uint64_t logits_size;
    get(&logits_cap, sizeof(logits_cap));
    get(&logits_size, sizeof(logits_size));
    if (logits_cap != ctx->logits.capacity()) {
        throw std::runtime_error(format("logits capacity %llu, the context's is %zu (ctx->logits.capacity() == logits_cap)",
                                        (unsigned long long) logits_cap, ctx->logits.capacity()));
    }
    if (logits_size > logits_cap) {
        throw std::runtime_error(format("%llu logits, more than their capacity %llu (logits_size <= logits_cap)",
                                        (unsigned long long) logits_size, (unsigned long long) logits_cap));
    }
    const uint8_t * logits_src = inp;
    inp += logits_cap * sizeof(float);

    uint64_t embedding_size;
    get(&embedding_size, sizeof(embedding_size));
    if (embedding_size != ctx->embedding.capacity()) {
        throw std::runtime_error(format("embedding of %llu values, the context's holds %zu "
                                        "(ctx->embedding.capacity() == embedding_size)",
                                        (unsigned long long) embedding_size, ctx->embedding.capacity()));
    }
    const uint8_t * embedding_src = inp;
    inp += embedding_size * sizeof(float);

    uint64_t kv_size;
    int32_t kv_ntok;
    get(&kv_size, sizeof(kv_size));
    get(&kv_ntok, sizeof(kv_ntok));
    if (kv_size != 0 && kv_size != ctx->model.kv_self.buf.size) {
        throw std::runtime_error(format("key/value buffer of %llu bytes, the context's has %zu (kv_self.buf.size == kv_size)",
                                        (unsigned long long) kv_size, ctx->model.kv_self.buf.size));
    }
    if (kv_ntok < 0 || (uint32_t) kv_ntok > ctx->model.hparams.n_ctx) {
        throw std::runtime_error(format("key/value token count %d outside 0 to the context length %u "
                                        "(0 <= kv_ntok <= n_ctx)",
                                        kv_ntok, ctx->model.hparams.n_ctx));
    }
    const bool has_blocks   = kv_size != 0 && kv_ntok > 0;
    const size_t block      = has_blocks ? kv_block_bytes(ctx, kv_ntok) : 0;
    const uint8_t * kv_src  = inp;
    inp += 2 * block;

    const size_t nread = inp - src;
    if (nread > max_size) {
        throw std::runtime_error(format("state of %zu bytes, more than the largest %zu (nread <= max_size)", nread,
                                        max_size));
    }

    // everything checked: install, the copy that can fail first
    if (has_blocks) {
        kv_transfer(ctx, kv_ntok, (void *) kv_src, (void *) (kv_src + block), true);
    }
    ctx->rng = rng;
    if (logits_size != 0) {
        ctx->logits.resize(logits_size); // within the capacity: no reallocation
        memcpy(ctx->logits.data(), logits_src, logits_size * sizeof(float));
    }
    ctx->embedding.resize(embedding_size);
    if (embedding_size != 0) {
        memcpy(ctx->embedding.data(), embedding_src, embedding_size * sizeof(float));
    }
    ctx->model.kv_self.n = kv_ntok;

    return nread;
}

size_t llama_v2_set_state_data(struct llama_v2_context * ctx, const uint8_t * src) {
    try {
        if (ctx == NULL || src == NULL) {
            throw std::runtime_error("no context or no source");
        }
        return llama_v2_set_state_data_internal(ctx, src);
    } catch (const std::exception & err) {
        fprintf(stderr, "%s: invalid state: %s\n", "llama_v2_set_state_data", err.what());
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Session files

static bool llama_v2_load_session_file_internal(struct llama_v2_context * ctx, const char * path_session,
                                                llama_v2_token * tokens_out, size_t n_token_capacity,
                                                size_t * n_token_count_out) {
    static const char * const fn = "llama_v2_load_session_file";

    llama_v2_file file(path_session, "rb");

    {
        const uint32_t magic   = file.read_word32();
        const uint32_t version = file.read_word32();
        if (magic != LLAMA_V2_SESSION_MAGIC || version != LLAMA_V2_SESSION_VERSION) {
            fprintf(stderr, "%s : unknown (magic, version) for session file: %08x, %08x\n", fn, magic, version);
            return false;
        }

        llama_v2_hparams session_hparams;
        file.read_raw(&session_hparams, sizeof(llama_v2_hparams));
        if (session_hparams != ctx->model.hparams) {
            fprintf(stderr, "%s : model hparams didn't match from session file!\n", fn);
            return false;
        }
    }

    {
        const uint32_t n_token_count = file.read_word32();
        if (n_token_count > n_token_capacity) {
            fprintf(stderr, "%s : token count in session file exceeded capacity! %u > %zu\n", fn, n_token_count,
                    n_token_capacity);
            return false;
        }
        file.read_raw(tokens_out, sizeof(llama_v2_token) * n_token_count);
        *n_token_count_out = n_token_count;
    }

    {
        const size_t n_state_size_cur = file.size - file.position();
        const size_t n_state_size_max = llama_v2_get_state_size(ctx);
        if (n_state_size_cur > n_state_size_max) {
            fprintf(stderr, "%s : the state size in session file is too big! max %zu, got %zu\n", fn,
                    n_state_size_max, n_state_size_cur);
            return false;
        }

        std::vector<uint8_t> state_data(n_state_size_max, 0);
        file.read_raw(state_data.data(), n_state_size_cur);
        if (llama_v2_set_state_data(ctx, state_data.data()) == 0) {
            fprintf(stderr, "%s : the state in the session file does not fit this context\n", fn);
            return false;
        }
    }
    return true;
}

bool llama_v2_load_session_file(struct llama_v2_context * ctx, const char * path_session, llama_v2_token * tokens_out,
                                size_t n_token_capacity, size_t * n_token_count_out) {
    try {
        if (ctx == NULL || path_session == NULL || n_token_count_out == NULL ||
            (tokens_out == NULL && n_token_capacity > 0)) {
            throw std::runtime_error("no context, path, token array or count");
        }
        return llama_v2_load_session_file_internal(ctx, path_session, tokens_out, n_token_capacity,
                                                   n_token_count_out);
    } catch (const std::exception & err) {
        fprintf(stderr, "%s: %s\n", "llama_v2_load_session_file", err.what());
    }
    return false;
}

static void llama_v2_save_session_file_internal(struct llama_v2_context * ctx, const char * path_session,
                                                const llama_v2_token * tokens, size_t n_token_count) {
    if (n_token_count > UINT32_MAX) {
        throw std::runtime_error(format("%zu tokens, more than a session file counts", n_token_count));
    }
    llama_v2_file file(path_session, "wb");

    file.write_word32(LLAMA_V2_SESSION_MAGIC);
    file.write_word32(LLAMA_V2_SESSION_VERSION);
    file.write_bytes(&ctx->model.hparams, sizeof(llama_v2_hparams));

    file.write_word32((uint32_t) n_token_count);
    file.write_bytes(tokens, sizeof(llama_v2_token) * n_token_count);

    std::vector<uint8_t> state_data(llama_v2_get_state_size(ctx), 0);
    const size_t n_state_size = llama_v2_copy_state_data_internal(ctx, state_data.data());
    file.write_bytes(state_data.data(), n_state_size);

    // a full disk may show only when the buffered bytes go out; until the
    // whole file is out, a session already at the path keeps its bytes
    file.commit();
}

bool llama_v2_save_session_file(struct llama_v2_context * ctx, const char * path_session,
                                const llama_v2_token * tokens, size_t n_token_count) {
    try {
        // no path is refused by the open, as the system's open refuses it
        // ("failed to open (null): Bad address")
        if (ctx == NULL || (tokens == NULL && n_token_count > 0)) {
            throw std::runtime_error("no context or tokens");
        }
        llama_v2_save_session_file_internal(ctx, path_session, tokens, n_token_count);
        return true;
    } catch (const std::exception & err) {
        fprintf(stderr, "%s: %s: %s\n", "llama_v2_save_session_file", llama_file_path_text(path_session), err.what());
    }
    return false;
}
