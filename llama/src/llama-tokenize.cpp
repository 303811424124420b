// The road from text to token ids and back: special-token partition, the
// tokenizer of the vocabulary's type, and the pieces of single tokens.

#include "llama-vocab.h"

#include "llama-context.h"
#include "llama-grammar.h"
#include "llama-impl.h"
#include "llama-model.h"
#include "unicode.h"

#include <cstdlib>
#include <cstring>
#include <list>
#include <stdexcept>

// ---------------------------------------------------------------------------
// Fragments

enum fragment_buffer_variant_type {
    FRAGMENT_BUFFER_VARIANT_TYPE_TOKEN    = 0,
    FRAGMENT_BUFFER_VARIANT_TYPE_RAW_TEXT = 1,
};

// A piece of the input: either a finished token or a byte range of the
// shared input text still to be tokenized.
struct fragment_buffer_variant {
    // A reference member must be bound to something, so a token fragment points at the static
    // no_text and carries a zero range; raw_text, offset and length mean nothing for this kind.
    explicit fragment_buffer_variant(llama_vocab::id _token)
        : type(FRAGMENT_BUFFER_VARIANT_TYPE_TOKEN), token(_token), raw_text(no_text), offset(0), length(0) {}

    // Stores a reference to the input, not a copy, so the string must outlive the fragment list.
    // Empty ranges are refused, which is why the partition tests both sides of a match before it
    // emplaces them.
    fragment_buffer_variant(const std::string & _raw_text, int64_t _offset, int64_t _length)
        : type(FRAGMENT_BUFFER_VARIANT_TYPE_RAW_TEXT), token(-1), raw_text(_raw_text), offset(_offset), length(_length) {
        LLAMA_ASSERT(_offset >= 0);
        LLAMA_ASSERT(_length >= 1);
        LLAMA_ASSERT(offset + length <= raw_text.length());
    }

    static const std::string no_text;

    // The const members make a fragment unassignable; the partition therefore inserts new nodes
    // and erases the old one instead of shrinking it in place.
    const fragment_buffer_variant_type type;
    const llama_vocab::id token;
    const std::string & raw_text;
    const uint64_t offset;
    const uint64_t length;
};

const std::string fragment_buffer_variant::no_text;

using fragment_list = std::list<fragment_buffer_variant>;

// Cuts every special text out of every raw fragment, left to right, one
// special text at a time: a special text never spans a fragment boundary.
static void tokenizer_st_partition(const llama_vocab & vocab, const std::string & raw_text, fragment_list & buffer) {
    // Where special texts overlap, the one the cache yields first takes the bytes, since later
    // ones only search the raw fragments that are left.
    for (const auto & st : vocab.special_token_cache) {
        const std::string & special_token = st.first;
        const llama_vocab::id special_id  = st.second;

        for (auto it = buffer.begin(); it != buffer.end(); ++it) {
            if (it->type != FRAGMENT_BUFFER_VARIANT_TYPE_RAW_TEXT) {
                continue;
            }

            // These two describe the tail still to be searched; they move right with each cut
            // while `current` names the node that holds that tail.
            uint64_t base_offset = it->offset;
            uint64_t base_length = it->length;
            auto current = it;

            while (true) {
                // The search runs over the whole input, not just this fragment, so the result is
                // an absolute offset and may lie in a later fragment.
                const size_t match = raw_text.find(special_token, base_offset);
                if (match == std::string::npos) {
                    break;
                }
                // With a tail at offset 0 of length 5, a match at 4 of a three-byte text ends at 7
                // and is not ours. Matches further right end later still, so the search of this
                // fragment is over.
                if (match + special_token.length() > base_offset + base_length) {
                    break;
                }

                // The node being replaced stays in the list as the insertion point and is erased
                // only once its pieces stand behind it. Erasing a std::list node leaves the other
                // iterators valid.
                const auto split = current;

                if (match > base_offset) {
                    current = buffer.emplace(std::next(current), raw_text, (int64_t) base_offset, (int64_t) (match - base_offset));
                }
                current = buffer.emplace(std::next(current), special_id);

                // For "ab<s>cd" and the text "<s>" the match is at 2: the left piece is (0, 2),
                // the right offset is 5 and the right length is 0 + 7 - 5 = 2. Without a remainder
                // the token is the last piece and the loop ends.
                if (match + special_token.length() < base_offset + base_length) {
                    const uint64_t right_offset = match + special_token.length();
                    const uint64_t right_length = base_offset + base_length - right_offset;
                    current = buffer.emplace(std::next(current), raw_text, (int64_t) right_offset, (int64_t) right_length);
                    buffer.erase(split);
                    base_offset = right_offset;
                    base_length = right_length;
                    continue;
                }

                buffer.erase(split);
                break;
            }

            // `it` may name an erased node by now. Going on from the last piece keeps the iterator
            // valid and lets the outer loop step past what was just cut.
            it = current;
        }
    }
}

