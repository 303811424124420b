// The LLaMA v3 grammar engine through its API: rules refused at build time,
// masking over a context's vocabulary (completion, empty texts, unfinished
// UTF-8 characters across tokens, negated groups), acceptance, copies, and a
// JSON grammar fed whole documents token by token.

#include "llama_v3-context.h"
#include "llama_v3-grammar.h"
#include "v3-fixtures.h"
#include "death-tests.h"

#include "grammar-parser.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using element = llama_v3_grammar_element;

element el(llama_v3_gretype type, uint32_t value = 0) {
    return { type, value };
}

// An element whose type field holds any integer, as a caller may store one.
element raw_el(uint32_t type, uint32_t value = 0) {
    element e = el(LLAMA_V3_GRETYPE_END, value);
    memcpy(&e.type, &type, sizeof(type));
    return e;
}

struct grammar_deleter {
    void operator()(llama_v3_grammar * g) const { llama_v3_grammar_free(g); }
};
using grammar_ptr = std::unique_ptr<llama_v3_grammar, grammar_deleter>;

struct context_deleter {
    void operator()(llama_v3_context * ctx) const { llama_v3_free(ctx); }
};
using context_ptr = std::unique_ptr<llama_v3_context, context_deleter>;

// Rules of a grammar text, in the runtime's element type.
struct rule_set {
    std::vector<std::vector<element>> rules;
    size_t                            root = 0;

    std::vector<const element *> pointers() const {
        std::vector<const element *> out;
        for (const auto & rule : rules) {
            out.push_back(rule.empty() ? nullptr : rule.data());
        }
        return out;
    }
};

rule_set rules_from(const char * text) {
    testing::internal::CaptureStderr();
    grammar_parser::parse_state state = grammar_parser::parse(text);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << text;
    rule_set out;
    for (const auto & rule : state.rules) {
        std::vector<element> converted;
        for (const llama_grammar_element & e : rule) {
            converted.push_back(el((llama_v3_gretype) e.type, e.value));
        }
        out.rules.push_back(converted);
    }
    out.root = state.rule_ids.at("root");
    return out;
}

grammar_ptr grammar_of(const rule_set & rules) {
    const auto pointers = rules.pointers();
    return grammar_ptr(llama_v3_grammar_init(const_cast<const element **>(pointers.data()), pointers.size(),
                                             rules.root));
}

grammar_ptr grammar_of(const char * text) {
    return grammar_of(rules_from(text));
}

// A vocabulary-only context: ids 0 to 2 are the special tokens (2 the end of
// sequence), the pieces follow from id 3.
struct vocab_context {
    context_ptr                   ctx;
    std::vector<std::string>      pieces;
    std::map<std::string, int>    id_of;

    explicit vocab_context(const std::vector<std::string> & texts) : pieces(texts) {
        std::vector<qv_ggml_token> vocab = { { "<unk>", 0.0f }, { "<s>", 0.0f }, { "</s>", 0.0f } };
        for (size_t i = 0; i < texts.size(); ++i) {
            vocab.push_back({ texts[i], 0.0f });
            id_of.emplace(texts[i], (int) i + 3);
        }
        const std::string path = v3_write(v3_vocab_file(vocab), "v3-grammar.bin");
        v3_log log;
        ctx.reset(llama_v3_init_from_file(path.c_str(), v3_vocab_params()));
        EXPECT_NE(ctx, nullptr) << log.text();
    }

    // The pieces (and "<eos>") the grammar leaves allowed, offered the end of
    // sequence and every piece.
    std::set<std::string> allowed(const llama_v3_grammar * grammar) const {
        std::vector<llama_v3_token_data> data;
        data.push_back({ llama_v3_token_eos(), 1.0f, 0.0f });
        for (size_t i = 0; i < pieces.size(); ++i) {
            data.push_back({ (llama_v3_token) i + 3, 1.0f, 0.0f });
        }
        llama_v3_token_data_array arr = { data.data(), data.size(), false };
        llama_v3_sample_grammar(ctx.get(), &arr, grammar);
        std::set<std::string> out;
        for (const auto & d : data) {
            EXPECT_TRUE(d.logit == 1.0f || d.logit == -INFINITY);
            if (d.logit == 1.0f) {
                out.insert(d.id == llama_v3_token_eos() ? "<eos>" : pieces[d.id - 3]);
            }
        }
        return out;
    }

