// Sampling functions of the LLaMA v3 runtime: the filters that reshape or
// shorten a candidate list in place and the draws that pick one token. The
// arithmetic they share with the current runtime's samplers comes from
// llama-sampling-impl.h; timing, counting and their own rules are here.

#include "llama_v3-context.h"
#include "llama_v3-impl.h"

#include "llama-sampling-impl.h"

#include "ggml.h"

#include <algorithm>
#include <cmath>
#include <exception>

// Wraps the shared llama_sampling routines for this runtime: filters change the candidate list in
// place, draws return a token id and count it in n_sample. The wrappers skip neutral settings and
// log exceptions where they catch them. Elapsed time goes to the context through this helper,
// which does nothing for a null ctx; several wrappers pass nullptr to an inner call because their
// own clock is already running. Filters run before a draw, and guidance must come before anything
// that shortens the list.
static void llama_v3_add_sample_time(struct llama_v3_context * ctx, int64_t t_start_us) {
    if (ctx) {
        ctx->t_sample_us += ggml_time_us() - t_start_us;
    }
}

// A null ctx gives an untimed softmax, which the other functions here rely on. An empty list is
// returned as it is.
void llama_v3_sample_softmax(struct llama_v3_context * ctx, llama_v3_token_data_array * candidates) {
    if (candidates->size == 0) {
        return;
    }
    const int64_t t_start_us = ggml_time_us();

    llama_sampling_softmax(candidates);

    llama_v3_add_sample_time(ctx, t_start_us);
}

void llama_v3_sample_top_k(struct llama_v3_context * ctx, llama_v3_token_data_array * candidates, int k,
                           size_t min_keep) {
    const int64_t t_start_us = ggml_time_us();

    llama_sampling_top_k(candidates, k, min_keep);

    llama_v3_add_sample_time(ctx, t_start_us);
}

void llama_v3_sample_top_p(struct llama_v3_context * ctx, llama_v3_token_data_array * candidates, float p,
                           size_t min_keep) {
    // A p of 1 or more cuts nothing, so the function leaves before the softmax; the caller cannot
    // count on fresh probabilities after it.
    if (p >= 1.0f) {
        return;
    }

    // the softmax counts its own time
    llama_v3_sample_softmax(ctx, candidates);

    const int64_t t_start_us = ggml_time_us();

    llama_sampling_top_p_cut(candidates, p, min_keep);

    llama_v3_add_sample_time(ctx, t_start_us);
}

void llama_v3_sample_tail_free(struct llama_v3_context * ctx, llama_v3_token_data_array * candidates, float z,
                               size_t min_keep) {
    // Tail-free sampling works on second differences of the probabilities, and three values are
    // the fewest that give one. Shorter lists therefore stay as they are, as does any list when z
    // is 1 or more.
    if (z >= 1.0f || candidates->size <= 2) {
        return;
    }
    const int64_t t_start_us = ggml_time_us();

    try {
        // Untimed, because the clock started above already covers it; passing ctx would count this
        // time twice.
        llama_v3_sample_softmax(nullptr, candidates);
        llama_sampling_tail_free_cut(candidates, z, min_keep);
    } catch (const std::exception & err) {
        LLAMA_V3_LOG_ERROR("%s: %s\n", "llama_v3_sample_tail_free", err.what());
    }

    llama_v3_add_sample_time(ctx, t_start_us);
}

void llama_v3_sample_typical(struct llama_v3_context * ctx, llama_v3_token_data_array * candidates, float p,
                             size_t min_keep) {
    if (p >= 1.0f) {
        return;
    }
    const int64_t t_start_us = ggml_time_us();

    // Arranged as in llama_v3_sample_tail_free: an untimed softmax first, since the cut works from
    // probabilities, and an exception ends in the log.
    try {
        llama_v3_sample_softmax(nullptr, candidates);
        llama_sampling_typical_cut(candidates, p, min_keep);
    } catch (const std::exception & err) {
        LLAMA_V3_LOG_ERROR("%s: %s\n", "llama_v3_sample_typical", err.what());
    }

    llama_v3_add_sample_time(ctx, t_start_us);
}

