// LLaMA v2 state blobs and session files: the blob's layout field by field,
// the packed cache rows against the cache, restores that give back the same
// generator, logits and cache (and the same next evaluation), damaged blobs
// and session files refused with the context left as it was.

#include "v2-fixtures.h"
#include "llama_v2-context.h"
#include "cut-writes.h"

#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

namespace {

// Width in bytes of the slot for the generator's decimal text. The slot has this size however
// short the text is, so the fields after it sit at fixed offsets.
const size_t kRngField = 65536;
// Blob bytes that don't depend on the model: the 65536-byte generator slot, five 8-byte words
// (generator text size, logits capacity, logits count, embedding size, cache size) and the 4-byte
// token count, so 65536 + 40 + 4 = 65580.
const size_t kFixed    = 65580;

// Owns one context for the length of a test and swallows what the load prints. A failed load shows
// as a null ctx, which tests assert against before they use it.
struct ctx_holder {
    llama_v2_context * ctx = nullptr;
    explicit ctx_holder(const std::string & path, int n_ctx = 64, bool f16_kv = true, bool embedding = false) {
        llama_v2_context_params p = v2_params(false);
        p.n_ctx                   = n_ctx;
        p.f16_kv                  = f16_kv;
        p.embedding               = embedding;
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        ctx = llama_v2_init_from_file(path.c_str(), p);
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
    }
    ~ctx_holder() { llama_v2_free(ctx); }
};

// Written on the first call and shared by the contexts of this file. Two layers rather than one
// make the layer stride count when cache offsets are checked.
const std::string & model_path() {
    static const std::string path = v2_write(v2_model(QV_GGJT_V3, GGML_V2_TYPE_F32, false, 2));
    return path;
}

// Goes through memcpy because a byte buffer promises no alignment for wider types. The caller
// keeps off + 8 within the vector; nothing is checked here.
uint64_t u64_at(const std::vector<uint8_t> & b, size_t off) {
    uint64_t v;
    memcpy(&v, b.data() + off, sizeof(v));
    return v;
}

int32_t i32_at(const std::vector<uint8_t> & b, size_t off) {
    int32_t v;
    memcpy(&v, b.data() + off, sizeof(v));
    return v;
}

// A cache with n positions written (a pattern in every element), logits and
// an advanced generator: what an evaluation would leave.
void fake_evaluation(llama_v2_context * ctx, int n, uint32_t salt) {
    llama_v2_kv_cache & kv = ctx->model.kv_self;
    uint8_t * k            = (uint8_t *) kv.k->data;
    uint8_t * v            = (uint8_t *) kv.v->data;
    // One index runs over both tensors, so this relies on v having at least as many bytes as k.
    for (size_t i = 0; i < ggml_v2_nbytes(kv.k); i++) {
        // With salt 3, byte 1 becomes 7 + 3 = 10 in k and 13 + 3 = 16 in v. Another salt below 256
        // changes every byte, so two contexts filled with different salts can't match by accident.
        k[i] = (uint8_t) (i * 7 + salt);
        v[i] = (uint8_t) (i * 13 + salt);
    }
    kv.n = n;
    // The fresh-context test shows a logits capacity of n_vocab, so this resize stays within it.
    // Growing past it would change the capacity that the blob records and that a restore compares.
    ctx->logits.resize(llama_v2_n_vocab(ctx));
    for (size_t i = 0; i < ctx->logits.size(); i++) {
        // Quarters and small whole numbers are exact in a float, so logits can be compared with
        // ==. Index 2 with salt 3 gives 3.5.
        ctx->logits[i] = 0.25f * (float) i + (float) salt;
    }
    // Moves the generator on by salt draws, so contexts filled with different salts also differ in
    // their generators.
    ctx->rng.discard(salt);
}

std::vector<uint8_t> copy_state(llama_v2_context * ctx) {
    // The state size is an upper bound that counts the whole cache buffer, so the vector is cut
    // down to the bytes really written. The 0xAB fill makes bytes the copy skipped differ from the
    // zeros a test expects.
    std::vector<uint8_t> blob(llama_v2_get_state_size(ctx), 0xAB);
    const size_t n = llama_v2_copy_state_data(ctx, blob.data());
    EXPECT_GT(n, 0u);
    blob.resize(n);
    return blob;
}

// Compares the announced size with the written one: the announced size includes the full cache
// buffer, while a cache without positions adds no rows to the blob. With 40 tokens in the
// vocabulary the blob has 65580 + 160 = 65740 bytes.
TEST(LlamaV2State, FreshContextWritesTheFixedFieldsAndNoCacheRows) {
    ctx_holder a(model_path());
    ASSERT_NE(a.ctx, nullptr);
    const size_t n_vocab = (size_t) llama_v2_n_vocab(a.ctx);
    EXPECT_EQ(llama_v2_get_state_size(a.ctx), kFixed + 4 * n_vocab + a.ctx->model.kv_self.buf.size);

    const std::vector<uint8_t> blob = copy_state(a.ctx);
    ASSERT_EQ(blob.size(), kFixed + 4 * n_vocab);

    // the generator as its decimal text, zeros after it
    const uint64_t rng_size = u64_at(blob, 0);
    std::ostringstream rng_text;
    rng_text << a.ctx->rng;
    EXPECT_EQ(rng_size, rng_text.str().size());
    EXPECT_EQ(std::string((const char *) blob.data() + 8, rng_size), rng_text.str());
    EXPECT_EQ(blob[8 + rng_size], 0);
    // Last byte of the slot, at offset 65543. Together with the byte right after the text it shows
    // the padding was written, since copy_state fills the buffer with 0xAB.
    EXPECT_EQ(blob[8 + kRngField - 1], 0);

    size_t off = 8 + kRngField;
    EXPECT_EQ(u64_at(blob, off), n_vocab); // logits capacity
    EXPECT_EQ(u64_at(blob, off + 8), 0u);  // no logits yet
    // Room for the full logits capacity is kept even when the count is 0, so the embedding size
    // sits at 65544 + 16 + 160 = 65720 for 40 tokens.
    off += 16 + 4 * n_vocab;
    EXPECT_EQ(u64_at(blob, off), 0u); // no embedding
    EXPECT_EQ(u64_at(blob, off + 8), a.ctx->model.kv_self.buf.size);
    // The token count is the last fixed field, four bytes at offset 65736, and ends this blob at
    // 65740.
    EXPECT_EQ(i32_at(blob, off + 16), 0);

    ctx_holder b(model_path());
    EXPECT_EQ(llama_v2_set_state_data(b.ctx, blob.data()), blob.size());
    EXPECT_EQ(llama_v2_get_kv_cache_token_count(b.ctx), 0);
}

// Checks the packing in both element widths. The cache has room for n_ctx positions per layer, but
// the blob holds just the n_tok in use, so the strides differ between the two.
TEST(LlamaV2State, CacheRowsArePackedAndRestoredPositionByPosition) {
    for (bool f16_kv : { true, false }) {
        SCOPED_TRACE(f16_kv ? "F16 cache" : "F32 cache");
        // The last argument turns embeddings on, which gives the context an embedding vector to
        // index below and adds 4 * n_embd bytes to the blob.
        ctx_holder a(model_path(), 64, f16_kv, true);
        ctx_holder b(model_path(), 64, f16_kv, true);
        ASSERT_NE(a.ctx, nullptr);
        ASSERT_NE(b.ctx, nullptr);
        const int n_tok = 5;
        fake_evaluation(a.ctx, n_tok, 3);
        a.ctx->embedding[7] = 1.5f;
        // Nine positions against the five of a, so the restore has to lower the count as well as
        // replace the contents.
        fake_evaluation(b.ctx, 9, 11); // different contents, to be replaced

        const std::vector<uint8_t> blob = copy_state(a.ctx);
        const size_t n_embd  = (size_t) llama_v2_n_embd(a.ctx);
        const size_t n_layer = a.ctx->model.hparams.n_layer;
        const size_t n_ctx   = a.ctx->model.hparams.n_ctx;
        const size_t e       = f16_kv ? 2 : 4;
        const size_t n_vocab = (size_t) llama_v2_n_vocab(a.ctx);
        // Bytes of one packed tensor: for F16, 2 * 64 * 5 * 2 = 1280. The keys and the values take
        // one such block each at the end of the blob.
        const size_t block   = e * n_embd * n_tok * n_layer;
        ASSERT_EQ(blob.size(), kFixed + 4 * n_vocab + 4 * n_embd + 2 * block);

        const uint8_t * kb = blob.data() + blob.size() - 2 * block;
        const uint8_t * vb = kb + block;
        const uint8_t * kc = (const uint8_t *) a.ctx->model.kv_self.k->data;
        const uint8_t * vc = (const uint8_t *) a.ctx->model.kv_self.v->data;
        for (size_t l = 0; l < n_layer; l++) {
            for (size_t t = 0; t < (size_t) n_tok; t++) {
                for (size_t d = 0; d < n_embd; d++) {
                    // Keys keep the n_embd elements of a position together. For l = 1, t = 2, d =
                    // 3 the blob element is (5 + 2) * 64 + 3 = 451 and the cache element (64 + 2)
                    // * 64 + 3 = 4227.
                    ASSERT_EQ(memcmp(kb + ((l * n_tok + t) * n_embd + d) * e, kc + ((l * n_ctx + t) * n_embd + d) * e, e), 0);
                    // Values are stored the other way round, with the positions of one embedding
                    // element side by side. The same l, t and d give (64 + 3) * 5 + 2 = 337 in the
                    // blob and (64 + 3) * 64 + 2 = 4290 in the cache.
                    ASSERT_EQ(memcmp(vb + ((l * n_embd + d) * n_tok + t) * e, vc + ((l * n_embd + d) * n_ctx + t) * e, e), 0);
                }
            }
        }

        EXPECT_EQ(llama_v2_set_state_data(b.ctx, blob.data()), blob.size());
        EXPECT_EQ(llama_v2_get_kv_cache_token_count(b.ctx), n_tok);
        EXPECT_EQ(b.ctx->logits, a.ctx->logits);
        EXPECT_EQ(b.ctx->embedding, a.ctx->embedding);
        EXPECT_TRUE(b.ctx->rng == a.ctx->rng);
        const uint8_t * kb2 = (const uint8_t *) b.ctx->model.kv_self.k->data;
        const uint8_t * vb2 = (const uint8_t *) b.ctx->model.kv_self.v->data;
        for (size_t l = 0; l < n_layer; l++) {
            // Compares the restored positions and no more; what b holds past n_tok is left out of
            // the check.
            for (size_t t = 0; t < (size_t) n_tok; t++) {
                const size_t at = ((l * n_ctx + t) * n_embd) * e;
                ASSERT_EQ(memcmp(kb2 + at, kc + at, n_embd * e), 0);
            }
            for (size_t d = 0; d < n_embd; d++) {
                const size_t at = ((l * n_embd + d) * n_ctx) * e;
                // The positions of one element are contiguous in the value tensor, so a single run
                // of n_tok elements covers them.
                ASSERT_EQ(memcmp(vb2 + at, vc + at, n_tok * e), 0);
            }
        }
        // copying the restored context gives the same blob back
        EXPECT_TRUE(copy_state(b.ctx) == blob);
        // and the generator goes on as the saved one does
        EXPECT_EQ(b.ctx->rng(), a.ctx->rng());
    }
}

// Changes one field of a valid blob at a time and expects a return of 0, the matching message and
// an untouched context.
TEST(LlamaV2State, DamagedBlobsAreRefusedBeforeAnythingChanges) {
    ctx_holder a(model_path());
    ctx_holder b(model_path());
    ASSERT_NE(a.ctx, nullptr);
    fake_evaluation(a.ctx, 4, 5);
    fake_evaluation(b.ctx, 2, 9);
    const std::vector<uint8_t> good = copy_state(a.ctx);
    const size_t n_vocab            = (size_t) llama_v2_n_vocab(a.ctx);
    // With 40 tokens these offsets are 65544 for the logits, 65720 for the embedding and 65728 for
    // the cache size. Without embeddings the embedding field is just its 8-byte size, hence the +
    // 8.
    const size_t logits_at          = 8 + kRngField;
    const size_t embedding_at       = logits_at + 16 + 4 * n_vocab;
    const size_t kv_at              = embedding_at + 8;

    // The low width bytes of value are written over the blob at off, which relies on a
    // little-endian machine. The value -1 with width 4 becomes four 0xFF bytes.
    struct Case {
        const char * what;
        size_t off;
        int64_t value;
        int width;
        const char * message;
    };
    // Several values sit one past their limit: 65537 for a 65536-byte slot, 41 logits for a
    // capacity of 40, 65 positions for a context of 64. The letter x replaces the first digit of
    // the generator text, so parsing it fails.
    const Case cases[] = {
        { "generator text too long", 0, 65537, 8, "more than the 65536 of its field" },
        { "generator text damaged", 8, 'x', 1, "rng_ss.fail() == false" },
        { "logits capacity", logits_at, (int64_t) n_vocab + 1, 8, "ctx->logits.capacity() == logits_cap" },
        { "logits count", logits_at + 8, (int64_t) n_vocab + 1, 8, "logits_size <= logits_cap" },
        { "embedding", embedding_at, 3, 8, "ctx->embedding.capacity() == embedding_size" },
        { "cache size", kv_at, 12345, 8, "kv_self.buf.size == kv_size" },
        { "negative token count", kv_at + 8, -1, 4, "0 <= kv_ntok <= n_ctx" },
        { "token count past the context", kv_at + 8, 65, 4, "0 <= kv_ntok <= n_ctx" },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> blob = good;
        // The restore call takes a pointer without a length. Padding to the largest state size
        // keeps the buffer as long as a full state, whatever a changed count claims.
        blob.resize(llama_v2_get_state_size(b.ctx), 0);
        memcpy(blob.data() + c.off, &c.value, c.width);

        const std::mt19937 rng_before     = b.ctx->rng;
        const std::vector<float> logits   = b.ctx->logits;
        testing::internal::CaptureStderr();
        EXPECT_EQ(llama_v2_set_state_data(b.ctx, blob.data()), 0u);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("llama_v2_set_state_data: invalid state: "), std::string::npos) << err;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        // The same b serves every case, so its two positions from the start must still be there
        // after each refusal.
        EXPECT_EQ(llama_v2_get_kv_cache_token_count(b.ctx), 2);
        EXPECT_TRUE(b.ctx->rng == rng_before);
        EXPECT_EQ(b.ctx->logits, logits);
    }
    // and the context still takes a good blob
    EXPECT_EQ(llama_v2_set_state_data(b.ctx, good.data()), good.size());
    EXPECT_EQ(llama_v2_get_kv_cache_token_count(b.ctx), 4);
}

