// Whole requests through the exported functions on the real test model:
// greedy text, seeded repeatability, stops and their reasons, abort from a
// polling thread, context reuse and shifting, banned tokens, grammars, the
// empty budget and a failed evaluation.

#include "adapter-state.h"
#include "llama-context.h"
#include "request-fixtures.h"
#include "shared-files.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string stories = qv_stories_path();

struct Load {
    load_model_inputs in;
    Load(int32_t ctx = 256) : in(qv_load_request(stories.c_str(), ctx, 1)) {}
    bool run() { return qv_load_quietly(in); }
};

generation_inputs greedy(const char * prompt, int32_t budget, int32_t ctx = 256) {
    return qv_greedy_request(prompt, budget, ctx);
}

using Result = qv_request_result;

Result run(const generation_inputs & g) {
    return qv_run_request(g);
}

int32_t tokens_decoded() {
    return llama_ctx->n_p_eval + llama_ctx->n_eval;
}

// Forgets what the context holds, so that the next request starts fresh.
void forget_context() {
    current_context_tokens.clear();
    evaluated_context_len = 0;
}

const std::string greedy_start = ", there was a little girl named Lily";

} // namespace

TEST(Generate, GreedyTextRepeatsAndStatisticsAreStored) {
    ASSERT_TRUE(Load().run());
    const Result r = run(greedy("Once upon a time", 24));
    ASSERT_EQ(r.status, 1);
    EXPECT_EQ(r.text.rfind(greedy_start, 0), 0u) << r.text;
    EXPECT_TRUE(has_finished());
    EXPECT_EQ(get_last_stop_reason(), 0);
    EXPECT_EQ(get_last_token_count(), 24);
    EXPECT_EQ(get_last_seed(), 42);
    EXPECT_EQ(get_total_gens(), 1);
    EXPECT_EQ(std::string(get_pending_output()), r.text);
    EXPECT_EQ(r.out.find("Processing Prompt"), std::string::npos); // quiet
    EXPECT_NE(r.out.find("\nContextLimit: 29/256, Processing:"), std::string::npos) << r.out;

    // Sampled with a seed: the same request gives the same text, even though
    // the second one reuses what the first left in the context.
    generation_inputs sampled = greedy("Once upon a time", 24);
    sampled.temperature = 0.9f;
    sampled.top_k = 40;
    sampled.top_p = 0.9f;
    sampled.rep_pen = 1.1f;
    sampled.seed = 1234;
    const Result a = run(sampled);
    const Result b = run(sampled);
    ASSERT_EQ(a.status, 1);
    EXPECT_EQ(a.text, b.text);
    EXPECT_EQ(get_last_seed(), 1234);

    sampled.seed = -1;
    run(sampled);
    EXPECT_GE(get_last_seed(), 0);
    EXPECT_LT(get_last_seed(), 1000000);
}

TEST(Generate, StopsAndTheirReasons) {
    ASSERT_TRUE(Load().run());

    generation_inputs g = greedy("Once upon a time", 40);
    g.stop_sequences[1] = "girl";
    g.stream_tokens = true;
    Result r = run(g);
    ASSERT_EQ(r.status, 1);
    EXPECT_EQ(get_last_stop_reason(), 2);
    const size_t at = r.text.find("girl");
    ASSERT_NE(at, std::string::npos);
    EXPECT_LE(r.text.size() - (at + 4), 4u); // ends in the token that completed it
    EXPECT_LT(get_last_token_count(), 40);
    std::string joined;
    for (int32_t i = 0; i < get_stream_count(); i++) {
        joined += new_token(i);
    }
    EXPECT_EQ(joined, r.text);
    EXPECT_EQ(get_stream_count(), get_last_token_count());

    // End of sequence forced by a bias: reason 1, and the token counts.
    g = greedy("Once upon a time", 40);
    g.logit_biases[0] = {2, 100.0f};
    r = run(g);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(get_last_stop_reason(), 1);
    EXPECT_EQ(get_last_token_count(), 1);

    // Not allowed: the end-of-sequence token is banned and the budget runs out.
    g.allow_eos_token = false;
    r = run(g);
    EXPECT_EQ(get_last_stop_reason(), 0);
    EXPECT_EQ(get_last_token_count(), 40);

    // A budget of 0: status 1, nothing generated, one statistics line.
    r = run(greedy("Once upon a time", 0));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.text, "");
    EXPECT_EQ(get_last_token_count(), 0);
    EXPECT_EQ(get_last_stop_reason(), 0);
    EXPECT_NE(r.out.find("(0.00T/s)"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("ContextLimit"), r.out.rfind("ContextLimit"));
}

