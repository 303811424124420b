// Context state: the record of the random engine, the last outputs and the
// KV cache, written to memory or a session file and restored from either.
// Restoring reads outside input: every count is checked against the bytes
// left and against the context before anything is changed.

#include "llama-state.h"

#include "llama-context.h"
#include "llama-file.h"
#include "llama-impl.h"
#include "llama-model.h"

#include "ggml-backend.h"

#include <cmath>
#include <cstddef>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <vector>

#define LLAMA_SESSION_MAGIC   0x6767736Eu
#define LLAMA_SESSION_VERSION 3u

// Room reserved for the engine's text form; its real length is far below.
static const size_t LLAMA_STATE_RNG_SIZE = 64 * 1024;

void llama_data_buffer_context::write(const void * src, size_t size) {
    // An empty part (for example no logits fill) may come with a null pointer.
    if (size == 0) {
        return;
    }
    memcpy(ptr, src, size);
    ptr += size;
    size_written += size;
}

void llama_data_file_context::write(const void * src, size_t size) {
    file->write_raw(src, size);
    size_written += size;
}

// ---------------------------------------------------------------------------
// Sizes

// The size field of the record: the host buffer of the cache, or, for a cache
// held elsewhere, the bytes of its tensors, so both sides agree on it.
static size_t llama_state_kv_size(const llama_kv_cache & kv) {
    if (kv.buf) {
        return ggml_backend_buffer_get_size(kv.buf);
    }
    size_t total = 0;
    for (const struct ggml_tensor * k : kv.k_layers) total += ggml_nbytes(k);
    for (const struct ggml_tensor * v : kv.v_layers) total += ggml_nbytes(v);
    return total;
}

// Header fields from the engine text to the cache's used count.
static size_t llama_state_fixed_size(size_t n_logits, size_t n_embd) {
    return sizeof(uint64_t) + LLAMA_STATE_RNG_SIZE       // engine text
         + 2 * sizeof(uint64_t) + n_logits * sizeof(float) // logits
         + sizeof(uint64_t) + n_embd * sizeof(float)       // embedding
         + sizeof(uint64_t) + 3 * sizeof(uint32_t);        // cache header
}

// K and V rows of every layer with the head at its largest (all cells).
static size_t llama_state_rows_size(const llama_kv_cache & kv) {
    if (llama_state_kv_size(kv) == 0) {
        return 0;
    }
    size_t total = 0;
    for (const struct ggml_tensor * k : kv.k_layers) total += ggml_nbytes(k);
    for (const struct ggml_tensor * v : kv.v_layers) total += ggml_nbytes(v);
    return total;
}

static size_t llama_state_cells_size(size_t n_cells, size_t n_ids) {
    return n_cells * (sizeof(llama_pos) + sizeof(uint64_t)) + n_ids * sizeof(llama_seq_id);
}

size_t llama_get_state_size(const struct llama_context * ctx) {
    const llama_kv_cache & kv = ctx->kv_self;
    size_t n_ids = 0;
    for (const llama_kv_cell & cell : kv.cells) n_ids += cell.seq_set.size();
    return llama_state_fixed_size(ctx->logits.capacity(), ctx->embedding.size()) + llama_state_rows_size(kv) +
           llama_state_cells_size(kv.cells.size(), n_ids);
}

// The most logits a decode on this context can leave: one row per cell.
static size_t llama_state_max_logits(const struct llama_context * ctx) {
    return (size_t) llama_context_n_vocab(ctx) * ctx->kv_self.size;
}

size_t llama_state_max_accepted_size(const struct llama_context * ctx) {
    const llama_kv_cache & kv = ctx->kv_self;
    // A saving context's logits buffer may have grown past one row per cell
    // (vector growth); ids: up to one sequence per cell for every cell.
    size_t n_logits = 2 * llama_state_max_logits(ctx);
    if (ctx->logits.capacity() > n_logits) n_logits = ctx->logits.capacity();
    size_t n_ids = (size_t) kv.size * kv.size;
    size_t n_now = 0;
    for (const llama_kv_cell & cell : kv.cells) n_now += cell.seq_set.size();
    if (n_now > n_ids) n_ids = n_now;
    return llama_state_fixed_size(n_logits, ctx->embedding.size()) + llama_state_rows_size(kv) +
           llama_state_cells_size(kv.cells.size(), n_ids);
}

