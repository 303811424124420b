// Beam search: keeps the beam_width most probable continuations and extends
// them token by token; tokens every beam shares are decoded once into the
// cache and handed to the caller through the callback.

#include "llama-context.h"
#include "llama-impl.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

struct llama_beam {
    std::vector<llama_token> tokens; // not yet in the shared cache
    float p;                         // cumulative probability
    bool  at_end;                    // finished; only the callback sets it
};

// Beams rank by (p, at_end): at equal p a finished beam ranks higher.
bool llama_beam_less(const llama_beam & a, const llama_beam & b) {
    return a.p < b.p || (a.p == b.p && a.at_end < b.at_end);
}

// next_beams is a min-heap on p: its front is the weakest kept beam.
bool llama_beam_heap_cmp(const llama_beam & a, const llama_beam & b) {
    return a.p > b.p;
}

struct llama_beam_search_data {
    llama_context * ctx;
    size_t          beam_width;
    int32_t         n_past;
    int32_t         n_max_steps;
    int32_t         n_vocab;

    std::vector<llama_beam>    beams;
    std::vector<llama_beam>    next_beams;
    size_t                     shared_prefix_length = 0;
    std::vector<beam_snapshot> snapshots;

    // Logits after the last token in the shared cache: a beam with nothing of
    // its own continues from these, whatever another beam decoded since.
    std::vector<float> base_logits;
    // Top-k selection, reused across extensions.
    std::vector<llama_token> top;

    bool decode_failed = false;

    llama_beam_search_data(llama_context * c, size_t width, int32_t past, int32_t max_steps)
        : ctx(c), beam_width(width), n_past(past), n_max_steps(max_steps), n_vocab(llama_context_n_vocab(c)) {
        beams.reserve(width);
        next_beams.reserve(width);
        snapshots.reserve(width);
        top.reserve(width);
        const float * logits = llama_get_logits(ctx);
        base_logits.assign(logits, logits + n_vocab);
    }

    // Decodes at n_past, first dropping what earlier beams left from there
    // on, so that no beam attends to another beam's tokens. In pieces of at
    // most n_batch tokens.
    bool decode_at_past(llama_token * tokens, size_t n) {
        llama_kv_cache_seq_rm(ctx, 0, n_past, -1);
        const size_t n_batch = std::max<uint32_t>(1, llama_n_batch(ctx));
        for (size_t i = 0; i < n; i += n_batch) {
            const int32_t n_eval = (int32_t) std::min(n_batch, n - i);
            if (llama_decode(ctx, llama_batch_get_one(tokens + i, n_eval, n_past + (int32_t) i, 0)) != 0) {
                LLAMA_LOG_ERROR("%s: decode of %d tokens at position %d failed: the search stops\n", "llama_beam_search",
                                n_eval, n_past + (int32_t) i);
                decode_failed = true;
                return false;
            }
        }
        return true;
    }

    // Replaces the weakest kept beam by beam extended with token (or unchanged
    // for token < 0), reusing the replaced beam's storage.
    void replace_front(const llama_beam & beam, llama_token token, float p) {
        std::pop_heap(next_beams.begin(), next_beams.end(), llama_beam_heap_cmp);
        llama_beam & slot = next_beams.back();
        slot.tokens.assign(beam.tokens.begin(), beam.tokens.end());
        if (token >= 0) slot.tokens.push_back(token);
        slot.p      = p;
        slot.at_end = beam.at_end;
        std::push_heap(next_beams.begin(), next_beams.end(), llama_beam_heap_cmp);
    }

    void append(const llama_beam & beam, llama_token token, float p) {
        next_beams.push_back(beam);
        if (token >= 0) next_beams.back().tokens.push_back(token);
        next_beams.back().p = p;
    }

    void fill_next_beams_by_top_probabilities(llama_beam & beam) {
        if (beam.at_end) {
            if (next_beams.size() < beam_width) {
                append(beam, -1, beam.p);
                if (next_beams.size() == beam_width) {
                    std::make_heap(next_beams.begin(), next_beams.end(), llama_beam_heap_cmp);
                }
            } else if (next_beams.front().p < beam.p) {
                replace_front(beam, -1, beam.p);
            }
            return;
        }

        const float * logits = base_logits.data();
        if (!beam.tokens.empty()) {
            if (!decode_at_past(beam.tokens.data(), beam.tokens.size())) {
                return;
            }
            logits = llama_get_logits(ctx);
        }

        float max_logit = logits[0];
        for (int32_t i = 1; i < n_vocab; i++) max_logit = std::max(max_logit, logits[i]);
        float sum = 0.0f;
        for (int32_t i = 0; i < n_vocab; i++) sum += std::exp(logits[i] - max_logit);
        const float normaliser = 1.0f / sum;
        auto prob = [&](llama_token t) { return std::exp(logits[t] - max_logit) * normaliser; };

        // The k highest logits in one pass, kept in a min-heap on logit.
        const size_t k = std::min(beam_width, (size_t) n_vocab);
        auto by_logit_desc = [&](llama_token a, llama_token b) { return logits[a] > logits[b]; };
        top.clear();
        for (size_t i = 0; i < k; i++) top.push_back((llama_token) i);
        std::make_heap(top.begin(), top.end(), by_logit_desc);
        for (int32_t t = (int32_t) k; t < n_vocab; t++) {
            if (logits[t] > logits[top.front()]) {
                std::pop_heap(top.begin(), top.end(), by_logit_desc);
                top.back() = t;
                std::push_heap(top.begin(), top.end(), by_logit_desc);
            }
        }

        size_t i = 0;
        if (next_beams.size() < beam_width) {
            for (; next_beams.size() < beam_width && i < k; i++) {
                append(beam, top[i], beam.p * prob(top[i]));
            }
            std::make_heap(next_beams.begin(), next_beams.end(), llama_beam_heap_cmp);
        } else {
            // Entries left from the step before (p set to 0) go first.
            for (; i < k && next_beams.front().p == 0.0f; i++) {
                replace_front(beam, top[i], beam.p * prob(top[i]));
            }
        }
        for (; i < k; i++) {
            const float p = beam.p * prob(top[i]);
            if (next_beams.front().p < p) {
                replace_front(beam, top[i], p);
            }
        }
    }

