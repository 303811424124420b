#pragma once

// The vocabulary of a GGUF model and the tokenizers that run over it.
//
// A vocabulary is filled once by llm_load_vocab (or llm_load_vocab_from_gguf)
// and only read afterwards, so any number of threads may tokenize with it at
// once. Tokenizer objects are made per text fragment and call; they hold a
// reference to the vocabulary and never outlive the call that made them.
// Errors (malformed UTF-8, missing byte tokens) are thrown to the caller.

#include "llama.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <queue>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

struct gguf_context;
struct llama_model_loader;
struct llama_model;

// Process-wide: selects the older BPE tokenizer and the older piece rules.
// Set by the load of a GGUF version 1 file and by a vocabulary with an empty
// token or merge text; nothing clears it, so it holds for every later model.
extern std::atomic<bool> use_older_tokenizer;

struct llama_vocab {
    using id    = int32_t;
    using token = std::string;

    struct token_data {
        token text;  // exactly as stored: U+2581 for a space (SPM), byte images (BPE)
        float score;
        int32_t type; // enum llama_token_type
    };

    enum llama_vocab_type type = LLAMA_VOCAB_TYPE_SPM;

    std::unordered_map<token, id> token_to_id;
    std::vector<token_data>       id_to_token;

    // Texts that tokenizing with `special` keeps whole.
    std::unordered_map<token, id> special_token_cache;

    std::map<std::pair<std::string, std::string>, int> bpe_ranks;

    id bos_id = 1;
    id eos_id = 2;
    id unk_id = 0;
    id sep_id = -1;
    id pad_id = -1;

    int add_bos = -1; // -1: the file does not say
    int add_eos = -1;

    id linefeed_id = 13;
    id prefix_id   = 32007;
    id middle_id   = 32009;
    id suffix_id   = 32008;
    id eot_id      = 32010;

    // Merge rank of the pair, -1 when it is no merge. Spaces and newlines are
    // spelled as their byte images first, so raw words of the older tokenizer
    // meet merges stored in the mapped form.
    int find_bpe_rank(const std::string & token_left, const std::string & token_right) const;
};

// ---------------------------------------------------------------------------
// Loading

// The vocabulary step of a model load: keys are read through the loader, so
// the load's metadata overrides apply. Throws std::runtime_error (bad or
// missing keys), std::invalid_argument (token text not valid UTF-8) or
// std::out_of_range (SPM vocabulary without the newline byte token).
void llm_load_vocab(llama_model_loader & ml, llama_model & model);

// The same step straight from a parsed GGUF context, without overrides. The
// context is only read and may be freed afterwards: the vocabulary copies
// every text. On a throw the vocabulary is left partly filled.
void llm_load_vocab_from_gguf(const struct gguf_context * ctx, llama_vocab & vocab);

// Id of the token that spells the byte: "<0x%02X>" for SPM, the byte's image
// for BPE. Throws std::out_of_range when the vocabulary lacks it.
llama_vocab::id llama_byte_to_token(const llama_vocab & vocab, uint8_t ch);

// ---------------------------------------------------------------------------
// Tokenizers (one object per fragment; each appends to `output`)

struct llm_symbol {
    using index = int;
    index        prev;
    index        next;
    const char * text;
    size_t       n; // 0 once merged into the left neighbour
};

struct llm_bigram_spm {
    struct comparator {
        bool operator()(const llm_bigram_spm & l, const llm_bigram_spm & r) const {
            return (l.score < r.score) || (l.score == r.score && l.left > r.left);
        }
    };
    using queue_storage = std::vector<llm_bigram_spm>;
    using queue         = std::priority_queue<llm_bigram_spm, queue_storage, comparator>;

    llm_symbol::index left;
    llm_symbol::index right;
    float             score;
    size_t            size;
};

// The merge that SPM-style tokenizers share. Split: one symbol per UTF-8
// character of text (its length from utf8_char_len, cut to the bytes left),
// chained through prev and next. Merge: every adjacent pair is offered to
// add_bigram(left, right), which queues it when the joined text is a token;
// then the best candidate is taken until the queue is empty, the right symbol
// appended to the left one and the two new neighbour pairs offered. A
// candidate whose symbols changed since it was queued (one side empty, or
// the sizes no longer adding up) is skipped when it comes up.
void llm_spm_split(const char * text, size_t len, std::vector<llm_symbol> & symbols);

template <typename AddBigram>
void llm_spm_merge(std::vector<llm_symbol> & symbols, llm_bigram_spm::queue & queue, AddBigram && add_bigram) {
    for (size_t i = 1; i < symbols.size(); ++i) {
        add_bigram((int) i - 1, (int) i);
    }

    while (!queue.empty()) {
        const llm_bigram_spm bigram = queue.top();
        queue.pop();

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

        add_bigram(left_sym.prev, bigram.left);
        add_bigram(bigram.left, left_sym.next);
    }
}

