// Vocabulary loading: the shared files, refusal of malformed tokenizer keys,
// merge parsing, special ids and flags, the special-token cache and the
// switch to the older tokenizer.

#include "llama-impl.h"
#include "llama-loader.h"
#include "llama-model.h"
#include "llama-vocab.h"
#include "unicode.h"
#include "vocab-fixtures.h"
#include "shared-files.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// Loads vocabularies, most of them tiny ones built in memory, and compares ids, flags, merge
// ranks, caches, log text or error text with written-out values. small_spm and small_bpe describe
// inputs that load; a test changes a few entries, either in the description or, for what a
// description cannot express, in the GGUF context made from it. The log sink and
// use_older_tokenizer are process-wide state, so log_capture unregisters itself when it goes out
// of scope and the test that trips the flag puts it back.
struct log_capture {
    std::string text;
    // The sink keeps a pointer to this object, so it must stay where it was built, and it has to
    // exist before the load whose messages are wanted.
    log_capture() { llama_log_set(&log_capture::cb, this); }
    ~log_capture() { llama_log_set(nullptr, nullptr); }
    // Pieces are appended with nothing between them, so tests can search for messages that run
    // into each other.
    static void cb(enum llama_log_level, const char * t, void * ud) { static_cast<log_capture *>(ud)->text += t; }
};

// Returns the message of the failed load, or "(no error)" when the load succeeds. The edit runs
// after the description has been written, so it can give a key a wrong type or length.
std::string load_error(const qv_vocab_desc & desc, const std::function<void(gguf_context *)> & edit = nullptr) {
    gguf_context * ctx = qv_vocab_gguf(desc);
    if (edit) {
        edit(ctx);
    }
    std::string err = "(no error)";
    try {
        llama_vocab vocab;
        llm_load_vocab_from_gguf(ctx, vocab);
    } catch (const std::exception & e) {
        err = e.what();
    }
    // Reached on success and on failure alike, because the catch above takes everything derived
    // from std::exception; the context belongs to this function.
    gguf_free(ctx);
    return err;
}

// The three lists run in parallel and the index is the token id. Tests rely on the positions: 3 is
// the newline byte, 4 to 6 are "a", "b" and "ab". Types 2, 3, 6 and 1 are unknown, control, byte
// and normal.
qv_vocab_desc small_spm() {
    qv_vocab_desc desc;
    desc.tokens = { "<unk>", "<s>", "</s>", "<0x0A>", "a", "b", "ab" };
    desc.scores = { 0, 0, 0, 0, -1, -2, -3 };
    desc.types  = { 2, 3, 3, 6, 1, 1, 1 };
    return desc;
}

// Token 3 is the byte-map image of the newline, which a BPE vocabulary must hold: replacing it
// makes the load fail with the missing-newline message. Scores are left out.
qv_vocab_desc small_bpe() {
    qv_vocab_desc desc;
    desc.model  = "gpt2";
    desc.tokens = { "a", "b", "ab", "\xC4\x8A", "<|end|>" };
    desc.types  = { 1, 1, 1, 1, 3 };
    desc.merges = { "a b" };
    return desc;
}

TEST(VocabLoad, SharedFilesGiveTheirIdsAndFlags) {
    struct row {
        const char * file;
        size_t       n_vocab;
        int          type;
        int          bos, eos, unk, linefeed;
        const char * special; // one text the special-token cache must hold
    };
    const row rows[] = {
        { "models/stories260K.gguf",    512,   LLAMA_VOCAB_TYPE_SPM, 1,     2,     0,  13,  "<0x0A>" },
        { "vocab/vocab-llama-spm.gguf", 32000, LLAMA_VOCAB_TYPE_SPM, 1,     2,     0,  13,  "</s>" },
        // 198 is "Ċ"; tokenizing that text byte-level would give 128, "Ä".
        { "vocab/vocab-gpt2.gguf",      50257, LLAMA_VOCAB_TYPE_BPE, 50256, 50256, -1, 198, "<|endoftext|>" },
    };
    for (const row & r : rows) {
        // Declared inside the loop and before the load, so each file is judged by its own messages
        // only.
        log_capture log;
        llama_vocab vocab;
        qv_load_shared_vocab(r.file, vocab);
        EXPECT_EQ(vocab.id_to_token.size(), r.n_vocab) << r.file;
        EXPECT_EQ(vocab.type, r.type) << r.file;
        EXPECT_EQ(vocab.bos_id, r.bos) << r.file;
        EXPECT_EQ(vocab.eos_id, r.eos) << r.file;
        EXPECT_EQ(vocab.unk_id, r.unk) << r.file;
        EXPECT_EQ(vocab.linefeed_id, r.linefeed) << r.file;
        EXPECT_EQ(vocab.special_token_cache.count(r.special), 1u) << r.file;
        // The line is logged when the special tokens found by scanning the texts agree with those
        // marked by type; a disagreement gives the mismatch line that a later test expects.
        EXPECT_NE(log.text.find("llm_load_vocab: special tokens definition check successful"), std::string::npos)
            << r.file << ": " << log.text;
        EXPECT_FALSE(use_older_tokenizer);
    }
}

