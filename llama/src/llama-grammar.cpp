// Grammar engine: pushdown stacks over the rules of a parsed grammar, advanced
// one code point at a time, and the rejection of candidate token texts that no
// stack can continue.

#include "llama-grammar.h"
#include "llama-context.h"
#include "llama-impl.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <set>

// Work allowed to one rejection walk, in candidate-against-stack checks (each
// visit of a stack also counts a few, for its own cost). An unambiguous grammar
// stays far below it: a candidate meets each stack about once per character.
// An ambiguous one revisits the same texts along every way of matching them,
// which takes time exponential in their length.
static size_t grammar_walk_budget(size_t n_candidates, size_t n_stacks) {
    const size_t per_candidate = std::min<size_t>(32 * (n_stacks + 1), 4096);
    return std::min<size_t>(per_candidate * n_candidates, (size_t) 1 << 26) + ((size_t) 1 << 16);
}
static const size_t k_walk_visit_cost = 8;
static const size_t k_walk_max_depth  = 512;

// Stacks that the one-by-one decision of the walk's leftovers may build.
static const size_t k_recheck_budget = (size_t) 1 << 22;

static bool is_end_of_sequence(const llama_grammar_element * pos) {
    return pos->type == LLAMA_GRETYPE_END || pos->type == LLAMA_GRETYPE_ALT;
}

static bool is_char_element(const llama_grammar_element & elem) {
    switch (elem.type) {
        case LLAMA_GRETYPE_CHAR:
        case LLAMA_GRETYPE_CHAR_NOT:
        case LLAMA_GRETYPE_CHAR_ALT:
        case LLAMA_GRETYPE_CHAR_RNG_UPPER:
            return true;
        default:
            return false;
    }
}

// ---------------------------------------------------------------------------
// UTF-8

std::pair<std::vector<uint32_t>, llama_partial_utf8> decode_utf8(const char * src, size_t n_src, llama_partial_utf8 partial_start) {
    static const int lookup[] = { 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 2, 2, 3, 4 };
    const char * pos = src;
    const char * end = src + n_src;
    std::vector<uint32_t> code_points;
    code_points.reserve(n_src + 1);
    uint32_t value    = partial_start.value;
    int      n_remain = partial_start.n_remain;

    while (pos < end && *pos != 0 && n_remain > 0) {
        const uint8_t next_byte = (uint8_t) *pos;
        if ((next_byte >> 6) != 2) {
            code_points.push_back(0);
            return { std::move(code_points), { 0, -1 } };
        }
        value = (value << 6) + (next_byte & 0x3F);
        ++pos;
        --n_remain;
    }

    if (partial_start.n_remain > 0 && n_remain == 0) {
        code_points.push_back(value);
    }

    while (pos < end && *pos != 0) {
        const uint8_t first_byte = (uint8_t) *pos;
        n_remain = lookup[first_byte >> 4] - 1;
        if (n_remain < 0) {
            code_points.clear();
            code_points.push_back(0);
            return { std::move(code_points), { 0, n_remain } };
        }
        const uint8_t mask = (uint8_t) ((1 << (7 - n_remain)) - 1);
        value = first_byte & mask;
        ++pos;
        while (pos < end && *pos != 0 && n_remain > 0) {
            value = (value << 6) + ((uint8_t) *pos & 0x3F);
            ++pos;
            --n_remain;
        }
        if (n_remain == 0) {
            code_points.push_back(value);
        }
    }
    code_points.push_back(0);
    return { std::move(code_points), { value, n_remain } };
}

std::pair<std::vector<uint32_t>, llama_partial_utf8> decode_utf8(const std::string & src, llama_partial_utf8 partial_start) {
    return decode_utf8(src.c_str(), src.size(), partial_start);
}

// ---------------------------------------------------------------------------
// Character sets

