// Behaviour of the candidate-list samplers on small hand-computed lists.

#include "llama-context.h"
#include "llama-model.h"
#include "llama.h"

#include "ggml-impl.h"
#include "death-tests.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <vector>

namespace {

// Ordered comparisons with NaN are false in both directions, so a plain greater-than is not a
// consistent sort order for a list that holds one.
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// A candidate list over its own storage; token i carries logits[i].
struct Candidates {
    // This vector owns the entries and arr points into it. It must not grow once arr is set, or
    // arr.data would dangle.
    std::vector<llama_token_data> data;
    llama_token_data_array arr;

    // The sorted flag is stored as given and not checked against the logits. Several tests pass
    // true for an unsorted list on purpose, to see what a sampler does with the flag.
    // Probabilities start at 0, so a test can tell whether they were computed.
    explicit Candidates(const std::vector<float> & logits, bool sorted = false) {
        for (size_t i = 0; i < logits.size(); ++i) {
            data.push_back({ (llama_token) i, logits[i], 0.0f });
        }
        // Set after the loop, because push_back may move the storage.
        arr = { data.data(), data.size(), sorted };
    }

    // Copying arr brings over its size and flag, but its pointer still refers to the other
    // object's storage, so it is redirected to this copy's own. The default copy constructor would
    // let two lists write to the same entries.
    Candidates(const Candidates & other) : data(other.data), arr(other.arr) {
        arr.data = data.data();
    }
    Candidates & operator=(const Candidates &) = delete;

    // Logits ln(p) so the softmax gives back p.
    static Candidates from_probs(const std::vector<float> & probs) {
        // The softmax returns these values exactly only if they sum to 1; otherwise it returns
        // each one's share of the sum. The Zipf test relies on that with 1, 1/4, 1/9 and 1/16.
        std::vector<float> logits;
        for (float p : probs) {
            logits.push_back(logf(p));
        }
        return Candidates(logits);
    }

    // Reads through arr, whose size the samplers cut, and not through data, which keeps its full
    // length.
    std::vector<llama_token> ids() const {
        std::vector<llama_token> out;
        for (size_t i = 0; i < arr.size; ++i) {
            out.push_back(arr.data[i].id);
        }
        return out;
    }

    std::vector<float> logits() const {
        std::vector<float> out;
        for (size_t i = 0; i < arr.size; ++i) {
            out.push_back(arr.data[i].logit);
        }
        return out;
    }
};

// The samplers read only the vocabulary size from the context's model.
const llama_model * model_with_vocab(int32_t n_vocab) {
    // A std::map does not move its elements when others are added, so a pointer handed out earlier
    // stays valid. Being static, the models outlive the contexts that point at them, and contexts
    // with the same vocabulary size share one.
    static std::map<int32_t, llama_model> models;
    llama_model & model = models[n_vocab];
    model.vocab.id_to_token.resize(n_vocab);
    return &model;
}

// The fixed default seed makes the draws repeatable from run to run.
llama_context make_context(int32_t n_vocab, uint32_t seed = 1234) {
    llama_context ctx;
    ctx.model = model_with_vocab(n_vocab);
    llama_set_rng_seed(&ctx, seed);
    return ctx;
}

} // namespace

TEST(SamplingSoftmax, SortsDescendingAndNormalises) {
    struct Case {
        std::vector<float> logits;
        // An empty order means that the order is not checked.
        std::vector<llama_token> order;
    };
    const Case cases[] = {
        { { 1.0f, 2.0f, 3.0f },             { 2, 1, 0 } },
        { { 0.5f, -1.0f, 4.0f, 2.0f },      { 2, 3, 0, 1 } },
        { { 7.0f },                         { 0 } },
        { { -3.0f, -3.0f, -3.0f, -3.0f },   {} }, // ties: any order, equal shares
    };
    for (const Case & c : cases) {
        Candidates cand(c.logits);
        llama_sample_softmax(nullptr, &cand.arr);
        EXPECT_TRUE(cand.arr.sorted);
        ASSERT_EQ(cand.arr.size, c.logits.size());
        if (!c.order.empty()) {
            EXPECT_EQ(cand.ids(), c.order);
        }
        // The expected shares are worked out in double from the input. Subtracting the highest
        // logit leaves the ratios unchanged and keeps each exponent at or below 0. For 1, 2, 3 the
        // sum is 1 + 0.3679 + 0.1353 = 1.5032, so the best entry gets 0.6652.
        double sum = 0.0;
        for (float l : c.logits) {
            sum += exp((double) l - (double) cand.arr.data[0].logit);
        }
        for (size_t i = 0; i < cand.arr.size; ++i) {
            const double want = exp((double) cand.arr.data[i].logit - cand.arr.data[0].logit) / sum;
            EXPECT_NEAR(cand.arr.data[i].p, want, 1e-6) << "entry " << i;
            if (i > 0) {
                EXPECT_GE(cand.arr.data[i - 1].logit, cand.arr.data[i].logit);
            }
        }
    }
}

TEST(SamplingSoftmax, TrustsTheSortedFlag) {
    Candidates cand({ 1.0f, 3.0f, 2.0f }, /*sorted=*/true);
    llama_sample_softmax(nullptr, &cand.arr);
    EXPECT_EQ(cand.ids(), (std::vector<llama_token>{ 0, 1, 2 }));
    // Normalised against the first entry, which the flag says is the highest.
    EXPECT_GT(cand.arr.data[1].p, cand.arr.data[0].p);
}

