// The front end's services for the runtimes without a tokenizer of their own.

#include "expose.h"
#include "gpt-vocab.h"
#include "shared-files.h"
#include "temp-files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

TEST(LegacyVocab, OrientableWeightNames) {
    const struct {
        const char * name;
        bool         orientable;
    } cases[] = {
        { "transformer.h.0.attn.q_proj.weight", true },
        { "transformer.h.11.attn.k_proj.weight", true },
        { "transformer.h.3.attn.v_proj.weight", true },
        { "transformer.h.3.attn.out_proj.weight", true },
        { "transformer.h.2.mlp.fc_in.weight", true },
        { "transformer.h.2.mlp.fc_out.weight", false },
        { "model/h0/mlp/c_proj/w", true },
        { "model/h5/mlp/c_fc/w", true },
        { "model/h5/attn/c_attn/w", true },
        { "model/h5/attn/c_proj/w", true },
        { "model/h5/attn/c_attn/b", false },
        { "transformer.wte.weight", false },
        { "", false },
    };
    for (const auto & c : cases) {
        EXPECT_EQ(should_transpose_layer(c.name), c.orientable) << c.name;
    }
}

TEST(LegacyVocab, SpecialTokensAreAppendedInOrderWithDuplicates) {
    gpt_vocab v;
    v.add_special_token("<|user|>");
    v.add_special_token("<|end|>");
    v.add_special_token("<|user|>");
    EXPECT_EQ(v.special_tokens, (std::vector<std::string>{ "<|user|>", "<|end|>", "<|user|>" }));
    EXPECT_TRUE(v.token_to_id.empty());
}

TEST(LegacyVocab, WordSplit) {
    const struct {
        const char *             text;
        std::vector<std::string> words;
    } cases[] = {
        { "Hello world's  end", { "Hello", " world", "'s", " ", " end" } },
        { "abc123 45x", { "abc", "123", " 45", "x" } },
        { "a!!b ?? c", { "a", "!!", "b", " ??", " c" } },
        { "it'll they're I'd 'x", { "it", "'ll", " they", "'re", " I", "'d", " '", "x" } },
        { "a\n\nb", { "a", "\n", "\n", "b" } },
        { "end  \t", { "end", "  \t" } },
        { " \xc3\xa9t\xc3\xa9", { " \xc3\xa9", "t", "\xc3\xa9" } }, // bytes past ASCII are no letters in the C locale
        { "", {} },
    };
    for (const auto & c : cases) {
        std::vector<std::string> words = { "kept" };
        gpt_split_words(c.text, words);
        std::vector<std::string> expected = { "kept" };
        expected.insert(expected.end(), c.words.begin(), c.words.end());
        EXPECT_EQ(words, expected) << c.text;
    }
}

TEST(LegacyVocab, WordSplitOfLongRunsNeedsNoDeepRecursion) {
    const std::string text = std::string(1 << 20, ' ') + "x" + std::string(1 << 20, 'y');
    std::vector<std::string> words;
    gpt_split_words(text, words);
    ASSERT_EQ(words.size(), 2u);
    EXPECT_EQ(words[0].size(), (size_t) (1 << 20) - 1);
    EXPECT_EQ(words[1].size(), (size_t) (1 << 20) + 2);
}

namespace {

gpt_vocab vocab_of(const std::vector<std::string> & tokens) {
    gpt_vocab v;
    for (size_t i = 0; i < tokens.size(); i++) {
        v.token_to_id[tokens[i]] = (int32_t) i;
        v.id_to_token[(int32_t) i] = tokens[i];
    }
    return v;
}

} // namespace

TEST(LegacyVocab, TokenizeTakesTheLongestPieces) {
    const gpt_vocab v = vocab_of({ "a", "ab", "abc", " ", " a", "b", "c", "<|end|>", "<", "|", ">", "e", "n", "d", "x" });
    const struct {
        const char *         text;
        std::vector<int32_t> ids;
    } cases[] = {
        { "abcab", { 2, 1 } },
        { "ab abc", { 1, 4, 5, 6 } },
        { "a<|end|>b", { 0, 8, 9, 11, 12, 13, 9, 10, 5 } }, // no special tokens yet: split as punctuation
    };
    for (const auto & c : cases) {
        EXPECT_EQ(gpt_tokenize(v, c.text), c.ids) << c.text;
    }
}

TEST(LegacyVocab, TokenizeKeepsSpecialTokensWhole) {
    gpt_vocab v = vocab_of({ "a", "b", "<|end|>", "<", "|", "e", "n", "d", ">", ".", "x", "<a", "<ab>", " " });
    v.add_special_token("<|end|>");
    v.add_special_token("a.b"); // the dot stands for itself
    EXPECT_EQ(gpt_tokenize(v, "a<|end|>b<|end|>"), (std::vector<int32_t>{ 0, 2, 1, 2 }));
    EXPECT_EQ(gpt_tokenize(v, "axb a.b"), (std::vector<int32_t>{ 0, 10, 1, 13, 0, 9, 1 }));

    // at one position the first listed token wins over a longer one
    gpt_vocab w = vocab_of({ "<a", "<ab>", "b", ">" });
    w.add_special_token("<a");
    w.add_special_token("<ab>");
    EXPECT_EQ(gpt_tokenize(w, "<ab>"), (std::vector<int32_t>{ 0, 2, 3 }));
}