// Builds the ids in input order: the optional BOS, then the fragments one after another, each
// either copied as a finished token or run through the tokenizer of the vocabulary's type. An
// empty text yields at most the BOS.
std::vector<llama_vocab::id> llama_tokenize_internal(const llama_vocab & vocab, const std::string & raw_text, bool add_bos,
                                                     bool special) {
    std::vector<llama_vocab::id> output;

    if (add_bos && vocab.bos_id != -1) {
        output.push_back(vocab.bos_id);
    }
    if (raw_text.empty()) {
        return output;
    }

    fragment_list fragment_buffer;
    // One fragment covers the whole input; the empty case has returned above, so the constructor's
    // length check holds.
    fragment_buffer.emplace_front(raw_text, 0, (int64_t) raw_text.size());

    // Without this step a special text in the input is tokenized like ordinary characters.
    if (special) {
        tokenizer_st_partition(vocab, raw_text, fragment_buffer);
    }

    switch (vocab.type) {
        case LLAMA_VOCAB_TYPE_SPM:
            for (const auto & fragment : fragment_buffer) {
                if (fragment.type == FRAGMENT_BUFFER_VARIANT_TYPE_TOKEN) {
                    output.push_back(fragment.token);
                    continue;
                }
                // The dummy prefix: only a text that opens the input is
                // spelled as if a word boundary came before it.
                std::string text;
                // Compares addresses, not contents. In "<s>hi" cut at "<s>" the front node is the
                // token, so "hi" gets no space.
                if (&fragment == &fragment_buffer.front()) {
                    text = " ";
                }
                text.append(raw_text, fragment.offset, fragment.length);
                // Runs after the prefix was added, so that the added space is converted along with
                // those of the input.
                llama_escape_whitespace(text);

                // A fresh tokenizer per fragment is needed: its tokenize appends to the symbols it
                // already holds, and those point into `text`, which dies with this iteration.
                llm_tokenizer_spm tokenizer(vocab);
                tokenizer.tokenize(text, output);
            }
            break;
        case LLAMA_VOCAB_TYPE_BPE:
            for (const auto & fragment : fragment_buffer) {
                if (fragment.type == FRAGMENT_BUFFER_VARIANT_TYPE_TOKEN) {
                    output.push_back(fragment.token);
                    continue;
                }
                const std::string text = raw_text.substr(fragment.offset, fragment.length);
                // The switch belongs to the process, not to the vocabulary, and must agree with
                // the one read when pieces are turned back into text.
                if (use_older_tokenizer) {
                    llm_tokenizer_bpe_old tokenizer(vocab);
                    tokenizer.tokenize(text, output);
                } else {
                    llm_tokenizer_bpe tokenizer(vocab);
                    tokenizer.tokenize(text, output);
                }
            }
            break;
    }

    return output;
}

// Returns the number of ids written. If they do not fit, nothing is written and the negated count
// is returned: five ids with room for three give -5, and the caller can retry with five.
int32_t llama_tokenize(const struct llama_model * model, const char * text, int32_t text_len, llama_token * tokens,
                       int32_t n_max_tokens, bool add_bos, bool special) {
    // A zero or negative length means an empty text, and the pointer is then not read.
    const std::string raw_text = text_len > 0 ? std::string(text, (size_t) text_len) : std::string();
    const std::vector<llama_vocab::id> res = llama_tokenize_internal(model->vocab, raw_text, add_bos, special);

    if (n_max_tokens < (int32_t) res.size()) {
        return -((int32_t) res.size());
    }
    for (size_t i = 0; i < res.size(); i++) {
        tokens[i] = res[i];
    }
    return (int32_t) res.size();
}

// ---------------------------------------------------------------------------
// Pieces

// Copies the piece when it fits; the negative length tells the caller how
// much room it needs.
static int32_t piece_out(const char * piece, size_t n, char * buf, int32_t length) {
    // The sign is tested before the cast, because -1 as size_t would pass for a huge buffer. A
    // three-byte piece with room for two returns -3. No terminating zero is written or counted.
    if (length < 0 || (size_t) length < n) {
        return -((int32_t) n);
    }
    if (n > 0) {
        memcpy(buf, piece, n);
    }
    return (int32_t) n;
}

// The byte a "<0xHH>" text stands for.
// A text shorter than three bytes throws std::out_of_range.
static uint8_t piece_byte_of(const std::string & text) {
    // Skips "<0x" and takes two digits: "<0x0A>" gives "0A", hence 10.
    const std::string digits = text.substr(3, 2);
    return (uint8_t) strtol(digits.c_str(), nullptr, 16);
}

// The array also holds a terminating zero, so callers pass the length 3 instead of its size.
static const char piece_unknown[] = "\xE2\x96\x85"; // U+2585

