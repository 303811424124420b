// The front end's sampler chain: one drawn token from the logits of one
// evaluation (logit biases, grammar mask, then Mirostat or the stages in the
// request's order, then a weighted draw), and the loading of a request's
// grammar. All sampling functions run without a context, so no sampling time
// is charged anywhere.

#include "adapter-state.h"

#include "llama-grammar.h"
#include "grammar-parser.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <unordered_set>

// Turns the logits of one evaluation into one token id and builds the grammar that can restrict
// that choice. SampleLogits fills a candidate list, adds the biases, applies the grammar mask and
// then hands the list through stages that change logits or shrink it in place; both of its paths
// end in sample_token. Mirostat's running target and the recent tokens live in shared front-end
// state, so results depend on earlier draws. LoadGrammar replaces the current grammar, and
// frontend_grammar_accept moves one forward by the text of a chosen token.
void sample_top_a(llama_token_data_array * candidates, float a, size_t min_keep) {
    if (a <= 0.0f || candidates->size <= 1) {
        return;
    }
    llama_sample_softmax(nullptr, candidates);
    const float maxprob = candidates->data[0].p;
    // The cutoff grows with the square of the best probability, so a confident distribution is cut
    // harder. With a = 0.2, a best of 0.5 gives 0.05, while a best of 0.1 gives 0.002.
    const float threshold = a * maxprob * maxprob;
    size_t last_idx = candidates->size;
    for (size_t i = 0; i < candidates->size; i++) {
        // The softmax left the list in descending order, so everything after the first entry below
        // the threshold is below it too. min_keep protects the head even when a is large enough to
        // put the threshold above the best probability.
        if (candidates->data[i].p < threshold && i >= min_keep) {
            last_idx = i;
            break;
        }
    }
    candidates->size = last_idx;
}

// Penalises each token seen in the recent window once, however often it occurs there, because the
// window is collapsed into a set. Range 0, or a neutral pair of penalties (1 and 0), changes
// nothing.
void sample_rep_pen(int n_ctx, int rep_pen_range, float rep_pen, float presence_penalty,
                    llama_token_data_array * candidates) {
    // The window is the smallest of the three limits, so the iterator arithmetic below cannot step
    // before the start of last_n_tokens. With n_ctx 2048, 1000 remembered tokens and a range of
    // 256, the last 256 count.
    const int64_t window = std::min<int64_t>(std::min<int64_t>(n_ctx, (int64_t) last_n_tokens.size()), rep_pen_range);
    if (window <= 0 || (rep_pen == 1.0f && presence_penalty == 0.0f)) {
        return;
    }
    const std::unordered_set<int32_t> recent(last_n_tokens.end() - window, last_n_tokens.end());
    for (size_t i = 0; i < candidates->size; i++) {
        llama_token_data & c = candidates->data[i];
        if (recent.count(c.id) == 0) {
            continue;
        }
        // Dividing a negative logit would raise it, so the sign selects the operation: with
        // rep_pen 1.25, 2.0 becomes 1.6 and -2.0 becomes -2.5. The presence penalty is then
        // subtracted in either case.
        c.logit = (c.logit > 0.0f ? c.logit / rep_pen : c.logit * rep_pen) - presence_penalty;
    }
    // The penalties may have changed the order, so a later stage must sort again before it relies
    // on the first entry being the best.
    candidates->sorted = false;
}

void sample_temperature(llama_token_data_array * candidates, float temp) {
    if (temp > 0.0f) {
        llama_sample_temperature(nullptr, candidates, temp);
        return;
    }
    // Temperature 0 is greedy: sharpen, then keep the best.
    llama_sample_temperature(nullptr, candidates, 0.00390625f);
    // One candidate remains, so the later draw can only return it. Negative temperatures take this
    // path as well.
    llama_sample_top_k(nullptr, candidates, 1, 1);
}

