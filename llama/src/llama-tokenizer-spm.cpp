// Score-driven bigram merging for SPM vocabularies.

#include "llama-vocab.h"

#include "unicode.h"

#include <algorithm>

// Turns a text into ids by cutting it into characters, merging neighbours that form a vocabulary
// text, and writing out the symbols that survive. tokenize runs the split, drives the merge with
// try_add_bigram as its callback, then follows the next links from symbol 0 and lets resegment
// emit ids. The symbols point into the text, which must live until the last id is written. The
// split appends without clearing, so an instance serves one text.
void llm_spm_split(const char * text, size_t len, std::vector<llm_symbol> & symbols) {
    // A sequence cut short by the end of the text is still a symbol and
    // falls back to byte tokens.
    int index = 0;
    size_t offs = 0;
    while (offs < len) {
        llm_symbol sym;
        const size_t n = std::min(len - offs, utf8_char_len((uint8_t) text[offs]));
        sym.text = text + offs;
        sym.n    = n;
        offs += n;
        sym.prev = index - 1;
        sym.next = offs == len ? -1 : index + 1;
        index++;
        symbols.emplace_back(sym);
    }
}

void llm_tokenizer_spm::tokenize(const std::string & text, std::vector<llama_vocab::id> & output) {
    llm_spm_split(text.c_str(), text.size(), symbols);
    llm_spm_merge(symbols, bigram_queue, [this](int left, int right) { try_add_bigram(left, right); });

    for (int i = 0; i != -1 && !symbols.empty(); i = symbols[i].next) {
        resegment(symbols[i], output);
    }
}

void llm_tokenizer_spm::resegment(const llm_symbol & symbol, std::vector<llama_vocab::id> & output) {
    const std::string text(symbol.text, symbol.n);

    const auto token = vocab.token_to_id.find(text);
    if (token != vocab.token_to_id.end()) {
        output.push_back(token->second);
        return;
    }

    // A text without an id of its own is taken apart into the pair recorded for it, recursively;
    // one that was never recorded becomes one token per byte.
    const auto p = merged_from.find(text);
    if (p == merged_from.end()) {
        for (size_t j = 0; j < symbol.n; ++j) {
            output.push_back(llama_byte_to_token(vocab, (uint8_t) symbol.text[j]));
        }
        return;
    }

    resegment(symbols[p->second.first], output);
    resegment(symbols[p->second.second], output);
}

void llm_tokenizer_spm::try_add_bigram(int left, int right) {
    if (left == -1 || right == -1) {
        return;
    }

    // Neighbouring symbols are adjacent in memory, so one string from the left pointer spans both.
    const std::string text(symbols[left].text, symbols[left].n + symbols[right].n);
    const auto token = vocab.token_to_id.find(text);
    if (token == vocab.token_to_id.end()) {
        return;
    }
    if ((size_t) token->second >= vocab.id_to_token.size()) {
        return;
    }

    const auto & tok_data = vocab.id_to_token[token->second];

    llm_bigram_spm bigram;
    bigram.left  = left;
    bigram.right = right;
    bigram.score = tok_data.score;
    bigram.size  = text.size();
    bigram_queue.push(bigram);

    // Keyed by text, so a later pair that spells the same text replaces the earlier one.
    merged_from[text] = std::make_pair(left, right);
}
