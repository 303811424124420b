// Rank-driven pair merging for BPE vocabularies: the byte-level tokenizer
// with its class-driven pre-split, and the older rules with the pattern split
// and raw-byte words.

#include "llama-vocab.h"

#include "unicode.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

// ---------------------------------------------------------------------------
// Merge loop shared by both rule sets

static void bpe_add_bigram(const llama_vocab & vocab, const std::vector<llm_symbol> & symbols, llm_bigram_bpe::queue & queue,
                           int left, int right) {
    // Callers pass prev and next links unchecked; -1 marks the end of the word on that side.
    if (left == -1 || right == -1) {
        return;
    }

    const std::string left_token(symbols[left].text, symbols[left].n);
    const std::string right_token(symbols[right].text, symbols[right].n);

    const int rank_found = vocab.find_bpe_rank(left_token, right_token);
    // A pair without a rank is no merge of this vocabulary and never enters the queue.
    if (rank_found < 0) {
        return;
    }

    llm_bigram_bpe bigram;
    bigram.left  = left;
    bigram.right = right;
    // The joined text is copied because the symbols change as merging goes on; the copy is what a
    // popped bigram is later checked against.
    bigram.text  = left_token + right_token;
    bigram.size  = left_token.size() + right_token.size();
    bigram.rank  = rank_found;
    queue.push(bigram);
}

static bool bpe_bigram_is_current(const llm_bigram_bpe & bigram, const llm_symbol & left, const llm_symbol & right) {
    // Comparing lengths first keeps both memcmp calls inside the bigram's text, which is then
    // compared in two parts without building a joined string.
    if (left.n + right.n != bigram.text.size()) {
        return false;
    }
    return memcmp(bigram.text.data(), left.text, left.n) == 0 && memcmp(bigram.text.data() + left.n, right.text, right.n) == 0;
}

// Merges the word's symbols pairwise by rank and chains the survivors onto
// final_symbols after the previous words.
static void bpe_merge_word(const llama_vocab & vocab, const std::string & word, std::vector<llm_symbol> & symbols,
                           std::vector<llm_symbol> & final_symbols, llm_bigram_bpe::queue & queue) {
    // Bigrams refer to symbols by index, so queue and symbols must start empty together for each
    // word. final_symbols is left alone, as it gathers the whole text.
    queue = llm_bigram_bpe::queue();
    symbols.clear();

    int index = 0;
    size_t offset = 0;
    while (offset < word.size()) {
        llm_symbol sym;
        // The minimum cuts short a multi-byte sequence that runs past the word's end, so offset
        // lands exactly on word.size() and the last symbol gets next = -1.
        const size_t char_len = std::min(word.size() - offset, utf8_char_len((uint8_t) word[offset]));
        // Symbols point into the word's own storage. The caller must keep its vector of words
        // alive and unchanged until final_symbols has been read.
        sym.text = word.c_str() + offset;
        sym.n    = char_len;
        offset += char_len;
        sym.prev = index - 1;
        sym.next = offset == word.size() ? -1 : index + 1;
        index++;
        symbols.emplace_back(sym);
    }
    // Seeds the queue with the neighbouring pairs; longer ones appear only as merges create them.
    for (size_t i = 1; i < symbols.size(); ++i) {
        bpe_add_bigram(vocab, symbols, queue, (int) i - 1, (int) i);
    }

    // Stale bigrams stay queued; a popped one counts only while its two
    // symbols still spell the text it was made from.
    while (!queue.empty()) {
        // Copied, because pop destroys the element that top refers to.
        const llm_bigram_bpe bigram = queue.top();
        queue.pop();

        llm_symbol & left_symbol  = symbols[bigram.left];
        llm_symbol & right_symbol = symbols[bigram.right];

        // Length 0 marks a symbol already absorbed by its left neighbour.
        if (left_symbol.n == 0 || right_symbol.n == 0) {
            continue;
        }
        if (!bpe_bigram_is_current(bigram, left_symbol, right_symbol)) {
            continue;
        }

        // Neighbours are adjacent in the word, so lengthening the left one covers both texts.
        // Merging "l" and "o" of "l", "o", "w" leaves symbol 0 with length 2 and next 2, symbol 1
        // with length 0, and symbol 2 with prev 0.
        left_symbol.n += right_symbol.n;
        right_symbol.n = 0;

        left_symbol.next = right_symbol.next;
        if (right_symbol.next > -1) {
            symbols[right_symbol.next].prev = bigram.left;
        }

        // The grown symbol can form new pairs on both sides; these are the only pairs the merge
        // has changed.
        bpe_add_bigram(vocab, symbols, queue, left_symbol.prev, bigram.left);
        bpe_add_bigram(vocab, symbols, queue, bigram.left, left_symbol.next);
    }

    // Merges fold right into left, so vector order is still text order and the survivors can be
    // copied straight through.
    for (const llm_symbol & sym : symbols) {
        if (sym.n == 0) {
            continue;
        }
        llm_symbol moved = sym;
        // The indices held so far refer to the word's own vector and are rewritten for
        // final_symbols; linking the previous last element to this one joins the words into one
        // chain.
        moved.prev = final_symbols.empty() ? -1 : (int) final_symbols.size() - 1;
        moved.next = -1;
        if (!final_symbols.empty()) {
            final_symbols.back().next = (int) final_symbols.size();
        }
        final_symbols.emplace_back(moved);
    }
}

