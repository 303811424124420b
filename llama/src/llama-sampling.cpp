// Sampling over candidate lists: filters that shorten or reshape the list in
// place, and the draws that pick one token from it.

#include "llama-context.h"
#include "llama-impl.h"
#include "llama-sampling-impl.h"

#include "ggml.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <random>
#include <unordered_map>
#include <vector>

// Adds the time since t_start_us to the context's sampling total and does nothing for a null
// context. Samplers that call one another rely on this: they pass nullptr inward when their own
// interval already covers the inner call.
static void sampling_add_time(struct llama_context * ctx, int64_t t_start_us) {
    if (ctx) {
        ctx->t_sample_us += ggml_time_us() - t_start_us;
    }
}

// A temperature of zero or below is the limit of ever sharper distributions:
// only the best candidate survives, so any later draw is the greedy one.
static void sampling_keep_best(llama_token_data_array * candidates) {
    // Guards the best-index scan, which returns 0 even for an empty list, so the swap would touch
    // storage that holds no entry.
    if (candidates->size == 0) {
        return;
    }
    const size_t best = llama_sampling_best_index(candidates);
    // The former first entry moves to the winner's slot, past the new end of the list. A single
    // entry with p = 1 counts as sorted, so later softmax calls need not sort.
    std::swap(candidates->data[0], candidates->data[best]);
    candidates->data[0].p = 1.0f;
    candidates->size   = 1;
    candidates->sorted = true;
}

void llama_set_rng_seed(struct llama_context * ctx, uint32_t seed) {
    LLAMA_ASSERT(ctx);
    // The all-ones seed asks for one taken from the clock. time() has whole-second resolution, so
    // two such calls within the same second seed alike; any other value gives a repeatable
    // sequence.
    if (seed == 0xFFFFFFFFu) {
        seed = (uint32_t) time(NULL);
    }
    ctx->rng.seed(seed);
}

void llama_sample_softmax(struct llama_context * ctx, llama_token_data_array * candidates) {
    LLAMA_ASSERT(candidates->size > 0);

    const int64_t t_start_us = ggml_time_us();

    llama_sampling_softmax(candidates);

    sampling_add_time(ctx, t_start_us);
}

// Works on logits alone and leaves p as it was. A k of 0 does not mean "no limit": with min_keep =
// 1 it leaves one candidate.
void llama_sample_top_k(struct llama_context * ctx, llama_token_data_array * candidates, int k, size_t min_keep) {
    const int64_t t_start_us = ggml_time_us();

    llama_sampling_top_k(candidates, k, min_keep);

    sampling_add_time(ctx, t_start_us);
}

// With p at 1 or above the call returns before the softmax, so the list may still be unsorted and
// its p fields unset.
void llama_sample_top_p(struct llama_context * ctx, llama_token_data_array * candidates, float p, size_t min_keep) {
    if (p >= 1.0f) {
        return;
    }

    llama_sample_softmax(ctx, candidates);

    const int64_t t_start_us = ggml_time_us();

    // With probabilities 0.5, 0.3, 0.2 and p = 0.7 the running sum reaches 0.8 at the second
    // entry, so two stay; min_keep = 3 would keep all three. The survivors' p are not rescaled
    // here.
    llama_sampling_top_p_cut(candidates, p, min_keep);

    sampling_add_time(ctx, t_start_us);
}

void llama_sample_min_p(struct llama_context * ctx, llama_token_data_array * candidates, float p, size_t min_keep) {
    if (p <= 0.0f || candidates->size == 0) {
        return;
    }

    llama_sample_softmax(ctx, candidates);

    const int64_t t_start_us = ggml_time_us();

    // The threshold is relative to the best candidate: with p = 0.1 and a best probability of 0.5,
    // entries below 0.05 go. The list is in descending order, so the first one below ends it, and
    // starting at 1 means the best always stays.
    const float threshold = p * candidates->data[0].p;
    size_t last_idx = candidates->size;
    for (size_t i = 1; i < candidates->size; ++i) {
        if (candidates->data[i].p < threshold && i >= min_keep) {
            last_idx = i;
            break;
        }
    }
    candidates->size = last_idx;

    sampling_add_time(ctx, t_start_us);
}

