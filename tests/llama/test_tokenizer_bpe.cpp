// BPE tokenizing: the byte-level rules against the reference encoder on the
// GPT-2 vocabulary, both word splits, and the older rules with raw bytes.

#include "llama-vocab.h"
#include "unicode.h"
#include "vocab-fixtures.h"

#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>
#include <vector>

namespace {

using ids   = std::vector<llama_vocab::id>;
using words = std::vector<std::string>;

// The older tokenizer's switch is process-wide and never cleared by the
// library; tests that set it put it back so that one process can run all.
struct OlderRules : ::testing::Test {
    void SetUp() override { use_older_tokenizer = true; }
    void TearDown() override { use_older_tokenizer = false; }
};

TEST(BpeTokenizer, MatchesReferenceIdsOnTheGpt2Vocabulary) {
    llama_vocab vocab;
    qv_load_shared_vocab("vocab/vocab-gpt2.gguf", vocab);
    ASSERT_EQ(vocab.id_to_token.size(), 50257u);
    ASSERT_FALSE(use_older_tokenizer);

    const std::vector<qv_token_case> cases = qv_read_token_cases("vocab/gpt2-cases.jsonl");
    ASSERT_GE(cases.size(), 20u);
    // No case needs a note: where the pre-split differs from the reference
    // pattern (a final character kept in the last word), these texts still
    // end in the same tokens.
    for (const qv_token_case & c : cases) {
        EXPECT_EQ(llama_tokenize_internal(vocab, c.text, false, false), c.ids) << "line " << c.line << ": " << c.text;
    }
}


// The 256 byte images, then one token per merge (left + right), ranks in order.
qv_vocab_desc bpe_desc(const words & merges, const words & extra = {}) {
    qv_vocab_desc desc;
    desc.model = "gpt2";
    for (int b = 0; b < 256; ++b) {
        desc.tokens.push_back(bytes_to_unicode_bpe((uint8_t) b));
    }
    for (const std::string & m : merges) {
        const size_t sp = m.find(' ', 1);
        desc.tokens.push_back(m.substr(0, sp) + m.substr(sp + 1));
    }
    for (const std::string & e : extra) {
        desc.tokens.push_back(e);
    }
    desc.merges = merges;
    return desc;
}

ids bpe_ids(const llama_vocab & vocab, const std::string & text) {
    return llama_tokenize_internal(vocab, text, false, false);
}

std::string mapped(const std::string & raw) {
    std::string out;
    for (char c : raw) {
        out += bytes_to_unicode_bpe((uint8_t) c);
    }
    return out;
}

TEST(BpePreSplit, WordsFollowTheClassRules) {
    struct row {
        const char * text;
        words        want; // raw bytes, before the byte map
    };
    const row rows[] = {
        { "hello world",  { "hello", " world" } },
        { "it's",         { "it", "'s" } },
        { "I'll",         { "I", "'ll" } },
        { "we've they're", { "we", "'ve", " they", "'re" } },
        { "'sx",          { "'s", "x" } },
        { "'Sx",          { "'", "Sx" } },            // upper case is no contraction
        { "IT'S",         { "IT", "'S" } },           // the final S stays with the apostrophe
        { "abc123def",    { "abc", "123", "def" } },
        { "  a",          { " ", " a" } },
        { "ab ",          { "ab " } },                // the final character stays in the last word
        { "x'S",          { "x", "'S" } },            // ... even one that would start a word
        { " ",            { " " } },
        { "a, b! c",      { "a", ",", " b", "!", " c" } },
        { "caf\xC3\xA9 x", { "caf\xC3\xA9", " x" } }, // é is a letter
        { "\xC2\xBD",     { "\xC2\xBD" } },           // one half: class 0, an "other" word
        { "",             {} },
    };
    for (const row & r : rows) {
        words want;
        for (const std::string & w : r.want) {
            want.push_back(mapped(w));
        }
        EXPECT_EQ(llm_tokenizer_bpe::bpe_gpt2_preprocess(r.text), want) << r.text;
    }
}

TEST(BpePreSplit, InvalidUtf8Throws) {
    EXPECT_THROW(llm_tokenizer_bpe::bpe_gpt2_preprocess("a\xC3"), std::invalid_argument);
    EXPECT_THROW(llm_tokenizer_bpe::bpe_gpt2_preprocess("\xF8"), std::invalid_argument);
    EXPECT_THROW(llm_tokenizer_bpe::bpe_gpt2_preprocess("\xF7\xBF\xBF\xBF"), std::invalid_argument); // above U+10FFFF
}

TEST(BpeTokenizer, MergesFollowRankAndEqualRanksGoLeftFirst) {
    llama_vocab vocab;
    qv_load_vocab(bpe_desc({ "b c", "a b" }), vocab);
    EXPECT_EQ(bpe_ids(vocab, "abc"), (ids{ 'a' - 0, vocab.token_to_id.at("bc") }));

    // "a a" is one rank; of the two equal candidates in "aaa" the left one fires.
    llama_vocab same;
    qv_load_vocab(bpe_desc({ "a a" }), same);
    EXPECT_EQ(bpe_ids(same, "aaa"), (ids{ same.token_to_id.at("aa"), 'a' }));
}

TEST(BpeTokenizer, SymbolWithoutTokenOrByteTokenFails) {
    // Drop the image of 'q': the symbol "q" and its one byte are both missing.
    qv_vocab_desc desc = bpe_desc({});
    desc.tokens['q'] = "qq";
    llama_vocab vocab;
    qv_load_vocab(desc, vocab);
    EXPECT_THROW(bpe_ids(vocab, "q"), std::runtime_error);
    EXPECT_EQ(bpe_ids(vocab, "a"), (ids{ 'a' }));
}

TEST(BpeTokenizer, LongRunsFinishQuickly) {
    llama_vocab vocab;
    qv_load_shared_vocab("vocab/vocab-gpt2.gguf", vocab);
    const double t0 = qv_thread_cpu_seconds();
    EXPECT_EQ(bpe_ids(vocab, std::string(100000, ' ')).size(), 100000u);
    EXPECT_FALSE(bpe_ids(vocab, std::string(100000, 'a')).empty());
    EXPECT_FALSE(bpe_ids(vocab, std::string(100000, '7')).empty());
    EXPECT_LT(qv_thread_cpu_seconds() - t0, qv_cpu_bound(1.0));
}

// ---------------------------------------------------------------------------
// Older rules

const char * const k_old_pattern =
    "'s|'t|'re|'ve|'m|'ll|'d| ?[[:alpha:]]+| ?[[:digit:]]+| ?[^\\s[:alpha:][:digit:]]+|\\s+(?!\\S)|\\s+";

words regex_split(const std::string & text) {
    static const std::regex re(k_old_pattern);
    words out;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it) {
        out.push_back(it->str());
    }
    return out;
}