// Evaluates one token at position n_past on two threads. The logits are copied out because the
// pointer leads into the context, where the next evaluation overwrites them.
std::vector<float> eval_logits(llama_v2_context * ctx, llama_v2_token token, int n_past) {
    EXPECT_EQ(llama_v2_eval(ctx, &token, 1, n_past, 2), 0);
    const float * l = llama_v2_get_logits(ctx);
    return std::vector<float>(l, l + llama_v2_n_vocab(ctx));
}

// A restored state continues exactly where the saved one was: the next
// evaluation gives the same logits bit for bit, in the saving context after
// it moved on and in a fresh one, from a blob and from a session file.
TEST(LlamaV2State, RestoredStateEvaluatesTheNextTokenIdentically) {
    for (bool f16_kv : { true, false }) {
        SCOPED_TRACE(f16_kv ? "F16 cache" : "F32 cache");
        ctx_holder a(model_path(), 64, f16_kv);
        ASSERT_NE(a.ctx, nullptr);
        const llama_v2_token prompt[] = { 1, 5, 9, 13, 21 };
        ASSERT_EQ(llama_v2_eval(a.ctx, prompt, 5, 0, 2), 0);
        const std::vector<uint8_t> blob = copy_state(a.ctx);
        const std::string session       = qv_temp_path("v2-session-eval.bin");
        // Saved before any further evaluation, so the session file and the blob describe the same
        // moment.
        ASSERT_TRUE(llama_v2_save_session_file(a.ctx, session.c_str(), prompt, 5));

        // The prompt fills positions 0 to 4, so the next token goes to position 5. These logits
        // are the reference for all three restores.
        const std::vector<float> next = eval_logits(a.ctx, 17, 5);
        eval_logits(a.ctx, 30, 6); // the cache and the logits move on

        EXPECT_EQ(llama_v2_set_state_data(a.ctx, blob.data()), blob.size());
        EXPECT_EQ(llama_v2_get_kv_cache_token_count(a.ctx), 5);
        // Evaluating at position 5 again gives equal logits only if the restore brought back the
        // earlier keys and values.
        EXPECT_TRUE(eval_logits(a.ctx, 17, 5) == next);

        ctx_holder b(model_path(), 64, f16_kv);
        EXPECT_EQ(llama_v2_set_state_data(b.ctx, blob.data()), blob.size());
        EXPECT_TRUE(eval_logits(b.ctx, 17, 5) == next);

        ctx_holder c(model_path(), 64, f16_kv);
        // Room for more tokens than were saved; n_tokens reports the real count, 5, which then
        // serves as n_past.
        std::vector<llama_v2_token> tokens(8);
        size_t n_tokens = 0;
        ASSERT_TRUE(llama_v2_load_session_file(c.ctx, session.c_str(), tokens.data(), tokens.size(), &n_tokens));
        EXPECT_EQ(n_tokens, 5u);
        EXPECT_TRUE(eval_logits(c.ctx, 17, (int) n_tokens) == next);
    }
}