// Draws an index weighted by probability and returns the id found there. The softmax sorts the
// list and refreshes p, so callers may pass logits changed since the last softmax, and can read
// the new p afterwards. The list must hold at least one entry.
int32_t sample_token(llama_token_data_array * candidates, std::mt19937 & rng) {
    llama_sample_softmax(nullptr, candidates);

    // Probabilities that are not finite (every logit masked to minus
    // infinity) leave no distribution to draw from: take the first, which the
    // caller then finds unacceptable.
    std::vector<double> probs;
    probs.reserve(candidates->size);
    double total = 0.0;
    bool usable = true;
    for (size_t i = 0; i < candidates->size; i++) {
        const double p = candidates->data[i].p;
        if (!std::isfinite(p) || p < 0.0) {
            usable = false;
            break;
        }
        probs.push_back(p);
        total += p;
    }
    size_t idx = 0;
    if (usable && total > 0.0) {
        // The distribution scales the weights itself, so they need not sum to exactly one.
        std::discrete_distribution<> dist(probs.begin(), probs.end());
        idx = (size_t) dist(rng);
    }

    // The picks describe only the latest draw. In debug mode the chosen token comes first,
    // followed by those of the four best that were not chosen.
    top_picks.clear();
    if (adapter_debug_mode == 1) {
        top_picks.push_back(candidates->data[idx]);
        for (size_t i = 0; i < candidates->size && i < 4; i++) {
            if (i != idx) {
                top_picks.push_back(candidates->data[i]);
            }
        }
    }
    return candidates->data[idx].id;
}

// Moves mu against the gap between the drawn token's surprise in bits and the target tau. With p =
// 0.25 the surprise is 2; for tau 5 and eta 0.1, mu rises by 0.3, which lets less likely tokens in
// next time. It must run after sample_token, whose softmax sets p over the shortened list.
static void update_mu(const llama_token_data_array * candidates, int32_t id, float tau, float eta, float * mu) {
    for (size_t i = 0; i < candidates->size; i++) {
        if (candidates->data[i].id == id) {
            const float surprise = -log2f(candidates->data[i].p);
            *mu = *mu - eta * (surprise - tau);
            return;
        }
    }
}

// Mirostat version 1: estimates from the top m entries how fast probability falls with rank,
// derives from that and mu how many candidates to keep, then draws and corrects mu.
int32_t sample_token_mirostat(int n_vocab, llama_token_data_array * candidates, std::mt19937 & rng, float tau,
                              float eta, int m, float * mu) {
    llama_sample_softmax(nullptr, candidates);

    float sum_ti_bi = 0.0f;
    float sum_ti_sq = 0.0f;
    // Each step compares neighbouring ranks, so m = 100 gives at most 99 pairs. The additions on
    // the left side avoid unsigned wraparound when a size is 0.
    for (size_t i = 0; i + 1 < (size_t) m && i + 1 < candidates->size; i++) {
        const float t_i = logf((float) (i + 2) / (float) (i + 1));
        const float b_i = logf(candidates->data[i].p / candidates->data[i + 1].p);
        sum_ti_bi += t_i * b_i;
        sum_ti_sq += t_i * t_i;
    }
    const float s_hat = sum_ti_bi / sum_ti_sq;
    const float epsilon_hat = s_hat - 1.0f;
    const float k_f = powf((epsilon_hat * powf(2.0f, *mu)) / (1.0f - powf((float) n_vocab, -epsilon_hat)),
                           1.0f / s_hat);
    // A flat or one-entry list gives no estimate (NaN or infinity); keep
    // the cut within the list then instead of converting garbage to int.
    int k = (int) candidates->size;
    // For a list of 40, an estimate of 12.7 keeps 12 entries and 55 keeps all 40. The negated test
    // in the other branch also catches NaN, which fails every comparison, and keeps one.
    if (k_f >= 1.0f && k_f < (float) candidates->size) {
        k = (int) k_f;
    } else if (!(k_f >= 1.0f)) {
        k = 1;
    }
    llama_sample_top_k(nullptr, candidates, k, 1);

    const int32_t id = sample_token(candidates, rng);
    update_mu(candidates, id, tau, eta, mu);
    return id;
}

// Mirostat version 2: needs no estimate of the distribution's shape, but drops candidates whose
// surprise exceeds mu. With mu = 3, entries with a probability below 0.125 go.
int32_t sample_token_mirostat_v2(llama_token_data_array * candidates, std::mt19937 & rng, float tau, float eta,
                                 float * mu) {
    llama_sample_softmax(nullptr, candidates);
    size_t keep = candidates->size;
    for (size_t i = 0; i < candidates->size; i++) {
        if (-log2f(candidates->data[i].p) > *mu) {
            keep = i;
            break;
        }
    }
    // When even the best entry is more surprising than mu, keep is 0; one entry must stay for the
    // draw.
    candidates->size = std::max<size_t>(keep, 1);
    llama_sample_softmax(nullptr, candidates);

    const int32_t id = sample_token(candidates, rng);
    update_mu(candidates, id, tau, eta, mu);
    return id;
}

