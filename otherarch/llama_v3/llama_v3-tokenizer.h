#pragma once

// The tokenizer of the LLaMA v3 runtime: the text split into UTF-8
// characters, adjacent pieces merged best vocabulary score first (of equal
// scores the leftmost) while the joined text is a token, and what never
// became a token emitted byte by byte through the one-byte tokens. The
// symbols, candidates and merge loop are the ones of the current runtime's
// SPM tokenizer; the byte fallback is this runtime's own.

#include "llama_v3-loader.h"

#include "llama-vocab.h"

#include <string>
#include <vector>

using llama_v3_sp_symbol = llm_symbol;
using llama_v3_sp_bigram = llm_bigram_spm;

// Serves one call; holds the vocabulary by reference and pointers into the text.
struct llama_v3_tokenizer {
    explicit llama_v3_tokenizer(const llama_v3_vocab & vocab) : vocab(vocab) {}

    // Appends the tokens of text to output. Throws std::out_of_range when a
    // byte that stays unmerged has no one-byte token.
    void tokenize(const std::string & text, std::vector<llama_v3_vocab::id> & output);

    const llama_v3_vocab &          vocab;
    std::vector<llama_v3_sp_symbol> symbols;
    llama_v3_sp_bigram::queue       work_queue;

private:
    void add_bigram(int left, int right);
};

// The tokens of text, the BOS id first when asked (an empty text gives none).
// Throws as the tokenizer does.
std::vector<llama_v3_vocab::id> llama_v3_tokenize_internal(const llama_v3_vocab & vocab, const std::string & text,
                                                           bool add_bos);
