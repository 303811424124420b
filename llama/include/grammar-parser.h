#pragma once

// Grammar text to rules. A grammar is lines of `name ::= alternatives`, with
// double-quoted literals, [character sets] (ranges, ^ to negate), (groups),
// `|` between alternatives, and the marks * + ? after an item. Groups and
// marks become generated rules, so the result holds only alternatives,
// character sets and rule references: the input of llama_grammar_init.
//
// Plain functions over a state owned by the caller; no shared state.

#include "llama.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#define GRAMMAR_API __attribute__((visibility("default")))

namespace grammar_parser {

// Groups may nest this deep; grammars come from requests, and nesting is
// parsed by recursion.
constexpr int max_nesting = 256;

struct parse_state {
    std::map<std::string, uint32_t>                 rule_ids; // every name defined, referenced or generated
    std::vector<std::vector<llama_grammar_element>> rules;    // by id; each defined rule ends with END

    // Pointers to the first element of each rule in id order (NULL for an
    // empty rule); valid while this state is neither changed nor destroyed.
    GRAMMAR_API std::vector<const llama_grammar_element *> c_rules() const;
};

// Parses a NUL-terminated grammar text. Any error (syntax, a reference to a
// rule never defined, a rule that reaches itself before reading a character,
// groups nested deeper than max_nesting, rules but none named "root") is
// printed to standard error and gives an empty state. Never throws.
GRAMMAR_API parse_state parse(const char * src);

// Parses alternatives at src into the rule `rule_id` (named rule_name, the base
// of generated names); nested = inside a group, where newlines are spaces.
// Returns the position after them. Throws std::runtime_error on a syntax error.
GRAMMAR_API const char * parse_alternates(parse_state & state, const char * src, const std::string & rule_name,
                                          uint32_t rule_id, bool nested);

// Writes every rule, one line each, in id order. Errors (a malformed rule) are
// reported on standard error; the lines before the faulty rule stay written.
GRAMMAR_API void print_grammar(FILE * file, const parse_state & state);

} // namespace grammar_parser
