// The LLaMA v3 tokenizer and vocabulary API: merges by score with the
// leftmost of equal scores first, candidates gone stale skipped, the byte
// fallback through the one-byte tokens, the count protocol of the array form
// and the string form over it, token texts and the vocabulary copy.

#include "llama_v3-tokenizer.h"
#include "llama_v3-context.h"
#include "v3-fixtures.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using ids = std::vector<llama_v3_token>;

// The id of a token is its index in the list. If a text occurs twice, token_to_id keeps the later
// id, while id_to_token holds both entries.
llama_v3_vocab make_vocab(const std::vector<qv_ggml_token> & tokens) {
    llama_v3_vocab vocab;
    for (size_t i = 0; i < tokens.size(); i++) {
        vocab.token_to_id[tokens[i].text] = (llama_v3_token) i;
        vocab.id_to_token.push_back({ tokens[i].text, tokens[i].score });
    }
    return vocab;
}

// Ids 0 to 2 are the special tokens, as in every GGML-family vocabulary.
std::vector<qv_ggml_token> with_specials(const std::vector<qv_ggml_token> & tokens) {
    // The three entries in front shift the caller's tokens, so the first of them gets id 3.
    std::vector<qv_ggml_token> all = { { "<unk>", 0.0f }, { "<s>", 0.0f }, { "</s>", 0.0f } };
    all.insert(all.end(), tokens.begin(), tokens.end());
    return all;
}

struct model_deleter {
    void operator()(llama_v3_model * m) const { llama_v3_free_model(m); }
};
using model_ptr = std::unique_ptr<llama_v3_model, model_deleter>;

// Goes through a real file and the vocabulary-only load, where make_vocab builds the structure in
// memory. A failed load gives an empty pointer, so callers assert on it before use.
model_ptr load_vocab(const std::vector<qv_ggml_token> & tokens) {
    const std::string path = v3_write(v3_vocab_file(with_specials(tokens)));
    v3_log log;
    return model_ptr(llama_v3_load_model_from_file(path.c_str(), v3_vocab_params()));
}

} // namespace

// Each row is tokenized twice, without and with BOS. The second answer must be the first with id 1
// in front, so the flag may not influence the merges.
TEST(LlamaV3Tokenizer, MergesBestScoreFirstAndEmitsBytesForTheRest) {
    struct row {
        const char *               what;
        std::vector<qv_ggml_token> tokens; // ids from 3 on
        std::string                text;
        ids                        expected;
    };
    // In the first row bc (-0.5) beats ab (-1.0), which leaves a and bc, ids 3 and 7; swapped
    // scores give ab and c. In "aaaaa" the pairs at 0 and 2 become aa, those two become aaaa, and
    // the last a stays alone: 5, 3. In the invalid text the two stray bytes merge to id 6, while
    // the cut F0 9F is one symbol without a token and goes out as 3 and 4.
    const row rows[] = {
        // ids: a 3, b 4, c 5, ab 6, bc 7
        { "higher score merges first", { { "a", 0 }, { "b", 0 }, { "c", 0 }, { "ab", -1.0f }, { "bc", -0.5f } }, "abc",
          { 3, 7 } },
        { "and the other way round", { { "a", 0 }, { "b", 0 }, { "c", 0 }, { "ab", -0.5f }, { "bc", -1.0f } }, "abc",
          { 6, 5 } },
        // ids: a 3, aa 4
        { "equal scores merge leftmost first", { { "a", 0 }, { "aa", -1.0f } }, "aaa", { 4, 3 } },
        { "merged pieces merge again", { { "a", 0 }, { "aa", -1.0f }, { "aaaa", -2.0f } }, "aaaaa", { 5, 3 } },
        // ids: b 3, c 4, d 5, bc 6, cd 7: once c and d merged, the queued b+c no longer adds up
        { "a candidate whose right side grew is skipped", { { "b", 0 }, { "c", 0 }, { "d", 0 }, { "bc", -2.0f },
          { "cd", -1.0f } }, "bcd", { 3, 7 } },
        // ids: a 3, b 4, c 5, ab 6, bc 7, abc 8: bc, then abc; the queued a+b finds b empty
        { "a candidate whose right side merged away is skipped", { { "a", 0 }, { "b", 0 }, { "c", 0 },
          { "ab", -2.0f }, { "bc", -1.0f }, { "abc", -0.5f } }, "abc", { 8 } },
        // the euro sign E2 82 AC: no token, nor any pair of its bytes
        { "a character without a token goes out byte by byte",
          { { "x", 0 }, { "\xE2", 0 }, { "\x82", 0 }, { "\xAC", 0 } }, "x\xE2\x82\xAC", { 3, 4, 5, 6 } },
        { "a whole character is one symbol", { { "\xE2\x82\xAC", -1.0f }, { "\xE2", 0 } }, "\xE2\x82\xAC\xE2",
          { 3, 4 } },
        // a lead byte of four cut short by the end, and a stray continuation byte
        { "invalid UTF-8 is split, not refused", { { "\xF0", 0 }, { "\x9F", 0 }, { "\x80", 0 }, { "\x80\x80", -1.0f } },
          "\x80\x80\xF0\x9F", { 6, 3, 4 } },
        { "no BOS of its own", { { "<s>x", 0 }, { "x", 0 } }, "x", { 4 } },
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.what);
        const llama_v3_vocab vocab = make_vocab(with_specials(r.tokens));
        EXPECT_EQ(llama_v3_tokenize_internal(vocab, r.text, false), r.expected);
        ids with_bos = { 1 };
        with_bos.insert(with_bos.end(), r.expected.begin(), r.expected.end());
        EXPECT_EQ(llama_v3_tokenize_internal(vocab, r.text, true), with_bos);
    }
}