// ---------------------------------------------------------------------------
// Byte-level rules

void llm_tokenizer_bpe::add_new_bigram(int left, int right) {
    bpe_add_bigram(vocab, symbols, bigram_queue, left, right);
}

// Splits the text into words spelled in byte images, merges each word on its own, then looks up
// the surviving symbols. No merge crosses a word boundary. `words` must live to the end, since
// final_symbols points into it.
void llm_tokenizer_bpe::tokenize(const std::string & text, std::vector<llama_vocab::id> & output) {
    const std::vector<std::string> words = bpe_gpt2_preprocess(text);
    final_symbols.clear();

    for (const std::string & word : words) {
        bpe_merge_word(vocab, word, symbols, final_symbols, bigram_queue);
    }

    // The emptiness test covers a text without words, where index 0 does not exist.
    for (int i = 0; i != -1 && !final_symbols.empty(); i = final_symbols[i].next) {
        const llm_symbol & symbol = final_symbols[i];
        const std::string str(symbol.text, symbol.n);
        const auto token = vocab.token_to_id.find(str);
        if (token != vocab.token_to_id.end()) {
            output.push_back(token->second);
            continue;
        }
        // A symbol that is no vocabulary text is looked up byte by byte. A missing byte throws and
        // ends the call, with the ids found so far already in the output.
        for (char ch : str) {
            const auto byte_token = vocab.token_to_id.find(std::string(1, ch));
            if (byte_token == vocab.token_to_id.end()) {
                throw std::runtime_error("ERROR: byte not found in vocab");
            }
            output.push_back(byte_token->second);
        }
    }
}

static bool bpe_is_letter(const std::string & c) { return codepoint_type(c) == CODEPOINT_TYPE_LETTER; }
static bool bpe_is_digit(const std::string & c) { return codepoint_type(c) == CODEPOINT_TYPE_DIGIT; }
static bool bpe_is_space(const std::string & c) { return codepoint_type(c) == CODEPOINT_TYPE_WHITESPACE; }