TEST(VocabLoad, MalformedTokenizerKeysFailWithAText) {
    struct row {
        const char *                         what;
        qv_vocab_desc                        desc;
        std::function<void(gguf_context *)>  edit;
        const char *                         error; // substring
    };
    // Seven entries match the seven tokens of small_spm, so a row of the wrong type has the right
    // length. The short rows do the reverse, with the right type and 6 or 2 entries, so each row
    // trips one check.
    const int32_t ints[7] = { 0 };
    const float   floats[7] = { 0 };
    // The gguf setters replace a key that exists, which lets an edit swap a valid array for a bad
    // one. An empty model name leaves the key out, and the row with an empty error text only asks
    // that the load fails.
    const row rows[] = {
        { "no tokens", small_spm(), [](gguf_context * c) { gguf_set_arr_data(c, "tokenizer.ggml.tokens", GGUF_TYPE_INT32, nullptr, 0); }, "tokenizer.ggml.tokens" },
        { "tokens not an array", small_spm(), [](gguf_context * c) { gguf_set_val_str(c, "tokenizer.ggml.tokens", "a"); }, "tokenizer.ggml.tokens" },
        { "numeric tokens", small_spm(), [&](gguf_context * c) { gguf_set_arr_data(c, "tokenizer.ggml.tokens", GGUF_TYPE_INT32, ints, 7); }, "tokenizer.ggml.tokens must be an array of str" },
        { "short scores", small_spm(), [&](gguf_context * c) { gguf_set_arr_data(c, "tokenizer.ggml.scores", GGUF_TYPE_FLOAT32, floats, 6); }, "tokenizer scores hold 6 entries for 7 tokens" },
        { "integer scores", small_spm(), [&](gguf_context * c) { gguf_set_arr_data(c, "tokenizer.ggml.scores", GGUF_TYPE_INT32, ints, 7); }, "tokenizer.ggml.scores must be an array of f32" },
        { "short types", small_spm(), [&](gguf_context * c) { gguf_set_arr_data(c, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, ints, 2); }, "tokenizer token types hold 2 entries for 7 tokens" },
        { "float types", small_spm(), [&](gguf_context * c) { gguf_set_arr_data(c, "tokenizer.ggml.token_type", GGUF_TYPE_FLOAT32, floats, 7); }, "tokenizer.ggml.token_type must be an array of i32" },
        { "no model", [] { auto s = small_spm(); s.model = ""; return s; }(), nullptr, "key not found in model: tokenizer.ggml.model" },
        { "numeric model", small_spm(), [](gguf_context * c) { gguf_set_val_u32(c, "tokenizer.ggml.model", 1); }, "key tokenizer.ggml.model has wrong type u32 but expected type str" },
        { "gpt2 without merges", small_bpe(), [](gguf_context * c) { gguf_set_val_u32(c, "tokenizer.ggml.merges", 0); }, "tokenizer.ggml.merges must be an array of str" },
        { "numeric merges", small_bpe(), [&](gguf_context * c) { gguf_set_arr_data(c, "tokenizer.ggml.merges", GGUF_TYPE_INT32, ints, 1); }, "tokenizer.ggml.merges must be an array of str" },
        { "bpe without newline", [] { auto s = small_bpe(); s.tokens[3] = "c"; return s; }(), nullptr, "model vocab missing newline token\n" },
        { "spm without newline byte", [] { auto s = small_spm(); s.tokens[3] = "c"; return s; }(), nullptr, "" },
        { "token not utf-8", [] { auto s = small_spm(); s.tokens[4] = "\xC3"; return s; }(), nullptr, "invalid character" },
        { "token with bad lead byte", [] { auto s = small_spm(); s.tokens[4] = "\xF8"; return s; }(), nullptr, "invalid string" },
        { "merge not utf-8", [] { auto s = small_bpe(); s.merges[0] = "a \x80"; return s; }(), nullptr, "invalid character" },
    };
    for (const row & r : rows) {
        const std::string err = load_error(r.desc, r.edit);
        // Needed besides the search below, since an empty expected text is found in any string,
        // the success marker included.
        EXPECT_NE(err, "(no error)") << r.what;
        EXPECT_NE(err.find(r.error), std::string::npos) << r.what << ": " << err;
    }

    // An absent token list and an absent merge list have their own texts.
    gguf_context * ctx = gguf_init_empty();
    // With only the model name present, the load gets as far as looking for the token list.
    gguf_set_val_str(ctx, "tokenizer.ggml.model", "gpt2");
    llama_vocab vocab;
    try {
        llm_load_vocab_from_gguf(ctx, vocab);
        ADD_FAILURE() << "no tokens accepted";
    } catch (const std::exception & e) {
        EXPECT_STREQ(e.what(), "cannot find tokenizer vocab in model file\n");
    }
    gguf_free(ctx);

    // The name is cleared in the description and set on the finished context instead, so the
    // tokens are there but the merges key is not.
    qv_vocab_desc no_merges = small_bpe();
    no_merges.model = "";
    no_merges.merges.clear();
    ctx = qv_vocab_gguf(no_merges);
    gguf_set_val_str(ctx, "tokenizer.ggml.model", "gpt2");
    try {
        // Uses the vocab that has already been through the failed load above.
        llm_load_vocab_from_gguf(ctx, vocab);
        ADD_FAILURE() << "no merges accepted";
    } catch (const std::exception & e) {
        EXPECT_STREQ(e.what(), "cannot find tokenizer merges in model file\n");
    }
    gguf_free(ctx);
}

