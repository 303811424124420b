// LLaMA v3 state copies and session files: the image's layout, round trips
// of hand-written logits, embedding and cache, damaged images and session
// files refused with the context left as it was.

#include "llama_v3-context.h"
#include "v3-fixtures.h"
#include "cut-writes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Frees the context when the pointer goes out of scope, also when a failed ASSERT leaves the test
// early.
struct context_deleter {
    void operator()(llama_v3_context * c) const { llama_v3_free(c); }
};
using context_ptr = std::unique_ptr<llama_v3_context, context_deleter>;

// The generator's text sits in a field of this fixed size after an 8-byte length, so the later
// offsets do not depend on how long the text is.
const size_t RNG_FIELD = 65536;
// Offset 65544, where the logits capacity is stored. The logits count follows at +8 and the logits
// at +16.
const size_t OFF_Q     = 8 + RNG_FIELD;

// The function-local static writes the model file on the first call; later calls return the same
// path, so all contexts here load one model.
const std::string & model_path() {
    static const std::string path = v3_write(qv_ggml_llama_model(qv_ggml_model_config()), "v3-state-model.bin");
    return path;
}

llama_v3_context_params state_params(uint32_t seed = 42, int n_ctx = 64, bool keep_embedding = true) {
    llama_v3_context_params p = v3_params(n_ctx);
    p.seed           = seed;
    p.keep_embedding = keep_embedding;
    return p;
}

// A failed load is reported but still returns null, since a function with a result cannot use
// ASSERT.
context_ptr make_context(uint32_t seed = 42, int n_ctx = 64, bool keep_embedding = true) {
    context_ptr ctx(llama_v3_init_from_file(model_path().c_str(), state_params(seed, n_ctx, keep_embedding)));
    EXPECT_NE(ctx, nullptr);
    return ctx;
}

// The width of one cache position when several heads share a key/value head. With n_embd 4096, 32
// heads and 8 key/value heads, four heads share one and the width is 4096 / 4 = 1024.
size_t n_embd_gqa(const llama_v3_context * ctx) {
    const llama_v3_hparams & hp = ctx->model.hparams;
    return hp.n_embd / (hp.n_head / hp.n_head_kv);
}

// Logits, embedding and T cache positions written by hand, as an evaluation
// would leave them.
void fill_by_hand(llama_v3_context * ctx, int n_tokens) {
    const int n_vocab = llama_v3_n_vocab(ctx);
    ctx->logits.resize(n_vocab);
    for (int i = 0; i < n_vocab; i++) {
        // Multiples of 0.25 from -1.5 to 2.5, all exact in a float, so they can be compared
        // without tolerance.
        ctx->logits[i] = 0.25f * (float) (i % 17) - 1.5f;
    }
    // Does nothing for a context created without an embedding, whose vector is empty.
    for (size_t i = 0; i < ctx->embedding.size(); i++) {
        ctx->embedding[i] = 0.125f * (float) i;
    }
    const llama_v3_hparams & hp = ctx->model.hparams;
    const size_t G = n_embd_gqa(ctx);
    ggml_fp16_t * k = (ggml_fp16_t *) ctx->kv_self.k->data;
    ggml_fp16_t * v = (ggml_fp16_t *) ctx->kv_self.v->data;
    for (size_t l = 0; l < hp.n_layer; l++) {
        for (int t = 0; t < n_tokens; t++) {
            for (size_t c = 0; c < G; c++) {
                // Keys are stored by layer, position and channel, values by layer, channel and
                // position, so the two need different index formulas. The numerators are whole and
                // the divisors powers of two, so a value such as 1023 / 64 = 15.984375 fits a
                // 16-bit float exactly. The sign and the divisor differ so that keys and values
                // cannot be mistaken for each other.
                k[(l * hp.n_ctx + t) * G + c] = ggml_fp32_to_fp16((float) (l * 1000 + t * 10 + c) / 64.0f);
                v[(l * G + c) * hp.n_ctx + t] = ggml_fp32_to_fp16(-(float) (l * 1000 + t * 10 + c) / 32.0f);
            }
        }
    }
    // The state copy takes the number of cache positions from here; without it the entries written
    // above would not reach the image.
    ctx->kv_self.n = n_tokens;
}