TEST(LegacyVocab, UnknownBytesAreReportedAndSkipped) {
    const gpt_vocab v = vocab_of({ "a", "b" });
    testing::internal::CaptureStderr();
    const std::vector<int32_t> ids = gpt_tokenize(v, "aqbq");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ids, (std::vector<int32_t>{ 0, 1 }));
    EXPECT_EQ(err, "gpt_tokenize: unknown token 'q'\ngpt_tokenize: unknown token 'q'\n");
}

// ---------------------------------------------------------------------------
// RWKV vocabulary files

namespace {

// Points the readers at dir (with its final separator) and starts from an
// empty rwkv_vocab; the output line is captured.
std::string read_with(void (*reader)(), const std::string & dir) {
    executable_path = dir;
    rwkv_vocab.clear();
    testing::internal::CaptureStdout();
    reader();
    return testing::internal::GetCapturedStdout();
}

std::string dir_with(const std::string & file, const std::string & text) {
    const std::string dir = qv_temp_subdir("vocab");
    std::ofstream(dir + "/" + file, std::ios::binary) << text;
    return dir + "/";
}

} // namespace

TEST(RwkvVocab, SharedFilesReadInIdOrder) {
    const std::string dir = qv_shared_path("vocab/rwkv/");
    EXPECT_EQ(read_with(read_rwkv_vocab, dir), "\nReading vocab from " + dir + "rwkv_vocab.embd");
    ASSERT_EQ(rwkv_vocab.size(), 50277u);
    EXPECT_EQ(rwkv_vocab[0], "<|endoftext|>");
    EXPECT_EQ(rwkv_vocab[2], "!");
    EXPECT_NE(std::find(rwkv_vocab.begin(), rwkv_vocab.end(), " the"), rwkv_vocab.end());
    EXPECT_NE(std::find(rwkv_vocab.begin(), rwkv_vocab.end(), "\n"), rwkv_vocab.end());

    EXPECT_EQ(read_with(read_rwkv_world_vocab, dir), "\nReading world vocab from " + dir + "rwkv_world_vocab.embd");
    ASSERT_EQ(rwkv_vocab.size(), 65530u);
    EXPECT_EQ(rwkv_vocab[0], "<<UNUSED_TOKEN>>");
    EXPECT_EQ(rwkv_vocab[1], std::string(1, '\0'));
    EXPECT_EQ(rwkv_vocab[256], std::string(1, '\xff'));
}

TEST(RwkvVocab, LinesAreDecoded) {
    read_with(read_rwkv_vocab, dir_with("rwkv_vocab.embd", "\xc4\xa0hello\n\xc4\x8a\xc4\x80x\n"));
    EXPECT_EQ(rwkv_vocab, (std::vector<std::string>{ " hello", std::string("\n\0x", 3), "" }));

    read_with(read_rwkv_world_vocab, dir_with("rwkv_world_vocab.embd", "68690a\n\nABC\nzz\n41"));
    EXPECT_EQ(rwkv_vocab, (std::vector<std::string>{ "<<UNUSED_TOKEN>>", "hi\n", "", "\xab\x0c", "", "A" }));
}

TEST(RwkvVocab, MissingFilesLeaveTheVocabularyAlone) {
    const std::string dir = qv_temp_subdir("empty") + "/";
    rwkv_vocab = { "kept" };
    executable_path = dir;
    testing::internal::CaptureStdout();
    read_rwkv_vocab();
    read_rwkv_world_vocab();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\nReading vocab from " + dir + "rwkv_vocab.embdUnable to open RWKV vocab file"
              "\nReading world vocab from " + dir + "rwkv_world_vocab.embdUnable to open RWKV world vocab file");
    EXPECT_EQ(rwkv_vocab, (std::vector<std::string>{ "kept" }));
}

TEST(RwkvVocab, BuildPutsTheFilesNextToTheLibrary) {
    for (const char * name : { "rwkv_vocab.embd", "rwkv_world_vocab.embd" }) {
        EXPECT_EQ(qv_file_bytes(std::string(QV_LIBRARY_DIR) + "/" + name), qv_file_bytes(qv_shared_path("vocab/rwkv/") + name))
            << name;
    }
}

TEST(LegacyVocab, ByteEscapeMap) {
    ASSERT_EQ(special.size(), 256u);
    const struct {
        int          byte;
        const char * text;
    } cases[] = {
        { 0, "\xc4\x80" }, { 32, "\xc4\xa0" }, { 33, "!" }, { 126, "~" }, { 127, "\xc4\xa1" },
        { 160, "\xc5\x82" }, { 161, "\xc2\xa1" }, { 173, "\xc5\x83" }, { 174, "\xc2\xae" }, { 255, "\xc3\xbf" },
    };
    for (const auto & c : cases) {
        EXPECT_EQ(special[c.byte], c.text) << c.byte;
    }
}
