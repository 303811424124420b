// Context state and session files on the real stories model: a restored
// state continues exactly like the original, the session header has its
// fixed layout, and damaged or foreign files are refused without touching
// the context.

#include "llama-context.h"
#include "llama-model.h"
#include "llama-state.h"
#include "llama.h"

#include "model-factory.h"
#include "handles.h"
#include "log-capture.h"
#include "cut-writes.h"
#include "shared-files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// "Once upon a time" with BOS.
const std::vector<llama_token> kPrompt = { 1, 403, 407, 261, 378 };

// Collects the runtime's log lines for the test's lifetime.
struct log_capture {
    // Holds one string per callback call, in arrival order. A message may reach the callback in
    // pieces, so a needle that spans two calls is missed by contains(), while all() joins the
    // pieces for failure output.
    std::vector<std::string> lines;
    // The callback is process-wide and keeps a raw pointer to this object, so the object must stay
    // at one address while installed. The lambda captures nothing because it has to convert to a
    // plain function pointer; the object travels through the user-data argument instead.
    log_capture() {
        llama_log_set([](enum llama_log_level, const char * text, void * ud) {
            static_cast<log_capture *>(ud)->lines.emplace_back(text);
        }, this);
    }
    // Passing null puts the default logger back. Without this, a later log line would write
    // through a pointer to a destroyed object.
    ~log_capture() { llama_log_set(nullptr, nullptr); }
    bool contains(const std::string & needle) const {
        return std::any_of(lines.begin(), lines.end(), [&](const std::string & l) { return l.find(needle) != std::string::npos; });
    }
    std::string all() const {
        std::string s;
        for (const auto & l : lines) s += l;
        return s;
    }
};

// Fixture that loads the model once for the whole suite and lets each test build its own contexts
// on it. The contexts borrow the model through a raw pointer, so they must be gone before
// TearDownTestSuite releases it; tests meet this by holding them as locals.
class StateTest : public ::testing::Test {
protected:
    static model_ptr model;

    static void SetUpTestSuite() {
        llama_model_params mp = llama_model_default_params();
        model.reset(llama_load_model_from_file(qv_stories_path().c_str(), mp));
    }
    static void TearDownTestSuite() { model.reset(); }

    // A fatal failure here makes the framework skip the test body, so a model that did not load
    // gives a clear failure instead of a null dereference in make().
    void SetUp() override { ASSERT_TRUE(model); }

    // The batch size follows the context size so that a test can fill the whole cache with one
    // decode, as the 32-token case does. The context size also fixes the cell count: the default
    // of 64 is what the byte offsets further down rely on.
    static llama_context_params params(uint32_t n_ctx = 64, uint32_t seed = 7) {
        llama_context_params cp = llama_context_default_params();
        cp.seed            = seed;
        cp.n_ctx           = n_ctx;
        cp.n_batch         = n_ctx;
        cp.n_threads       = 2;
        cp.n_threads_batch = 2;
        return cp;
    }

    static context_ptr make(llama_context_params cp = params()) {
        return context_ptr(llama_new_context_with_model(model.get(), cp));
    }

    // The tokens go in at positions 0 to 4 of sequence 0, so the next free position is
    // kPrompt.size(). The local copy is needed because the batch takes a non-const pointer. The
    // function returns void because ASSERT_EQ requires it.
    static void decode_prompt(llama_context * ctx) {
        std::vector<llama_token> p = kPrompt;
        ASSERT_EQ(llama_decode(ctx, llama_batch_get_one(p.data(), (int32_t) p.size(), 0, 0)), 0);
    }

    // Returns a copy because the pointer leads into the context's own buffer, which the next
    // decode overwrites. One row of n_vocab floats is read, which is the row of the last token for
    // the batches used here.
    static std::vector<float> logits(llama_context * ctx) {
        const int32_t n_vocab = llama_n_vocab(model.get());
        return std::vector<float>(llama_get_logits(ctx), llama_get_logits(ctx) + n_vocab);
    }