void llama_v3_sample_temperature(struct llama_v3_context * ctx, llama_v3_token_data_array * candidates, float temp) {
    const int64_t t_start_us = ggml_time_us();

    llama_sampling_divide_logits(candidates, temp);

    llama_v3_add_sample_time(ctx, t_start_us);
}

void llama_v3_sample_repetition_penalty(struct llama_v3_context * ctx, llama_v3_token_data_array * candidates,
                                        const llama_v3_token * last_tokens, size_t last_tokens_size, float penalty) {
    // A penalty of exactly 1 is neutral. Without this exit an empty history would still cost a
    // pass over the candidates.
    if (last_tokens_size == 0 || penalty == 1.0f || last_tokens == nullptr) {
        return;
    }
    const int64_t t_start_us = ggml_time_us();

    llama_sampling_repetition_penalty(candidates, last_tokens, last_tokens_size, penalty);

    llama_v3_add_sample_time(ctx, t_start_us);
}

void llama_v3_sample_frequency_and_presence_penalties(struct llama_v3_context * ctx,
                                                      llama_v3_token_data_array * candidates,
                                                      const llama_v3_token * last_tokens, size_t last_tokens_size,
                                                      float alpha_frequency, float alpha_presence) {
    // Both factors have to be 0 for the exit. With a frequency factor of 0 and a presence factor
    // of 0.5 the penalties are still applied.
    if (last_tokens_size == 0 || (alpha_frequency == 0.0f && alpha_presence == 0.0f) || last_tokens == nullptr) {
        return;
    }
    const int64_t t_start_us = ggml_time_us();

    try {
        llama_sampling_frequency_presence(candidates, last_tokens, last_tokens_size, alpha_frequency,
                                          alpha_presence);
    } catch (const std::exception & err) {
        LLAMA_V3_LOG_ERROR("%s: %s\n", "llama_v3_sample_frequency_and_presence_penalties", err.what());
    }

    llama_v3_add_sample_time(ctx, t_start_us);
}

void llama_v3_sample_classifier_free_guidance(struct llama_v3_context * ctx, llama_v3_token_data_array * candidates,
                                              struct llama_v3_context * guidance_ctx, float scale) {
    static const char * const fn = "llama_v3_sample_classifier_free_guidance";
    // Unlike most filters here, this one cannot do without a context, as the vocabulary size comes
    // from it.
    LLAMA_V3_ASSERT(ctx);

    const int64_t t_start_us = ggml_time_us();

    const size_t n_vocab = (size_t) llama_v3_n_vocab(ctx);
    // the candidates and the guidance logits are both read by token id
    if (candidates->size != n_vocab) {
        LLAMA_V3_LOG_ERROR("%s: the candidate list holds %zu tokens, not the vocabulary's %zu\n", fn,
                           candidates->size, n_vocab);
        // The list is left unguided and the call returns normally. This happens, for example, when
        // top-k has already cut 32000 candidates to 40, so guidance belongs ahead of the
        // shortening filters.
        return;
    }
    // The vector may hold more than one row of logits; the values are read from its start, so at
    // least n_vocab of them must be there.
    if (guidance_ctx == nullptr || guidance_ctx->logits.size() < n_vocab) {
        LLAMA_V3_LOG_ERROR("%s: the guidance context has no logits of %zu tokens\n", fn, n_vocab);
        return;
    }

    try {
        llama_sampling_guidance(candidates, guidance_ctx->logits.data(), n_vocab, scale);
    } catch (const std::exception & err) {
        LLAMA_V3_LOG_ERROR("%s: %s\n", fn, err.what());
    }

    llama_v3_add_sample_time(ctx, t_start_us);
}

llama_v3_token llama_v3_sample_token_greedy(struct llama_v3_context * ctx, llama_v3_token_data_array * candidates) {
    // An empty list has no best index, so the caller must supply at least one candidate.
    LLAMA_V3_ASSERT(candidates->size > 0);

    const int64_t t_start_us = ggml_time_us();

    const llama_v3_token result = candidates->data[llama_sampling_best_index(candidates)].id;

    // Here ctx may be null, in which case neither time nor the draw is counted. No softmax is run,
    // and the list's probabilities are not refreshed.
    if (ctx) {
        llama_v3_add_sample_time(ctx, t_start_us);
        ctx->n_sample++;
    }
    return result;
}

