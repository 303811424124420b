// The warm-up checks that send a GPT-J or GPT-NeoX load down the retry
// ladder: a NaN first logit, two warm-ups with the same first five logits,
// and the layout probe's best token.

#include "family-runtimes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

const float nan_value = std::numeric_limits<float>::quiet_NaN();
const float inf_value = std::numeric_limits<float>::infinity();

} // namespace

TEST(WarmupChecks, FirstLogitNaN) {
    EXPECT_TRUE(frontend_first_logit_is_nan({nan_value, 1.0f}));
    EXPECT_FALSE(frontend_first_logit_is_nan({inf_value, 1.0f}));
    EXPECT_FALSE(frontend_first_logit_is_nan({1.0f, nan_value}));
    EXPECT_FALSE(frontend_first_logit_is_nan({}));
}

TEST(WarmupChecks, TwoWarmupsCompared) {
    const std::vector<float> a = {1, 2, 3, 4, 5, 6};
    struct Case {
        std::vector<float> first, second;
        bool bad, size_message;
    };
    const std::vector<Case> cases = {
        {a, {1, 2, 3, 4, 5, 7}, true, false},         // the first five alike
        {a, {1, 2, 3, 4, 6, 6}, false, false},        // they differ
        {{inf_value, 2, 3, 4, 5}, {inf_value, 2, 3, 4, 5}, true, false}, // infinity still compares
        {a, {nan_value, 2, 3, 4, 5, 6}, true, false}, // NaN first
        {a, {}, false, false},                        // nothing to compare
        {{1, 2, 3, 4}, {1, 2, 3, 4}, false, true},    // too short
        {a, {1, 2, 3, 4, 5}, false, true},            // lengths differ
        {{}, {nan_value}, true, false},               // NaN before the sizes
    };
    for (size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE(i);
        testing::internal::CaptureStdout();
        EXPECT_EQ(frontend_warmup_logits_are_bad(cases[i].first, cases[i].second), cases[i].bad);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, cases[i].size_message ? "\nError: Logit array sizes are bad!\n" : "");
    }
}

TEST(WarmupChecks, LayoutProbeLooksForAnEightAtTheStart) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"8", true}, {" 8", true}, {"18", true}, {"9", false}, {"  8", false}, {"", false}, {"80", true},
    };
    for (const auto & c : cases) {
        EXPECT_EQ(frontend_probe_wants_other_layout(c.first), c.second) << c.first;
    }
}