std::pair<bool, const llama_grammar_element *> llama_grammar_match_char(const llama_grammar_element * pos, uint32_t chr) {
    bool found = false;
    const bool is_positive_char = pos->type == LLAMA_GRETYPE_CHAR;

    LLAMA_ASSERT(is_positive_char || pos->type == LLAMA_GRETYPE_CHAR_NOT);

    do {
        if (pos[1].type == LLAMA_GRETYPE_CHAR_RNG_UPPER) {
            found = found || (pos->value <= chr && chr <= pos[1].value);
            pos += 2;
        } else {
            found = found || pos->value == chr;
            pos += 1;
        }
    } while (pos->type == LLAMA_GRETYPE_CHAR_ALT);

    return { found == is_positive_char, pos };
}

bool llama_grammar_match_partial_utf8(const llama_grammar_element * pos, llama_partial_utf8 partial_utf8) {
    const bool is_positive_char = pos->type == LLAMA_GRETYPE_CHAR;

    LLAMA_ASSERT(is_positive_char || pos->type == LLAMA_GRETYPE_CHAR_NOT);

    const uint32_t partial_value = partial_utf8.value;
    const int      n_remain      = partial_utf8.n_remain;

    // A 7-bit character cannot be split over two bytes; more than three bytes
    // to come is not UTF-8 at all (and would overflow the shifts below).
    if (n_remain < 0 || n_remain > 3 || (n_remain == 1 && partial_value < 2)) {
        return false;
    }

    // The range of characters the finished sequence can still become.
    uint32_t       low  = partial_value << (n_remain * 6);
    const uint32_t high = low | ((1u << (n_remain * 6)) - 1);

    if (low == 0) {
        // Overlong encodings are not characters: the smallest value a sequence
        // of this length can carry.
        if (n_remain == 2) {
            low = 1u << 11;
        } else if (n_remain == 3) {
            low = 1u << 16;
        }
    }

    do {
        if (pos[1].type == LLAMA_GRETYPE_CHAR_RNG_UPPER) {
            if (pos->value <= high && low <= pos[1].value) {
                return is_positive_char;
            }
            pos += 2;
        } else {
            if (low <= pos->value && pos->value <= high) {
                return is_positive_char;
            }
            pos += 1;
        }
    } while (pos->type == LLAMA_GRETYPE_CHAR_ALT);

    return !is_positive_char;
}

// ---------------------------------------------------------------------------
// Stacks

// Expands `stack` until every top is a character set. Depth-first with an
// explicit work list, so a long chain of rules cannot exhaust the thread's
// stack; the alternatives are queued in reverse so they come out in rule order.
// Stops when `new_stacks` holds `cap` stacks and answers false then.
static bool grammar_advance_stack(const llama_grammar_rules & rules, const llama_grammar_stack & stack,
                                  llama_grammar_stacks & new_stacks, size_t cap) {
    std::vector<llama_grammar_stack> todo;
    todo.push_back(stack);

    while (!todo.empty()) {
        llama_grammar_stack cur = std::move(todo.back());
        todo.pop_back();

        if (cur.empty()) {
            if (new_stacks.size() >= cap) {
                return false;
            }
            new_stacks.push_back(std::move(cur));
            continue;
        }

        const llama_grammar_element * pos = cur.back();

        switch (pos->type) {
            case LLAMA_GRETYPE_RULE_REF: {
                const size_t rule_id = pos->value;
                LLAMA_ASSERT(rule_id < rules.size() && !rules[rule_id].empty());
                const llama_grammar_element * subpos = rules[rule_id].data();
                const size_t first_new = todo.size();
                while (true) {
                    llama_grammar_stack new_stack(cur.begin(), cur.end() - 1);
                    if (!is_end_of_sequence(pos + 1)) {
                        new_stack.push_back(pos + 1);
                    }
                    if (!is_end_of_sequence(subpos)) {
                        new_stack.push_back(subpos);
                    }
                    todo.push_back(std::move(new_stack));
                    while (!is_end_of_sequence(subpos)) {
                        subpos++;
                    }
                    if (subpos->type != LLAMA_GRETYPE_ALT) {
                        break;
                    }
                    subpos++;
                }
                std::reverse(todo.begin() + first_new, todo.end());
                break;
            }
            case LLAMA_GRETYPE_CHAR:
            case LLAMA_GRETYPE_CHAR_NOT:
                if (new_stacks.size() >= cap) {
                    return false;
                }
                new_stacks.push_back(std::move(cur));
                break;
            default:
                // the element check of llama_grammar_init rules this out
                LLAMA_ASSERT(false);
        }
    }
    return true;
}

