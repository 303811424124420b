// The front end's sampler chain on hand-made logits: the repetition stage,
// temperature, top-a, logit biases, Mirostat's carried state, the stage
// order, and the grammar mask over a small vocabulary of the GPT family.

#include "adapter-state.h"
#include "older-runtimes.h"

#include "llama-grammar.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

struct candidate_list {
    std::vector<llama_token_data> data;
    llama_token_data_array arr;

    explicit candidate_list(const std::vector<float> & logits) {
        for (size_t i = 0; i < logits.size(); i++) {
            data.push_back({(int32_t) i, logits[i], 0.0f});
        }
        arr = {data.data(), data.size(), false};
    }
    float logit_of(int32_t id) const {
        for (size_t i = 0; i < arr.size; i++) {
            if (arr.data[i].id == id) {
                return arr.data[i].logit;
            }
        }
        return NAN;
    }
};

int32_t draw(const std::vector<float> & logits, float temp, float top_k, const std::vector<samplers> & order,
             uint32_t seed = 7, int mirostat = 0, float tau = 5.0f) {
    std::mt19937 rng(seed);
    return SampleLogits(logits.data(), 512, (int) logits.size(), 64, 1.0f, 0.0f, top_k, 0.0f, 1.0f, 0.0f, 1.0f, 1.0f,
                        temp, rng, mirostat, tau, 0.1f, order, nullptr, 0.0f);
}

const std::vector<samplers> default_order = {SAMPLER_REP_PEN, SAMPLER_TOP_K,   SAMPLER_TOP_A, SAMPLER_TFS,
                                             SAMPLER_TYPICAL, SAMPLER_TOP_P, SAMPLER_TEMP};

} // namespace

TEST(SamplerChain, RepetitionPenaltyAndPresence) {
    struct Case {
        float rep_pen, presence;
        float want_pos, want_neg, want_other;
    };
    const std::vector<Case> cases = {
        {1.0f, 0.0f, 2.4f, -1.0f, 3.0f}, // nothing to do
        {1.2f, 0.0f, 2.0f, -1.2f, 3.0f},
        {1.2f, 0.5f, 1.5f, -1.7f, 3.0f},
    };
    for (const Case & c : cases) {
        last_n_tokens = {9, 1, 2, 2}; // id 2 twice: penalised once
        candidate_list l({0.5f, 2.4f, -1.0f, 3.0f});
        sample_rep_pen(512, 64, c.rep_pen, c.presence, &l.arr);
        EXPECT_FLOAT_EQ(l.logit_of(1), c.want_pos);
        EXPECT_FLOAT_EQ(l.logit_of(2), c.want_neg);
        EXPECT_FLOAT_EQ(l.logit_of(3), c.want_other);
        EXPECT_FLOAT_EQ(l.logit_of(0), 0.5f);
    }
    // The window counts from the newest entry; zeros the window starts with count as token 0.
    last_n_tokens = {1, 0, 0};
    candidate_list l({1.2f, 1.2f});
    sample_rep_pen(512, 2, 1.2f, 0.0f, &l.arr);
    EXPECT_FLOAT_EQ(l.logit_of(0), 1.0f);
    EXPECT_FLOAT_EQ(l.logit_of(1), 1.2f);
}

