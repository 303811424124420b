// Score-driven bigram merging for SPM vocabularies.

#include "llama-vocab.h"

#include "unicode.h"

#include <algorithm>

void llm_tokenizer_spm::tokenize(const std::string & text, std::vector<llama_vocab::id> & output) {
    // One symbol per UTF-8 character; a sequence cut short by the end of the
    // text is still a symbol and falls back to byte tokens.
    int index = 0;
    size_t offs = 0;
    while (offs < text.size()) {
        llm_symbol sym;
        const size_t len = std::min(text.size() - offs, utf8_char_len((uint8_t) text[offs]));
        sym.text = text.c_str() + offs;
        sym.n    = len;
        offs += len;
        sym.prev = index - 1;
        sym.next = offs == text.size() ? -1 : index + 1;
        index++;
        symbols.emplace_back(sym);
    }

    for (size_t i = 1; i < symbols.size(); ++i) {
        try_add_bigram((int) i - 1, (int) i);
    }

    // Stale bigrams stay queued and are recognised when popped: a side that
    // merged elsewhere is empty, or the two sizes no longer add up.
    while (!bigram_queue.empty()) {
        const llm_bigram_spm bigram = bigram_queue.top();
        bigram_queue.pop();

        llm_symbol & left_sym  = symbols[bigram.left];
        llm_symbol & right_sym = symbols[bigram.right];

        if (left_sym.n == 0 || right_sym.n == 0 || left_sym.n + right_sym.n != bigram.size) {
            continue;
        }

        left_sym.n += right_sym.n;
        right_sym.n = 0;

        left_sym.next = right_sym.next;
        if (right_sym.next >= 0) {
            symbols[right_sym.next].prev = bigram.left;
        }

        try_add_bigram(left_sym.prev, bigram.left);
        try_add_bigram(bigram.left, left_sym.next);
    }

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

    merged_from[text] = std::make_pair(left, right);
}
