#pragma once

// The arithmetic of the candidate-list samplers, shared by every runtime whose
// candidate records have the fields id, logit and p and whose lists have data,
// size and sorted. Templates over those two records; they neither time nor
// count anything and take no context: the exported samplers of each runtime
// wrap them with their own timing, argument checks and special cases.

#include "llama.h" // llama_log_softmax, the guidance samplers' shared step

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>


// A NaN logit would make '>' an inconsistent ordering, and the standard sorts
// then run past the range they were given. NaNs rank below every number and
// equal to one another, which leaves the order of ordinary lists unchanged.
template <typename TokenData>
static inline bool llama_sampling_logit_greater(const TokenData & a, const TokenData & b) {
    if (std::isnan(a.logit)) {
        return false;
    }
    if (std::isnan(b.logit)) {
        return true;
    }
    return a.logit > b.logit;
}

// Sorts the whole list by logit, largest first (unstable), and marks it sorted.
template <typename TokenDataArray>
static inline void llama_sampling_sort(TokenDataArray * candidates) {
    std::sort(candidates->data, candidates->data + candidates->size,
              llama_sampling_logit_greater<std::remove_reference_t<decltype(*candidates->data)>>);
    candidates->sorted = true;
}

// Sorts unless sorted, then p = exp(logit - best) / sum, summed in list order.
// The list must not be empty.
template <typename TokenDataArray>
static inline void llama_sampling_softmax(TokenDataArray * candidates) {
    if (!candidates->sorted) {
        llama_sampling_sort(candidates);
    }

    const float max_l = candidates->data[0].logit;
    float cum_sum = 0.0f;
    for (size_t i = 0; i < candidates->size; ++i) {
        const float p = expf(candidates->data[i].logit - max_l);
        candidates->data[i].p = p;
        cum_sum += p;
    }
    for (size_t i = 0; i < candidates->size; ++i) {
        candidates->data[i].p /= cum_sum;
    }
}

// Keeps the best max(k, min_keep) entries, at most size, in descending order;
// a partial sort when fewer than all are kept.
template <typename TokenDataArray>
static inline void llama_sampling_top_k(TokenDataArray * candidates, int k, size_t min_keep) {
    // A min_keep past INT_MAX would turn negative as an int and the list size
    // with it; asking to keep more than there is means keeping everything.
    k = std::max(k, (int) std::min(min_keep, candidates->size));
    k = std::min(k, (int) candidates->size);

    if (!candidates->sorted) {
        if ((size_t) k == candidates->size) {
            llama_sampling_sort(candidates);
        } else {
            std::partial_sort(candidates->data, candidates->data + k, candidates->data + candidates->size,
                              llama_sampling_logit_greater<std::remove_reference_t<decltype(*candidates->data)>>);
        }
        candidates->sorted = true;
    }
    candidates->size = (size_t) k;
}

// After the softmax: ends the list after the first position where the running
// probability reaches p with at least min_keep entries kept.
template <typename TokenDataArray>
static inline void llama_sampling_top_p_cut(TokenDataArray * candidates, float p, size_t min_keep) {
    float cum_sum = 0.0f;
    size_t last_idx = candidates->size;
    for (size_t i = 0; i < candidates->size; ++i) {
        cum_sum += candidates->data[i].p;
        if (cum_sum >= p && i + 1 >= min_keep) {
            last_idx = i + 1;
            break;
        }
    }
    candidates->size = last_idx;
}

// Ends the list at the first i (at least min_keep) where the running sum of
// the n weights weight(i) passes limit; with no such i the list keeps its size.
template <typename TokenDataArray, typename Weight>
static inline void llama_sampling_cut_past(TokenDataArray * candidates, size_t n, float limit, size_t min_keep,
                                           Weight weight) {
    float cum_sum = 0.0f;
    for (size_t i = 0; i < n; ++i) {
        cum_sum += weight(i);
        if (cum_sum > limit && i >= min_keep) {
            candidates->size = i;
            return;
        }
    }
}

