#pragma once

// Grammar engine internals: the grammar record, the pushdown stacks and the
// steps that the sampler chain of the front end calls one by one.
//
// A grammar's stacks point into its own copy of the rules, so a grammar is
// self-contained once built. Nothing here is synchronised: a grammar is used by
// one thread at a time.

#include "llama.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

// Upper bound on the live parse stacks of one grammar. Grammars whose
// alternatives match the same text keep one stack per way of matching and can
// double them with every character; past this bound identical stacks are
// merged, and when that is not enough the later ones are dropped, so a grammar
// keeps working (with fewer ways of going on) instead of exhausting memory.
#define LLAMA_GRAMMAR_MAX_STACKS 1024

typedef std::vector<llama_grammar_element>         llama_grammar_rule;
typedef std::vector<llama_grammar_rule>            llama_grammar_rules;
typedef std::vector<const llama_grammar_element *> llama_grammar_stack;
typedef std::vector<llama_grammar_stack>           llama_grammar_stacks;

// An unfinished UTF-8 character: the bits decoded so far and the continuation
// bytes still to come (0 none; -1 the bytes can never form a character).
struct llama_partial_utf8 {
    uint32_t value;
    int      n_remain;
};

struct llama_grammar {
    llama_grammar_rules  rules;  // each rule ends with exactly one END
    llama_grammar_stacks stacks; // top = the character set the next character must match; empty = finished
    llama_partial_utf8   partial_utf8;
};

// A token text offered to the rejection step. `code_points` is shared with the
// caller's decoded text (ended by 0) and is advanced as characters match.
struct llama_grammar_candidate {
    size_t             index;
    const uint32_t *   code_points;
    llama_partial_utf8 partial_utf8;
};

typedef std::vector<llama_grammar_candidate> llama_grammar_candidates;

// decode_utf8 and llama_grammar_accept are exported (C++ linkage) for callers
// that walk a grammar character by character.

// Decodes up to n_src bytes of src, stopping early at a zero byte, continuing
// the unfinished character `partial_start`. Returns the finished code points
// followed by a 0, and the state of the last, possibly unfinished, character.
// Bytes that cannot be UTF-8 give no code points and n_remain -1.
LLAMA_CPP_API std::pair<std::vector<uint32_t>, llama_partial_utf8> decode_utf8(const char * src, size_t n_src, llama_partial_utf8 partial_start);
LLAMA_CPP_API std::pair<std::vector<uint32_t>, llama_partial_utf8> decode_utf8(const std::string & src, llama_partial_utf8 partial_start);

// Matches one character against the set starting at pos (CHAR or CHAR_NOT;
// anything else is fatal). Returns whether it matched and the element after the set.
std::pair<bool, const llama_grammar_element *> llama_grammar_match_char(const llama_grammar_element * pos, uint32_t chr);

// Whether the unfinished character can still become a member of the set at pos.
bool llama_grammar_match_partial_utf8(const llama_grammar_element * pos, llama_partial_utf8 partial_utf8);

// Appends to new_stacks every stack that `stack` expands into (tops are
// character sets or the stack is empty), at most LLAMA_GRAMMAR_MAX_STACKS in all.
// The rules must have passed llama_grammar_check_rules.
void llama_grammar_advance_stack(const llama_grammar_rules & rules, const llama_grammar_stack & stack, llama_grammar_stacks & new_stacks);

// The stacks after one more character; empty when no stack can take it.
LLAMA_CPP_API llama_grammar_stacks llama_grammar_accept(const llama_grammar_rules & rules, const llama_grammar_stacks & stacks, uint32_t chr);

// The candidates that this stack (or, below, any of the stacks) cannot
// continue with. The shared walk follows every way of matching separately,
// which is exponential in the text length for grammars whose alternatives
// overlap; it does a bounded amount of work, and the candidates it did not
// decide are then decided one by one with equal stacks merged (again bounded;
// what is still undecided is rejected, so an allowed candidate has always been
// checked). `stacks` must not be empty (fatal).
llama_grammar_candidates llama_grammar_reject_candidates_for_stack(const llama_grammar_rules & rules, const llama_grammar_stack & stack, const llama_grammar_candidates & candidates);
llama_grammar_candidates llama_grammar_reject_candidates(const llama_grammar_rules & rules, const llama_grammar_stacks & stacks, const llama_grammar_candidates & candidates);

