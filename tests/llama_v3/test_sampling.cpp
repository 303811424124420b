// The LLaMA v3 samplers on small hand-computed lists: the cuts of top-k,
// top-p, tail-free and typical, temperature and the penalties, guidance over
// hand-written logits, greedy and random draws that are exact for a seed,
// both Mirostat variants, and which calls count a sample.

#include "llama_v3-context.h"
#include "v3-fixtures.h"
#include "death-tests.h"
#include "llama-impl.h"

#include "llama.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// Stands for a candidate that can never win, and for what a division of a non-zero logit by 0
// gives.
const float kInf = std::numeric_limits<float>::infinity();

// A candidate list over its own storage; token i carries logits[i].
struct candidates {
    // Owns the memory that arr points into, so arr is usable only while this object lives and the
    // vector does not reallocate.
    std::vector<llama_v3_token_data> data;
    llama_v3_token_data_array        arr;

    // The sorted flag is taken on the caller's word and the order of the logits is not checked,
    // which lets a test pass a flag that does not match the list. The probabilities start at 0, so
    // a non-zero p must come from a sampler.
    explicit candidates(const std::vector<float> & logits, bool sorted = false) {
        for (size_t i = 0; i < logits.size(); ++i) {
            data.push_back({ (llama_v3_token) i, logits[i], 0.0f });
        }
        // Taken after the loop because push_back may move the storage. A pointer fetched earlier
        // could dangle.
        arr = { data.data(), data.size(), sorted };
    }
    // A member-wise copy would leave the new arr pointing into the old object's vector, so copying
    // is ruled out.
    candidates(const candidates &) = delete;
    candidates & operator=(const candidates &) = delete;

    // Logits ln(p), so that the softmax gives back p.
    static std::vector<float> from_probs(const std::vector<float> & probs) {
        std::vector<float> logits;
        for (float p : probs) {
            logits.push_back(logf(p));
        }
        return logits;
    }

    // Reads through arr and not data: a sampler cuts by lowering arr.size, which the vector's own
    // size does not show.
    std::vector<llama_v3_token> ids() const {
        std::vector<llama_v3_token> out;
        for (size_t i = 0; i < arr.size; ++i) {
            out.push_back(arr.data[i].id);
        }
        return out;
    }
    // Like ids(), lists the logits in the current order and stops at the current cut.
    std::vector<float> logits() const {
        std::vector<float> out;
        for (size_t i = 0; i < arr.size; ++i) {
            out.push_back(arr.data[i].logit);
        }
        return out;
    }
};

using ids = std::vector<llama_v3_token>;

// With the unique_ptr, a context is freed on every way out of a test, including the early return
// of a failed ASSERT.
struct context_deleter {
    void operator()(llama_v3_context * ctx) const { llama_v3_free(ctx); }
};
using context_ptr = std::unique_ptr<llama_v3_context, context_deleter>;

// A vocabulary-only context of n_vocab tokens, its generator seeded.
context_ptr make_context(int n_vocab, uint32_t seed = 42) {
    std::vector<qv_ggml_token> vocab;
    for (int i = 0; i < n_vocab; ++i) {
        vocab.push_back({ "t" + std::to_string(i), 0.0f });
    }
    // The name depends on n_vocab alone. Contexts of the same size write the same path again with
    // the same content, so a second call in one test does not change what the first was built
    // from.
    const std::string path = v3_write(v3_vocab_file(vocab), "v3-sampling-" + std::to_string(n_vocab) + ".bin");
    // Declared before the load so that the loader's messages can be printed if the context comes
    // back null.
    v3_log log;
    llama_v3_context_params params = v3_vocab_params();
    params.seed = seed;
    context_ptr ctx(llama_v3_init_from_file(path.c_str(), params));
    EXPECT_NE(ctx, nullptr) << log.text();
    return ctx;
}

} // namespace

// ---------------------------------------------------------------------------
// Softmax and the cuts

