// Grammar text to rules: one pass, no backtracking; generated rules are
// appended as their groups and marks are met.

#include "grammar-parser.h"

#include "llama-grammar.h"

#include <stdexcept>

namespace grammar_parser {

// Turns grammar text into numbered rules made of flat elements, and prints such rules back as
// text. parse skips from rule to rule with read_rule, which hands the body to parse_alternates_at;
// that and read_sequence call each other for groups. The readers take a position and return the
// one just after what they consumed. Names and rules share one numbering in parse_state: an id is
// given out when a name is first met and store_rule fills its slot later, so a reference may
// precede its definition. Errors travel as exceptions, caught in parse and print_grammar.
static uint32_t rule_id_for(parse_state & state, const char * src, size_t len) {
    const uint32_t next_id = (uint32_t) state.rule_ids.size();
    // emplace leaves an existing entry alone, so a known name returns its old id and next_id goes
    // unused. As ids come from the map's size and entries are not removed here, they stay dense
    // and unique.
    auto result = state.rule_ids.emplace(std::string(src, len), next_id);
    return result.first->second;
}

// Reserves an id for a rule the text does not name. The '_' is not a word character, so a name
// written in the grammar cannot collide with it: the first group in root, when only root is known,
// becomes root_1.
static uint32_t new_generated_rule(parse_state & state, const std::string & base_name) {
    const uint32_t next_id = (uint32_t) state.rule_ids.size();
    state.rule_ids[base_name + '_' + std::to_string(next_id)] = next_id;
    return next_id;
}

// Ids are given out before bodies are complete, so rules can arrive out of order. Growing the
// vector leaves empty rules in the gaps, and an empty rule therefore means "not defined". Storing
// under an id again replaces the earlier body.
static void store_rule(parse_state & state, uint32_t rule_id, const std::vector<llama_grammar_element> & rule) {
    if (state.rules.size() <= rule_id) {
        state.rules.resize(rule_id + 1);
    }
    state.rules[rule_id] = rule;
}

static bool is_word_char(char c) {
    return ('a' <= c && c <= 'z') || ('A' <= c && c <= 'Z') || c == '-' || ('0' <= c && c <= '9');
}

// Reads exactly size digits, most significant first: "41" gives 4, then 4 * 16 + 1 = 65. Eight
// digits still fit the 32-bit value.
static std::pair<uint32_t, const char *> read_hex(const char * src, int size) {
    const char * pos = src;
    uint32_t value = 0;
    for (int i = 0; i < size; ++i, ++pos) {
        const char c = *pos;
        value <<= 4;
        if ('a' <= c && c <= 'f') {
            value += c - 'a' + 10;
        } else if ('A' <= c && c <= 'F') {
            value += c - 'A' + 10;
        } else if ('0' <= c && c <= '9') {
            value += c - '0';
        } else {
            // also the end of the text, which is never a digit
            throw std::runtime_error("expecting " + std::to_string(size) + " hex chars at " + src);
        }
    }
    return { value, pos };
}

static std::pair<uint32_t, const char *> read_utf8_char(const char * src) {
    // Sequence length by the top four bits of the first byte. For the bytes C3 A9, entry 12 gives
    // length 2, the mask 0x3F leaves 3, and (3 << 6) + 0x29 = 0xE9.
    static const int lookup[] = { 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 4 };
    const uint8_t first_byte = (uint8_t) *src;
    const int     len        = lookup[first_byte >> 4];
    uint32_t      value      = first_byte & ((1u << (8 - len)) - 1);
    const char *  pos        = src + 1;
    // The test for 0 keeps a sequence cut off by the end of the text from reading past the
    // terminator.
    for (int i = 1; i < len && *pos != 0; ++i, ++pos) {
        value = (value << 6) + ((uint8_t) *pos & 0x3F);
    }
    return { value, pos };
}

// A comment is skipped up to its line end but not through it. With newline_ok false the line end
// thus stays in place, where it ends the rule.
static const char * skip_space(const char * src, bool newline_ok) {
    const char * pos = src;
    while (*pos != 0) {
        if (*pos == '#') {
            while (*pos != 0 && *pos != '\r' && *pos != '\n') {
                pos++;
            }
        } else if (*pos == ' ' || *pos == '\t' || (newline_ok && (*pos == '\r' || *pos == '\n'))) {
            pos++;
        } else {
            break;
        }
    }
    return pos;
}

static const char * read_name(const char * src) {
    const char * pos = src;
    while (is_word_char(*pos)) {
        pos++;
    }
    if (pos == src) {
        throw std::runtime_error(std::string("expecting name at ") + src);
    }
    return pos;
}

// Returns one code point and the position after it. It throws at the end of the text, and the
// loops over literals and character sets rely on that to stop when the closing quote or bracket is
// missing.
static std::pair<uint32_t, const char *> read_char(const char * src) {
    if (*src == '\\') {
        switch (src[1]) {
            case 'x': return read_hex(src + 2, 2);
            case 'u': return read_hex(src + 2, 4);
            case 'U': return read_hex(src + 2, 8);
            case 't': return { '\t', src + 2 };
            case 'r': return { '\r', src + 2 };
            case 'n': return { '\n', src + 2 };
            case '\\':
            case '"':
            case '[':
            case ']':
                return { (uint8_t) src[1], src + 2 };
            case 0:
                throw std::runtime_error("unexpected end of input");
            default:
                throw std::runtime_error(std::string("unknown escape at ") + src);
        }
    }
    if (*src == 0) {
        throw std::runtime_error("unexpected end of input");
    }
    return read_utf8_char(src);
}

// Declared ahead because read_sequence calls it for groups while it calls read_sequence for the
// alternatives.
static const char * parse_alternates_at(parse_state & state, const char * src, const std::string & rule_name,
                                        uint32_t rule_id, bool nested, int depth);

static const char * read_sequence(parse_state & state, const char * src, const std::string & rule_name,
                                  std::vector<llama_grammar_element> & out, bool nested, int depth) {
    // Marks where the latest item begins in out, so that a following *, + or ? knows what to
    // repeat. Starting at out.size() means a mark with no item before it, as right after '|', is
    // rejected instead of reaching into the previous alternative.
    size_t last_sym_start = out.size();
    const char * pos = src;
    while (*pos != 0) {
        if (*pos == '"') {
            pos++;
            // The whole literal is one item: in "ab"* the mark repeats both characters, not just
            // the b.
            last_sym_start = out.size();
            while (*pos != '"') {
                auto char_pair = read_char(pos);
                pos = char_pair.second;
                out.push_back({ LLAMA_GRETYPE_CHAR, char_pair.first });
            }
            pos = skip_space(pos + 1, nested);
        } else if (*pos == '[') {
            pos++;
            enum llama_gretype start_type = LLAMA_GRETYPE_CHAR;
            if (*pos == '^') {
                pos++;
                start_type = LLAMA_GRETYPE_CHAR_NOT;
            }
            last_sym_start = out.size();
            while (*pos != ']') {
                auto char_pair = read_char(pos);
                pos = char_pair.second;
                // Only the first element carries the set's kind; the others extend it. [^a-z0]
                // becomes CHAR_NOT a, CHAR_RNG_UPPER z, CHAR_ALT 0. A '-' right before ']' is an
                // ordinary character, so [a-] gives CHAR a, CHAR_ALT '-'.
                const enum llama_gretype type = last_sym_start < out.size() ? LLAMA_GRETYPE_CHAR_ALT : start_type;
                out.push_back({ type, char_pair.first });
                // pos[1] is read only after pos[0] was '-', so never past the end
                if (pos[0] == '-' && pos[1] != ']') {
                    auto endchar_pair = read_char(pos + 1);
                    pos = endchar_pair.second;
                    out.push_back({ LLAMA_GRETYPE_CHAR_RNG_UPPER, endchar_pair.first });
                }
            }
            pos = skip_space(pos + 1, nested);
        } else if (is_word_char(*pos)) {
            const char * name_end = read_name(pos);
            const uint32_t ref_rule_id = rule_id_for(state, pos, name_end - pos);
            pos = skip_space(name_end, nested);
            last_sym_start = out.size();
            out.push_back({ LLAMA_GRETYPE_RULE_REF, ref_rule_id });
        } else if (*pos == '(') {
            // Each open group adds a level of recursion, so the limit bounds stack use whatever
            // the input.
            if (depth >= max_nesting) {
                throw std::runtime_error("groups nested too deeply at " + std::string(pos));
            }
            pos = skip_space(pos + 1, true);
            const uint32_t sub_rule_id = new_generated_rule(state, rule_name);
            // The group is built in a vector of its own and out receives only a reference, so a
            // mark after ')' covers the group as one item. Inside it, line ends count as space.
            pos = parse_alternates_at(state, pos, rule_name, sub_rule_id, true, depth + 1);
            last_sym_start = out.size();
            out.push_back({ LLAMA_GRETYPE_RULE_REF, sub_rule_id });
            if (*pos != ')') {
                throw std::runtime_error(std::string("expecting ')' at ") + pos);
            }
            pos = skip_space(pos + 1, nested);
        } else if (*pos == '*' || *pos == '+' || *pos == '?') {
            if (last_sym_start == out.size()) {
                throw std::runtime_error(std::string("expecting preceding item to */+/? at ") + pos);
            }

            // S* -> N ::= S N |     S+ -> N ::= S N | S     S? -> N ::= S |
            const uint32_t sub_rule_id = new_generated_rule(state, rule_name);
            // For root ::= "ab"+ with root as rule 0, rule 1 becomes a, b, reference to 1, ALT, a,
            // b, END, and root keeps just a reference to 1. With * nothing follows ALT, which
            // makes the second alternative empty. The item must be copied before out is cut back
            // below.
            std::vector<llama_grammar_element> sub_rule(out.begin() + last_sym_start, out.end());
            if (*pos == '*' || *pos == '+') {
                sub_rule.push_back({ LLAMA_GRETYPE_RULE_REF, sub_rule_id });
            }
            sub_rule.push_back({ LLAMA_GRETYPE_ALT, 0 });
            if (*pos == '+') {
                sub_rule.insert(sub_rule.end(), out.begin() + last_sym_start, out.end());
            }
            sub_rule.push_back({ LLAMA_GRETYPE_END, 0 });
            store_rule(state, sub_rule_id, sub_rule);

            // the reference is now the last item, so a further mark applies to it
            out.resize(last_sym_start);
            out.push_back({ LLAMA_GRETYPE_RULE_REF, sub_rule_id });

            pos = skip_space(pos + 1, nested);
        } else {
            break;
        }
    }
    return pos;
}

// Collects the alternatives in one flat element list, separated by ALT and closed by one END.
// Stops at the first character that read_sequence cannot use and leaves it to the caller to accept
// or reject, such as ')' or a line end.
static const char * parse_alternates_at(parse_state & state, const char * src, const std::string & rule_name,
                                        uint32_t rule_id, bool nested, int depth) {
    std::vector<llama_grammar_element> rule;
    const char * pos = read_sequence(state, src, rule_name, rule, nested, depth);
    while (*pos == '|') {
        rule.push_back({ LLAMA_GRETYPE_ALT, 0 });
        // Line ends are allowed after '|' even outside a group, so a rule can continue on the next
        // line.
        pos = skip_space(pos + 1, true);
        pos = read_sequence(state, pos, rule_name, rule, nested, depth);
    }
    rule.push_back({ LLAMA_GRETYPE_END, 0 });
    store_rule(state, rule_id, rule);
    return pos;
}

const char * parse_alternates(parse_state & state, const char * src, const std::string & rule_name, uint32_t rule_id, bool nested) {
    // A nested start counts as one group already open, so it uses up one level of the nesting
    // limit.
    return parse_alternates_at(state, src, rule_name, rule_id, nested, nested ? 1 : 0);
}

static const char * read_rule(parse_state & state, const char * src) {
    const char * name_end = read_name(src);
    const char * pos      = skip_space(name_end, false);
    const size_t name_len = name_end - src;
    const uint32_t rule_id = rule_id_for(state, src, name_len);
    const std::string name(src, name_len);

    // Tested left to right with short-circuiting, so the end of the text stops the comparison
    // before anything beyond it is read.
    if (!(pos[0] == ':' && pos[1] == ':' && pos[2] == '=')) {
        throw std::runtime_error(std::string("expecting ::= at ") + pos);
    }
    pos = skip_space(pos + 3, true);

    // With nested false, a line end stops the body, which is how one rule is told from the next.
    pos = parse_alternates_at(state, pos, name, rule_id, false, 0);

    if (*pos == '\r') {
        pos += pos[1] == '\n' ? 2 : 1;
    } else if (*pos == '\n') {
        pos++;
    } else if (*pos != 0) {
        throw std::runtime_error(std::string("expecting newline or end at ") + pos);
    }
    return skip_space(pos, true);
}

// The map is keyed by name, so finding a name by id takes a linear scan; it is used only for error
// messages.
static std::string rule_name_of(const parse_state & state, uint32_t rule_id) {
    for (const auto & kv : state.rule_ids) {
        if (kv.second == rule_id) {
            return kv.first;
        }
    }
    return std::to_string(rule_id);
}

// The engine needs more than syntax: every reference defined, a start rule,
// and no rule entered again before a character is read. A request's grammar
// that fails here is refused as a whole.
static void check_rules(const parse_state & state) {
    if (state.rules.empty()) {
        return; // only spaces and comments: nothing to constrain
    }
    auto root = state.rule_ids.find("root");
    // A name that is only referenced also has an id, so finding root in the map is not enough. In
    // "a ::= root" root gets id 1 while rules has one entry; if a later rule b takes id 2, slot 1
    // exists but is empty.
    if (root == state.rule_ids.end() || root->second >= state.rules.size() || state.rules[root->second].empty()) {
        throw std::runtime_error("grammar has no rule named root");
    }
    const llama_grammar_check_result check = llama_grammar_check_rules(state.rules);
    switch (check.fault) {
        case LLAMA_GRAMMAR_FAULT_NONE:
            return;
        case LLAMA_GRAMMAR_FAULT_UNDEFINED:
            throw std::runtime_error("undefined rule identifier '" + rule_name_of(state, check.rule_id) + "'");
        case LLAMA_GRAMMAR_FAULT_LEFT_RECURSION:
            throw std::runtime_error("left recursion in rule '" + rule_name_of(state, check.rule_id) + "'");
        case LLAMA_GRAMMAR_FAULT_MALFORMED:
            throw std::runtime_error("malformed rule '" + rule_name_of(state, check.rule_id) + "'");
    }
}

// On any parse error the partial state is discarded and an empty one returned, with the message on
// stderr. Text with only spaces and comments gives an empty state too, so the result alone does
// not tell the two apart.
parse_state parse(const char * src) {
    try {
        parse_state state;
        const char * pos = skip_space(src, true);
        while (*pos != 0) {
            pos = read_rule(state, pos);
        }
        check_rules(state);
        return state;
    } catch (const std::exception & err) {
        fprintf(stderr, "%s: error parsing grammar: %s\n", __func__, err.what());
        return parse_state();
    }
}

static void print_grammar_char(FILE * file, uint32_t c) {
    if (0x20 <= c && c <= 0x7f) {
        fprintf(file, "%c", (char) c);
    } else {
        fprintf(file, "<U+%04X>", c);
    }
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

static void print_one_rule(FILE * file, uint32_t rule_id, const std::vector<llama_grammar_element> & rule,
                           const std::map<uint32_t, std::string> & symbol_id_names) {
    // Being non-empty also keeps size() - 1 below from wrapping, and the END at the back makes
    // reading rule[i + 1] valid for every i in the loop.
    if (rule.empty() || rule.back().type != LLAMA_GRETYPE_END) {
        throw std::runtime_error("malformed rule, does not end with LLAMA_GRETYPE_END: " + std::to_string(rule_id));
    }
    fprintf(file, "%s ::= ", symbol_id_names.at(rule_id).c_str());
    for (size_t i = 0, end = rule.size() - 1; i < end; i++) {
        const llama_grammar_element elem = rule[i];
        switch (elem.type) {
            case LLAMA_GRETYPE_END:
                throw std::runtime_error("unexpected end of rule: " + std::to_string(rule_id) + "," + std::to_string(i));
            case LLAMA_GRETYPE_ALT:
                fprintf(file, "| ");
                break;
            case LLAMA_GRETYPE_RULE_REF:
                fprintf(file, "%s ", symbol_id_names.at(elem.value).c_str());
                break;
            case LLAMA_GRETYPE_CHAR:
                fprintf(file, "[");
                print_grammar_char(file, elem.value);
                break;
            case LLAMA_GRETYPE_CHAR_NOT:
                fprintf(file, "[^");
                print_grammar_char(file, elem.value);
                break;
            case LLAMA_GRETYPE_CHAR_RNG_UPPER:
                if (i == 0 || !is_char_element(rule[i - 1])) {
                    throw std::runtime_error("LLAMA_GRETYPE_CHAR_RNG_UPPER without preceding char: " +
                                             std::to_string(rule_id) + "," + std::to_string(i));
                }
                fprintf(file, "-");
                print_grammar_char(file, elem.value);
                break;
            case LLAMA_GRETYPE_CHAR_ALT:
                if (i == 0 || !is_char_element(rule[i - 1])) {
                    throw std::runtime_error("LLAMA_GRETYPE_CHAR_ALT without preceding char: " +
                                             std::to_string(rule_id) + "," + std::to_string(i));
                }
                print_grammar_char(file, elem.value);
                break;
        }
        // The bracket stays open while the next element extends the set, so a, upper z,
        // alternative 0 prints as [a-z0]. A literal "ab" comes out as two sets, [a] [b].
        if (is_char_element(elem)) {
            switch (rule[i + 1].type) {
                case LLAMA_GRETYPE_CHAR_ALT:
                case LLAMA_GRETYPE_CHAR_RNG_UPPER:
                    break;
                default:
                    fprintf(file, "] ");
            }
        }
    }
    fprintf(file, "\n");
}

// Inverts the name map once for lookup by id. A rule with no elements makes print_one_rule throw,
// which ends the output there; what was already written remains.
void print_grammar(FILE * file, const parse_state & state) {
    try {
        std::map<uint32_t, std::string> symbol_id_names;
        for (const auto & kv : state.rule_ids) {
            symbol_id_names[kv.second] = kv.first;
        }
        for (size_t i = 0, end = state.rules.size(); i < end; i++) {
            print_one_rule(file, (uint32_t) i, state.rules[i], symbol_id_names);
        }
    } catch (const std::exception & err) {
        fprintf(stderr, "\n%s: error printing grammar: %s\n", __func__, err.what());
    }
}

// The pointers refer to the storage of rules, so they hold only while this state exists and its
// rules are unchanged. Undefined rules give null instead of being left out, which keeps index and
// rule id equal.
std::vector<const llama_grammar_element *> parse_state::c_rules() const {
    std::vector<const llama_grammar_element *> ret;
    ret.reserve(rules.size());
    for (const auto & rule : rules) {
        ret.push_back(rule.empty() ? nullptr : rule.data());
    }
    return ret;
}

} // namespace grammar_parser