// E2 82 AC is one symbol, so the two-byte token E2 82 is of no use: the fallback looks up single
// bytes and finds none for E2. The internal function lets the exception out, and the API function
// turns it into an error entry and the answer 0.
TEST(LlamaV3Tokenizer, AByteWithoutAOneByteTokenThrowsInsideAndFailsWithZeroOutside) {
    const std::vector<qv_ggml_token> tokens = { { "a", 0 }, { "\xE2\x82", 0 } };
    const llama_v3_vocab vocab = make_vocab(with_specials(tokens));
    EXPECT_THROW(llama_v3_tokenize_internal(vocab, "a\xE2\x82\xAC", false), std::out_of_range);

    model_ptr model = load_vocab(tokens);
    ASSERT_TRUE(model);
    // No id is negative, so a -7 that is still there shows an element that was not written.
    llama_v3_token out[8] = { -7, -7, -7, -7, -7, -7, -7, -7 };
    v3_log log;
    // BOS and the a could have been stored before the failing character, but the array must stay
    // untouched.
    EXPECT_EQ(llama_v3_tokenize_with_model(model.get(), "a\xE2\x82\xAC", out, 8, true), 0);
    EXPECT_EQ(out[0], -7);
    ASSERT_EQ(log.entries.size(), 1u);
    EXPECT_EQ(log.entries[0].level, LLAMA_V3_LOG_LEVEL_ERROR);
    EXPECT_EQ(log.entries[0].text.rfind("llama_v3_tokenize_with_model: failed to tokenize: ", 0), 0u);
}

// The answer is the number of ids when they fit, and the negated number needed when they do not,
// so a caller can size its array from a first failed call.
TEST(LlamaV3Tokenizer, ArrayFormCountsAndRefusesATooSmallArrayWithoutWriting) {
    // ids: a 3, b 4, c 5
    model_ptr model = load_vocab({ { "a", 0 }, { "b", 0 }, { "c", 0 } });
    ASSERT_TRUE(model);
    struct row {
        const char * text;
        int          capacity;
        bool         add_bos;
        int          answer;
        ids          written;
    };
    // "cab" needs three ids, so capacity 1 answers -3. With BOS it needs four, so capacity 3
    // answers -4 and capacity 4 succeeds. An empty text gives 0 even when BOS is asked for, which
    // is why it fits in an array of capacity 0.
    const row rows[] = {
        { "", 4, true, 0, {} },
        { "", 0, false, 0, {} },
        { "a", 4, true, 2, { 1, 3 } },
        { "cab", 3, false, 3, { 5, 3, 4 } },
        { "cab", 1, false, -3, {} },
        { "cab", 3, true, -4, {} },
        { "cab", 4, true, 4, { 1, 5, 3, 4 } },
        { "ab\0c", 4, false, 2, { 3, 4 } }, // the text ends at its first zero byte
    };
    for (const row & r : rows) {
        SCOPED_TRACE(testing::Message() << '"' << r.text << "\" " << r.capacity << " " << r.add_bos);
        v3_log log;
        llama_v3_token out[8] = { -7, -7, -7, -7, -7, -7, -7, -7 };
        EXPECT_EQ(llama_v3_tokenize_with_model(model.get(), r.text, out, r.capacity, r.add_bos), r.answer);
        // Padding the expected ids with -7 up to 8 checks two things at once: nothing is written
        // behind the count, and nothing at all on a refusal.
        ids expected = r.written;
        expected.resize(8, -7);
        EXPECT_EQ(ids(out, out + 8), expected);
        // The error entry must be there exactly when the answer is negative, so this also catches
        // a message on a call that succeeds.
        EXPECT_EQ(log.has_entry("llama_v3_tokenize_with_model: too many tokens\n", LLAMA_V3_LOG_LEVEL_ERROR),
                  r.answer < 0);
    }
}

