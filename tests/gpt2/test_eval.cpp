// The GPT-2 evaluators of the three generations against a plain reference
// forward pass, on tiny random models built in memory.

#include "gpt2-fixtures.h"

#include <functional>

namespace {

const gpt2_ref_shape kShape = {50, 16, 64, 2, 2};

// One generation's model and evaluator behind one call.
struct gpt2_runner {
    std::function<bool(int n_past, const std::vector<int32_t> &, std::vector<float> &, size_t &)> eval;
    double tolerance; // on the largest logit difference (the key and value memory is F16 in all)
};

enum class gen { current_f32, current_f16, second_f32, second_f16, first };

const char * gen_name(gen g) {
    switch (g) {
        case gen::current_f32: return "current F32";
        case gen::current_f16: return "current F16";
        case gen::second_f32:  return "second F32";
        case gen::second_f16:  return "second F16";
        case gen::first:       return "first";
    }
    return "";
}

// The model records live for the process, as the front end's do.
gpt2_model    current_model;
gpt2_v2_model second_model;
gpt2_v1_model first_model;

gpt2_runner make_runner(gen g, const gpt2_ref_model & ref, bool use_scratch = false) {
    switch (g) {
        case gen::current_f32:
        case gen::current_f16:
            gpt2_fx_build(current_model, ref, g == gen::current_f32 ? GGML_TYPE_F32 : GGML_TYPE_F16);
            return {[use_scratch](int n_past, const std::vector<int32_t> & t, std::vector<float> & l, size_t & m) {
                        return gpt2_eval(current_model, 2, n_past, t, l, m, use_scratch);
                    },
                    1e-2};
        case gen::second_f32:
        case gen::second_f16:
            gpt2_fx_build(second_model, ref, g == gen::second_f32 ? GGML_V2_TYPE_F32 : GGML_V2_TYPE_F16);
            return {[](int n_past, const std::vector<int32_t> & t, std::vector<float> & l, size_t & m) {
                        return gpt2_v2_eval(second_model, 2, n_past, t, l, m, FF_GPT2_2);
                    },
                    1e-2};
        case gen::first:
            gpt2_fx_build(first_model, ref);
            return {[](int n_past, const std::vector<int32_t> & t, std::vector<float> & l, size_t & m) {
                        return legacy_gpt2_eval(first_model, 2, n_past, t, l, m, FF_GPT2_1);
                    },
                    1e-1};
    }
    return {};
}

gpt2_ref_model reference_for(gen g) {
    gpt2_ref_model ref = gpt2_ref_model::random(kShape, 7, g != gen::current_f32 && g != gen::second_f32);
    ref.has_lm_head    = g != gen::first; // the first generation's output matrix is wte
    return ref;
}

class Gpt2Eval : public testing::TestWithParam<gen> {};

} // namespace

// A prompt batch at n_past 0, then generated tokens one at a time: every
// answer is the reference's last-token logits of the whole sequence so far.
TEST_P(Gpt2Eval, PromptThenTokensMatchTheReference) {
    const gpt2_ref_model ref = reference_for(GetParam());
    gpt2_runner run = make_runner(GetParam(), ref);
    ASSERT_TRUE(run.eval);

    std::vector<int32_t> seq = {3, 17, 42, 0, 49};
    std::vector<float> logits;
    size_t mem_per_token = 0;
    ASSERT_TRUE(run.eval(0, seq, logits, mem_per_token));
    ASSERT_EQ(logits.size(), (size_t) kShape.n_vocab);
    EXPECT_LE(gpt2_ref_max_diff(logits, ref.logits(seq)), run.tolerance) << gen_name(GetParam());
    EXPECT_GT(mem_per_token, 0u);

    const size_t learned = mem_per_token;
    for (int32_t tok : {8, 25, 8, 1}) {
        const int n_past = (int) seq.size();
        seq.push_back(tok);
        ASSERT_TRUE(run.eval(n_past, {tok}, logits, mem_per_token));
        EXPECT_LE(gpt2_ref_max_diff(logits, ref.logits(seq)), run.tolerance)
            << gen_name(GetParam()) << " at position " << n_past;
    }
    EXPECT_EQ(mem_per_token, learned);
}

// A batch at n_past P gives the logits of the same tokens fed one by one from P.
TEST_P(Gpt2Eval, BatchEqualsTokenByToken) {
    const gpt2_ref_model ref = reference_for(GetParam());
    gpt2_runner run = make_runner(GetParam(), ref);

    std::vector<float> logits_batch, logits_single;
    size_t m = 0;
    ASSERT_TRUE(run.eval(0, {5, 6, 7}, logits_batch, m));
    const std::vector<int32_t> batch = {11, 12, 13, 14};
    ASSERT_TRUE(run.eval(3, batch, logits_batch, m));
    for (size_t i = 0; i < batch.size(); i++) {
        ASSERT_TRUE(run.eval(3 + (int) i, {batch[i]}, logits_single, m));
    }
    EXPECT_LE(gpt2_ref_max_diff(logits_single, std::vector<double>(logits_batch.begin(), logits_batch.end())),
              run.tolerance / 4);
}

