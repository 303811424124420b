#pragma once

// The grammar record of the LLaMA v3 runtime. The engine itself (rules,
// pushdown stacks, candidate rejection, UTF-8 decoding) is the current
// runtime's, whose grammar state this record owns; what is the runtime's own
// is the element type of its rules, its log channel, its assertion lines and
// its context (token texts, end-of-sequence id, sampling time).

#include "llama_v3.h"
#include "llama-grammar.h"

struct llama_v3_grammar {
    // own rules, stacks pointing into them and the pending UTF-8 state; never NULL
    struct llama_grammar * state;

    explicit llama_v3_grammar(struct llama_grammar * state) : state(state) {}
    ~llama_v3_grammar() { llama_grammar_free(state); }

    llama_v3_grammar(const llama_v3_grammar &) = delete;
    llama_v3_grammar & operator=(const llama_v3_grammar &) = delete;
};