static bool piece_valid_id(const llama_vocab & vocab, llama_token token) {
    return token >= 0 && (size_t) token < vocab.id_to_token.size();
}

// Chooses by token type alone; the vocabulary type only decides whether whitespace is unescaped.
// BPE texts come out as stored, without the byte mapping undone. A result of 0 can mean a bad id,
// a type without a piece or an empty text.
int32_t llama_vocab_token_to_piece_old(const llama_vocab & vocab, llama_token token, char * buf, int32_t length) {
    if (!piece_valid_id(vocab, token)) {
        return 0;
    }
    const llama_vocab::token_data & data = vocab.id_to_token[token];
    switch (data.type) {
        case LLAMA_TOKEN_TYPE_NORMAL: {
            std::string result = data.text;
            if (vocab.type == LLAMA_VOCAB_TYPE_SPM) {
                llama_unescape_whitespace(result);
            }
            return piece_out(result.data(), result.size(), buf, length);
        }
        case LLAMA_TOKEN_TYPE_UNKNOWN:
            return piece_out(piece_unknown, 3, buf, length);
        case LLAMA_TOKEN_TYPE_BYTE: {
            const char byte = (char) piece_byte_of(data.text);
            return piece_out(&byte, 1, buf, length);
        }
        default:
            return 0;
    }
}

// Chooses by vocabulary type first, then by token type. The return value follows piece_out: bytes
// written, or the negated size needed.
int32_t llama_vocab_token_to_piece(const llama_vocab & vocab, llama_token token, char * buf, int32_t length) {
    if (use_older_tokenizer) {
        return llama_vocab_token_to_piece_old(vocab, token, buf, length);
    }
    if (!piece_valid_id(vocab, token)) {
        return 0;
    }
    const llama_vocab::token_data & data = vocab.id_to_token[token];

    switch (vocab.type) {
        case LLAMA_VOCAB_TYPE_SPM:
            switch (data.type) {
                case LLAMA_TOKEN_TYPE_NORMAL: {
                    std::string result = data.text;
                    llama_unescape_whitespace(result);
                    return piece_out(result.data(), result.size(), buf, length);
                }
                case LLAMA_TOKEN_TYPE_UNKNOWN:
                    return piece_out(piece_unknown, 3, buf, length);
                case LLAMA_TOKEN_TYPE_BYTE: {
                    const char byte = (char) piece_byte_of(data.text);
                    return piece_out(&byte, 1, buf, length);
                }
                default:
                    return 0;
            }
        case LLAMA_VOCAB_TYPE_BPE: {
            if (data.type != LLAMA_TOKEN_TYPE_NORMAL) {
                return 0;
            }
            std::string result;
            // Undoes the byte mapping: each character of the stored text stands for one byte.
            // "Ġhi" takes four bytes in the vocabulary and yields the three bytes of " hi".
            for (uint32_t cp : codepoints_from_utf8(data.text)) {
                result += (char) unicode_to_bytes_bpe(codepoint_to_utf8(cp));
            }
            return piece_out(result.data(), result.size(), buf, length);
        }
    }
    // Reached only for a vocabulary type outside the switch, since both cases return on their own.
    llama_log_warn("%s: Unknown Tokenization Error 3\n", "llama_token_to_piece");
    return 0;
}

int32_t llama_token_to_piece(const struct llama_model * model, llama_token token, char * buf, int32_t length) {
    return llama_vocab_token_to_piece(model->vocab, token, buf, length);
}

std::string llama_vocab_token_to_piece_str(const llama_vocab & vocab, llama_token token) {
    // Eight bytes are a first guess. An eleven-byte piece makes the first call return -11; the
    // buffer grows to 11 and the second call must then return 11.
    std::vector<char> result(8, 0);
    const int32_t n_tokens = llama_vocab_token_to_piece(vocab, token, result.data(), (int32_t) result.size());
    if (n_tokens < 0) {
        result.resize(-n_tokens);
        const int32_t check = llama_vocab_token_to_piece(vocab, token, result.data(), (int32_t) result.size());
        LLAMA_ASSERT(check == -n_tokens);
    } else {
        result.resize(n_tokens);
    }
    // The length is passed explicitly, since the buffer has no terminator and a byte token may
    // itself be zero.
    return std::string(result.data(), result.size());
}

std::string llama_token_to_piece(const struct llama_context * ctx, llama_token token) {
    return llama_vocab_token_to_piece_str(ctx->model->vocab, token);
}

// The grammar engine reaches the vocabulary through these two.
llama_token llama_grammar_eos_of(const struct llama_context * ctx) {
    return ctx->model->vocab.eos_id;
}

std::string llama_grammar_piece_of(const struct llama_context * ctx, llama_token token) {
    return llama_token_to_piece(ctx, token);
}