TEST(VocabLoad, MergeTextsSplitAtTheFirstSpaceAfterTheFirstByte) {
    // The search for the space starts at the second byte, so " ab c" splits into " ab" and "c",
    // and "x  y" into "x" and " y". "abc" has no space and yields a pair of empty strings.
    qv_vocab_desc desc = small_bpe();
    desc.merges = { "a b", " ab c", "abc", "a b", "x  y" };
    llama_vocab vocab;
    qv_load_vocab(desc, vocab);

    using pair = std::pair<std::string, std::string>;
    // A rank is the position in the list, so the five texts give ranks 0, 1, 2 and 4: the repeat
    // uses up rank 3 without adding an entry.
    EXPECT_EQ(vocab.bpe_ranks.size(), 4u);
    EXPECT_EQ(vocab.bpe_ranks.at(pair("a", "b")), 0); // the repeat at 3 keeps the first rank
    EXPECT_EQ(vocab.bpe_ranks.at(pair(" ab", "c")), 1);
    EXPECT_EQ(vocab.bpe_ranks.at(pair("", "")), 2);
    EXPECT_EQ(vocab.bpe_ranks.at(pair("x", " y")), 4);
    EXPECT_EQ(vocab.find_bpe_rank("a", "b"), 0);
    // The order of the pair counts, and -1 stands for a pair without a rank.
    EXPECT_EQ(vocab.find_bpe_rank("b", "a"), -1);
}

TEST(VocabLoad, DuplicateTextsKeepTheLaterIdAndLoadingGoesOn) {
    qv_vocab_desc desc = small_spm();
    // Ids 4 and 5 now share a text. The list by id keeps seven entries while the map by text ends
    // up with six, and that difference sets off the check, which reports to stderr and lets the
    // load go on.
    desc.tokens[5] = "a";
    llama_vocab vocab;
    testing::internal::CaptureStderr();
    qv_load_vocab(desc, vocab);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(vocab.token_to_id.at("a"), 5);
    EXPECT_EQ(vocab.id_to_token.size(), 7u);
    EXPECT_NE(err.find("GGML_ASSERT_CONTINUE: llama:"), std::string::npos) << err;
    EXPECT_NE(err.find(": vocab.id_to_token.size() == vocab.token_to_id.size()\n"), std::string::npos) << err;
}