std::vector<uint8_t> state_of(llama_v3_context * ctx) {
    // The reported size is an upper limit and the copy may use less. Cutting the buffer to the
    // returned length leaves only written bytes, which lets tests compare images as a whole.
    std::vector<uint8_t> buf(llama_v3_get_state_size(ctx));
    const size_t n = llama_v3_copy_state_data(ctx, buf.data());
    EXPECT_GT(n, 0u);
    buf.resize(n);
    return buf;
}

// Copies bytes because a field may lie at an offset that is not aligned for T. There is no bounds
// check: off + sizeof(T) must lie within the image.
template <typename T> T field_at(const std::vector<uint8_t> & img, size_t off) {
    T v;
    memcpy(&v, img.data() + off, sizeof(T));
    return v;
}

// T sets how many bytes are overwritten, so callers name it explicitly: a plain 0 would deduce int
// and change just half of an 8-byte field.
template <typename T> void put_at(std::vector<uint8_t> & img, size_t off, T v) {
    memcpy(img.data() + off, &v, sizeof(T));
}

// A file that cannot be opened gives an empty vector, not an error, so callers check the size or
// compare the content.
std::vector<uint8_t> file_bytes(const std::string & path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Truncates, so a shorter image leaves no tail of an earlier file at the same path.
void write_bytes(const std::string & path, const std::vector<uint8_t> & bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write((const char *) bytes.data(), (std::streamsize) bytes.size());
}

} // namespace

TEST(LlamaV3State, ImageLayoutOfAFilledContext) {
    v3_log      log;
    context_ptr ctx = make_context();
    fill_by_hand(ctx.get(), 5);

    const std::vector<uint8_t> img = state_of(ctx.get());
    // The image reserves room for the capacity of the logits vector, not its size, so both numbers
    // are needed to find what follows.
    const size_t Q = ctx->logits.capacity();
    const size_t L = ctx->logits.size();
    const size_t E = ctx->embedding.size();
    // Bytes of the keys, and equally of the values: 2 per element, for the 5 filled positions only
    // and not for the whole context length.
    const size_t block = 2 * n_embd_gqa(ctx.get()) * 5 * ctx->model.hparams.n_layer; // F16 elements

    // The fixed part is 8 + 65536 for the generator, 8 + 8 for the logits capacity and count, 8
    // for the embedding size, 8 for the cache buffer size and 4 for the token count: 65580 in
    // total.
    ASSERT_EQ(img.size(), 65580 + 4 * Q + 4 * E + 2 * block);

    // the generator's text form, then zeros to the end of its field
    std::ostringstream rng_text;
    rng_text << ctx->rng;
    const uint64_t rng_len = field_at<uint64_t>(img, 0);
    EXPECT_EQ(rng_len, rng_text.str().size());
    EXPECT_EQ(std::string((const char *) img.data() + 8, rng_len), rng_text.str());
    // Zeros after the text make the image a function of the state alone; leftover bytes there
    // would break the whole-image comparisons in the other tests.
    for (size_t i = 8 + rng_len; i < OFF_Q; i++) {
        ASSERT_EQ(img[i], 0) << i;
    }
    EXPECT_EQ(field_at<uint64_t>(img, OFF_Q), Q);
    EXPECT_EQ(field_at<uint64_t>(img, OFF_Q + 8), L);
    EXPECT_EQ(field_at<float>(img, OFF_Q + 16 + 4 * 3), ctx->logits[3]);
    EXPECT_EQ(field_at<uint64_t>(img, OFF_Q + 16 + 4 * Q), E);
    // The 24 bytes are the three 8-byte numbers passed on the way: logits capacity, logits count
    // and embedding size.
    const size_t off_s = OFF_Q + 24 + 4 * Q + 4 * E;
    EXPECT_EQ(field_at<uint64_t>(img, off_s), ctx->kv_self.buf.size);
    EXPECT_EQ(field_at<int32_t>(img, off_s + 8), 5);

    // K: layer 1, token 2, channel 3; V: layer 1, channel 3, token 2
    const size_t G = n_embd_gqa(ctx.get());
    // The image packs the cache, so the stride per layer or channel is the 5 stored positions,
    // where the live tensors use n_ctx. Both offsets lead to the element that was filled from 1 *
    // 1000 + 2 * 10 + 3 = 1023.
    const size_t k_at = off_s + 12 + 2 * ((1 * 5 + 2) * G + 3);
    const size_t v_at = off_s + 12 + block + 2 * ((1 * G + 3) * 5 + 2);
    EXPECT_EQ(ggml_fp16_to_fp32(field_at<ggml_fp16_t>(img, k_at)), (1000 + 20 + 3) / 64.0f);
    EXPECT_EQ(ggml_fp16_to_fp32(field_at<ggml_fp16_t>(img, v_at)), -(1000 + 20 + 3) / 32.0f);
}

