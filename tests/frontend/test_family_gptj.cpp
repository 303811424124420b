// The GPT-J load paths through the exported functions: tiny random models
// (GPT-J's vocabulary size, so that detection names them) of the first and
// current generations against the runtime's own greedy run, a file whose
// header names the wrong orientation climbing the ladder, and warm-ups whose
// logits do not depend on the tokens sending the load down every rung.

#include "family-fixtures.h"
#include "../gptj/gptj-fixtures.h"

#include "gptj.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const int32_t eos = 50256;
const std::vector<int32_t> prompt = {1, 2};

gptj_test_shape shape() {
    gptj_test_shape s;
    s.n_vocab = 50400;
    return s;
}

// "Hello world" is the prompt [1, 2]; the other tokens are "t<i>". ftype 1
// is detected as 100, 2001 as 104.
std::string write_model(int32_t ftype, bool transposed, bool constant = false) {
    gptj_test_weights w = gptj_test_random(shape(), 5, true);
    if (constant) {
        // Every token embeds to zeros: the logits no longer depend on the tokens.
        std::fill(w.wte.begin(), w.wte.end(), 0.0f);
    }
    qv_gpt_file f = gptj_test_file(w, 1, ftype, transposed);
    f.vocab[1] = "Hello";
    f.vocab[2] = " world";
    return gptj_test_write(f);
}

} // namespace

TEST(LoadGptj, FirstGenerationGreedyWithItsTransposedWeights) {
    const std::string path = write_model(1, true);
    family_load load(path, 128);
    ASSERT_TRUE(load.run()) << load.err;
    EXPECT_NE(load.out.find("Identified as GPT-J model: (ver 100)"), std::string::npos) << load.out;
    EXPECT_EQ(load.out.find("Retrying"), std::string::npos) << load.out;
    EXPECT_EQ(model_n_vocab, 50400);
    EXPECT_NE(load.out.find("lowered from 128 to 16"), std::string::npos) << load.out;
    ASSERT_EQ(gpttype_get_token_arr("Hello world"), prompt);

    gptj_v1_model model;
    gpt_vocab vocab;
    ASSERT_EQ(legacy_gptj_model_load(path, model, vocab, FF_GPTJ_1), MODEL_LOAD_OK);
    size_t mem = 0;
    const std::vector<int32_t> want = family_runtime_greedy(
        [&](int32_t n_past, const std::vector<int32_t> & batch, std::vector<float> & logits) {
            return legacy_gptj_eval(model, 2, n_past, batch, logits, mem, FF_GPTJ_1);
        },
        prompt, 8, eos);
    const family_result r = family_run(family_greedy("Hello world", 8));
    ASSERT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.ids, want);
}

// Weights as they are, but a header that says first generation: the first
// loader, which wants them transposed, answers 2 and the second generation
// (103, then its warm-ups compared) takes the file.
TEST(LoadGptj, MislabelledFileClimbsTheLadder) {
    const std::string path = write_model(1, false);
    family_load load(path);
    ASSERT_TRUE(load.run()) << load.err;
    EXPECT_NE(load.out.find("\nTensor Transposition Detected! Retrying GPT-J model loading..."), std::string::npos)
        << load.out;
    EXPECT_NE(load.out.find("Retrying as GPT-J model: (ver 103)"), std::string::npos);
    EXPECT_EQ(load.out.find("Bad Logits"), std::string::npos);
    EXPECT_EQ(loaded_file_format, FF_GPTJ_4);

    gptj_v2_model model;
    gpt_vocab vocab;
    ASSERT_EQ(gptj_v2_model_load(path, model, vocab, 0), MODEL_LOAD_OK);
    size_t mem = 0;
    const std::vector<int32_t> want = family_runtime_greedy(
        [&](int32_t n_past, const std::vector<int32_t> & batch, std::vector<float> & logits) {
            return gptj_v2_eval(model, 2, n_past, batch, logits, mem);
        },
        prompt, 8, eos);
    const family_result r = family_run(family_greedy("Hello world", 8));
    ASSERT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.ids, want);
}

// Logits that do not depend on the tokens: both warm-ups of 103 and of 102
// agree, each of those loads is rejected (its context freed), and the last
// rung, 101, is checked only for a NaN and stands.
TEST(LoadGptj, AlikeWarmupsRejectTheLaterGenerations) {
    const std::string path = write_model(1, false, true);
    family_load load(path);
    ASSERT_TRUE(load.run()) << load.err;
    const std::string bad = "\nBad Logits detected! Retrying GPT-J model loading...";
    const size_t first_bad = load.out.find(bad);
    ASSERT_NE(first_bad, std::string::npos) << load.out;
    EXPECT_NE(load.out.find(bad, first_bad + 1), std::string::npos) << load.out;
    EXPECT_LT(load.out.find("(ver 103)"), load.out.find("(ver 102)"));
    EXPECT_LT(load.out.find("(ver 102)"), load.out.find("(ver 101)"));
    EXPECT_EQ(loaded_file_format, FF_GPTJ_2);
    const family_result r = family_run(family_greedy("Hello world", 4));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.ids.size(), 4u);
}

TEST(LoadGptj, CurrentGenerationGreedyKeepsTheLargerContext) {
    const std::string path = write_model(2001, false);
    family_load load(path, 128);
    ASSERT_TRUE(load.run()) << load.err;
    EXPECT_NE(load.out.find("Identified as GPT-J model: (ver 104)"), std::string::npos) << load.out;
    // the current loader sizes its memory for the larger of the two lengths
    EXPECT_EQ(load.out.find("lowered"), std::string::npos) << load.out;
    EXPECT_EQ(adapter_n_ctx, 128);

    gptj_model model;
    model.hparams.n_ctx = 128;
    gpt_vocab vocab;
    ASSERT_EQ(gptj_model_load(path, model, vocab, 0), MODEL_LOAD_OK);
    size_t mem = 0;
    const std::vector<int32_t> want = family_runtime_greedy(
        [&](int32_t n_past, const std::vector<int32_t> & batch, std::vector<float> & logits) {
            return gptj_eval(model, 2, n_past, batch, logits, mem, true);
        },
        prompt, 20, eos);
    // past the file's 16 positions
    const family_result r = family_run(family_greedy("Hello world", 20));
    ASSERT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.ids, want);
}
