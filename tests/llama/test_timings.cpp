// Context timings: counts floored at 1 in the record, the printed summary,
// a reset that keeps the load time, and the YAML block of raw counters.

#include "llama-context.h"
#include "llama.h"
#include "handles.h"
#include "log-capture.h"
#include "shared-files.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

// Loads the shared stories model and a small context anew for each test, then checks the context's
// timing counters through the record, the printed log and the YAML dump. Tests either write the
// counters straight into the context, which makes the expected figures exact, or run real decodes
// to raise them. A failed assertion in the setup keeps the test body from running without a model
// or context.
class TimingsTest : public ::testing::Test {
protected:
    // Declared before ctx because members are destroyed in reverse order, so the context goes
    // before the model it was created from.
    model_ptr   model;
    context_ptr ctx;

    void SetUp() override {
        const std::string path = qv_stories_path();
        model.reset(llama_load_model_from_file(path.c_str(), llama_model_default_params()));
        ASSERT_TRUE(model);
        llama_context_params cp = llama_context_default_params();
        cp.n_ctx = 64;
        cp.seed  = 1;
        ctx.reset(llama_new_context_with_model(model.get(), cp));
        ASSERT_TRUE(ctx);
    }

    std::string yaml() {
        FILE * f = tmpfile();
        llama_dump_timing_info_yaml(f, ctx.get());
        // After the dump the file position equals the number of bytes written, so it sizes the
        // string; the rewind must come after this.
        std::string text(ftell(f), '\0');
        rewind(f);
        EXPECT_EQ(fread(&text[0], 1, text.size(), f), text.size());
        fclose(f);
        return text;
    }
};

} // namespace

TEST_F(TimingsTest, FreshContextReportsCountsOfOne) {
    // n_sample stays 0 but counts as 1, so 2500 us gives 2.50 ms per token and 1000 / 2.5 = 400
    // tokens per second.
    ctx->t_sample_us = 2500;
    ctx->t_load_us   = 1234560;
    const llama_timings t = llama_get_timings(ctx.get());
    EXPECT_EQ(t.n_sample, 1);
    EXPECT_EQ(t.n_p_eval, 1);
    EXPECT_EQ(t.n_eval, 1);
    EXPECT_DOUBLE_EQ(t.t_sample_ms, 2.5);
    EXPECT_DOUBLE_EQ(t.t_load_ms, 1234.56);
    EXPECT_DOUBLE_EQ(t.t_start_ms, 1e-3 * ctx->t_start_us);
    EXPECT_GE(t.t_end_ms, t.t_start_ms);

    captured_log log;
    llama_print_timings(ctx.get());
    ASSERT_EQ(log.entries.size(), 6u);
    EXPECT_EQ(log.entries[0].text, "\n");
    EXPECT_EQ(log.entries[1].text, "llama_print_timings:        load time =    1234.56 ms\n");
    EXPECT_EQ(log.entries[2].text, "llama_print_timings:      sample time =       2.50 ms /     1 runs   "
                            "(    2.50 ms per token,   400.00 tokens per second)\n");
    // Only the start is compared: the rate that follows would divide by a time of zero.
    EXPECT_EQ(log.entries[3].text.rfind("llama_print_timings: prompt eval time =       0.00 ms /     1 tokens (    0.00 ms per token,", 0), 0u)
        << log.entries[3].text;
    EXPECT_EQ(log.entries[5].text.rfind("llama_print_timings:       total time = ", 0), 0u);
}

TEST_F(TimingsTest, DecodesCountAndResetKeepsTheLoadTime) {
    std::vector<llama_token> prompt = { 1, 403, 407, 261, 378 };
    ASSERT_EQ(llama_decode(ctx.get(), llama_batch_get_one(prompt.data(), 5, 0, 0)), 0);
    // Single-token batches count as n_eval, the five-token prompt as n_p_eval. Positions 5, 6 and
    // 7 continue after the prompt's 0 to 4.
    for (int i = 0; i < 3; i++) {
        llama_token t = 300 + i;
        ASSERT_EQ(llama_decode(ctx.get(), llama_batch_get_one(&t, 1, 5 + i, 0)), 0);
    }
    llama_timings t = llama_get_timings(ctx.get());
    EXPECT_EQ(t.n_p_eval, 5);
    EXPECT_EQ(t.n_eval, 3);
    const double load_ms = t.t_load_ms;
    EXPECT_GT(load_ms, 0.0);

    const int64_t before = ggml_time_us();
    llama_reset_timings(ctx.get());
    EXPECT_GE(ctx->t_start_us, before);
    t = llama_get_timings(ctx.get());
    // The cleared counts read as 1 because of the floor, while the times have none and read 0.
    EXPECT_EQ(t.n_p_eval, 1);
    EXPECT_EQ(t.n_eval, 1);
    EXPECT_EQ(t.n_sample, 1);
    EXPECT_EQ(t.t_eval_ms, 0.0);
    EXPECT_EQ(t.t_p_eval_ms, 0.0);
    EXPECT_EQ(t.t_sample_ms, 0.0);
    EXPECT_EQ(t.t_load_ms, load_ms);
}

TEST_F(TimingsTest, YamlBlockHoldsTheRawCounters) {
    // 3000 us over 3 tokens is 1.00 ms each, and 500 us over 10 is 0.05 ms.
    ctx->t_eval_us   = 3000;
    ctx->n_eval      = 3;
    ctx->t_p_eval_us = 500;
    ctx->n_p_eval    = 10;
    ctx->t_load_us   = 42;
    // n_sample and t_sample_us stay 0: the record shows it, it does not fail.
    const std::string want =
        "\n###########\n# Timings #\n###########\n\n"
        "mst_eval: 1.00  # ms / token during generation\n"
        "mst_p_eval: 0.05  # ms / token during prompt processing\n";
    const std::string got = yaml();
    EXPECT_EQ(got.substr(0, want.size()), want);
    // The trailing "  #" pins the end of a number, so 3 cannot match 30. The rates are 3 / 0.003 s
    // = 1000 and 10 / 0.0005 s = 20000; zero over zero gives the nan entries.
    const char * in_order[] = {
        "mst_sample: ", "nan", "n_eval: 3  #", "n_p_eval: 10  #", "n_sample: 0  #", "t_eval_us: 3000  #",
        "t_load_us: 42  # total microseconds spent loading the model\n", "t_p_eval_us: 500  #", "t_sample_us: 0  #",
        "ts_eval: 1000.00  # tokens / second during generation\n", "ts_p_eval: 20000.00  #", "ts_sample: ", "nan",
    };
    size_t at = want.size();
    for (const char * piece : in_order) {
        const size_t found = got.find(piece, at);
        ASSERT_NE(found, std::string::npos) << piece << " after " << at << " in:\n" << got;
        // Moving past each match enforces the order and makes the second "nan" a separate one
        // after "ts_sample: ".
        at = found + strlen(piece);
    }
}
