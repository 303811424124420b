// Timings of a context, the system text and the small build and clock API.

#include "llama_v3-context.h"
#include "v3-fixtures.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// The log object lives until the return value is ready, so it takes in what the load prints and
// then gives the default writer back. The caller owns the context and frees it with llama_v3_free.
llama_v3_context * tiny_context() {
    v3_log quiet;
    return llama_v3_init_from_file(v3_write(qv_ggml_llama_model(qv_ggml_model_config())).c_str(), v3_params(64));
}

} // namespace

TEST(LlamaV3Timings, CountersFollowTheEvaluationsAndTheReset) {
    llama_v3_context * ctx = tiny_context();
    ASSERT_TRUE(ctx);

    // fresh: the counts are 0 and reported as 1
    llama_v3_timings t = llama_v3_get_timings(ctx);
    EXPECT_EQ(t.n_sample, 1);
    EXPECT_EQ(t.n_p_eval, 1);
    EXPECT_EQ(t.n_eval, 1);
    EXPECT_EQ(t.t_sample_ms, 0.0);
    EXPECT_EQ(t.t_eval_ms, 0.0);
    EXPECT_EQ(t.t_p_eval_ms, 0.0);
    EXPECT_DOUBLE_EQ(t.t_start_ms, ctx->t_start_us * 1e-3);

    // The ten-token call counts as prompt tokens and each one-token call as a run. The past count
    // goes on from 10 to 12, so the 13 positions fit in the context of 64.
    const std::vector<llama_v3_token> prompt(10, 40);
    ASSERT_EQ(llama_v3_eval(ctx, prompt.data(), 10, 0, 1), 0);
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(llama_v3_eval(ctx, prompt.data(), 1, 10 + i, 1), 0);
    }
    t = llama_v3_get_timings(ctx);
    EXPECT_EQ(t.n_p_eval, 10);
    EXPECT_EQ(t.n_eval, 3);
    EXPECT_DOUBLE_EQ(t.t_eval_ms, ctx->t_eval_us * 1e-3);
    EXPECT_DOUBLE_EQ(t.t_p_eval_ms, ctx->t_p_eval_us * 1e-3);
    EXPECT_GT(t.t_eval_ms + t.t_p_eval_ms, 0.0);
    EXPECT_GE(t.t_end_ms, t.t_start_ms);
    // Kept because the reset must clear the evaluation times but leave the load time as it was.
    const double load_ms = t.t_load_ms;

    {
        v3_log log;
        llama_v3_print_timings(ctx);
        ASSERT_EQ(log.entries.size(), 6u);
        for (const auto & e : log.entries) {
            EXPECT_EQ(e.level, LLAMA_V3_LOG_LEVEL_INFO);
        }
        EXPECT_EQ(log.entries[0].text, "\n");
        char load_line[128];
        snprintf(load_line, sizeof(load_line), "llama_v3_print_timings:        load time = %8.2f ms\n", load_ms);
        EXPECT_EQ(log.entries[1].text, load_line);
        // A missing line comes back as "", in which the search finds nothing, so this fails for an
        // absent line as well as for a wrong count.
        EXPECT_NE(log.line("llama_v3_print_timings:        eval time = ").find(" /     3 runs   ("), std::string::npos);
        EXPECT_NE(log.line("llama_v3_print_timings: prompt eval time = ").find(" /    10 tokens ("), std::string::npos);
        EXPECT_NE(log.line("llama_v3_print_timings:      sample time =     0.00 ms /     1 runs   ("), "");
        EXPECT_EQ(log.entries[5].text.rfind("llama_v3_print_timings:       total time = ", 0), 0u);
    }

    llama_v3_reset_timings(ctx);
    t = llama_v3_get_timings(ctx);
    EXPECT_EQ(t.n_eval, 1);
    EXPECT_EQ(t.n_p_eval, 1);
    EXPECT_EQ(t.t_eval_ms, 0.0);
    EXPECT_EQ(t.t_p_eval_ms, 0.0);
    EXPECT_EQ(t.t_load_ms, load_ms);
    llama_v3_free(ctx);
}

TEST(LlamaV3Timings, SystemTextAndBuildAnswers) {
    const std::string info = llama_v3_print_system_info();
    EXPECT_EQ(info.rfind("AVX = 1 | AVX2 = 1 | AVX512 = 0 | AVX512_VBMI = 0 | AVX512_VNNI = 0 | FMA = 1 | ", 0), 0u)
        << info;
    // The BLAS flag depends on how ggml was built, so it is asked for and not written out as the
    // others are.
    const std::string tail = "BLAS = " + std::to_string(ggml_cpu_has_blas()) + " | SSE3 = 1 | VSX = 0 | ";
    // A text shorter than the tail would make the start of the substr below wrap around, so the
    // test stops here first.
    ASSERT_GE(info.size(), tail.size());
    EXPECT_EQ(info.substr(info.size() - tail.size()), tail);
    EXPECT_NE(info.find("| F16C = 1 | FP16_VA = 0 | WASM_SIMD = 0 | "), std::string::npos);
    EXPECT_STREQ(llama_v3_print_system_info(), info.c_str()); // rebuilt, not appended

    EXPECT_EQ(llama_v3_max_devices(), 16);
    EXPECT_TRUE(llama_v3_mmap_supported());
    EXPECT_TRUE(llama_v3_mlock_supported());

    llama_v3_backend_init(false);
    const int64_t t0 = llama_v3_time_us();
    EXPECT_GT(t0, 0);
    // Two calls can fall in the same microsecond, so equal times are allowed.
    EXPECT_GE(llama_v3_time_us(), t0);
    llama_v3_backend_free();
}