// Greedy merging by token score, with one byte token per byte for what no
// token covers. Sees bytes only: the caller adds the leading space and
// escapes spaces as U+2581.
struct llm_tokenizer_spm {
    explicit llm_tokenizer_spm(const llama_vocab & vocab) : vocab(vocab) {}

    void tokenize(const std::string & text, std::vector<llama_vocab::id> & output);

    void resegment(const llm_symbol & symbol, std::vector<llama_vocab::id> & output);
    void try_add_bigram(int left, int right);

    const llama_vocab & vocab;

    std::vector<llm_symbol> symbols;
    llm_bigram_spm::queue   bigram_queue;

    std::map<std::string, std::pair<int, int>> merged_from;
};

struct llm_bigram_bpe {
    struct comparator {
        bool operator()(const llm_bigram_bpe & l, const llm_bigram_bpe & r) const {
            return l.rank > r.rank || (l.rank == r.rank && l.left > r.left);
        }
    };
    using queue_storage = std::vector<llm_bigram_bpe>;
    using queue         = std::priority_queue<llm_bigram_bpe, queue_storage, comparator>;

    llm_symbol::index left;
    llm_symbol::index right;
    std::string       text;
    int               rank;
    size_t            size;
};

// Byte-level BPE: words from the class-driven pre-split, spelled with the
// byte map, merged in rank order. Throws for invalid UTF-8 and for a symbol
// that neither it nor its single bytes are tokens.
struct llm_tokenizer_bpe {
    explicit llm_tokenizer_bpe(const llama_vocab & vocab) : vocab(vocab) {}

    void tokenize(const std::string & text, std::vector<llama_vocab::id> & output);

    void add_new_bigram(int left, int right);

    // The words of the text, each already mapped byte by byte.
    static std::vector<std::string> bpe_gpt2_preprocess(const std::string & text);

    const llama_vocab & vocab;

    std::vector<llm_symbol> symbols;
    std::vector<llm_symbol> final_symbols;
    llm_bigram_bpe::queue   bigram_queue;
};

// The BPE rules while use_older_tokenizer is set: pattern-split raw words,
// and a byte without a token falls back to "<0x%02X>" or is reported on the
// error stream and dropped. Never throws for missing tokens.
struct llm_tokenizer_bpe_old {
    explicit llm_tokenizer_bpe_old(const llama_vocab & vocab) : vocab(vocab) {}

    void tokenize(const std::string & text, std::vector<llama_vocab::id> & output);

    void add_new_bigram(int left, int right);

    // Raw-byte words, as the pattern
    // 's|'t|'re|'ve|'m|'ll|'d| ?[[:alpha:]]+| ?[[:digit:]]+| ?[^\s[:alpha:][:digit:]]+|\s+(?!\S)|\s+
    // splits them (ECMAScript, classic locale), matched by hand in linear
    // time: a regex engine recurses per character and overflows on long runs.
    static std::vector<std::string> bpe_gpt2_preprocess_old(const std::string & text);

    const llama_vocab & vocab;

    std::vector<llm_symbol> symbols;
    std::vector<llm_symbol> final_symbols;
    llm_bigram_bpe::queue   bigram_queue;
};

// ---------------------------------------------------------------------------
// Tokenize entry and pieces

// Token ids of the text: bos_id first when add_bos (and the vocabulary has
// one); with `special`, texts of special_token_cache stay whole tokens. Never
// appends an end-of-sequence token. Tokenizer errors are thrown through.
std::vector<llama_vocab::id> llama_tokenize_internal(const llama_vocab & vocab, const std::string & raw_text, bool add_bos,
                                                     bool special);

// The piece of a token into buf (no NUL): its length; minus the length when it
// does not fit in `length` bytes (nothing written); 0 for an empty piece or an
// id outside the vocabulary. Follows use_older_tokenizer like the public call.
int32_t llama_vocab_token_to_piece(const llama_vocab & vocab, llama_token token, char * buf, int32_t length);

// The older piece rules, whatever use_older_tokenizer says.
int32_t llama_vocab_token_to_piece_old(const llama_vocab & vocab, llama_token token, char * buf, int32_t length);

// The piece as a string (the grammar sampler's and the front end's form; exported
// as the common unit's wrapper of common.h).
LLAMA_CPP_API std::string llama_token_to_piece(const struct llama_context * ctx, llama_token token);
std::string llama_vocab_token_to_piece_str(const llama_vocab & vocab, llama_token token);