TEST(SamplingSoftmax, NaNLogitsSortLastWithoutLeavingTheList) {
    // Long enough that the sort takes its unguarded inner paths, where an
    // inconsistent order would read past the list.
    std::vector<float> logits;
    // Every third entry is NaN, 67 of the 200; the other 133 are scattered numbers with some
    // repeats.
    for (int i = 0; i < 200; ++i) {
        logits.push_back(i % 3 == 0 ? kNaN : (float) ((i * 37) % 101));
    }
    std::vector<llama_token_data> storage;
    for (size_t i = 0; i < logits.size(); ++i) {
        storage.push_back({ (llama_token) i, logits[i], 0.0f });
    }
    // Guard entries on both sides: anything written there is a fault.
    storage.insert(storage.begin(), { -1, kInf, 0.0f });
    // The infinite logits would bring the guards to the front if the sort picked them up, and the
    // ids -1 and -2 tell them apart from real tokens.
    storage.push_back({ -2, kInf, 0.0f });
    // The pointer is taken after both insertions, since either may move the storage. It starts one
    // past the front guard, and the size leaves out the rear one.
    llama_token_data_array arr = { storage.data() + 1, logits.size(), false };

    llama_sample_softmax(nullptr, &arr);

    EXPECT_EQ(storage.front().id, -1);
    EXPECT_EQ(storage.back().id, -2);
    // The count of numbers marks the border in the sorted list: entries before it must be numbers
    // in descending order, entries from it on must be NaN.
    size_t n_finite = 0;
    for (float l : logits) {
        n_finite += std::isnan(l) ? 0 : 1;
    }
    for (size_t i = 0; i < arr.size; ++i) {
        if (i < n_finite) {
            EXPECT_FALSE(std::isnan(arr.data[i].logit)) << i;
            if (i > 0) {
                EXPECT_GE(arr.data[i - 1].logit, arr.data[i].logit);
            }
        } else {
            EXPECT_TRUE(std::isnan(arr.data[i].logit)) << i;
        }
    }
}

TEST(SamplingSoftmax, EmptyListIsFatal) {
    qv_no_debugger();
    llama_token_data_array empty = { nullptr, 0, false };
    // EXPECT_DEATH runs the call in a child process and matches the pattern against its error
    // output. The line number is left open as [0-9]+ so that edits to the library do not break the
    // test.
    EXPECT_DEATH(llama_sample_softmax(nullptr, &empty), "GGML_ASSERT: llama:[0-9]+: candidates->size > 0");
}

TEST(SamplingTopK, KeepsTheBestKSorted) {
    // token:                  0     1     2     3     4
    const std::vector<float> logits = { 1.0f, 3.0f, 2.0f, 5.0f, 4.0f };
    struct Case {
        int k;
        size_t min_keep;
        std::vector<llama_token> kept;
    };
    // The number kept is the larger of k and min_keep, cut to the size of the list. So k 1 with
    // min_keep 3 keeps three, k 10 keeps all five, and a k of -3 with min_keep 0 keeps none.
    const Case cases[] = {
        { 2,  1, { 3, 4 } },
        { 0,  1, { 3 } },              // 0 does not mean all
        { 1,  3, { 3, 4, 1 } },        // min_keep wins
        { 5,  1, { 3, 4, 1, 2, 0 } },  // k == size sorts everything
        { 10, 1, { 3, 4, 1, 2, 0 } },
        { 0,  0, {} },
        { -3, 0, {} },
        { 2, SIZE_MAX, { 3, 4, 1, 2, 0 } }, // not a negative int: keeps all
    };
    for (const Case & c : cases) {
        Candidates cand(logits);
        llama_sample_top_k(nullptr, &cand.arr, c.k, c.min_keep);
        EXPECT_EQ(cand.ids(), c.kept) << "k " << c.k << " min_keep " << c.min_keep;
        // The flag is set in every case, the emptied lists included.
        EXPECT_TRUE(cand.arr.sorted);
    }
}

TEST(SamplingTopK, SortedListIsOnlyCut) {
    Candidates cand({ 1.0f, 3.0f, 2.0f }, /*sorted=*/true);
    llama_sample_top_k(nullptr, &cand.arr, 2, 1);
    // With the flag set, the first two positions are kept as they stand; a real sort would have
    // given 1, 2.
    EXPECT_EQ(cand.ids(), (std::vector<llama_token>{ 0, 1 }));

    // A list of one with k above its size must come back whole.
    Candidates single({ 0.25f });
    llama_sample_top_k(nullptr, &single.arr, 3, 1);
    EXPECT_EQ(single.ids(), (std::vector<llama_token>{ 0 }));
}

TEST(SamplingTopP, KeepsTheSmallestPrefixReachingP) {
    // Probabilities 0.2, 0.5, 0.3 for tokens 0, 1, 2: sorted 1, 2, 0.
    const std::vector<float> probs = { 0.2f, 0.5f, 0.3f };
    struct Case {
        float p;
        size_t min_keep;
        std::vector<llama_token> kept;
    };
    // The running sums over the sorted list are 0.5, 0.8 and 1.0, and the cut falls after the
    // first entry that brings the sum to p with at least min_keep entries taken. For p 0.6 that is
    // the second entry. For p 0 with min_keep 0 it is the first, so the list does not come out
    // empty.
    const Case cases[] = {
        { 0.4f,  1, { 1 } },
        { 0.6f,  1, { 1, 2 } },
        { 0.4f,  2, { 1, 2 } },
        { 0.95f, 1, { 1, 2, 0 } },
        { 0.0f,  0, { 1 } },
        { 0.4f,  9, { 1, 2, 0 } }, // min_keep above size: the sum never qualifies
    };
    for (const Case & c : cases) {
        Candidates cand = Candidates::from_probs(probs);
        llama_sample_top_p(nullptr, &cand.arr, c.p, c.min_keep);
        EXPECT_EQ(cand.ids(), c.kept) << "p " << c.p << " min_keep " << c.min_keep;
    }

    // Ties: four equal shares of 0.25.
    Candidates equal({ 2.0f, 2.0f, 2.0f, 2.0f });
    llama_sample_top_p(nullptr, &equal.arr, 0.6f, 1);
    // The running sum goes 0.25, 0.5, 0.75, and the third is the first to reach 0.6. Only the size
    // is checked, since the order of equal logits is left open.
    EXPECT_EQ(equal.arr.size, 3u);
}