TEST(LlamaV3Sampling, SoftmaxSortsAndNormalisesAndLeavesAnEmptyListAlone) {
    // Softmax works without a context here; ctx is null in all the calls that only check the list.
    candidates c({ 1.0f, 3.0f, 2.0f });
    llama_v3_sample_softmax(nullptr, &c.arr);
    EXPECT_TRUE(c.arr.sorted);
    EXPECT_EQ(c.ids(), (ids{ 1, 2, 0 }));
    // The expected values are scaled by the largest logit, 3: the terms are 1, e^-1 and e^-2,
    // their sum is about 1.503, and the probabilities are about 0.665, 0.245 and 0.090.
    const float sum = 1.0f + expf(-1.0f) + expf(-2.0f);
    EXPECT_FLOAT_EQ(c.arr.data[0].p, 1.0f / sum);
    EXPECT_FLOAT_EQ(c.arr.data[1].p, expf(-1.0f) / sum);
    EXPECT_FLOAT_EQ(c.arr.data[2].p, expf(-2.0f) / sum);

    // The data pointer is null, so softmax has to return before it reads an element. The flag
    // staying false shows that it did not go on to sort.
    llama_v3_token_data_array empty = { nullptr, 0, false };
    llama_v3_sample_softmax(nullptr, &empty);
    EXPECT_EQ(empty.size, 0u);
    EXPECT_FALSE(empty.sorted);
}

// The size left is the larger of k and min_keep, limited to the list's size. With k 1 and min_keep
// 3 that is 3 of the 4 candidates; with k -3 and min_keep 0 nothing is left.
TEST(LlamaV3Sampling, TopKKeepsTheBestMaxOfKAndMinKeep) {
    struct row {
        const char * what;
        int          k;
        size_t       min_keep;
        bool         sorted;
        ids          expected;
    };
    // The row with min_keep 2^40 guards the width of the comparison: narrowed to a 32-bit int that
    // value becomes 0, k 1 would win, and one candidate would be left instead of four.
    const row rows[] = {
        { "partial selection", 2, 0, false, { 1, 3 } },
        { "k 0 and min_keep 0 empties the list", 0, 0, false, {} },
        { "k 0 and min_keep 1 keeps the best", 0, 1, false, { 1 } },
        { "a negative k is no special value", -3, 0, false, {} },
        { "min_keep above k", 1, 3, false, { 1, 3, 0 } },
        { "k beyond the size sorts everything", 10, 0, false, { 1, 3, 0, 2 } },
        { "min_keep beyond INT_MAX keeps everything", 1, (size_t) 1 << 40, false, { 1, 3, 0, 2 } },
        { "a sorted list is only cut", 2, 0, true, { 0, 1 } },
    };
    for (const row & r : rows) {
        // By logit the order is 1, 3, 0, 2. The row that sets the sorted flag passes this same
        // unordered list, so its result of 0, 1 shows that the flag is believed and the sort
        // skipped.
        candidates c({ 0.5f, 3.0f, -1.0f, 2.0f }, r.sorted);
        llama_v3_sample_top_k(nullptr, &c.arr, r.k, r.min_keep);
        EXPECT_EQ(c.ids(), r.expected) << r.what;
        // Holds for each row, the emptied lists included.
        EXPECT_TRUE(c.arr.sorted) << r.what;
    }
}

// After sorting, the probabilities are 0.5, 0.3 and 0.2 and the running sums 0.5, 0.8 and 1.0. For
// p 0.7 the second sum is the first to reach p, and the candidate that reaches it is kept, so two
// remain.
TEST(LlamaV3Sampling, TopPEndsWhereTheRunningSumReachesP) {
    struct row {
        float  p;
        size_t min_keep;
        size_t expected_size;
    };
    const row rows[] = {
        { 0.5f, 1, 1 }, // the running sum reaches p at the first position
        { 0.7f, 1, 2 },
        { 0.1f, 3, 3 }, // min_keep holds the cut back
        { 0.99f, 0, 3 },
    };
    for (const row & r : rows) {
        candidates c(candidates::from_probs({ 0.2f, 0.5f, 0.3f }));
        llama_v3_sample_top_p(nullptr, &c.arr, r.p, r.min_keep);
        // ASSERT, because the next check reads element 0, which an emptied list does not have.
        ASSERT_EQ(c.arr.size, r.expected_size) << r.p;
        // Token 1 has the highest probability but is second in the input, so finding it in front
        // shows that the list was sorted before the cut.
        EXPECT_EQ(c.arr.data[0].id, 1) << r.p;
    }

    // p 1 returns before anything, not even sorting
    candidates c({ 1.0f, 2.0f });
    llama_v3_sample_top_p(nullptr, &c.arr, 1.0f, 1);
    EXPECT_FALSE(c.arr.sorted);
    EXPECT_EQ(c.ids(), (ids{ 0, 1 }));
}

