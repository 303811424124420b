// State copies and session files of the LLaMA v3 runtime.
//
// State image (little-endian): generator text length (8 bytes) and a
// 65,536-byte field holding the text, zero-padded; logits capacity Q and
// count L (8 bytes each), Q floats of which the first L are the logits;
// embedding count E (8 bytes) and E floats; KV buffer size S (8 bytes) and
// token count T (4 bytes); when S is not 0, the K block (per layer, per
// token, the n_embd_gqa keys) and the V block (per layer, per channel, the T
// values) in the cache's element type.
//
// Session file: magic 0x6767736E, version 1, the model's 52-byte
// hyper-parameter block, the token count (4 bytes), the tokens, a state image.
//
// An image may come from a file, so every field is checked against the
// context before anything is installed, and a refusal leaves the context as
// it was.

#include "llama_v3-state.h"
#include "llama_v3-context.h"
#include "llama_v3-impl.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

// Moves a context's changing state to and from a flat byte image. One writer,
// llama_v3_copy_state_data_internal, serves both memory and files through a sink's write method,
// so the two forms cannot drift apart. The reader walks the same fields in the same order, notes
// where the large blocks lie, and installs them only after its checks. kv_transfer does the cache
// copying in both directions. Session files put a header and the token list in front of an image,
// and their loader hands the rest to the same reader. Any change of field order must be made in
// writer and reader together.
#define LLAMA_V3_SESSION_MAGIC   0x6767736Eu // 'ggsn'
#define LLAMA_V3_SESSION_VERSION 1u

// A fixed field keeps the offsets after it independent of the generator's text. An mt19937 prints
// 624 numbers of up to ten digits, about 7 KB with the spaces, so it fits easily.
static const size_t LLAMA_V3_RNG_FIELD = 64 * 1024;

// ---------------------------------------------------------------------------
// Sinks

void llama_v3_data_buffer_context::write(const void * src, size_t size) {
    // An empty vector may give a null data pointer, which memcpy must not receive even for 0
    // bytes.
    if (size == 0) {
        return;
    }
    // The sink knows no length, so the destination must have room for the whole image before the
    // first write.
    memcpy(ptr, src, size);
    ptr += size;
    buf_size += size;
}

void llama_v3_data_file_context::write(const void * src, size_t size) {
    file->write_bytes(src, size);
    size_written += size;
}

// ---------------------------------------------------------------------------
// KV cache transfer

namespace {

// The K and V regions of the first n_tokens positions: dense tensors over
// caller memory and strided views of the cache, in a scratch context sized
// for them and one copy graph.
struct kv_transfer {
    // Owned by this object and freed in the destructor, which also covers the exceptions that run
    // throws. One object serves one run, since a second would overwrite the pointer.
    struct ggml_context * ctx = NULL;

    ~kv_transfer() {
        if (ctx) {
            ggml_free(ctx);
        }
    }