// Why a rule set cannot drive the engine. Expansion needs every referenced
// rule to exist and to be entered only after a character has been read;
// otherwise it recurses without end.
enum llama_grammar_fault {
    LLAMA_GRAMMAR_FAULT_NONE           = 0,
    LLAMA_GRAMMAR_FAULT_MALFORMED      = 1, // element sequence the engine cannot walk; rule_id is the rule
    LLAMA_GRAMMAR_FAULT_UNDEFINED      = 2, // rule_id is the referenced rule that is missing or empty
    LLAMA_GRAMMAR_FAULT_LEFT_RECURSION = 3, // rule_id is a rule that can reach itself before any character
};

struct llama_grammar_check_result {
    enum llama_grammar_fault fault;
    uint32_t                 rule_id;
};

// Checks every non-empty rule (empty rules are unused ids and only a fault
// when referenced). Linear in the size of the rules.
llama_grammar_check_result llama_grammar_check_rules(const llama_grammar_rules & rules);

// Copies n_rules caller rules (each a pointer to its first element, up to its
// first END; NULL for an id never defined, which stays empty) into `out`, each
// ended by one END. Element is any record of a 32-bit type and a 32-bit value.
// False, with the index in bad_rule, for a rule holding an element type
// outside the enumeration: such a value is never read as an enumerator.
template <typename Element>
bool llama_grammar_copy_rules(const Element ** rules, size_t n_rules, llama_grammar_rules & out, size_t & bad_rule) {
    static_assert(sizeof(Element) == sizeof(llama_grammar_element), "an element is a type and a value");
    out.assign(n_rules, llama_grammar_rule());
    for (size_t i = 0; i < n_rules; ++i) {
        if (rules[i] == nullptr) {
            continue;
        }
        for (const Element * pos = rules[i];; ++pos) {
            uint32_t type;
            static_assert(sizeof(type) == sizeof(pos->type), "element type is stored in 32 bits");
            memcpy(&type, &pos->type, sizeof(type));
            if (type > LLAMA_GRETYPE_CHAR_ALT) {
                bad_rule = i;
                return false;
            }
            if (type == LLAMA_GRETYPE_END) {
                break;
            }
            out[i].push_back({ (enum llama_gretype) type, pos->value });
        }
        out[i].push_back({ LLAMA_GRETYPE_END, 0 });
    }
    return true;
}

// llama_grammar_init over rules already copied (each ended by one END, empty
// for an id never defined): checks them and builds the starting stacks. NULL
// when the rules cannot drive the engine, with the reason in `reason` (no line
// end, nothing logged), so that each runtime reports it in its own log.
struct llama_grammar * llama_grammar_init_impl(llama_grammar_rules rules, size_t start_rule_index, std::string & reason);

// The piece (token text) of a token, supplied by whoever owns the vocabulary.
typedef std::string (*llama_grammar_piece_fn)(void * user_data, llama_token token);

// llama_sample_grammar without a context: eos is the end-of-sequence id and
// piece_of gives the token texts.
void llama_grammar_sample_impl(const struct llama_grammar * grammar, llama_token eos, llama_token_data_array * candidates,
                               llama_grammar_piece_fn piece_of, void * user_data);

// Advances the stacks over the piece's code points and keeps its unfinished
// character; the stacks may end up empty (the caller decides what that means).
void llama_grammar_accept_piece(struct llama_grammar * grammar, const std::string & piece);

// llama_grammar_accept_token without a context: piece is the token's text.
// The token must be one the rejection step allowed (fatal otherwise).
void llama_grammar_accept_token_impl(struct llama_grammar * grammar, llama_token eos, llama_token token, const std::string & piece);

// Seam to the vocabulary: the end-of-sequence id and the text of a token of
// the context's model. The vocabulary work defines both; until it does, the
// weak defaults in llama-grammar.cpp stop the process with a message, and
// they are only reachable through a context, which needs a loaded model.
llama_token llama_grammar_eos_of(const struct llama_context * ctx);
std::string llama_grammar_piece_of(const struct llama_context * ctx, llama_token token);