TEST(LlamaV3State, AFreshContextWritesNoLogitsAndNoCache) {
    v3_log      log;
    context_ptr ctx = make_context();
    const std::vector<uint8_t> img = state_of(ctx.get());
    const size_t Q = ctx->logits.capacity();
    const size_t E = ctx->embedding.size();
    // No cache bytes follow the token count when it is 0, so the image ends with that count.
    ASSERT_EQ(img.size(), 65580 + 4 * Q + 4 * E);
    EXPECT_EQ(field_at<uint64_t>(img, OFF_Q + 8), 0u);
    // The space for the logits is written even when there are none, and it must be zeros, not
    // whatever the buffer held.
    for (size_t i = 0; i < 4 * Q; i++) {
        ASSERT_EQ(img[OFF_Q + 16 + i], 0);
    }
    EXPECT_EQ(field_at<int32_t>(img, img.size() - 4), 0);
}

TEST(LlamaV3State, CopyOutInOutGivesTheSameBytesAndRestoresEverything) {
    // with an embedding, and without one (no storage to copy into)
    for (bool keep_embedding : { true, false }) {
        SCOPED_TRACE(keep_embedding ? "embedding kept" : "no embedding");
        v3_log      log;
        context_ptr a = make_context(42, 64, keep_embedding);
        fill_by_hand(a.get(), 7);
        // Moves the generator off its starting point, so that restoring only the seed would not be
        // enough to pass.
        a->rng.discard(3);
        const std::vector<uint8_t> img = state_of(a.get());

        // Another seed than a's: equal generators after the copy can only come from the image.
        context_ptr b = make_context(7, 64, keep_embedding);
        // The return value is the number of bytes read, so this also shows that the reader uses up
        // exactly what the writer wrote.
        EXPECT_EQ(llama_v3_set_state_data(b.get(), img.data()), img.size());

        EXPECT_EQ(b->logits, a->logits);
        EXPECT_EQ(b->embedding, a->embedding);
        EXPECT_EQ(llama_v3_get_kv_cache_token_count(b.get()), 7);
        // Compares the next output and moves both generators on by one step.
        EXPECT_EQ(b->rng(), a->rng());
        // Gives both the same generator again, so that a mismatch just reported does not show up a
        // second time in the comparison of the images at the end.
        b->rng = a->rng;

        const llama_v3_hparams & hp = a->model.hparams;
        const size_t G = n_embd_gqa(a.get());
        const ggml_fp16_t * ka = (const ggml_fp16_t *) a->kv_self.k->data;
        const ggml_fp16_t * kb = (const ggml_fp16_t *) b->kv_self.k->data;
        const ggml_fp16_t * va = (const ggml_fp16_t *) a->kv_self.v->data;
        const ggml_fp16_t * vb = (const ggml_fp16_t *) b->kv_self.v->data;
        for (size_t l = 0; l < hp.n_layer; l++) {
            // Only the 7 filled positions are compared; the image does not carry the rest of the
            // cache.
            for (size_t t = 0; t < 7; t++) {
                for (size_t c = 0; c < G; c++) {
                    ASSERT_EQ(kb[(l * hp.n_ctx + t) * G + c], ka[(l * hp.n_ctx + t) * G + c]);
                    ASSERT_EQ(vb[(l * G + c) * hp.n_ctx + t], va[(l * G + c) * hp.n_ctx + t]);
                }
            }
        }

        EXPECT_EQ(state_of(b.get()), state_of(a.get()));
    }
}