TEST(LlamaV3Tokenizer, ContextFormsAndTheStringForm) {
    // ids: h 3, e 4, he 5, "\xE2\x96\x81" 6
    const std::vector<qv_ggml_token> tokens = { { "h", 0 }, { "e", 0 }, { "he", -1.0f }, { "\xE2\x96\x81", 0 } };
    const std::string path = v3_write(v3_vocab_file(with_specials(tokens)));
    v3_log log;
    llama_v3_context * ctx = llama_v3_init_from_file(path.c_str(), v3_vocab_params());
    ASSERT_NE(ctx, nullptr);

    llama_v3_token out[4];
    // The h and e at the front merge to id 5 and the last h stays id 3. With BOS that makes three
    // ids in an array of four.
    EXPECT_EQ(llama_v3_tokenize(ctx, "heh", out, 4, true), 3);
    EXPECT_EQ(ids(out, out + 3), (ids{ 1, 5, 3 }));

    // The string form needs no array or capacity from the caller and returns just the ids found.
    // In "hehe" both pairs merge, and there is no token that would join the two results.
    EXPECT_EQ(llama_v3_tokenize(ctx, std::string("hehe"), false), (ids{ 5, 5 }));
    EXPECT_EQ(llama_v3_tokenize(ctx, std::string("\xE2\x96\x81he"), true), (ids{ 1, 6, 5 }));
    EXPECT_EQ(llama_v3_tokenize(ctx, std::string(), true), ids{});
    // The length is given, so the string really holds the zero byte and the h behind it. Only "he"
    // is tokenized, because the text is cut at that byte as in the array form.
    EXPECT_EQ(llama_v3_tokenize(ctx, std::string("he\0h", 4), false), (ids{ 5 }));

    // Emptied so that the search below can only find what the next call logs.
    log.entries.clear();
    // One character without a token empties the whole result, although "he" in front of it has id
    // 5.
    EXPECT_EQ(llama_v3_tokenize(ctx, std::string("hex"), false), ids{}); // no token for x
    EXPECT_TRUE(log.has("llama_v3_tokenize_with_model: failed to tokenize: "));

    EXPECT_STREQ(llama_v3_token_to_str(ctx, 5), "he");
    // Three special and four own tokens give the ids 0 to 6, so 7 is the first one past the end.
    EXPECT_EQ(llama_v3_token_to_str(ctx, 7), nullptr);
    EXPECT_EQ(llama_v3_token_to_str(ctx, -1), nullptr);
    llama_v3_free(ctx);
}

TEST(LlamaV3Tokenizer, FixedIdsTokenTextsAndTheVocabularyCopy) {
    EXPECT_EQ(llama_v3_token_bos(), 1);
    EXPECT_EQ(llama_v3_token_eos(), 2);
    // These calls take neither a model nor a context. Id 13 even lies outside the five-token
    // vocabulary loaded below.
    EXPECT_EQ(llama_v3_token_nl(), 13);

    // the fixed ids hold whatever the vocabulary has at them
    model_ptr model = load_vocab({ { "x", 0.25f }, { "y\n", -3.5f } });
    ASSERT_TRUE(model);
    const int n_vocab = llama_v3_n_vocab_from_model(model.get());
    ASSERT_EQ(n_vocab, 5);
    EXPECT_STREQ(llama_v3_token_to_str_with_model(model.get(), 0), "<unk>");
    EXPECT_STREQ(llama_v3_token_to_str_with_model(model.get(), 4), "y\n");
    EXPECT_EQ(llama_v3_token_to_str_with_model(model.get(), n_vocab), nullptr);
    EXPECT_EQ(llama_v3_token_to_str_with_model(model.get(), -1), nullptr);

    struct row {
        int capacity, answer;
    };
    // The answer is the smaller of the capacity and the vocabulary size: 10 gives 5 and 2 gives 2.
    // A negative capacity comes back as it is, and nothing is copied for it.
    for (const row & r : std::vector<row>{ { 10, 5 }, { 5, 5 }, { 2, 2 }, { 0, 0 }, { -3, -3 } }) {
        SCOPED_TRACE(r.capacity);
        const char * strings[10];
        float        scores[10];
        // Both arrays are filled with marks first, so that elements from the answer onwards can be
        // checked as unwritten.
        for (int i = 0; i < 10; i++) {
            strings[i] = "untouched";
            scores[i]  = 99.0f;
        }
        EXPECT_EQ(llama_v3_get_vocab_from_model(model.get(), strings, scores, r.capacity), r.answer);
        for (int i = 0; i < 10; i++) {
            if (i < r.answer) {
                // This compares addresses and not texts: the array receives the same pointers that
                // the single lookup returns, so the caller gets no strings of its own to free.
                EXPECT_EQ(strings[i], llama_v3_token_to_str_with_model(model.get(), i));
                EXPECT_EQ(scores[i], model->vocab.id_to_token[i].score);
            } else {
                EXPECT_STREQ(strings[i], "untouched");
                EXPECT_EQ(scores[i], 99.0f);
            }
        }
    }
    const char * strings[5];
    float        scores[5];
    v3_log log;
    // The context uses a model that it was handed, so it is freed at the end of the test while
    // model_ptr still holds that model.
    llama_v3_context * ctx = llama_v3_new_context_with_model(model.get(), v3_vocab_params());
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(llama_v3_get_vocab(ctx, strings, scores, 5), 5);
    // Index 3 is the first token after the special ones. Its score 0.25 and the -3.5 behind it are
    // exact in binary, so they can be compared without a tolerance.
    EXPECT_STREQ(strings[3], "x");
    EXPECT_EQ(scores[3], 0.25f);
    EXPECT_EQ(scores[4], -3.5f);
    llama_v3_free(ctx);
}