// The weights are the absolute second differences of the sorted probabilities, scaled to sum to 1.
// For 0.4, 0.3, 0.15, 0.1, 0.05 the first differences are 0.1, 0.15, 0.05, 0.05 and the second
// 0.05, 0.1, 0. The running sums 1/3, 1, 1 first pass z 0.5 at position 1, which leaves one
// candidate.
TEST(LlamaV3Sampling, TailFreeCutsAtTheFirstPositionPastZ) {
    struct row {
        const char *       what;
        std::vector<float> probs;
        float              z;
        size_t             min_keep;
        size_t             expected_size;
    };
    // A position can cut only if its index is at least min_keep. Five candidates give three second
    // differences, at positions 0 to 2, so min_keep 3 finds no position and the whole list stays;
    // min_keep 2 cuts at position 2.
    const row rows[] = {
        // equal probabilities: the second differences sum to 0, so the one
        // value is 1 and position 0 is past z
        { "flat, min_keep 0", { 1 / 3.0f, 1 / 3.0f, 1 / 3.0f }, 0.5f, 0, 0 },
        { "flat, min_keep 1", { 1 / 3.0f, 1 / 3.0f, 1 / 3.0f }, 0.5f, 1, 3 },
        // second differences 0.05, 0.1, 0 normalise to 1/3, 2/3, 0
        { "the cut is at i, not i + 1", { 0.4f, 0.3f, 0.15f, 0.1f, 0.05f }, 0.5f, 0, 1 },
        { "min_keep moves the cut", { 0.4f, 0.3f, 0.15f, 0.1f, 0.05f }, 0.5f, 2, 2 },
        { "no position qualifies", { 0.4f, 0.3f, 0.15f, 0.1f, 0.05f }, 0.5f, 3, 5 },
        { "z 1 changes nothing", { 0.4f, 0.3f, 0.15f, 0.1f, 0.05f }, 1.0f, 0, 5 },
        { "two candidates change nothing", { 0.6f, 0.4f }, 0.1f, 0, 2 },
    };
    for (const row & r : rows) {
        candidates c(candidates::from_probs(r.probs));
        llama_v3_sample_tail_free(nullptr, &c.arr, r.z, r.min_keep);
        EXPECT_EQ(c.arr.size, r.expected_size) << r.what;
    }
}

// Candidates are taken by rising score, here 1, 0, 2, until their summed probability passes p. For
// p 0.6 the sums are 0.35 and then 0.75, so two are kept.
TEST(LlamaV3Sampling, TypicalKeepsTheMostTypicalInScoreOrderAndClearsSorted) {
    // entropy 1.0805; scores |-ln p - H|: 0.164 for 0.4, 0.031 for 0.35, 0.306 for 0.25
    struct row {
        float  p;
        size_t min_keep;
        ids    expected;
    };
    const row rows[] = {
        { 0.3f, 0, { 1 } }, // min_keep 0 may leave one candidate
        { 0.6f, 0, { 1, 0 } },
        { 0.3f, 3, { 1, 0, 2 } },
    };
    for (const row & r : rows) {
        candidates c(candidates::from_probs({ 0.4f, 0.35f, 0.25f }));
        llama_v3_sample_typical(nullptr, &c.arr, r.p, r.min_keep);
        EXPECT_EQ(c.ids(), r.expected) << r.p;
        // Token 1 with 0.35 now stands before token 0 with 0.4. The list is no longer in
        // descending order of logits, and a set flag would make a later sampler skip a sort it
        // needs.
        EXPECT_FALSE(c.arr.sorted) << r.p;
    }
}

