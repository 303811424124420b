// libFuzzer target for the grammar parser: any text must parse or be refused
// without a fault; a grammar that parses is printed and given to the engine,
// which must build it or refuse it.

#include "grammar-parser.h"
#include "llama.h"

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * bytes, size_t size) {
    static FILE * sink = fopen("/dev/null", "w");
    // the parser reads a NUL-terminated text: an embedded NUL ends it early
    const std::string text((const char *) bytes, size);
    grammar_parser::parse_state state = grammar_parser::parse(text.c_str());
    if (state.rules.empty()) {
        return 0;
    }
    grammar_parser::print_grammar(sink, state);
    const auto root = state.rule_ids.find("root");
    if (root != state.rule_ids.end()) {
        std::vector<const llama_grammar_element *> rules = state.c_rules();
        llama_grammar_free(llama_grammar_init(rules.data(), rules.size(), root->second));
    }
    return 0;
}