// After the softmax, on more than two entries: the absolute second
// differences of the probabilities (size - 2 of them), not yet normalised.
template <typename TokenDataArray>
static inline std::vector<float> llama_sampling_second_differences(const TokenDataArray * candidates) {
    const size_t n = candidates->size;
    std::vector<float> first_derivatives(n - 1);
    for (size_t i = 0; i < n - 1; ++i) {
        first_derivatives[i] = candidates->data[i].p - candidates->data[i + 1].p;
    }
    std::vector<float> second_derivatives(n - 2);
    for (size_t i = 0; i < n - 2; ++i) {
        second_derivatives[i] = fabsf(first_derivatives[i] - first_derivatives[i + 1]);
    }
    return second_derivatives;
}

// Sum of the weights in order.
static inline float llama_sampling_sum(const std::vector<float> & weights) {
    float sum = 0.0f;
    for (float d : weights) {
        sum += d;
    }
    return sum;
}

// After the softmax, on more than two entries: the tail-free cut at z of the
// normalised second differences of the probabilities; a flat tail weighs
// every difference alike.
template <typename TokenDataArray>
static inline void llama_sampling_tail_free_cut(TokenDataArray * candidates, float z, size_t min_keep) {
    const size_t n = candidates->size;
    std::vector<float> second_derivatives = llama_sampling_second_differences(candidates);

    const float sum = llama_sampling_sum(second_derivatives);
    if (sum > 1e-6) {
        for (float & d : second_derivatives) {
            d /= sum;
        }
    } else {
        for (float & d : second_derivatives) {
            d = 1.0f / (float) (n - 2);
        }
    }

    llama_sampling_cut_past(candidates, second_derivatives.size(), z, min_keep,
                            [&](size_t i) { return second_derivatives[i]; });
}

// After the softmax: the locally typical set of mass p, written to the front
// in order of typicality; the list is then no longer sorted by logit.
template <typename TokenDataArray>
static inline void llama_sampling_typical_cut(TokenDataArray * candidates, float p, size_t min_keep) {
    const size_t n = candidates->size;

    float entropy = 0.0f;
    for (size_t i = 0; i < n; ++i) {
        const float pi = candidates->data[i].p;
        if (pi > 0.0f) {
            entropy += -pi * logf(pi);
        }
    }

    std::vector<float> scores(n);
    for (size_t i = 0; i < n; ++i) {
        scores[i] = fabsf(-logf(candidates->data[i].p) - entropy);
    }

    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; ++i) {
        order[i] = i;
    }
    // NaN scores sort last for the same reason as NaN logits.
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        if (std::isnan(scores[a])) {
            return false;
        }
        if (std::isnan(scores[b])) {
            return true;
        }
        return scores[a] < scores[b];
    });

    float cum_sum = 0.0f;
    size_t last_idx = n;
    for (size_t i = 0; i < n; ++i) {
        cum_sum += candidates->data[order[i]].p;
        if (cum_sum > p && i + 1 >= min_keep) {
            last_idx = i + 1;
            break;
        }
    }

    using token_data = std::remove_reference_t<decltype(*candidates->data)>;
    std::vector<token_data> kept(last_idx);
    for (size_t i = 0; i < last_idx; ++i) {
        kept[i] = candidates->data[order[i]];
    }
    std::copy(kept.begin(), kept.end(), candidates->data);
    candidates->size   = last_idx;
    candidates->sorted = false;
}

// Divides every logit by temp.
template <typename TokenDataArray>
static inline void llama_sampling_divide_logits(TokenDataArray * candidates, float temp) {
    for (size_t i = 0; i < candidates->size; ++i) {
        candidates->data[i].logit /= temp;
    }
}