// Returns an empty vector when the file can't be opened, so the size checks of the callers catch
// that too.
std::vector<uint8_t> read_file(const std::string & path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs one session load and keeps its result, error text and outputs. The -7 fill and the count of
// 12345 are markers that show whether the load wrote anything.
struct session_load {
    bool ok = false;
    std::string err;
    std::vector<llama_v2_token> tokens;
    size_t n_tokens = 12345;

    // The vector has one slot more than the capacity passed to the load, so its pointer is valid
    // even for a capacity of 0.
    session_load(llama_v2_context * ctx, const std::string & path, size_t capacity) : tokens(capacity + 1, -7) {
        testing::internal::CaptureStderr();
        ok  = llama_v2_load_session_file(ctx, path.c_str(), tokens.data(), capacity, &n_tokens);
        err = testing::internal::GetCapturedStderr();
    }
    bool err_has(const std::string & s) const { return err.find(s) != std::string::npos; }
};

TEST(LlamaV2Session, SavedTokensAndStateComeBack) {
    ctx_holder a(model_path());
    ASSERT_NE(a.ctx, nullptr);
    fake_evaluation(a.ctx, 10, 4);
    const std::vector<llama_v2_token> tokens = { 1, 5, 9, 13, 17, 21, 25, 29, 33, 37 };
    const std::string path                  = qv_temp_path("v2-session.bin");
    ASSERT_TRUE(llama_v2_save_session_file(a.ctx, path.c_str(), tokens.data(), tokens.size()));

    // Taken after the save, so the match with the file's tail below also shows that saving leaves
    // the state unchanged.
    const std::vector<uint8_t> blob  = copy_state(a.ctx);
    const std::vector<uint8_t> bytes = read_file(path);
    // The head is 44 bytes: magic 4, version 4, hyperparameters 32 and token count 4. Ten tokens
    // add 40, so the blob starts at 84.
    ASSERT_EQ(bytes.size(), 44 + 4 * tokens.size() + blob.size());
    EXPECT_EQ((uint32_t) i32_at(bytes, 0), 0x6767736Eu);
    EXPECT_EQ(i32_at(bytes, 4), 1);
    EXPECT_EQ(memcmp(bytes.data() + 8, &a.ctx->model.hparams, 32), 0);
    EXPECT_EQ(i32_at(bytes, 12), 64); // n_ctx is the context's
    EXPECT_EQ(i32_at(bytes, 40), 10);
    EXPECT_EQ(memcmp(bytes.data() + 44, tokens.data(), 40), 0);
    EXPECT_EQ(memcmp(bytes.data() + 84, blob.data(), blob.size()), 0);

    ctx_holder b(model_path());
    // A capacity equal to the saved count is enough; the refusal test shows that 9 is not.
    session_load l(b.ctx, path, 10);
    ASSERT_TRUE(l.ok) << l.err;
    EXPECT_EQ(l.n_tokens, 10u);
    EXPECT_EQ(std::vector<llama_v2_token>(l.tokens.begin(), l.tokens.begin() + 10), tokens);
    EXPECT_EQ(llama_v2_get_kv_cache_token_count(b.ctx), 10);
    EXPECT_TRUE(b.ctx->rng == a.ctx->rng);
    EXPECT_EQ(b.ctx->logits, a.ctx->logits);

    // no tokens: the blob follows the 44-byte head
    const std::string empty = qv_temp_path("v2-session-empty.bin");
    ASSERT_TRUE(llama_v2_save_session_file(a.ctx, empty.c_str(), nullptr, 0));
    EXPECT_EQ(read_file(empty).size(), 44 + blob.size());
}

// A save cut short by a full disk keeps the session it would have replaced.
TEST(LlamaV2Session, AFailedSaveKeepsTheSessionAtThePath) {
    ctx_holder a(model_path());
    ASSERT_NE(a.ctx, nullptr);
    fake_evaluation(a.ctx, 5, 3);
    ctx_holder b(model_path());
    ASSERT_NE(b.ctx, nullptr);
    const std::vector<llama_v2_token> tokens = { 1, 2, 3, 4, 5 };
    // The first callback saves to the path it is given and reports success; the second tells
    // whether the session there still loads with the original tokens.
    qv_expect_cut_write_keeps_file(
        [&](const std::string & path) {
            return llama_v2_save_session_file(a.ctx, path.c_str(), tokens.data(), tokens.size());
        },
        [&](const std::string & path) {
            // The vector starts as zeros and no saved token is 0, so a load that left a slot
            // unwritten fails the comparison.
            std::vector<llama_v2_token> got(tokens.size());
            size_t n = 0;
            return llama_v2_load_session_file(b.ctx, path.c_str(), got.data(), got.size(), &n) && got == tokens;
        });
}

// Hands the captured error text to the shared helper along with the prefix that the save puts
// before its messages.
TEST(LlamaV2Session, AFailedSaveNamesTheFileAndTheReason) {
    ctx_holder a(model_path());
    ASSERT_NE(a.ctx, nullptr);
    fake_evaluation(a.ctx, 5, 3);
    const std::vector<llama_v2_token> tokens = { 1, 2, 3, 4, 5 };
    qv_expect_failed_save_names_the_file(
        [&](const char * path, std::string & text) {
            testing::internal::CaptureStderr();
            const bool ok = llama_v2_save_session_file(a.ctx, path, tokens.data(), tokens.size());
            text = testing::internal::GetCapturedStderr();
            return ok;
        },
        "llama_v2_save_session_file: ");
}

TEST(LlamaV2Session, AFailedSaveAnswersFalse) {
    ctx_holder a(model_path());
    ASSERT_NE(a.ctx, nullptr);
    const llama_v2_token tok = 1;
    // The first path fails at opening, the second opens but refuses the data. Each expected
    // message stops before the system's own reason, whose wording isn't compared.
    const struct {
        const char * path;
        const char * message;
    } rows[] = {
        { "/nonexistent-dir/session.bin",
          "llama_v2_save_session_file: /nonexistent-dir/session.bin: failed to open /nonexistent-dir/session.bin: " },
        // a full disk: the writes, or at the latest the flush at the end, fail
        { "/dev/full", "llama_v2_save_session_file: /dev/full: write error: " },
    };
    for (const auto & r : rows) {
        testing::internal::CaptureStderr();
        EXPECT_FALSE(llama_v2_save_session_file(a.ctx, r.path, &tok, 1)) << r.path;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(r.message), std::string::npos) << err;
    }
}