TEST(BpeOldSplit, WordsFollowThePattern) {
    struct row {
        const char * text;
        words        want;
    };
    const row rows[] = {
        { "hello world",    { "hello", " world" } },
        { "it's I'll 'S",   { "it", "'s", " I", "'ll", " '", "S" } },
        { "a  b",           { "a", " ", " b" } },
        { "end   ",         { "end", "   " } },
        { "x \n y",         { "x", " \n", " y" } },
        { "12ab",           { "12", "ab" } },
        { "caf\xC3\xA9",    { "caf", "\xC3\xA9" } }, // bytes above 0x7F are "other"
        { "x\x1F\x7F!",     { "x", "\x1F\x7F!" } },
        { "\xC3",           { "\xC3" } },            // no UTF-8 judgement
    };
    for (const row & r : rows) {
        EXPECT_EQ(llm_tokenizer_bpe_old::bpe_gpt2_preprocess_old(r.text), r.want) << r.text;
        EXPECT_EQ(regex_split(r.text), r.want) << "oracle: " << r.text;
    }
}

TEST(BpeOldSplit, AgreesWithTheRegexOnRandomShortTexts) {
    const char alphabet[] = { 'a', 'Z', '1', ' ', ' ', '\n', '\t', '\r', '\f', '\x0B', '\x1C', '\'', 's', 'l', 'e', 'r', 'v', 'd', 'm', 't', '!', '\xC3', '\xA9', '\0' };
    std::mt19937 rng(7);
    for (int n = 0; n < 3000; ++n) {
        std::string text;
        const int len = 1 + (int) (rng() % 12);
        for (int i = 0; i < len; ++i) {
            text += alphabet[rng() % sizeof(alphabet)];
        }
        ASSERT_EQ(llm_tokenizer_bpe_old::bpe_gpt2_preprocess_old(text), regex_split(text)) << text;
    }
}

TEST_F(OlderRules, RawWordsMeetMergesStoredInTheMappedForm) {
    // Merge "Ġ w" and token "Ġw": the raw word " w" still merges because the
    // rank lookup spells its space as U+0120, but the raw text " w" is no
    // token, so it falls back byte by byte.
    const std::string g = "\xC4\xA0";
    qv_vocab_desc desc = bpe_desc({ g + " w" }, { " w", "<0x20>" });
    llama_vocab vocab;
    qv_load_vocab(desc, vocab);
    EXPECT_EQ(bpe_ids(vocab, "a w"), (ids{ 'a', vocab.token_to_id.at(" w") }));

    EXPECT_EQ(vocab.find_bpe_rank(" ", "w"), 0);
    EXPECT_EQ(vocab.find_bpe_rank(g, "w"), 0);
    EXPECT_EQ(vocab.find_bpe_rank("w", " "), -1);
}

TEST_F(OlderRules, MissingBytesFallBackToHexTokensOrAreDropped) {
    // The image tokens hold no raw space or byte 0xC3: " " falls back to
    // "<0x20>", and 0xC3 has neither form and is dropped with a report.
    qv_vocab_desc desc = bpe_desc({}, { "<0x20>" });
    llama_vocab vocab;
    qv_load_vocab(desc, vocab);
    const llama_vocab::id hex20 = vocab.token_to_id.at("<0x20>");

    testing::internal::CaptureStderr();
    const ids got = bpe_ids(vocab, "a \xC3");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, (ids{ 'a', hex20 }));
    EXPECT_NE(err.find("ERROR: byte not found in vocab: '\xC3'\n"), std::string::npos) << err;
}

// Their speed is measured in bench/bench_tokenizer.cpp.
TEST_F(OlderRules, LongRunsDoNotOverflowTheStack) {
    llama_vocab vocab;
    qv_load_shared_vocab("vocab/vocab-gpt2.gguf", vocab);
    for (char c : { ' ', 'a', '5' }) {
        testing::internal::CaptureStderr(); // raw spaces have no token and are reported
        const ids got = bpe_ids(vocab, std::string(100000, c));
        testing::internal::GetCapturedStderr();
        if (c != ' ') {
            EXPECT_FALSE(got.empty());
        }
    }
}

} // namespace
