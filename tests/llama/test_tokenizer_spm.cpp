// SPM tokenizing: agreement with an independent implementation on a real
// vocabulary, the tie-breaking and fallback rules, and the special-token
// partition with the leading space of the first fragment.

#include "llama-vocab.h"
#include "vocab-fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using ids = std::vector<llama_vocab::id>;

const std::string k_space = "\xE2\x96\x81"; // U+2581

// <unk> <s> </s>, the 256 byte tokens (ids 3..258), then `words` from id 259
// with scores 0, -1, -2, ... (earlier words win ties).
qv_vocab_desc spm_desc(const std::vector<std::string> & words) {
    qv_vocab_desc desc;
    desc.tokens = { "<unk>", "<s>", "</s>" };
    desc.types  = { LLAMA_TOKEN_TYPE_UNKNOWN, LLAMA_TOKEN_TYPE_CONTROL, LLAMA_TOKEN_TYPE_CONTROL };
    for (const std::string & b : qv_spm_byte_tokens()) {
        desc.tokens.push_back(b);
        desc.types.push_back(LLAMA_TOKEN_TYPE_BYTE);
    }
    for (const std::string & w : words) {
        desc.tokens.push_back(w);
        desc.types.push_back(LLAMA_TOKEN_TYPE_NORMAL);
    }
    for (size_t i = 0; i < desc.tokens.size(); ++i) {
        desc.scores.push_back(i < 259 ? 0.0f : -(float) (i - 259));
    }
    return desc;
}

llama_vocab::id id_of(const llama_vocab & vocab, const std::string & text) {
    return vocab.token_to_id.at(text);
}

ids spm_raw(const llama_vocab & vocab, const std::string & text) {
    ids out;
    llm_tokenizer_spm tok(vocab);
    tok.tokenize(text, out);
    return out;
}

TEST(SpmTokenizer, MatchesReferenceIdsOnTheLlamaVocabulary) {
    llama_vocab vocab;
    qv_load_shared_vocab("vocab/vocab-llama-spm.gguf", vocab);
    ASSERT_EQ(vocab.id_to_token.size(), 32000u);

    const std::vector<qv_token_case> cases = qv_read_token_cases("vocab/llama-spm-cases.jsonl");
    ASSERT_GE(cases.size(), 20u);
    for (const qv_token_case & c : cases) {
        // The table has the dummy-prefix space but no BOS.
        EXPECT_EQ(llama_tokenize_internal(vocab, c.text, false, false), c.ids) << "line " << c.line << ": " << c.text;
    }
}

TEST(SpmTokenizer, StoriesModelTokenizesAndDecodesItsOpening) {
    llama_vocab vocab;
    qv_load_shared_vocab("models/stories260K.gguf", vocab);

    const ids got = llama_tokenize_internal(vocab, "Once upon a time", true, false);
    EXPECT_EQ(got, (ids{ 1, 403, 407, 261, 378 }));

    std::string text;
    for (size_t i = 1; i < got.size(); ++i) {
        text += llama_vocab_token_to_piece_str(vocab, got[i]);
    }
    EXPECT_EQ(text, " Once upon a time");
    EXPECT_EQ(llama_vocab_token_to_piece_str(vocab, got[0]), ""); // <s> is a control token
}

TEST(SpmTokenizer, EqualScoresMergeTheLeftPairFirst) {
    llama_vocab vocab;
    qv_load_vocab(spm_desc({ "a", "aa" }), vocab);
    EXPECT_EQ(spm_raw(vocab, "aaa"), (ids{ id_of(vocab, "aa"), id_of(vocab, "a") }));
}

TEST(SpmTokenizer, HigherScoreWinsOverPosition) {
    // "bc" outranks "ab", so "abc" becomes a + bc even though ab is leftmost.
    llama_vocab vocab;
    qv_load_vocab(spm_desc({ "a", "b", "c", "bc", "ab" }), vocab);
    EXPECT_EQ(spm_raw(vocab, "abc"), (ids{ id_of(vocab, "a"), id_of(vocab, "bc") }));
}

TEST(SpmTokenizer, StaleBigramIsSkippedAfterItsSideMerged) {
    // ab merges first; the queued b+c pair must not fire although "bc" is a token.
    llama_vocab vocab;
    qv_load_vocab(spm_desc({ "a", "b", "c", "ab", "bc" }), vocab);
    EXPECT_EQ(spm_raw(vocab, "abc"), (ids{ id_of(vocab, "ab"), id_of(vocab, "c") }));
}

TEST(SpmTokenizer, UncoveredCharactersFallBackToByteTokens) {
    llama_vocab vocab;
    qv_load_vocab(spm_desc({ "a" }), vocab);
    // é (C3 A9) is no token; a lead byte cut short at the end is a symbol too.
    EXPECT_EQ(spm_raw(vocab, "a\xC3\xA9"), (ids{ id_of(vocab, "a"), 3 + 0xC3, 3 + 0xA9 }));
    EXPECT_EQ(spm_raw(vocab, "a\xE2\x96"), (ids{ id_of(vocab, "a"), 3 + 0xE2, 3 + 0x96 }));
    EXPECT_TRUE(spm_raw(vocab, "").empty());
}