    // Copies the cache's regions into k_dense / v_dense (to_cache false) or
    // the dense blocks into the cache (to_cache true).
    void run(llama_v3_context * lctx, int n_tokens, void * k_dense, void * v_dense, bool to_cache) {
        const llama_v3_hparams & hparams = lctx->model.hparams;
        llama_v3_kv_cache &      kv      = lctx->kv_self;

        // The width of one position's keys or values, not the model's full width: 4096 with 32
        // heads and 8 key/value heads gives 4096 / (32 / 8) = 1024.
        const int64_t n_embd  = hparams.n_embd / (hparams.n_head / hparams.n_head_kv);
        const int64_t n_layer = hparams.n_layer;
        const int64_t n_ctx   = hparams.n_ctx;
        const size_t  elt     = ggml_element_size(kv.k);

        // two dense tensors, two views and the two copies' results
        const size_t n_tensors  = 6;
        // Room for four nodes: the two views and the two copies.
        const size_t graph_size = 4;
        struct ggml_init_params params;
        params.mem_size   = n_tensors * ggml_tensor_overhead() + ggml_graph_overhead_custom(graph_size, false);
        params.mem_buffer = NULL;
        // The context holds tensor descriptions only. The dense tensors get their memory from the
        // caller's pointers below, and the views use the cache's own.
        params.no_alloc   = true;
        ctx = ggml_init(params);
        if (!ctx) {
            throw std::runtime_error("failed to create the state copy context");
        }
        struct ggml_cgraph * gf = ggml_new_graph_custom(ctx, graph_size, false);

        struct ggml_tensor * kd = ggml_new_tensor_3d(ctx, kv.k->type, n_embd, n_tokens, n_layer);
        // Values are stored the other way round from keys, with the tokens as the innermost
        // dimension, so the first two sizes change places.
        struct ggml_tensor * vd = ggml_new_tensor_3d(ctx, kv.v->type, n_tokens, n_embd, n_layer);
        // The strides are those of the full cache, while the sizes cover n_tokens only. With a
        // width of 1024, 2-byte elements, a context of 2048 and 10 tokens, each layer gives its
        // first 20,480 bytes, and the next layer starts 4,194,304 bytes on.
        struct ggml_tensor * k3d = ggml_view_3d(ctx, kv.k, n_embd, n_tokens, n_layer, elt * n_embd,
                                                elt * n_embd * n_ctx, 0);
        // For values each channel owns a row of n_ctx elements. In the same example 20 bytes are
        // taken from every 4096, which is why a plain memcpy of the region would not do.
        struct ggml_tensor * v3d = ggml_view_3d(ctx, kv.v, n_tokens, n_embd, n_layer, elt * n_ctx,
                                                elt * n_ctx * n_embd, 0);
        if (!gf || !kd || !vd || !k3d || !v3d) {
            throw std::runtime_error("no room in the state copy context");
        }
        kd->data = k_dense;
        vd->data = v_dense;

        // ggml_cpy copies its first tensor into its second, so the order of arguments alone sets
        // the direction.
        if (to_cache) {
            ggml_build_forward_expand(gf, ggml_cpy(ctx, kd, k3d));
            ggml_build_forward_expand(gf, ggml_cpy(ctx, vd, v3d));
        } else {
            ggml_build_forward_expand(gf, ggml_cpy(ctx, k3d, kd));
            ggml_build_forward_expand(gf, ggml_cpy(ctx, v3d, vd));
        }

        struct ggml_cplan plan = ggml_graph_plan(gf, 1);
        if (plan.work_size > 0) {
            // The work buffer is borrowed from the context and only grows. The plan holds a bare
            // pointer into it, so the pointer is taken after the resize.
            if (lctx->work_data.size() < plan.work_size) {
                lctx->work_data.resize(plan.work_size);
            }
            plan.work_data = lctx->work_data.data();
        }
        if (ggml_graph_compute(gf, &plan) != 0) {
            throw std::runtime_error("the state copy graph failed");
        }
    }
};

// Bytes of one of the two blocks of n_tokens positions.
size_t kv_block_bytes(const llama_v3_context * ctx, int n_tokens) {
    const llama_v3_hparams & hparams = ctx->model.hparams;
    const size_t n_embd = hparams.n_embd / (hparams.n_head / hparams.n_head_kv);
    // The key tensor's element size stands for both blocks, so keys and values must have the same
    // element type. With 2-byte elements, width 1024, 10 tokens and 32 layers a block is 655,360
    // bytes.
    return ggml_element_size(ctx->kv_self.k) * n_embd * (size_t) n_tokens * hparams.n_layer;
}

} // namespace

// ---------------------------------------------------------------------------
// Writing

