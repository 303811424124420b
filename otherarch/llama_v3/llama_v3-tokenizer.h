#pragma once

// The tokenizer of the LLaMA v3 runtime: the text split into UTF-8
// characters, adjacent pieces merged best vocabulary score first (of equal
// scores the leftmost) while the joined text is a token, and what never
// became a token emitted byte by byte through the one-byte tokens. The
// symbols, candidates and merge loop are the ones of the current runtime's
// SPM tokenizer; the LLaMA v2 runtime tokenizes the same way with a byte
// fallback of its own.

#include "llama_v3-loader.h"

#include "llama-vocab.h"

#include <string>
#include <vector>

using llama_v3_sp_symbol = llm_symbol;
using llama_v3_sp_bigram = llm_bigram_spm;

// The score-merge tokenization of both older LLaMA runtimes: text split into
// UTF-8 characters, adjacent pieces merged best score first (of equal scores
// the leftmost) while the joined text is a token whose id is below the
// vocabulary's size, then each piece appended as its token, or, when it is
// none, byte by byte as byte_token(byte). Vocab is either runtime's
// vocabulary (token_to_id, id_to_token[id].score); symbols and queue are the
// caller's work space, used from empty.
template <typename Vocab, typename Id, typename ByteToken>
void llama_v3_spm_tokenize(const Vocab & vocab, const std::string & text, std::vector<llama_v3_sp_symbol> & symbols,
                           llama_v3_sp_bigram::queue & queue, std::vector<Id> & output, ByteToken && byte_token) {
    auto add_bigram = [&](int left, int right) {
        if (left == -1 || right == -1) {
            return;
        }
        const std::string joined(symbols[left].text, symbols[left].n + symbols[right].n);
        const auto token = vocab.token_to_id.find(joined);
        if (token == vocab.token_to_id.end() || (size_t) token->second >= vocab.id_to_token.size()) {
            return;
        }
        llama_v3_sp_bigram bigram;
        bigram.left  = left;
        bigram.right = right;
        bigram.score = vocab.id_to_token[token->second].score;
        bigram.size  = joined.size();
        queue.push(bigram);
    };

    llm_spm_split(text.c_str(), text.size(), symbols);
    llm_spm_merge(symbols, queue, add_bigram);

    for (int i = 0; i != -1 && !symbols.empty(); i = symbols[i].next) {
        const llama_v3_sp_symbol & symbol = symbols[i];
        const auto token = vocab.token_to_id.find(std::string(symbol.text, symbol.n));
        if (token != vocab.token_to_id.end()) {
            output.push_back(token->second);
            continue;
        }
        for (size_t j = 0; j < symbol.n; ++j) {
            output.push_back(byte_token((uint8_t) symbol.text[j]));
        }
    }
}

// Serves one call; holds the vocabulary by reference and pointers into the text.
struct llama_v3_tokenizer {
    explicit llama_v3_tokenizer(const llama_v3_vocab & vocab) : vocab(vocab) {}

    // Appends the tokens of text to output. Throws std::out_of_range when a
    // byte that stays unmerged has no one-byte token.
    void tokenize(const std::string & text, std::vector<llama_v3_vocab::id> & output);

    const llama_v3_vocab &          vocab;
    std::vector<llama_v3_sp_symbol> symbols;
    llama_v3_sp_bigram::queue       work_queue;
};

// The tokens of text, the BOS id first when asked (an empty text gives none).
// Throws as the tokenizer does.
std::vector<llama_v3_vocab::id> llama_v3_tokenize_internal(const llama_v3_vocab & vocab, const std::string & text,
                                                           bool add_bos);