TEST(Generate, AbortFromThePollingThread) {
    ASSERT_TRUE(Load(512).run());
    generation_inputs g = greedy("Once upon a time", 400, 512);
    g.stream_tokens = true;
    std::atomic<bool> aborted{false};
    generation_finished = false; // the poller must not see the state before the request
    std::thread poller([&] {
        while (!has_finished()) {
            if (get_stream_count() >= 3 && !aborted) {
                abort_generate();
                aborted = true;
            }
            std::this_thread::yield();
        }
    });
    const Result r = run(g);
    poller.join();
    ASSERT_TRUE(aborted);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(get_last_stop_reason(), 0);
    EXPECT_GE(get_last_token_count(), 3);
    EXPECT_LT(get_last_token_count(), 400);
    EXPECT_EQ(get_stream_count(), get_last_token_count());
}

TEST(Generate, ExtendingRequestReusesTheContext) {
    ASSERT_TRUE(Load().run());
    const Result first = run(greedy("Once upon a time", 12));
    ASSERT_EQ(first.status, 1);
    const std::string longer = "Once upon a time" + first.text + " She";

    const int32_t before = tokens_decoded();
    const Result reused = run(greedy(longer.c_str(), 12));
    const int32_t reused_cost = tokens_decoded() - before;

    forget_context();
    const int32_t before_fresh = tokens_decoded();
    const Result fresh = run(greedy(longer.c_str(), 12));
    const int32_t fresh_cost = tokens_decoded() - before_fresh;

    ASSERT_EQ(reused.status, 1);
    EXPECT_EQ(reused.text, fresh.text);
    // Reuse evaluates the last drawn token of the first request (never
    // evaluated there), the new text and the draws.
    EXPECT_LT(reused_cost, fresh_cost);
    EXPECT_LE(reused_cost, 4 + 12);

    // The same prompt again: everything reused but its last token, which is
    // evaluated to give fresh logits.
    const int32_t before_same = tokens_decoded();
    const Result same = run(greedy(longer.c_str(), 12));
    EXPECT_EQ(same.text, fresh.text);
    EXPECT_EQ(tokens_decoded() - before_same, 1 + 11);
}

TEST(Generate, ContextShiftingKeepsWhatStillFits) {
    Load load(256);
    load.in.use_context_shift = true;
    ASSERT_TRUE(load.run());

    std::string story;
    for (int i = 0; i < 40; i++) {
        story += " Tom saw " + std::to_string(i * 7 + 3) + " birds.";
    }
    ASSERT_GT(token_count(story.c_str()).count, 256); // the first prompt alone is cut already
    const Result first = run(greedy(story.c_str(), 16));
    ASSERT_EQ(first.status, 1);

    // The follow-up no longer fits: its front is cut, and the cache drops the
    // vanished run instead of evaluating everything again.
    std::string more = story + first.text;
    for (int i = 0; i < 4; i++) {
        more += " Sue had " + std::to_string(i + 100) + " cats.";
    }
    const int32_t before = tokens_decoded();
    const Result shifted = run(greedy(more.c_str(), 16));
    const int32_t cost = tokens_decoded() - before;
    ASSERT_EQ(shifted.status, 1);
    EXPECT_NE(shifted.out.find("[Context Shifting: Erased "), std::string::npos) << shifted.out;
    EXPECT_LT(cost, 150);

    forget_context();
    const Result fresh = run(greedy(more.c_str(), 16));
    EXPECT_EQ(fresh.out.find("[Context Shifting"), std::string::npos);
    EXPECT_EQ(shifted.text, fresh.text);
}