// Each case loads into a context that already holds a state, so a load that changed the context
// before refusing would show.
TEST(LlamaV2Session, RefusedFilesLeaveTheContextAsItWas) {
    ctx_holder a(model_path());
    ASSERT_NE(a.ctx, nullptr);
    fake_evaluation(a.ctx, 10, 4);
    const std::vector<llama_v2_token> tokens(10, 3);
    const std::string path = qv_temp_path("v2-session.bin");
    ASSERT_TRUE(llama_v2_save_session_file(a.ctx, path.c_str(), tokens.data(), tokens.size()));
    const std::vector<uint8_t> good = read_file(path);

    std::vector<uint8_t> ggjt = good;
    const uint32_t ggjt_magic = 0x67676A74u, three = 3;
    memcpy(ggjt.data(), &ggjt_magic, 4);
    memcpy(ggjt.data() + 4, &three, 4);
    std::vector<uint8_t> too_big = good;
    // The appended zeros alone are as long as the largest state, so with the real blob before them
    // the remainder of the file exceeds that maximum.
    too_big.resize(good.size() + llama_v2_get_state_size(a.ctx), 0);
    std::vector<uint8_t> bad_blob = good;
    const int32_t past_context = 65;
    // the token count of the cache: after the head, the tokens, the generator,
    // the logits, the (empty) embedding and the cache size
    const size_t kv_ntok_at = 84 + 8 + kRngField + 16 + 4 * (size_t) llama_v2_n_vocab(a.ctx) + 8 + 8;
    // With 40 tokens the count sits at 84 + 65736 = 65820. Its value, 65, is one past the context
    // of 64, so the head and tokens pass and the refusal comes from the blob's own check.
    memcpy(bad_blob.data() + kv_ntok_at, &past_context, 4);

    struct Case {
        const char * what;
        std::string path;
        int n_ctx;
        size_t capacity;
        const char * message;
    };
    // The context length is part of the saved hyperparameters, so loading into a context of 128
    // fails their comparison. The short file ends at byte 30, inside the 44-byte head.
    const Case cases[] = {
        { "capacity", path, 64, 9, "llama_v2_load_session_file : token count in session file exceeded capacity! 10 > 9\n" },
        { "context length", path, 128, 10, "llama_v2_load_session_file : model hparams didn't match from session file!\n" },
        { "magic", v2_write_bytes(ggjt), 64, 10,
          "llama_v2_load_session_file : unknown (magic, version) for session file: 67676a74, 00000003\n" },
        { "blob too big", v2_write_bytes(too_big), 64, 10,
          "llama_v2_load_session_file : the state size in session file is too big! max " },
        { "damaged blob", v2_write_bytes(bad_blob), 64, 10, "0 <= kv_ntok <= n_ctx" },
        { "short head", v2_write_bytes(std::vector<uint8_t>(good.begin(), good.begin() + 30)), 64, 10,
          "unexpectedly reached end of file" },
        { "missing file", "/nonexistent/v2-session.bin", 64, 10, "failed to open /nonexistent/v2-session.bin: " },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        // A new context for each case keeps the outcome of one load from affecting the next.
        ctx_holder b(model_path(), c.n_ctx);
        ASSERT_NE(b.ctx, nullptr);
        fake_evaluation(b.ctx, 2, 8);
        const std::mt19937 rng_before = b.ctx->rng;
        session_load l(b.ctx, c.path, c.capacity);
        EXPECT_FALSE(l.ok);
        EXPECT_TRUE(l.err_has(c.message)) << l.err;
        EXPECT_EQ(llama_v2_get_kv_cache_token_count(b.ctx), 2);
        EXPECT_TRUE(b.ctx->rng == rng_before);
    }
}

} // namespace