void llama_v3_copy_state_data_internal(struct llama_v3_context * ctx, llama_v3_data_context * data_ctx) {
    {
        // The standard library defines the generator's state only as text through operator<<, so
        // that text is what gets stored.
        std::ostringstream rng_ss;
        rng_ss << ctx->rng;
        const std::string rng_str  = rng_ss.str();
        const size_t      rng_size = rng_str.size();
        LLAMA_V3_ASSERT(rng_size <= LLAMA_V3_RNG_FIELD);

        // Zero-filled, so that the bytes after the text are the same on every save.
        std::vector<char> field(LLAMA_V3_RNG_FIELD, 0);
        memcpy(field.data(), rng_str.data(), rng_size);

        const uint64_t len = rng_size;
        data_ctx->write(&len, sizeof(len));
        data_ctx->write(field.data(), field.size());
    }

    {
        // The capacity is stored as well as the count because the reader steps by it and insists
        // on an equal one.
        const uint64_t logits_cap  = ctx->logits.capacity();
        const uint64_t logits_size = ctx->logits.size();
        data_ctx->write(&logits_cap, sizeof(logits_cap));
        data_ctx->write(&logits_size, sizeof(logits_size));
        data_ctx->write(ctx->logits.data(), logits_size * sizeof(float));
        // Fills the unused part of the capacity: with room for 64000 floats and 32000 in use,
        // 128,000 zero bytes follow.
        const std::vector<uint8_t> padding((logits_cap - logits_size) * sizeof(float), 0);
        data_ctx->write(padding.data(), padding.size());
    }

    {
        const uint64_t embedding_size = ctx->embedding.size();
        data_ctx->write(&embedding_size, sizeof(embedding_size));
        data_ctx->write(ctx->embedding.data(), embedding_size * sizeof(float));
    }

    {
        const llama_v3_kv_cache & kv_self = ctx->kv_self;
        // The size of the whole cache buffer, kept to recognise a matching context. It is not the
        // number of bytes that follow; that comes from the token count.
        const uint64_t kv_size = kv_self.buf.size;
        const int32_t  kv_ntok = llama_v3_get_kv_cache_token_count(ctx);
        data_ctx->write(&kv_size, sizeof(kv_size));
        data_ctx->write(&kv_ntok, sizeof(kv_ntok));

        // With no tokens in the cache the image ends after the two counts. The reader repeats this
        // condition, and the two must stay alike.
        if (kv_size != 0 && kv_ntok > 0) {
            const size_t block = kv_block_bytes(ctx, kv_ntok);
            std::vector<uint8_t> kout(block, 0);
            std::vector<uint8_t> vout(block, 0);
            // The temporary object frees its scratch context at the end of this statement; the
            // copied blocks stay in kout and vout.
            kv_transfer().run(ctx, kv_ntok, kout.data(), vout.data(), false);
            data_ctx->write(kout.data(), kout.size());
            data_ctx->write(vout.data(), vout.size());
        }
    }
}