void llama_sample_tail_free(struct llama_context * ctx, llama_token_data_array * candidates, float z, size_t min_keep) {
    // Second differences need at least three entries; with fewer, the unsigned size - 2 would be
    // zero or wrap around.
    if (z >= 1.0f || candidates->size <= 2) {
        return;
    }

    llama_sample_softmax(nullptr, candidates);

    const int64_t t_start_us = ggml_time_us();

    llama_sampling_tail_free_cut(candidates, z, min_keep);

    sampling_add_time(ctx, t_start_us);
}

void llama_sample_typical(struct llama_context * ctx, llama_token_data_array * candidates, float p, size_t min_keep) {
    if (p >= 1.0f) {
        return;
    }

    llama_sample_softmax(nullptr, candidates);

    const int64_t t_start_us = ggml_time_us();

    // Ranks candidates by how close their surprise is to the entropy, so even the most probable
    // one can be dropped. The result is flagged unsorted, which makes the next softmax sort it
    // again.
    llama_sampling_typical_cut(candidates, p, min_keep);

    sampling_add_time(ctx, t_start_us);
}

void llama_sample_temp(struct llama_context * ctx, llama_token_data_array * candidates, float temp) {
    const int64_t t_start_us = ggml_time_us();

    if (temp <= 0.0f) {
        sampling_keep_best(candidates);
    } else {
        // Division by a positive number keeps the order, so the sorted flag stays valid, but p
        // still holds values from before the change until a softmax runs again.
        llama_sampling_divide_logits(candidates, temp);
    }

    sampling_add_time(ctx, t_start_us);
}

void llama_sample_temperature(struct llama_context * ctx, llama_token_data_array * candidates, float temp) {
    llama_sample_temp(ctx, candidates, temp);
}

// Picks the temperature from how spread out the distribution is: a certain one gets min_temp, a
// uniform one max_temp. The temp argument is ignored.
void llama_sample_entropy(struct llama_context * ctx, llama_token_data_array * candidates, float temp,
                          float min_temp, float max_temp) {
    (void) temp;

    llama_sample_softmax(ctx, candidates);

    const int64_t t_start_us = ggml_time_us();

    const size_t n = candidates->size;

    float entropy = 0.0f;
    for (size_t i = 0; i < n; ++i) {
        const float pi = candidates->data[i].p;
        // A probability that underflowed to 0 would contribute 0 * -inf, which is NaN, and spoil
        // the whole sum.
        if (pi > 0.0f) {
            entropy -= pi * logf(pi);
        }
    }

    // The entropy of n equally likely candidates, ln(n). It is 0 for a single candidate, hence the
    // test before the division. Four equal candidates give ln(4) / ln(4) = 1 and so max_temp.
    const float max_entropy = -logf(1.0f / (float) n);
    const float normalized  = max_entropy == 0.0f ? entropy : entropy / max_entropy;
    const float dyn_temp    = min_temp + (max_temp - min_temp) * normalized;

    if (dyn_temp <= 0.0f) {
        sampling_keep_best(candidates);
        sampling_add_time(ctx, t_start_us);
        return;
    }

    llama_sampling_divide_logits(candidates, dyn_temp);

    // The softmax left the list sorted and a positive temperature keeps it so, which makes entry 0
    // the maximum and every exponent at most 0. p is refreshed here to match the new logits.
    const double max_l = candidates->data[0].logit;
    double cum_sum = 0.0;
    for (size_t i = 0; i < n; ++i) {
        cum_sum += exp((double) candidates->data[i].logit - max_l);
    }
    for (size_t i = 0; i < n; ++i) {
        candidates->data[i].p = (float) (exp((double) candidates->data[i].logit - max_l) / cum_sum);
    }

    sampling_add_time(ctx, t_start_us);
}