// Dividing by a positive temperature keeps the order, so the sorted flag may stay set. The values
// are powers of two or 0, which makes the exact comparison valid.
TEST(LlamaV3Sampling, TemperatureDividesWithoutSpecialCases) {
    candidates c({ 2.0f, -1.0f, 0.0f }, true);
    llama_v3_sample_temperature(nullptr, &c.arr, 0.5f);
    EXPECT_EQ(c.logits(), (std::vector<float>{ 4.0f, -2.0f, 0.0f }));
    EXPECT_TRUE(c.arr.sorted);

    // Works on the results of the call above: 4 / 0 is +infinity, -2 / 0 is -infinity and 0 / 0 is
    // NaN. Temperature 0 is thus no shortcut to a greedy choice.
    llama_v3_sample_temperature(nullptr, &c.arr, 0.0f);
    EXPECT_EQ(c.arr.data[0].logit, kInf);
    EXPECT_EQ(c.arr.data[1].logit, -kInf);
    // NaN compares unequal to everything, itself included, so it needs isnan.
    EXPECT_TRUE(std::isnan(c.arr.data[2].logit));
}

// ---------------------------------------------------------------------------
// Penalties

TEST(LlamaV3Sampling, RepetitionPenaltyLowersEachSeenTokenOnce) {
    const llama_v3_token last[] = { 0, 1, 0, 2, 0 };
    candidates c({ 2.0f, -2.0f, 0.0f, 1.0f }, true);
    llama_v3_sample_repetition_penalty(nullptr, &c.arr, last, 5, 2.0f);
    EXPECT_EQ(c.logits(), (std::vector<float>{ 1.0f, -4.0f, 0.0f, 1.0f }));
    EXPECT_FALSE(c.arr.sorted);

    // penalty 1 or no history: nothing changes, not even the flag, and no time is taken
    auto ctx = make_context(4);
    ASSERT_NE(ctx, nullptr);
    candidates d({ 2.0f, 1.0f }, true);
    llama_v3_sample_repetition_penalty(ctx.get(), &d.arr, last, 5, 1.0f);
    llama_v3_sample_repetition_penalty(ctx.get(), &d.arr, last, 0, 2.0f);
    EXPECT_EQ(d.logits(), (std::vector<float>{ 2.0f, 1.0f }));
    EXPECT_TRUE(d.arr.sorted);
    // Zero time with a real context shows that both calls returned before the timing was recorded.
    EXPECT_EQ(ctx->t_sample_us, 0);
}

// The penalty is count * alpha_frequency, plus alpha_presence once if the token was seen at all.
// Token 0 occurs three times and falls by 0.8 to 0.2, token 1 occurs once and falls by 0.6 to 0.4,
// and token 2 stays at 1.
TEST(LlamaV3Sampling, FrequencyAndPresencePenaltiesCountTheHistory) {
    const llama_v3_token last[] = { 0, 1, 0, 0 };
    const float alpha_frequency = 0.1f;
    const float alpha_presence  = 0.5f;
    candidates c({ 1.0f, 1.0f, 1.0f }, true);
    llama_v3_sample_frequency_and_presence_penalties(nullptr, &c.arr, last, 4, alpha_frequency, alpha_presence);
    // Spelled out as a formula, not as 0.2 and 0.4, so that float rounding matches under exact
    // comparison.
    EXPECT_EQ(c.logits(), (std::vector<float>{ 1.0f - (3.0f * alpha_frequency + alpha_presence),
                                               1.0f - (1.0f * alpha_frequency + alpha_presence), 1.0f }));
    EXPECT_FALSE(c.arr.sorted);

    candidates d({ 2.0f, 1.0f }, true);
    // With both factors 0 the call leaves the flag alone too, although tokens 0 and 1 are in the
    // history.
    llama_v3_sample_frequency_and_presence_penalties(nullptr, &d.arr, last, 4, 0.0f, 0.0f);
    EXPECT_EQ(d.logits(), (std::vector<float>{ 2.0f, 1.0f }));
    EXPECT_TRUE(d.arr.sorted);
}

// ---------------------------------------------------------------------------
// Classifier-free guidance