TEST(Generate, BannedTextsNeverAppear) {
    Load load;
    load.in.banned_tokens[2] = "e";
    ASSERT_TRUE(load.run());
    const Result r = run(greedy("Once upon a time", 40));
    ASSERT_EQ(r.status, 1);
    EXPECT_FALSE(r.text.empty());
    EXPECT_EQ(r.text.find('e'), std::string::npos) << r.text;
    EXPECT_FALSE(banned_token_ids.empty());
}

TEST(Generate, GrammarRestrictsTheOutput) {
    ASSERT_TRUE(Load().run());
    generation_inputs g = greedy("Once upon a time", 30);
    g.grammar_text = "root ::= [a-z ]+";
    Result r = run(g);
    ASSERT_EQ(r.status, 1);
    ASSERT_FALSE(r.text.empty());
    EXPECT_EQ(r.text.find_first_not_of("abcdefghijklmnopqrstuvwxyz "), std::string::npos) << r.text;

    // A grammar that is finished leaves only the end of sequence.
    g.grammar_text = "root ::= \" there\"";
    g.max_length = 20;
    r = run(g);
    EXPECT_EQ(r.text, " there");
    EXPECT_EQ(get_last_stop_reason(), 1);

    // With end of sequence not allowed, a finished grammar still leaves only
    // that token: it is drawn (and does not stop) until the budget is used.
    g.allow_eos_token = false;
    r = run(g);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.text, " there");
    EXPECT_EQ(get_last_stop_reason(), 0);
    EXPECT_EQ(get_last_token_count(), 20);
}

TEST(Generate, FailedEvaluationGivesStatusZeroAndNoStatistics) {
    ASSERT_TRUE(Load(32).run());
    const Result ok = run(greedy("Once upon a time", 4, 32));
    ASSERT_EQ(ok.status, 1);
    const int32_t gens = get_total_gens();

    // Every cell taken by another sequence: the prompt finds no free cell.
    std::vector<llama_token> filler(32, 1);
    llama_kv_cache_clear(llama_ctx);
    ASSERT_EQ(llama_decode(llama_ctx, llama_batch_get_one(filler.data(), 32, 0, 1)), 0);
    forget_context();
    testing::internal::CaptureStderr();
    const Result r = run(greedy("Once upon a time", 4, 32));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.text, "");
    EXPECT_TRUE(has_finished());
    EXPECT_EQ(get_total_gens(), gens);
    EXPECT_EQ(r.out.find("ContextLimit"), std::string::npos);
    EXPECT_NE(err.find("Failed to predict at "), std::string::npos);

    // A context asked above the loaded one is clamped to it.
    llama_kv_cache_clear(llama_ctx);
    const Result clamped = run(greedy("Once upon a time", 4, 4096));
    EXPECT_EQ(clamped.status, 1);
    EXPECT_NE(clamped.out.find("/32, Processing"), std::string::npos) << clamped.out;
}

TEST(Generate, BudgetPastTheContextEndsAsABudgetStopWhenTheCacheIsFull) {
    ASSERT_TRUE(Load(32).run());
    const Result first = run(greedy("Once upon a time", 4, 32));
    ASSERT_EQ(first.status, 1);

    // A budget beyond the context runs with an empty prompt: 32 drawn tokens
    // fill the cache, one more is drawn from the last logits, and there the
    // request ends with what it has streamed.
    generation_inputs g = greedy("Once upon a time", 100, 32);
    g.stream_tokens = true;
    testing::internal::CaptureStderr();
    const Result r = run(g);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(r.text.empty());
    EXPECT_EQ(r.text, std::string(get_pending_output()));
    EXPECT_EQ(get_last_stop_reason(), 0);
    EXPECT_EQ(get_last_token_count(), 33);
    EXPECT_EQ(err.find("Failed to predict"), std::string::npos) << err;
    EXPECT_NE(err.find("Token budget cut to the context: 33 of 100 tokens generated, the context of 32 is full\n"),
              std::string::npos) << err;
    EXPECT_NE(r.out.find("\nContextLimit: 33/32, Processing:"), std::string::npos) << r.out;
    EXPECT_TRUE(has_finished());
}
