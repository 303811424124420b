// Decode bookkeeping: the attended window, head movement, kept logit rows,
// result codes, timings, and the batch constructors.

#include "llama-context.h"
#include "llama-model.h"
#include "llama.h"

#include "backend/ggml-backend-impl.h"
#include "model-factory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Runs small decodes against a generated model and checks the context's own fields afterwards:
// cache head and window, logits, thread count, timings. A test first calls open(), which builds
// the model once and a fresh context each time. It then feeds made-up tokens through decode(),
// which passes on the result code of llama_decode. The model, the context and the token buffer
// live in the fixture, so each decode within a test builds on the cache left by the one before.
// The batch constructors are checked apart, without a model.
struct Decoding : testing::Test {
    llama_model   * model = nullptr;
    llama_context * ctx   = nullptr;

    // Returns void because the fatal ASSERT macros can be used only in functions that return
    // nothing. A second call in the same test keeps the model and swaps the context, so cache and
    // counters start afresh.
    void open(uint32_t n_ctx, uint32_t n_batch = 64, bool logits_all = false) {
        if (!model) {
            qv_model_config cfg;
            cfg.n_ctx_train = 512;
            const std::string path = qv_temp_path("steps");
            ASSERT_TRUE(qv_write_model(path, cfg));
            model = llama_load_model_from_file(path.c_str(), llama_model_default_params());
            ASSERT_NE(model, nullptr);
        }
        // The first call passes the initial null here; later calls release the previous context
        // before its pointer is overwritten.
        llama_free(ctx);
        llama_context_params cp = llama_context_default_params();
        cp.n_ctx      = n_ctx;
        cp.n_batch    = n_batch;
        cp.logits_all = logits_all;
        cp.n_threads  = 2;
        cp.n_threads_batch = 2;
        ctx = llama_new_context_with_model(model, cp);
        ASSERT_NE(ctx, nullptr);
    }

    // Token i gets position pos0 + i, so a test continues a sequence by passing the number of
    // tokens already decoded. Ids run from 3 to 252: i = 1 gives 10, and i = 36 gives 3 + 252 %
    // 250 = 5.
    int decode(int n, llama_pos pos0, llama_seq_id seq = 0) {
        // The batch only points at this buffer, so it is filled before the call and kept in the
        // fixture.
        tokens.assign(n, 0);
        for (int i = 0; i < n; i++) tokens[i] = 3 + (i * 7) % 250;
        return llama_decode(ctx, llama_batch_get_one(tokens.data(), n, pos0, seq));
    }

    // The context goes first, since it was created from the model.
    void TearDown() override {
        llama_free(ctx);
        llama_free_model(model);
    }

    std::vector<llama_token> tokens;
};

} // namespace

TEST_F(Decoding, WindowCoversTheUsedCellsInStepsOf32) {
    open(512);
    ASSERT_EQ(decode(5, 0), 0);
    // Five used cells round up to one step of 32; the 40 cells after the next decode need two
    // steps, 64.
    EXPECT_EQ(ctx->kv_self.n, 32u);
    EXPECT_EQ(ctx->kv_self.head, 5u);
    ASSERT_EQ(decode(35, 5), 0);
    EXPECT_EQ(ctx->kv_self.n, 64u);
    EXPECT_EQ(ctx->kv_self.head, 40u);
    EXPECT_EQ(llama_get_kv_cache_used_cells(ctx), 40);

    // A cache smaller than one step caps the window at its own size, 16.
    open(16, 16);
    ASSERT_EQ(decode(3, 0), 0);
    EXPECT_EQ(ctx->kv_self.n, 16u);
    ASSERT_EQ(decode(13, 3), 0); // exactly fills the cache
    // After 3 + 13 cells the head would stand at 16, one past the last cell, so it wraps to 0.
    EXPECT_EQ(ctx->kv_self.head, 0u);
    EXPECT_EQ(decode(1, 16), 1); // no free cell
    EXPECT_EQ(llama_get_kv_cache_used_cells(ctx), 16);
}