TEST(LlamaV3State, DamagedImagesAreRefusedAndChangeNothing) {
    context_ptr ctx = make_context();
    fill_by_hand(ctx.get(), 4);
    // All cases start from this image, taken from a context of the same shape as the one that
    // receives it, so the single damaged field is the only ground for refusal.
    const std::vector<uint8_t> good = state_of(ctx.get());
    const size_t Q     = ctx->logits.capacity();
    const size_t E     = ctx->embedding.size();
    const size_t off_e = OFF_Q + 16 + 4 * Q;
    const size_t off_s = off_e + 8 + 4 * E;

    struct damage {
        const char *                                  what;
        std::function<void(std::vector<uint8_t> &)>   apply;
        const char *                                  message;
    };
    // Several values sit just past a limit: 65537 bytes for a field of 65536, Q + 1 logits for a
    // capacity of Q, 65 tokens for a context of 64. The message is checked as well, so a case
    // cannot pass because some other check refused the image.
    const std::vector<damage> cases = {
        { "generator text longer than its field", [](std::vector<uint8_t> & i) { put_at<uint64_t>(i, 0, 65537); },
          "generator text of 65537 bytes" },
        { "generator text that does not parse", [](std::vector<uint8_t> & i) { memcpy(i.data() + 8, "x y z", 5); },
          "rng_ss.fail() == false" },
        { "empty generator text", [](std::vector<uint8_t> & i) { put_at<uint64_t>(i, 0, 0); },
          "rng_ss.fail() == false" },
        { "other logits capacity", [Q](std::vector<uint8_t> & i) { put_at<uint64_t>(i, OFF_Q, Q + 1); },
          "ctx->logits.capacity() == logits_cap" },
        { "more logits than room", [Q](std::vector<uint8_t> & i) { put_at<uint64_t>(i, OFF_Q + 8, Q + 1); },
          "more than their capacity" },
        { "other embedding size", [off_e](std::vector<uint8_t> & i) { put_at<uint64_t>(i, off_e, 1u << 30); },
          "ctx->embedding.capacity() == embedding_size" },
        { "other KV buffer size", [off_s](std::vector<uint8_t> & i) { put_at<uint64_t>(i, off_s, 12345); },
          "kv_self.buf.size == kv_size" },
        { "more tokens than the context holds", [off_s](std::vector<uint8_t> & i) { put_at<int32_t>(i, off_s + 8, 65); },
          "KV token count 65" },
        { "negative token count", [off_s](std::vector<uint8_t> & i) { put_at<int32_t>(i, off_s + 8, -1); },
          "KV token count -1" },
    };

    // Has another seed, no logits and an empty cache, so anything taken over from the damaged
    // image would change its bytes.
    context_ptr other = make_context(99);
    const std::vector<uint8_t> before = state_of(other.get());
    for (const damage & d : cases) {
        SCOPED_TRACE(d.what);
        std::vector<uint8_t> img = good;
        // llama_v3_set_state_data gets a pointer without a length. Padding to the largest state
        // size gives a reader room beyond the end of the good image.
        img.resize(llama_v3_get_state_size(ctx.get()), 0);
        d.apply(img);
        v3_log log;
        EXPECT_EQ(llama_v3_set_state_data(other.get(), img.data()), 0u);
        EXPECT_TRUE(log.has("llama_v3_set_state_data: invalid state: ")) << log.text();
        EXPECT_TRUE(log.has(d.message)) << log.text();
        // The first entry must be the refusal itself. at() throws if nothing was logged, where
        // operator[] would be undefined.
        EXPECT_EQ(log.entries.at(0).level, LLAMA_V3_LOG_LEVEL_ERROR);
        // The generator comes first in the image and the token count near the end. For the last
        // cases to pass, the generator must not be replaced before the later fields have been
        // checked.
        EXPECT_EQ(state_of(other.get()), before);
    }
}

