// Grammar texts to rules, and the engine that keeps sampling inside them.

#include "ggml-impl.h"
#include "grammar-parser.h"
#include "llama-context.h"
#include "llama-grammar.h"
#include "handles.h"
#include "death-tests.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

// A vocabulary of the given pieces (token id = index) and one more id for the
// end of sequence, shown as "<eos>".
struct fake_vocab {
    // Filled before the vocabulary is used: adding a piece later also moves the end-of-sequence
    // id.
    std::vector<std::string> pieces;
    // One past the last piece, so with three pieces it is 3. That id has no entry in pieces, and
    // looking it up with at() throws.
    llama_token eos() const { return (llama_token) pieces.size(); }
};

// The vocabulary seam of the context entry points, answered here: these
// definitions take the place of the library's for this test program.
static fake_vocab * g_context_vocab = nullptr;

// The context is ignored, so a test may pass one without a model, but g_context_vocab has to be
// set before any entry point that asks for the vocabulary.
llama_token llama_grammar_eos_of(const struct llama_context *) {
    return g_context_vocab->eos();
}

std::string llama_grammar_piece_of(const struct llama_context *, llama_token token) {
    return g_context_vocab->pieces.at(token);
}

namespace {

using grammar_parser::parse_state;

// Parses with standard error captured, so tests can check the message.
parse_state parse_capturing(const std::string & text, std::string * err) {
    // The capture surrounds the parse alone, so the text handed back holds nothing but what the
    // parser wrote. The caller must pass a real string for err, since it is written without a
    // check.
    testing::internal::CaptureStderr();
    parse_state state = grammar_parser::parse(text.c_str());
    *err = testing::internal::GetCapturedStderr();
    return state;
}

// Prints into a memory stream and returns the text. Standard error is captured even when the
// caller does not ask for it, which keeps the messages out of the test output.
std::string printed(const parse_state & state, std::string * err = nullptr) {
    char * buf = nullptr;
    size_t len = 0;
    FILE * out = open_memstream(&buf, &len);
    testing::internal::CaptureStderr();
    grammar_parser::print_grammar(out, state);
    const std::string captured = testing::internal::GetCapturedStderr();
    // The stream has to be closed before buf and len are read: only a flush or a close brings them
    // up to date. The buffer then belongs to this function, which copies it and frees it.
    fclose(out);
    std::string text(buf, len);
    free(buf);
    if (err) {
        *err = captured;
    }
    return text;
}

// The usual way from a grammar text to an engine. A message from the parser fails the test but
// does not stop it, so callers check for null before they use the result.
grammar_ptr grammar_from(const std::string & text) {
    std::string err;
    parse_state state = parse_capturing(text, &err);
    EXPECT_EQ(err, "") << text;
    // A refused text leaves no rules and no names, and looking up "root" below would throw.
    if (state.rules.empty()) {
        return nullptr;
    }
    // These are pointers into state, which therefore has to live until llama_grammar_init has
    // copied the rules.
    auto rules = state.c_rules();
    return grammar_ptr(llama_grammar_init(rules.data(), rules.size(), state.rule_ids.at("root")));
}

// An empty stack is a parse with nothing left to match, so finding one means that the text read so
// far is a complete sentence. Other stacks may still be able to go on.
bool has_empty_stack(const llama_grammar_stacks & stacks) {
    for (const auto & s : stacks) {
        if (s.empty()) {
            return true;
        }
    }
    return false;
}

// Feeds the text one code point at a time; true when it is a complete sentence.
bool grammar_accepts(const llama_grammar * grammar, const std::string & text) {
    // Decoding starts from a clean state and the stacks are a local copy, so the grammar itself
    // does not move and one grammar can be asked about many texts in turn.
    auto decoded = decode_utf8(text, { 0, 0 });
    // Test texts must consist of whole, valid characters. Invalid bytes decode to an empty list,
    // which would otherwise be judged like the empty text.
    EXPECT_EQ(decoded.second.n_remain, 0) << text;
    llama_grammar_stacks stacks = grammar->stacks;
    // The decoded list ends with a 0, which stops the loop without a length.
    for (const uint32_t * cp = decoded.first.data(); *cp != 0; ++cp) {
        stacks = llama_grammar_accept(grammar->rules, stacks, *cp);
        if (stacks.empty()) {
            return false;
        }
    }
    // Surviving stacks are not enough: "{" leaves some in the JSON grammar, yet none is empty, so
    // the text is only a beginning.
    return has_empty_stack(stacks);
}

// Matches the piece callback of llama_grammar_sample_impl; user_data is the vocabulary that
// allowed_pieces passes along.
std::string fake_piece(void * user_data, llama_token token) {
    return static_cast<fake_vocab *>(user_data)->pieces.at(token);
}

// Offers every id, the end of sequence included, as a candidate and returns the pieces that
// survive. The result is a set, so equal pieces appear once and their order does not matter.
std::set<std::string> allowed_pieces(const llama_grammar * grammar, fake_vocab & vocab) {
    std::vector<llama_token_data> data;
    for (llama_token id = 0; id <= vocab.eos(); ++id) {
        data.push_back({ id, 1.0f, 0.0f });
    }
    // The array only points into data, so the rejections written through it are read back from
    // data below.
    llama_token_data_array arr = { data.data(), data.size(), false };
    llama_grammar_sample_impl(grammar, vocab.eos(), &arr, fake_piece, &vocab);
    std::set<std::string> allowed;
    for (const auto & d : data) {
        // Rejection shows as a logit of minus infinity; every candidate started at 1.
        if (d.logit != -INFINITY) {
            allowed.insert(d.id == vocab.eos() ? "<eos>" : vocab.pieces[d.id]);
        }
    }
    return allowed;
}

llama_grammar_element el(llama_gretype type, uint32_t value = 0) {
    return { type, value };
}

// An element whose type field holds any integer, as a caller may store one.
llama_grammar_element raw_el(uint32_t type, uint32_t value = 0) {
    // Starts from a valid element and then overwrites the bytes of its type, so that a number
    // outside the enumeration arrives unchanged.
    llama_grammar_element e = el(LLAMA_GRETYPE_END, value);
    memcpy(&e.type, &type, sizeof(type));
    return e;
}

bool same_elements(const std::vector<llama_grammar_element> & a, const std::vector<llama_grammar_element> & b) {
    // The sizes are compared first because the loop indexes both lists by the length of a.
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].type != b[i].type || a[i].value != b[i].value) {
            return false;
        }
    }
    return true;
}