    // Greedy continuation from n_past, with the logits seen at every step and
    // one random draw (the restored engine must continue its sequence too).
    struct continuation {
        std::vector<llama_token> tokens;
        std::vector<std::vector<float>> logits;
        uint32_t draw = 0;
        // Floats are compared exactly, with no tolerance: a restored context runs the same
        // arithmetic on the same data, so any difference means that some state was not carried
        // over.
        bool operator==(const continuation & o) const { return tokens == o.tokens && logits == o.logits && draw == o.draw; }
    };
    // Advances the context: it takes one number from the engine and adds n cells to the cache.
    // Anything to be compared in the pre-continuation state must therefore be read before this
    // call. n_past must be the first unused position, and a row of logits must already be present
    // from an earlier decode.
    static continuation continue_greedy(llama_context * ctx, int n_past, int n) {
        continuation c;
        c.draw = ctx->rng();
        for (int i = 0; i < n; i++) {
            // The row has to be read before the decode below replaces it. The chosen token is then
            // fed back at position n_past + i, so an error in a restored cache row shows up in the
            // following rows. On a tie max_element picks the lowest token id.
            const std::vector<float> l = logits(ctx);
            llama_token tok = (llama_token) (std::max_element(l.begin(), l.end()) - l.begin());
            c.logits.push_back(l);
            c.tokens.push_back(tok);
            EXPECT_EQ(llama_decode(ctx, llama_batch_get_one(&tok, 1, n_past + i, 0)), 0);
        }
        return c;
    }

    static void write_file(const std::string & path, const std::vector<uint8_t> & bytes) {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f.write((const char *) bytes.data(), (std::streamsize) bytes.size());
    }
};

model_ptr StateTest::model;

// Copies the bytes instead of casting the pointer, since fields in these records need not be
// aligned for T. There is no bounds check: off + sizeof(T) must lie within the buffer.
template <typename T> T get_at(const std::vector<uint8_t> & b, size_t off) {
    T v;
    memcpy(&v, b.data() + off, sizeof(T));
    return v;
}
// Overwrites in place and leaves the size unchanged. T decides how many bytes are written, so
// callers name it explicitly: a plain literal such as 65 would otherwise be written as an int even
// where the field is 8 bytes wide.
template <typename T> void put_at(std::vector<uint8_t> & b, size_t off, T v) { memcpy(b.data() + off, &v, sizeof(T)); }

} // namespace

// ---------------------------------------------------------------------------

TEST_F(StateTest, RestoredStateContinuesExactlyLikeTheOriginal) {
    context_ptr a = make();
    ASSERT_TRUE(a);
    decode_prompt(a.get());

    // The state size is an upper bound used for allocation, while the copy returns the bytes
    // actually written. The two may differ, so later comparisons use the written count.
    const size_t bound = llama_get_state_size(a.get());
    std::vector<uint8_t> record(bound);
    const size_t written = llama_copy_state_data(a.get(), record.data());
    EXPECT_LE(written, bound);

    // A different seed and a used cache: all of it must be replaced.
    context_ptr b = make(params(64, 99));
    ASSERT_TRUE(b);
    {
        llama_token t = 300;
        ASSERT_EQ(llama_decode(b.get(), llama_batch_get_one(&t, 1, 0, 0)), 0);
    }
    // The return value is the number of bytes consumed. Equality with the written count shows that
    // reader and writer agree on where the record ends. Head and used are compared now because the
    // continuations below move both.
    EXPECT_EQ(llama_set_state_data(b.get(), record.data()), written);
    EXPECT_EQ(b->kv_self.head, a->kv_self.head);
    EXPECT_EQ(b->kv_self.used, a->kv_self.used);

    const int n_past = (int) kPrompt.size();
    const continuation want = continue_greedy(a.get(), n_past, 8);
    const continuation got  = continue_greedy(b.get(), n_past, 8);
    EXPECT_TRUE(got == want) << "restored context drifted from the original";
}