// The file is a magic number at 0, a version at 4, 52 bytes of hyperparameters at 8, the token
// count at 60, the tokens from 64 and then the state. Three tokens of 4 bytes put the state at 76.
TEST(LlamaV3Session, SaveLoadRestoresTokensAndStateAndSavesTheSameFile) {
    v3_log      log;
    context_ptr a = make_context();
    fill_by_hand(a.get(), 3);
    const std::vector<llama_v3_token> tokens = { 1, 77, 150 };
    const std::string path  = qv_temp_path("v3-session.bin");
    const std::string again = qv_temp_path("v3-session-again.bin");
    ASSERT_TRUE(llama_v3_save_session_file(a.get(), path.c_str(), tokens.data(), tokens.size()));

    const std::vector<uint8_t> file = file_bytes(path);
    // Guards the fixed offsets read below, since field_at does not check bounds.
    ASSERT_GE(file.size(), 76u);
    EXPECT_EQ(field_at<uint32_t>(file, 0), 0x6767736Eu);
    EXPECT_EQ(field_at<uint32_t>(file, 4), 1u);
    EXPECT_EQ(memcmp(file.data() + 8, &a->model.hparams, 52), 0);
    EXPECT_EQ(field_at<uint32_t>(file, 60), 3u);
    // The second token, at 64 + 4.
    EXPECT_EQ(field_at<int32_t>(file, 68), 77);
    EXPECT_EQ(std::vector<uint8_t>(file.begin() + 76, file.end()), state_of(a.get()));

    context_ptr b = make_context(5);
    // More room than needed: the call has to report 3 through n_got and not the capacity of 8.
    std::vector<llama_v3_token> got(8, -1);
    size_t n_got = 0;
    ASSERT_TRUE(llama_v3_load_session_file(b.get(), path.c_str(), got.data(), got.size(), &n_got));
    ASSERT_EQ(n_got, 3u);
    EXPECT_EQ(std::vector<llama_v3_token>(got.begin(), got.begin() + 3), tokens);
    EXPECT_EQ(b->logits, a->logits);
    EXPECT_EQ(llama_v3_get_kv_cache_token_count(b.get()), 3);

    ASSERT_TRUE(llama_v3_save_session_file(b.get(), again.c_str(), got.data(), n_got));
    // b began with another seed, so equal files mean that the generator was restored along with
    // the tokens, logits and cache.
    EXPECT_EQ(file_bytes(again), file);
}