// ---------------------------------------------------------------------------
// Writing

// Bytes of the K block and of one channel of the V block for the cells before head.
struct llama_state_row_sizes {
    size_t k_block;   // head rows of n_embd_k_gqa elements
    size_t v_channel; // head elements of one V channel
    size_t v_stride;  // one V channel of the cache (n_ctx elements)
};

static llama_state_row_sizes llama_state_rows_for(const struct llama_context * ctx, uint32_t head, size_t il) {
    const llama_hparams & hparams = ctx->model->hparams;
    const struct ggml_tensor * k = ctx->kv_self.k_layers[il];
    const struct ggml_tensor * v = ctx->kv_self.v_layers[il];
    llama_state_row_sizes s;
    s.k_block   = ggml_row_size(k->type, hparams.n_embd_k_gqa()) * head;
    s.v_channel = ggml_row_size(v->type, head);
    s.v_stride  = ggml_row_size(v->type, ctx->kv_self.size);
    return s;
}

void llama_copy_state_data_internal(struct llama_context * ctx, llama_data_context * data_ctx) {
    // random engine
    {
        std::ostringstream rng_ss;
        rng_ss << ctx->rng;
        const std::string & rng_str = rng_ss.str();
        LLAMA_ASSERT(rng_str.size() <= LLAMA_STATE_RNG_SIZE);

        const uint64_t rng_size = rng_str.size();
        std::vector<char> rng_buf(LLAMA_STATE_RNG_SIZE, 0);
        memcpy(rng_buf.data(), rng_str.data(), rng_str.size());

        data_ctx->write(&rng_size, sizeof(rng_size));
        data_ctx->write(rng_buf.data(), LLAMA_STATE_RNG_SIZE);
    }

    // logits, padded to the buffer's capacity
    {
        const uint64_t logits_cap  = ctx->logits.capacity();
        const uint64_t logits_size = ctx->logits.size();
        data_ctx->write(&logits_cap, sizeof(logits_cap));
        data_ctx->write(&logits_size, sizeof(logits_size));
        if (logits_size) {
            data_ctx->write(ctx->logits.data(), logits_size * sizeof(float));
        }
        const std::vector<uint8_t> zeros((logits_cap - logits_size) * sizeof(float), 0);
        data_ctx->write(zeros.data(), zeros.size());
    }

    // embedding
    {
        const uint64_t embedding_size = ctx->embedding.size();
        data_ctx->write(&embedding_size, sizeof(embedding_size));
        if (embedding_size) {
            data_ctx->write(ctx->embedding.data(), embedding_size * sizeof(float));
        }
    }

    // KV cache
    {
        const llama_kv_cache & kv = ctx->kv_self;

        // Rows travel for the cells before the stored head only, so the head
        // stored is past every cell in use: after the live head wrapped (a
        // full cache leaves it at 0) the rows would otherwise be lost. The
        // head is only where the next slot search starts.
        uint32_t kv_head = kv.head;
        for (uint32_t i = (uint32_t) kv.cells.size(); i > kv_head; i--) {
            if (kv.cells[i - 1].pos >= 0) {
                kv_head = i;
                break;
            }
        }

        const uint64_t kv_buf_size = llama_state_kv_size(kv);
        const uint32_t kv_size     = kv.size;
        const uint32_t kv_used     = kv.used;

        data_ctx->write(&kv_buf_size, sizeof(kv_buf_size));
        data_ctx->write(&kv_head, sizeof(kv_head));
        data_ctx->write(&kv_size, sizeof(kv_size));
        data_ctx->write(&kv_used, sizeof(kv_used));

        if (kv_buf_size != 0 && kv_head != 0) {
            // Read through the backend interface, so layers held in device
            // memory come out the same way as host ones.
            std::vector<uint8_t> staging;
            for (size_t il = 0; il < kv.k_layers.size(); il++) {
                const llama_state_row_sizes s = llama_state_rows_for(ctx, kv_head, il);

                staging.resize(s.k_block);
                ggml_backend_tensor_get(kv.k_layers[il], staging.data(), 0, s.k_block);
                data_ctx->write(staging.data(), s.k_block);

                const size_t n_channels = ctx->model->hparams.n_embd_v_gqa();
                staging.resize(s.v_channel * n_channels);
                for (size_t c = 0; c < n_channels; c++) {
                    ggml_backend_tensor_get(kv.v_layers[il], staging.data() + c * s.v_channel, c * s.v_stride,
                                            s.v_channel);
                }
                data_ctx->write(staging.data(), staging.size());
            }
        }

        for (const llama_kv_cell & cell : kv.cells) {
            const llama_pos pos      = cell.pos;
            const uint64_t  n_seq_id = cell.seq_set.size();
            data_ctx->write(&pos, sizeof(pos));
            data_ctx->write(&n_seq_id, sizeof(n_seq_id));
            for (llama_seq_id id : cell.seq_set) {
                data_ctx->write(&id, sizeof(id));
            }
        }
    }
}

