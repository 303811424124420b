// Text primitives of the tokenizers and the vocabulary loader: UTF-8 decoding
// and encoding, code point classes, the printable byte map of BPE
// vocabularies and the whitespace escaping of SPM vocabularies.
//
// Everything here is a free function over byte strings and safe to call from
// several threads at once: the lookup maps are built once, on first use, and
// read-only afterwards. Malformed input is reported by throwing, never by a
// sentinel value; callers decide whether that fails a load or a tokenize call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Classes returned by codepoint_type. The values are stable: the BPE
// pre-split compares against them.
#define CODEPOINT_TYPE_UNIDENTIFIED 0
#define CODEPOINT_TYPE_DIGIT        1
#define CODEPOINT_TYPE_LETTER       2
#define CODEPOINT_TYPE_WHITESPACE   3
#define CODEPOINT_TYPE_ACCENT_MARK  4
#define CODEPOINT_TYPE_PUNCTUATION  5
#define CODEPOINT_TYPE_SYMBOL       6
#define CODEPOINT_TYPE_CONTROL      7

// An inclusive run of code points.
struct codepoint_range {
    uint32_t first;
    uint32_t last;
};

// One class's ranges, ascending and disjoint.
struct codepoint_range_table {
    const codepoint_range * ranges;
    size_t                  n_ranges;
};

// The seven class tables (Unicode 13.0, generated into unicode-data.cpp).
// Constant data: valid for the whole life of the process, including static
// initialisation, and no code point is in two of them. Code points in none
// of them are class 0.
extern const codepoint_range_table digit_ranges;       // class 1
extern const codepoint_range_table letter_ranges;      // class 2
extern const codepoint_range_table whitespace_ranges;  // class 3
extern const codepoint_range_table accent_mark_ranges; // class 4
extern const codepoint_range_table punctuation_ranges; // class 5
extern const codepoint_range_table symbol_ranges;      // class 6
extern const codepoint_range_table control_ranges;     // class 7

// Length of the UTF-8 sequence that starts with this byte, from its high
// four bits alone (1 to 4). A continuation byte counts as 1, so a scan with
// this never stalls on invalid input.
size_t utf8_char_len(uint8_t byte);

// Decodes the whole text. Throws std::invalid_argument "invalid character"
// for a stray or missing continuation byte and "invalid string" for a lead
// byte 0xF8 or above. Overlong forms and surrogates are accepted, and so are
// values up to U+1FFFFF from four-byte sequences.
std::vector<uint32_t> codepoints_from_utf8(const std::string & utf8);

// Encodes one code point in 1 to 4 bytes. Throws std::invalid_argument
// "invalid codepoint" above U+10FFFF.
std::string codepoint_to_utf8(uint32_t cp);

// Class of the text's first code point (CODEPOINT_TYPE_*); 0 for an empty
// text or a code point in no table. Only the first sequence is decoded, with
// the errors of codepoints_from_utf8. The first call builds the class map.
int codepoint_type(const std::string & utf8);

// Printable image of a byte in BPE vocabularies (one code point as UTF-8).
std::string bytes_to_unicode_bpe(uint8_t byte);

// Inverse of bytes_to_unicode_bpe. Throws std::out_of_range for a text that
// is not one of the 256 images.
uint8_t unicode_to_bytes_bpe(const std::string & utf8);

// Replaces, left to right, every non-overlapping occurrence of `search`;
// inserted text is not searched again. An empty `search` leaves `s` as it is.
void replace_all(std::string & s, const std::string & search, const std::string & replace);

// SPM vocabularies spell a space as U+2581; these convert in place.
void llama_escape_whitespace(std::string & text);
void llama_unescape_whitespace(std::string & text);