TEST_F(StateTest, FullCacheWithSharedSequencesStaysInItsBoundAndKeepsItsRows) {
    // Every cell filled, so the live head has wrapped to 0, and four
    // sequences per cell: the cell records are at their largest and every
    // row must still travel.
    context_ptr a = make(params(32));
    ASSERT_TRUE(a);
    std::vector<llama_token> toks(32);
    for (int i = 0; i < 32; i++) toks[i] = 259 + i;
    // 32 tokens into 32 cells leave no free cell. The head check that follows is a precondition of
    // the test: a writer that saved only the rows below the head would save none here.
    ASSERT_EQ(llama_decode(a.get(), llama_batch_get_one(toks.data(), 32, 0, 0)), 0);
    ASSERT_EQ(a->kv_self.head, 0u);
    // Copying sequence 0 to 1, 2 and 3 over the whole position range adds ids to existing cells
    // and uses no new ones. Each cell then stores four ids, which makes its record 12 + 4 * 4 = 28
    // bytes.
    for (llama_seq_id s = 1; s <= 3; s++) llama_kv_cache_seq_cp(a.get(), 0, s, -1, -1);
    // One cell given back, so that both contexts can decode one more token.
    llama_kv_cache_seq_rm(a.get(), -1, 31, -1);

    const size_t bound = llama_get_state_size(a.get());
    const size_t guard = 4096;
    // The guard bytes past the bound hold a known pattern, so a write beyond the promised size
    // shows up as a changed byte rather than as silent heap damage.
    std::vector<uint8_t> record(bound + guard, 0xA5);
    const size_t written = llama_copy_state_data(a.get(), record.data());
    EXPECT_LE(written, bound);
    EXPECT_TRUE(std::all_of(record.begin() + bound, record.end(), [](uint8_t v) { return v == 0xA5; }))
        << "the record overran its bound";

    context_ptr b = make(params(32));
    ASSERT_TRUE(b);
    EXPECT_EQ(llama_set_state_data(b.get(), record.data()), written);
    // The token count adds up the sequences of each cell: 31 occupied cells with four ids give
    // 124.
    EXPECT_EQ(llama_get_kv_cache_token_count(b.get()), 4 * 31);

    llama_token t = 300;
    // Position 31 goes into the one cell that was given back. The new token attends to the 31
    // earlier positions, so equal logits require their rows to have been restored even though the
    // saved head had wrapped.
    ASSERT_EQ(llama_decode(a.get(), llama_batch_get_one(&t, 1, 31, 0)), 0);
    ASSERT_EQ(llama_decode(b.get(), llama_batch_get_one(&t, 1, 31, 0)), 0);
    EXPECT_EQ(logits(b.get()), logits(a.get())) << "rows of the wrapped cache were not restored";
}

TEST_F(StateTest, RestoreAddsStoredSequencesToThoseACellHolds) {
    context_ptr a = make();
    ASSERT_TRUE(a);
    decode_prompt(a.get());
    std::vector<uint8_t> record(llama_get_state_size(a.get()));
    llama_copy_state_data(a.get(), record.data());

    context_ptr b = make();
    ASSERT_TRUE(b);
    llama_token t = 300;
    // The last argument puts this token in sequence 1, so cell 0 of the target already has an
    // owner that the record does not mention. The record's cell 0 belongs to sequence 0, and after
    // the restore both ids must be there.
    ASSERT_EQ(llama_decode(b.get(), llama_batch_get_one(&t, 1, 0, 1)), 0);
    ASSERT_NE(llama_set_state_data(b.get(), record.data()), 0u);
    EXPECT_TRUE(b->kv_self.cells[0].has_seq_id(0));
    EXPECT_TRUE(b->kv_self.cells[0].has_seq_id(1));
}

TEST_F(StateTest, SessionFileRoundTripRestoresTokensAndContinuation) {
    context_ptr a = make();
    ASSERT_TRUE(a);
    decode_prompt(a.get());
    const std::string path = qv_temp_path("session.bin");
    ASSERT_TRUE(llama_save_session_file(a.get(), path.c_str(), kPrompt.data(), kPrompt.size()));

    context_ptr b = make();
    ASSERT_TRUE(b);
    // The vector's size is the capacity offered to the loader, which fills the buffer but does not
    // resize it. The real count comes back separately in n_tokens.
    std::vector<llama_token> tokens(kPrompt.size());
    size_t n_tokens = 0;
    ASSERT_TRUE(llama_load_session_file(b.get(), path.c_str(), tokens.data(), tokens.size(), &n_tokens));
    EXPECT_EQ(n_tokens, kPrompt.size());
    EXPECT_EQ(tokens, kPrompt);

    const int n_past = (int) kPrompt.size();
    EXPECT_TRUE(continue_greedy(b.get(), n_past, 6) == continue_greedy(a.get(), n_past, 6));
}