void llama_sample_repetition_penalties(struct llama_context * ctx, llama_token_data_array * candidates,
                                       const llama_token * last_tokens, size_t penalty_last_n,
                                       float penalty_repeat, float penalty_freq, float penalty_present) {
    if (penalty_last_n == 0 || last_tokens == nullptr ||
        (penalty_repeat == 1.0f && penalty_freq == 0.0f && penalty_present == 0.0f)) {
        return;
    }

    const int64_t t_start_us = ggml_time_us();

    const std::unordered_map<llama_token, int> token_count = llama_sampling_token_counts(last_tokens, penalty_last_n);

    for (size_t i = 0; i < candidates->size; ++i) {
        const auto it = token_count.find(candidates->data[i].id);
        if (it == token_count.end()) {
            continue;
        }
        const int count = it->second;

        float & logit = candidates->data[i].logit;
        // The repeat penalty applies once however often the token occurred; only the frequency
        // part grows with the count. With a logit of 3, penalty_repeat 2, count 2, penalty_freq
        // 0.5 and penalty_present 0.25, the result is 3 / 2 - 1.25 = 0.25.
        llama_sampling_penalize(logit, penalty_repeat);
        logit -= (float) count * penalty_freq + penalty_present;
    }

    // Penalties can reorder candidates, and the softmax takes entry 0 as the maximum whenever this
    // flag is set.
    candidates->sorted = false;

    sampling_add_time(ctx, t_start_us);
}

void llama_log_softmax(float * array, size_t size) {
    if (array == nullptr || size == 0) {
        return;
    }

    // Subtracting the maximum keeps every exponent at or below 0, so expf cannot overflow on large
    // logits; the shift cancels out in the division by sum.
    float max_l = array[0];
    for (size_t i = 1; i < size; ++i) {
        max_l = std::max(max_l, array[i]);
    }

    float sum = 0.0f;
    for (size_t i = 0; i < size; ++i) {
        const float p = expf(array[i] - max_l);
        sum += p;
        array[i] = p;
    }
    for (size_t i = 0; i < size; ++i) {
        array[i] = logf(array[i] / sum);
    }
}

void llama_sample_classifier_free_guidance(struct llama_context * ctx, llama_token_data_array * candidates,
                                           struct llama_context * guidance_ctx, float scale) {
    LLAMA_ASSERT(ctx);
    LLAMA_ASSERT(guidance_ctx);

    const int64_t t_start_us = ggml_time_us();

    const int32_t n_vocab = llama_context_n_vocab(ctx);

    // Base and guidance logits are paired by position, so the list must hold the whole vocabulary
    // in id order. A sorted list would pair different tokens.
    LLAMA_ASSERT(n_vocab == (int)candidates->size);
    LLAMA_ASSERT(!candidates->sorted);
    // A guidance context that has not decoded yet has no row of logits to read.
    LLAMA_ASSERT(guidance_ctx->logits.size() >= (size_t) n_vocab);

    // Overwrites the guidance context's own logits with log-probabilities. A scale of 1 reduces to
    // the base log-probabilities, and larger scales push further away from the guidance.
    llama_sampling_guidance(candidates, guidance_ctx->logits.data(), (size_t) n_vocab, scale);

    sampling_add_time(ctx, t_start_us);
}

llama_token llama_sample_token_greedy(struct llama_context * ctx, llama_token_data_array * candidates) {
    // The best of nothing would be read from past the caller's storage.
    LLAMA_ASSERT(candidates->size > 0);

    const int64_t t_start_us = ggml_time_us();

    // A linear scan that neither needs a softmax nor reorders the list.
    const llama_token result = candidates->data[llama_sampling_best_index(candidates)].id;

    if (ctx) {
        sampling_add_time(ctx, t_start_us);
        ctx->n_sample++;
    }
    return result;
}

