// Decode: places a batch in the KV cache, builds and computes its graph, and
// copies the logits and the embedding out. The older eval entries sit on it.

#include "llama-context.h"
#include "llama-graph.h"
#include "llama-impl.h"
#include "llama-model.h"
#include "llama-offload.h"

#include "ggml-alloc.h"
#include "ggml-backend.h"

#include <algorithm>
#include <cstring>

// Positions and sequences the batch leaves out, in storage the context keeps.
static void llama_batch_fill_defaults(llama_context & lctx, llama_batch & batch) {
    // The batch is changed in place, but decode passes its own copy, so the caller's struct keeps
    // its null pointers. The filled-in pointers lead into the context and last until the next
    // decode refills the vectors.
    const int32_t n = batch.n_tokens;
    if (!batch.pos) {
        // Positions run from all_pos_0 in steps of all_pos_1: 10 and 1 with three tokens give 10,
        // 11, 12.
        lctx.batch_pos.resize(n);
        for (int32_t i = 0; i < n; i++) {
            // 32-bit wrap-around, without the undefined behaviour of signed overflow
            lctx.batch_pos[i] = (llama_pos) ((uint32_t) batch.all_pos_0 + (uint32_t) i * (uint32_t) batch.all_pos_1);
        }
        batch.pos = lctx.batch_pos.data();
    }
    if (!batch.seq_id) {
        // Every entry belongs to one sequence, all_seq_id. The values must be in place before
        // their addresses are taken below, since assigning may move the storage.
        lctx.batch_n_seq_id.assign(n, 1);
        lctx.batch_seq_id_value.assign(n, batch.all_seq_id);
        lctx.batch_seq_id.resize(n);
        for (int32_t i = 0; i < n; i++) {
            lctx.batch_seq_id[i] = &lctx.batch_seq_id_value[i];
        }
        batch.n_seq_id = lctx.batch_n_seq_id.data();
        batch.seq_id   = lctx.batch_seq_id.data();
    } else if (!batch.n_seq_id) {
        // ids without their counts: each entry's first id is all there is to go by
        lctx.batch_n_seq_id.assign(n, 1);
        batch.n_seq_id = lctx.batch_n_seq_id.data();
    }
}

