#pragma once

// Small text utilities of the front end: in-place replacement, conversions
// between UTF-8 and wide text, and a reader of flat JSON objects of integers.
// Plain functions without shared state.

#include <cstdint>
#include <map>
#include <string>

// Replaces every occurrence of needle in text with replacement, left to
// right; the search goes on after each inserted replacement, so replacements
// are never searched again. needle must not be empty (an empty one changes
// nothing).
void utreplace(std::string & text, const std::string & needle, const std::string & replacement);

// Wide text (one code point per wide character, up to 0x10FFFF) to UTF-8;
// throws std::range_error for a character without a UTF-8 form (a surrogate
// or a value past 0x10FFFF).
std::string convert_to_utf8(const std::wstring & text);

// UTF-8 to wide text; the empty text when the input is not valid UTF-8.
std::wstring convert_to_wstring(const std::string & text);

// The keys and integer values of a flat JSON object in the file at path, as
// text keys with "\u0120" read as a space, "\u010a" as a line break and \"
// as a double quote. Values that are not 32-bit decimal integers leave their
// key at 0 (or at the value of an earlier occurrence). A file that cannot be
// opened prints "Failed to open %s\n" on standard error and gives the empty
// map; so does a text that does not start with "{".
std::map<std::string, int32_t> json_parse(const std::string & path);