TEST_F(StateTest, SessionHeaderLayout) {
    context_ptr a = make();
    ASSERT_TRUE(a);
    decode_prompt(a.get());

    struct layout_case {
        size_t n_tokens;
    } cases[] = { { kPrompt.size() }, { 0 } };
    for (const layout_case & c : cases) {
        SCOPED_TRACE(c.n_tokens);
        const std::string path = qv_temp_path("layout.bin");
        ASSERT_TRUE(llama_save_session_file(a.get(), path.c_str(), kPrompt.data(), c.n_tokens));
        const std::vector<uint8_t> b = qv_file_bytes(path);
        // Has to be fatal, because the reads below are unchecked and reach up to byte 96.
        ASSERT_GE(b.size(), 96u);

        // These are the file's bytes in order. Read as a little-endian 32-bit number they give
        // 0x6767736E, the form that appears in the loader's error message.
        const uint8_t magic[4] = { 0x6E, 0x73, 0x67, 0x67 };
        EXPECT_EQ(memcmp(b.data(), magic, 4), 0);
        EXPECT_EQ(get_at<uint32_t>(b, 4), 3u);
        // The hyperparameters are stored as a raw image of the struct, from byte 8 to byte 92.
        // Changing the order or size of its fields therefore changes the file format, and the
        // single-field checks below pin three of the offsets.
        EXPECT_EQ(memcmp(b.data() + 8, &model->hparams, 84), 0);
        EXPECT_EQ(get_at<uint32_t>(b, 8 + 4), 512u);  // n_vocab
        EXPECT_EQ(get_at<uint32_t>(b, 8 + 24), 5u);   // n_layer
        EXPECT_EQ(get_at<float>(b, 8 + 56), 1e-5f);   // f_norm_rms_eps
        EXPECT_EQ(get_at<uint32_t>(b, 92), (uint32_t) c.n_tokens);
        for (size_t i = 0; i < c.n_tokens; i++) EXPECT_EQ(get_at<int32_t>(b, 96 + 4 * i), kPrompt[i]);

        // The state record follows the tokens and is exactly what the memory copy writes.
        std::vector<uint8_t> record(llama_get_state_size(a.get()));
        // The argument is evaluated first, so the copy runs into the full-size buffer and the
        // vector is then cut down to the bytes written.
        record.resize(llama_copy_state_data(a.get(), record.data()));
        const size_t state_at = 96 + 4 * c.n_tokens;
        ASSERT_EQ(b.size(), state_at + record.size());
        EXPECT_TRUE(std::equal(record.begin(), record.end(), b.begin() + state_at));
    }
}

// A save cut short by a full disk keeps the session it would have replaced.
TEST_F(StateTest, AFailedSaveKeepsTheSessionAtThePath) {
    context_ptr a = make();
    ASSERT_TRUE(a);
    decode_prompt(a.get());
    context_ptr b = make();
    ASSERT_TRUE(b);
    // The first callback saves and reports success; the second reports whether the file at the
    // path still loads with the prompt's tokens. Loading goes into b so that checking the file
    // does not replace the state of a, which is being saved.
    qv_expect_cut_write_keeps_file(
        [&](const std::string & path) {
            captured_log log;
            return llama_save_session_file(a.get(), path.c_str(), kPrompt.data(), kPrompt.size());
        },
        [&](const std::string & path) {
            std::vector<llama_token> tokens(kPrompt.size());
            size_t n_tokens = 0;
            return llama_load_session_file(b.get(), path.c_str(), tokens.data(), tokens.size(), &n_tokens) &&
                   tokens == kPrompt;
        });
}