void llama_grammar_advance_stack(const llama_grammar_rules & rules, const llama_grammar_stack & stack, llama_grammar_stacks & new_stacks) {
    grammar_advance_stack(rules, stack, new_stacks, LLAMA_GRAMMAR_MAX_STACKS);
}

// Drops repeated stacks, keeping the first of each in place. Two equal stacks
// accept exactly the same texts, so only the count changes.
static void grammar_merge_stacks(llama_grammar_stacks & stacks) {
    std::set<llama_grammar_stack> seen;
    size_t n_kept = 0;
    for (size_t i = 0; i < stacks.size(); ++i) {
        if (seen.insert(stacks[i]).second) {
            if (n_kept != i) {
                stacks[n_kept] = std::move(stacks[i]);
            }
            ++n_kept;
        }
    }
    stacks.resize(n_kept);
}

llama_grammar_stacks llama_grammar_accept(const llama_grammar_rules & rules, const llama_grammar_stacks & stacks, uint32_t chr) {
    llama_grammar_stacks new_stacks;

    for (const auto & stack : stacks) {
        if (stack.empty()) {
            continue;
        }

        auto match = llama_grammar_match_char(stack.back(), chr);
        if (!match.first) {
            continue;
        }

        const llama_grammar_element * pos = match.second;

        llama_grammar_stack new_stack(stack.begin(), stack.end() - 1);
        if (!is_end_of_sequence(pos)) {
            new_stack.push_back(pos);
        }
        // Room for twice the bound, so that merging has something to work on
        // before stacks are dropped.
        grammar_advance_stack(rules, new_stack, new_stacks, 2 * LLAMA_GRAMMAR_MAX_STACKS);
        if (new_stacks.size() > LLAMA_GRAMMAR_MAX_STACKS) {
            grammar_merge_stacks(new_stacks);
            if (new_stacks.size() > LLAMA_GRAMMAR_MAX_STACKS) {
                new_stacks.resize(LLAMA_GRAMMAR_MAX_STACKS);
                break;
            }
        }
    }

    return new_stacks;
}

// ---------------------------------------------------------------------------
// Rejection

// The state of one rejection walk: work left and the current character depth.
struct grammar_walk {
    size_t budget;
    size_t depth;
};

static void grammar_reject_candidates(const llama_grammar_rules & rules, const llama_grammar_stacks & stacks,
                                      const llama_grammar_candidates & candidates, llama_grammar_candidates & rejects,
                                      grammar_walk & walk);

static void grammar_reject_candidates_for_stack(const llama_grammar_rules & rules, const llama_grammar_stack & stack,
                                                const llama_grammar_candidates & candidates,
                                                llama_grammar_candidates & rejects, grammar_walk & walk) {
    // Each character is one level of recursion; a text too long for that is
    // left to the one-by-one decision, which does not recurse.
    if (walk.budget < candidates.size() + k_walk_visit_cost || walk.depth > k_walk_max_depth) {
        walk.budget = 0;
        rejects.insert(rejects.end(), candidates.begin(), candidates.end());
        return;
    }
    walk.budget -= candidates.size() + k_walk_visit_cost;

    if (stack.empty()) {
        for (const auto & tok : candidates) {
            if (*tok.code_points != 0 || tok.partial_utf8.n_remain != 0) {
                rejects.push_back(tok);
            }
        }
        return;
    }

    const llama_grammar_element * stack_pos = stack.back();

    llama_grammar_candidates next_candidates;
    for (const auto & tok : candidates) {
        if (*tok.code_points == 0) {
            // reached the end of the text; only an unfinished character can
            // still rule it out
            if (tok.partial_utf8.n_remain != 0 && !llama_grammar_match_partial_utf8(stack_pos, tok.partial_utf8)) {
                rejects.push_back(tok);
            }
        } else if (llama_grammar_match_char(stack_pos, *tok.code_points).first) {
            next_candidates.push_back({ tok.index, tok.code_points + 1, tok.partial_utf8 });
        } else {
            rejects.push_back(tok);
        }
    }

    if (next_candidates.empty()) {
        return;
    }

    const llama_grammar_element * stack_pos_after = llama_grammar_match_char(stack_pos, 0).second;

    llama_grammar_stack stack_after(stack.begin(), stack.end() - 1);
    if (!is_end_of_sequence(stack_pos_after)) {
        stack_after.push_back(stack_pos_after);
    }
    llama_grammar_stacks next_stacks;
    grammar_advance_stack(rules, stack_after, next_stacks, LLAMA_GRAMMAR_MAX_STACKS);

    llama_grammar_candidates next_rejects;
    walk.depth++;
    grammar_reject_candidates(rules, next_stacks, next_candidates, next_rejects, walk);
    walk.depth--;
    for (const auto & tok : next_rejects) {
        rejects.push_back({ tok.index, tok.code_points - 1, tok.partial_utf8 });
    }
}