// A JSON grammar in the text format: the end-to-end check of parser and engine.
const char * const k_json_grammar = R"GRAMMAR(
# A JSON document, with spaces around it.
root   ::= ws value ws
value  ::= object | array | string | number | ("true" | "false" | "null")
object ::= "{" ws ( member ( ws "," ws member )* ws )? "}"
member ::= string ws ":" ws value
array  ::= "[" ws ( value ( ws "," ws value )* ws )? "]"
string ::= "\"" ( [^"\\\x00-\x1F] | "\\" ( ["\\/bfnrt] | "u" hex hex hex hex ) )* "\""
hex    ::= [0-9a-fA-F]
number ::= "-"? ( "0" | [1-9] [0-9]* ) ( "." [0-9]+ )? ( [eE] [-+]? [0-9]+ )?
ws     ::= [ \t\n\r]*
)GRAMMAR";

// ---------------------------------------------------------------------------
// Parser

TEST(GrammarParser, GroupsAndMarksBecomeGeneratedRules) {
    std::string err;
    // The group becomes root_1 and the mark becomes root_2, which reads one root_1 and then either
    // itself or nothing more. The rule calls itself at the end, not at the start, because left
    // recursion is refused.
    parse_state state = parse_capturing("root ::= (\"a\" | \"b\")+ \"c\"", &err);
    EXPECT_EQ(err, "");

    ASSERT_EQ(state.rule_ids.size(), 3u);
    // The name being defined takes its id before the names generated for its parts, so root stays
    // rule 0.
    EXPECT_EQ(state.rule_ids.at("root"), 0u);
    EXPECT_EQ(state.rule_ids.at("root_1"), 1u);
    EXPECT_EQ(state.rule_ids.at("root_2"), 2u);
    ASSERT_EQ(state.rules.size(), 3u);
    EXPECT_TRUE(same_elements(state.rules[1], { el(LLAMA_GRETYPE_CHAR, 'a'), el(LLAMA_GRETYPE_ALT),
                                                el(LLAMA_GRETYPE_CHAR, 'b'), el(LLAMA_GRETYPE_END) }));
    EXPECT_TRUE(same_elements(state.rules[2], { el(LLAMA_GRETYPE_RULE_REF, 1), el(LLAMA_GRETYPE_RULE_REF, 2),
                                                el(LLAMA_GRETYPE_ALT), el(LLAMA_GRETYPE_RULE_REF, 1),
                                                el(LLAMA_GRETYPE_END) }));
    EXPECT_TRUE(same_elements(state.rules[0], { el(LLAMA_GRETYPE_RULE_REF, 2), el(LLAMA_GRETYPE_CHAR, 'c'),
                                                el(LLAMA_GRETYPE_END) }));
    EXPECT_EQ(printed(state), "root ::= root_2 [c] \n"
                              "root_1 ::= [a] | [b] \n"
                              "root_2 ::= root_1 root_2 | root_1 \n");
}

TEST(GrammarParser, SyntaxPrintsBackInRuleForm) {
    struct Case {
        const char * text;
        const char * printed;
    };
    // Generated names end in the new rule's own id. In the case with a and b, root takes 0, a
    // takes 1 and b takes 2, so the group inside b becomes b_3.
    const Case cases[] = {
        { "root ::= \"ab\"", "root ::= [a] [b] \n" },                       // no line end after the last rule
        { "root ::= [a-z]\r\n", "root ::= [a-z] \n" },
        { "root ::= [a-]\n", "root ::= [a-] \n" },                          // '-' before ']' is a member
        { "root ::= [^a-z0-9]", "root ::= [^a-z0-9] \n" },
        { "root ::= [] \"x\"", "root ::= [x] \n" },                          // empty set adds nothing
        { "root ::= \"\\u00e9\" \"\xC3\xA9\"", "root ::= [<U+00E9>] [<U+00E9>] \n" },
        { "root ::= \"\\x41\\t\\\\\\\"\\[\\]\"", "root ::= [A] [<U+0009>] [\\] [\"] [[] []] \n" },
        { "root ::= \"x\"?", "root ::= root_1 \nroot_1 ::= [x] | \n" },
        { "root ::= \"a\"+*",                                               // the second mark repeats the first's rule
          "root ::= root_2 \nroot_1 ::= [a] root_1 | [a] \nroot_2 ::= root_1 root_2 | \n" },
        { "root ::= a |\n  b  # comment\na ::= \"x\"\nb ::= (\n \"y\"\n | \"z\" )",
          "root ::= a | b \na ::= [x] \nb ::= b_3 \nb_3 ::= [y] | [z] \n" },
        { "\n# header\nroot-2 ::= \"q\"\nroot ::= root-2", "root-2 ::= [q] \nroot ::= root-2 \n" },
        { "root ::= \"a\"\nroot ::= \"b\"", "root ::= [b] \n" },              // a later definition replaces
    };
    for (const auto & c : cases) {
        std::string err;
        parse_state state = parse_capturing(c.text, &err);
        EXPECT_EQ(err, "") << c.text;
        // Rules print in the order of their ids, which is the order in which names are first met
        // and not that in which they are defined.
        EXPECT_EQ(printed(state), c.printed) << c.text;
    }
}