TEST(LlamaV3Sampling, GuidanceMixesTheLogProbabilitiesOfBothContexts) {
    const std::vector<float> base_logits     = { 1.0f, 2.0f, 0.5f, -1.0f };
    const std::vector<float> guidance_logits = { 0.0f, 3.0f, 1.0f, 2.0f };
    // Copies, because llama_log_softmax overwrites its input and the raw logits are needed again
    // for each scale.
    std::vector<float> base_lp = base_logits;
    std::vector<float> guid_lp = guidance_logits;
    llama_log_softmax(base_lp.data(), base_lp.size());
    llama_log_softmax(guid_lp.data(), guid_lp.size());

    auto ctx      = make_context(4);
    auto guidance = make_context(4);
    ASSERT_NE(ctx, nullptr);
    ASSERT_NE(guidance, nullptr);

    for (float scale : { 1.0f, 0.0f, 1.5f }) {
        // the logits an evaluation of the guidance context would have left
        guidance->logits = guidance_logits;
        // The list is in token order and holds the whole vocabulary, as the call requires: entry i
        // is mixed with the guidance logit of token i.
        candidates c(base_logits);
        llama_v3_sample_classifier_free_guidance(ctx.get(), &c.arr, guidance.get(), scale);
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(c.arr.data[i].logit, scale * (base_lp[i] - guid_lp[i]) + guid_lp[i]) << scale << " " << i;
            EXPECT_EQ(guidance->logits[i], guid_lp[i]) << "rewritten in place";
        }
        // Mixing can change the ranking, so the flag has to be clear even though no entry moved.
        EXPECT_FALSE(c.arr.sorted);
        EXPECT_EQ(c.ids(), (ids{ 0, 1, 2, 3 }));
    }
}

TEST(LlamaV3Sampling, GuidanceRefusesListsOtherThanTheVocabularyAndMissingLogits) {
    auto ctx      = make_context(4);
    auto guidance = make_context(4);
    ASSERT_NE(ctx, nullptr);
    ASSERT_NE(guidance, nullptr);
    // Four distinct values: had a refused call normalised them in place, the comparison in the
    // loop would show it.
    guidance->logits = { 0.0f, 1.0f, 2.0f, 3.0f };

    // An empty list, one token too few and one too many for the vocabulary of 4.
    for (size_t n : { 0, 3, 5 }) {
        v3_log log;
        std::vector<float> logits(n, 1.0f);
        candidates c(logits);
        llama_v3_sample_classifier_free_guidance(ctx.get(), &c.arr, guidance.get(), 2.0f);
        EXPECT_EQ(c.logits(), logits) << n;
        EXPECT_EQ(guidance->logits, (std::vector<float>{ 0.0f, 1.0f, 2.0f, 3.0f })) << n;
        EXPECT_TRUE(log.has_entry(format("llama_v3_sample_classifier_free_guidance: the candidate list holds %zu "
                                         "tokens, not the vocabulary's 4\n", n),
                                  LLAMA_V3_LOG_LEVEL_ERROR))
            << log.text();
    }

    // a guidance context that never evaluated has no logits to mix
    auto fresh = make_context(4);
    ASSERT_NE(fresh, nullptr);
    // A new log, so that the count of two below covers just these calls: one for a context without
    // logits and one for a null context.
    v3_log log;
    candidates c({ 1.0f, 2.0f, 3.0f, 4.0f });
    llama_v3_sample_classifier_free_guidance(ctx.get(), &c.arr, fresh.get(), 2.0f);
    llama_v3_sample_classifier_free_guidance(ctx.get(), &c.arr, nullptr, 2.0f);
    EXPECT_EQ(c.logits(), (std::vector<float>{ 1.0f, 2.0f, 3.0f, 4.0f }));
    EXPECT_EQ(log.entries.size(), 2u) << log.text();
    EXPECT_TRUE(log.has("the guidance context has no logits of 4 tokens")) << log.text();
}

// ---------------------------------------------------------------------------
// Draws

TEST(LlamaV3Sampling, GreedyTakesTheFirstOfEqualBestAndCountsASampleWithAContext) {
    candidates c({ 1.0f, 3.0f, 3.0f, -kInf });
    EXPECT_EQ(llama_v3_sample_token_greedy(nullptr, &c.arr), 1);
    EXPECT_EQ(c.ids(), (ids{ 0, 1, 2, 3 })); // the list is not changed
    EXPECT_FALSE(c.arr.sorted);

    auto ctx = make_context(4);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(llama_v3_sample_token_greedy(ctx.get(), &c.arr), 1);
    EXPECT_EQ(ctx->n_sample, 1);
}