// Requests the memory or the vocabulary cannot serve are refused before
// anything is built: a line naming the evaluator, false, the logits untouched.
TEST_P(Gpt2Eval, RefusesPositionsAndTokensOutOfRange) {
    const gpt2_ref_model ref = reference_for(GetParam());
    gpt2_runner run = make_runner(GetParam(), ref);
    const char * name = GetParam() == gen::first ? "legacy_gpt2_eval"
                        : (GetParam() == gen::second_f32 || GetParam() == gen::second_f16) ? "gpt2_v2_eval"
                                                                                           : "gpt2_eval";
    struct bad_case {
        int n_past;
        std::vector<int32_t> tokens;
    };
    const bad_case cases[] = {
        {kShape.n_ctx - 1, {1, 2}},   // the second position is the file's n_ctx
        {kShape.n_ctx, {1}},
        {-1, {1}},
        {0, {}},
        {0, {1, kShape.n_vocab}},
        {0, {-1}},
    };
    for (const bad_case & c : cases) {
        std::vector<float> logits = {1.5f};
        size_t m = 0;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(run.eval(c.n_past, c.tokens, logits, m));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.rfind(std::string(name) + ": ", 0), 0u) << err;
        EXPECT_EQ(logits, std::vector<float>{1.5f});
        EXPECT_EQ(m, 0u);
    }
    // the last position of the context is still served
    std::vector<float> logits;
    size_t m = 0;
    EXPECT_TRUE(run.eval(kShape.n_ctx - 1, {1}, logits, m));
}

INSTANTIATE_TEST_SUITE_P(Generations, Gpt2Eval,
                         testing::Values(gen::current_f32, gen::current_f16, gen::second_f32, gen::second_f16, gen::first),
                         [](const testing::TestParamInfo<gen> & info) {
                             std::string s = gen_name(info.param);
                             for (char & c : s) {
                                 if (c == ' ') {
                                     c = '_';
                                 }
                             }
                             return s;
                         });

// The scratch buffers change where intermediate results live, not the logits;
// they keep them out of the pool, so less is measured per token.
TEST(Gpt2EvalScratch, SameLogitsLessPoolPerToken) {
    const gpt2_ref_model ref = gpt2_ref_model::random(kShape, 9, false);
    gpt2_fx_build(current_model, ref, GGML_TYPE_F32);
    const std::vector<int32_t> tokens = {4, 9, 16, 25};
    std::vector<float> with, without;
    size_t m_with = 0, m_without = 0;
    ASSERT_TRUE(gpt2_eval(current_model, 2, 0, tokens, without, m_without, false));
    ASSERT_TRUE(gpt2_eval(current_model, 2, 0, tokens, with, m_with, true));
    EXPECT_EQ(with, without);
    EXPECT_LT(m_with, m_without);
}

// The older graphs hold 4096 nodes: the deepest model they fit evaluates, one
// layer more is refused before anything is built.
// One head as wide as the model: the merged heads copy into the hidden state
// row for row.
TEST(Gpt2EvalGraph, OneHeadAsWideAsTheModel) {
    for (gen g : {gen::current_f16, gen::second_f32, gen::second_f16, gen::first}) {
        gpt2_ref_model ref = gpt2_ref_model::random({50, 16, 64, 1, 2}, 13, g != gen::second_f32);
        ref.has_lm_head    = g != gen::first;
        gpt2_runner run    = make_runner(g, ref);
        std::vector<float> logits;
        size_t m = 0;
        ASSERT_TRUE(run.eval(0, {1, 2, 3}, logits, m));
        EXPECT_LE(gpt2_ref_max_diff(logits, ref.logits({1, 2, 3})), run.tolerance) << gen_name(g);
    }
}

// The older graphs hold 4096 nodes: the deepest model they fit evaluates, one
// layer more is refused before anything is built.
TEST(Gpt2EvalGraph, DeepestModelOfTheOlderGraphs) {
    for (int32_t n_layer : {81, 82}) {
        const gpt2_ref_model ref = gpt2_ref_model::random({8, 4, 64, 2, n_layer}, 13, true);
        gpt2_fx_build(second_model, ref, GGML_V2_TYPE_F16);
        gpt2_fx_build(first_model, ref);
        std::vector<float> logits;
        size_t m = 0;
        testing::internal::CaptureStderr();
        EXPECT_EQ(gpt2_v2_eval(second_model, 2, 0, {1, 2}, logits, m, FF_GPT2_2), n_layer == 81);
        EXPECT_EQ(legacy_gpt2_eval(first_model, 2, 0, {1, 2}, logits, m, FF_GPT2_1), n_layer == 81);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.empty(), n_layer == 81) << err;
    }
}