TEST(LlamaV3Session, DamagedOrForeignFilesAreRefused) {
    context_ptr a = make_context();
    fill_by_hand(a.get(), 2);
    const std::vector<llama_v3_token> tokens = { 1, 2, 3, 4 };
    const std::string good_path = qv_temp_path("v3-session-good.bin");
    ASSERT_TRUE(llama_v3_save_session_file(a.get(), good_path.c_str(), tokens.data(), tokens.size()));
    const std::vector<uint8_t> good = file_bytes(good_path);
    const size_t Q = a->logits.capacity();

    struct damage {
        const char *                                 what;
        std::function<void(std::vector<uint8_t> &)>  apply;
        // How many tokens the caller says it can take. It is 8 except in the row that tests a
        // caller with room for 3 of the 4 tokens.
        size_t                                       capacity;
        const char *                                 message;
        // Varies by row because a mismatch of the hyperparameters is logged as information, while
        // the other refusals are errors.
        int                                          level;
    };
    // The offsets follow the file layout. Byte 12 is the second 4-byte field of the
    // hyperparameters, length 70 ends in the middle of the second token, and with four tokens the
    // state starts at 64 + 16 = 80, which puts its logits capacity at 80 + OFF_Q.
    const std::vector<damage> cases = {
        { "bad magic", [](std::vector<uint8_t> & f) { put_at<uint32_t>(f, 0, 0x12345678); }, 8,
          "llama_v3_load_session_file_internal : unknown (magic, version) for session file: 12345678, 00000001\n",
          LLAMA_V3_LOG_LEVEL_ERROR },
        { "version 2", [](std::vector<uint8_t> & f) { put_at<uint32_t>(f, 4, 2); }, 8,
          "llama_v3_load_session_file_internal : unknown (magic, version) for session file: 6767736e, 00000002\n",
          LLAMA_V3_LOG_LEVEL_ERROR },
        { "other model shape", [](std::vector<uint8_t> & f) { put_at<uint32_t>(f, 12, 128); }, 8,
          "llama_v3_load_session_file_internal : model hparams didn't match from session file!\n",
          LLAMA_V3_LOG_LEVEL_INFO },
        { "more tokens than the caller holds", [](std::vector<uint8_t> &) {}, 3,
          "llama_v3_load_session_file_internal : token count in session file exceeded capacity! 4 > 3\n",
          LLAMA_V3_LOG_LEVEL_ERROR },
        { "state larger than the largest", [](std::vector<uint8_t> & f) { f.resize(f.size() + 4 * 1024 * 1024, 0); },
          8, "llama_v3_load_session_file_internal : the state size in session file is too big!",
          LLAMA_V3_LOG_LEVEL_ERROR },
        { "cut inside the tokens", [](std::vector<uint8_t> & f) { f.resize(70); }, 8,
          "error loading session file: unexpectedly reached end of file\n", LLAMA_V3_LOG_LEVEL_ERROR },
        { "state of another context shape", [Q](std::vector<uint8_t> & f) { put_at<uint64_t>(f, 80 + OFF_Q, Q - 1); },
          8, "ctx->logits.capacity() == logits_cap", LLAMA_V3_LOG_LEVEL_ERROR },
    };

    for (const damage & d : cases) {
        SCOPED_TRACE(d.what);
        std::vector<uint8_t> f = good;
        d.apply(f);
        const std::string path = qv_temp_path("v3-session-damaged.bin");
        write_bytes(path, f);

        // A new context for each case, so that one case cannot affect the next.
        context_ptr b = make_context(9);
        const std::vector<uint8_t> before = state_of(b.get());
        // The fill value -7 and the count 12345 are markers that show whether the call wrote to
        // the caller's memory.
        std::vector<llama_v3_token> got(d.capacity, -7);
        size_t n_got = 12345;
        v3_log log;
        EXPECT_FALSE(llama_v3_load_session_file(b.get(), path.c_str(), got.data(), got.size(), &n_got));
        EXPECT_TRUE(log.has(d.message)) << log.text();
        EXPECT_EQ(log.entries.at(0).level, d.level);
        EXPECT_EQ(state_of(b.get()), before);
        // Only a refusal for lack of room must leave the caller's tokens and count untouched. The
        // other rows make no claim about them, since a later failure may come after the tokens
        // were read.
        if (d.capacity < tokens.size()) {
            EXPECT_EQ(n_got, 12345u);
            EXPECT_EQ(got, std::vector<llama_v3_token>(d.capacity, -7));
        }
    }

    // A path where no file was written: the open fails, and that too is reported as false with a
    // message.
    context_ptr b = make_context(9);
    size_t n_got = 0;
    llama_v3_token tok[4];
    v3_log log;
    EXPECT_FALSE(llama_v3_load_session_file(b.get(), qv_temp_path("v3-no-session.bin").c_str(), tok, 4, &n_got));
    EXPECT_TRUE(log.has("error loading session file: failed to open ")) << log.text();
}