TEST(GrammarParser, CharacterSetElements) {
    std::string err;
    // The first member opens the set as CHAR or CHAR_NOT, later members follow as CHAR_ALT, and
    // the upper end of a range comes right after its lower end. A CHAR after these therefore
    // starts a new set, as the second bracket shows.
    parse_state state = parse_capturing("root ::= [^a-z0-9] [a-]", &err);
    ASSERT_EQ(state.rules.size(), 1u);
    EXPECT_TRUE(same_elements(state.rules[0], {
        el(LLAMA_GRETYPE_CHAR_NOT, 'a'), el(LLAMA_GRETYPE_CHAR_RNG_UPPER, 'z'),
        el(LLAMA_GRETYPE_CHAR_ALT, '0'), el(LLAMA_GRETYPE_CHAR_RNG_UPPER, '9'),
        el(LLAMA_GRETYPE_CHAR, 'a'), el(LLAMA_GRETYPE_CHAR_ALT, '-'), el(LLAMA_GRETYPE_END) }));
}

TEST(GrammarParser, SpacesAndCommentsOnlyGiveAnEmptyGrammar) {
    std::string err;
    parse_state state = parse_capturing("  # nothing here\n\t\r\n# still nothing", &err);
    // A text without any rule is not an error, whereas one that has rules but no root is refused
    // in the next test.
    EXPECT_EQ(err, "");
    EXPECT_TRUE(state.rules.empty());
    EXPECT_TRUE(state.rule_ids.empty());
}

TEST(GrammarParser, RefusedTextsGiveAnEmptyStateAndTheReason) {
    struct Case {
        std::string text;
        std::string message;
    };
    // The parentheses are balanced, so depth is the only thing wrong with this text.
    const std::string deep = "root ::= " + std::string(10000, '(') + "\"a\"" + std::string(10000, ')');
    // Where a message ends in "at", the parser adds the rest of the text from the point of
    // failure. The repetition cases turn on emptiness: in "a"** the first mark may match nothing,
    // so root_2 could enter itself without reading a character. The "a"+* of the earlier test is
    // fine because its inner rule always reads at least one.
    const Case cases[] = {
        { "::= \"a\"", "expecting name at ::= \"a\"" },
        { "root \"a\"", "expecting ::= at \"a\"" },
        { "root ::= \"a\" )", "expecting newline or end at )" },
        { "root ::= a_b\na ::= \"x\"", "expecting newline or end at _b\na ::= \"x\"" }, // '_' ends a name
        { "root ::= \"a\"\n  \"b\"", "expecting name at \"b\"" },                    // no continuation without '|'
        { "root ::= (\"a\"", "expecting ')' at " },
        { "root ::= *", "expecting preceding item to */+/? at *" },
        { "root ::= \"\"*", "expecting preceding item to */+/? at *" },
        { "root ::= \"\\q\"", "unknown escape at \\q\"" },
        { "root ::= \"\\x4\"", "expecting 2 hex chars at 4\"" },
        { "root ::= \"\\U0001F60\"", "expecting 8 hex chars at 0001F60\"" },
        { "root ::= \"abc", "unexpected end of input" },
        { "root ::= [ab", "unexpected end of input" },
        { "root ::= [a-", "unexpected end of input" },
        { "root ::= \"\\", "unexpected end of input" },
        // the engine could not run these
        { "root ::= item", "undefined rule identifier 'item'" },
        { "root ::= root \"a\" | \"b\"", "left recursion in rule 'root'" },
        { "root ::= a\na ::= b \"x\"\nb ::= a | \"y\"", "left recursion in rule 'a'" },
        { "root ::= e root \"x\" | \"y\"\ne ::= \"z\"?", "left recursion in rule 'root'" }, // through an optional prefix
        { "root ::= (\"a\"?)*", "left recursion in rule 'root_3'" },
        { "root ::= \"a\"**", "left recursion in rule 'root_2'" },                         // repeats what may be empty
        { "expr ::= \"a\"", "grammar has no rule named root" },
        { deep, "groups nested too deeply at " },
    };
    for (const auto & c : cases) {
        std::string err;
        parse_state state = parse_capturing(c.text, &err);
        // rfind with position 0 tests for a prefix, so the expected message need not repeat all
        // the text after it. The output is cut to 200 characters because the deep case echoes
        // thousands of parentheses.
        EXPECT_EQ(err.rfind("parse: error parsing grammar: " + c.message, 0), 0u) << c.text << "\n -> " << err.substr(0, 200);
        // A failure partway through must not leave the rules read before it.
        EXPECT_TRUE(state.rules.empty()) << c.text;
        EXPECT_TRUE(state.rule_ids.empty()) << c.text;
    }
}

TEST(GrammarParser, NestingBelowTheBoundStillWorks) {
    // The bound itself is still allowed; the refusal begins above it.
    const int depth = grammar_parser::max_nesting;
    auto grammar = grammar_from("root ::= " + std::string(depth, '(') + "\"a\"" + std::string(depth, ')'));
    ASSERT_NE(grammar, nullptr);
    EXPECT_TRUE(grammar_accepts(grammar.get(), "a"));
}

TEST(GrammarParser, PrintReportsMalformedRulesAfterTheGoodOnes) {
    struct Case {
        std::vector<llama_grammar_element> bad;
        const char * message;
    };
    // The numbers at the end of a message are the rule's id and, where one element is to blame,
    // its index: 1,1 is the second element of rule 1. An END anywhere but in last place is such an
    // element.
    const Case cases[] = {
        { {}, "malformed rule, does not end with LLAMA_GRETYPE_END: 1" },
        { { el(LLAMA_GRETYPE_CHAR, 'a') }, "malformed rule, does not end with LLAMA_GRETYPE_END: 1" },
        { { el(LLAMA_GRETYPE_END), el(LLAMA_GRETYPE_END) }, "unexpected end of rule: 1,0" },
        { { el(LLAMA_GRETYPE_CHAR_ALT, 'a'), el(LLAMA_GRETYPE_END) }, "LLAMA_GRETYPE_CHAR_ALT without preceding char: 1,0" },
        { { el(LLAMA_GRETYPE_RULE_REF, 0), el(LLAMA_GRETYPE_CHAR_RNG_UPPER, 'a'), el(LLAMA_GRETYPE_END) },
          "LLAMA_GRETYPE_CHAR_RNG_UPPER without preceding char: 1,1" },
    };
    for (const auto & c : cases) {
        parse_state state;
        // The sound rule has the lower id and is printed first, which shows that output written
        // before the error is kept.
        state.rule_ids = { { "root", 0 }, { "bad", 1 } };
        state.rules = { { el(LLAMA_GRETYPE_CHAR, 'x'), el(LLAMA_GRETYPE_END) }, c.bad };
        std::string err;
        const std::string out = printed(state, &err);
        // Only the beginning is compared, as part of the bad rule may already have been written
        // when the error is found.
        EXPECT_EQ(out.rfind("root ::= [x] \n", 0), 0u);
        EXPECT_EQ(err, std::string("\nprint_grammar: error printing grammar: ") + c.message + "\n");
    }
}

