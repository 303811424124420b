// The token wrappers of the parameter unit over the real stories260K
// vocabulary: list-sized tokenizing, the SPM and BPE joins, and the BOS rule.

#include "common.h"
#include "llama-context.h"
#include "llama-model.h"
#include "llama-vocab.h"

#include "gguf.h"
#include "shared-files.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct StoriesModel : testing::Test {
    llama_model model;
    llama_context ctx;

    void SetUp() override {
        const std::string path = qv_stories_path();
        struct gguf_init_params params = {true, nullptr};
        gguf_context * g = gguf_init_from_file(path.c_str(), params);
        ASSERT_NE(g, nullptr);
        llm_load_vocab_from_gguf(g, model.vocab);
        gguf_free(g);
        ctx.model = &model;
    }
};

} // namespace

TEST_F(StoriesModel, TokenizeSizesTheListToTheAnswer) {
    EXPECT_EQ(llama_tokenize(&model, "Once upon a time", true), (std::vector<llama_token>{1, 403, 407, 261, 378}));
    EXPECT_EQ(llama_tokenize(&ctx, "Once upon a time", false), (std::vector<llama_token>{403, 407, 261, 378}));
    EXPECT_TRUE(llama_tokenize(&model, "", false).empty());
    EXPECT_EQ(llama_tokenize(&model, "", true), (std::vector<llama_token>{1}));

    // Texts whose token count exceeds the first guess of one per byte (the
    // added leading blank, byte fallback) take the second call.
    for (const std::string text : {"a", "\n", "\xF0\x9F\x98\x80", "Lily", "<s>x</s>"}) {
        for (bool special : {false, true}) {
            const std::vector<llama_token> expected = llama_tokenize_internal(model.vocab, text, false, special);
            EXPECT_EQ(llama_tokenize(&model, text, false, special), expected) << text << " special " << special;
        }
    }
    ASSERT_GT(llama_tokenize_internal(model.vocab, "\xF0\x9F\x98\x80", false, false).size(), 4u);
}

TEST_F(StoriesModel, SpmJoinDropsTheBlankOfTheFirstWord) {
    const std::vector<llama_token> with_bos = llama_tokenize(&model, "Once upon a time", true);
    const std::vector<llama_token> without_bos(with_bos.begin() + 1, with_bos.end());

    EXPECT_EQ(llama_detokenize_spm(&ctx, with_bos), "Once upon a time");
    EXPECT_EQ(llama_detokenize_spm(&ctx, without_bos), "Once upon a time");
    EXPECT_EQ(llama_detokenize_bpe(&ctx, without_bos), " Once upon a time");
    EXPECT_EQ(llama_detokenize_spm(&ctx, {}), "");

    // Only the first word loses its blank; a BOS in the middle changes nothing.
    std::vector<llama_token> twice = without_bos;
    twice.insert(twice.end(), with_bos.begin(), with_bos.end());
    EXPECT_EQ(llama_detokenize_spm(&ctx, twice), "Once upon a time Once upon a time");
}

TEST_F(StoriesModel, BosRuleFollowsTheFileThenTheVocabularyType) {
    struct Case {
        int add_bos;
        enum llama_vocab_type type;
        bool expected;
    };
    for (const Case & c : {Case{-1, LLAMA_VOCAB_TYPE_SPM, true}, Case{-1, LLAMA_VOCAB_TYPE_BPE, false},
                           Case{0, LLAMA_VOCAB_TYPE_SPM, false}, Case{1, LLAMA_VOCAB_TYPE_BPE, true}}) {
        model.vocab.add_bos = c.add_bos;
        model.vocab.type = c.type;
        EXPECT_EQ(llama_should_add_bos_token(&model), c.expected) << c.add_bos << " " << (int) c.type;
    }
}