// The context length is part of the hyperparameters stored in the file, so 64 against 32 is
// refused by comparing those, with the same message as a different model. The saved context needs
// no logits or cache for this.
TEST(LlamaV3Session, ASessionOfAnotherContextLengthIsRefused) {
    context_ptr a = make_context(42, 64);
    const std::string path = qv_temp_path("v3-session-ctx.bin");
    const llama_v3_token tok = 1;
    ASSERT_TRUE(llama_v3_save_session_file(a.get(), path.c_str(), &tok, 1));

    context_ptr b = make_context(42, 32);
    llama_v3_token got[2];
    size_t n_got = 0;
    v3_log log;
    EXPECT_FALSE(llama_v3_load_session_file(b.get(), path.c_str(), got, 2, &n_got));
    EXPECT_TRUE(log.has_entry("llama_v3_load_session_file_internal : model hparams didn't match from session file!\n",
                              LLAMA_V3_LOG_LEVEL_INFO));
}

// A save cut short by a full disk keeps the session it would have replaced.
TEST(LlamaV3Session, AFailedSaveKeepsTheSessionAtThePath) {
    context_ptr a = make_context();
    ASSERT_NE(a, nullptr);
    fill_by_hand(a.get(), 5);
    context_ptr b = make_context();
    ASSERT_NE(b, nullptr);
    const std::vector<llama_v3_token> tokens = { 1, 2, 3, 4, 5 };
    // The first callback saves to the path it is given; the second tells whether the file there
    // still loads and yields the five tokens.
    qv_expect_cut_write_keeps_file(
        [&](const std::string & path) {
            return llama_v3_save_session_file(a.get(), path.c_str(), tokens.data(), tokens.size());
        },
        [&](const std::string & path) {
            // Sized to exactly five, so a session with more tokens is refused by the load, and one
            // with fewer leaves zeros that make the comparison fail.
            std::vector<llama_v3_token> got(tokens.size());
            size_t n = 0;
            return llama_v3_load_session_file(b.get(), path.c_str(), got.data(), got.size(), &n) && got == tokens;
        });
}

TEST(LlamaV3Session, AFailedSaveNamesTheFileAndTheReason) {
    context_ptr a = make_context();
    ASSERT_NE(a, nullptr);
    fill_by_hand(a.get(), 5);
    const std::vector<llama_v3_token> tokens = { 1, 2, 3, 4, 5 };
    qv_expect_failed_save_names_the_file(
        [&](const char * path, std::string & text) {
            // Created inside the callback so that the text holds the messages of this one save. It
            // is copied out before the log goes out of scope.
            v3_log log;
            const bool ok = llama_v3_save_session_file(a.get(), path, tokens.data(), tokens.size());
            text = log.text();
            return ok;
        },
        "error saving session file ");
}

TEST(LlamaV3Session, AFailedSaveAnswersFalse) {
    context_ptr ctx = make_context();
    const llama_v3_token tok = 1;
    // The first path fails on opening because its directory does not exist. /dev/full can be
    // opened but refuses the data, so an error has to be noticed after a successful open. The
    // system's own reason is left out of the second message.
    const struct {
        const char * path;
        const char * message;
    } rows[] = {
        { "/nonexistent-dir/session.bin",
          "error saving session file /nonexistent-dir/session.bin: failed to open /nonexistent-dir/session.bin" },
        // a full disk: the writes, or at the latest the flush at the end, fail
        { "/dev/full", "error saving session file /dev/full: write error: " },
    };
    for (const auto & r : rows) {
        // One log per row, so a message from the first path cannot satisfy the check for the
        // second.
        v3_log log;
        EXPECT_FALSE(llama_v3_save_session_file(ctx.get(), r.path, &tok, 1)) << r.path;
        EXPECT_TRUE(log.has(r.message)) << log.text();
    }
}