TEST_F(StateTest, SaveToAnUnwritablePathFailsWithoutThrowing) {
    context_ptr a = make();
    ASSERT_TRUE(a);
    // The two paths fail at different stages. The first cannot be opened because its directory
    // does not exist. The second is a Linux device that opens normally but reports no space on
    // writing, so the error surfaces only once data is written out.
    EXPECT_FALSE(llama_save_session_file(a.get(), "/nonexistent-dir/x/session.bin", kPrompt.data(), kPrompt.size()));
    captured_log log;
    EXPECT_FALSE(llama_save_session_file(a.get(), "/dev/full", kPrompt.data(), kPrompt.size()));
    EXPECT_TRUE(log.has("error saving session file /dev/full: write error: ")) << log.text();
}

TEST_F(StateTest, AFailedSaveNamesTheFileAndTheReason) {
    context_ptr a = make();
    ASSERT_TRUE(a);
    decode_prompt(a.get());
    qv_expect_failed_save_names_the_file(
        [&](const char * path, std::string & text) {
            captured_log log;
            const bool ok = llama_save_session_file(a.get(), path, kPrompt.data(), kPrompt.size());
            text = log.text();
            return ok;
        },
        "error saving session file ");
}

TEST_F(StateTest, DamagedOrForeignSessionFilesAreRefusedAndLeaveTheContextAlone) {
    context_ptr src = make();
    ASSERT_TRUE(src);
    decode_prompt(src.get());
    const std::string good_path = qv_temp_path("good.bin");
    ASSERT_TRUE(llama_save_session_file(src.get(), good_path.c_str(), kPrompt.data(), kPrompt.size()));
    const std::vector<uint8_t> good = qv_file_bytes(good_path);

    // Offsets inside the state record.
    const size_t S        = 96 + 4 * kPrompt.size();
    const size_t cap      = src->logits.capacity();
    const size_t at_cap   = S + 8 + 65536;
    const size_t at_count = at_cap + 8;
    const size_t at_emb   = at_count + 8 + 4 * cap;
    const size_t at_kvbuf = at_emb + 8;             // no embedding kept
    const size_t at_head  = at_kvbuf + 8;
    const size_t at_cells = at_head + 4;
    const size_t at_used  = at_cells + 4;
    // These checks confirm the computed offsets against known values before anything is damaged. A
    // wrong offset would corrupt some other field and test a different refusal than the one named.
    ASSERT_EQ(get_at<uint32_t>(good, at_cells), 64u);
    ASSERT_EQ(get_at<uint32_t>(good, at_head), (uint32_t) kPrompt.size());
    // Found from the end, which avoids computing the size of the KV rows in between. A cell record
    // is a 4-byte position, an 8-byte id count and 4 bytes per id, so 64 cells with five ids in
    // total take 768 + 20 = 788 bytes.
    const size_t at_first_cell = good.size() - 64 * 12 - 4 * kPrompt.size();
    ASSERT_EQ(get_at<int32_t>(good, at_first_cell), 0);
    ASSERT_EQ(get_at<uint64_t>(good, at_first_cell + 4), 1u);

    using edit = std::function<void(std::vector<uint8_t> &)>;
    // One refusal: the edit applied to a good file, the token capacity offered to the loader, and
    // text the log must contain. Checking the text matters because a file can be refused for the
    // wrong reason and still return false.
    struct damage_case {
        const char * name;
        edit         damage;
        size_t       capacity;
        const char * message;
    } cases[] = {
        { "wrong magic", [](std::vector<uint8_t> & b) { put_at<uint32_t>(b, 0, 0x6767736Fu); }, 16,
          "unknown (magic, version) for session file: 6767736f, 00000003" },
        { "version 1", [](std::vector<uint8_t> & b) { put_at<uint32_t>(b, 4, 1u); }, 16,
          "unknown (magic, version) for session file: 6767736e, 00000001" },
        { "another vocabulary size", [](std::vector<uint8_t> & b) { put_at<uint32_t>(b, 8 + 4, 513u); }, 16,
          "model hparams didn't match from session file!" },
        { "rms epsilon 2e-9 off",
          [](std::vector<uint8_t> & b) { put_at<float>(b, 8 + 56, get_at<float>(b, 8 + 56) + 2e-9f); }, 16,
          "model hparams didn't match from session file!" },
        { "rope finetuned bit", [](std::vector<uint8_t> & b) { b[8 + 72] ^= 0x08; }, 16,
          "model hparams didn't match from session file!" },
        { "capacity one below the count", [](std::vector<uint8_t> &) {}, kPrompt.size() - 1,
          "token count in session file exceeded capacity! 5 > 4" },
        { "cut inside the header", [](std::vector<uint8_t> & b) { b.resize(50); }, 16, "unexpectedly reached end of file" },
        { "cut inside the tokens", [](std::vector<uint8_t> & b) { b.resize(100); }, 16, "unexpectedly reached end of file" },
        { "cut inside the KV rows", [=](std::vector<uint8_t> & b) { b.resize(at_used + 100); }, 16, "ends early" },
        { "cut inside the cell records", [](std::vector<uint8_t> & b) { b.resize(b.size() - 7); }, 16, "ends early" },
        { "state far too large", [](std::vector<uint8_t> & b) { b.resize(b.size() + (64u << 20)); }, 16,
          "the state size in session file is too big!" },
        { "engine text longer than its area", [=](std::vector<uint8_t> & b) { put_at<uint64_t>(b, S, 65537); }, 16,
          "random engine text" },
        { "engine text that does not parse", [=](std::vector<uint8_t> & b) { b[S + 8] = 'x'; }, 16, "does not parse" },
        { "more logits than the capacity", [=](std::vector<uint8_t> & b) { put_at<uint64_t>(b, at_count, cap + 1); }, 16,
          "logits" },
        { "logits capacity beyond the record", [=](std::vector<uint8_t> & b) { put_at<uint64_t>(b, at_cap, 1ull << 60); },
          16, "ends early" },
        { "embedding the context does not keep", [=](std::vector<uint8_t> & b) { put_at<uint64_t>(b, at_emb, 64); }, 16,
          "embedding" },
        { "another KV buffer size", [=](std::vector<uint8_t> & b) { put_at<uint64_t>(b, at_kvbuf, 12345); }, 16,
          "KV cache of" },
        { "cell count too large", [=](std::vector<uint8_t> & b) { put_at<uint32_t>(b, at_cells, 65); }, 16,
          "does not fit the cache" },
        { "cell count too small", [=](std::vector<uint8_t> & b) { put_at<uint32_t>(b, at_cells, 63); }, 16,
          "does not fit the cache" },
        { "head past the cells", [=](std::vector<uint8_t> & b) { put_at<uint32_t>(b, at_head, 65); }, 16,
          "does not fit the cache" },
        { "used past the cells", [=](std::vector<uint8_t> & b) { put_at<uint32_t>(b, at_used, 1000); }, 16,
          "does not fit the cache" },
        { "sequence id count past the record",
          [=](std::vector<uint8_t> & b) { put_at<uint64_t>(b, at_first_cell + 4, 1ull << 62); }, 16, "ends early" },
        // Images no context can be in. Cells 0..4 hold one id each (16 bytes
        // a record), cells 5.. are free (12 bytes).
        { "used count above the cells in use", [=](std::vector<uint8_t> & b) { put_at<uint32_t>(b, at_used, 6); }, 16,
          "counts 6 cells in use but holds 5" },
        { "free cell that keeps a sequence",
          [=](std::vector<uint8_t> & b) { put_at<int32_t>(b, at_first_cell + 4 * 16, -1); }, 16,
          "cell 4 at position -1 belongs to 1 sequences" },
        { "used cell without a sequence",
          [=](std::vector<uint8_t> & b) { put_at<int32_t>(b, at_first_cell + 5 * 16, 9); }, 16,
          "cell 5 at position 9 belongs to 0 sequences" },
        { "negative sequence id", [=](std::vector<uint8_t> & b) { put_at<int32_t>(b, at_first_cell + 16 + 12, -3); },
          16, "negative sequence id -3" },
        { "token past the vocabulary", [](std::vector<uint8_t> & b) { put_at<int32_t>(b, 96 + 4, 512); }, 16,
          "token 512 at index 1 in session file is outside the vocabulary" },
        { "negative token", [](std::vector<uint8_t> & b) { put_at<int32_t>(b, 96, -1); }, 16,
          "token -1 at index 0 in session file is outside the vocabulary" },
        { "logits that are not a whole row", [=](std::vector<uint8_t> & b) { put_at<uint64_t>(b, at_count, 511); }, 16,
          "511 logits are not whole rows" },
        { "bytes after the record", [](std::vector<uint8_t> & b) { b.insert(b.end(), 4, 0); }, 16,
          "4 bytes follow the state record" },
    };

    for (const damage_case & c : cases) {
        SCOPED_TRACE(c.name);
        // Starts from the undamaged bytes again, so edits do not pile up and one case cannot hide
        // the next.
        std::vector<uint8_t> bytes = good;
        c.damage(bytes);
        const std::string path = qv_temp_path("damaged.bin");
        write_file(path, bytes);

        context_ptr dst = make();
        ASSERT_TRUE(dst);
        llama_token t = 300;
        // Gives the target a state of its own to lose: one cell in use, a moved head and a row of
        // logits. In a fresh context, a loader that cleared the cache before failing would go
        // unnoticed.
        ASSERT_EQ(llama_decode(dst.get(), llama_batch_get_one(&t, 1, 0, 0)), 0);
        const std::vector<float> logits_before = logits(dst.get());
        const uint32_t head_before = dst->kv_self.head;
        // Draws from a copy, so looking at the next number does not advance the context's engine.
        // The same is done after the load, and the two draws match only if the engine was left as
        // it was.
        const uint32_t draw_before = std::mt19937(dst->rng)();

        std::vector<llama_token> tokens(c.capacity);
        size_t n_tokens = 0;
        // Created after the context and the decode, so their log lines are not collected and the
        // message has to come from the load.
        log_capture log;
        EXPECT_FALSE(llama_load_session_file(dst.get(), path.c_str(), tokens.data(), tokens.size(), &n_tokens));
        EXPECT_TRUE(log.contains(c.message)) << log.all();

        EXPECT_EQ(logits(dst.get()), logits_before);
        EXPECT_EQ(dst->kv_self.head, head_before);
        EXPECT_EQ(dst->kv_self.cells.size(), 64u);
        EXPECT_EQ(llama_get_kv_cache_used_cells(dst.get()), 1);
        EXPECT_EQ(std::mt19937(dst->rng)(), draw_before);
    }
}