// Answers 0 on success, 1 if the cache has no slot for the batch, -1 for a refused batch or a
// graph that could not be built, and -2 if the computation failed. Broken preconditions stop at an
// assertion instead.
static int llama_decode_internal(llama_context & lctx, llama_batch batch) {
    const uint32_t n_tokens = batch.n_tokens;

    // Tests the signed count, because in the unsigned copy above a negative one would look like a
    // huge batch.
    if (batch.n_tokens <= 0) {
        LLAMA_LOG_ERROR("%s: n_tokens == 0", __func__);
        return -1;
    }

    const llama_model            & model   = *lctx.model;
    const llama_hparams          & hparams = model.hparams;
    const llama_context_settings & cparams = lctx.cparams;

    const uint32_t n_batch = cparams.n_batch;
    // The compute buffer was measured for at most n_batch tokens, so a larger batch has to be
    // split by the caller.
    LLAMA_ASSERT(n_tokens <= n_batch);

    int n_threads = (int) (n_tokens < 32 ? cparams.n_threads : cparams.n_threads_batch);

    // Exactly one of token ids and embeddings must be given.
    LLAMA_ASSERT((!batch.token && batch.embd) || (batch.token && !batch.embd));

    const int64_t t_start_us = ggml_time_us();

    LLAMA_ASSERT(n_threads > 0);

    llama_kv_cache & kv_self = lctx.kv_self;
    // A vocabulary-only context is returned before its cache is set up, so it cannot be decoded
    // with.
    LLAMA_ASSERT(!!kv_self.ctx);

    const int32_t n_vocab = llama_n_vocab(&model);
    const int64_t n_embd  = hparams.n_embd;

    // An id outside the vocabulary would read past the embedding matrix.
    if (batch.token) {
        for (uint32_t i = 0; i < n_tokens; i++) {
            if (batch.token[i] < 0 || batch.token[i] >= n_vocab) {
                LLAMA_LOG_ERROR("%s: token %d at entry %u is outside the vocabulary of %d\n", __func__, batch.token[i], i,
                                n_vocab);
                return -1;
            }
        }
    }

    // Runs before the slot search and the graph build, so both receive a batch with positions and
    // sequence ids.
    llama_batch_fill_defaults(lctx, batch);

    // Enough free cells before the head: search from the start.
    if (kv_self.head > kv_self.used + 2 * n_tokens) {
        // For example, head 500 with 100 used cells and 64 tokens: 500 is above 228, so the search
        // restarts at 0 and can fill the gaps.
        kv_self.head = 0;
    }

    // On success head is the first cell of the slot. A full cache is not logged as an error by the
    // callers, which report only negative results.
    if (!llama_kv_cache_find_slot(kv_self, batch)) {
        return 1;
    }

    // Attend only to the used part of the cache, in steps of 32 cells.
    {
        // An extent of 70 becomes 96 and one of 5 becomes 32, but never more than n_ctx: with
        // n_ctx 80 the 96 is cut to 80.
        const int32_t extent = (int32_t) GGML_PAD(llama_kv_cache_used_extent(kv_self), 32);
        kv_self.n = (uint32_t) std::min((int32_t) cparams.n_ctx, std::max(32, extent));
    }

    // Each graph is placed from the start of compute_buf again, so tensors of the previous decode
    // are no longer usable.
    ggml_allocr_reset(lctx.graph_alloc);

    struct ggml_cgraph * gf = llama_build_graph(lctx, batch);
    if (gf == nullptr) {
        // no tensor context could be opened: give the cells back, nothing was computed
        for (uint32_t i = 0; i < n_tokens; i++) {
            llama_kv_cell & cell = kv_self.cells[kv_self.head + i];
            cell.pos = -1;
            cell.seq_set.clear();
        }
        kv_self.used -= n_tokens;
        return -1;
    }

    ggml_allocr_alloc_graph(lctx.graph_alloc, gf);

    // The logits are expected as the last node and the normalized output two or three from the
    // end, depending on the nodes between them. The names are asserted, so a change to the end of
    // the graph has to keep this layout.
    struct ggml_tensor * res        = gf->nodes[gf->n_nodes - 1];
    struct ggml_tensor * embeddings = gf->nodes[gf->n_nodes - 2];
    if (strcmp(embeddings->name, "result_norm") != 0) {
        embeddings = gf->nodes[gf->n_nodes - 3];
    }
    LLAMA_ASSERT(strcmp(res->name, "result_output") == 0);
    LLAMA_ASSERT(strcmp(embeddings->name, "result_norm") == 0);

    const bool gpu_on = llama_offload_enabled();
    if (gpu_on) {
        // Comes before the output tensors are marked as CPU below, so that those marks have the
        // last word.
        llama_offload_place_graph(gf, lctx.compute_buf, cparams.mul_mat_q);
    }
    // Outputs are read back from host memory.
    if (!lctx.embedding.empty()) {
        embeddings->backend = GGML_BACKEND_CPU;
    }
    res->backend = GGML_BACKEND_CPU;

    // BLAS runs large products on threads of its own while ggml's workers wait, so 8 threads
    // become 4 here and 2 stay 2.
    if (n_tokens >= 32 && ggml_cpu_has_blas() && !ggml_cpu_has_gpublas()) {
        n_threads = std::min(4, n_threads);
    }
    // A fully offloaded model has nothing left for CPU threads to do.
    if (gpu_on && ggml_cpu_has_cublas() && model.n_gpu_layers > (int) hparams.n_layer) {
        // Fully offloaded means more GPU layers than the model has blocks: with 32 blocks, at
        // least 33.
        n_threads = 1;
    }

    // Set on every decode, since the count depends on the batch size and can be changed between
    // calls.
    if (ggml_backend_is_cpu(lctx.backend)) {
        ggml_backend_cpu_set_n_threads(lctx.backend, n_threads);
    }
    if (!ggml_backend_graph_compute(lctx.backend, gf)) {
        LLAMA_LOG_ERROR("%s: graph computation did not complete\n", __func__);
        return -2;
    }

    // The graph has rotated the cached keys.
    if (kv_self.has_shift) {
        // Cleared only after a successful computation; a flag left set would rotate the same keys
        // again on the next decode.
        kv_self.has_shift = false;
        for (llama_kv_cell & cell : kv_self.cells) {
            cell.delta = 0;
        }
    }

    // The next search starts behind this batch and wraps to 0 at the end of the cache.
    kv_self.head += n_tokens;
    if (kv_self.head >= kv_self.size) {
        kv_self.head = 0;
    }

    {
        std::vector<float> & logits_out = lctx.logits;
        const size_t row_bytes = sizeof(float) * (size_t) n_vocab;
        if (batch.logits) {
            // A kept row stays at its batch index, so llama_get_logits_ith takes that index. Rows
            // not asked for are not written by this decode.
            logits_out.resize((size_t) n_vocab * n_tokens);
            for (uint32_t i = 0; i < n_tokens; i++) {
                if (batch.logits[i] == 0) {
                    continue;
                }
                ggml_backend_tensor_get(res, logits_out.data() + (size_t) n_vocab * i, row_bytes * i, row_bytes);
            }
        } else if (lctx.logits_all) {
            logits_out.resize((size_t) n_vocab * n_tokens);
            ggml_backend_tensor_get(res, logits_out.data(), 0, row_bytes * n_tokens);
        } else {
            // Only the last token's row is kept, and it becomes row 0: for 8 tokens, row 7 of the
            // result is copied.
            logits_out.resize(n_vocab);
            ggml_backend_tensor_get(res, logits_out.data(), row_bytes * (n_tokens - 1), row_bytes);
        }
    }

    if (!lctx.embedding.empty()) {
        lctx.embedding.resize(n_embd);
        ggml_backend_tensor_get(embeddings, lctx.embedding.data(), sizeof(float) * n_embd * (n_tokens - 1),
                                sizeof(float) * n_embd);
    }

    // The time covers the whole call up to here, copying the outputs included. Single-token
    // decodes are counted per call, larger ones per token.
    const int64_t t_elapsed_us = ggml_time_us() - t_start_us;
    if (n_tokens == 1) {
        lctx.t_eval_us += t_elapsed_us;
        lctx.n_eval++;
    } else {
        lctx.t_p_eval_us += t_elapsed_us;
        lctx.n_p_eval += n_tokens;
    }

    if (!lctx.first_decode_done) {
        // Replaces the model's load time with the span from the start of loading to the end of the
        // first decode.
        lctx.t_load_us         = ggml_time_us() - lctx.t_start_us;
        lctx.first_decode_done = true;
    }
    return 0;
}