static void grammar_reject_candidates(const llama_grammar_rules & rules, const llama_grammar_stacks & stacks,
                                      const llama_grammar_candidates & candidates, llama_grammar_candidates & rejects,
                                      grammar_walk & walk) {
    LLAMA_ASSERT(!stacks.empty());

    if (candidates.empty()) {
        return;
    }

    // A candidate survives as soon as one stack can continue it: each stack
    // only sees what the stacks before it rejected.
    llama_grammar_candidates remaining;
    grammar_reject_candidates_for_stack(rules, stacks.front(), candidates, remaining, walk);
    for (size_t i = 1; i < stacks.size() && !remaining.empty(); ++i) {
        llama_grammar_candidates next;
        grammar_reject_candidates_for_stack(rules, stacks[i], remaining, next, walk);
        remaining = std::move(next);
    }
    rejects.insert(rejects.end(), remaining.begin(), remaining.end());
}

// Whether the candidate's text can follow `stacks`, found by accepting it one
// character at a time as llama_grammar_accept does, equal stacks merged. Used
// for the candidates the shared walk gave up on: where that walk follows every
// way of matching separately, this one follows each distinct stack once.
static bool grammar_candidate_possible(const llama_grammar_rules & rules, const llama_grammar_stacks & stacks,
                                       const llama_grammar_candidate & tok, size_t & budget) {
    const llama_grammar_stacks * cur = &stacks;
    llama_grammar_stacks next;
    for (const uint32_t * cp = tok.code_points; *cp != 0; ++cp) {
        next = llama_grammar_accept(rules, *cur, *cp);
        if (next.empty() || budget < next.size()) {
            return false;
        }
        budget -= next.size();
        cur = &next;
    }
    if (tok.partial_utf8.n_remain == 0) {
        return true;
    }
    for (const auto & stack : *cur) {
        if (!stack.empty() && llama_grammar_match_partial_utf8(stack.back(), tok.partial_utf8)) {
            return true;
        }
    }
    return false;
}

static llama_grammar_candidates grammar_reject_bounded(const llama_grammar_rules & rules, const llama_grammar_stacks & stacks,
                                                       const llama_grammar_candidates & candidates) {
    grammar_walk walk = { grammar_walk_budget(candidates.size(), stacks.size()), 0 };
    llama_grammar_candidates rejects;
    grammar_reject_candidates(rules, stacks, candidates, rejects, walk);
    if (walk.budget > 0) {
        return rejects;
    }

    // The walk ran out of work and rejected what it had not decided yet;
    // decide those (among the true rejects) again, within a budget of their own.
    size_t recheck_budget = k_recheck_budget;
    llama_grammar_candidates still_rejected;
    for (const auto & tok : rejects) {
        if (!grammar_candidate_possible(rules, stacks, tok, recheck_budget)) {
            still_rejected.push_back(tok);
        }
    }
    return still_rejected;
}

llama_grammar_candidates llama_grammar_reject_candidates_for_stack(const llama_grammar_rules & rules, const llama_grammar_stack & stack,
                                                                   const llama_grammar_candidates & candidates) {
    return grammar_reject_bounded(rules, llama_grammar_stacks{ stack }, candidates);
}