TEST(SamplingTopP, POfOneChangesNothing) {
    Candidates cand({ 1.0f, 3.0f, 2.0f });
    llama_sample_top_p(nullptr, &cand.arr, 1.0f, 1);
    EXPECT_EQ(cand.ids(), (std::vector<llama_token>{ 0, 1, 2 }));
    // A p of 1 returns before the softmax, so neither the order nor the flag changes.
    EXPECT_FALSE(cand.arr.sorted);
    EXPECT_EQ(cand.arr.data[0].p, 0.0f); // not even probabilities
}

TEST(SamplingMinP, DropsWhatIsFarLessLikelyThanTheBest) {
    const std::vector<float> probs = { 0.5f, 0.3f, 0.15f, 0.05f };
    struct Case {
        float p;
        size_t min_keep;
        size_t kept;
    };
    // The threshold is p times the best probability, here 0.5. For p 0.09 it is 0.045 and even
    // 0.05 passes; for 0.2 it is 0.1 and three pass; for 0.5 it is 0.25 and two pass, unless
    // min_keep asks for a third.
    const Case cases[] = {
        { 0.09f, 1, 4 }, // every candidate at least 9 % of the best
        { 0.2f,  1, 3 },
        { 0.5f,  1, 2 },
        { 0.5f,  3, 3 },
        { 1.0f,  1, 1 },
        { 1.0f,  0, 1 }, // the best is always kept
    };
    for (const Case & c : cases) {
        Candidates cand = Candidates::from_probs(probs);
        llama_sample_min_p(nullptr, &cand.arr, c.p, c.min_keep);
        EXPECT_EQ(cand.arr.size, c.kept) << "p " << c.p << " min_keep " << c.min_keep;
        EXPECT_EQ(cand.arr.data[0].id, 0);
    }

    // A p of 0 switches the sampler off, so the list is not even sorted.
    Candidates untouched({ 1.0f, 3.0f, 2.0f });
    llama_sample_min_p(nullptr, &untouched.arr, 0.0f, 1);
    EXPECT_EQ(untouched.ids(), (std::vector<llama_token>{ 0, 1, 2 }));
    EXPECT_FALSE(untouched.arr.sorted);

    // An empty list is accepted here, while the softmax above aborts on one.
    llama_token_data_array empty = { nullptr, 0, false };
    llama_sample_min_p(nullptr, &empty, 0.5f, 1);
    EXPECT_EQ(empty.size, 0u);
}

TEST(SamplingTailFree, CutsWhereTheCurvatureMassExceedsZ) {
    struct Case {
        std::vector<float> probs;
        float z;
        size_t min_keep;
        size_t kept;
    };
    // A list of n entries has n - 2 second differences, which are made absolute and scaled to sum
    // to 1. The first index i where their running sum exceeds z and i is at least min_keep becomes
    // the new size, so entry i itself is dropped. With weights 0.5, 0, 0.5 and z 0.6 the sum
    // passes z at index 2, which keeps two. If no index meets both conditions, as with one weight
    // and min_keep 1, the list stays whole.
    const Case cases[] = {
        // One second difference, normalised to 1: index 0 already exceeds z.
        { { 0.5f, 0.3f, 0.2f },                 0.5f, 0, 0 },
        { { 0.5f, 0.3f, 0.2f },                 0.5f, 1, 3 },
        // Second differences 0.05, 0, 0.05 -> 0.5, 0, 0.5.
        { { 0.35f, 0.3f, 0.2f, 0.1f, 0.05f },   0.6f, 0, 2 },
        { { 0.35f, 0.3f, 0.2f, 0.1f, 0.05f },   0.4f, 0, 0 },
        { { 0.35f, 0.3f, 0.2f, 0.1f, 0.05f },   0.4f, 1, 1 },
        // All equal: no curvature, each of the two differences weighs 1/2.
        { { 0.25f, 0.25f, 0.25f, 0.25f },       0.4f, 1, 1 },
        { { 0.25f, 0.25f, 0.25f, 0.25f },       0.6f, 0, 1 },
        // z >= 1 and lists of two or fewer are left alone.
        { { 0.5f, 0.3f, 0.2f },                 1.0f, 0, 3 },
        { { 0.6f, 0.4f },                       0.1f, 0, 2 },
    };
    for (const Case & c : cases) {
        Candidates cand = Candidates::from_probs(c.probs);
        llama_sample_tail_free(nullptr, &cand.arr, c.z, c.min_keep);
        EXPECT_EQ(cand.arr.size, c.kept) << "size " << c.probs.size() << " z " << c.z << " min_keep " << c.min_keep;
    }
}