TEST(VocabLoad, SpecialIdsAndFlagsComeFromTheirKeys) {
    qv_vocab_desc desc = small_spm();
    gguf_context * ctx = qv_vocab_gguf(desc);
    gguf_set_val_u32(ctx, "tokenizer.ggml.bos_token_id", 7); // == n_vocab: refused
    // 6 is the highest valid id of the seven tokens, next to the refused 7 above; padding id 0
    // checks the lower end.
    gguf_set_val_u32(ctx, "tokenizer.ggml.eos_token_id", 6);
    gguf_set_val_u32(ctx, "tokenizer.ggml.padding_token_id", 0);
    gguf_set_val_bool(ctx, "tokenizer.ggml.add_bos_token", false);
    gguf_set_val_bool(ctx, "tokenizer.ggml.add_eos_token", true);

    log_capture log;
    llama_vocab vocab;
    llm_load_vocab_from_gguf(ctx, vocab);
    gguf_free(ctx);

    EXPECT_EQ(vocab.bos_id, 1);
    EXPECT_EQ(vocab.eos_id, 6);
    EXPECT_EQ(vocab.pad_id, 0);
    EXPECT_EQ(vocab.sep_id, -1);
    // The flag has three states: 0 and 1 come from the key, and -1, seen in the plain vocabulary
    // below, means the file did not say.
    EXPECT_EQ(vocab.add_bos, 0);
    EXPECT_EQ(vocab.add_eos, 1);
    EXPECT_EQ(vocab.linefeed_id, 3);
    EXPECT_NE(log.text.find("llm_load_vocab: bad special token: 'tokenizer.ggml.bos_token_id' = 7d, using default id 1\n"),
              std::string::npos)
        << log.text;

    llama_vocab plain;
    qv_load_vocab(small_spm(), plain);
    EXPECT_EQ(plain.add_bos, -1);
    EXPECT_EQ(plain.add_eos, -1);
    // These defaults stay in place although this vocabulary has seven tokens, so a set id does not
    // prove that the token exists.
    EXPECT_EQ(plain.prefix_id, 32007);
    EXPECT_EQ(plain.eot_id, 32010);

    // A special id of another type is a bad key, not a silent default.
    ctx = qv_vocab_gguf(desc);
    // The value itself is a valid id; only its type, i32 where the earlier keys used u32, makes
    // the load throw.
    gguf_set_val_i32(ctx, "tokenizer.ggml.eos_token_id", 2);
    EXPECT_THROW(llm_load_vocab_from_gguf(ctx, plain), std::runtime_error);
    gguf_free(ctx);
}

TEST(VocabLoad, UnknownTokenizerNameFallsBackToSpmDefaults) {
    qv_vocab_desc desc = small_spm();
    desc.model = "wordpiece";
    log_capture log;
    llama_vocab vocab;
    qv_load_vocab(desc, vocab);
    EXPECT_EQ(vocab.type, LLAMA_VOCAB_TYPE_SPM);
    EXPECT_EQ(vocab.bos_id, 1);
    // The two messages are matched as one string, which also fixes their order.
    EXPECT_NE(log.text.find("llm_load_vocab: unknown tokenizer: 'wordpiece'llm_load_vocab: using default tokenizer: 'llama'"),
              std::string::npos)
        << log.text;
}

TEST(VocabLoad, AbsentScoresAndTypesDefaultAndReportAMismatch) {
    qv_vocab_desc desc = small_spm();
    // Without types every token counts as normal, so none is marked special, while the scan of the
    // texts still finds four. That is the 4/7 vs 0/7 in the message.
    desc.scores.clear();
    desc.types.clear();
    log_capture log;
    llama_vocab vocab;
    qv_load_vocab(desc, vocab);
    for (const auto & t : vocab.id_to_token) {
        EXPECT_EQ(t.score, 0.0f);
        EXPECT_EQ(t.type, LLAMA_TOKEN_TYPE_NORMAL);
    }
    // <unk> <s> </s> <0x0A> cannot be built from two texts; "ab" can.
    EXPECT_EQ(vocab.special_token_cache.size(), 4u);
    EXPECT_EQ(vocab.special_token_cache.count("ab"), 0u);
    EXPECT_NE(log.text.find("llm_load_vocab: mismatch in special tokens definition ( 4/7 vs 0/7 ).\n"), std::string::npos)
        << log.text;
}