TEST(SamplerChain, GreedyTemperatureBiasAndTopA) {
    last_n_tokens.assign(8, 0);
    active_logit_biases.clear();
    const std::vector<float> logits = {0.1f, 2.0f, 1.9f, -3.0f, 0.5f};
    for (uint32_t seed : {1u, 2u, 3u, 4u}) {
        EXPECT_EQ(draw(logits, 0.0f, 5.0f, default_order, seed), 1);
    }
    active_logit_biases = {{4, 100.0f}};
    EXPECT_EQ(draw(logits, 0.0f, 5.0f, default_order), 4);
    active_logit_biases.clear();

    // An order without the temperature stage draws at temperature 1: with a
    // top-k of 2 only ids 1 and 2 can come out, and both do over many seeds.
    int seen[5] = {0};
    for (uint32_t seed = 0; seed < 200; seed++) {
        seen[draw(logits, 0.0f, 2.0f, {SAMPLER_TOP_K}, seed)]++;
    }
    EXPECT_GT(seen[1], 0);
    EXPECT_GT(seen[2], 0);
    EXPECT_EQ(seen[1] + seen[2], 200);

    // top-a keeps the entries with p >= a * p0^2.
    candidate_list l({std::log(0.5f), std::log(0.3f), std::log(0.15f), std::log(0.05f)});
    sample_top_a(&l.arr, 1.0f, 1);
    EXPECT_EQ(l.arr.size, 2u); // 0.25 threshold: 0.5 and 0.3 stay
    candidate_list untouched({1.0f, 2.0f});
    sample_top_a(&untouched.arr, 0.0f, 1);
    EXPECT_EQ(untouched.arr.size, 2u);

    testing::internal::CaptureStdout();
    EXPECT_EQ(draw(logits, 0.0f, 5.0f, {(samplers) 9, SAMPLER_TEMP}), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nSampleLogits: Unknown Sampler : 9");
}

TEST(SamplerChain, MirostatMuStartsAtTwiceTauAndCarriesOver) {
    last_n_tokens.assign(8, 0);
    active_logit_biases.clear();
    std::vector<float> logits(64);
    for (size_t i = 0; i < logits.size(); i++) {
        logits[i] = -0.1f * (float) i;
    }
    ASSERT_FALSE(mirostat_mu_set);
    std::mt19937 rng(3);
    const std::vector<samplers> order;
    SampleLogits(logits.data(), 512, 64, 64, 1.0f, 0.0f, 40, 0, 1, 0, 1, 1, 1.0f, rng, 2, 5.0f, 0.0f, order,
                 nullptr, 0.0f);
    EXPECT_TRUE(mirostat_mu_set);
    EXPECT_FLOAT_EQ(mirostat_mu, 10.0f); // eta 0: the first value is kept
    // A later request with another tau continues from the carried value.
    const float before = mirostat_mu;
    for (int mode : {1, 2}) {
        SampleLogits(logits.data(), 512, 64, 64, 1.0f, 0.0f, 40, 0, 1, 0, 1, 1, 1.0f, rng, mode, 3.0f, 0.5f, order,
                     nullptr, 0.0f);
        EXPECT_TRUE(std::isfinite(mirostat_mu));
    }
    EXPECT_NE(mirostat_mu, before);
    EXPECT_LT(mirostat_mu, before); // surprises around 6 bits against tau 3 pull mu down
}

TEST(SamplerChain, DynamicTemperatureUsesTheRangeAroundTheTemperature) {
    last_n_tokens.assign(8, 0);
    active_logit_biases.clear();
    const std::vector<float> logits = {1.0f, 0.8f, 0.5f, 0.2f, -0.5f};
    for (uint32_t seed = 0; seed < 20; seed++) {
        std::mt19937 rng(seed);
        const int32_t got = SampleLogits(logits.data(), 512, 5, 64, 1.0f, 0.0f, 5, 0, 1, 0, 1, 1, 0.3f, rng, 0, 5,
                                         0.1f, {SAMPLER_TEMP}, nullptr, 0.5f);
        candidate_list l(logits);
        llama_sample_entropy(nullptr, &l.arr, 0.3f, 0.0f, 0.8f);
        std::mt19937 rng2(seed);
        EXPECT_EQ(got, sample_token(&l.arr, rng2)) << seed;
    }
}

TEST(SamplerChain, GrammarMaskAndAccept) {
    // A GPT-family vocabulary of five texts; end of sequence is id 0 there.
    loaded_file_format = FF_GPT2_4;
    family_vocab.id_to_token = {{0, "<eos>"}, {1, "a"}, {2, "b"}, {3, "ab"}, {4, ""}};
    testing::internal::CaptureStdout();
    LoadGrammar("root ::= \"a\" \"b\"");
    testing::internal::GetCapturedStdout();
    ASSERT_NE(grammar, nullptr);

    const float inf = INFINITY;
    candidate_list l({1, 1, 1, 1, 1});
    sample_grammar(FF_GPT2_4, 5, &l.arr, grammar);
    EXPECT_EQ(l.logit_of(0), -inf); // the parse is not finished
    EXPECT_EQ(l.logit_of(1), 1.0f);
    EXPECT_EQ(l.logit_of(2), -inf);
    EXPECT_EQ(l.logit_of(3), 1.0f);
    EXPECT_EQ(l.logit_of(4), -inf); // empty text

    EXPECT_FALSE(frontend_grammar_accept(grammar, 2, false, "b"));
    EXPECT_FALSE(frontend_grammar_accept(grammar, 0, true, "<eos>"));
    ASSERT_TRUE(frontend_grammar_accept(grammar, 3, false, "ab"));

    candidate_list done({1, 1, 1, 1, 1});
    sample_grammar(FF_GPT2_4, 5, &done.arr, grammar);
    EXPECT_EQ(done.logit_of(0), 1.0f); // only the end of sequence is left
    for (int32_t id = 1; id < 5; id++) {
        EXPECT_EQ(done.logit_of(id), -inf) << id;
    }
    EXPECT_TRUE(frontend_grammar_accept(grammar, 0, true, "<eos>"));

    // With every candidate masked the draw still answers, and the grammar
    // then refuses the token: the caller ends the request.
    std::mt19937 rng(1);
    candidate_list none({-inf, -inf, -inf});
    const int32_t id = sample_token(&none.arr, rng);
    EXPECT_GE(id, 0);
    EXPECT_LT(id, 3);

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    LoadGrammar("root ::= [a");
    EXPECT_EQ(grammar, nullptr);
    LoadGrammar("other ::= \"a\"");
    testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(grammar, nullptr);
    EXPECT_NE(out.find("\nIgnored invalid grammar sampler."), std::string::npos);
    LoadGrammar("");
    EXPECT_EQ(grammar, nullptr);
}
