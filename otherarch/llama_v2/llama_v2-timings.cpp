// Timings and system information of the LLaMA v2 runtime.

#include "llama_v2-context.h"
#include "llama_v2-impl.h"

#include "llama-features-impl.h"

#include <algorithm>
#include <cstdio>
#include <string>

// Reports where a context's time went, restarts that accounting, and describes the CPU features in
// one line of text. The report only reads the microsecond totals and run counts held in the
// context, so it can be repeated; the reset zeroes the sample, eval and prompt eval pairs and
// moves the start that the total is measured from. Both return at once on a null context, and the
// feature line needs none.
void llama_v2_print_timings(struct llama_v2_context * ctx) {
    static const char * const fn = "llama_v2_print_timings";
    if (ctx == NULL) {
        return;
    }
    // Read before any output, so the total leaves out the time spent printing.
    const int64_t t_end_us = ggml_v2_time_us();

    // a count of 0 prints as 1 and divides by 1
    const int32_t n_sample = std::max(1, ctx->n_sample);
    const int32_t n_eval   = std::max(1, ctx->n_eval);
    const int32_t n_p_eval = std::max(1, ctx->n_p_eval);

    fprintf(stderr, "\n");
    fprintf(stderr, "%s:        load time = %8.2f ms\n", fn, ctx->t_load_us / 1000.0);
    // Totals are in microseconds: 5000 us over 4 runs prints 5.00 ms and 1.25 ms per token.
    fprintf(stderr, "%s:      sample time = %8.2f ms / %5d runs   (%8.2f ms per token)\n", fn,
            1e-3 * ctx->t_sample_us, n_sample, 1e-3 * ctx->t_sample_us / n_sample);
    fprintf(stderr, "%s: prompt eval time = %8.2f ms / %5d tokens (%8.2f ms per token)\n", fn,
            1e-3 * ctx->t_p_eval_us, n_p_eval, 1e-3 * ctx->t_p_eval_us / n_p_eval);
    fprintf(stderr, "%s:        eval time = %8.2f ms / %5d runs   (%8.2f ms per token)\n", fn,
            1e-3 * ctx->t_eval_us, n_eval, 1e-3 * ctx->t_eval_us / n_eval);
    fprintf(stderr, "%s:       total time = %8.2f ms\n", fn, (t_end_us - ctx->t_start_us) / 1000.0);
}

void llama_v2_reset_timings(struct llama_v2_context * ctx) {
    if (ctx == NULL) {
        return;
    }
    // The load time is not cleared, so after a reset it can exceed the printed total.
    ctx->t_start_us = ggml_v2_time_us();

    ctx->t_sample_us = ctx->n_sample = 0;
    ctx->t_eval_us = ctx->n_eval = 0;
    ctx->t_p_eval_us = ctx->n_p_eval = 0;
}

const char * llama_v2_print_system_info(void) {
    // Static, so the string outlives the call, as a returned pointer into its text requires.
    static std::string s;

    // Holds the query functions themselves; building the table calls none of them.
    static const llama_cpu_feature features[] = {
        { "AVX = ", ggml_v2_cpu_has_avx },
        { "AVX2 = ", ggml_v2_cpu_has_avx2 },
        { "AVX512 = ", ggml_v2_cpu_has_avx512 },
        { "AVX512_VBMI = ", ggml_v2_cpu_has_avx512_vbmi },
        { "AVX512_VNNI = ", ggml_v2_cpu_has_avx512_vnni },
        { "FMA = ", ggml_v2_cpu_has_fma },
        { "NEON = ", ggml_v2_cpu_has_neon },
        { "ARM_FMA = ", ggml_v2_cpu_has_arm_fma },
        { "F16C = ", ggml_v2_cpu_has_f16c },
        { "FP16_VA = ", ggml_v2_cpu_has_fp16_va },
        { "WASM_SIMD = ", ggml_v2_cpu_has_wasm_simd },
        { "BLAS = ", ggml_v2_cpu_has_blas },
        { "SSE3 = ", ggml_v2_cpu_has_sse3 },
        { "VSX = ", ggml_v2_cpu_has_vsx },
    };

    return llama_feature_line(s, features);
}