TEST_F(StateTest, UnusualButPossibleCellsAreAccepted) {
    // Positions at or past the cell count and positions held twice arise from
    // shifts and divisions; they load, and the cache stays usable (a shift of
    // a restored position near the top stops at the largest position).
    context_ptr src = make();
    ASSERT_TRUE(src);
    decode_prompt(src.get());
    std::vector<uint8_t> record(llama_get_state_size(src.get()));
    record.resize(llama_copy_state_data(src.get(), record.data()));
    const size_t at_first_cell = record.size() - 64 * 12 - 4 * kPrompt.size();
    // The first cells hold one id each, so their records are 16 bytes apart and + 16 and + 32 are
    // the positions of cells 1 and 2. The edits keep the record's length and leave ids and counts
    // consistent.
    put_at<int32_t>(record, at_first_cell, 64);              // at n_ctx
    put_at<int32_t>(record, at_first_cell + 16, 2147483646); // far past it
    put_at<int32_t>(record, at_first_cell + 32, 3);          // cell 3 holds 3 too

    context_ptr dst = make();
    ASSERT_TRUE(dst);
    EXPECT_EQ(llama_set_state_data(dst.get(), record.data()), record.size());
    EXPECT_EQ(dst->kv_self.cells[0].pos, 64);
    EXPECT_EQ(dst->kv_self.cells[2].pos, 3);
    EXPECT_EQ(dst->kv_self.cells[3].pos, 3);
    // The range takes in the positions of sequence 0 from 0 upwards. Cell 0 moves from 64 to 164,
    // while 2147483646 + 100 would overflow a 32-bit position and is held at 2147483647.
    llama_kv_cache_seq_shift(dst.get(), 0, 0, -1, 100);
    EXPECT_EQ(dst->kv_self.cells[1].pos, 2147483647);
    EXPECT_EQ(dst->kv_self.cells[0].pos, 164);
}

