#include "unicode.h"

#include <stdexcept>
#include <unordered_map>
#include <utility>

size_t utf8_char_len(uint8_t byte) {
    static const size_t lookup[16] = { 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 4 };
    return lookup[byte >> 4];
}

// Decodes the sequence at `offset` and stores its length in `*len`. The
// continuation bytes are checked for their 10xxxxxx form only: vocabularies
// in the wild carry overlong and surrogate forms, and rejecting them would
// fail loads that otherwise work.
static uint32_t decode_one(const std::string & utf8, size_t offset, size_t * len) {
    const size_t size = utf8.size();
    const uint8_t b = (uint8_t) utf8[offset];
    auto cont = [&](size_t i) -> uint32_t {
        if (offset + i >= size || ((uint8_t) utf8[offset + i] & 0xC0) != 0x80) {
            throw std::invalid_argument("invalid character");
        }
        return (uint8_t) utf8[offset + i] & 0x3F;
    };
    if (b < 0x80) {
        *len = 1;
        return b;
    }
    if (b < 0xC0) {
        throw std::invalid_argument("invalid character");
    }
    if (b < 0xE0) {
        const uint32_t c1 = cont(1);
        *len = 2;
        return ((uint32_t) (b & 0x1F) << 6) | c1;
    }
    if (b < 0xF0) {
        const uint32_t c1 = cont(1), c2 = cont(2);
        *len = 3;
        return ((uint32_t) (b & 0x0F) << 12) | (c1 << 6) | c2;
    }
    if (b < 0xF8) {
        const uint32_t c1 = cont(1), c2 = cont(2), c3 = cont(3);
        *len = 4;
        return ((uint32_t) (b & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3;
    }
    throw std::invalid_argument("invalid string");
}

std::vector<uint32_t> codepoints_from_utf8(const std::string & utf8) {
    std::vector<uint32_t> result;
    result.reserve(utf8.size());
    size_t offset = 0;
    while (offset < utf8.size()) {
        size_t len = 0;
        result.push_back(decode_one(utf8, offset, &len));
        offset += len;
    }
    return result;
}

std::string codepoint_to_utf8(uint32_t cp) {
    std::string result;
    if (cp < 0x80) {
        result.push_back((char) cp);
    } else if (cp < 0x800) {
        result.push_back((char) (0xC0 | (cp >> 6)));
        result.push_back((char) (0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        result.push_back((char) (0xE0 | (cp >> 12)));
        result.push_back((char) (0x80 | ((cp >> 6) & 0x3F)));
        result.push_back((char) (0x80 | (cp & 0x3F)));
    } else if (cp <= 0x10FFFF) {
        result.push_back((char) (0xF0 | (cp >> 18)));
        result.push_back((char) (0x80 | ((cp >> 12) & 0x3F)));
        result.push_back((char) (0x80 | ((cp >> 6) & 0x3F)));
        result.push_back((char) (0x80 | (cp & 0x3F)));
    } else {
        throw std::invalid_argument("invalid codepoint");
    }
    return result;
}

// Every code point up to U+10FFFF has a class slot; a flat byte array costs
// about 1 MiB and one load per lookup, far less than a hash map of the same
// 1.1 million entries.
namespace {
struct codepoint_class_map {
    static constexpr uint32_t n_codepoints = 0x110000;
    uint8_t cls[n_codepoints];

    codepoint_class_map() {
        static const codepoint_range_table * const tables[7] = {
            &digit_ranges, &letter_ranges, &whitespace_ranges, &accent_mark_ranges,
            &punctuation_ranges, &symbol_ranges, &control_ranges,
        };
        for (uint32_t cp = 0; cp < n_codepoints; ++cp) {
            cls[cp] = CODEPOINT_TYPE_UNIDENTIFIED;
        }
        for (int t = 0; t < 7; ++t) {
            const codepoint_range_table & table = *tables[t];
            for (size_t i = 0; i < table.n_ranges; ++i) {
                for (uint32_t cp = table.ranges[i].first; cp <= table.ranges[i].last; ++cp) {
                    cls[cp] = (uint8_t) (t + 1);
                }
            }
        }
    }
};

struct bpe_byte_map {
    std::string image[256];
    std::unordered_map<std::string, uint8_t> byte_of;

    bpe_byte_map() {
        // Printable Latin-1 bytes stand for themselves; the rest (controls,
        // space, DEL, C1, NBSP and soft hyphen) are moved, in byte order,
        // to U+0100 onwards so that every byte has a visible image.
        uint32_t next = 0x100;
        for (int b = 0; b < 256; ++b) {
            const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || b >= 174;
            image[b] = codepoint_to_utf8(printable ? (uint32_t) b : next++);
            byte_of[image[b]] = (uint8_t) b;
        }
    }
};
} // namespace

// Function-local statics: built once, and a thread that arrives meanwhile
// waits for the first to finish.
static const codepoint_class_map & class_map() {
    static const codepoint_class_map map;
    return map;
}

static const bpe_byte_map & byte_map() {
    static const bpe_byte_map map;
    return map;
}

int codepoint_type(const std::string & utf8) {
    if (utf8.empty()) {
        return CODEPOINT_TYPE_UNIDENTIFIED;
    }
    size_t len = 0;
    const uint32_t cp = decode_one(utf8, 0, &len);
    const codepoint_class_map & map = class_map();
    return cp < codepoint_class_map::n_codepoints ? map.cls[cp] : CODEPOINT_TYPE_UNIDENTIFIED;
}

std::string bytes_to_unicode_bpe(uint8_t byte) {
    return byte_map().image[byte];
}

uint8_t unicode_to_bytes_bpe(const std::string & utf8) {
    return byte_map().byte_of.at(utf8);
}

void replace_all(std::string & s, const std::string & search, const std::string & replace) {
    // An empty pattern matches everywhere without advancing; treat it as
    // nothing to replace rather than loop for ever.
    if (search.empty()) {
        return;
    }
    std::string result;
    result.reserve(s.size());
    size_t pos = 0;
    for (size_t found; (found = s.find(search, pos)) != std::string::npos; pos = found + search.size()) {
        result.append(s, pos, found - pos);
        result.append(replace);
    }
    result.append(s, pos, std::string::npos);
    s = std::move(result);
}

void llama_escape_whitespace(std::string & text) {
    replace_all(text, " ", "\xe2\x96\x81");
}

void llama_unescape_whitespace(std::string & text) {
    replace_all(text, "\xe2\x96\x81", " ");
}