TEST(GrammarParser, CRulesGiveNullForIdsNeverDefined) {
    parse_state state;
    state.rules = { { el(LLAMA_GRETYPE_CHAR, 'x'), el(LLAMA_GRETYPE_END) }, {} };
    const auto rules = state.c_rules();
    ASSERT_EQ(rules.size(), 2u);
    // The pointers lead into state.rules and are not copies, so they hold only while the state
    // lives and its rules stay unchanged.
    EXPECT_EQ(rules[0], state.rules[0].data());
    // An empty entry stands for an id without a definition; null lets llama_grammar_init tell it
    // from a real rule.
    EXPECT_EQ(rules[1], nullptr);
}

// ---------------------------------------------------------------------------
// Engine: building a grammar

TEST(GrammarInit, RefusesRulesTheEngineCannotRun) {
    const llama_grammar_element ok[]        = { el(LLAMA_GRETYPE_CHAR, 'a'), el(LLAMA_GRETYPE_END) };
    const llama_grammar_element ref1[]      = { el(LLAMA_GRETYPE_RULE_REF, 1), el(LLAMA_GRETYPE_END) };
    const llama_grammar_element ref9[]      = { el(LLAMA_GRETYPE_RULE_REF, 9), el(LLAMA_GRETYPE_END) };
    const llama_grammar_element self[]      = { el(LLAMA_GRETYPE_RULE_REF, 0), el(LLAMA_GRETYPE_CHAR, 'a'), el(LLAMA_GRETYPE_END) };
    const llama_grammar_element stray_alt[] = { el(LLAMA_GRETYPE_CHAR_ALT, 'a'), el(LLAMA_GRETYPE_END) };
    const llama_grammar_element bad_type[]  = { raw_el(9, 'a'), el(LLAMA_GRETYPE_END) };
    const llama_grammar_element huge_type[] = { el(LLAMA_GRETYPE_CHAR, 'a'), raw_el(0xFFFFFFFFu), el(LLAMA_GRETYPE_END) };

    struct Case {
        std::vector<const llama_grammar_element *> rules;
        size_t start;
    };
    // In the case with huge_type the start rule is sound and does not refer to the bad one, so the
    // check covers all the rules and not just those within reach of the start.
    const Case cases[] = {
        { { ref1, nullptr }, 0 },   // reference to an id never defined
        { { ref9 }, 0 },            // reference beyond the rules
        { { self }, 0 },            // enters itself before a character
        { { stray_alt }, 0 },       // a set member with no set
        { { bad_type }, 0 },        // element types outside the enumeration
        { { ok, huge_type }, 0 },
        { { ok }, 1 },              // start outside the rules
        { { ok, nullptr }, 1 },     // start rule never defined
    };
    // Keeps the expected complaints out of the test output; their wording is not checked here.
    testing::internal::CaptureStderr();
    for (const auto & c : cases) {
        // The cast only removes the const that comes from iterating over constant cases; the
        // parameter is a pointer to non-const pointers.
        EXPECT_EQ(llama_grammar_init(const_cast<const llama_grammar_element **>(c.rules.data()), c.rules.size(), c.start), nullptr);
    }
    testing::internal::GetCapturedStderr();

    // an undefined id that nothing refers to is harmless
    const llama_grammar_element * fine[] = { ok, nullptr };
    grammar_ptr g(llama_grammar_init(fine, 2, 0));
    ASSERT_NE(g, nullptr);
    EXPECT_TRUE(grammar_accepts(g.get(), "a"));
}

TEST(GrammarInit, CopiesTheRulesAndStartsOneStackPerAlternative) {
    // Stands for "a" or nothing, with a stray element after END that must not be copied.
    std::vector<llama_grammar_element> rule = { el(LLAMA_GRETYPE_CHAR, 'a'), el(LLAMA_GRETYPE_ALT),
                                                el(LLAMA_GRETYPE_END), el(LLAMA_GRETYPE_CHAR, 'z') };
    const llama_grammar_element * rules[] = { rule.data() };
    grammar_ptr g(llama_grammar_init(rules, 1, 0));
    ASSERT_NE(g, nullptr);
    // Overwrites every element in place. If the grammar still read this array, the stacks and
    // texts below would find only END.
    rule.assign(rule.size(), el(LLAMA_GRETYPE_END)); // the caller's array may change afterwards

    ASSERT_EQ(g->rules.size(), 1u);
    EXPECT_EQ(g->rules[0].size(), 3u); // copied up to the first END
    ASSERT_EQ(g->stacks.size(), 2u);
    // The stack for 'a' holds one entry, the character still to be matched.
    EXPECT_EQ(g->stacks[0].size(), 1u);
    EXPECT_TRUE(g->stacks[1].empty()); // the empty alternative: finished before any character
    EXPECT_TRUE(grammar_accepts(g.get(), "a"));
    EXPECT_TRUE(grammar_accepts(g.get(), ""));
}

TEST(GrammarInit, RefusesAStartWithTooManyWaysOfParsing) {
    // each level doubles the distinct stacks: 2^11 before the first character
    std::string text = "root ::= a0\n";
    // Each level adds a "0" or a "1" to be read after the x, so the 2048 stacks all differ in
    // their pending digits and merging equal ones cannot reduce them.
    for (int i = 0; i < 11; ++i) {
        text += "a" + std::to_string(i) + " ::= a" + std::to_string(i + 1) + " \"0\" | a" + std::to_string(i + 1) + " \"1\"\n";
    }
    text += "a11 ::= \"x\"\n";
    std::string err;
    parse_state state = parse_capturing(text, &err);
    ASSERT_EQ(err, "");
    auto rules = state.c_rules();
    testing::internal::CaptureStderr();
    // The parser found nothing wrong with this text; it is the expansion of the start rule that is
    // refused.
    EXPECT_EQ(llama_grammar_init(rules.data(), rules.size(), state.rule_ids.at("root")), nullptr);
    testing::internal::GetCapturedStderr();
}