llama_grammar_candidates llama_grammar_reject_candidates(const llama_grammar_rules & rules, const llama_grammar_stacks & stacks,
                                                         const llama_grammar_candidates & candidates) {
    LLAMA_ASSERT(!stacks.empty());
    return grammar_reject_bounded(rules, stacks, candidates);
}

// ---------------------------------------------------------------------------
// Rule checks

// Element order inside one rule: sets are CHAR/CHAR_NOT followed by CHAR_ALT
// members, each member optionally followed by one CHAR_RNG_UPPER.
static bool grammar_rule_well_formed(const llama_grammar_rules & rules, const llama_grammar_rule & rule,
                                     llama_grammar_check_result & result) {
    for (size_t i = 0; i < rule.size(); ++i) {
        const llama_grammar_element & elem = rule[i];
        const bool last = i + 1 == rule.size();
        switch (elem.type) {
            case LLAMA_GRETYPE_END:
                if (!last) {
                    return false;
                }
                break;
            case LLAMA_GRETYPE_ALT:
            case LLAMA_GRETYPE_CHAR:
            case LLAMA_GRETYPE_CHAR_NOT:
                break;
            case LLAMA_GRETYPE_RULE_REF:
                if (elem.value >= rules.size() || rules[elem.value].empty()) {
                    result = { LLAMA_GRAMMAR_FAULT_UNDEFINED, elem.value };
                    return true; // reported as undefined, not malformed
                }
                break;
            case LLAMA_GRETYPE_CHAR_ALT:
                if (i == 0 || !is_char_element(rule[i - 1])) {
                    return false;
                }
                break;
            case LLAMA_GRETYPE_CHAR_RNG_UPPER:
                if (i == 0 || !is_char_element(rule[i - 1]) || rule[i - 1].type == LLAMA_GRETYPE_CHAR_RNG_UPPER) {
                    return false;
                }
                break;
            default:
                return false;
        }
    }
    return !rule.empty() && rule.back().type == LLAMA_GRETYPE_END;
}