TEST(SamplingTypical, KeepsTheMostTypicalTokensInTypicalityOrder) {
    // p 0.15, 0.4, 0.25, 0.2 for tokens 0..3; entropy 1.3196 nats, so the
    // distances |-ln p - H| are 0.578, 0.403, 0.067, 0.290: order 2, 3, 1, 0.
    const std::vector<float> probs = { 0.15f, 0.4f, 0.25f, 0.2f };
    struct Case {
        float p;
        size_t min_keep;
        std::vector<llama_token> kept;
    };
    // In typicality order the probabilities are 0.25, 0.2, 0.4, 0.15 with running sums 0.25, 0.45,
    // 0.85 and 1.0. The entry that takes the sum past p is kept: 0.5 is passed at the third entry,
    // 0.2 at the first and 0.9 at the fourth.
    const Case cases[] = {
        { 0.5f, 1, { 2, 3, 1 } },
        { 0.2f, 1, { 2 } },
        { 0.2f, 0, { 2 } },
        { 0.2f, 3, { 2, 3, 1 } },
        { 0.9f, 1, { 2, 3, 1, 0 } },
    };
    for (const Case & c : cases) {
        Candidates cand = Candidates::from_probs(probs);
        llama_sample_typical(nullptr, &cand.arr, c.p, c.min_keep);
        EXPECT_EQ(cand.ids(), c.kept) << "p " << c.p << " min_keep " << c.min_keep;
        // The list is now ordered by typicality and not by logit, so the flag has to be off or a
        // later sampler would take the first entry for the best.
        EXPECT_FALSE(cand.arr.sorted);
    }

    // A p of 1 leaves the order of the tokens as it was.
    Candidates untouched = Candidates::from_probs(probs);
    llama_sample_typical(nullptr, &untouched.arr, 1.0f, 1);
    EXPECT_EQ(untouched.ids(), (std::vector<llama_token>{ 0, 1, 2, 3 }));
}

TEST(SamplingTemperature, DividesLogitsAndTreatsZeroAsGreedy) {
    struct Case {
        std::vector<float> logits;
        float temp;
        std::vector<llama_token> ids;
        std::vector<float> out;
    };
    // The temperatures above zero are powers of two, so the divisions are exact and the results
    // can be compared for equality. In the greedy cases the surviving logit is not divided.
    const Case cases[] = {
        { { 1.0f, 2.0f, -4.0f }, 2.0f,  { 0, 1, 2 }, { 0.5f, 1.0f, -2.0f } },
        { { 1.0f, 2.0f, -4.0f }, 0.5f,  { 0, 1, 2 }, { 2.0f, 4.0f, -8.0f } },
        // At or below zero only the best survives (the first of equals).
        { { 1.0f, 3.0f, 3.0f },  0.0f,  { 1 },       { 3.0f } },
        { { 1.0f, 3.0f, 2.0f },  -1.0f, { 1 },       { 3.0f } },
        { { 4.0f },              0.0f,  { 0 },       { 4.0f } },
    };
    for (const Case & c : cases) {
        Candidates cand(c.logits);
        llama_sample_temp(nullptr, &cand.arr, c.temp);
        EXPECT_EQ(cand.ids(), c.ids) << "temp " << c.temp;
        EXPECT_EQ(cand.logits(), c.out) << "temp " << c.temp;
    }

    // The second name for the same operation must scale the logits the same way.
    Candidates older({ 1.0f, -3.0f });
    llama_sample_temperature(nullptr, &older.arr, 4.0f);
    EXPECT_EQ(older.logits(), (std::vector<float>{ 0.25f, -0.75f }));

    // Temperature 0 normally picks the best entry, and an empty list has none to read.
    llama_token_data_array empty = { nullptr, 0, false };
    llama_sample_temp(nullptr, &empty, 0.0f);
    EXPECT_EQ(empty.size, 0u);
}

TEST(SamplingEntropy, TemperatureFollowsNormalisedEntropy) {
    struct Case {
        std::vector<float> logits;
        float min_temp, max_temp;
        double want_temp; // hand-computed
    };
    // The temperature is min_temp + (max_temp - min_temp) * normalised entropy, where the entropy
    // is divided by the logarithm of the list size. The last case gives 1 + 2 * 0.94639 = 2.8928.
    // For a single candidate that logarithm is 0, so the case needs its own answer.
    const Case cases[] = {
        // A single candidate has no entropy range: min_temp.
        { { 2.0f },                       0.5f, 2.0f, 0.5 },
        // Uniform: normalised entropy 1, max_temp.
        { { 1.0f, 1.0f, 1.0f, 1.0f },     0.5f, 2.0f, 2.0 },
        // p 0.5, 0.25, 0.25: H = 1.5 ln 2, normalised by ln 3 (0.94639).
        { { logf(0.5f), logf(0.25f), logf(0.25f) }, 0.0f, 1.0f, 1.5 * log(2.0) / log(3.0) },
        { { logf(0.5f), logf(0.25f), logf(0.25f) }, 1.0f, 3.0f, 1.0 + 2.0 * (1.5 * log(2.0) / log(3.0)) },
    };
    for (const Case & c : cases) {
        Candidates cand(c.logits);
        // The 123 does not enter the expected values: the outcome must depend on the range and the
        // entropy alone.
        llama_sample_entropy(nullptr, &cand.arr, 123.0f, c.min_temp, c.max_temp);
        ASSERT_EQ(cand.arr.size, c.logits.size());
        EXPECT_TRUE(cand.arr.sorted);
        // The sampler leaves its list in descending order, so the input is sorted the same way and
        // compared by position. Ties do no harm, as equal logits give equal results.
        std::vector<float> sorted_in = c.logits;
        std::sort(sorted_in.begin(), sorted_in.end(), [](float a, float b) { return a > b; });
        // The expected probabilities are those of the scaled logits, so p has to be computed again
        // after the division.
        double sum = 0.0;
        for (float l : sorted_in) {
            sum += exp((l - sorted_in[0]) / c.want_temp);
        }
        for (size_t i = 0; i < cand.arr.size; ++i) {
            EXPECT_NEAR(cand.arr.data[i].logit, sorted_in[i] / c.want_temp, 1e-5) << i;
            EXPECT_NEAR(cand.arr.data[i].p, exp((sorted_in[i] - sorted_in[0]) / c.want_temp) / sum, 1e-6) << i;
        }
    }
}