size_t llama_copy_state_data(struct llama_context * ctx, uint8_t * dst) {
    llama_data_buffer_context data_ctx(dst);
    llama_copy_state_data_internal(ctx, &data_ctx);
    return data_ctx.get_size_written();
}

// ---------------------------------------------------------------------------
// Reading

namespace {

// A cursor over the record that never moves past its end.
struct state_reader {
    const uint8_t * pos;
    size_t          left;
    const uint8_t * start;

    bool take(void * dst, size_t n) {
        if (n > left) return false;
        if (dst) memcpy(dst, pos, n);
        pos += n;
        left -= n;
        return true;
    }
    // n bytes in place, or null when fewer are left.
    const uint8_t * span(size_t n) {
        const uint8_t * p = pos;
        return take(nullptr, n) ? p : nullptr;
    }
    size_t consumed() const { return (size_t) (pos - start); }
};

} // namespace

// One pass over the record: with apply false it only checks, with apply true
// (after a passing check) it stores into the context.
static bool llama_state_read(struct llama_context * ctx, const uint8_t * src, size_t n_src, bool apply, size_t * n_read) {
    state_reader rd = { src, n_src, src };
    llama_kv_cache & kv = ctx->kv_self;

    // random engine
    {
        uint64_t rng_size = 0;
        if (!rd.take(&rng_size, sizeof(rng_size))) goto truncated;
        const uint8_t * rng_text = rd.span(LLAMA_STATE_RNG_SIZE);
        if (!rng_text) goto truncated;
        if (rng_size > LLAMA_STATE_RNG_SIZE) {
            LLAMA_LOG_ERROR("%s: random engine text of %llu bytes exceeds its %zu-byte area\n", __func__,
                            (unsigned long long) rng_size, LLAMA_STATE_RNG_SIZE);
            return false;
        }
        std::istringstream rng_ss(std::string((const char *) rng_text, (size_t) rng_size));
        std::mt19937 rng;
        rng_ss >> rng;
        if (rng_ss.fail()) {
            LLAMA_LOG_ERROR("%s: the random engine text does not parse\n", __func__);
            return false;
        }
        if (apply) ctx->rng = rng;
    }

    // logits
    {
        uint64_t logits_cap = 0, logits_size = 0;
        if (!rd.take(&logits_cap, sizeof(logits_cap)) || !rd.take(&logits_size, sizeof(logits_size))) goto truncated;
        if (logits_size > logits_cap || logits_size > llama_state_max_logits(ctx)) {
            LLAMA_LOG_ERROR("%s: %llu logits (capacity %llu) do not fit this context (at most %zu)\n", __func__,
                            (unsigned long long) logits_size, (unsigned long long) logits_cap,
                            llama_state_max_logits(ctx));
            return false;
        }
        // Decode keeps whole rows of the vocabulary, never a part of one.
        const size_t n_vocab = (size_t) llama_context_n_vocab(ctx);
        if (n_vocab == 0 ? logits_size != 0 : logits_size % n_vocab != 0) {
            LLAMA_LOG_ERROR("%s: %llu logits are not whole rows of the %zu-token vocabulary\n", __func__,
                            (unsigned long long) logits_size, n_vocab);
            return false;
        }
        if (logits_cap > rd.left / sizeof(float)) goto truncated;
        const uint8_t * data = rd.span((size_t) logits_cap * sizeof(float));
        if (apply) {
            ctx->logits.resize((size_t) logits_size);
            if (logits_size) memcpy(ctx->logits.data(), data, (size_t) logits_size * sizeof(float));
        }
    }

    // embedding
    {
        uint64_t embedding_size = 0;
        if (!rd.take(&embedding_size, sizeof(embedding_size))) goto truncated;
        if (embedding_size != ctx->embedding.size()) {
            LLAMA_LOG_ERROR("%s: embedding of %llu floats, the context keeps %zu\n", __func__,
                            (unsigned long long) embedding_size, ctx->embedding.size());
            return false;
        }
        const uint8_t * data = rd.span((size_t) embedding_size * sizeof(float));
        if (!data) goto truncated;
        if (apply && embedding_size) memcpy(ctx->embedding.data(), data, (size_t) embedding_size * sizeof(float));
    }

    // KV cache
    {
        uint64_t kv_buf_size = 0;
        uint32_t kv_head = 0, kv_size = 0, kv_used = 0;
        if (!rd.take(&kv_buf_size, sizeof(kv_buf_size)) || !rd.take(&kv_head, sizeof(kv_head)) ||
            !rd.take(&kv_size, sizeof(kv_size)) || !rd.take(&kv_used, sizeof(kv_used))) {
            goto truncated;
        }
        if (kv_buf_size != llama_state_kv_size(kv)) {
            LLAMA_LOG_ERROR("%s: KV cache of %llu bytes, the context has %zu\n", __func__,
                            (unsigned long long) kv_buf_size, llama_state_kv_size(kv));
            return false;
        }
        if (kv_size != kv.size || kv_head > kv_size || kv_used > kv_size) {
            LLAMA_LOG_ERROR("%s: KV cache record of %u cells (head %u, used %u) does not fit the cache of %u cells\n",
                            __func__, kv_size, kv_head, kv_used, kv.size);
            return false;
        }

        if (kv_buf_size != 0 && kv_head != 0) {
            const size_t n_channels = ctx->model->hparams.n_embd_v_gqa();
            for (size_t il = 0; il < kv.k_layers.size(); il++) {
                const llama_state_row_sizes s = llama_state_rows_for(ctx, kv_head, il);

                const uint8_t * k_data = rd.span(s.k_block);
                if (!k_data) goto truncated;
                if (apply) ggml_backend_tensor_set(kv.k_layers[il], k_data, 0, s.k_block);

                if (n_channels != 0 && s.v_channel > rd.left / n_channels) goto truncated;
                const uint8_t * v_data = rd.span(s.v_channel * n_channels);
                if (apply) {
                    for (size_t c = 0; c < n_channels; c++) {
                        ggml_backend_tensor_set(kv.v_layers[il], v_data + c * s.v_channel, c * s.v_stride, s.v_channel);
                    }
                }
            }
        }

        if (apply) {
            kv.head = kv_head;
            kv.size = kv_size;
            kv.used = kv_used;
            kv.cells.resize(kv_size);
        }

        // The cache keeps a cell in use exactly while it belongs to some
        // sequence, and counts those cells; any other combination is damage.
        uint32_t n_in_use = 0;
        for (uint32_t i = 0; i < kv_size; i++) {
            llama_pos pos      = -1;
            uint64_t  n_seq_id = 0;
            if (!rd.take(&pos, sizeof(pos)) || !rd.take(&n_seq_id, sizeof(n_seq_id))) goto truncated;
            if (n_seq_id > rd.left / sizeof(llama_seq_id)) goto truncated;
            const uint8_t * ids = rd.span((size_t) n_seq_id * sizeof(llama_seq_id));
            if ((pos >= 0) != (n_seq_id != 0)) {
                LLAMA_LOG_ERROR("%s: cell %u at position %d belongs to %llu sequences\n", __func__, i, pos,
                                (unsigned long long) n_seq_id);
                return false;
            }
            n_in_use += pos >= 0 ? 1 : 0;
            for (uint64_t j = 0; j < n_seq_id; j++) {
                llama_seq_id id;
                memcpy(&id, ids + j * sizeof(id), sizeof(id));
                if (id < 0) {
                    LLAMA_LOG_ERROR("%s: cell %u holds the negative sequence id %d\n", __func__, i, id);
                    return false;
                }
            }
            if (apply) {
                llama_kv_cell & cell = kv.cells[i];
                cell.pos = pos;
                // Ids the cell already holds stay: the record adds to them.
                for (uint64_t j = 0; j < n_seq_id; j++) {
                    llama_seq_id id;
                    memcpy(&id, ids + j * sizeof(id), sizeof(id));
                    cell.seq_set.insert(id);
                }
            }
        }

        if (n_in_use != kv_used) {
            LLAMA_LOG_ERROR("%s: the KV cache record counts %u cells in use but holds %u\n", __func__, kv_used,
                            n_in_use);
            return false;
        }
    }

    *n_read = rd.consumed();
    return true;

truncated:
    LLAMA_LOG_ERROR("%s: state record ends early (%zu bytes available)\n", __func__, n_src);
    return false;
}