TEST(VocabLoad, SpecialCacheTakesUnbuildableMultiCharacterTexts) {
    qv_vocab_desc desc = small_spm();
    // A text is left out of the cache when some split between two characters gives two vocabulary
    // texts. Adding "<s" and ">" therefore makes "<s>" buildable, whereas "</s>" has no such split
    // and stays.
    for (const char * t : { "<s", ">", "\xC3\xA9", "\xC3\xA9\xC3\xA9", "x\xC3\xA9", "x" }) {
        // All three lists grow together, because a score or type list of another length than the
        // tokens is refused.
        desc.tokens.push_back(t);
        desc.scores.push_back(0);
        desc.types.push_back(1);
    }
    llama_vocab vocab;
    qv_load_vocab(desc, vocab);
    const auto & cache = vocab.special_token_cache;
    EXPECT_EQ(cache.count("<s>"), 0u);          // "<s" + ">"
    EXPECT_EQ(cache.count("</s>"), 1u);
    EXPECT_EQ(cache.count("ab"), 0u);           // "a" + "b"
    // Length is measured in characters, not bytes: this text has two bytes but one character.
    EXPECT_EQ(cache.count("\xC3\xA9"), 0u);     // one character is never special
    EXPECT_EQ(cache.count("\xC3\xA9\xC3\xA9"), 0u); // é + é, split between characters
    EXPECT_EQ(cache.count("x\xC3\xA9"), 0u);    // x + é
    EXPECT_EQ(cache.count("<s"), 1u);           // a normal token in the cache...
}

TEST(VocabLoad, EmptyTokenTextSwitchesToTheOlderTokenizer) {
    qv_vocab_desc desc = small_spm();
    // An empty text has no code points, which is what the loader's validcodepoints check reports
    // before it switches.
    desc.tokens[6] = "";
    llama_vocab vocab;
    // Both streams are captured from before the load, as the check writes to stderr and the
    // fallback notice goes to stdout.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    qv_load_vocab(desc, vocab);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    const bool switched = use_older_tokenizer;
    use_older_tokenizer = false; // process-wide: leave it as found for the next case

    EXPECT_TRUE(switched);
    EXPECT_NE(err.find(": validcodepoints\n"), std::string::npos) << err;
    EXPECT_EQ(out, "\nFalling Back to older tokenizer...");
    // The load still runs to its end after the switch, so the vocabulary is filled in and usable.
    EXPECT_EQ(vocab.type, LLAMA_VOCAB_TYPE_SPM);
}

TEST(VocabLoad, ThroughTheModelLoaderOverridesApply) {
    const std::string path = qv_stories_path();
    // Two entries get used; the third stays zeroed, and its empty key marks the end of the list.
    llama_model_kv_override ov[3];
    memset(ov, 0, sizeof(ov));
    strcpy(ov[0].key, "tokenizer.ggml.eos_token_id");
    ov[0].tag       = LLAMA_KV_OVERRIDE_INT;
    ov[0].int_value = 13;
    {
        // The inner scope ends this loader and its model before the override list is changed and
        // the file is opened again.
        llama_model_loader ml(path, false, ov);
        llama_model model;
        llm_load_vocab(ml, model);
        // The file itself says 2, as the table of shared files shows, so 13 can only come from the
        // override.
        EXPECT_EQ(model.vocab.eos_id, 13);
        EXPECT_EQ(llama_n_vocab(&model), 512);
        EXPECT_EQ(llama_token_eos(&model), 13);
        EXPECT_STREQ(llama_token_get_text(&model, 1), "<s>");
        // Id 13 is the newline byte token: the byte tokens start at 3, and 3 + 0x0A is 13.
        EXPECT_EQ(llama_token_get_type(&model, 13), LLAMA_TOKEN_TYPE_BYTE);
    }

    strcpy(ov[1].key, "tokenizer.ggml.model");
    // The key holds a string in the file. Overriding it is refused even though the list as a whole
    // is well formed and its first entry still applies.
    ov[1].tag       = LLAMA_KV_OVERRIDE_INT;
    ov[1].int_value = 0;
    // Built outside the try block: the constructor is expected to accept the list, and the refusal
    // comes only when the load reads the key.
    llama_model_loader ml(path, false, ov);
    llama_model model;
    try {
        llm_load_vocab(ml, model);
        ADD_FAILURE() << "string override accepted";
    } catch (const std::runtime_error & e) {
        EXPECT_STREQ(e.what(), "Unsupported attempt to override string type for metadata key tokenizer.ggml.model\n");
    }
}

} // namespace