// Each stack is one way the grammar can go on. An empty one has nothing left to match, so the text
// so far is complete and may end.
static bool any_stack_finished(const llama_grammar * grammar) {
    for (const auto & stack : grammar->stacks) {
        if (stack.empty()) {
            return true;
        }
    }
    return false;
}

// Masks by setting logits to minus infinity and leaves the list's size and order alone. The end
// token depends only on whether a stack has finished; other tokens are judged by their text,
// decoded from the UTF-8 state the previous token left behind.
void sample_grammar(FileFormat file_format, int32_t n_vocab, llama_token_data_array * candidates,
                    const struct llama_grammar * grammar) {
    const float minus_inf = -std::numeric_limits<float>::infinity();
    const bool allow_eos = any_stack_finished(grammar);
    const int32_t eos = EosTokenForFormat(file_format, (uint32_t) n_vocab);

    std::vector<std::pair<std::vector<uint32_t>, llama_partial_utf8>> decoded;
    std::vector<size_t> decoded_index;
    decoded.reserve(candidates->size);
    decoded_index.reserve(candidates->size);

    for (size_t i = 0; i < candidates->size; i++) {
        llama_token_data & c = candidates->data[i];
        if (c.id == eos) {
            if (!allow_eos) {
                c.logit = minus_inf;
            }
            continue;
        }
        const std::string piece = TokenTextForFormat(c.id, file_format);
        if (piece.empty() || piece[0] == '\0') {
            c.logit = minus_inf;
            continue;
        }
        decoded.push_back(decode_utf8(piece, grammar->partial_utf8));
        // Tokens without text are skipped, so positions in decoded and in the candidate list drift
        // apart; this index leads a rejection back to its candidate.
        decoded_index.push_back(i);
    }
    // Pointers into decoded are taken once it no longer grows.
    std::vector<llama_grammar_candidate> offered;
    offered.reserve(decoded.size());
    for (size_t k = 0; k < decoded.size(); k++) {
        offered.push_back({decoded_index[k], decoded[k].first.data(), decoded[k].second});
    }

    // With no stacks nothing can continue, so every text is refused. The end token was already
    // masked above, because no stack is finished.
    if (grammar->stacks.empty()) {
        for (const auto & cand : offered) {
            candidates->data[cand.index].logit = minus_inf;
        }
        return;
    }
    for (const auto & reject : llama_grammar_reject_candidates(grammar->rules, grammar->stacks, offered)) {
        candidates->data[reject.index].logit = minus_inf;
    }
}

