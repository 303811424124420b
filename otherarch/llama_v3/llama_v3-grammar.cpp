// Grammar-constrained sampling of the LLaMA v3 runtime: building a grammar
// from the caller's rules, masking candidates and accepting tokens, over the
// shared grammar engine (llama-grammar.h).

#include "llama_v3-grammar.h"
#include "llama_v3-context.h"
#include "llama_v3-impl.h"

#include "ggml.h"

#include <cmath>
#include <exception>
#include <memory>
#include <string>
#include <vector>

static_assert(sizeof(llama_v3_grammar_element) == sizeof(llama_grammar_element), "elements are a type and a value");

struct llama_v3_grammar * llama_v3_grammar_init(const llama_v3_grammar_element ** rules, size_t n_rules,
                                                size_t start_rule_index) {
    static const char * const fn = "llama_v3_grammar_init";
    try {
        if (rules == nullptr || start_rule_index >= n_rules) {
            LLAMA_V3_LOG_ERROR("%s: start rule %zu outside the %zu rules\n", fn, start_rule_index, n_rules);
            return nullptr;
        }

        // A NULL rule is an index never defined: it stays empty, and the
        // check of the rules refuses the grammar if anything refers to it.
        llama_grammar_rules copied;
        size_t bad_rule = 0;
        if (!llama_grammar_copy_rules(rules, n_rules, copied, bad_rule)) {
            LLAMA_V3_LOG_ERROR("%s: malformed rule %zu\n", fn, bad_rule);
            return nullptr;
        }

        // Every reference is checked against the rules, and rules entered
        // again before a character is read (endless expansion) are refused.
        std::string reason;
        std::unique_ptr<llama_grammar, decltype(&llama_grammar_free)> state(
            llama_grammar_init_impl(std::move(copied), start_rule_index, reason), llama_grammar_free);
        if (!state) {
            LLAMA_V3_LOG_ERROR("%s: %s\n", fn, reason.c_str());
            return nullptr;
        }
        llama_v3_grammar * grammar = new llama_v3_grammar(state.get());
        state.release();
        return grammar;
    } catch (const std::exception & err) {
        LLAMA_V3_LOG_ERROR("%s: failed to build the grammar: %s\n", fn, err.what());
    }
    return nullptr;
}

void llama_v3_grammar_free(struct llama_v3_grammar * grammar) {
    delete grammar;
}

struct llama_v3_grammar * llama_v3_grammar_copy(const struct llama_v3_grammar * grammar) {
    if (grammar == nullptr) {
        return nullptr;
    }
    try {
        std::unique_ptr<llama_grammar, decltype(&llama_grammar_free)> state(llama_grammar_copy(grammar->state),
                                                                            llama_grammar_free);
        llama_v3_grammar * copy = new llama_v3_grammar(state.get());
        state.release();
        return copy;
    } catch (const std::exception & err) {
        LLAMA_V3_LOG_ERROR("%s: failed to copy the grammar: %s\n", "llama_v3_grammar_copy", err.what());
    }
    return nullptr;
}

// The token's text in the context's vocabulary; an id outside it has none.
static std::string llama_v3_grammar_piece(void * user_data, llama_token token) {
    const char * text = llama_v3_token_to_str((const struct llama_v3_context *) user_data, token);
    return text ? std::string(text) : std::string();
}

void llama_v3_sample_grammar(struct llama_v3_context * ctx, llama_v3_token_data_array * candidates,
                             const struct llama_v3_grammar * grammar) {
    LLAMA_V3_ASSERT(ctx);
    LLAMA_V3_ASSERT(grammar);

    const int64_t t_start_sample_us = ggml_time_us();

    try {
        // The engine masks lists of the current runtime's records, which hold
        // the same fields; the list itself keeps its order and sorted flag.
        std::vector<llama_token_data> masked(candidates->size);
        for (size_t i = 0; i < candidates->size; ++i) {
            masked[i] = { candidates->data[i].id, candidates->data[i].logit, candidates->data[i].p };
        }
        llama_token_data_array arr = { masked.data(), masked.size(), candidates->sorted };
        llama_grammar_sample_impl(grammar->state, llama_v3_token_eos(), &arr, llama_v3_grammar_piece, ctx);
        for (size_t i = 0; i < candidates->size; ++i) {
            candidates->data[i].logit = masked[i].logit;
        }
    } catch (const std::exception & err) {
        LLAMA_V3_LOG_ERROR("%s: %s\n", "llama_v3_sample_grammar", err.what());
    }

    ctx->t_sample_us += ggml_time_us() - t_start_sample_us;
}

void llama_v3_grammar_accept_token(struct llama_v3_context * ctx, struct llama_v3_grammar * grammar,
                                   llama_v3_token token) {
    LLAMA_V3_ASSERT(ctx);
    LLAMA_V3_ASSERT(grammar);

    const int64_t t_start_sample_us = ggml_time_us();

    llama_grammar * state = grammar->state;

    if (token == llama_v3_token_eos()) {
        // finishing adds no time
        for (const auto & stack : state->stacks) {
            if (stack.empty()) {
                return;
            }
        }
        LLAMA_V3_ASSERT(false);
    }

    try {
        llama_grammar_accept_piece(state, llama_v3_grammar_piece(ctx, token));
    } catch (const std::exception & err) {
        LLAMA_V3_LOG_ERROR("%s: %s\n", "llama_v3_grammar_accept_token", err.what());
        return;
    }
    LLAMA_V3_ASSERT_IN(LLAMA_V3_MAIN_SOURCE, !state->stacks.empty(), "!grammar->stacks.empty()");

    ctx->t_sample_us += ggml_time_us() - t_start_sample_us;
}
