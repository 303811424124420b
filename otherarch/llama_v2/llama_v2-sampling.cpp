// Sampling functions of the LLaMA v2 runtime: the filters that reshape or
// shorten a candidate list in place and the draws that pick one token. What
// they compute alike with the other runtimes' samplers comes from
// llama-sampling-impl.h; the older rules of this runtime (the top-p and
// tail-free cuts, the Mirostat list length, two counted samples per Mirostat
// draw) are here.

#include "llama_v2-context.h"
#include "llama_v2-impl.h"

#include "llama-sampling-impl.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <vector>

static void llama_v2_add_sample_time(struct llama_v2_context * ctx, int64_t t_start_us) {
    if (ctx) {
        ctx->t_sample_us += ggml_v2_time_us() - t_start_us;
    }
}

// A draw without candidates, or one that needs the generator without a
// context, has nothing to answer with.
static bool llama_v2_can_draw(const char * fn, const struct llama_v2_context * ctx,
                              const llama_v2_token_data_array * candidates, bool needs_ctx) {
    if (candidates == NULL || candidates->size == 0) {
        fprintf(stderr, "%s: no candidates to draw from\n", fn);
        return false;
    }
    if (needs_ctx && ctx == NULL) {
        fprintf(stderr, "%s: no context, so no generator to draw with\n", fn);
        return false;
    }
    return true;
}

void llama_v2_sample_softmax(struct llama_v2_context * ctx, llama_v2_token_data_array * candidates) {
    if (candidates->size == 0) {
        return;
    }
    const int64_t t_start_us = ggml_v2_time_us();

    llama_sampling_softmax(candidates);

    llama_v2_add_sample_time(ctx, t_start_us);
}

void llama_v2_sample_top_k(struct llama_v2_context * ctx, llama_v2_token_data_array * candidates, int k,
                           size_t min_keep) {
    const int64_t t_start_us = ggml_v2_time_us();

    llama_sampling_top_k(candidates, k, min_keep);

    llama_v2_add_sample_time(ctx, t_start_us);
}

void llama_v2_sample_top_p(struct llama_v2_context * ctx, llama_v2_token_data_array * candidates, float p,
                           size_t min_keep) {
    if (p >= 1.0f) {
        return;
    }

    // the softmax counts its own time
    llama_v2_sample_softmax(ctx, candidates);

    const int64_t t_start_us = ggml_v2_time_us();

    // the candidate at which the sum first passes p is cut with the rest
    llama_sampling_cut_past(candidates, candidates->size, p, min_keep,
                            [&](size_t i) { return candidates->data[i].p; });

    llama_v2_add_sample_time(ctx, t_start_us);
}

void llama_v2_sample_tail_free(struct llama_v2_context * ctx, llama_v2_token_data_array * candidates, float z,
                               size_t min_keep) {
    if (z >= 1.0f || candidates->size <= 2) {
        return;
    }
    const int64_t t_start_us = ggml_v2_time_us();

    try {
        llama_v2_sample_softmax(NULL, candidates);

        std::vector<float> second_derivatives = llama_sampling_second_differences(candidates);

        // A flat tail (a sum of 0) makes every term NaN: no cut is found and
        // the list keeps its size.
        const float sum = llama_sampling_sum(second_derivatives);
        for (float & d : second_derivatives) {
            d /= sum;
        }

        llama_sampling_cut_past(candidates, second_derivatives.size(), z, min_keep,
                                [&](size_t i) { return second_derivatives[i]; });
    } catch (const std::exception & err) {
        fprintf(stderr, "%s: %s\n", "llama_v2_sample_tail_free", err.what());
    }

    llama_v2_add_sample_time(ctx, t_start_us);
}

void llama_v2_sample_typical(struct llama_v2_context * ctx, llama_v2_token_data_array * candidates, float p,
                             size_t min_keep) {
    if (p >= 1.0f || candidates->size == 0) {
        return;
    }
    const int64_t t_start_us = ggml_v2_time_us();

    try {
        llama_v2_sample_softmax(NULL, candidates);
        // reorders the list by typicality and clears its sorted flag
        llama_sampling_typical_cut(candidates, p, min_keep);
    } catch (const std::exception & err) {
        fprintf(stderr, "%s: %s\n", "llama_v2_sample_typical", err.what());
    }

    llama_v2_add_sample_time(ctx, t_start_us);
}

void llama_v2_sample_temperature(struct llama_v2_context * ctx, llama_v2_token_data_array * candidates, float temp) {
    const int64_t t_start_us = ggml_v2_time_us();

    llama_sampling_divide_logits(candidates, temp);

    llama_v2_add_sample_time(ctx, t_start_us);
}

void llama_v2_sample_repetition_penalty(struct llama_v2_context * ctx, llama_v2_token_data_array * candidates,
                                        const llama_v2_token * last_tokens, size_t last_tokens_size, float penalty) {
    if (last_tokens_size == 0 || penalty == 1.0f || last_tokens == NULL) {
        return;
    }
    const int64_t t_start_us = ggml_v2_time_us();

    llama_sampling_repetition_penalty(candidates, last_tokens, last_tokens_size, penalty);

    llama_v2_add_sample_time(ctx, t_start_us);
}