llama_v3_token llama_v3_sample_token(struct llama_v3_context * ctx, llama_v3_token_data_array * candidates) {
    // The draw takes its random numbers from ctx->rng and so advances it. The same generator is
    // saved in a state image, which lets a restored context go on with the same sequence.
    LLAMA_V3_ASSERT(ctx);
    LLAMA_V3_ASSERT(candidates->size > 0);

    const int64_t t_start_us = ggml_time_us();

    llama_v3_sample_softmax(nullptr, candidates);

    const llama_v3_token result = candidates->data[llama_sampling_draw_index(ctx->rng, candidates)].id;

    llama_v3_add_sample_time(ctx, t_start_us);
    ctx->n_sample++;
    return result;
}

// Keeps its adaptive state in *mu, which the caller owns and must pass on from one token to the
// next: it is read to choose how many candidates survive and rewritten after the draw.
llama_v3_token llama_v3_sample_token_mirostat(struct llama_v3_context * ctx, llama_v3_token_data_array * candidates,
                                              float tau, float eta, int m, float * mu) {
    LLAMA_V3_ASSERT(ctx);
    LLAMA_V3_ASSERT(candidates->size > 0);
    LLAMA_V3_ASSERT(mu);

    int64_t t_start_us = ggml_time_us();

    const float n_vocab = (float) llama_v3_n_vocab(ctx);

    llama_v3_sample_softmax(nullptr, candidates);

    // m - 1 as an unsigned count: an m of 0 or below takes every neighbouring pair
    const size_t n_terms = std::min((size_t) ((int64_t) m - 1), candidates->size - 1);
    // With m = 100 and 32000 candidates n_terms is 99; with m = 100 and 10 candidates it is 9, the
    // number of neighbouring pairs.
    const float  k       = llama_sampling_mirostat_k(candidates, n_terms, n_vocab, *mu);

    // The cast drops the fraction, so a k of 40.9 keeps 40. The minimum of 1 is there for a k
    // below 1, since the draw needs a candidate.
    llama_v3_sample_top_k(nullptr, candidates, (int) k, 1);

    // Booked before the draw, which times itself with ctx; the clock is started afresh for the
    // feedback step.
    llama_v3_add_sample_time(ctx, t_start_us);

    // renormalises the shortened list before it draws
    const llama_v3_token x = llama_v3_sample_token(ctx, candidates);

    t_start_us = ggml_time_us();

    // Needs the list as the draw left it, because the drawn token's probability is taken from
    // there to correct *mu.
    llama_sampling_mirostat_feedback(candidates, x, tau, eta, mu);

    llama_v3_add_sample_time(ctx, t_start_us);
    return x;
}

// Like the first mirostat function but without m or an estimated k: the list is cut directly by
// *mu, which the feedback then updates for the next call.
llama_v3_token llama_v3_sample_token_mirostat_v2(struct llama_v3_context * ctx,
                                                 llama_v3_token_data_array * candidates, float tau, float eta,
                                                 float * mu) {
    LLAMA_V3_ASSERT(ctx);
    LLAMA_V3_ASSERT(candidates->size > 0);
    LLAMA_V3_ASSERT(mu);

    int64_t t_start_us = ggml_time_us();

    llama_v3_sample_softmax(ctx, candidates);

    llama_sampling_mirostat_v2_cut(candidates, *mu);

    llama_v3_add_sample_time(ctx, t_start_us);

    // The cut removed candidates, so the remaining probabilities have to be brought back to a sum
    // of 1.
    llama_v3_sample_softmax(ctx, candidates);

    const llama_v3_token x = llama_v3_sample_token(ctx, candidates);

    t_start_us = ggml_time_us();

    llama_sampling_mirostat_feedback(candidates, x, tau, eta, mu);

    llama_v3_add_sample_time(ctx, t_start_us);
    return x;
}