TEST(SamplingEntropy, NonPositiveTemperatureIsGreedy) {
    Candidates cand({ 0.0f, 2.0f, 1.0f });
    // A range from 0 to 0 gives temperature 0 whatever the entropy is. The best entry stays with
    // its logit undivided and a probability of 1.
    llama_sample_entropy(nullptr, &cand.arr, 1.0f, 0.0f, 0.0f);
    EXPECT_EQ(cand.ids(), (std::vector<llama_token>{ 1 }));
    EXPECT_EQ(cand.arr.data[0].logit, 2.0f);
    EXPECT_EQ(cand.arr.data[0].p, 1.0f);
}

TEST(SamplingPenalties, RepeatFrequencyAndPresence) {
    const std::vector<float> logits = { 2.0f, -1.0f, 0.5f, 3.0f, 0.0f };
    // In the first six: token 0 once, 1 three times, 4 once, 3 once; token 2
    // only after them. The first five leave token 3 out as well.
    const llama_token last[] = { 0, 1, 4, 1, 1, 3, 2, 2 };
    struct Case {
        // The window is the first last_n entries of last: 6 covers 0, 1, 4, 1, 1, 3, while 5 stops
        // before the 3.
        size_t last_n;
        float repeat, freq, present;
        std::vector<float> out;
        bool touched;
    };
    // A negative logit is multiplied because dividing it by 2 would raise it and favour the
    // repeated token. Token 1 in the first case goes from -1 to -2 and then loses 3 * 0.1 + 0.5,
    // ending at -2.8. The expected values are written as the same float expressions, so they can
    // be compared for equality.
    const Case cases[] = {
        // Positive logits are divided, the others (0 included) multiplied.
        { 6, 2.0f, 0.1f, 0.5f,
          { 2.0f / 2.0f - (1 * 0.1f + 0.5f), -1.0f * 2.0f - (3 * 0.1f + 0.5f), 0.5f,
            3.0f / 2.0f - (1 * 0.1f + 0.5f), 0.0f * 2.0f - (1 * 0.1f + 0.5f) }, true },
        // Token 1, seen 3 times, loses 0.3 + 0.5 after a neutral repeat penalty.
        { 5, 1.0f, 0.1f, 0.5f,
          { 2.0f - (1 * 0.1f + 0.5f), -1.0f - (3 * 0.1f + 0.5f), 0.5f, 3.0f, 0.0f - (1 * 0.1f + 0.5f) }, true },
        { 6, 1.5f, 0.0f, 0.0f, { 2.0f / 1.5f, -1.0f * 1.5f, 0.5f, 3.0f / 1.5f, 0.0f }, true },
        { 0, 2.0f, 0.1f, 0.5f, logits, false },
        { 6, 1.0f, 0.0f, 0.0f, logits, false },
    };
    for (const Case & c : cases) {
        // The list is marked sorted although it is not, so that the test can see the flag being
        // cleared.
        Candidates cand(logits, /*sorted=*/true);
        llama_sample_repetition_penalties(nullptr, &cand.arr, last, c.last_n, c.repeat, c.freq, c.present);
        EXPECT_EQ(cand.logits(), c.out) << "last_n " << c.last_n << " repeat " << c.repeat;
        // Changed logits may no longer be in order, so the flag must go. An empty window or
        // neutral penalties change nothing and leave it set.
        EXPECT_EQ(cand.arr.sorted, !c.touched);
    }
}

TEST(SamplingLogSoftmax, GivesLogProbabilities) {
    struct Case {
        std::vector<float> in;
    };
    const Case cases[] = {
        { { 1.0f, 2.0f, 3.0f } },
        { { -5.0f, 0.0f, 5.0f, 5.0f } },
        { { 42.0f } },
    };
    for (const Case & c : cases) {
        std::vector<float> v = c.in;
        llama_log_softmax(v.data(), v.size());
        // The expected value is x - max - ln(sum of exp(x - max)). For 1, 2, 3 the highest entry
        // gets -ln(1.5032) = -0.4076, and a single entry gets 0 whatever its logit is.
        double max_in = c.in[0];
        for (float x : c.in) {
            max_in = std::max(max_in, (double) x);
        }
        double sum = 0.0;
        for (float x : c.in) {
            sum += exp(x - max_in);
        }
        for (size_t i = 0; i < v.size(); ++i) {
            EXPECT_NEAR(v[i], (c.in[i] - max_in) - log(sum), 1e-6) << i;
        }
    }
    llama_log_softmax(nullptr, 0); // nothing to read, nothing to crash on
}