    void accept(llama_v3_grammar * grammar, const std::string & piece) const {
        llama_v3_grammar_accept_token(ctx.get(), grammar, id_of.at(piece));
    }
};

using texts = std::set<std::string>;

} // namespace

// ---------------------------------------------------------------------------
// Building

TEST(LlamaV3GrammarInit, RefusesRulesTheEngineCannotRunWithTheReasonInTheLog) {
    const element ok[]        = { el(LLAMA_V3_GRETYPE_CHAR, 'a'), el(LLAMA_V3_GRETYPE_END) };
    const element ref1[]      = { el(LLAMA_V3_GRETYPE_RULE_REF, 1), el(LLAMA_V3_GRETYPE_END) };
    const element ref5[]      = { el(LLAMA_V3_GRETYPE_CHAR, 'a'), el(LLAMA_V3_GRETYPE_RULE_REF, 5),
                                  el(LLAMA_V3_GRETYPE_END) };
    const element self[]      = { el(LLAMA_V3_GRETYPE_RULE_REF, 0), el(LLAMA_V3_GRETYPE_CHAR, 'a'),
                                  el(LLAMA_V3_GRETYPE_END) };
    // rule 1 matches the empty text, so rule 0 enters itself before a character
    const element via_empty[] = { el(LLAMA_V3_GRETYPE_RULE_REF, 1), el(LLAMA_V3_GRETYPE_RULE_REF, 0),
                                  el(LLAMA_V3_GRETYPE_CHAR, 'a'), el(LLAMA_V3_GRETYPE_END) };
    const element maybe_b[]   = { el(LLAMA_V3_GRETYPE_CHAR, 'b'), el(LLAMA_V3_GRETYPE_ALT), el(LLAMA_V3_GRETYPE_END) };
    const element stray_alt[] = { el(LLAMA_V3_GRETYPE_CHAR_ALT, 'a'), el(LLAMA_V3_GRETYPE_END) };
    const element bad_type[]  = { el(LLAMA_V3_GRETYPE_CHAR, 'a'), raw_el(9, 'a'), el(LLAMA_V3_GRETYPE_END) };

    struct row {
        std::vector<const element *> rules;
        size_t                       start;
        const char *                 message;
    };
    const row rows[] = {
        { { ref1, nullptr }, 0, "llama_v3_grammar_init: undefined rule 1\n" },
        { { ref5 }, 0, "llama_v3_grammar_init: undefined rule 5\n" },
        { { self }, 0, "llama_v3_grammar_init: left-recursive rule 0\n" },
        { { via_empty, maybe_b }, 0, "llama_v3_grammar_init: left-recursive rule 0\n" },
        { { ok }, 3, "llama_v3_grammar_init: start rule 3 outside the 1 rules\n" },
        { { ok, nullptr }, 1, "llama_v3_grammar_init: missing start rule 1\n" },
        { { stray_alt }, 0, "llama_v3_grammar_init: malformed rule 0\n" },
        { { ok, bad_type }, 0, "llama_v3_grammar_init: malformed rule 1\n" },
    };
    for (const row & r : rows) {
        v3_log log;
        EXPECT_EQ(llama_v3_grammar_init(const_cast<const element **>(r.rules.data()), r.rules.size(), r.start),
                  nullptr)
            << r.message;
        EXPECT_TRUE(log.has_entry(r.message, LLAMA_V3_LOG_LEVEL_ERROR)) << log.text();
    }

    // an undefined index that nothing refers to is harmless, and the
    // caller's arrays may change once the grammar is built
    std::vector<element> rule = { el(LLAMA_V3_GRETYPE_CHAR, 'a'), el(LLAMA_V3_GRETYPE_END) };
    const element * fine[] = { rule.data(), nullptr };
    grammar_ptr g(llama_v3_grammar_init(fine, 2, 0));
    ASSERT_NE(g, nullptr);
    rule.assign(rule.size(), el(LLAMA_V3_GRETYPE_CHAR, 'z'));
    vocab_context vc({ "a", "z" });
    EXPECT_EQ(vc.allowed(g.get()), (texts{ "a" }));
}

// ---------------------------------------------------------------------------
// Masking and accepting

