// The LLaMA v2 sampling functions: the filters on small hand-made lists
// against their expected lists, the older cut rules of this runtime, the
// reproducible random draw against the arithmetic it is made of, Mirostat
// and the sample counters.

#include "v2-fixtures.h"
#include "llama_v2-context.h"

#include <cmath>
#include <random>
#include <vector>

namespace {

struct candidates {
    std::vector<llama_v2_token_data> data;
    llama_v2_token_data_array arr;

    candidates(const std::vector<float> & logits, bool sorted = false) {
        for (size_t i = 0; i < logits.size(); i++) {
            data.push_back({ (llama_v2_token) i, logits[i], 0.0f });
        }
        arr = { data.data(), data.size(), sorted };
    }
    // candidates given as probabilities, in that (sorted) order
    static candidates of_probs(const std::vector<float> & p) {
        std::vector<float> logits;
        for (float x : p) {
            logits.push_back(logf(x));
        }
        candidates c(logits, true);
        return c;
    }
    std::vector<llama_v2_token> ids() const {
        std::vector<llama_v2_token> out;
        for (size_t i = 0; i < arr.size; i++) {
            out.push_back(arr.data[i].id);
        }
        return out;
    }
};

// A vocabulary-only context: the generator and the counters are all a draw needs.
struct sampling_context {
    v2_load load;
    sampling_context(int seed = 42) : load(v2_write(v2_model(QV_GGJT_V3)), params(seed)) {}
    static llama_v2_context_params params(int seed) {
        llama_v2_context_params p = v2_params();
        p.vocab_only              = true;
        p.seed                    = seed;
        return p;
    }
    llama_v2_context * ctx() const { return load.ctx; }
};

TEST(LlamaV2Sampling, SoftmaxSortsAndNormalises) {
    for (const std::vector<float> & logits : { std::vector<float>{ 2, 1, 0 }, { 0, 2, 1 }, { 1, 0, 2 } }) {
        candidates c(logits);
        llama_v2_sample_softmax(nullptr, &c.arr);
        EXPECT_TRUE(c.arr.sorted);
        ASSERT_EQ(c.arr.size, 3u);
        EXPECT_EQ(c.arr.data[0].logit, 2.0f);
        EXPECT_NEAR(c.arr.data[0].p, 0.665f, 1e-3);
        EXPECT_NEAR(c.arr.data[1].p, 0.245f, 1e-3);
        EXPECT_NEAR(c.arr.data[2].p, 0.090f, 1e-3);
    }
}

TEST(LlamaV2Sampling, TopKKeepsTheBestAndAtLeastMinKeep) {
    struct Case {
        int k;
        size_t min_keep;
        std::vector<llama_v2_token> kept;
    };
    const Case cases[] = {
        { 0, 1, { 1 } },
        { 2, 0, { 1, 3 } },
        { 1, 3, { 1, 3, 0 } },
        { 9, 1, { 1, 3, 0, 2 } }, // more than the list: the whole list, sorted
    };
    for (const Case & cs : cases) {
        candidates c({ 0.5f, 3.0f, -1.0f, 2.0f });
        llama_v2_sample_top_k(nullptr, &c.arr, cs.k, cs.min_keep);
        EXPECT_TRUE(c.arr.sorted);
        EXPECT_EQ(c.ids(), cs.kept) << "k " << cs.k << ", min_keep " << cs.min_keep;
    }
}

// The candidate at which the running sum passes the threshold is cut too.
TEST(LlamaV2Sampling, TopPAndTailFreeCutBeforeThePassingCandidate) {
    struct Case {
        bool tail_free;
        std::vector<float> p;
        float threshold;
        size_t min_keep;
        size_t kept;
    };
    const Case cases[] = {
        { false, { 0.4f, 0.3f, 0.2f, 0.1f }, 0.5f, 1, 1 },
        { false, { 0.4f, 0.3f, 0.2f, 0.1f }, 0.95f, 1, 3 },
        { false, { 0.4f, 0.3f, 0.2f, 0.1f }, 0.3f, 0, 0 },
        { false, { 0.4f, 0.3f, 0.2f, 0.1f }, 0.3f, 3, 3 },
        // second differences 0.3 and 0.1, normalised 0.75 and 0.25
        { true, { 0.6f, 0.2f, 0.1f, 0.1f }, 0.5f, 1, 1 },
        { true, { 0.6f, 0.2f, 0.1f, 0.1f }, 0.5f, 0, 0 },
        { true, { 0.6f, 0.2f, 0.1f, 0.1f }, 0.99f, 2, 4 },
        // a flat tail has no cut
        { true, { 0.25f, 0.25f, 0.25f, 0.25f }, 0.5f, 0, 4 },
        { true, { 0.5f, 0.5f }, 0.1f, 0, 2 },
    };
    for (const Case & cs : cases) {
        candidates c = candidates::of_probs(cs.p);
        if (cs.tail_free) {
            llama_v2_sample_tail_free(nullptr, &c.arr, cs.threshold, cs.min_keep);
        } else {
            llama_v2_sample_top_p(nullptr, &c.arr, cs.threshold, cs.min_keep);
        }
        EXPECT_EQ(c.arr.size, cs.kept) << (cs.tail_free ? "tail-free " : "top-p ") << cs.threshold << ", min_keep "
                                       << cs.min_keep << ", first p " << cs.p[0];
    }
}

TEST(LlamaV2Sampling, ThresholdsOfOneChangeNothingNotEvenTheOrder) {
    candidates c({ 0.0f, 2.0f, 1.0f });
    llama_v2_sample_top_p(nullptr, &c.arr, 1.0f, 1);
    llama_v2_sample_tail_free(nullptr, &c.arr, 1.0f, 1);
    llama_v2_sample_typical(nullptr, &c.arr, 1.0f, 1);
    EXPECT_FALSE(c.arr.sorted);
    EXPECT_EQ(c.ids(), (std::vector<llama_v2_token>{ 0, 1, 2 }));
}

TEST(LlamaV2Sampling, TypicalKeepsTheMostTypicalAndClearsTheSortedFlag) {
    // entropy of {0.5, 0.3, 0.2} is 1.03; scores |-ln p - H|: 0.34, 0.17, 0.58
    candidates c = candidates::of_probs({ 0.5f, 0.3f, 0.2f });
    llama_v2_sample_typical(nullptr, &c.arr, 0.6f, 1);
    EXPECT_FALSE(c.arr.sorted);
    EXPECT_EQ(c.ids(), (std::vector<llama_v2_token>{ 1, 0 }));
}

TEST(LlamaV2Sampling, PenaltiesLowerTheRepeatedTokens) {
    const llama_v2_token last[] = { 1, 3, 3, 3 };
    {
        candidates c({ 0.5f, -1.0f, 2.0f, 4.0f });
        llama_v2_sample_repetition_penalty(nullptr, &c.arr, last, 4, 2.0f);
        EXPECT_EQ(c.arr.data[0].logit, 0.5f);
        EXPECT_EQ(c.arr.data[1].logit, -2.0f);
        EXPECT_EQ(c.arr.data[3].logit, 2.0f); // three times, penalised once
        EXPECT_FALSE(c.arr.sorted);
    }
    {
        candidates c({ 0.5f, -1.0f, 2.0f, 4.0f });
        llama_v2_sample_frequency_and_presence_penalties(nullptr, &c.arr, last, 4, 0.5f, 1.0f);
        EXPECT_EQ(c.arr.data[1].logit, -2.5f);
        EXPECT_EQ(c.arr.data[2].logit, 2.0f);
        EXPECT_EQ(c.arr.data[3].logit, 1.5f);
    }
    {
        candidates c({ 0.5f, -1.0f }, true);
        llama_v2_sample_repetition_penalty(nullptr, &c.arr, last, 4, 1.0f);
        llama_v2_sample_frequency_and_presence_penalties(nullptr, &c.arr, last, 4, 0.0f, 0.0f);
        EXPECT_TRUE(c.arr.sorted);
        EXPECT_EQ(c.arr.data[1].logit, -1.0f);
    }
}

TEST(LlamaV2Sampling, GreedyTakesTheFirstOfTheLargest) {
    sampling_context s;
    candidates c({ 1.0f, 3.0f, 3.0f });
    EXPECT_EQ(llama_v2_sample_token_greedy(s.ctx(), &c.arr), 1);
    EXPECT_EQ(llama_v2_sample_token_greedy(nullptr, &c.arr), 1);
    EXPECT_EQ(s.ctx()->n_sample, 1);
    EXPECT_FALSE(c.arr.sorted);
}

// u = (x1 + x2 * 2^32) * 2^-64 from two generator outputs, then the first
// running sum not below u.
TEST(LlamaV2Sampling, RandomDrawIsTheArithmeticOfTwoGeneratorOutputs) {
    sampling_context s(7);
    std::mt19937 twin(7);
    const std::vector<float> logits = { 0.3f, 1.2f, -0.5f, 0.9f, 0.0f };
    for (int draw = 0; draw < 50; draw++) {
        candidates c(logits);
        const llama_v2_token got = llama_v2_sample_token(s.ctx(), &c.arr);

        const double x1 = twin();
        const double x2 = twin();
        const double u  = (x1 + x2 * 4294967296.0) / 18446744073709551616.0;
        double sum = 0, cum = 0;
        for (size_t i = 0; i < c.arr.size; i++) {
            sum += c.arr.data[i].p;
        }
        size_t idx = c.arr.size - 1;
        for (size_t i = 0; i + 1 < c.arr.size; i++) {
            cum += c.arr.data[i].p / sum;
            if (cum >= u) {
                idx = i;
                break;
            }
        }
        ASSERT_EQ(got, c.arr.data[idx].id) << "draw " << draw;
    }
    EXPECT_EQ(s.ctx()->n_sample, 50);

    // one candidate: no number is drawn
    candidates one({ 0.0f });
    const std::mt19937 before = s.ctx()->rng;
    EXPECT_EQ(llama_v2_sample_token(s.ctx(), &one.arr), 0);
    EXPECT_TRUE(s.ctx()->rng == before);
}

TEST(LlamaV2Sampling, MirostatDrawsCountTheirSamples) {
    sampling_context s;
    // mu below the best candidate's surprise: the best alone is kept, with p 1
    {
        candidates c({ 1.0f, 3.0f, 2.0f });
        float mu = 0.1f;
        EXPECT_EQ(llama_v2_sample_token_mirostat_v2(s.ctx(), &c.arr, 5.0f, 0.1f, &mu), 1);
        EXPECT_EQ(c.arr.size, 1u);
        EXPECT_FLOAT_EQ(mu, 0.1f + 0.1f * 5.0f);
        EXPECT_EQ(s.ctx()->n_sample, 1);
    }
    // equal probabilities leave the length estimate without a number: one candidate stays
    {
        candidates c({ 0.0f, 0.0f, 0.0f, 0.0f });
        float mu = 10.0f;
        const llama_v2_token x = llama_v2_sample_token_mirostat(s.ctx(), &c.arr, 5.0f, 0.1f, 100, &mu);
        EXPECT_EQ(c.arr.size, 1u);
        EXPECT_EQ(x, c.arr.data[0].id);
        EXPECT_FLOAT_EQ(mu, 10.0f - 0.1f * (0.0f - 5.0f));
        EXPECT_EQ(s.ctx()->n_sample, 3); // Mirostat counts two
    }
    // a steep list with a high target keeps several candidates and draws one of them
    {
        candidates c({ 4.0f, 3.0f, 2.0f, 1.0f, 0.0f, -1.0f });
        float mu = 6.0f;
        const llama_v2_token x = llama_v2_sample_token_mirostat(s.ctx(), &c.arr, 3.0f, 0.1f, 100, &mu);
        EXPECT_GT(c.arr.size, 1u);
        EXPECT_GE(x, 0);
        EXPECT_LT(x, 6);
    }
}

TEST(LlamaV2Sampling, DrawsWithoutCandidatesOrGeneratorAnswerMinusOne) {
    candidates none({});
    candidates some({ 1.0f, 2.0f });
    float mu = 1.0f;
    testing::internal::CaptureStderr();
    EXPECT_EQ(llama_v2_sample_token_greedy(nullptr, &none.arr), -1);
    EXPECT_EQ(llama_v2_sample_token(nullptr, &some.arr), -1);
    EXPECT_EQ(llama_v2_sample_token_mirostat(nullptr, &some.arr, 1.0f, 0.1f, 100, &mu), -1);
    EXPECT_EQ(llama_v2_sample_token_mirostat_v2(nullptr, &some.arr, 1.0f, 0.1f, &mu), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("llama_v2_sample_token: no context"), std::string::npos) << err;
}

} // namespace