TEST(SamplingGuidance, BlendsBaseAndGuidanceLogProbabilities) {
    const std::vector<float> base_logits     = { 1.0f, 2.0f, 3.0f };
    const std::vector<float> guidance_logits = { 3.0f, 1.0f, 0.0f };

    // The expected inputs come from llama_log_softmax itself, which the test above checks, so the
    // blend can be compared without a tolerance.
    std::vector<float> base_lp = base_logits;
    llama_log_softmax(base_lp.data(), base_lp.size());
    std::vector<float> guid_lp = guidance_logits;
    llama_log_softmax(guid_lp.data(), guid_lp.size());

    for (float scale : { 0.0f, 1.0f, 2.0f }) {
        // Both contexts are built anew for each scale, because the call overwrites the guidance
        // logits with their log probabilities. The base logits come from the candidate list, so
        // ctx gets none.
        llama_context ctx      = make_context(3);
        llama_context guidance = make_context(3);
        guidance.logits        = guidance_logits;

        Candidates cand(base_logits);
        llama_sample_classifier_free_guidance(&ctx, &cand.arr, &guidance, scale);

        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(cand.arr.data[i].logit, scale * (base_lp[i] - guid_lp[i]) + guid_lp[i]) << "scale " << scale;
            EXPECT_EQ(guidance.logits[i], guid_lp[i]); // rewritten in place
        }
        // At scale 1 the guidance term cancels except for rounding, hence the tolerance. At scale
        // 0 the base drops out and the guidance values remain exactly.
        if (scale == 1.0f) {
            for (size_t i = 0; i < 3; ++i) {
                EXPECT_NEAR(cand.arr.data[i].logit, base_lp[i], 1e-6);
            }
        }
        if (scale == 0.0f) {
            EXPECT_EQ(cand.logits(), guid_lp);
        }
    }
}

TEST(SamplingGuidance, BrokenPreconditionsAreFatal) {
    qv_no_debugger();
    llama_context ctx      = make_context(3);
    llama_context guidance = make_context(3);
    guidance.logits        = { 0.0f, 0.0f, 0.0f };

    // Entry i is paired with guidance logit i, so the list must still be in token order; a sorted
    // one is refused.
    Candidates sorted({ 3.0f, 2.0f, 1.0f }, /*sorted=*/true);
    EXPECT_DEATH(llama_sample_classifier_free_guidance(&ctx, &sorted.arr, &guidance, 1.0f), "!candidates->sorted");

    // Two candidates against a vocabulary of three would leave a token without a partner.
    Candidates short_list({ 1.0f, 2.0f });
    EXPECT_DEATH(llama_sample_classifier_free_guidance(&ctx, &short_list.arr, &guidance, 1.0f),
                 "n_vocab == \\(int\\)candidates->size");

    // This list meets the conditions on order and size, so the context checks below are the ones
    // that fail. It can be reused because each fatal call runs in a child process.
    Candidates whole({ 1.0f, 2.0f, 3.0f });
    EXPECT_DEATH(llama_sample_classifier_free_guidance(nullptr, &whole.arr, &guidance, 1.0f), "llama:[0-9]+: ctx");
    EXPECT_DEATH(llama_sample_classifier_free_guidance(&ctx, &whole.arr, nullptr, 1.0f), "guidance_ctx");

    // This context has no logits set, so there is nothing to blend with.
    llama_context undecoded = make_context(3);
    EXPECT_DEATH(llama_sample_classifier_free_guidance(&ctx, &whole.arr, &undecoded, 1.0f), "logits.size\\(\\)");
}

TEST(SamplingGreedy, PicksTheFirstHighestWithoutSorting) {
    struct Case {
        std::vector<float> logits;
        llama_token want;
    };
    // Of equal logits the first wins, so three equal ones give token 0. A leading NaN must not
    // hold its place as the best so far, or the fourth case would return 0.
    const Case cases[] = {
        { { 1.0f, 3.0f, 3.0f },        1 },
        { { 2.0f, 2.0f, 2.0f },        0 },
        { { -7.0f },                   0 },
        { { kNaN, 1.0f, 2.0f, kNaN },  2 }, // a NaN never beats a number
        { { -kInf, -kInf, 0.0f },      2 },
    };
    for (const Case & c : cases) {
        Candidates cand(c.logits);
        EXPECT_EQ(llama_sample_token_greedy(nullptr, &cand.arr), c.want);
        EXPECT_FALSE(cand.arr.sorted);
        // Token 0 is still in front, so the list was read and not reordered.
        EXPECT_EQ(cand.arr.data[0].id, 0);
    }

    qv_no_debugger();
    llama_token_data_array empty = { nullptr, 0, false };
    EXPECT_DEATH(llama_sample_token_greedy(nullptr, &empty), "candidates->size > 0");
}

TEST(SamplingDraw, SameSeedSameSequence) {
    const std::vector<float> logits = { 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f };
    // Each draw gets a new list, so what one draw does to its list cannot affect the next. The
    // context is passed by reference and its generator moves on from draw to draw.
    auto draw_sequence = [&](llama_context & ctx) {
        std::vector<llama_token> out;
        for (int i = 0; i < 64; ++i) {
            Candidates cand(logits);
            out.push_back(llama_sample_token(&ctx, &cand.arr));
        }
        return out;
    };
    llama_context a = make_context(8, 42);
    llama_context b = make_context(8, 7);
    const std::vector<llama_token> first = draw_sequence(a);
    // Each of the eight tokens has a chance of 1/8, so 64 independent draws agree with a
    // probability of 8^-64.
    EXPECT_NE(draw_sequence(b), first);

    // Seeding again restarts the generator in full, even after 64 draws from another seed.
    llama_set_rng_seed(&b, 42);
    EXPECT_EQ(draw_sequence(b), first);
    EXPECT_EQ(a.n_sample, 64);
    // The second context drew two sequences of 64, and seeding it in between did not reset its
    // count.
    EXPECT_EQ(b.n_sample, 128);
}