TEST_F(Decoding, BatchesOf32TokensOrMoreUseTheBatchThreadCount) {
    open(128);
    llama_set_n_threads(ctx, 2, 3);
    // Reads the CPU backend's setting afresh on each call, so it shows the count that the latest
    // decode put there.
    const auto threads = [&] { return ((struct ggml_backend_cpu_context *) ctx->backend->context)->n_threads; };
    ASSERT_EQ(decode(31, 0), 0);
    EXPECT_EQ(threads(), 2);
    // Position 31 follows the 31 tokens at 0 to 30; 32 is the smallest batch that takes the second
    // count.
    ASSERT_EQ(decode(32, 31), 0);
    EXPECT_EQ(threads(), 3);
    ASSERT_EQ(decode(1, 63), 0);
    EXPECT_EQ(threads(), 2);
}

TEST_F(Decoding, SearchRestartsWhenEnoughCellsLieBeforeTheHead) {
    open(128);
    ASSERT_EQ(decode(10, 0), 0);
    ctx->kv_self.head = 100; // 100 > 10 used + 2 * 20
    // Cells 100 to 119 are free and would hold all 20 tokens, so a lack of room is not what moves
    // them. The search from cell 0 passes the 10 used cells and places them in 10 to 29.
    ASSERT_EQ(decode(20, 10), 0);
    EXPECT_EQ(ctx->kv_self.cells[10].pos, 10);
    EXPECT_EQ(ctx->kv_self.cells[100].pos, -1);
    EXPECT_EQ(ctx->kv_self.head, 30u);
}

TEST_F(Decoding, KeepsOnlyTheFlaggedLogitRows) {
    open(64);
    const int32_t n_vocab = llama_n_vocab(model);
    llama_batch batch = llama_batch_init(4, 0, 1);
    for (int i = 0; i < 4; i++) {
        batch.token[i] = 10 + i;
        batch.pos[i] = i;
        batch.n_seq_id[i] = 1;
        batch.seq_id[i][0] = 0;
        batch.logits[i] = i == 3;
    }
    batch.n_tokens = 4;
    ASSERT_EQ(llama_decode(ctx, batch), 0);
    // The buffer has a row for each of the four tokens although only one is flagged, so a row is
    // found by its batch index.
    ASSERT_EQ(ctx->logits.size(), (size_t) 4 * n_vocab);
    const float * last = llama_get_logits_ith(ctx, 3);
    bool any = false;
    for (int32_t v = 0; v < n_vocab; v++) {
        EXPECT_EQ(ctx->logits[v], 0.0f); // row 0 was never written
        any = any || last[v] != 0.0f;
    }
    EXPECT_TRUE(any);

    // The same tokens without flags keep the last row only, and it is the same row.
    std::vector<float> flagged(last, last + n_vocab);
    // Without clearing, the second run would also attend to the first run's cells. The flagged row
    // was copied before this point because the next decode reshapes ctx->logits to a single row.
    llama_kv_cache_clear(ctx);
    std::vector<llama_token> toks = { 10, 11, 12, 13 };
    ASSERT_EQ(llama_decode(ctx, llama_batch_get_one(toks.data(), 4, 0, 0)), 0);
    ASSERT_EQ(ctx->logits.size(), (size_t) n_vocab);
    EXPECT_EQ(ctx->logits, flagged);
    llama_batch_free(batch);
}

TEST_F(Decoding, LogitsAllKeepsEveryRow) {
    open(64, 64, true);
    ASSERT_EQ(decode(6, 0), 0);
    EXPECT_EQ(ctx->logits.size(), (size_t) 6 * llama_n_vocab(model));
}