// A state machine over characters: the collecting flags name the class of the current word, and a
// change of class closes it. "Hello world 42" becomes "Hello", " world", " 42". The words are
// returned with their bytes mapped to the spelling the vocabulary uses.
std::vector<std::string> llm_tokenizer_bpe::bpe_gpt2_preprocess(const std::string & text) {
    std::vector<std::string> bpe_words;

    // Splitting into characters first lets the lookahead below step by character instead of by
    // byte.
    std::vector<std::string> text_utf;
    {
        const std::vector<uint32_t> cps = codepoints_from_utf8(text);
        text_utf.reserve(cps.size());
        for (uint32_t cp : cps) {
            text_utf.push_back(codepoint_to_utf8(cp));
        }
    }

    // Stands in for the neighbours past the end; it is static so that the references x and y can
    // bind to it.
    static const std::string none;

    std::string token;
    bool collecting = false;
    bool collecting_letter = false;
    bool collecting_numeric = false;
    bool collecting_special = false;
    bool collecting_whitespace_lookahead = false;

    const int n = (int) text_utf.size();
    for (int i = 0; i < n; i++) {
        const std::string & c = text_utf[i];
        const std::string & x = i + 1 < n ? text_utf[i + 1] : none;
        const std::string & y = i + 2 < n ? text_utf[i + 2] : none;
        const int remain = n - i;
        bool split_condition = false;

        // Contractions are words of their own and leave the collecting state
        // as it was.
        if (remain >= 2 && c == "'" && (x == "s" || x == "t" || x == "m" || x == "d")) {
            if (!token.empty()) {
                bpe_words.emplace_back(token);
            }
            bpe_words.emplace_back(c + x);
            token.clear();
            // Together with the loop's own step this passes both characters: "it's" gives "it" and
            // "'s".
            i += 1;
            continue;
        }
        if (remain >= 3 && c == "'" && ((x == "r" && y == "e") || (x == "v" && y == "e") || (x == "l" && y == "l"))) {
            if (!token.empty()) {
                bpe_words.emplace_back(token);
            }
            bpe_words.emplace_back(c + x + y);
            token.clear();
            i += 2;
            continue;
        }

        if (!collecting) {
            // The token is empty only at the start of the text and after a contraction. Elsewhere
            // a split has already put the space into the token, and the next character alone
            // decides the class.
            const bool lone_space = token.empty() && c == " ";
            if (bpe_is_letter(c) || (lone_space && bpe_is_letter(x))) {
                collecting_letter = true;
                collecting = true;
            } else if (bpe_is_digit(c) || (lone_space && bpe_is_digit(x))) {
                collecting_numeric = true;
                collecting = true;
            } else if ((!bpe_is_letter(c) && !bpe_is_digit(c) && !bpe_is_space(c)) ||
                       (lone_space && !bpe_is_letter(x) && !bpe_is_digit(x) && !bpe_is_space(x))) {
                collecting_special = true;
                collecting = true;
            } else if (bpe_is_space(c) && bpe_is_space(x)) {
                collecting_whitespace_lookahead = true;
                collecting = true;
            } else if (bpe_is_space(c)) {
                // A whitespace character followed by something else closes the pending word and
                // opens the next: "a\n b" gives "a", "\n", " b".
                split_condition = true;
            }
        } else {
            if (collecting_letter && !bpe_is_letter(c)) {
                split_condition = true;
            } else if (collecting_numeric && !bpe_is_digit(c)) {
                split_condition = true;
            } else if (collecting_special && (bpe_is_letter(c) || bpe_is_digit(c) || bpe_is_space(c))) {
                split_condition = true;
            } else if (collecting_whitespace_lookahead && (bpe_is_letter(x) || bpe_is_digit(x))) {
                // Looks at the next character, not the current one, so the run stops one short and
                // its last space goes to the following word: "a   b" gives "a", two spaces, " b".
                split_condition = true;
            }
        }

        // The last character always closes the last word, even one that
        // would have started a word of its own.
        if (i + 1 == n) {
            split_condition = true;
            token += c;
        }

        if (split_condition) {
            if (!token.empty()) {
                bpe_words.emplace_back(token);
            }
            // The character that caused the split opens the next word, which is how a space ends
            // up in front of a letter run. After the last character this leftover is simply
            // dropped, as it was already added above.
            token = c;
            collecting = false;
            collecting_letter = false;
            collecting_numeric = false;
            collecting_special = false;
            collecting_whitespace_lookahead = false;
        } else {
            token += c;
        }
    }

    std::vector<std::string> bpe_encoded_words;
    bpe_encoded_words.reserve(bpe_words.size());
    for (const std::string & word : bpe_words) {
        std::string encoded;
        for (char ch : word) {
            // Goes byte by byte, so "é" with its two bytes becomes the two characters "Ã©", and a
            // space becomes "Ġ".
            encoded += bytes_to_unicode_bpe((uint8_t) ch);
        }
        bpe_encoded_words.emplace_back(std::move(encoded));
    }
    return bpe_encoded_words;
}

// ---------------------------------------------------------------------------
// Older rules