bool llama_set_state_data_internal(struct llama_context * ctx, const uint8_t * src, size_t n_src, size_t * n_read) {
    size_t checked = 0;
    if (!llama_state_read(ctx, src, n_src, false, &checked)) {
        return false;
    }
    size_t applied = 0;
    const bool ok = llama_state_read(ctx, src, n_src, true, &applied);
    LLAMA_ASSERT(ok && applied == checked);
    *n_read = applied;
    return true;
}

size_t llama_set_state_data(struct llama_context * ctx, const uint8_t * src) {
    // The caller vouches for a record from llama_copy_state_data; reading stays
    // within the largest record this context could take.
    size_t n_read = 0;
    if (!llama_set_state_data_internal(ctx, src, llama_state_max_accepted_size(ctx), &n_read)) {
        return 0;
    }
    return n_read;
}

// ---------------------------------------------------------------------------
// Session files

// Floats that survive the record's round trip: equal, or both finite and at most 1e-9 apart.
static bool llama_session_close(float a, float b) {
    if (a == b) return true;
    if (!std::isfinite(a) || !std::isfinite(b)) return false;
    return std::fabs((double) a - (double) b) <= 1e-9;
}

// The block is read field by field at these offsets.
static_assert(offsetof(llama_hparams, n_vocab) == 4, "hyper-parameter block layout");
static_assert(offsetof(llama_hparams, n_yarn_orig_ctx) == 68, "hyper-parameter block layout");
static_assert(offsetof(llama_hparams, f_clamp_kqv) == 76, "hyper-parameter block layout");