int32_t SampleLogits(const float * logits, int n_ctx, int n_vocab, int rep_pen_range, float rep_pen,
                     float presence_penalty, float top_k, float top_a, float top_p, float min_p, float typical_p,
                     float tfs, float temp, std::mt19937 & rng, int mirostat, float mirostat_tau,
                     float mirostat_eta, const std::vector<samplers> & sampler_order, struct llama_grammar * grammar,
                     float dynatemp_range) {
    // One list per vocabulary entry, rebuilt in place at every draw.
    static std::vector<llama_token_data> candidates;
    // cur points into this static storage, so the vector must not be resized while the stages run.
    candidates.resize((size_t) std::max(n_vocab, 0));
    for (int32_t id = 0; id < n_vocab; id++) {
        candidates[(size_t) id] = llama_token_data{id, logits[id], 0.0f};
    }
    // Ids outside the vocabulary are skipped, and several biases for one token add up.
    for (const logit_bias & b : active_logit_biases) {
        if (b.token_id >= 0 && b.token_id < n_vocab) {
            candidates[(size_t) b.token_id].logit += b.bias;
        }
    }
    llama_token_data_array cur = {candidates.data(), candidates.size(), false};
    if (cur.size == 0) {
        return 0;
    }

    // The mask comes before the stages that shorten the list; otherwise top-k could discard every
    // token the grammar permits.
    if (grammar != nullptr) {
        sample_grammar(loaded_file_format, n_vocab, &cur, grammar);
    }

    // Mirostat replaces the configured order: only the repetition penalty and temperature run
    // before it, and the other stage settings are ignored.
    if (mirostat == 1 || mirostat == 2) {
        if (!mirostat_mu_set) {
            // The first draw starts at twice the target, for example 10 for a tau of 5. Later
            // draws carry on from the adjusted value while the flag stays set.
            mirostat_mu = 2.0f * mirostat_tau;
            mirostat_mu_set = true;
        }
        sample_rep_pen(n_ctx, rep_pen_range, rep_pen, presence_penalty, &cur);
        sample_temperature(&cur, temp);
        if (mirostat == 1) {
            return sample_token_mirostat(n_vocab, &cur, rng, mirostat_tau, mirostat_eta, 100, &mirostat_mu);
        }
        return sample_token_mirostat_v2(&cur, rng, mirostat_tau, mirostat_eta, &mirostat_mu);
    }

    for (samplers stage : sampler_order) {
        switch ((int32_t) stage) {
            case SAMPLER_TOP_K:
                llama_sample_top_k(nullptr, &cur, (int) top_k, 1);
                break;
            case SAMPLER_TOP_A:
                sample_top_a(&cur, top_a, 1);
                break;
            case SAMPLER_TOP_P:
                llama_sample_top_p(nullptr, &cur, top_p, 1);
                // Min-p has no stage of its own, so an order without top-p also leaves out min-p.
                llama_sample_min_p(nullptr, &cur, min_p, 1);
                break;
            case SAMPLER_TFS:
                llama_sample_tail_free(nullptr, &cur, tfs, 1);
                break;
            case SAMPLER_TYPICAL:
                llama_sample_typical(nullptr, &cur, typical_p, 1);
                break;
            case SAMPLER_TEMP:
                if (dynatemp_range > 0.0f) {
                    // A temperature of 0.7 with a range of 0.3 gives bounds of 0.4 and 1.0; the
                    // clamp keeps a wide range from going below zero.
                    const float lo = std::max(0.0f, temp - dynatemp_range);
                    const float hi = std::max(0.0f, temp + dynatemp_range);
                    llama_sample_entropy(nullptr, &cur, temp, lo, hi);
                } else {
                    sample_temperature(&cur, temp);
                }
                break;
            case SAMPLER_REP_PEN:
                sample_rep_pen(n_ctx, rep_pen_range, rep_pen, presence_penalty, &cur);
                break;
            default:
                printf("\nSampleLogits: Unknown Sampler : %d", (int) stage);
                break;
        }
    }
    return sample_token(&cur, rng);
}

// ---------------------------------------------------------------------------
// Grammar

void LoadGrammar(const std::string & gammarstr) {
    // The old grammar is freed and cleared first, so an empty or rejected text leaves none in
    // force rather than the previous one.
    if (grammar != nullptr) {
        llama_grammar_free(grammar);
        grammar = nullptr;
    }
    if (gammarstr.empty()) {
        return;
    }
    parsed_grammar = grammar_parser::parse(gammarstr.c_str());
    const auto root = parsed_grammar.rule_ids.find("root");
    if (parsed_grammar.rules.empty() || root == parsed_grammar.rule_ids.end()) {
        printf("\nIgnored invalid grammar sampler.");
        return;
    }
    if (adapter_debug_mode == 1) {
        grammar_parser::print_grammar(stderr, parsed_grammar);
    }
    // These are pointers into parsed_grammar's rules, so parsed_grammar must stay unchanged while
    // they are in use.
    std::vector<const llama_grammar_element *> rules = parsed_grammar.c_rules();
    grammar = llama_grammar_init(rules.data(), rules.size(), root->second);
    if (grammar == nullptr) {
        printf("\nIgnored invalid grammar sampler.");
    }
}

// Advances g by one token's text, or reports false and leaves g as it was. An end token changes
// nothing and is accepted only if a stack has finished.
bool frontend_grammar_accept(struct llama_grammar * g, int32_t id, bool is_eos, const std::string & piece) {
    (void) id;
    if (is_eos) {
        return any_stack_finished(g);
    }
    if (piece.empty() || piece[0] == '\0') {
        return false; // the mask never allows an empty text
    }
    const auto decoded = decode_utf8(piece, g->partial_utf8);
    // The work happens on a copy because a token may fail at a later character after its first
    // ones matched.
    llama_grammar_stacks stacks = g->stacks;
    // decode_utf8 ends its code points with a 0, which stops this loop.
    for (const uint32_t * cp = decoded.first.data(); *cp != 0; cp++) {
        stacks = llama_grammar_accept(g->rules, stacks, *cp);
        if (stacks.empty()) {
            return false;
        }
    }
    if (decoded.second.n_remain < 0) {
        return false;
    }
    g->stacks = std::move(stacks);
    // A token may end inside a character: after two bytes of a three-byte one, the state still
    // expects one byte, and the next token's text is decoded from there.
    g->partial_utf8 = decoded.second;
    return true;
}
