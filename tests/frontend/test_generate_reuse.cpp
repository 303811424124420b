// The token-list logic of a request, without a model: prompt and memory
// trimming, fast-forward over held tokens, the smart-context buffer, the
// context-shift plan and the list utilities under them.

#include "adapter-state.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

namespace {

using tokens = std::vector<int32_t>;

// Values run upward one by one, so where a cut fell can be read from the first number left:
// range(100, 99) holds 100 to 198, and its last 47 are range(152, 47).
tokens range(int32_t from, int32_t count) {
    tokens t((size_t) count);
    std::iota(t.begin(), t.end(), from);
    return t;
}

// The first list is taken by value and extended as a copy, so lists shared between cases stay as
// they were.
tokens cat(tokens a, const tokens & b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace

TEST(PromptTrimming, PromptMemoryAndBudgetFitTheContext) {
    const tokens bos = {1};
    // probe is what the format puts in front of a text, here BOS. When it is empty, nothing is
    // dropped from the prompt or restored after a cut.
    struct Case {
        const char * what;
        tokens prompt, memory, probe;
        int32_t nctx, budget;
        tokens want;
    };
    // The room is nctx - budget, 48 tokens in the cases that cut. A cut prompt keeps its last 48,
    // 151 to 198, and BOS then overwrites 151. A long memory gets only 44 of the 48, so that four
    // prompt tokens still fit: of its 60 tokens 215 to 258 stay, and BOS overwrites 215. Without
    // any room the result is empty, memory included.
    const std::vector<Case> cases = {
        {"fits", {1, 10, 11}, {}, bos, 64, 16, {1, 10, 11}},
        {"100 into 64 - 16: last 48, first made BOS", cat({1}, range(100, 99)), {}, bos, 64, 16,
         cat({1}, range(152, 47))},
        {"no BOS format keeps the tokens", range(100, 100), {}, {}, 64, 16, range(152, 48)},
        {"budget equal to the context empties the prompt", {1, 10, 11}, {}, bos, 16, 16, {}},
        {"budget above the context runs empty", {1, 10, 11}, {}, bos, 16, 40, {}},
        {"memory goes in front, the prompt's BOS dropped", {1, 10, 11}, {1, 20}, bos, 64, 16, {1, 20, 10, 11}},
        {"long memory keeps its tail with BOS restored", {1, 10}, cat({1}, range(200, 59)), bos, 64, 16,
         cat(cat({1}, range(216, 43)), {10})},
        {"prompt cut from the front after the memory", cat({1}, range(100, 48)), {1, 20, 21}, bos, 64, 16,
         cat({1, 20, 21}, range(103, 45))},
        {"a long memory leaves the prompt's last tokens", cat({1}, range(100, 40)), cat({1}, range(200, 59)), bos,
         64, 16, cat(cat({1}, range(216, 43)), range(136, 4))},
        {"memory with a budget above the context", {1, 10}, {1, 20}, bos, 16, 40, {}},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        tokens prompt = c.prompt;
        frontend_trim_prompt(prompt, c.memory, c.probe, c.nctx, c.budget);
        EXPECT_EQ(prompt, c.want);
        // The max keeps the bound at zero where the budget exceeds the context: 16 - 40 would give
        // -24. Signed 64-bit sizes keep the comparison free of unsigned wraparound.
        EXPECT_LE((int64_t) prompt.size(), std::max<int64_t>(c.nctx - c.budget, 0) + (int64_t) c.memory.size());
    }
}

TEST(TokenLists, LongestCommonRunFindIndexAndPrefix) {
    // 1,2,3 and 4,5,6 are both common runs of three. The tie goes to the one that stands first in
    // the first list.
    EXPECT_EQ(LongestCommonSubseq({1, 2, 3, 9, 4, 5, 6}, {4, 5, 6, 0, 1, 2, 3}), (tokens{1, 2, 3}));
    EXPECT_EQ(LongestCommonSubseq({1, 2}, {3, 4}), tokens{});
    EXPECT_EQ(LongestCommonSubseq({}, {3, 4}), tokens{});
    EXPECT_EQ(LongestCommonSubseq({5, 1, 2, 3, 4, 7}, {0, 2, 3, 4, 7, 1, 2}), (tokens{2, 3, 4, 7}));
    // Long lists stay cheap: the table is two rows.
    const tokens big = range(0, 4000);
    EXPECT_EQ(LongestCommonSubseq(big, cat({-1}, range(1000, 2000))), range(1000, 2000));

    // A partial match at the end is no match: 9 is found but 10 is not, hence -1. An empty needle
    // is found at 0, except in an empty list, where the answer is -1.
    EXPECT_EQ(ArrFindIndexOf({7, 8, 9}, {8, 9}), 1);
    EXPECT_EQ(ArrFindIndexOf({7, 8, 9}, {9, 10}), -1);
    EXPECT_EQ(ArrFindIndexOf({7}, {}), 0);
    EXPECT_EQ(ArrFindIndexOf({}, {}), -1);
    EXPECT_EQ(ArrFindIndexOf({7, 8}, {7, 8, 9}), -1);

    EXPECT_TRUE(ArrStartWith({1, 2, 3}, {1, 2}));
    // An empty prefix fits any list, while a prefix longer than the list is refused even if all
    // the list's tokens agree.
    EXPECT_TRUE(ArrStartWith({1, 2, 3}, {}));
    EXPECT_FALSE(ArrStartWith({1, 2}, {1, 2, 3}));
    EXPECT_FALSE(ArrStartWith({1, 2, 3}, {2}));
}

TEST(TokenLists, DiagnosticPrintersWriteBracketedLists) {
    testing::internal::CaptureStdout();
    print_vec({"a", "bc"});
    print_vec({});
    print_tok_vec(tokens{3, -1, 7});
    print_tok_vec(std::vector<float>(30, 0.5f)); // only the first 21 values
    const std::string out = testing::internal::GetCapturedStdout();
    // One value here and twenty from the loop make the 21 that are printed.
    std::string floats = "[0.5";
    for (int i = 1; i < 21; i++) {
        floats += ",0.5";
    }
    EXPECT_EQ(out, "[a,bc]\n[]\n[3,-1,7]\n" + floats + "]\n");
}

TEST(ContextReuse, FastForwardCountsTheCommonPrefix) {
    struct Case {
        const char * what;
        tokens old, fresh;
        bool full_subset;
        int32_t n_past;
        tokens left;
    };
    // When the prompt repeats what is held, its last token is left over for evaluation; a prompt
    // of one token is the exception. With full_subset the reuse is all or nothing: the held list
    // must be a prefix of the prompt in full, or n_past stays 0.
    const std::vector<Case> cases = {
        {"continuation", {1, 5, 6, 7}, {1, 5, 6, 7, 8}, false, 4, {8}},
        {"same prompt: last token again", {1, 5, 6, 7}, {1, 5, 6, 7}, false, 3, {7}},
        {"one new token can be all reused", {1, 5}, {1}, false, 1, {}},
        {"divergence", {1, 5, 6, 7}, {1, 5, 9, 7, 8}, false, 2, {9, 7, 8}},
        {"nothing held", {}, {1, 5}, false, 0, {1, 5}},
        {"full subset reused", {1, 5, 6}, {1, 5, 6, 9}, true, 3, {9}},
        {"full subset broken", {1, 5, 6}, {1, 5, 7, 9}, true, 0, {1, 5, 7, 9}},
        {"full subset longer than the prompt", {1, 5, 6, 7}, {1, 5, 6}, true, 0, {1, 5, 6}},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        // smart starts with a dummy token so that the check at the end proves the call clears a
        // stale buffer when smart context is off.
        tokens old = c.old, prompt = c.fresh, smart = {42};
        tokens window = {0, 0, 0, 0, 0, 0};
        int32_t n_past = 0;
        ContextFastForward(old, prompt, n_past, window, 64, smart, false, c.full_subset);
        EXPECT_EQ(n_past, c.n_past);
        EXPECT_EQ(prompt, c.left);
        ASSERT_EQ(window.size(), 6u); // the window keeps its length and ends with the reused tokens
        for (int32_t i = 0; i < n_past; i++) {
            // With n_past 4 the reused tokens sit in slots 2 to 5 of the six. No case reuses more
            // than four, so the index stays in range.
            EXPECT_EQ(window[6 - (size_t) n_past + (size_t) i], c.old[(size_t) i]);
        }
        EXPECT_TRUE(smart.empty());
    }
}

TEST(ContextReuse, SmartContextBuffersAndLaterReusesTheSecondHalf) {
    const int32_t nctx = 200;
    // A full context (0.8 * nctx held) and a new prompt of 0.6 * nctx that
    // diverges early: the buffer takes the second half of the prompt.
    tokens old = cat({1}, range(1000, 179));
    tokens prompt = cat({1}, range(5000, 149));
    tokens window(16, 0), smart;
    int32_t n_past = 0;
    testing::internal::CaptureStdout();
    ContextFastForward(old, prompt, n_past, window, nctx, smart, true, false);
    // After the shared BOS 149 tokens remain. Half of that, rounded down, is the allowance of 74,
    // and the buffer takes the other 75, from 5074 on.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n[New Smart Context Triggered! Buffered Token Allowance: 74]");
    EXPECT_EQ(n_past, 1);
    EXPECT_EQ(smart, range(5074, 75));
    EXPECT_EQ(prompt, smart);

    // The context now holds BOS and the buffer; a later prompt that carries the
    // buffered text on (with older text in front) starts where it is found.
    tokens held = cat({1}, smart);
    // The buffer stands behind BOS and 73 older tokens here, which is the allowance reported
    // below. Those 73 are skipped without being evaluated, and n_past counts what the context
    // holds: BOS plus 75.
    tokens later = cat(cat({1}, range(5000, 73)), cat(smart, range(9000, 60)));
    n_past = 0;
    testing::internal::CaptureStdout();
    ContextFastForward(held, later, n_past, window, nctx, smart, true, false);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n[Reusing Smart Context: 73 allowance remaining]");
    EXPECT_EQ(n_past, 76);
    EXPECT_EQ(later, range(9000, 60));
    EXPECT_EQ(smart, range(5074, 75));
}

TEST(ContextShift, PlanErasesTheRunThatVanished) {
    const int32_t nctx = 512; // shifting needs nctx / 20 + 200 = 225 new tokens past the agreement
    const tokens kept = range(2000, 300);
    const tokens old = cat(cat({1}, range(1000, 50)), kept);
    const tokens fresh = cat(cat({1}, kept), range(3000, 20));

    // Only BOS agrees, so trimstart is 1. The kept run starts at position 51 of the old list,
    // after BOS and the 50 vanished tokens, so positions 1 to 50 are the ones to erase. The 320
    // new tokens pass the minimum of 225.
    const purge_plan plan = PlanPurgeMissingTokens(old, fresh, 16, nctx);
    EXPECT_EQ(plan.trimstart, 1);
    EXPECT_EQ(plan.idx, 51);

    struct Case {
        const char * what;
        tokens old, fresh;
    };
    // Each case fails one condition, and idx 0 means no shift. The first has 220 new tokens, short
    // of 225. The last has enough, but 77 stands between BOS and the kept run, so erasing old
    // tokens alone could not line the two lists up.
    const std::vector<Case> none = {
        {"too few new tokens past the agreement", old, cat(cat({1}, range(2000, 200)), range(3000, 20))},
        {"prompt continues the old one", old, cat(old, range(3000, 10))},
        {"short lists", {1, 2, 3}, {1, 2, 3, 4}},
        {"run not at the start of the new tail", old, cat(cat({1, 77}, kept), range(3000, 20))},
    };
    for (const Case & c : none) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(PlanPurgeMissingTokens(c.old, c.fresh, 16, nctx).idx, 0);
    }
}