static bool llama_session_hparams_match(const llama_hparams & a, const llama_hparams & b) {
    return a.vocab_only == b.vocab_only && a.n_vocab == b.n_vocab && a.n_ctx_train == b.n_ctx_train &&
           a.n_embd == b.n_embd && a.n_head == b.n_head && a.n_head_kv == b.n_head_kv && a.n_layer == b.n_layer &&
           a.n_rot == b.n_rot && a.n_embd_head_k == b.n_embd_head_k && a.n_embd_head_v == b.n_embd_head_v &&
           a.n_ff == b.n_ff && a.n_expert == b.n_expert && a.n_expert_used == b.n_expert_used &&
           a.rope_finetuned == b.rope_finetuned && a.n_yarn_orig_ctx == b.n_yarn_orig_ctx &&
           llama_session_close(a.f_norm_eps, b.f_norm_eps) && llama_session_close(a.f_norm_rms_eps, b.f_norm_rms_eps) &&
           llama_session_close(a.rope_freq_base_train, b.rope_freq_base_train) &&
           llama_session_close(a.rope_freq_scale_train, b.rope_freq_scale_train);
}

static bool llama_load_session_file_internal(struct llama_context * ctx, const char * path_session,
                                             llama_token * tokens_out, size_t n_token_capacity,
                                             size_t * n_token_count_out) {
    llama_file file(path_session, "rb");

    {
        const uint32_t magic   = file.read_u32();
        const uint32_t version = file.read_u32();
        if (magic != LLAMA_SESSION_MAGIC || version != LLAMA_SESSION_VERSION) {
            LLAMA_LOG_ERROR("%s : unknown (magic, version) for session file: %08x, %08x\n", __func__, magic, version);
            return false;
        }

        // Raw bytes into a zeroed record: bool and bit fields are read from
        // the bytes they occupy, whatever a damaged file holds in them.
        uint8_t raw[sizeof(llama_hparams)];
        file.read_raw(raw, sizeof(raw));
        llama_hparams session_hparams;
        memset(&session_hparams, 0, sizeof(session_hparams));
        session_hparams.vocab_only = raw[0] != 0;
        memcpy((uint8_t *) &session_hparams + 4, raw + 4, 68);    // n_vocab .. n_yarn_orig_ctx
        session_hparams.rope_finetuned = (raw[72] >> 3) & 1;
        memcpy((uint8_t *) &session_hparams + 76, raw + 76, 8);   // f_clamp_kqv, f_max_alibi_bias

        if (!llama_session_hparams_match(session_hparams, ctx->model->hparams)) {
            LLAMA_LOG_INFO("%s : model hparams didn't match from session file!\n", __func__);
            return false;
        }
    }

    {
        const uint32_t n_token_count = file.read_u32();
        if (n_token_count > n_token_capacity) {
            LLAMA_LOG_ERROR("%s : token count in session file exceeded capacity! %u > %zu\n", __func__, n_token_count,
                            n_token_capacity);
            return false;
        }
        file.read_raw(tokens_out, sizeof(llama_token) * n_token_count);
        const int32_t n_vocab = llama_n_vocab(ctx->model);
        for (uint32_t i = 0; i < n_token_count; i++) {
            if (tokens_out[i] < 0 || tokens_out[i] >= n_vocab) {
                LLAMA_LOG_ERROR("%s : token %d at index %u in session file is outside the vocabulary of %d tokens\n",
                                __func__, tokens_out[i], i, n_vocab);
                return false;
            }
        }
        *n_token_count_out = n_token_count;
    }

    {
        const size_t here           = file.tell();
        const size_t n_state_size   = file.size > here ? file.size - here : 0;
        const size_t n_state_size_max = llama_state_max_accepted_size(ctx);
        if (n_state_size > n_state_size_max) {
            LLAMA_LOG_ERROR("%s : the state size in session file is too big! max %zu, got %zu\n", __func__,
                            n_state_size_max, n_state_size);
            return false;
        }

        std::vector<uint8_t> state_data(n_state_size);
        file.read_raw(state_data.data(), n_state_size);

        // The record must end where the file does; the check reads without
        // changing the context.
        size_t n_read = 0;
        if (!llama_state_read(ctx, state_data.data(), n_state_size, false, &n_read)) {
            LLAMA_LOG_ERROR("%s : the state in session file does not fit this context\n", __func__);
            return false;
        }
        if (n_read != n_state_size) {
            LLAMA_LOG_ERROR("%s : %zu bytes follow the state record in session file\n", __func__,
                            n_state_size - n_read);
            return false;
        }
        if (!llama_set_state_data_internal(ctx, state_data.data(), n_state_size, &n_read)) {
            LLAMA_LOG_ERROR("%s : the state in session file does not fit this context\n", __func__);
            return false;
        }
    }
    return true;
}