// The generator's outputs a, b make u = (a + b * 2^32) / 2^64, and the draw is
// the first candidate (in descending probability) whose cumulative
// probability is not below u.
TEST(LlamaV3Sampling, DrawsAreExactForASeed) {
    struct row {
        uint32_t           seed;
        std::vector<float> probs;
        ids                expected; // successive draws
    };
    const row rows[] = {
        { 42, { 0.1f, 0.2f, 0.3f, 0.4f }, { 1, 3, 1, 2, 2, 3, 2, 3 } },
        { 7, { 0.05f, 0.6f, 0.35f }, { 1, 1, 0, 1, 1, 1, 1, 1 } },
        { 1234, { 0.25f, 0.5f, 0.125f, 0.07f, 0.055f }, { 1, 2, 0, 2, 2, 1, 1, 2 } },
    };
    for (const row & r : rows) {
        // One context for the whole row: the generator has to run on from draw to draw, while each
        // row starts afresh from its own seed.
        auto ctx = make_context((int) r.probs.size(), r.seed);
        ASSERT_NE(ctx, nullptr);
        ids drawn;
        for (size_t i = 0; i < r.expected.size(); ++i) {
            // Built anew for each draw, since sampling may sort the list and fill in its
            // probabilities.
            candidates c(candidates::from_probs(r.probs));
            drawn.push_back(llama_v3_sample_token(ctx.get(), &c.arr));
        }
        EXPECT_EQ(drawn, r.expected) << r.seed;
        EXPECT_EQ(ctx->n_sample, (int32_t) r.expected.size());
    }
}

// Both contexts start from the same seed and only a makes the extra call. If that call used up
// generator output, a would run ahead of b and the draws below would come apart.
TEST(LlamaV3Sampling, ASingleCandidateIsReturnedWithoutAdvancingTheGenerator) {
    auto a = make_context(3, 99);
    auto b = make_context(3, 99);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);

    candidates one({ 5.0f });
    // Changes what arr sees as well, since arr points at this element. An id of 2 tells a returned
    // token from a returned index 0.
    one.data[0].id = 2;
    EXPECT_EQ(llama_v3_sample_token(a.get(), &one.arr), 2);
    EXPECT_EQ(a->n_sample, 1);

    for (int i = 0; i < 16; ++i) {
        // No candidate dominates, so generators that are out of step are unlikely to agree on 16
        // draws in a row.
        candidates ca(candidates::from_probs({ 0.3f, 0.3001f, 0.3999f }));
        candidates cb(candidates::from_probs({ 0.3f, 0.3001f, 0.3999f }));
        ASSERT_EQ(llama_v3_sample_token(a.get(), &ca.arr), llama_v3_sample_token(b.get(), &cb.arr)) << i;
    }
}

// After a draw, mu moves by -eta * (surprise - tau), where the surprise is -log2 of the drawn
// probability. With one candidate left the surprise is 0, and mu goes from 0.5 to 0.5 - 0.1 * (0 -
// 3) = 0.8.
TEST(LlamaV3Sampling, MirostatEstimatesTheCutAndUpdatesMuFromTheDrawnSurprise) {
    const std::vector<float> probs = { 0.9f, 0.05f, 0.03f, 0.02f };
    const float tau = 3.0f;
    const float eta = 0.1f;

    // a low target surprise cuts to the best candidate, drawn without the
    // generator, whose renormalised probability 1 has surprise 0
    auto ctx = make_context(4);
    ASSERT_NE(ctx, nullptr);
    for (int m : { 3, 0, -5 }) { // m - 1 is a count: 0 and below take every pair
        candidates c(candidates::from_probs(probs));
        float mu = 0.5f;
        EXPECT_EQ(llama_v3_sample_token_mirostat(ctx.get(), &c.arr, tau, eta, m, &mu), 0) << m;
        EXPECT_EQ(c.arr.size, 1u) << m;
        EXPECT_EQ(mu, 0.5f - eta * (0.0f - tau)) << m;
    }
    EXPECT_EQ(ctx->n_sample, 3); // one per draw, however many steps it took

    // m 1 estimates from no pair at all: the estimate fails and every candidate stays
    candidates c(candidates::from_probs(probs));
    float mu = 0.5f;
    const llama_v3_token x = llama_v3_sample_token_mirostat(ctx.get(), &c.arr, tau, eta, 1, &mu);
    EXPECT_EQ(c.arr.size, 4u);
    // Nothing was cut, so the original probabilities apply and the token id indexes them directly.
    // Drawing token 0 gives a surprise of about 0.152 and a mu of about 0.785. The comparison
    // allows for rounding because the probabilities went through a logarithm and a softmax.
    EXPECT_FLOAT_EQ(mu, 0.5f - eta * (-log2f(probs[x]) - tau));
}