llama_grammar_check_result llama_grammar_check_rules(const llama_grammar_rules & rules) {
    const size_t n_rules = rules.size();

    for (size_t r = 0; r < n_rules; ++r) {
        if (rules[r].empty()) {
            continue;
        }
        llama_grammar_check_result result = { LLAMA_GRAMMAR_FAULT_NONE, 0 };
        if (!grammar_rule_well_formed(rules, rules[r], result)) {
            return { LLAMA_GRAMMAR_FAULT_MALFORMED, (uint32_t) r };
        }
        if (result.fault != LLAMA_GRAMMAR_FAULT_NONE) {
            return result;
        }
    }

    // Which rules can match the empty text: an alternative made only of
    // references to such rules. Worklist over reference counts, so the cost
    // stays linear however the rules are ordered.
    struct alternative {
        uint32_t owner;
        size_t   n_open; // references not yet known to match empty
        bool     has_char;
    };
    std::vector<alternative>         alts;
    std::vector<std::vector<size_t>> uses(n_rules); // rule -> alternatives referencing it, once per reference
    for (size_t r = 0; r < n_rules; ++r) {
        const llama_grammar_rule & rule = rules[r];
        if (rule.empty()) {
            continue;
        }
        alts.push_back({ (uint32_t) r, 0, false });
        for (const auto & elem : rule) {
            if (elem.type == LLAMA_GRETYPE_ALT) {
                alts.push_back({ (uint32_t) r, 0, false });
            } else if (elem.type == LLAMA_GRETYPE_RULE_REF) {
                alts.back().n_open++;
                uses[elem.value].push_back(alts.size() - 1);
            } else if (elem.type != LLAMA_GRETYPE_END) {
                alts.back().has_char = true;
            }
        }
    }

    std::vector<bool>     nullable(n_rules, false);
    std::vector<uint32_t> queue;
    for (const auto & alt : alts) {
        if (!alt.has_char && alt.n_open == 0 && !nullable[alt.owner]) {
            nullable[alt.owner] = true;
            queue.push_back(alt.owner);
        }
    }
    while (!queue.empty()) {
        const uint32_t r = queue.back();
        queue.pop_back();
        for (size_t a : uses[r]) {
            alternative & alt = alts[a];
            if (alt.has_char) {
                continue;
            }
            if (--alt.n_open == 0 && !nullable[alt.owner]) {
                nullable[alt.owner] = true;
                queue.push_back(alt.owner);
            }
        }
    }

    // Rules entered before any character: the references at the start of an
    // alternative and those after a run of references that can match empty.
    std::vector<std::vector<uint32_t>> first(n_rules);
    for (size_t r = 0; r < n_rules; ++r) {
        bool at_start = true;
        for (const auto & elem : rules[r]) {
            if (elem.type == LLAMA_GRETYPE_ALT || elem.type == LLAMA_GRETYPE_END) {
                at_start = true;
            } else if (!at_start) {
                continue;
            } else if (elem.type == LLAMA_GRETYPE_RULE_REF) {
                first[r].push_back(elem.value);
                at_start = nullable[elem.value];
            } else {
                at_start = false;
            }
        }
    }

    // A cycle among those entries is endless expansion. Iterative depth-first
    // search: grammars may chain more rules than the thread's stack allows.
    enum { WHITE, GREY, BLACK };
    std::vector<uint8_t> colour(n_rules, WHITE);
    std::vector<std::pair<uint32_t, size_t>> path;
    for (size_t root = 0; root < n_rules; ++root) {
        if (colour[root] != WHITE) {
            continue;
        }
        colour[root] = GREY;
        path.push_back({ (uint32_t) root, 0 });
        while (!path.empty()) {
            auto & top = path.back();
            if (top.second == first[top.first].size()) {
                colour[top.first] = BLACK;
                path.pop_back();
                continue;
            }
            const uint32_t next = first[top.first][top.second++];
            if (colour[next] == GREY) {
                return { LLAMA_GRAMMAR_FAULT_LEFT_RECURSION, next };
            }
            if (colour[next] == WHITE) {
                colour[next] = GREY;
                path.push_back({ next, 0 });
            }
        }
    }

    return { LLAMA_GRAMMAR_FAULT_NONE, 0 };
}

// ---------------------------------------------------------------------------
// Grammar lifetime

struct llama_grammar * llama_grammar_init_impl(llama_grammar_rules rules, size_t start_rule_index, std::string & reason) {
    if (start_rule_index >= rules.size()) {
        reason = format("start rule %zu outside the %zu rules", start_rule_index, rules.size());
        return nullptr;
    }

    const llama_grammar_check_result check = llama_grammar_check_rules(rules);
    if (check.fault != LLAMA_GRAMMAR_FAULT_NONE || rules[start_rule_index].empty()) {
        static const char * const reasons[] = { "missing start rule", "malformed rule", "undefined rule", "left-recursive rule" };
        const uint32_t rule_id = check.fault == LLAMA_GRAMMAR_FAULT_NONE ? (uint32_t) start_rule_index : check.rule_id;
        reason = format("%s %u", reasons[check.fault], rule_id);
        return nullptr;
    }

    std::unique_ptr<llama_grammar> grammar(new llama_grammar{ std::move(rules), {}, { 0, 0 } });

    // The stacks point into the grammar's own rules, now that they no longer move.
    const llama_grammar_element * pos = grammar->rules[start_rule_index].data();
    bool complete = true;
    while (true) {
        llama_grammar_stack stack;
        if (!is_end_of_sequence(pos)) {
            stack.push_back(pos);
        }
        if (!grammar_advance_stack(grammar->rules, stack, grammar->stacks, 2 * LLAMA_GRAMMAR_MAX_STACKS)) {
            complete = false;
            break;
        }
        while (!is_end_of_sequence(pos)) {
            pos++;
        }
        if (pos->type != LLAMA_GRETYPE_ALT) {
            break;
        }
        pos++;
    }
    if (complete && grammar->stacks.size() > LLAMA_GRAMMAR_MAX_STACKS) {
        grammar_merge_stacks(grammar->stacks);
    }
    // Dropping ways of parsing before the first character would silently
    // change the grammar: refuse it instead.
    if (!complete || grammar->stacks.size() > LLAMA_GRAMMAR_MAX_STACKS) {
        reason = format("the start rule opens more than %d ways of parsing", LLAMA_GRAMMAR_MAX_STACKS);
        return nullptr;
    }