TEST(LlamaV3Grammar, MasksWhatNoStackContinuesAndAllowsTheEndOnlyWhenComplete) {
    // root ::= "ab" | (empty)
    const element root[] = { el(LLAMA_V3_GRETYPE_CHAR, 'a'), el(LLAMA_V3_GRETYPE_CHAR, 'b'), el(LLAMA_V3_GRETYPE_ALT),
                             el(LLAMA_V3_GRETYPE_END) };
    const element * rules[] = { root };
    grammar_ptr g(llama_v3_grammar_init(rules, 1, 0));
    ASSERT_NE(g, nullptr);
    vocab_context vc({ "a", "b", "ab", "ba", "abc", "" });

    // the empty alternative completes the grammar before any text; an empty
    // text is masked all the same
    EXPECT_EQ(vc.allowed(g.get()), (texts{ "<eos>", "a", "ab" }));
    vc.accept(g.get(), "a");
    EXPECT_EQ(vc.allowed(g.get()), (texts{ "b" }));
    vc.accept(g.get(), "b");
    EXPECT_EQ(vc.allowed(g.get()), (texts{ "<eos>" }));
    llama_v3_grammar_accept_token(vc.ctx.get(), g.get(), llama_v3_token_eos()); // complete: nothing changes
    EXPECT_EQ(vc.allowed(g.get()), (texts{ "<eos>" }));

    // the list keeps its order, flag and the logits it is allowed; an id
    // outside the vocabulary has no text
    std::vector<llama_v3_token_data> data = { { 99, 5.0f, 0.0f }, { vc.id_of.at("b"), 4.0f, 0.0f },
                                              { llama_v3_token_eos(), 3.0f, 0.0f } };
    llama_v3_token_data_array arr = { data.data(), data.size(), true };
    const int64_t t_before = vc.ctx->t_sample_us;
    llama_v3_sample_grammar(vc.ctx.get(), &arr, g.get());
    EXPECT_TRUE(arr.sorted);
    EXPECT_EQ(data[0].id, 99);
    EXPECT_EQ(data[0].logit, -INFINITY);
    EXPECT_EQ(data[1].logit, -INFINITY);
    EXPECT_EQ(data[2].logit, 3.0f);
    EXPECT_GE(vc.ctx->t_sample_us, t_before);
}

TEST(LlamaV3Grammar, UnfinishedCharactersCarryAcrossTokens) {
    struct row {
        const char *             grammar;
        std::vector<std::string> before; // accepted first
        texts                    allowed;
    };
    const std::vector<std::string> pieces = { "a", "b", "\xC3", "\xC4", "\xC3\xA9", "\xA9", "\xA8", "\xC0", "\xC1",
                                              "\xE0", "\xF0" };
    const row rows[] = {
        // U+00E9 is C3 A9: a lead byte C3 can still become it, C4 cannot; a
        // stray continuation byte decodes as invalid
        { "root ::= [\xC3\xA9]", {}, { "\xC3", "\xC3\xA9" } },
        // after the lead byte only its own continuation fits, and an ASCII
        // byte where a continuation is due is invalid
        { "root ::= [\xC3\xA9]", { "\xC3" }, { "\xA9" } },
        { "root ::= [\xC3\xA9]", { "\xC3", "\xA9" }, { "<eos>" } },
        // every completion of a valid pending sequence lies above the letter
        // a; two-byte forms of an ASCII character (C0, C1) are never valid
        { "root ::= [^a]", {}, { "b", "\xC3", "\xC4", "\xC3\xA9", "\xE0", "\xF0" } },
        { "root ::= [a-b] [^a]", { "a" }, { "b", "\xC3", "\xC4", "\xC3\xA9", "\xE0", "\xF0" } },
    };
    vocab_context vc(pieces);
    for (const row & r : rows) {
        grammar_ptr g = grammar_of(r.grammar);
        ASSERT_NE(g, nullptr) << r.grammar;
        for (const auto & piece : r.before) {
            vc.accept(g.get(), piece);
        }
        EXPECT_EQ(vc.allowed(g.get()), r.allowed) << r.grammar << " after " << r.before.size();
    }
}