    size_t find_common_prefix_length() const {
        if (beams.empty()) return 0;
        size_t n = beams[0].tokens.size();
        for (size_t i = 1; i < beams.size(); i++) {
            n = std::min(n, beams[i].tokens.size());
            for (size_t j = 0; j < n; j++) {
                if (beams[0].tokens[j] != beams[i].tokens[j]) {
                    n = j;
                    break;
                }
            }
        }
        return n;
    }

    llama_beams_state get_beams_state(bool last_call) {
        snapshots.resize(beams.size());
        for (size_t i = 0; i < beams.size(); i++) {
            snapshots[i] = { beams[i].tokens.data(), beams[i].tokens.size(), beams[i].p, beams[i].at_end };
        }
        return { snapshots.data(), snapshots.size(), shared_prefix_length, last_call };
    }

    size_t top_beam_index() const {
        return (size_t) (std::max_element(beams.begin(), beams.end(), llama_beam_less) - beams.begin());
    }

    bool should_stop() const {
        const bool any_open = std::any_of(beams.begin(), beams.end(), [](const llama_beam & b) { return !b.at_end; });
        return !any_open || beams[top_beam_index()].at_end;
    }

    void renormalize() {
        float sum = 0.0f;
        for (const llama_beam & b : beams) sum += b.p;
        if (sum > 0.0f) {
            const float inv = 1.0f / sum;
            for (llama_beam & b : beams) b.p *= inv;
        }
    }

    void loop(llama_beam_search_callback_fn_t callback, void * callback_data) {
        beams.push_back({ {}, 1.0f, false });

        for (int32_t step = 0; step < n_max_steps && !should_stop(); step++) {
            shared_prefix_length = find_common_prefix_length();
            callback(callback_data, get_beams_state(false));
            for (size_t i = 0; i < beams.size(); i++) {
                beams[i].p      = snapshots[i].p;
                beams[i].at_end = snapshots[i].at_end;
            }

            if (shared_prefix_length > 0) {
                if (!decode_at_past(beams[0].tokens.data(), shared_prefix_length)) {
                    // The caller has taken the prefix: leave it out of what is reported next.
                    for (llama_beam & b : beams) b.tokens.erase(b.tokens.begin(), b.tokens.begin() + shared_prefix_length);
                    break;
                }
                n_past += (int32_t) shared_prefix_length;
                const float * logits = llama_get_logits(ctx);
                std::copy(logits, logits + n_vocab, base_logits.begin());
            }

            for (llama_beam & b : next_beams) b.p = 0.0f;
            for (llama_beam & b : beams) b.tokens.erase(b.tokens.begin(), b.tokens.begin() + shared_prefix_length);

            for (llama_beam & b : beams) {
                fill_next_beams_by_top_probabilities(b);
                if (decode_failed) break;
            }
            // On a failed decode the partly filled next step is dropped: the
            // current beams rest on logits that were all computed.
            if (decode_failed) break;

            std::swap(beams, next_beams);
            renormalize();
        }

        const size_t top_i = top_beam_index();
        if (top_i != 0) std::swap(beams[0], beams[top_i]);
        beams.resize(1);

        shared_prefix_length = beams[0].tokens.size();
        callback(callback_data, get_beams_state(true));
    }
};

} // namespace

void llama_beam_search(struct llama_context * ctx, llama_beam_search_callback_fn_t callback, void * callback_data,
                       size_t beam_width, int32_t n_past, int32_t n_max_steps) {
    LLAMA_ASSERT(ctx);
    const int64_t t_start_sample_us = ggml_time_us();

    if (beam_width == 0) {
        // No beam could be kept; the search reduces to its final report.
        LLAMA_LOG_ERROR("%s: beam width must be at least 1\n", __func__);
        n_max_steps = 0;
        beam_width  = 1;
    }
    // A beam yields at most one candidate per vocabulary entry: a wider search
    // could never fill its list and would keep last step's beams in it.
    const size_t n_vocab = (size_t) llama_context_n_vocab(ctx);
    if (beam_width > n_vocab) {
        beam_width = n_vocab;
    }

    llama_beam_search_data beam_search_data(ctx, beam_width, n_past, n_max_steps);
    beam_search_data.loop(callback, callback_data);

    ctx->t_sample_us += ggml_time_us() - t_start_sample_us;
    ctx->n_sample++;
}