// ---------------------------------------------------------------------------
// Engine: UTF-8

TEST(GrammarUtf8, DecodesAndCarriesUnfinishedCharacters) {
    struct Case {
        std::string bytes;
        llama_partial_utf8 start;
        std::vector<uint32_t> code_points; // without the final 0
        llama_partial_utf8 end;
    };
    // The pair holds the bits gathered so far and the number of bytes still due. 0xC3 gives { 3, 1
    // }; the next byte 0xA9 adds its low six bits, 3 * 64 + 0x29 = 0xE9. After a finished
    // character the value stays and the count is 0; a count of -1 marks invalid input.
    const Case cases[] = {
        { "abc", { 0, 0 }, { 'a', 'b', 'c' }, { 'c', 0 } },
        { "\xC3\xA9", { 0, 0 }, { 0xE9 }, { 0xE9, 0 } },
        { "a\xC3", { 0, 0 }, { 'a' }, { 0x03, 1 } },
        { "\xA9z", { 0x03, 1 }, { 0xE9, 'z' }, { 'z', 0 } },
        { "\xE2\x82", { 0, 0 }, { }, { 0x82, 1 } },
        { "\xAC", { 0x82, 1 }, { 0x20AC }, { 0x20AC, 0 } },
        { "\xF0\x9F\x98\x80", { 0, 0 }, { 0x1F600 }, { 0x1F600, 0 } },
        { "", { 0x03, 1 }, { }, { 0x03, 1 } },
        { "\x80" "a", { 0, 0 }, { }, { 0, -1 } },   // stray continuation byte
        { "ab\xBF", { 0, 0 }, { }, { 0, -1 } },     // invalid anywhere empties the result
        { "z", { 0x03, 1 }, { }, { 0, -1 } },       // unfinished character not continued
        { std::string("a\0b", 3), { 0, 0 }, { 'a' }, { 'a', 0 } }, // stops at a zero byte
    };
    for (const auto & c : cases) {
        auto result = decode_utf8(c.bytes, c.start);
        // Even an empty or invalid text yields the closing 0, so callers can walk the list without
        // checking its size.
        ASSERT_FALSE(result.first.empty());
        EXPECT_EQ(result.first.back(), 0u);
        result.first.pop_back();
        EXPECT_EQ(result.first, c.code_points) << testing::PrintToString(c.bytes);
        EXPECT_EQ(result.second.value, c.end.value) << testing::PrintToString(c.bytes);
        EXPECT_EQ(result.second.n_remain, c.end.n_remain) << testing::PrintToString(c.bytes);
    }
    // the length bounds the read even without a zero byte
    const char bytes[] = { 'x', 'y' };
    auto bounded = decode_utf8(bytes, 1, { 0, 0 });
    EXPECT_EQ(bounded.first, (std::vector<uint32_t>{ 'x', 0 }));
}

// ---------------------------------------------------------------------------
// Engine: rejecting candidates and accepting text

TEST(GrammarSample, KeepsOnlyTokensSomeStackCanContinue) {
    struct Case {
        const char * grammar;
        std::vector<std::string> pieces;
        std::set<std::string> allowed;
    };
    // A piece passes when all of its characters can be read from the current position, even if the
    // sentence is not finished: "a" is allowed as the beginning of "ab". Empty pieces, pieces that
    // start with a zero byte and invalid UTF-8 are rejected whatever the grammar. The end of
    // sequence passes only when nothing more is required, so it appears for a star but not for a
    // plus.
    const Case cases[] = {
        { "root ::= [a-z]*", { "mz", "m1", "", std::string("\0a", 2), "\x80x" }, { "mz", "<eos>" } },
        { "root ::= [^abc]+", { "xyz", "xay", "d", "b" }, { "xyz", "d" } },
        // the unfinished first byte of U+00E9 may still become it; that of U+0100..U+013F may not
        { "root ::= \"\xC3\xA9\"", { "\xC3", "\xC4", "\xC3\xA9", "e", "\xC3\xA9\xC3" }, { "\xC3", "\xC3\xA9" } },
        // a 7-bit character split over two bytes is no character
        { "root ::= [^x]", { "\xC1", "\xC2", "y" }, { "\xC2", "y" } },
        { "root ::= [\\U00010000-\\U0010FFFF]", { "\xF0", "\xE0", "\xF0\x9F", "\xF0\x9F\x98\x80" }, { "\xF0", "\xF0\x9F", "\xF0\x9F\x98\x80" } },
        { "root ::= \"ab\" | \"ac\" | \"b\"", { "a", "ab", "ac", "ad", "abc", "b" }, { "a", "ab", "ac", "b" } },
    };
    for (const auto & c : cases) {
        auto grammar = grammar_from(c.grammar);
        ASSERT_NE(grammar, nullptr) << c.grammar;
        fake_vocab vocab = { c.pieces };
        EXPECT_EQ(allowed_pieces(grammar.get(), vocab), c.allowed) << c.grammar;
    }
}