// Byte classes of the classic locale: bytes 0x80 and above are in none.
static bool old_is_alpha(uint8_t b) { return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z'); }
static bool old_is_digit(uint8_t b) { return b >= '0' && b <= '9'; }
static bool old_is_space(uint8_t b) { return b == ' ' || (b >= '\t' && b <= '\r'); }
// Bytes of multi-byte characters land here, so "né" is cut into "n" and "é", with the two bytes of
// "é" kept together by the run.
static bool old_is_other(uint8_t b) { return !old_is_alpha(b) && !old_is_digit(b) && !old_is_space(b); }

// Length of the match that starts at `pos` (never 0 inside the text): the
// alternatives of the pattern are tried in their written order, each as the
// backtracking engine would settle it.
static size_t old_match_at(const std::string & text, size_t pos) {
    const size_t n = text.size();
    const uint8_t * s = (const uint8_t *) text.data();

    // 's|'t|'re|'ve|'m|'ll|'d
    if (s[pos] == '\'' && pos + 1 < n) {
        const uint8_t a = s[pos + 1];
        // Zero stands for the end of the text and matches none of the second letters tested below.
        const uint8_t b = pos + 2 < n ? s[pos + 2] : 0;
        if (a == 's' || a == 't') {
            return 2;
        }
        if ((a == 'r' && b == 'e') || (a == 'v' && b == 'e')) {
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

    // ` ?X+` for the three classes: the optional space is taken first; when
    // no run follows it, the space-less try fails too, since a space is in
    // none of the three classes.
    bool (*const classes[3])(uint8_t) = { old_is_alpha, old_is_digit, old_is_other };
    // The class loops start behind at most one space, yet the length is counted from pos: " hello"
    // has start 1 and end 6 and returns 6.
    const size_t start = s[pos] == ' ' ? pos + 1 : pos;
    for (auto in_class : classes) {
        size_t end = start;
        while (end < n && in_class(s[end])) {
            end++;
        }
        if (end > start) {
            return end - pos;
        }
    }

    // \s+(?!\S): the whole run when it reaches the end; otherwise one
    // whitespace byte is given back so that the next byte is whitespace.
    // A single whitespace byte before a non-space falls to \s+.
    size_t end = pos;
    // Only whitespace gets this far, because any other byte belongs to one of the three classes.
    // The run is therefore at least one byte long.
    while (end < n && old_is_space(s[end])) {
        end++;
    }
    // In "a  b" the run at 1 ends at 3, before the end, so 1 is returned and the next match is "
    // b". Two spaces that close the text are returned as one match of 2.
    if (end == n || end - pos >= 2) {
        return end == n ? end - pos : end - pos - 1;
    }
    return end - pos;
}

std::vector<std::string> llm_tokenizer_bpe_old::bpe_gpt2_preprocess_old(const std::string & text) {
    std::vector<std::string> words;
    size_t pos = 0;
    // Terminates because a match is at least one byte long, and the words joined together give
    // back the text. They stay raw bytes; find_bpe_rank translates spaces and newlines for the
    // rank lookup.
    while (pos < text.size()) {
        const size_t len = old_match_at(text, pos);
        words.emplace_back(text, pos, len);
        pos += len;
    }
    return words;
}

void llm_tokenizer_bpe_old::add_new_bigram(int left, int right) {
    bpe_add_bigram(vocab, symbols, bigram_queue, left, right);
}

// Takes the same path as the byte-level tokenize, but over raw words, so the lookups below see the
// text's own bytes. `words` must again outlive the walk over final_symbols.
void llm_tokenizer_bpe_old::tokenize(const std::string & text, std::vector<llama_vocab::id> & output) {
    const std::vector<std::string> words = bpe_gpt2_preprocess_old(text);
    final_symbols.clear();

    for (const std::string & word : words) {
        bpe_merge_word(vocab, word, symbols, final_symbols, bigram_queue);
    }

    for (int i = 0; i != -1 && !final_symbols.empty(); i = final_symbols[i].next) {
        const llm_symbol & symbol = final_symbols[i];
        const std::string str(symbol.text, symbol.n);
        const auto token = vocab.token_to_id.find(str);
        if (token != vocab.token_to_id.end()) {
            output.push_back(token->second);
            continue;
        }
        for (char ch : str) {
            const std::string byte_str(1, ch);
            auto byte_token = vocab.token_to_id.find(byte_str);
            if (byte_token == vocab.token_to_id.end()) {
                // Six characters such as "<0x0A>" plus the terminating zero.
                char hex[7];
                snprintf(hex, sizeof(hex), "<0x%02X>", (uint8_t) ch);
                byte_token = vocab.token_to_id.find(hex);
            }
            // Here a byte without a token is reported and left out, where the byte-level tokenizer
            // throws; the output may then stand for less than the input.
            if (byte_token == vocab.token_to_id.end()) {
                fprintf(stderr, "ERROR: byte not found in vocab: '%s'\n", byte_str.c_str());
                continue;
            }
            output.push_back(byte_token->second);
        }
    }
}