// Candidates whose surprise is above mu are dropped, but at least one stays, as in the row with mu
// 0.5 where even the best has surprise 1. For mu 2.5 the first two stay and are renormalised to
// 2/3 and 1/3; drawing token 0 then gives 2.5 - 0.5 * (0.585 - 2), about 3.21.
TEST(LlamaV3Sampling, Mirostat2KeepsTheCandidatesBelowTheSurpriseMu) {
    const std::vector<float> probs = { 0.5f, 0.25f, 0.125f, 0.125f };
    const float tau = 2.0f;
    const float eta = 0.5f;
    auto ctx = make_context(4);
    ASSERT_NE(ctx, nullptr);

    struct row {
        float  mu;
        size_t expected_size;
    };
    // surprises 1, 2, 3, 3
    const row rows[] = { { 0.5f, 1 }, { 1.5f, 1 }, { 2.5f, 2 }, { 10.0f, 4 } };
    for (const row & r : rows) {
        candidates c(candidates::from_probs(probs));
        float mu = r.mu;
        // The rows share one context, so the count is compared with its value before the draw.
        const int32_t n_before = ctx->n_sample;
        const llama_v3_token x = llama_v3_sample_token_mirostat_v2(ctx.get(), &c.arr, tau, eta, &mu);
        ASSERT_EQ(c.arr.size, r.expected_size) << r.mu;
        EXPECT_EQ(ctx->n_sample, n_before + 1) << r.mu;
        // the update uses the renormalised probability of what was drawn
        float p_x = 0.0f;
        // The drawn token is looked up by id in the cut list. If it were missing, p_x would stay
        // 0, its surprise would be infinite and the check on mu would fail.
        for (size_t i = 0; i < c.arr.size; ++i) {
            if (c.arr.data[i].id == x) {
                p_x = c.arr.data[i].p;
            }
        }
        EXPECT_EQ(mu, r.mu - eta * (-log2f(p_x) - tau)) << r.mu;
        if (r.expected_size == 1) {
            EXPECT_EQ(x, 0);
            EXPECT_EQ(p_x, 1.0f);
        }
    }
}

// EXPECT_DEATH runs each statement in a child process, so the context and the list here survive
// all five. The patterns are searched for in the child's error output and accept any line number
// in the assertion text.
TEST(LlamaV3SamplingDeathTest, DrawingFromNothingOrWithoutAContextIsFatal) {
    qv_no_debugger();
    auto ctx = make_context(2);
    ASSERT_NE(ctx, nullptr);
    llama_v3_token_data_array empty = { nullptr, 0, false };
    candidates c({ 1.0f, 2.0f });
    float mu = 1.0f;
    // The null context is allowed for a greedy draw, as tested above, so the empty list alone is
    // what ends this one.
    EXPECT_DEATH(llama_v3_sample_token_greedy(nullptr, &empty),
                 "LLAMA_V3_ASSERT: \\./otherarch/llama_v3\\.cpp:[0-9]+: candidates->size > 0");
    EXPECT_DEATH(llama_v3_sample_token(ctx.get(), &empty), "candidates->size > 0");
    EXPECT_DEATH(llama_v3_sample_token_mirostat_v2(ctx.get(), &empty, 1.0f, 1.0f, &mu), "candidates->size > 0");
    EXPECT_DEATH(llama_v3_sample_token(nullptr, &c.arr), "LLAMA_V3_ASSERT: \\./otherarch/llama_v3\\.cpp:[0-9]+: ctx");
    EXPECT_DEATH(llama_v3_sample_token_mirostat(nullptr, &c.arr, 1.0f, 1.0f, 2, &mu), ": ctx");
}