TEST(GrammarSample, UnfinishedCharacterCarriesAcrossTokens) {
    auto grammar = grammar_from("root ::= \"\xC3\xA9\" \"x\"");
    ASSERT_NE(grammar, nullptr);
    // 0xA9 completes U+00E9, while 0xA8 would make U+00E8, which the grammar does not contain.
    fake_vocab vocab = { { "\xC3", "\xA9", "\xA9x", "\xA8", "x" } };
    const llama_token eos = vocab.eos();

    EXPECT_EQ(allowed_pieces(grammar.get(), vocab), (std::set<std::string>{ "\xC3" }));
    // Half a character does not move the stacks; its bits wait in partial_utf8 and decide which
    // pieces may follow.
    llama_grammar_accept_token_impl(grammar.get(), eos, 0, vocab.pieces[0]);
    EXPECT_EQ(grammar->partial_utf8.n_remain, 1);

    EXPECT_EQ(allowed_pieces(grammar.get(), vocab), (std::set<std::string>{ "\xA9", "\xA9x" }));
    // The first byte completes the pending character and the x after it is matched in the same
    // step.
    llama_grammar_accept_token_impl(grammar.get(), eos, 2, vocab.pieces[2]);
    EXPECT_EQ(grammar->partial_utf8.n_remain, 0);

    EXPECT_EQ(allowed_pieces(grammar.get(), vocab), (std::set<std::string>{ "<eos>" }));
    const size_t n_stacks = grammar->stacks.size();
    llama_grammar_accept_token_impl(grammar.get(), eos, eos, "");
    llama_grammar_accept_token_impl(grammar.get(), eos, eos, "");
    EXPECT_EQ(grammar->stacks.size(), n_stacks); // finishing changes nothing
}

TEST(GrammarSample, StrayNulEncodingIsSeenAlikeByRejectionAndAcceptance) {
    // An overlong NUL ends the text for both steps, so an allowed token never
    // leaves the grammar without stacks.
    auto grammar = grammar_from("root ::= \"x\"");
    ASSERT_NE(grammar, nullptr);
    fake_vocab vocab = { { "x\xC0\x80y" } };
    // The y behind the encoded zero would break the grammar if it were read, so both steps have to
    // stop at the same place.
    ASSERT_EQ(allowed_pieces(grammar.get(), vocab), (std::set<std::string>{ "x\xC0\x80y" }));
    llama_grammar_accept_token_impl(grammar.get(), vocab.eos(), 0, vocab.pieces[0]);
    EXPECT_TRUE(has_empty_stack(grammar->stacks));
}

TEST(GrammarAccept, ACharacterNoStackMatchesLeavesNoStacks) {
    auto grammar = grammar_from("root ::= \"a\" \"b\"");
    ASSERT_NE(grammar, nullptr);
    // llama_grammar_accept returns new stacks and leaves those it was given alone, so the next
    // line starts again from the beginning.
    EXPECT_TRUE(llama_grammar_accept(grammar->rules, grammar->stacks, 'q').empty());
    auto after_a = llama_grammar_accept(grammar->rules, grammar->stacks, 'a');
    EXPECT_EQ(after_a.size(), 1u);
    EXPECT_TRUE(llama_grammar_accept(grammar->rules, after_a, 'a').empty());
}

TEST(GrammarAccept, DeathOnTokensTheGrammarForbids) {
    qv_no_debugger();
    auto grammar = grammar_from("root ::= \"a\"");
    ASSERT_NE(grammar, nullptr);
    // A death test runs its statement in a child process, so the grammar here is still at its
    // start for the next line.
    EXPECT_DEATH(llama_grammar_accept_token_impl(grammar.get(), 7, 0, "b"), "GGML_ASSERT: llama:[0-9]+: !grammar->stacks.empty\\(\\)");
    // The end of sequence is fatal too while no stack is empty: this grammar still needs its 'a'.
    EXPECT_DEATH(llama_grammar_accept_token_impl(grammar.get(), 7, 7, ""), "GGML_ASSERT: llama:[0-9]+: false");
    llama_grammar_stacks none;
    llama_grammar_candidates cands;
    // Rejection needs at least one stack; a grammar that has run out of them must not get this
    // far.
    EXPECT_DEATH(llama_grammar_reject_candidates(grammar->rules, none, cands), "!stacks.empty\\(\\)");
}

TEST(GrammarCopy, CopyOwnsItsPositionsAndOutlivesTheOriginal) {
    auto original = grammar_from("root ::= \"ab\" [0-9]+ | \"ac\"");
    ASSERT_NE(original, nullptr);
    // Moves past the start so that the copy has to carry a position: after 'a' one stack waits for
    // 'b' and another for 'c'.
    original->stacks = llama_grammar_accept(original->rules, original->stacks, 'a');
    original->partial_utf8 = { 3, 1 };

    grammar_ptr copy(llama_grammar_copy(original.get()));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->partial_utf8.value, 3u);
    EXPECT_EQ(copy->partial_utf8.n_remain, 1);
    ASSERT_EQ(copy->stacks.size(), original->stacks.size());
    for (size_t s = 0; s < copy->stacks.size(); ++s) {
        ASSERT_EQ(copy->stacks[s].size(), original->stacks[s].size());
        for (size_t e = 0; e < copy->stacks[s].size(); ++e) {
            // A stack entry is a pointer to an element of the grammar's own rules. The copy must
            // point at the same place within its own rules, so the address has to differ while
            // type and value agree.
            const llama_grammar_element * entry = copy->stacks[s][e];
            bool inside_copy = false;
            for (const auto & rule : copy->rules) {
                inside_copy = inside_copy || (entry >= rule.data() && entry < rule.data() + rule.size());
            }
            EXPECT_TRUE(inside_copy);
            EXPECT_NE(entry, original->stacks[s][e]);
            EXPECT_EQ(entry->type, original->stacks[s][e]->type);
            EXPECT_EQ(entry->value, original->stacks[s][e]->value);
        }
    }

    // With the original gone, an entry that still led into its rules would be read after being
    // freed in the checks below.
    original.reset();
    copy->partial_utf8 = { 0, 0 };
    EXPECT_TRUE(grammar_accepts(copy.get(), "b12"));
    EXPECT_TRUE(grammar_accepts(copy.get(), "c"));
    // The digits after "ab" need at least one, so "b" alone leaves the sentence unfinished.
    EXPECT_FALSE(grammar_accepts(copy.get(), "b"));
    EXPECT_EQ(llama_grammar_copy(nullptr), nullptr);
}

// ---------------------------------------------------------------------------
// Engine: ambiguous grammars stay bounded