bool llama_load_session_file(struct llama_context * ctx, const char * path_session, llama_token * tokens_out,
                             size_t n_token_capacity, size_t * n_token_count_out) {
    try {
        return llama_load_session_file_internal(ctx, path_session, tokens_out, n_token_capacity, n_token_count_out);
    } catch (const std::exception & err) {
        LLAMA_LOG_ERROR("error loading session file: %s\n", err.what());
        return false;
    }
}

static void llama_save_session_file_internal(struct llama_context * ctx, const char * path_session,
                                             const llama_token * tokens, size_t n_token_count) {
    llama_file file(path_session, "wb");

    file.write_u32(LLAMA_SESSION_MAGIC);
    file.write_u32(LLAMA_SESSION_VERSION);
    file.write_raw(&ctx->model->hparams, sizeof(llama_hparams));

    file.write_u32((uint32_t) n_token_count);
    file.write_raw(tokens, sizeof(llama_token) * n_token_count);

    llama_data_file_context data_ctx(&file);
    llama_copy_state_data_internal(ctx, &data_ctx);

    // a full disk may show only when the buffered bytes go out; until the
    // whole file is out, a session already at the path keeps its bytes
    file.commit();
}

// A file that cannot be opened or written is reported and answered false: no
// exception leaves the library.
bool llama_save_session_file(struct llama_context * ctx, const char * path_session, const llama_token * tokens,
                             size_t n_token_count) {
    try {
        llama_save_session_file_internal(ctx, path_session, tokens, n_token_count);
        return true;
    } catch (const std::exception & err) {
        LLAMA_LOG_ERROR("error saving session file %s: %s\n", llama_file_path_text(path_session), err.what());
        return false;
    }
}