llama_token llama_sample_token(struct llama_context * ctx, llama_token_data_array * candidates) {
    LLAMA_ASSERT(ctx);

    const int64_t t_start_us = ggml_time_us();

    // Sorts the list and normalises p over whatever earlier filters left. nullptr is passed
    // because this function's own interval already includes the work.
    llama_sample_softmax(nullptr, candidates);

    // The distribution needs finite non-negative weights with a positive sum;
    // a NaN or infinite logit poisons the softmax, so such weights count as 0.
    std::vector<double> probs(candidates->size);
    double total = 0.0;
    for (size_t i = 0; i < candidates->size; ++i) {
        const float p = candidates->data[i].p;
        probs[i] = (std::isfinite(p) && p > 0.0f) ? (double) p : 0.0;
        total += probs[i];
    }

    size_t idx;
    if (total > 0.0) {
        std::discrete_distribution<> dist(probs.begin(), probs.end());
        idx = (size_t) dist(ctx->rng);
    } else {
        // No usable weight is left, so the largest finite logit wins. Logits of +inf, 2 and 1 turn
        // every p into NaN, and the entry with 2 is chosen. If no logit is finite, index 0 stands.
        idx = 0;
        bool found = false;
        for (size_t i = 0; i < candidates->size; ++i) {
            const float l = candidates->data[i].logit;
            if (std::isfinite(l) && (!found || l > candidates->data[idx].logit)) {
                idx   = i;
                found = true;
            }
        }
    }

    const llama_token result = candidates->data[idx].id;

    sampling_add_time(ctx, t_start_us);
    ctx->n_sample++;
    return result;
}

llama_token llama_sample_token_mirostat(struct llama_context * ctx, llama_token_data_array * candidates,
                                        float tau, float eta, int m, float * mu) {
    LLAMA_ASSERT(ctx);

    const int64_t t_start_us = ggml_time_us();

    const float n_vocab = (float) llama_context_n_vocab(ctx);

    llama_sample_softmax(nullptr, candidates);

    // Zipf exponent from the slope of the first m log-probabilities.
    const int64_t n_terms = std::min((int64_t) m - 1, (int64_t) candidates->size - 1);
    // Each term compares two neighbours, so m candidates give m - 1 terms: m = 100 with 30
    // candidates uses 29. The lower bound of 0 stops a negative count from becoming a huge size_t;
    // with no terms the estimate is NaN and all candidates are kept.
    const float k = llama_sampling_mirostat_k(candidates, (size_t) std::max(n_terms, (int64_t) 0), n_vocab, *mu);

    llama_sample_top_k(nullptr, candidates, (int) k, 1);

    // Booked before the draw, because llama_sample_token adds its own time to the same context.
    sampling_add_time(ctx, t_start_us);

    const llama_token x = llama_sample_token(ctx, candidates);

    // The draw renormalised p over the shortened list, so the surprise is measured within it. With
    // tau = 5, eta = 0.1 and a drawn p of 0.25, the surprise is 2 and mu rises by 0.3.
    llama_sampling_mirostat_feedback(candidates, x, tau, eta, mu);

    return x;
}

llama_token llama_sample_token_mirostat_v2(struct llama_context * ctx, llama_token_data_array * candidates,
                                           float tau, float eta, float * mu) {
    const int64_t t_start_us = ggml_time_us();

    llama_sample_softmax(ctx, candidates);

    // With mu = 3, candidates down to p = 1/8 stay, since only a surprise above mu ends the list.
    llama_sampling_mirostat_v2_cut(candidates, *mu);

    llama_sample_softmax(ctx, candidates);

    sampling_add_time(ctx, t_start_us);

    const llama_token x = llama_sample_token(ctx, candidates);

    // mu carries over to the next call through the caller's pointer: a surprising token lowers it
    // and tightens the next cut, a predictable one loosens it.
    llama_sampling_mirostat_feedback(candidates, x, tau, eta, mu);

    return x;
}
