// Timings, system information and the small build and clock API of the
// LLaMA v3 runtime.

#include "llama_v3-context.h"
#include "llama_v3-impl.h"

#include "llama-features-impl.h"

#include "ggml.h"

#include <string>

// Turns the microsecond counters kept in a context into a timing report, and answers the runtime's
// small questions about CPU features, limits and the clock. llama_v3_get_timings takes the
// snapshot that llama_v3_print_timings logs, while llama_v3_reset_timings zeroes the phase
// counters and moves the start point. All times come from the ggml clock, which
// llama_v3_backend_init sets up, so that call belongs ahead of the others.
struct llama_v3_timings llama_v3_get_timings(struct llama_v3_context * ctx) {
    // Filled by position, so the order must match the struct's fields. Counters are scaled from
    // microseconds, 2500 becoming 2.5 ms, while the end time is already in milliseconds. A count
    // of 0 is reported as 1 so that per-token averages can divide by it.
    struct llama_v3_timings result = {
        /*.t_start_ms  =*/ 1e-3 * ctx->t_start_us,
        /*.t_end_ms    =*/ 1.00 * ggml_time_ms(),
        /*.t_load_ms   =*/ 1e-3 * ctx->t_load_us,
        /*.t_sample_ms =*/ 1e-3 * ctx->t_sample_us,
        /*.t_p_eval_ms =*/ 1e-3 * ctx->t_p_eval_us,
        /*.t_eval_ms   =*/ 1e-3 * ctx->t_eval_us,

        /*.n_sample =*/ ctx->n_sample > 0 ? ctx->n_sample : 1,
        /*.n_p_eval =*/ ctx->n_p_eval > 0 ? ctx->n_p_eval : 1,
        /*.n_eval   =*/ ctx->n_eval > 0 ? ctx->n_eval : 1,
    };
    return result;
}

void llama_v3_print_timings(struct llama_v3_context * ctx) {
    static const char * const fn = "llama_v3_print_timings";
    const llama_v3_timings timings = llama_v3_get_timings(ctx);

    LLAMA_V3_LOG_INFO("\n");
    LLAMA_V3_LOG_INFO("%s:        load time = %8.2f ms\n", fn, timings.t_load_ms);
    // With 50 ms over 20 runs this prints 2.50 ms per token and 1000 / 50 * 20 = 400 tokens per
    // second.
    LLAMA_V3_LOG_INFO("%s:      sample time = %8.2f ms / %5d runs   (%8.2f ms per token, %8.2f tokens per second)\n",
                      fn, timings.t_sample_ms, timings.n_sample, timings.t_sample_ms / timings.n_sample,
                      1e3 / timings.t_sample_ms * timings.n_sample);
    LLAMA_V3_LOG_INFO("%s: prompt eval time = %8.2f ms / %5d tokens (%8.2f ms per token, %8.2f tokens per second)\n",
                      fn, timings.t_p_eval_ms, timings.n_p_eval, timings.t_p_eval_ms / timings.n_p_eval,
                      1e3 / timings.t_p_eval_ms * timings.n_p_eval);
    LLAMA_V3_LOG_INFO("%s:        eval time = %8.2f ms / %5d runs   (%8.2f ms per token, %8.2f tokens per second)\n",
                      fn, timings.t_eval_ms, timings.n_eval, timings.t_eval_ms / timings.n_eval,
                      1e3 / timings.t_eval_ms * timings.n_eval);
    // Wall time since the start point, idle time included, so it can exceed the sum of the phases
    // above.
    LLAMA_V3_LOG_INFO("%s:       total time = %8.2f ms\n", fn, (timings.t_end_ms - timings.t_start_ms));
}

void llama_v3_reset_timings(struct llama_v3_context * ctx) {
    // The load time is left alone, so it still shows in reports made after a reset.
    ctx->t_start_us = ggml_time_us();
    ctx->t_sample_us = ctx->n_sample = 0;
    ctx->t_eval_us = ctx->n_eval = 0;
    ctx->t_p_eval_us = ctx->n_p_eval = 0;
}

const char * llama_v3_print_system_info(void) {
    // Static, so the storage handed to llama_feature_line outlives this call; later calls reuse
    // the same string.
    static std::string s;

    static const llama_cpu_feature features[] = {
        { "AVX = ", ggml_cpu_has_avx },
        { "AVX2 = ", ggml_cpu_has_avx2 },
        { "AVX512 = ", ggml_cpu_has_avx512 },
        { "AVX512_VBMI = ", ggml_cpu_has_avx512_vbmi },
        { "AVX512_VNNI = ", ggml_cpu_has_avx512_vnni },
        { "FMA = ", ggml_cpu_has_fma },
        { "NEON = ", ggml_cpu_has_neon },
        { "ARM_FMA = ", ggml_cpu_has_arm_fma },
        { "F16C = ", ggml_cpu_has_f16c },
        { "FP16_VA = ", ggml_cpu_has_fp16_va },
        { "WASM_SIMD = ", ggml_cpu_has_wasm_simd },
        { "BLAS = ", ggml_cpu_has_blas },
        { "SSE3 = ", ggml_cpu_has_sse3 },
        { "VSX = ", ggml_cpu_has_vsx },
    };

    return llama_feature_line(s, features);
}

int llama_v3_max_devices(void) {
    return 16;
}

bool llama_v3_mmap_supported(void) {
    return true;
}

bool llama_v3_mlock_supported(void) {
    return true;
}

void llama_v3_backend_init(bool numa) {
    ggml_time_init();

    // the library's one-time start-up runs with its first context
    {
        // A context of size zero is enough, since it is made only for the side effects of
        // ggml_init and freed at once.
        struct ggml_init_params params = { 0, NULL, false };
        struct ggml_context *   ctx    = ggml_init(params);
        if (ctx) {
            ggml_free(ctx);
        }
    }

    if (numa) {
        ggml_numa_init();
    }
}

void llama_v3_backend_free(void) {
}

int64_t llama_v3_time_us(void) {
    return ggml_time_us();
}