    return grammar.release();
}

static struct llama_grammar * llama_grammar_init_checked(const llama_grammar_element ** rules, size_t n_rules,
                                                        size_t start_rule_index) {
    if (rules == nullptr || start_rule_index >= n_rules) {
        LLAMA_LOG_ERROR("%s: start rule %zu outside the %zu rules\n", __func__, start_rule_index, n_rules);
        return nullptr;
    }

    // A NULL rule is an id that was never defined: it stays empty, and the
    // check of the rules refuses the grammar if anything refers to it.
    llama_grammar_rules copied;
    size_t bad_rule = 0;
    if (!llama_grammar_copy_rules(rules, n_rules, copied, bad_rule)) {
        LLAMA_LOG_ERROR("%s: malformed rule %zu\n", __func__, bad_rule);
        return nullptr;
    }

    std::string reason;
    llama_grammar * grammar = llama_grammar_init_impl(std::move(copied), start_rule_index, reason);
    if (grammar == nullptr) {
        LLAMA_LOG_ERROR("%s: %s\n", __func__, reason.c_str());
    }
    return grammar;
}

struct llama_grammar * llama_grammar_init(const llama_grammar_element ** rules, size_t n_rules, size_t start_rule_index) {
    try {
        return llama_grammar_init_checked(rules, n_rules, start_rule_index);
    } catch (const std::exception & e) {
        LLAMA_LOG_ERROR("%s: %s\n", __func__, e.what());
        return nullptr;
    }
}

void llama_grammar_free(struct llama_grammar * grammar) {
    delete grammar;
}

static struct llama_grammar * llama_grammar_copy_checked(const struct llama_grammar * grammar) {
    if (grammar == nullptr) {
        return nullptr;
    }

    std::unique_ptr<llama_grammar> result(new llama_grammar{ grammar->rules, grammar->stacks, grammar->partial_utf8 });

    // Rule storage ordered by address, to find the rule each stack entry lies in.
    std::vector<std::pair<uintptr_t, size_t>> starts;
    starts.reserve(grammar->rules.size());
    for (size_t i = 0; i < grammar->rules.size(); ++i) {
        if (!grammar->rules[i].empty()) {
            starts.push_back({ (uintptr_t) grammar->rules[i].data(), i });
        }
    }
    std::sort(starts.begin(), starts.end());

    for (auto & stack : result->stacks) {
        for (auto & entry : stack) {
            const uintptr_t addr = (uintptr_t) entry;
            auto it = std::upper_bound(starts.begin(), starts.end(), std::make_pair(addr, SIZE_MAX));
            LLAMA_ASSERT(it != starts.begin());
            --it;
            const size_t rule_id = it->second;
            const size_t index   = (addr - it->first) / sizeof(llama_grammar_element);
            LLAMA_ASSERT(index < grammar->rules[rule_id].size());
            entry = &result->rules[rule_id][index];
        }
    }

    return result.release();
}

struct llama_grammar * llama_grammar_copy(const struct llama_grammar * grammar) {
    try {
        return llama_grammar_copy_checked(grammar);
    } catch (const std::exception & e) {
        LLAMA_LOG_ERROR("%s: %s\n", __func__, e.what());
        return nullptr;
    }
}

// ---------------------------------------------------------------------------
// Sampling