// The repetition penalty of one logit: dividing a negative logit would raise
// it, so the penalty always lowers.
static inline void llama_sampling_penalize(float & logit, float penalty) {
    if (logit <= 0) {
        logit *= penalty;
    } else {
        logit /= penalty;
    }
}

// Penalises every candidate whose id is among the n last tokens; the list is
// then no longer sorted.
template <typename TokenDataArray, typename Token>
static inline void llama_sampling_repetition_penalty(TokenDataArray * candidates, const Token * last_tokens,
                                                     size_t n, float penalty) {
    const Token * end = last_tokens + n;
    for (size_t i = 0; i < candidates->size; ++i) {
        if (std::find(last_tokens, end, candidates->data[i].id) == end) {
            continue;
        }
        llama_sampling_penalize(candidates->data[i].logit, penalty);
    }
    candidates->sorted = false;
}

// How often each of the n last tokens occurs among them. May throw bad_alloc.
template <typename Token>
static inline std::unordered_map<Token, int> llama_sampling_token_counts(const Token * last_tokens, size_t n) {
    std::unordered_map<Token, int> token_count;
    for (size_t i = 0; i < n; ++i) {
        token_count[last_tokens[i]]++;
    }
    return token_count;
}

// Lowers every candidate among the n last tokens by count * alpha_frequency +
// alpha_presence; the list is then no longer sorted. May throw bad_alloc.
template <typename TokenDataArray, typename Token>
static inline void llama_sampling_frequency_presence(TokenDataArray * candidates, const Token * last_tokens,
                                                     size_t n, float alpha_frequency, float alpha_presence) {
    const std::unordered_map<Token, int> token_count = llama_sampling_token_counts(last_tokens, n);

    for (size_t i = 0; i < candidates->size; ++i) {
        const auto it = token_count.find(candidates->data[i].id);
        if (it == token_count.end()) {
            continue;
        }
        candidates->data[i].logit -= float(it->second) * alpha_frequency + alpha_presence;
    }
    candidates->sorted = false;
}

// Index of the highest logit, the first one among equals.
template <typename TokenDataArray>
static inline size_t llama_sampling_best_index(const TokenDataArray * candidates) {
    size_t best = 0;
    for (size_t i = 1; i < candidates->size; ++i) {
        if (llama_sampling_logit_greater(candidates->data[i], candidates->data[best])) {
            best = i;
        }
    }
    return best;
}

// After the softmax: the index drawn from the discrete distribution of the
// candidates' p with a 32-bit generator rng: the weights (as doubles)
// divided by their sum and accumulated into a table whose last entry is 1; u in [0, 1) from two 32-bit outputs a then b as
// (a + b * 2^32) / 2^64; the first index whose entry is not below u. A single
// candidate draws nothing. Computed on the fly, so it cannot run out of memory:
// the table is either non-decreasing or all NaN (a NaN weight makes the sum
// NaN), and in both cases the first entry not below u is the one a binary
// search over the table would find.
template <typename Rng, typename TokenDataArray>
static inline size_t llama_sampling_draw_index(Rng & rng, const TokenDataArray * candidates) {
    const size_t n = candidates->size;
    if (n < 2) {
        return 0;
    }

    double sum = 0.0;
    for (size_t i = 0; i < n; ++i) {
        sum += (double) candidates->data[i].p;
    }

    const uint32_t a = rng();
    const uint32_t b = rng();
    double u = ((double) a + (double) b * 4294967296.0) / 18446744073709551616.0;
    if (u >= 1.0) {
        u = std::nextafter(1.0, 0.0);
    }

    double cum = 0.0;
    for (size_t i = 0; i + 1 < n; ++i) {
        cum += (double) candidates->data[i].p / sum;
        if (!(cum < u)) {
            return i;
        }
    }
    return n - 1;
}

