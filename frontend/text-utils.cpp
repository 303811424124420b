// Text utilities of the front end.

#include "text-utils.h"
#include "unicode.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

void utreplace(std::string & text, const std::string & needle, const std::string & replacement) {
    if (needle.empty()) {
        return;
    }
    size_t pos = 0;
    while ((pos = text.find(needle, pos)) != std::string::npos) {
        text.replace(pos, needle.size(), replacement);
        pos += replacement.size();
    }
}

std::string convert_to_utf8(const std::wstring & text) {
    std::string out;
    out.reserve(text.size());
    for (wchar_t wc : text) {
        const uint32_t cp = (uint32_t) wc;
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            throw std::range_error("convert_to_utf8: a character has no UTF-8 form");
        }
        out += codepoint_to_utf8(cp);
    }
    return out;
}

std::wstring convert_to_wstring(const std::string & text) {
    std::wstring out;
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const uint8_t b = (uint8_t) text[i];
        size_t   len;
        uint32_t cp;
        uint32_t min;
        if (b < 0x80) {
            len = 1, cp = b, min = 0;
        } else if ((b & 0xE0) == 0xC0) {
            len = 2, cp = b & 0x1F, min = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            len = 3, cp = b & 0x0F, min = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            len = 4, cp = b & 0x07, min = 0x10000;
        } else {
            return std::wstring();
        }
        if (i + len > n) {
            return std::wstring();
        }
        for (size_t k = 1; k < len; k++) {
            const uint8_t c = (uint8_t) text[i + k];
            if ((c & 0xC0) != 0x80) {
                return std::wstring();
            }
            cp = (cp << 6) | (c & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return std::wstring();
        }
        out += (wchar_t) cp;
        i += len;
    }
    return out;
}

// The decimal integer at the start of text (leading spaces allowed, the rest
// ignored); false when there is none or it is outside 32 bits.
static bool leading_int32(const std::string & text, int32_t * value) {
    const char * s = text.c_str();
    char * end = nullptr;
    errno = 0;
    const long v = strtol(s, &end, 10);
    if (end == s || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) {
        return false;
    }
    *value = (int32_t) v;
    return true;
}

// Appends the rest of a quoted string, from i (just past its opening quote)
// up to its closing quote, to body, escapes kept as written and the closing
// quote left out. True when the quote closes (i then stands past it); false
// when the text ends first.
static bool read_string_body(const std::string & json, size_t & i, std::string & body) {
    const size_t n = json.size();
    while (i < n) {
        if (json[i] == '\\' && i + 1 < n) {
            body += json[i];
            body += json[i + 1];
            i += 2;
        } else if (json[i] == '"') {
            i++;
            return true;
        } else {
            body += json[i++];
        }
    }
    return false;
}

std::map<std::string, int32_t> json_parse(const std::string & path) {
    std::map<std::string, int32_t> result;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        fprintf(stderr, "Failed to open %s\n", path.c_str());
        return result;
    }
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string json = buffer.str();
    if (json.empty() || json[0] != '{') {
        return result;
    }

    const size_t n = json.size();
    size_t i = 1;
    while (i < n) {
        if (json[i] != '"') {
            i++;
            continue;
        }
        // the key, escapes kept as written
        std::string key;
        i++;
        if (!read_string_body(json, i, key)) {
            break; // the text ends inside a key: nothing more to read
        }
        while (i < n && json[i] == ' ') {
            i++;
        }
        i++; // the separator, not checked
        while (i < n && json[i] == ' ') {
            i++;
        }
        if (i >= n) {
            break;
        }
        // the value
        std::string value;
        if (json[i] == '"') {
            value += json[i++];
            if (read_string_body(json, i, value)) {
                value += '"';
            }
        } else {
            while (i < n && json[i] != ',' && json[i] != '}') {
                value += json[i++];
            }
        }
        utreplace(key, "\\u0120", " ");
        utreplace(key, "\\u010a", "\n");
        utreplace(key, "\\\"", "\"");
        int32_t & entry = result[key];
        int32_t parsed = 0;
        if (leading_int32(value, &parsed)) {
            entry = parsed;
        }
    }
    return result;
}
