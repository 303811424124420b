// The LLaMA v2 timing report and system-information line, byte for byte.

#include "v2-fixtures.h"
#include "llama_v2-context.h"

#include <string>

namespace {

// The report goes to standard error, so that is the stream collected.
std::string print_timings(llama_v2_context * ctx) {
    testing::internal::CaptureStderr();
    llama_v2_print_timings(ctx);
    return testing::internal::GetCapturedStderr();
}

TEST(LlamaV2Timings, CountersPrintAsFiveLinesAfterAnEmptyOne) {
    llama_v2_context_params p = v2_params();
    // Loading just the vocabulary is enough, since the counters are set by hand and nothing is
    // evaluated.
    p.vocab_only              = true;
    v2_load l(v2_write(v2_model(QV_GGJT_V3)), p);
    ASSERT_NE(l.ctx, nullptr);
    llama_v2_context * ctx = l.ctx;

    // Times are in microseconds and print as milliseconds: 12340 gives 12.34. The per-token
    // figures divide by the counts: 3000 / 4 gives 0.75 ms, 20000 / 10 gives 2.00 and 7500 / 5
    // gives 1.50.
    ctx->t_load_us   = 12340;
    ctx->t_sample_us = 3000;
    ctx->n_sample    = 4;
    ctx->t_p_eval_us = 20000;
    ctx->n_p_eval    = 10;
    ctx->t_eval_us   = 7500;
    ctx->n_eval      = 5;
    ctx->t_start_us  = ggml_v2_time_us() - 1000000000; // a span far beyond the call's own time
    const std::string out = print_timings(ctx);
    // Stops at the decimal point of the total, because the digits after it depend on how long the
    // call took. The whole part holds while less than a millisecond passes after the start time is
    // set.
    const std::string head =
        "\n"
        "llama_v2_print_timings:        load time =    12.34 ms\n"
        "llama_v2_print_timings:      sample time =     3.00 ms /     4 runs   (    0.75 ms per token)\n"
        "llama_v2_print_timings: prompt eval time =    20.00 ms /    10 tokens (    2.00 ms per token)\n"
        "llama_v2_print_timings:        eval time =     7.50 ms /     5 runs   (    1.50 ms per token)\n"
        "llama_v2_print_timings:       total time = 1000000.";
    EXPECT_EQ(out.substr(0, head.size()), head) << out;

    // after a reset the counts print as 1 and the load time stays
    llama_v2_reset_timings(ctx);
    EXPECT_EQ(ctx->t_load_us, 12340);
    const std::string reset = print_timings(ctx);
    // A count of 1 in place of 0 keeps the per-token division defined, giving 0.00. The total is
    // left open because it depends on the clock.
    const std::string expected_reset =
        "\n"
        "llama_v2_print_timings:        load time =    12.34 ms\n"
        "llama_v2_print_timings:      sample time =     0.00 ms /     1 runs   (    0.00 ms per token)\n"
        "llama_v2_print_timings: prompt eval time =     0.00 ms /     1 tokens (    0.00 ms per token)\n"
        "llama_v2_print_timings:        eval time =     0.00 ms /     1 runs   (    0.00 ms per token)\n"
        "llama_v2_print_timings:       total time = ";
    EXPECT_EQ(reset.substr(0, expected_reset.size()), expected_reset) << reset;
}

TEST(LlamaV2Timings, SystemInfoNamesTheBuildFeatures) {
    // The expected flags are those of one build configuration, with AVX2, FMA, F16C and BLAS on; a
    // build with other features needs another string. The trailing space counts too.
    EXPECT_STREQ(llama_v2_print_system_info(),
                 "AVX = 1 | AVX2 = 1 | AVX512 = 0 | AVX512_VBMI = 0 | AVX512_VNNI = 0 | FMA = 1 | NEON = 0 | "
                 "ARM_FMA = 0 | F16C = 1 | FP16_VA = 0 | WASM_SIMD = 0 | BLAS = 1 | SSE3 = 1 | VSX = 0 | ");
}

} // namespace
