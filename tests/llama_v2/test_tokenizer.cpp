// The two tokenizers of the LLaMA v2 runtime on small vocabularies: the
// score merge with its byte tokens (byte b is id b + 3, whatever the
// vocabulary holds there), the legacy segmentation with its tie rule and its
// unreachable ends, and the count protocol of the array and vector forms.

#include "llama_v2-tokenizer.h"
#include "llama_v2-context.h"
#include "v2-fixtures.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

using ids = std::vector<llama_v2_token>;

// A vocabulary-only context of the specials (ids 0 to 2), 256 byte tokens
// spelled "<0xNN>" (ids 3 to 258), then the pieces from id 259 on.
struct vocab_context {
    std::unique_ptr<v2_load> ld;
    explicit vocab_context(const std::vector<qv_ggml_token> & pieces) {
        qv_ggml_file f;
        f.container = QV_GGMF_V1;
        f.vocab     = { { "<unk>", 0.0f }, { "<s>", 0.0f }, { "</s>", 0.0f } };
        for (int b = 0; b < 256; b++) {
            char text[8];
            snprintf(text, sizeof(text), "<0x%02X>", b);
            f.vocab.push_back({ text, 0.0f });
        }
        f.vocab.insert(f.vocab.end(), pieces.begin(), pieces.end());
        f.hparams.n_vocab = (uint32_t) f.vocab.size();
        llama_v2_context_params p = v2_params();
        p.vocab_only              = true;
        ld.reset(new v2_load(v2_write(f), p));
        EXPECT_TRUE(ld->ctx) << ld->err;
    }
    llama_v2_context * ctx() const { return ld->ctx; }
};

const llama_v2_token P = 259; // the first piece

} // namespace

TEST(LlamaV2Tokenizer, ScoreMergeWithByteTokens) {
    struct row {
        const char *               what;
        std::vector<qv_ggml_token> pieces; // ids from 259 on
        std::string                text;
        bool                       add_bos;
        ids                        expected;
    };
    const row rows[] = {
        // a 259, ab 260, bc 261: b with c scores higher; a with b is then stale
        { "higher score merges first", { { "a", 0 }, { "ab", -2.0f }, { "bc", -1.0f } }, "abc", false, { P, P + 2 } },
        // aa 259: two candidates of equal score, the left one merges
        { "equal scores merge leftmost first", { { "aa", -1.0f } }, "aaa", false, { P, 'a' + 3 } },
        { "a byte without a piece", {}, "\xFF", false, { 258 } },
        { "bytes of a character without a piece", { { "x", 0 } }, "x\xE2\x82\xAC", true,
          { 1, P, 0xE2 + 3, 0x82 + 3, 0xAC + 3 } },
        { "the empty text gives no BOS either", {}, "", true, {} },
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.what);
        vocab_context vc(r.pieces);
        ASSERT_TRUE(vc.ctx());
        EXPECT_EQ(llama_v2_tokenize(vc.ctx(), r.text, r.add_bos), r.expected);

        std::vector<llama_v2_token> out(r.expected.size() + 1, -7);
        EXPECT_EQ(llama_v2_tokenize(vc.ctx(), r.text.c_str(), out.data(), (int) out.size(), r.add_bos),
                  (int) r.expected.size());
        out.resize(r.expected.size());
        EXPECT_EQ(out, r.expected);
    }
}

TEST(LlamaV2Tokenizer, LegacySegmentationTakesTheLargestSumOfSquaredPieces) {
    struct row {
        const char *             what;
        std::vector<std::string> pieces; // ids from 259 on; scores are ignored
        std::string              text;
        bool                     bos;
        ids                      expected;
        bool                     fails;
    };
    const row rows[] = {
        // a 259, b 260, c 261, ab 262, bc 263: a + bc and ab + c both sum to 5;
        // the end keeps bc, whose start comes first
        { "of equal sums the longest last piece", { "a", "b", "c", "ab", "bc" }, "abc", false, { P, P + 4 }, false },
        // abc 264 beats any split (9 against 5)
        { "a longer piece beats two short ones", { "a", "b", "c", "ab", "bc", "abc" }, "abc", true, { 1, P + 5 },
          false },
        { "the empty text is the BOS id alone", { "a" }, "", true, { 1 }, false },
        // no piece ends at 2 ("z" is none); the ids found after it stay
        { "an unreachable end stops the walk", { "a", "b" }, "azb", true, { 1, P + 1 }, true },
        // the byte tokens are pieces of their own spelling, not bytes
        { "no byte fallback", { "a" }, "\xFF", false, {}, true },
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<qv_ggml_token> pieces;
        for (const std::string & t : r.pieces) {
            pieces.push_back({ t, -100.0f });
        }
        vocab_context vc(pieces);
        ASSERT_TRUE(vc.ctx());
        testing::internal::CaptureStdout();
        const ids got = legacy_llama_v2_tokenize(vc.ctx(), r.text, r.bos);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(got, r.expected);
        EXPECT_EQ(out.find("failed to tokenize string!\n") != std::string::npos, r.fails) << out;
    }
}

TEST(LlamaV2Tokenizer, ArrayFormsAnswerMinusTheCountWhenTheyHaveNoRoom) {
    vocab_context vc({ { "a", 0 } });
    ASSERT_TRUE(vc.ctx());
    struct row {
        const char * fn;
        int (*array_form)(llama_v2_context *, const char *, llama_v2_token *, int, bool);
    };
    const row rows[] = { { "llama_v2_tokenize", llama_v2_tokenize },
                         { "legacy_llama_v2_tokenize", legacy_llama_v2_tokenize } };
    for (const row & r : rows) {
        SCOPED_TRACE(r.fn);
        llama_v2_token out[3] = { -7, -7, -7 };
        testing::internal::CaptureStderr();
        EXPECT_EQ(r.array_form(vc.ctx(), "aaa", out, 3, true), -4);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(r.fn) + ": too many tokens\n");
        EXPECT_EQ(out[0], -7);
        EXPECT_EQ(r.array_form(vc.ctx(), "aa", out, 3, true), 3);
        EXPECT_EQ(ids(out, out + 3), ids({ 1, P, P }));
    }

    // the vector form of the legacy tokenizer has room for 8096 ids at first,
    // and still gives every id of a longer text
    const std::string long_text(9000, 'a');
    testing::internal::CaptureStderr();
    const ids got = legacy_llama_v2_tokenize(vc.ctx(), long_text, true);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(got.size(), 9001u);
    EXPECT_EQ(got[0], 1);
    EXPECT_EQ(got[9000], P);
}