TEST(SamplingDraw, FollowsProbabilitiesAndSurvivesNonFiniteLogits) {
    llama_context ctx = make_context(4);

    // Zero-probability candidates are never drawn; the two live ones both are.
    std::vector<int> hits(3, 0);
    for (int i = 0; i < 400; ++i) {
        Candidates cand({ -kInf, 0.0f, 0.0f });
        // exp(-inf) is 0, so token 0 has no weight and the other two have 0.5 each. Each should be
        // drawn about 200 times in 400, and the bound of 100 lies 10 standard deviations below
        // that.
        hits[llama_sample_token(&ctx, &cand.arr)]++;
    }
    EXPECT_EQ(hits[0], 0);
    EXPECT_GT(hits[1], 100);
    EXPECT_GT(hits[2], 100);

    // A NaN or infinite logit turns every probability into NaN: the draw takes
    // the best finite logit instead of feeding NaN weights to the distribution.
    struct Case {
        std::vector<float> logits;
        llama_token want;
    };
    // An infinite logit loses to 5.0 here because it is not finite. A list of nothing but NaN
    // still returns a token of the list, the first one.
    const Case cases[] = {
        { { kNaN, 1.0f, 5.0f },        2 },
        { { 1.0f, kInf, 5.0f, -2.0f }, 2 },
        { { kNaN, kNaN },              0 },
    };
    for (const Case & c : cases) {
        Candidates cand(c.logits);
        EXPECT_EQ(llama_sample_token(&ctx, &cand.arr), c.want);
    }
}

TEST(SamplingDraw, NeedsAContext) {
    qv_no_debugger();
    Candidates cand({ 1.0f, 2.0f });
    // The filters above accept a null context, but a draw needs the generator that the context
    // holds.
    EXPECT_DEATH(llama_sample_token(nullptr, &cand.arr), "llama:[0-9]+: ctx");
    EXPECT_DEATH(llama_set_rng_seed(nullptr, 1), "llama:[0-9]+: ctx");
    float mu = 10.0f;
    EXPECT_DEATH(llama_sample_token_mirostat(nullptr, &cand.arr, 5.0f, 0.1f, 100, &mu), "llama:[0-9]+: ctx");
    EXPECT_DEATH(llama_sample_token_mirostat_v2(nullptr, &cand.arr, 5.0f, 0.1f, &mu), "llama:[0-9]+: ctx");
}

TEST(SamplingMirostat, EstimatesKFromTheZipfSlope) {
    // p proportional to 1/(i+1)^2: the slope estimate is exactly s = 2, so
    // k = (2^mu / (1 - N^-1))^(1/2) with N = 4; mu = log2(0.75 * 2.5^2) gives
    // k = 2.5, truncated to 2.
    const std::vector<float> probs = { 1.0f, 0.25f, 1.0f / 9.0f, 1.0f / 16.0f };
    llama_context ctx = make_context(4);

    // This is log2(4.6875), about 2.229. It undoes the formula: 4.6875 / 0.75 is 6.25, whose
    // square root is 2.5, far enough from a whole number that rounding errors cannot change the
    // truncated k.
    const float mu0 = log2f(0.75f * 6.25f);
    float mu = mu0;
    Candidates cand = Candidates::from_probs(probs);
    const llama_token x = llama_sample_token_mirostat(&ctx, &cand.arr, 3.0f, 0.25f, 100, &mu);

    ASSERT_EQ(cand.arr.size, 2u);
    ASSERT_TRUE(x == 0 || x == 1);
    // Surprise within the list the token was drawn from: p 0.8 or 0.2.
    const float p_drawn = x == 0 ? 0.8f : 0.2f;
    // The two kept weights 1 and 0.25 rescale to 0.8 and 0.2. Token 0 has a surprise of 0.322 bits
    // and raises mu by 0.25 * (3 - 0.322) = 0.67; token 1 has 2.322 bits and raises it by 0.17.
    EXPECT_NEAR(mu, mu0 - 0.25f * (-log2f(p_drawn) - 3.0f), 1e-5);
    EXPECT_EQ(ctx.n_sample, 1);
}

TEST(SamplingMirostat, UpdatesMuAfterEachDraw) {
    llama_context ctx = make_context(3);
    // A tiny mu makes k below 1: the best token only, surprise 0, so mu
    // rises by eta * tau.
    float mu = -10.0f;
    for (int i = 1; i <= 3; ++i) {
        // The list is rebuilt each time because the draw cuts it to one entry, while mu carries
        // over between rounds.
        Candidates cand({ 0.0f, 2.0f, 1.0f });
        EXPECT_EQ(llama_sample_token_mirostat(&ctx, &cand.arr, 5.0f, 0.1f, 100, &mu), 1);
        // With a surprise of 0, each round adds 0.1 * 5 = 0.5, giving -9.5, -9 and -8.5.
        EXPECT_NEAR(mu, -10.0f + 0.5f * i, 1e-5);
    }
}

TEST(SamplingMirostat, FailedEstimateKeepsEveryCandidate) {
    // m of 0 or 1 leaves no slope terms (0/0); a single candidate likewise. The
    // estimate is NaN and must not reach the integer conversion.
    llama_context ctx = make_context(5);
    for (int m : { 0, 1 }) {
        // Each m starts from its own mu, since the draw changes it.
        float mu = 10.0f;
        Candidates cand({ 0.0f, 1.0f, 2.0f, 3.0f, 4.0f });
        llama_sample_token_mirostat(&ctx, &cand.arr, 5.0f, 0.1f, m, &mu);
        EXPECT_EQ(cand.arr.size, 5u) << "m " << m;
    }
    float mu = 10.0f;
    Candidates single({ 1.0f });
    EXPECT_EQ(llama_sample_token_mirostat(&ctx, &single.arr, 5.0f, 0.1f, 100, &mu), 0);
    // The one candidate has probability 1 and surprise 0, so mu still rises by the full 0.5. A
    // failed estimate does not stop the update.
    EXPECT_NEAR(mu, 10.0f + 0.5f, 1e-6);

    // An enormous k (mu far above the list's surprise) is clamped to the list.
    float big_mu = 1000.0f;
    Candidates cand({ 0.0f, 1.0f, 2.0f });
    // 2^1000 is far beyond the range of a float, so k has to be limited to the list size before it
    // becomes an integer.
    llama_sample_token_mirostat(&ctx, &cand.arr, 5.0f, 0.1f, 100, &big_mu);
    EXPECT_EQ(cand.arr.size, 3u);
}

