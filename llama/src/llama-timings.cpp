// Timing summary of a context: the counters that loading, decoding and
// sampling accumulate, read back, logged, reset or dumped as YAML.

#include "llama-context.h"
#include "llama-impl.h"

#include <cinttypes>
#include <cstdio>

// Takes a snapshot without changing the context. The stored microsecond counters are scaled by
// 1e-3 to double milliseconds, so 2500 us becomes 2.5 ms. The end time is the clock at the moment
// of the call, so two calls in a row can differ in it while the other fields stay the same.
struct llama_timings llama_get_timings(struct llama_context * ctx) {
    struct llama_timings result;
    result.t_start_ms  = 1e-3 * ctx->t_start_us;
    result.t_end_ms    = 1.00 * ggml_time_ms();
    result.t_load_ms   = 1e-3 * ctx->t_load_us;
    result.t_sample_ms = 1e-3 * ctx->t_sample_us;
    result.t_p_eval_ms = 1e-3 * ctx->t_p_eval_us;
    result.t_eval_ms   = 1e-3 * ctx->t_eval_us;

    // Floored at 1 so that the per-token figures never divide by zero.
    result.n_sample = ctx->n_sample > 1 ? ctx->n_sample : 1;
    result.n_p_eval = ctx->n_p_eval > 1 ? ctx->n_p_eval : 1;
    result.n_eval   = ctx->n_eval > 1 ? ctx->n_eval : 1;
    return result;
}

// Works from one snapshot, so all the lines describe the same moment. Counts come from there
// already floored, so a context that has sampled nothing is logged with 1 run.
void llama_print_timings(struct llama_context * ctx) {
    const struct llama_timings t = llama_get_timings(ctx);

    LLAMA_LOG_INFO("\n");
    LLAMA_LOG_INFO("%s:        load time = %10.2f ms\n", __func__, t.t_load_ms);
    // With 50 ms over 100 runs this prints 50 / 100 = 0.50 ms per token and 1e3 / 50 * 100 =
    // 2000.00 tokens per second.
    LLAMA_LOG_INFO("%s:      sample time = %10.2f ms / %5d runs   (%8.2f ms per token, %8.2f tokens per second)\n",
                   __func__, t.t_sample_ms, t.n_sample, t.t_sample_ms / t.n_sample, 1e3 / t.t_sample_ms * t.n_sample);
    LLAMA_LOG_INFO("%s: prompt eval time = %10.2f ms / %5d tokens (%8.2f ms per token, %8.2f tokens per second)\n",
                   __func__, t.t_p_eval_ms, t.n_p_eval, t.t_p_eval_ms / t.n_p_eval, 1e3 / t.t_p_eval_ms * t.n_p_eval);
    LLAMA_LOG_INFO("%s:        eval time = %10.2f ms / %5d runs   (%8.2f ms per token, %8.2f tokens per second)\n",
                   __func__, t.t_eval_ms, t.n_eval, t.t_eval_ms / t.n_eval, 1e3 / t.t_eval_ms * t.n_eval);
    // Wall time since t_start_us, so idle time between calls counts too and the total can exceed
    // the sum of the lines above.
    LLAMA_LOG_INFO("%s:       total time = %10.2f ms\n", __func__, (t.t_end_ms - t.t_start_ms));
}

// Restarts the wall clock and clears each time together with its count, since the averages divide
// one by the other. t_load_us keeps its value, so the load time is still reported afterwards and
// may be larger than the new total.
void llama_reset_timings(struct llama_context * ctx) {
    ctx->t_start_us = ggml_time_us();

    ctx->t_sample_us = 0;
    ctx->t_p_eval_us = 0;
    ctx->t_eval_us   = 0;
    ctx->n_sample    = 0;
    ctx->n_p_eval    = 0;
    ctx->n_eval      = 0;
}

// Reads the context directly instead of going through llama_get_timings. The banner and the unit
// notes start with #, which YAML treats as comments, so a parser sees only the key and value
// pairs.
void llama_dump_timing_info_yaml(FILE * stream, const struct llama_context * ctx) {
    fprintf(stream, "\n");
    fprintf(stream, "###########\n");
    fprintf(stream, "# Timings #\n");
    fprintf(stream, "###########\n");
    fprintf(stream, "\n");

    // Raw counters on purpose: a zero count shows as inf or nan in the record.
    fprintf(stream, "mst_eval: %.2f  # ms / token during generation\n", 1.0e-3 * ctx->t_eval_us / ctx->n_eval);
    fprintf(stream, "mst_p_eval: %.2f  # ms / token during prompt processing\n", 1.0e-3 * ctx->t_p_eval_us / ctx->n_p_eval);
    fprintf(stream, "mst_sample: %.2f  # ms / token during sampling\n", 1.0e-3 * ctx->t_sample_us / ctx->n_sample);
    fprintf(stream, "n_eval: %d  # number of tokens generated (excluding the first one)\n", ctx->n_eval);
    fprintf(stream, "n_p_eval: %d  # number of tokens processed in batches at the beginning\n", ctx->n_p_eval);
    fprintf(stream, "n_sample: %d  # number of sampled tokens\n", ctx->n_sample);
    // PRId64 supplies the right length modifier for a 64-bit integer on each platform.
    fprintf(stream, "t_eval_us: %" PRId64 "  # total microseconds spent generating tokens\n", ctx->t_eval_us);
    fprintf(stream, "t_load_us: %" PRId64 "  # total microseconds spent loading the model\n", ctx->t_load_us);
    fprintf(stream, "t_p_eval_us: %" PRId64 "  # total microseconds spent prompt processing\n", ctx->t_p_eval_us);
    fprintf(stream, "t_sample_us: %" PRId64 "  # total microseconds spent sampling\n", ctx->t_sample_us);
    // The double factor comes first, so the integer counters are divided in floating point: 200
    // tokens in 4000000 us give 50.00 here and 20.00 for mst_eval.
    fprintf(stream, "ts_eval: %.2f  # tokens / second during generation\n", 1.0e6 * ctx->n_eval / ctx->t_eval_us);
    fprintf(stream, "ts_p_eval: %.2f  # tokens / second during prompt processing\n", 1.0e6 * ctx->n_p_eval / ctx->t_p_eval_us);
    fprintf(stream, "ts_sample: %.2f  # tokens / second during sampling\n", 1.0e6 * ctx->n_sample / ctx->t_sample_us);
}