int32_t llama_decode(struct llama_context * ctx, llama_batch batch) {
    const int ret = llama_decode_internal(*ctx, batch);
    if (ret < 0) {
        LLAMA_LOG_ERROR("%s: failed to decode, ret = %d\n", __func__, ret);
    }
    return ret;
}

// Drops cached positions from n_past on in all sequences, then decodes the tokens from n_past in
// sequence 0. With n_past 10, positions 0 to 9 stay as context.
int32_t llama_eval(struct llama_context * ctx, llama_token * tokens, int32_t n_tokens, int32_t n_past) {
    llama_kv_cache_seq_rm(ctx, -1, n_past, -1);

    const int ret = llama_decode_internal(*ctx, llama_batch_get_one(tokens, n_tokens, n_past, 0));
    if (ret < 0) {
        LLAMA_LOG_ERROR("%s: failed to decode, ret = %d\n", __func__, ret);
    }
    return ret;
}

// Like llama_eval, but the input is embedding vectors, n_embd floats for each token.
int32_t llama_eval_embd(struct llama_context * ctx, float * embd, int32_t n_tokens, int32_t n_past) {
    llama_kv_cache_seq_rm(ctx, -1, n_past, -1);

    // Built without token ids, so that embd is the only input, as decode requires.
    llama_batch batch = llama_batch_get_one(nullptr, n_tokens, n_past, 0);
    batch.embd = embd;

    const int ret = llama_decode_internal(*ctx, batch);
    if (ret < 0) {
        LLAMA_LOG_ERROR("%s: failed to decode, ret = %d\n", __func__, ret);
    }
    return ret;
}