TEST(GrammarBounds, AmbiguousGrammarsKeepABoundedNumberOfStacks) {
    struct Case {
        const char * grammar;
        std::string text; // accepted one character at a time
    };
    // The first grammar reaches the same position by two routes at each character, 2^40 ways after
    // 40, which collapse when equal stacks are merged. In the second each level leaves a pending
    // "b" or "c", so the 2^20 stacks really differ and only the limit holds them back.
    const Case cases[] = {
        { "root ::= (\"a\" | \"a\")*", std::string(40, 'a') },                          // equal stacks double
        { "root ::= \"a\" root \"b\" | \"a\" root \"c\" | \"\"", std::string(20, 'a') }, // distinct stacks double
    };
    for (const auto & c : cases) {
        auto grammar = grammar_from(c.grammar);
        ASSERT_NE(grammar, nullptr);
        llama_grammar_stacks stacks = grammar->stacks;
        for (char ch : c.text) {
            // The cast to an unsigned byte keeps a char from being widened as a negative number.
            stacks = llama_grammar_accept(grammar->rules, stacks, (uint8_t) ch);
            // Keeping to the limit must not empty the set, since the text so far is valid.
            ASSERT_FALSE(stacks.empty()) << c.grammar;
            EXPECT_LE(stacks.size(), (size_t) LLAMA_GRAMMAR_MAX_STACKS) << c.grammar;
        }
    }
    // merging equal stacks loses nothing: the first grammar still ends anywhere
    auto grammar = grammar_from("root ::= (\"a\" | \"a\")* \"b\"");
    // The closing "b" can be read only if the way out of the repetition survived all forty merges.
    EXPECT_TRUE(grammar_accepts(grammar.get(), std::string(40, 'a') + "b"));
    EXPECT_FALSE(grammar_accepts(grammar.get(), std::string(40, 'a') + "c"));
}

TEST(GrammarBounds, RejectionOfHardTextsFinishesWithTheRightAnswer) {
    const std::string a64(64, 'a');
    const std::string long_text(200000, 'q');
    struct Case {
        const char * grammar;
        std::vector<std::string> pieces;
        std::set<std::string> allowed;
        size_t n_filler; // pieces that fail at once: they widen the walk's budget as a vocabulary does
    };
    // Every a can be read in two ways, so a plain walk would try 2^64 paths before it could reject
    // the first piece. The other pieces show that the bounds do not reject text that does fit.
    const Case cases[] = {
        { "root ::= (\"a\" | \"a\")*", { a64 + "b", a64 }, { a64, "<eos>" }, 0 },
        // the only way through comes after 2^64 failing ones
        { "root ::= (\"a\" | \"a\")* | \"a\"* \"b\"", { a64 + "c", a64 + "b" }, { a64 + "b", "<eos>" }, 0 },
        // deeper than the walk may recurse
        { "root ::= [a-z]*", { long_text + "1", long_text }, { long_text, "<eos>" }, 30000 },
    };
    for (const auto & c : cases) {
        auto grammar = grammar_from(c.grammar);
        ASSERT_NE(grammar, nullptr);
        fake_vocab vocab = { c.pieces };
        // The fillers come after the named pieces and before the end-of-sequence id is worked out,
        // which therefore moves up with them. None of these grammars accepts "#", so they never
        // show up in the allowed set.
        vocab.pieces.insert(vocab.pieces.end(), c.n_filler, "#");
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(allowed_pieces(grammar.get(), vocab), c.allowed) << c.grammar;
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60)) << c.grammar; // without the bounds: never
    }
}

// ---------------------------------------------------------------------------
// End to end: a JSON grammar

TEST(GrammarJson, AcceptsDocumentsAndRejectsBrokenOnes) {
    // One grammar serves all the documents because grammar_accepts works on copies of its stacks.
    auto grammar = grammar_from(k_json_grammar);
    ASSERT_NE(grammar, nullptr);

    const char * const valid[] = {
        "{}", "[]", "0", "-0.5e+10", "\"\"", "true", " null ",
        "[1, 2.5e-3, -0, \"x\\\"y\\u00e9\"]",
        "{\"a\": {\"b\": [true, false, null]}, \"c\": \"\xC3\xA9\"}",
        "\n{\n  \"k\" : [ { } , [ ] ]\n}\n",
    };
    // These fail in two ways. Some, such as "tru" or "1.", only stop too early and leave no empty
    // stack; others, such as "01" or "[1,]", contain a character that no stack can take.
    const char * const invalid[] = {
        "{", "[1,]", "01", "{\"a\" 1}", "\"abc", "tru", "[1 2]", "{\"a\":1,}", "\"\\x\"",
        "-", "1.", "1e", "\"a\tb\"", "{1: 2}", "[] []", "'a'", "\"\\u12G4\"",
    };
    for (const char * doc : valid) {
        EXPECT_TRUE(grammar_accepts(grammar.get(), doc)) << doc;
    }
    for (const char * doc : invalid) {
        EXPECT_FALSE(grammar_accepts(grammar.get(), doc)) << doc;
    }
}

TEST(GrammarJson, MasksAVocabularyMidDocument) {
    auto grammar = grammar_from(k_json_grammar);
    ASSERT_NE(grammar, nullptr);
    // The tests below use the indices: 0 opens an object and its first key, 5 closes array and
    // object together, and 8 and 9 are the two parts of the euro sign.
    fake_vocab vocab = { { "{\"", "key", "\":", " [", "1", "]}", "}", ",", "\xE2\x82", "\xAC", ":" } };
    const llama_token eos = vocab.eos();
    auto accept = [&](std::initializer_list<llama_token> tokens) {
        for (llama_token t : tokens) {
            // Indexes the pieces without a bounds check, so this helper must not be given the
            // end-of-sequence id.
            llama_grammar_accept_token_impl(grammar.get(), eos, t, vocab.pieces[t]);
        }
    };

    accept({ 0, 1 });
    // inside the key any text goes, including the quote that closes it and
    // the unfinished euro sign; a lone continuation byte does not
    EXPECT_EQ(allowed_pieces(grammar.get(), vocab),
              (std::set<std::string>{ "{\"", "key", "\":", " [", "1", "]}", "}", ",", "\xE2\x82", ":" }));
    accept({ 8 });
    EXPECT_EQ(allowed_pieces(grammar.get(), vocab), (std::set<std::string>{ "\xAC" }));
    // The document now reads {"key€": [1, so a further digit, a comma or the closing pair may
    // follow. A lone brace may not, because the array is still open.
    accept({ 9, 2, 3, 4 });
    EXPECT_EQ(allowed_pieces(grammar.get(), vocab), (std::set<std::string>{ "1", "]}", "," }));
    accept({ 5 });
    // Spaces could still follow here, but no piece consists of spaces alone, so only the end of
    // sequence is left.
    EXPECT_EQ(allowed_pieces(grammar.get(), vocab), (std::set<std::string>{ "<eos>" }));
}