// Mirostat 1's list length after the softmax, unclamped: the Zipf exponent
// estimated from the first n_terms ratios of neighbouring probabilities, then
// the k that gives the target surprise mu over n_vocab tokens.
template <typename TokenDataArray>
static inline float llama_sampling_mirostat_estimate(const TokenDataArray * candidates, size_t n_terms,
                                                     float n_vocab, float mu) {
    float sum_ti_bi = 0.0f;
    float sum_ti_sq = 0.0f;
    for (size_t i = 0; i < n_terms; ++i) {
        const float t_i = logf((float) (i + 2) / (float) (i + 1));
        const float b_i = logf(candidates->data[i].p / candidates->data[i + 1].p);
        sum_ti_bi += t_i * b_i;
        sum_ti_sq += t_i * t_i;
    }
    const float s_hat = sum_ti_bi / sum_ti_sq;

    const float epsilon_hat = s_hat - 1;
    return powf((epsilon_hat * powf(2, mu)) / (1 - powf(n_vocab, -epsilon_hat)), 1 / s_hat);
}

// The estimate above clamped to [1, size].
template <typename TokenDataArray>
static inline float llama_sampling_mirostat_k(const TokenDataArray * candidates, size_t n_terms, float n_vocab,
                                              float mu) {
    float k = llama_sampling_mirostat_estimate(candidates, n_terms, n_vocab, mu);

    // Converting a NaN, an infinity or anything past INT_MAX to int is
    // undefined; top-k clamps to [1, size] anyway, so clamp first. An
    // estimate that failed (NaN) keeps every candidate.
    const float size_f = (float) candidates->size;
    if (std::isnan(k)) {
        k = size_f;
    }
    return std::min(std::max(k, 1.0f), size_f);
}

// Mirostat 2's cut after the softmax: the entries before the first whose
// surprise -log2(p) exceeds mu, at least one.
template <typename TokenDataArray>
static inline void llama_sampling_mirostat_v2_cut(TokenDataArray * candidates, float mu) {
    size_t kept = candidates->size;
    for (size_t i = 0; i < candidates->size; ++i) {
        if (-log2f(candidates->data[i].p) > mu) {
            kept = i;
            break;
        }
    }
    candidates->size = std::max(kept, (size_t) 1);
}

// Surprise -log2(p) of the token within the list it was drawn from.
template <typename TokenDataArray, typename Token>
static inline float llama_sampling_surprise(const TokenDataArray * candidates, Token id) {
    for (size_t i = 0; i < candidates->size; ++i) {
        if (candidates->data[i].id == id) {
            return -log2f(candidates->data[i].p);
        }
    }
    return 0.0f;
}

// Mirostat's feedback after a draw: mu moves by eta against the difference
// between the drawn token's surprise and the target tau.
template <typename TokenDataArray, typename Token>
static inline void llama_sampling_mirostat_feedback(const TokenDataArray * candidates, Token x, float tau, float eta,
                                                    float * mu) {
    const float observed_surprise = llama_sampling_surprise(candidates, x);
    *mu = *mu - eta * (observed_surprise - tau);
}

// Classifier-free guidance over a whole vocabulary in id order: the guidance
// logits (n_vocab floats) are rewritten as log-probabilities, and each
// candidate's logit becomes scale * (base - guidance) + guidance of its
// log-probabilities.
template <typename TokenDataArray>
static inline void llama_sampling_guidance(TokenDataArray * candidates, float * logits_guidance, size_t n_vocab,
                                           float scale) {
    std::vector<float> logits_base(n_vocab);
    for (size_t i = 0; i < n_vocab; ++i) {
        logits_base[i] = candidates->data[i].logit;
    }
    llama_log_softmax(logits_base.data(), n_vocab);

    llama_log_softmax(logits_guidance, n_vocab);

    for (size_t i = 0; i < n_vocab; ++i) {
        const float base     = logits_base[i];
        const float guidance = logits_guidance[i];
        candidates->data[i].logit = scale * (base - guidance) + guidance;
    }
}