TEST(SamplingMirostatV2, CutsAtTheFirstSurpriseAboveMu) {
    // Surprises 1, 2, 3, 3 bits.
    const std::vector<float> probs = { 0.5f, 0.25f, 0.125f, 0.125f };
    struct Case {
        float mu;
        size_t kept;
    };
    // With mu 2.5 the third entry, at 3 bits, is the first above it, so two stay. With 0.5 the
    // first entry is already above, and the cut at 0 is raised to 1. With 10 no entry is above and
    // the list stays whole.
    const Case cases[] = {
        { 2.5f,  2 },
        { 1.5f,  1 },
        { 0.5f,  1 }, // even the best is too surprising: one is kept
        { 10.0f, 4 },
    };
    llama_context ctx = make_context(4);
    for (const Case & c : cases) {
        float mu = c.mu;
        Candidates cand = Candidates::from_probs(probs);
        const llama_token x = llama_sample_token_mirostat_v2(&ctx, &cand.arr, 2.0f, 0.5f, &mu);
        ASSERT_EQ(cand.arr.size, c.kept) << "mu " << c.mu;
        // The surprise is that of the renormalised list.
        float total = 0.0f;
        for (size_t i = 0; i < c.kept; ++i) {
            total += probs[i];
        }
        // The probabilities are given in descending order, so a token's id is also its position,
        // apart from the tied last two. The check comes first because x is used as an index below.
        ASSERT_LT((size_t) x, c.kept);
        const float p = probs[x] / total;
        // For mu 2.5 the kept total is 0.75. If token 0 is drawn, its p is 0.667 and its surprise
        // 0.585 bits, so mu becomes 2.5 + 0.5 * 1.415 = 3.21.
        EXPECT_NEAR(mu, c.mu - 0.5f * (-log2f(p) - 2.0f), 1e-5) << "mu " << c.mu;
    }
}

TEST(SamplingTimings, OnlyDrawsCountAndOnlyContextsAccrue) {
    llama_context ctx = make_context(8);
    Candidates base({ 0.5f, 1.5f, -1.0f, 2.0f, 0.0f, 1.0f, 3.0f, -2.0f });
    // Both mirostat steps capture this by reference, so the second starts from the value the first
    // left behind.
    float mu = 6.0f;

    struct Step {
        const char * name;
        std::function<void(llama_token_data_array *)> run;
        int n_sample;
    };
    // Filters add nothing to the count. A mirostat step cuts the list and then draws, but it must
    // still count as a single sample.
    const Step steps[] = {
        { "softmax",   [&](llama_token_data_array * a) { llama_sample_softmax(&ctx, a); },              0 },
        { "top_k",     [&](llama_token_data_array * a) { llama_sample_top_k(&ctx, a, 4, 1); },          0 },
        { "top_p",     [&](llama_token_data_array * a) { llama_sample_top_p(&ctx, a, 0.9f, 1); },       0 },
        { "temp",      [&](llama_token_data_array * a) { llama_sample_temp(&ctx, a, 0.7f); },           0 },
        { "greedy",    [&](llama_token_data_array * a) { llama_sample_token_greedy(&ctx, a); },         1 },
        { "token",     [&](llama_token_data_array * a) { llama_sample_token(&ctx, a); },                1 },
        { "mirostat",  [&](llama_token_data_array * a) { llama_sample_token_mirostat(&ctx, a, 5, 0.1f, 100, &mu); }, 1 },
        { "mirostat2", [&](llama_token_data_array * a) { llama_sample_token_mirostat_v2(&ctx, a, 5, 0.1f, &mu); },   1 },
    };
    for (const Step & s : steps) {
        // The copy has its own storage, so each step starts from the untouched list whatever the
        // one before did to its entries.
        Candidates cand = base;
        const int32_t n_before = ctx.n_sample;
        const int64_t t_before = ctx.t_sample_us;
        s.run(&cand.arr);
        EXPECT_EQ(ctx.n_sample - n_before, s.n_sample) << s.name;
        // A step on eight entries may take less than the clock can show, so the time is only
        // required not to go back.
        EXPECT_GE(ctx.t_sample_us, t_before) << s.name;
    }

    // A list large enough that sorting it takes measurable time.
    std::vector<float> many(200000);
    for (size_t i = 0; i < many.size(); ++i) {
        // The multiplier scatters the values so that the list is far from sorted. They stay below
        // 100003, which a float holds exactly, and repeat after that many entries, so there are
        // ties as well.
        many[i] = (float) ((i * 7919) % 100003);
    }
    Candidates big(many);
    const int64_t t_before = ctx.t_sample_us;
    llama_sample_softmax(&ctx, &big.arr);
    // Here the time must really increase, which shows that the softmax adds to the total and does
    // not merely leave it alone.
    EXPECT_GT(ctx.t_sample_us, t_before);
}