// What rejection allows must be exactly what acceptance can take: the
// sampler relies on it to never hand the grammar a token that kills it.
TEST(GrammarJson, RejectionAgreesWithAcceptanceOnManyPieces) {
    auto grammar = grammar_from(k_json_grammar);
    ASSERT_NE(grammar, nullptr);

    // The last three are loose UTF-8 bytes; combined at random they give whole, unfinished and
    // invalid characters.
    const char * const fragments[] = { "{", "}", "[", "]", "\"", ":", ",", " ", "\n", "1", "0", "-", ".", "e",
                                       "true", "nul", "a", "\\", "u", "\xC3", "\xA9", "\x80" };
    fake_vocab vocab;
    uint32_t seed = 12345;
    for (int i = 0; i < 3000; ++i) {
        std::string piece;
        // One to four fragments, never none: an empty piece is always rejected, while the replay
        // below would call it possible.
        const int len = 1 + (int) (seed % 4);
        for (int j = 0; j < len; ++j) {
            // Unsigned arithmetic wraps by definition and the seed is fixed, so each run builds
            // the same pieces and a failure can be repeated.
            seed = seed * 1103515245u + 12345u;
            piece += fragments[(seed >> 8) % (sizeof(fragments) / sizeof(fragments[0]))];
        }
        vocab.pieces.push_back(piece);
    }

    // Each prefix stops in a different spot: the start, inside a key, in an array after a number,
    // after a backslash, after a nested object, inside a literal and inside a fraction.
    const char * const prefixes[] = { "", "{\"k", "{\"k\": [1", "[\"a\\", "{\"k\":{}", "[tru", "-0." };
    for (const char * prefix : prefixes) {
        // Accepting moves the grammar, so each prefix works on its own copy and the original stays
        // at the start.
        grammar_ptr g(llama_grammar_copy(grammar.get()));
        // The text that counts is the prefix; id 0 only has to differ from the end of sequence.
        llama_grammar_accept_token_impl(g.get(), vocab.eos(), 0, prefix);

        const std::set<std::string> allowed = allowed_pieces(g.get(), vocab);
        for (const auto & piece : vocab.pieces) {
            // Replays the piece through acceptance, character by character, to get an answer that
            // does not depend on the rejection code.
            auto decoded = decode_utf8(piece, g->partial_utf8);
            llama_grammar_stacks stacks = g->stacks;
            for (const uint32_t * cp = decoded.first.data(); *cp != 0 && !stacks.empty(); ++cp) {
                stacks = llama_grammar_accept(g->rules, stacks, *cp);
            }
            bool possible = !stacks.empty();
            // A nonzero count means an unfinished character or, at -1, invalid bytes. Invalid
            // input decodes to no characters and leaves the stacks untouched, so surviving stacks
            // alone would wrongly say yes. An empty stack cannot take the rest of a character
            // either, hence the check before back().
            if (possible && decoded.second.n_remain != 0) {
                possible = false;
                for (const auto & st : stacks) {
                    possible = possible || (!st.empty() && llama_grammar_match_partial_utf8(st.back(), decoded.second));
                }
            }
            EXPECT_EQ(allowed.count(piece) == 1, possible) << prefix << " + " << testing::PrintToString(piece);
        }
    }
}

TEST(GrammarContext, SamplesAndAcceptsThroughTheContextsVocabulary) {
    auto grammar = grammar_from("root ::= \"ab\"");
    ASSERT_NE(grammar, nullptr);
    fake_vocab vocab = { { "a", "b", "ab", "ba" } };
    // The replacements at the top of the file read this pointer, so it is set before the first
    // call; it refers to a local and is good only within this test.
    g_context_vocab = &vocab;
    llama_context ctx;

    // Builds new candidates on every call, because rejection overwrites their logits.
    auto sample = [&]() {
        std::vector<llama_token_data> data;
        for (llama_token id = 0; id <= vocab.eos(); ++id) {
            data.push_back({ id, 0.5f, 0.0f });
        }
        llama_token_data_array arr = { data.data(), data.size(), false };
        llama_sample_grammar(&ctx, &arr, grammar.get());
        std::vector<llama_token> allowed;
        for (const auto & d : data) {
            if (d.logit != -INFINITY) {
                allowed.push_back(d.id);
            }
        }
        return allowed;
    };

    // Ids 0 and 2 are "a" and "ab"; once "a" has been accepted, only "b", id 1, can complete the
    // text.
    EXPECT_EQ(sample(), (std::vector<llama_token>{ 0, 2 }));
    llama_grammar_accept_token(&ctx, grammar.get(), 0);
    EXPECT_EQ(sample(), (std::vector<llama_token>{ 1 }));
    llama_grammar_accept_token(&ctx, grammar.get(), 1);
    EXPECT_EQ(sample(), (std::vector<llama_token>{ vocab.eos() }));
    llama_grammar_accept_token(&ctx, grammar.get(), vocab.eos());
    EXPECT_GE(ctx.t_sample_us, 0);

    qv_no_debugger();
    llama_token_data_array none = { nullptr, 0, false };
    // The context is checked even when there are no candidates to look at.
    EXPECT_DEATH(llama_sample_grammar(nullptr, &none, grammar.get()), "GGML_ASSERT: llama:[0-9]+: ctx");
}

} // namespace
