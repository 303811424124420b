// Word split and greedy tokenizer of the legacy vocabulary. The word pattern
// is matched by hand, with the alternatives tried in their written order as
// a backtracking engine settles them, so long runs cost no recursion.

#include "gpt-vocab.h"

#include <cstdio>
#include <locale>

namespace {

// Character classes of the global locale, taken once per call.
struct char_classes {
    const std::ctype<char> & ct;
    explicit char_classes(const std::locale & loc) : ct(std::use_facet<std::ctype<char>>(loc)) {}
    bool alpha(char c) const { return ct.is(std::ctype_base::alpha, c); }
    bool digit(char c) const { return ct.is(std::ctype_base::digit, c); }
    bool space(char c) const { return ct.is(std::ctype_base::space, c); }
    bool other(char c) const { return !space(c) && !alpha(c) && !digit(c); }
};

// Length of the word that starts at pos (at least 1 inside the text).
size_t word_length_at(const char_classes & cc, const std::string & s, size_t pos) {
    const size_t n = s.size();

    if (s[pos] == '\'' && pos + 1 < n) {
        const char a = s[pos + 1];
        const char b = pos + 2 < n ? s[pos + 2] : '\0';
        if (a == 's' || a == 't') {
            return 2;
        }
        if ((a == 'r' || a == 'v') && b == 'e') {
            return 3;
        }
        if (a == 'm') {
            return 2;
        }
        if (a == 'l' && b == 'l') {
            return 3;
        }
        if (a == 'd') {
            return 2;
        }
    }

    // " ?X+" per class: first with the space taken, then without it.
    bool (char_classes::*const classes[3])(char) const = { &char_classes::alpha, &char_classes::digit,
                                                           &char_classes::other };
    for (auto in_class : classes) {
        const size_t starts[2] = { s[pos] == ' ' ? pos + 1 : n + 1, pos };
        for (size_t start : starts) {
            if (start > n) {
                continue;
            }
            size_t end = start;
            while (end < n && (cc.*in_class)(s[end])) {
                end++;
            }
            if (end > start) {
                return end - pos;
            }
        }
    }

    // \s+(?!\S), then \s+: the whole run at the end of the text; before a
    // non-space, a run of two or more gives its last character back.
    size_t end = pos;
    while (end < n && cc.space(s[end])) {
        end++;
    }
    if (end == pos) {
        return 1; // unreachable: every character is in one of the classes
    }
    if (end < n && end - pos >= 2) {
        return end - pos - 1;
    }
    return end - pos;
}

// The first special token at the leftmost position of text from pos on;
// false when none occurs. Empty tokens are never matched.
bool find_special(const std::vector<std::string> & specials, const std::string & text, size_t from, size_t * at,
                  const std::string ** which) {
    for (size_t pos = from; pos < text.size(); pos++) {
        for (const std::string & tok : specials) {
            if (!tok.empty() && text.compare(pos, tok.size(), tok) == 0) {
                *at    = pos;
                *which = &tok;
                return true;
            }
        }
    }
    return false;
}

} // namespace

void gpt_split_words(const std::string & text, std::vector<std::string> & words) {
    const char_classes cc{ std::locale() };
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t len = word_length_at(cc, text, pos);
        words.emplace_back(text, pos, len);
        pos += len;
    }
}

std::vector<int32_t> gpt_tokenize(const gpt_vocab & vocab, const std::string & text) {
    std::vector<std::string> words;
    size_t rest = 0;
    if (!vocab.special_tokens.empty()) {
        size_t at = 0;
        const std::string * tok = nullptr;
        while (find_special(vocab.special_tokens, text, rest, &at, &tok)) {
            gpt_split_words(text.substr(rest, at - rest), words);
            words.push_back(*tok);
            rest = at + tok->size();
        }
    }
    gpt_split_words(text.substr(rest), words);

    std::vector<int32_t> tokens;
    for (const std::string & word : words) {
        size_t i = 0;
        const size_t n = word.size();
        while (i < n) {
            size_t j = n;
            while (j > i) {
                const auto it = vocab.token_to_id.find(word.substr(i, j - i));
                if (it != vocab.token_to_id.end()) {
                    tokens.push_back(it->second);
                    break;
                }
                j--;
            }
            if (j == i) {
                fprintf(stderr, "%s: unknown token '%s'\n", "gpt_tokenize", word.substr(i, 1).c_str());
                i++;
            } else {
                i = j;
            }
        }
    }
    return tokens;
}