void llama_grammar_sample_impl(const struct llama_grammar * grammar, llama_token eos, llama_token_data_array * candidates,
                               llama_grammar_piece_fn piece_of, void * user_data) {
    bool allow_eos = false;
    for (const auto & stack : grammar->stacks) {
        if (stack.empty()) {
            allow_eos = true;
            break;
        }
    }

    // Reserved up front: the candidates point into the decoded texts.
    std::vector<std::pair<std::vector<uint32_t>, llama_partial_utf8>> candidates_decoded;
    candidates_decoded.reserve(candidates->size);
    llama_grammar_candidates candidates_grammar;
    candidates_grammar.reserve(candidates->size);

    for (size_t i = 0; i < candidates->size; ++i) {
        const llama_token id = candidates->data[i].id;
        if (id == eos) {
            if (!allow_eos) {
                candidates->data[i].logit = -INFINITY;
            }
            continue;
        }
        const std::string piece = piece_of(user_data, id);
        if (piece.empty() || piece[0] == 0) {
            candidates->data[i].logit = -INFINITY;
        } else {
            candidates_decoded.push_back(decode_utf8(piece, grammar->partial_utf8));
            candidates_grammar.push_back({ i, candidates_decoded.back().first.data(), candidates_decoded.back().second });
        }
    }

    // A grammar with no stacks left can continue no text at all.
    if (grammar->stacks.empty()) {
        for (const auto & cand : candidates_grammar) {
            candidates->data[cand.index].logit = -INFINITY;
        }
        return;
    }

    const auto rejects = llama_grammar_reject_candidates(grammar->rules, grammar->stacks, candidates_grammar);
    for (const auto & reject : rejects) {
        candidates->data[reject.index].logit = -INFINITY;
    }
}

void llama_grammar_accept_piece(struct llama_grammar * grammar, const std::string & piece) {
    // Stops at the first 0, as rejection does: an overlong encoding of NUL
    // ends the text there too, so both see the same characters.
    const auto decoded = decode_utf8(piece, grammar->partial_utf8);
    for (const uint32_t * pos = decoded.first.data(); *pos != 0; ++pos) {
        grammar->stacks = llama_grammar_accept(grammar->rules, grammar->stacks, *pos);
    }
    grammar->partial_utf8 = decoded.second;
}

void llama_grammar_accept_token_impl(struct llama_grammar * grammar, llama_token eos, llama_token token, const std::string & piece) {
    if (token == eos) {
        for (const auto & stack : grammar->stacks) {
            if (stack.empty()) {
                return;
            }
        }
        LLAMA_ASSERT(false);
    }

    llama_grammar_accept_piece(grammar, piece);
    LLAMA_ASSERT(!grammar->stacks.empty());
}

// ---------------------------------------------------------------------------
// Context entry points

__attribute__((weak)) llama_token llama_grammar_eos_of(const struct llama_context * ctx) {
    LLAMA_ASSERT(false && "vocabulary not linked: llama_grammar_eos_of");
    return -1;
}

__attribute__((weak)) std::string llama_grammar_piece_of(const struct llama_context * ctx, llama_token token) {
    LLAMA_ASSERT(false && "vocabulary not linked: llama_grammar_piece_of");
    return std::string();
}

static std::string grammar_context_piece(void * user_data, llama_token token) {
    return llama_grammar_piece_of((const struct llama_context *) user_data, token);
}

void llama_sample_grammar(struct llama_context * ctx, llama_token_data_array * candidates, const struct llama_grammar * grammar) {
    LLAMA_ASSERT(ctx);
    const int64_t t_start_sample_us = ggml_time_us();

    llama_grammar_sample_impl(grammar, llama_grammar_eos_of(ctx), candidates, grammar_context_piece, ctx);

    ctx->t_sample_us += ggml_time_us() - t_start_sample_us;
}

void llama_grammar_accept_token(struct llama_context * ctx, struct llama_grammar * grammar, llama_token token) {
    LLAMA_ASSERT(ctx);
    const int64_t t_start_sample_us = ggml_time_us();

    const llama_token eos = llama_grammar_eos_of(ctx);
    if (token == eos) {
        // finishing adds no time; the check itself is that of the helper
        llama_grammar_accept_token_impl(grammar, eos, token, std::string());
        return;
    }
    llama_grammar_accept_token_impl(grammar, eos, token, llama_grammar_piece_of(ctx, token));

    ctx->t_sample_us += ggml_time_us() - t_start_sample_us;
}