TEST(LlamaV3Grammar, ACopyKeepsItsPositionAndOutlivesTheOriginal) {
    vocab_context vc({ "a", "b", "c" });
    grammar_ptr g = grammar_of("root ::= \"a\" (\"b\" | \"c\") \"c\"");
    ASSERT_NE(g, nullptr);
    vc.accept(g.get(), "a");

    grammar_ptr copy(llama_v3_grammar_copy(g.get()));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(llama_v3_grammar_copy(nullptr), nullptr);

    vc.accept(g.get(), "b");
    EXPECT_EQ(vc.allowed(g.get()), (texts{ "c" }));
    EXPECT_EQ(vc.allowed(copy.get()), (texts{ "b", "c" }));
    g.reset();

    vc.accept(copy.get(), "c");
    vc.accept(copy.get(), "c");
    EXPECT_EQ(vc.allowed(copy.get()), (texts{ "<eos>" }));
}

// ---------------------------------------------------------------------------
// A JSON grammar, documents fed token by token

namespace {

const char * const k_json_grammar = R"GRAMMAR(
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

// Every printable ASCII character, the white space, the bytes of a two-byte
// character, and a few longer pieces.
std::vector<std::string> json_pieces() {
    std::vector<std::string> pieces = { "\n", "\t", "\xC3", "\xA9", "true", "null", "\": ", "\"k\"" };
    for (char c = 0x20; c < 0x7F; ++c) {
        pieces.push_back(std::string(1, c));
    }
    return pieces;
}

// Feeds the document through the mask, longest piece first; true when every
// token was allowed and the end of sequence is allowed after the last.
bool json_accepts(const vocab_context & vc, const llama_v3_grammar * start, const std::string & doc) {
    grammar_ptr g(llama_v3_grammar_copy(start));
    size_t pos = 0;
    while (pos < doc.size()) {
        std::string piece;
        for (const auto & candidate : vc.pieces) {
            if (candidate.size() > piece.size() && doc.compare(pos, candidate.size(), candidate) == 0) {
                piece = candidate;
            }
        }
        EXPECT_FALSE(piece.empty()) << doc;
        if (piece.empty() || vc.allowed(g.get()).count(piece) == 0) {
            return false;
        }
        vc.accept(g.get(), piece);
        pos += piece.size();
    }
    return vc.allowed(g.get()).count("<eos>") == 1;
}

} // namespace

TEST(LlamaV3Grammar, JsonDocumentsAreAcceptedAndBrokenOnesRefused) {
    vocab_context vc(json_pieces());
    grammar_ptr g = grammar_of(k_json_grammar);
    ASSERT_NE(g, nullptr);

    const char * const valid[] = {
        "{}", "[]", "0", "-0.5e+10", " null ", "[1, 2.5e-3, true]",
        "{\"k\": {\"b\": [true, false, null]}, \"c\": \"\xC3\xA9\\u00e9\"}",
        "\n{\n\t\"k\" : [ { } , [ ] ]\n}\n",
    };
    const char * const invalid[] = {
        "{", "[1,]", "01", "{\"k\" 1}", "\"abc", "tru", "[1 2]", "{\"a\":1,}", "\"\\x\"", "1.", "\"a\tb\"",
        "{1: 2}", "[] []", "\"\\u12G4\"",
    };
    for (const char * doc : valid) {
        EXPECT_TRUE(json_accepts(vc, g.get(), doc)) << doc;
    }
    for (const char * doc : invalid) {
        EXPECT_FALSE(json_accepts(vc, g.get(), doc)) << doc;
    }
}

// ---------------------------------------------------------------------------
// Broken invariants

TEST(LlamaV3GrammarDeathTest, AcceptingWhatTheMaskForbidsIsFatal) {
    qv_no_debugger();
    vocab_context vc({ "a", "b" });
    grammar_ptr g = grammar_of("root ::= \"a\"");
    ASSERT_NE(g, nullptr);
    EXPECT_DEATH(llama_v3_grammar_accept_token(vc.ctx.get(), g.get(), llama_v3_token_eos()),
                 "LLAMA_V3_ASSERT: \\./otherarch/llama_v3\\.cpp:[0-9]+: false");
    EXPECT_DEATH(vc.accept(g.get(), "b"), "LLAMA_V3_ASSERT: \\./otherarch/llama_v3\\.cpp:[0-9]+: "
                                          "!grammar->stacks\\.empty\\(\\)");
    EXPECT_DEATH(llama_v3_sample_grammar(nullptr, nullptr, g.get()), "LLAMA_V3_ASSERT: .*: ctx");
}