void llama_v2_sample_frequency_and_presence_penalties(struct llama_v2_context * ctx,
                                                      llama_v2_token_data_array * candidates,
                                                      const llama_v2_token * last_tokens, size_t last_tokens_size,
                                                      float alpha_frequency, float alpha_presence) {
    if (last_tokens_size == 0 || (alpha_frequency == 0.0f && alpha_presence == 0.0f) || last_tokens == NULL) {
        return;
    }
    const int64_t t_start_us = ggml_v2_time_us();

    try {
        llama_sampling_frequency_presence(candidates, last_tokens, last_tokens_size, alpha_frequency,
                                          alpha_presence);
    } catch (const std::exception & err) {
        fprintf(stderr, "%s: %s\n", "llama_v2_sample_frequency_and_presence_penalties", err.what());
    }

    llama_v2_add_sample_time(ctx, t_start_us);
}

llama_v2_token llama_v2_sample_token_greedy(struct llama_v2_context * ctx, llama_v2_token_data_array * candidates) {
    if (!llama_v2_can_draw("llama_v2_sample_token_greedy", ctx, candidates, false)) {
        return -1;
    }
    const int64_t t_start_us = ggml_v2_time_us();

    const llama_v2_token result = candidates->data[llama_sampling_best_index(candidates)].id;

    if (ctx) {
        llama_v2_add_sample_time(ctx, t_start_us);
        ctx->n_sample++;
    }
    return result;
}

llama_v2_token llama_v2_sample_token(struct llama_v2_context * ctx, llama_v2_token_data_array * candidates) {
    if (!llama_v2_can_draw("llama_v2_sample_token", ctx, candidates, true)) {
        return -1;
    }
    const int64_t t_start_us = ggml_v2_time_us();

    llama_v2_sample_softmax(NULL, candidates);

    const llama_v2_token result = candidates->data[llama_sampling_draw_index(ctx->rng, candidates)].id;

    llama_v2_add_sample_time(ctx, t_start_us);
    ctx->n_sample++;
    return result;
}

// Mirostat's list length after the softmax (the shared estimate): a k below
// 1, not a number, or past the 32-bit range keeps a single candidate.
static int llama_v2_mirostat_k(const llama_v2_token_data_array * candidates, size_t n_terms, float n_vocab, float mu) {
    const float k = llama_sampling_mirostat_estimate(candidates, n_terms, n_vocab, mu);

    if (k >= 1.0f && k < 2147483648.0f) {
        return (int) k;
    }
    return 1;
}

llama_v2_token llama_v2_sample_token_mirostat(struct llama_v2_context * ctx, llama_v2_token_data_array * candidates,
                                              float tau, float eta, int m, float * mu) {
    if (!llama_v2_can_draw("llama_v2_sample_token_mirostat", ctx, candidates, true)) {
        return -1;
    }
    if (mu == NULL) {
        fprintf(stderr, "%s: no mu to steer by\n", "llama_v2_sample_token_mirostat");
        return -1;
    }
    int64_t t_start_us = ggml_v2_time_us();

    const float n_vocab = (float) llama_v2_n_vocab(ctx);

    llama_v2_sample_softmax(NULL, candidates);

    // m - 1 as an unsigned count: an m of 0 or below takes every neighbouring pair
    const size_t n_terms = std::min((size_t) ((int64_t) m - 1), candidates->size - 1);
    const int k          = llama_v2_mirostat_k(candidates, n_terms, n_vocab, *mu);

    llama_v2_sample_top_k(NULL, candidates, k, 1);

    llama_v2_add_sample_time(ctx, t_start_us);

    // renormalises the shortened list before it draws, and counts one sample
    const llama_v2_token x = llama_v2_sample_token(ctx, candidates);

    t_start_us = ggml_v2_time_us();

    llama_sampling_mirostat_feedback(candidates, x, tau, eta, mu);

    llama_v2_add_sample_time(ctx, t_start_us);
    ctx->n_sample++;
    return x;
}

llama_v2_token llama_v2_sample_token_mirostat_v2(struct llama_v2_context * ctx,
                                                 llama_v2_token_data_array * candidates, float tau, float eta,
                                                 float * mu) {
    if (!llama_v2_can_draw("llama_v2_sample_token_mirostat_v2", ctx, candidates, true)) {
        return -1;
    }
    if (mu == NULL) {
        fprintf(stderr, "%s: no mu to steer by\n", "llama_v2_sample_token_mirostat_v2");
        return -1;
    }
    int64_t t_start_us = ggml_v2_time_us();

    llama_v2_sample_softmax(ctx, candidates);

    llama_sampling_mirostat_v2_cut(candidates, *mu);

    llama_v2_add_sample_time(ctx, t_start_us);

    llama_v2_sample_softmax(ctx, candidates);

    const llama_v2_token x = llama_v2_sample_token(ctx, candidates);

    t_start_us = ggml_v2_time_us();

    llama_sampling_mirostat_feedback(candidates, x, tau, eta, mu);

    llama_v2_add_sample_time(ctx, t_start_us);
    return x;
}