TEST_F(Decoding, ResultCodesForBadBatches) {
    // The batch limit of 64 leaves room for 17 tokens, so it is the cache size that refuses them
    // below.
    open(16, 64);
    testing::internal::CaptureStderr();
    EXPECT_EQ(llama_decode(ctx, llama_batch_get_one(nullptr, 0, 0, 0)), -1);
    EXPECT_EQ(decode(17, 0), 1); // larger than the cache
    // The vocabulary size is the first id past the valid range; the good token before it does not
    // save the batch.
    llama_token bad[] = { 5, llama_n_vocab(model) };
    EXPECT_EQ(llama_decode(ctx, llama_batch_get_one(bad, 2, 0, 0)), -1);
    llama_token negative = -3;
    EXPECT_EQ(llama_decode(ctx, llama_batch_get_one(&negative, 1, 0, 0)), -1);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("n_tokens == 0"), std::string::npos);
    EXPECT_NE(log.find("n_tokens=17 > n_ctx=16"), std::string::npos);
    EXPECT_NE(log.find("failed to decode, ret = -1"), std::string::npos);
    EXPECT_EQ(llama_get_kv_cache_used_cells(ctx), 0); // nothing was placed
}

TEST_F(Decoding, EvalDropsEverythingFromItsStartPosition) {
    open(64);
    ASSERT_EQ(decode(4, 0, 0), 0);
    ASSERT_EQ(decode(4, 0, 1), 0);
    EXPECT_EQ(llama_get_kv_cache_used_cells(ctx), 8);
    llama_token t = 42;
    // Starting at 2 removes positions 2 and 3 of both sequences: 8 - 4 + 1 = 5 cells.
    ASSERT_EQ(llama_eval(ctx, &t, 1, 2), 0);
    EXPECT_EQ(llama_get_kv_cache_used_cells(ctx), 5); // positions 0, 1 of both sequences, and the new one
    ASSERT_EQ(llama_eval(ctx, &t, 1, 0), 0);
    EXPECT_EQ(llama_get_kv_cache_used_cells(ctx), 1);
}

TEST_F(Decoding, CountsTimesAndReplacesTheLoadTimeOnce) {
    open(64);
    EXPECT_FALSE(ctx->first_decode_done);
    ASSERT_EQ(decode(3, 0), 0);
    EXPECT_TRUE(ctx->first_decode_done);
    const int64_t t_load = ctx->t_load_us;
    EXPECT_GE(t_load, 0);
    ASSERT_EQ(decode(1, 3), 0);
    ASSERT_EQ(decode(1, 4), 0);
    EXPECT_EQ(ctx->t_load_us, t_load);
    // The three-token decode counts as prompt, the two single-token ones as generation.
    EXPECT_EQ(ctx->n_p_eval, 3);
    EXPECT_EQ(ctx->n_eval, 2);
}

TEST(Batches, ConstructorsFillTheRecord) {
    llama_token toks[3] = { 1, 2, 3 };
    const llama_batch one = llama_batch_get_one(toks, 3, 7, 2);
    EXPECT_EQ(one.n_tokens, 3);
    EXPECT_EQ(one.token, toks);
    EXPECT_EQ(one.embd, nullptr);
    EXPECT_EQ(one.pos, nullptr);
    EXPECT_EQ(one.seq_id, nullptr);
    EXPECT_EQ(one.logits, nullptr);
    EXPECT_EQ(one.all_pos_0, 7);
    EXPECT_EQ(one.all_pos_1, 1);
    EXPECT_EQ(one.all_seq_id, 2);

    // A size of 0 allocates token ids and no embeddings; any other size does the reverse.
    for (int32_t embd : { 0, 16 }) {
        llama_batch b = llama_batch_init(5, embd, 3);
        EXPECT_EQ(b.n_tokens, 0);
        EXPECT_EQ(b.token == nullptr, embd != 0);
        EXPECT_EQ(b.embd == nullptr, embd == 0);
        ASSERT_NE(b.seq_id, nullptr);
        for (int i = 0; i < 5; i++) {
            ASSERT_NE(b.seq_id[i], nullptr);
            b.seq_id[i][2] = i; // room for n_seq_max ids
        }
        b.n_tokens = 2; // the caller's count: every slot is still released
        llama_batch_free(b);
    }
}