TEST_F(StateTest, SessionChecksThatAcceptNearMatches) {
    context_ptr src = make();
    ASSERT_TRUE(src);
    decode_prompt(src.get());
    const std::string path = qv_temp_path("near.bin");
    ASSERT_TRUE(llama_save_session_file(src.get(), path.c_str(), kPrompt.data(), kPrompt.size()));
    std::vector<uint8_t> bytes = qv_file_bytes(path);
    // Fields a session does not depend on: the clamp, the ALiBi bias, the scaling type.
    put_at<float>(bytes, 8 + 76, 123.0f);
    put_at<float>(bytes, 8 + 80, 4.0f);
    bytes[8 + 72] ^= 0x02;
    write_file(path, bytes);

    context_ptr dst = make();
    ASSERT_TRUE(dst);
    std::vector<llama_token> tokens(kPrompt.size()); // capacity equal to the count
    size_t n_tokens = 0;
    EXPECT_TRUE(llama_load_session_file(dst.get(), path.c_str(), tokens.data(), tokens.size(), &n_tokens));
    EXPECT_EQ(n_tokens, kPrompt.size());
}

TEST_F(StateTest, MemoryRecordsThatDoNotFitTheContextAreRefused) {
    context_ptr a = make();
    ASSERT_TRUE(a);
    decode_prompt(a.get());
    std::vector<uint8_t> record(llama_get_state_size(a.get()));
    const size_t written = llama_copy_state_data(a.get(), record.data());

    struct fit_case {
        const char *         name;
        llama_context_params cp;
    } cases[] = {
        { "fewer cells", params(32) },
        { "F32 cache", [] { llama_context_params p = params(); p.type_k = GGML_TYPE_F32; p.type_v = GGML_TYPE_F32; return p; }() },
        { "embedding kept", [] { llama_context_params p = params(); p.embedding = true; return p; }() },
    };
    for (const fit_case & c : cases) {
        SCOPED_TRACE(c.name);
        context_ptr b = make(c.cp);
        ASSERT_TRUE(b);
        log_capture log;
        EXPECT_EQ(llama_set_state_data(b.get(), record.data()), 0u);
        // The target is fresh, so zero used cells shows that the refusal came before any cell was
        // filled in.
        EXPECT_EQ(b->kv_self.used, 0u);
        EXPECT_FALSE(log.lines.empty());
    }

    // A record no context can be in is refused the same way, and the context
    // goes on decoding as it was.
    {
        context_ptr b = make();
        ASSERT_TRUE(b);
        llama_token t = 300;
        ASSERT_EQ(llama_decode(b.get(), llama_batch_get_one(&t, 1, 0, 0)), 0);
        const std::vector<float> before = logits(b.get());
        std::vector<uint8_t> damaged = record;
        // Measured back from written, not from record.size(), because this buffer was not cut down
        // and may have unused bytes at its end.
        const size_t at_first_cell = written - 64 * 12 - 4 * kPrompt.size();
        // The id follows the 4-byte position and the 8-byte count, hence + 12. It lies near the
        // end of the record, so a reader that applied fields as it went would already have
        // replaced the logits and the cache rows by the time it met the bad id.
        put_at<int32_t>(damaged, at_first_cell + 12, -5); // the id of cell 0
        log_capture log;
        EXPECT_EQ(llama_set_state_data(b.get(), damaged.data()), 0u);
        EXPECT_TRUE(log.contains("negative sequence id -5")) << log.all();
        EXPECT_EQ(logits(b.get()), before);
        EXPECT_EQ(b->kv_self.used, 1u);
        // Position 1 directly follows the token decoded before the refused restore, so this
        // succeeds only if the cache is still in working order.
        EXPECT_EQ(llama_decode(b.get(), llama_batch_get_one(&t, 1, 1, 0)), 0);
    }

    // The bounded reader refuses a record that ends early.
    context_ptr b = make();
    size_t n_read = 0;
    log_capture log;
    // llama_set_state_data takes no length, so a short buffer can be tested only through this
    // variant. One missing byte must be enough for a refusal. The full record then loads into the
    // same context, which shows that the failed attempt left nothing behind that blocks a later
    // one.
    EXPECT_FALSE(llama_set_state_data_internal(b.get(), record.data(), written - 1, &n_read));
    EXPECT_TRUE(llama_set_state_data_internal(b.get(), record.data(), written, &n_read));
    EXPECT_EQ(n_read, written);
}