TEST(SpmTokenizer, MissingByteTokenFailsTheCall) {
    qv_vocab_desc desc = spm_desc({ "a" });
    desc.tokens[3 + 'z'] = "zz"; // no "<0x7A>" any more
    llama_vocab vocab;
    qv_load_vocab(desc, vocab);
    EXPECT_THROW(spm_raw(vocab, "z"), std::out_of_range);
}

TEST(SpmTokenizer, LongRunsFinishQuickly) {
    llama_vocab vocab;
    qv_load_shared_vocab("vocab/vocab-llama-spm.gguf", vocab);
    const double t0 = qv_thread_cpu_seconds();
    const ids spaces  = llama_tokenize_internal(vocab, std::string(100000, ' '), false, false);
    const ids letters = llama_tokenize_internal(vocab, std::string(100000, 'a'), false, false);
    const double secs = qv_thread_cpu_seconds() - t0;
    EXPECT_FALSE(spaces.empty());
    EXPECT_FALSE(letters.empty());
    EXPECT_LT(secs, qv_cpu_bound(1.0));
}

// ---------------------------------------------------------------------------
// Tokenize entry over SPM

struct SpmEntry : ::testing::Test {
    llama_vocab vocab;
    void SetUp() override {
        // "<tag>" cannot be built from two vocabulary texts, so it is special.
        qv_vocab_desc desc = spm_desc({ k_space + "hi", "hi", k_space, "<tag>", "h", "i" });
        qv_load_vocab(desc, vocab);
        ASSERT_EQ(vocab.special_token_cache.count("<tag>"), 1u);
    }
    llama_vocab::id id(const std::string & t) const { return id_of(vocab, t); }
};

TEST_F(SpmEntry, EmptyTextGivesOnlyTheRequestedBos) {
    EXPECT_EQ(llama_tokenize_internal(vocab, "", true, true), (ids{ 1 }));
    EXPECT_TRUE(llama_tokenize_internal(vocab, "", false, true).empty());
    vocab.bos_id = -1;
    EXPECT_TRUE(llama_tokenize_internal(vocab, "", true, true).empty());
    EXPECT_EQ(llama_tokenize_internal(vocab, "hi", true, false), (ids{ id(k_space + "hi") }));
}

TEST_F(SpmEntry, SpecialTextsStayWholeAndOnlyTheFirstFragmentGetsTheSpace) {
    const llama_vocab::id tag = id("<tag>");
    const llama_vocab::id shi = id(k_space + "hi");
    const llama_vocab::id hi  = id("hi");

    struct row {
        const char * text;
        ids          want;
    };
    const row rows[] = {
        { "hi",            { shi } },
        { "hi<tag>hi",     { shi, tag, hi } },
        { "<tag>hi",       { tag, hi } },
        { "hi<tag>",       { shi, tag } },
        { "<tag><tag>",    { tag, tag } },
        { "<tag> hi<tag>", { tag, shi, tag } },
    };
    for (const row & r : rows) {
        EXPECT_EQ(llama_tokenize_internal(vocab, r.text, false, true), r.want) << r.text;
    }
}

TEST_F(SpmEntry, WithoutTheSpecialFlagSpecialTextsAreOrdinaryText) {
    const ids got = llama_tokenize_internal(vocab, "<tag>", false, false);
    EXPECT_EQ(std::count(got.begin(), got.end(), id("<tag>")), 0);
    // The space, then "<", "t", "a", "g", ">" as byte tokens.
    EXPECT_EQ(got, (ids{ id(k_space), 3 + '<', 3 + 't', 3 + 'a', 3 + 'g', 3 + '>' }));
}

TEST(SpmPartition, OverlappingSpecialTextsCutTheFirstYieldedOneFirst) {
    llama_vocab vocab;
    qv_load_vocab(spm_desc({ "<a>", "<a><b>", "<", "a", "b", ">" }), vocab);
    ASSERT_EQ(vocab.special_token_cache.count("<a>"), 1u);
    ASSERT_EQ(vocab.special_token_cache.count("<a><b>"), 1u);

    // Whichever the cache yields first wins; the other can only match in what
    // is left over.
    std::string first;
    for (const auto & st : vocab.special_token_cache) {
        if (st.first == "<a>" || st.first == "<a><b>") {
            first = st.first;
            break;
        }
    }
    const ids got = llama_tokenize_internal(vocab, "<a><b>", false, true);
    if (first == "<a><b>") {
        EXPECT_EQ(got, (ids{ id_of(vocab, "<a><b>") }));
    } else {
        // The rest gets no leading space: it does not open the text.
        EXPECT_EQ(got, (ids{ id_of(vocab, "<a>"), id_of(vocab, "<"), id_of(vocab, "b"), id_of(vocab, ">") }));
    }
}

} // namespace