// Returns the number of bytes written, or 0 after an exception, when dst may already be partly
// filled.
size_t llama_v3_copy_state_data(struct llama_v3_context * ctx, uint8_t * dst) {
    try {
        llama_v3_data_buffer_context data_ctx(dst);
        llama_v3_copy_state_data_internal(ctx, &data_ctx);
        return data_ctx.get_size_written();
    } catch (const std::exception & err) {
        LLAMA_V3_LOG_ERROR("%s: failed to copy the state: %s\n", "llama_v3_copy_state_data", err.what());
    } catch (...) {
        LLAMA_V3_LOG_ERROR("%s: failed to copy the state: %s\n", "llama_v3_copy_state_data", "unknown error");
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Reading

// Checks the whole image against the context, then installs it. Throws the
// reason of a refusal, with nothing changed.
static size_t llama_v3_set_state_data_internal(struct llama_v3_context * ctx, const uint8_t * src) {
    // The largest image this context can produce; the caller passes no length, so the amount
    // consumed is compared with it below.
    const size_t max_size = llama_v3_get_state_size(ctx);
    const uint8_t * inp = src;

    uint64_t rng_size;
    // Copied out rather than read through a cast pointer, since src need not be aligned for 8-byte
    // values.
    memcpy(&rng_size, inp, sizeof(rng_size));
    inp += sizeof(rng_size);
    if (rng_size > LLAMA_V3_RNG_FIELD) {
        throw std::runtime_error(format("generator text of %llu bytes, more than the %zu of its field",
                                        (unsigned long long) rng_size, LLAMA_V3_RNG_FIELD));
    }
    // Parsed into a local generator, so that a text that does not parse leaves ctx->rng alone.
    std::mt19937 rng;
    {
        std::istringstream rng_ss(std::string((const char *) inp, (size_t) rng_size));
        rng_ss >> rng;
        if (rng_ss.fail()) {
            throw std::runtime_error("the generator text does not parse (rng_ss.fail() == false)");
        }
    }
    // Steps over the whole field, not just the text in it.
    inp += LLAMA_V3_RNG_FIELD;

    uint64_t logits_cap;
    uint64_t logits_size;
    memcpy(&logits_cap, inp, sizeof(logits_cap));
    inp += sizeof(logits_cap);
    memcpy(&logits_size, inp, sizeof(logits_size));
    inp += sizeof(logits_size);
    // Equality matters twice: the capacity sets where the next field begins, and the resize during
    // installation then stays within existing storage and cannot fail for lack of memory.
    if (logits_cap != ctx->logits.capacity()) {
        throw std::runtime_error(format("logits capacity %llu, the context holds %zu (ctx->logits.capacity() == logits_cap)",
                                        (unsigned long long) logits_cap, ctx->logits.capacity()));
    }
    if (logits_size > logits_cap) {
        throw std::runtime_error(format("%llu logits, more than their capacity %llu", (unsigned long long) logits_size,
                                        (unsigned long long) logits_cap));
    }
    const uint8_t * logits_src = inp;
    inp += logits_cap * sizeof(float);

    uint64_t embedding_size;
    memcpy(&embedding_size, inp, sizeof(embedding_size));
    inp += sizeof(embedding_size);
    // The later copy writes into the existing vector without resizing it, so the counts must agree
    // exactly.
    if (embedding_size != ctx->embedding.size()) {
        throw std::runtime_error(format("embedding of %llu values, the context holds %zu "
                                        "(ctx->embedding.capacity() == embedding_size)",
                                        (unsigned long long) embedding_size, ctx->embedding.size()));
    }
    const uint8_t * embedding_src = inp;
    inp += embedding_size * sizeof(float);

    uint64_t kv_size;
    int32_t  kv_ntok;
    memcpy(&kv_size, inp, sizeof(kv_size));
    inp += sizeof(kv_size);
    memcpy(&kv_ntok, inp, sizeof(kv_ntok));
    inp += sizeof(kv_ntok);
    if (kv_size != 0 && kv_size != ctx->kv_self.buf.size) {
        throw std::runtime_error(format("KV buffer of %llu bytes, the context's has %zu (kv_self.buf.size == kv_size)",
                                        (unsigned long long) kv_size, ctx->kv_self.buf.size));
    }
    // The negative case is tested first, because the cast would turn -1 into 4294967295. A count
    // equal to n_ctx is a full cache and is accepted.
    if (kv_ntok < 0 || (uint32_t) kv_ntok > ctx->model.hparams.n_ctx) {
        throw std::runtime_error(format("KV token count %d outside 0 to the context length %u", kv_ntok,
                                        ctx->model.hparams.n_ctx));
    }
    const bool    has_blocks = kv_size != 0 && kv_ntok > 0;
    const size_t  block      = has_blocks ? kv_block_bytes(ctx, kv_ntok) : 0;
    const uint8_t * kv_src   = inp;
    inp += 2 * block;

    // Logits, embedding and KV blocks have only been stepped over so far; this comparison comes
    // before any of them is read.
    const size_t nread = inp - src;
    if (nread > max_size) {
        throw std::runtime_error(format("state of %zu bytes, more than the largest %zu (nread <= max_size)", nread,
                                        max_size));
    }

    // everything checked: install
    if (has_blocks) {
        // Done first because it can throw, while the generator, logits and embedding are still the
        // old ones.
        kv_transfer().run(ctx, kv_ntok, (void *) kv_src, (void *) (kv_src + block), true);
    }
    ctx->rng = rng;
    // An image saved without logits leaves those of the context as they are.
    if (logits_size != 0) {
        ctx->logits.resize(logits_size);
        memcpy(ctx->logits.data(), logits_src, logits_size * sizeof(float));
    }
    if (embedding_size != 0) {
        // a context that keeps no embedding has no storage for it
        memcpy(ctx->embedding.data(), embedding_src, embedding_size * sizeof(float));
    }
    ctx->kv_self.n = kv_ntok;

    return nread;
}

// Returns the bytes consumed, or 0 for a refusal. The two cannot be confused, since the fixed
// fields alone take 65,580 bytes.
size_t llama_v3_set_state_data(struct llama_v3_context * ctx, const uint8_t * src) {
    try {
        return llama_v3_set_state_data_internal(ctx, src);
    } catch (const std::exception & err) {
        LLAMA_V3_LOG_ERROR("%s: invalid state: %s\n", "llama_v3_set_state_data", err.what());
    } catch (...) {
        LLAMA_V3_LOG_ERROR("%s: invalid state: %s\n", "llama_v3_set_state_data", "unknown error");
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Session files

static bool llama_v3_load_session_file_internal(struct llama_v3_context * ctx, const char * path_session,
                                                llama_v3_token * tokens_out, size_t n_token_capacity,
                                                size_t * n_token_count_out) {
    static const char * const fn = "llama_v3_load_session_file_internal";

    llama_v3_file file(path_session, "rb");

    {
        const uint32_t magic   = file.read_word32();
        const uint32_t version = file.read_word32();
        if (magic != LLAMA_V3_SESSION_MAGIC || version != LLAMA_V3_SESSION_VERSION) {
            LLAMA_V3_LOG_ERROR("%s : unknown (magic, version) for session file: %08x, %08x\n", fn, magic, version);
            return false;
        }

        llama_v3_hparams session_hparams;
        file.read_raw(&session_hparams, sizeof(llama_v3_hparams));
        // The whole block is compared byte for byte, so a session made with another context length
        // is refused even if the weights are the same.
        if (memcmp(&ctx->model.hparams, &session_hparams, sizeof(llama_v3_hparams)) != 0) {
            LLAMA_V3_LOG_INFO("%s : model hparams didn't match from session file!\n", fn);
            return false;
        }
    }

    {
        const uint32_t n_token_count = file.read_word32();
        // Tested before the read, because the tokens go straight into the caller's array of
        // n_token_capacity entries.
        if (n_token_count > n_token_capacity) {
            LLAMA_V3_LOG_ERROR("%s : token count in session file exceeded capacity! %u > %zu\n", fn, n_token_count,
                               n_token_capacity);
            return false;
        }
        // Tokens and count are handed over before the state is examined, so a later false can
        // leave both changed; the caller must go by the return value.
        file.read_raw(tokens_out, sizeof(llama_v3_token) * n_token_count);
        *n_token_count_out = n_token_count;
    }

    {
        // Everything after the tokens belongs to the state image, whose length is not stored.
        const size_t n_state_size_cur = file.size - file.position();
        const size_t n_state_size_max = llama_v3_get_state_size(ctx);
        if (n_state_size_cur > n_state_size_max) {
            LLAMA_V3_LOG_ERROR("%s : the state size in session file is too big! max %zu, got %zu\n", fn,
                               n_state_size_max, n_state_size_cur);
            return false;
        }

        // Allocated at the largest size and zeroed, not at the size found, because the state
        // reader receives no length. In a shortened file the missing fields then read as zeros
        // instead of lying beyond the buffer.
        std::vector<uint8_t> state_data(n_state_size_max, 0);
        file.read_raw(state_data.data(), n_state_size_cur);
        if (llama_v3_set_state_data(ctx, state_data.data()) == 0) {
            LLAMA_V3_LOG_ERROR("%s : the state in session file does not fit this context\n", fn);
            return false;
        }
    }
    return true;
}

bool llama_v3_load_session_file(struct llama_v3_context * ctx, const char * path_session, llama_v3_token * tokens_out,
                                size_t n_token_capacity, size_t * n_token_count_out) {
    try {
        return llama_v3_load_session_file_internal(ctx, path_session, tokens_out, n_token_capacity,
                                                   n_token_count_out);
    } catch (const std::exception & err) {
        LLAMA_V3_LOG_ERROR("error loading session file: %s\n", err.what());
    } catch (...) {
        LLAMA_V3_LOG_ERROR("error loading session file: %s\n", "unknown error");
    }
    return false;
}

bool llama_v3_save_session_file(struct llama_v3_context * ctx, const char * path_session,
                                const llama_v3_token * tokens, size_t n_token_count) {
    try {
        // The count is stored in 32 bits; a larger one would be cut short by the cast below and no
        // longer match the tokens written.
        if (n_token_count > UINT32_MAX) {
            throw std::runtime_error(format("%zu tokens, more than a session file counts", n_token_count));
        }
        llama_v3_file file(path_session, "wb");

        // Magic, version, hyper-parameters, count and tokens go out in the order in which the
        // loader reads them.
        file.write_word32(LLAMA_V3_SESSION_MAGIC);
        file.write_word32(LLAMA_V3_SESSION_VERSION);
        file.write_bytes(&ctx->model.hparams, sizeof(llama_v3_hparams));

        file.write_word32((uint32_t) n_token_count);
        file.write_bytes(tokens, sizeof(llama_v3_token) * n_token_count);

        // The image streams into the file piece by piece, so it is never held in memory as a
        // whole. An exception on the way skips the commit and ends as false.
        llama_v3_data_file_context data_ctx(&file);
        llama_v3_copy_state_data_internal(ctx, &data_ctx);

        // a full disk may show only when the buffered bytes go out; until the
        // whole file is out, a session already at the path keeps its bytes
        file.commit();
        return true;
    } catch (const std::exception & err) {
        LLAMA_V3_LOG_ERROR("error saving session file %s: %s\n", llama_file_path_text(path_session), err.what());
    } catch (...) {
        LLAMA_V3_LOG_ERROR("error saving session file %s: %s\n", llama_file_path_text(path_session), "unknown error");
    }
    return false;
}
