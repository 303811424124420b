// UTF-8 primitives, code point classes and the BPE byte map.

#include "unicode.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Holds the text primitives to hand-written expected values and, where the domain is small enough,
// to a sweep over all of it. Rows of table_case carry the figures for seven range tables: the
// first test pins the tables down with them, and the class sweep then takes the same tables as its
// reference for codepoint_type. The encoder, decoder and byte map are also checked against each
// other by round trips, so an error in one shows up in a test of another. The last test puts the
// class lookup and both directions of the byte map under concurrent first use.
struct table_case {
    const char * name;
    const codepoint_range_table * table;
    size_t n_ranges;
    uint64_t n_codepoints;
    std::vector<codepoint_range> first;
    codepoint_range last;
};

// Unicode 13.0 figures; a table generated from another version differs here.
const std::vector<table_case> & table_cases() {
    // Row order matters: the class sweep numbers the rows from 1 and compares those numbers with
    // the CODEPOINT_TYPE constants, so a new or moved row must keep digit at 1, letter at 2 and so
    // on. The rows point at the global tables and copy nothing from them.
    static const std::vector<table_case> cases = {
        { "digit",       &digit_ranges,       80,  778,    {{0x30, 0x39}, {0xB2, 0xB3}, {0xB9, 0xB9}},    {0x1FBF0, 0x1FBF9} },
        { "letter",      &letter_ranges,      622, 131241, {{0x41, 0x5A}, {0x61, 0x7A}, {0xAA, 0xAA}},    {0x30000, 0x3134A} },
        { "whitespace",  &whitespace_ranges,  10,  29,     {{0x9, 0xD}, {0x1C, 0x20}, {0x85, 0x85}},      {0x3000, 0x3000} },
        { "accent_mark", &accent_mark_ranges, 290, 2295,   {{0x300, 0x36F}, {0x483, 0x489}, {0x591, 0x5BD}}, {0xE0100, 0xE01EF} },
        { "punctuation", &punctuation_ranges, 185, 798,    {{0x21, 0x23}, {0x25, 0x2A}, {0x2C, 0x2F}},    {0x1E95E, 0x1E95F} },
        { "symbol",      &symbol_ranges,      229, 7564,   {{0x24, 0x24}, {0x2B, 0x2B}, {0x3C, 0x3E}},    {0x1FB94, 0x1FBCA} },
        { "control",     &control_ranges,     681, 970404, {{0x0, 0x8}, {0xE, 0x1B}, {0x7F, 0x84}},       {0xE01F0, 0x10FFFF} },
    };
    return cases;
}

// Takes ints because a braced list of char rejects constants such as 0xC3 as narrowing where char
// is signed. Zero bytes are kept, and no hex escape can swallow a following letter.
std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s.push_back((char) b);
    return s;
}

TEST(UnicodeTables, MatchUnicode13CountsAndBounds) {
    for (const table_case & c : table_cases()) {
        SCOPED_TRACE(c.name);
        const codepoint_range_table & t = *c.table;
        // Must be an assertion that stops the test: the loops below index the first ranges and the
        // last one, which a table of another length may not have.
        ASSERT_EQ(t.n_ranges, c.n_ranges);
        uint64_t n = 0;
        for (size_t i = 0; i < t.n_ranges; ++i) {
            ASSERT_LE(t.ranges[i].first, t.ranges[i].last) << i;
            if (i > 0) {
                // Strictly greater than the previous end means sorted and disjoint; ranges that
                // merely touch are still accepted.
                ASSERT_GT(t.ranges[i].first, t.ranges[i - 1].last) << i;
            }
            // Both ends are inclusive, hence the + 1: 0x30 to 0x39 counts as 10 code points.
            n += t.ranges[i].last - t.ranges[i].first + 1;
        }
        EXPECT_EQ(n, c.n_codepoints);
        // Only the first three ranges and the last are compared one by one; a shift in the middle
        // has to show up in the range count or the code point total.
        for (size_t i = 0; i < c.first.size(); ++i) {
            EXPECT_EQ(t.ranges[i].first, c.first[i].first) << i;
            EXPECT_EQ(t.ranges[i].last, c.first[i].last) << i;
        }
        EXPECT_EQ(t.ranges[t.n_ranges - 1].first, c.last.first);
        EXPECT_EQ(t.ranges[t.n_ranges - 1].last, c.last.last);
    }
}

TEST(UnicodeTables, WhitespaceIsExactlyTheTenSeparatorRuns) {
    const std::vector<codepoint_range> want = {
        {0x9, 0xD}, {0x1C, 0x20}, {0x85, 0x85}, {0xA0, 0xA0}, {0x1680, 0x1680},
        {0x2000, 0x200A}, {0x2028, 0x2029}, {0x202F, 0x202F}, {0x205F, 0x205F}, {0x3000, 0x3000},
    };
    // Checked first so that the loop cannot index past the table. The ten runs add up to the 29
    // code points listed for whitespace above: 5 + 5 + 1 + 1 + 1 + 11 + 2 + 1 + 1 + 1.
    ASSERT_EQ(whitespace_ranges.n_ranges, want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(whitespace_ranges.ranges[i].first, want[i].first) << i;
        EXPECT_EQ(whitespace_ranges.ranges[i].last, want[i].last) << i;
    }
}

// Sweeps every code point: the lookup must agree with the tables, the tables
// must not share a code point, and exactly 1,003 code points are in none.
TEST(UnicodeClasses, EveryCodePointGetsItsTablesClass) {
    // One slot for each code point from 0 to 0x10FFFF; -1 marks those no table has claimed yet.
    std::vector<int> expected(0x110000, -1);
    int cls = 1;
    for (const table_case & c : table_cases()) {
        for (size_t i = 0; i < c.table->n_ranges; ++i) {
            for (uint32_t cp = c.table->ranges[i].first; cp <= c.table->ranges[i].last; ++cp) {
                // A slot that is already set belongs to an earlier table, so this catches overlaps
                // between tables, which the order check inside a single table cannot see.
                ASSERT_EQ(expected[cp], -1) << std::hex << cp << " is in two tables";
                expected[cp] = cls;
            }
        }
        ++cls;
    }
    int unidentified = 0;
    for (uint32_t cp = 0; cp < 0x110000; ++cp) {
        const int want = expected[cp] < 0 ? CODEPOINT_TYPE_UNIDENTIFIED : expected[cp];
        unidentified += want == CODEPOINT_TYPE_UNIDENTIFIED;
        // The lookup takes text, so each value goes through the encoder first, surrogates
        // included. ASSERT stops at the first mismatch instead of printing up to a million of
        // them.
        ASSERT_EQ(codepoint_type(codepoint_to_utf8(cp)), want) << std::hex << cp;
    }
    // The table totals sum to 1,113,109, and 1,114,112 code points less that leaves 1,003.
    EXPECT_EQ(unidentified, 1003);
}

TEST(UnicodeClasses, ClassOfKnownCharacters) {
    // The text is a std::string so that the U+0000 row can hold a real zero byte. The rows near
    // the end fix the limits of the lookup: empty text has a class instead of an error, and bytes
    // after the first sequence are ignored, so "A\xff" is a letter although the full decoder
    // refuses that 0xFF.
    const struct { std::string text; int cls; const char * what; } cases[] = {
        { "A", CODEPOINT_TYPE_LETTER, "A" },
        { "\xc3\xa9", CODEPOINT_TYPE_LETTER, "e acute" },
        { "\xe4\xb8\x80", CODEPOINT_TYPE_LETTER, "CJK one" },
        { "7", CODEPOINT_TYPE_DIGIT, "7" },
        { "\xc2\xb2", CODEPOINT_TYPE_DIGIT, "superscript two" },
        { "\xe2\x91\xa0", CODEPOINT_TYPE_DIGIT, "circled digit one" },
        { " ", CODEPOINT_TYPE_WHITESPACE, "space" },
        { "\t", CODEPOINT_TYPE_WHITESPACE, "tab" },
        { "\n", CODEPOINT_TYPE_WHITESPACE, "newline" },
        { "\x1c", CODEPOINT_TYPE_WHITESPACE, "U+001C" },
        { "\xc2\x85", CODEPOINT_TYPE_WHITESPACE, "U+0085" },
        { "\xe3\x80\x80", CODEPOINT_TYPE_WHITESPACE, "ideographic space" },
        { "\xcc\x81", CODEPOINT_TYPE_ACCENT_MARK, "combining acute" },
        { "_", CODEPOINT_TYPE_PUNCTUATION, "underscore" },
        { "'", CODEPOINT_TYPE_PUNCTUATION, "apostrophe" },
        { "$", CODEPOINT_TYPE_SYMBOL, "dollar" },
        { "+", CODEPOINT_TYPE_SYMBOL, "plus" },
        { "^", CODEPOINT_TYPE_SYMBOL, "caret" },
        { "\xe2\x96\x81", CODEPOINT_TYPE_SYMBOL, "U+2581" },
        { "\xf0\x9f\x98\x80", CODEPOINT_TYPE_SYMBOL, "emoji" },
        { std::string(1, '\0'), CODEPOINT_TYPE_CONTROL, "U+0000" },
        { "\xc2\xad", CODEPOINT_TYPE_CONTROL, "soft hyphen" },
        { "\xcd\xb8", CODEPOINT_TYPE_CONTROL, "unassigned U+0378" },
        { "\xed\xa0\x80", CODEPOINT_TYPE_CONTROL, "surrogate U+D800" },
        { "\xf4\x8f\xbf\xbf", CODEPOINT_TYPE_CONTROL, "U+10FFFF" },
        { "\xc2\xbc", CODEPOINT_TYPE_UNIDENTIFIED, "one quarter" },
        { "\xe2\x85\xa0", CODEPOINT_TYPE_UNIDENTIFIED, "Roman numeral one" },
        { "\xf4\x90\x80\x80", CODEPOINT_TYPE_UNIDENTIFIED, "U+110000, beyond the tables" },
        { "\xf7\xbf\xbf\xbf", CODEPOINT_TYPE_UNIDENTIFIED, "U+1FFFFF, beyond the tables" },
        { "", CODEPOINT_TYPE_UNIDENTIFIED, "empty text" },
        { "A\xff", CODEPOINT_TYPE_LETTER, "only the first sequence is decoded" },
        { "7abc", CODEPOINT_TYPE_DIGIT, "longer text" },
    };
    for (const auto & c : cases) {
        EXPECT_EQ(codepoint_type(c.text), c.cls) << c.what;
    }
}

TEST(UnicodeClasses, MalformedFirstSequenceThrows) {
    // The two messages separate two causes: a lead byte such as 0xF8 that starts no sequence of up
    // to four bytes gives "invalid string", while a stray continuation or a sequence cut short
    // gives "invalid character".
    const struct { std::string text; const char * error; } cases[] = {
        { "\x80", "invalid character" },
        { "\xc3", "invalid character" },
        { "\xf8", "invalid string" },
    };
    for (const auto & c : cases) {
        try {
            codepoint_type(c.text);
            // Reached only when nothing was thrown. An exception of another type passes the catch
            // below and fails the test too.
            ADD_FAILURE() << "no error for " << c.error;
        } catch (const std::invalid_argument & e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
}

TEST(Utf8, DecodesValidSequencesIncludingLaxForms) {
    // The payload bits are joined without checking the result: E2 82 AC gives 0x2000 + 0x80 + 0x2C
    // = 0x20AC, and by the same rule C0 80 gives 0 and ED A0 80 gives 0xD800. Tightening the
    // decoder would break the last three rows and the round trip over surrogates.
    const struct { std::string text; std::vector<uint32_t> cps; const char * what; } cases[] = {
        { "", {}, "empty" },
        { "Ab", {0x41, 0x62}, "ASCII" },
        { bytes({0xC3, 0xA9}), {0xE9}, "two bytes" },
        { bytes({0xE2, 0x82, 0xAC}), {0x20AC}, "three bytes" },
        { bytes({0xF0, 0x9F, 0x98, 0x80}), {0x1F600}, "four bytes" },
        { bytes({0x61, 0xE2, 0x96, 0x81, 0x62}), {0x61, 0x2581, 0x62}, "mixed" },
        { bytes({0xC0, 0x80}), {0x0}, "overlong NUL" },
        { bytes({0xED, 0xA0, 0x80}), {0xD800}, "surrogate" },
        { bytes({0xF7, 0xBF, 0xBF, 0xBF}), {0x1FFFFF}, "above U+10FFFF" },
    };
    for (const auto & c : cases) {
        EXPECT_EQ(codepoints_from_utf8(c.text), c.cps) << c.what;
    }
}

TEST(Utf8, RejectsMalformedSequences) {
    // One bad sequence fails the whole call, even after valid text as in 41 BF; the decoder
    // neither skips it nor returns the part before it.
    const struct { std::string text; const char * error; const char * what; } cases[] = {
        { bytes({0x80}), "invalid character", "continuation byte as lead" },
        { bytes({0x41, 0xBF}), "invalid character", "stray continuation after ASCII" },
        { bytes({0xC3}), "invalid character", "two-byte sequence cut short" },
        { bytes({0xE2, 0x82}), "invalid character", "three-byte sequence cut short" },
        { bytes({0xF0, 0x9F, 0x98}), "invalid character", "four-byte sequence cut short" },
        { bytes({0xC3, 0x41}), "invalid character", "ASCII where a continuation belongs" },
        { bytes({0xE2, 0xC3, 0xA9}), "invalid character", "lead byte where a continuation belongs" },
        { bytes({0xF0, 0x9F, 0x98, 0x41}), "invalid character", "bad last continuation" },
        { bytes({0xF8, 0x80, 0x80, 0x80, 0x80}), "invalid string", "five-byte lead" },
        { bytes({0x41, 0xFF}), "invalid string", "0xFF after ASCII" },
    };
    for (const auto & c : cases) {
        try {
            codepoints_from_utf8(c.text);
            ADD_FAILURE() << "no error: " << c.what;
        } catch (const std::invalid_argument & e) {
            EXPECT_STREQ(e.what(), c.error) << c.what;
        }
    }
}

TEST(Utf8, EncodingRoundTripsEveryCodePoint) {
    // The values sit on both sides of each change in length: 0x7F and 0x80, 0x7FF and 0x800,
    // 0xFFFF and 0x10000.
    const struct { uint32_t cp; std::string text; } cases[] = {
        { 0x0, std::string(1, '\0') },          { 0x7F, bytes({0x7F}) },
        { 0x80, bytes({0xC2, 0x80}) },          { 0x120, bytes({0xC4, 0xA0}) },
        { 0x7FF, bytes({0xDF, 0xBF}) },         { 0x800, bytes({0xE0, 0xA0, 0x80}) },
        { 0xD800, bytes({0xED, 0xA0, 0x80}) },  { 0xFFFF, bytes({0xEF, 0xBF, 0xBF}) },
        { 0x10000, bytes({0xF0, 0x90, 0x80, 0x80}) }, { 0x10FFFF, bytes({0xF4, 0x8F, 0xBF, 0xBF}) },
    };
    for (const auto & c : cases) {
        EXPECT_EQ(codepoint_to_utf8(c.cp), c.text) << std::hex << c.cp;
    }
    for (uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        const std::string text = codepoint_to_utf8(cp);
        // The cast matters where char is signed, since a lead byte would otherwise be negative.
        // Code point 0 encodes to one zero byte, so text[0] is real content for it too.
        ASSERT_EQ(utf8_char_len((uint8_t) text[0]), text.size()) << std::hex << cp;
        const std::vector<uint32_t> back = codepoints_from_utf8(text);
        ASSERT_EQ(back.size(), 1u) << std::hex << cp;
        ASSERT_EQ(back[0], cp);
    }
}

TEST(Utf8, EncodingRejectsValuesAboveTheRange) {
    // The encoder is stricter than the decoder, which yields 0x1FFFFF from F7 BF BF BF; such a
    // decoded value cannot be written back.
    for (uint32_t cp : { 0x110000u, 0x1FFFFFu, 0xFFFFFFFFu }) {
        try {
            codepoint_to_utf8(cp);
            ADD_FAILURE() << std::hex << cp;
        } catch (const std::invalid_argument & e) {
            EXPECT_STREQ(e.what(), "invalid codepoint");
        }
    }
}

TEST(Utf8, SequenceLengthFollowsTheHighNibble) {
    for (int b = 0; b < 256; ++b) {
        // The length function never reports an error: continuation bytes 0x80 to 0xBF count as 1,
        // and 0xF8 to 0xFF share the nibble F and count as 4. Refusing them is left to the
        // decoder.
        const size_t want = b < 0xC0 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        EXPECT_EQ(utf8_char_len((uint8_t) b), want) << b;
    }
}

TEST(BpeByteMap, MapsEveryByteToADistinctPrintableCodePoint) {
    // Bytes 33 to 126, 161 to 172 and 174 to 255 stand for themselves. The other 68 take code
    // points from 0x100 up in byte order: 0 to 32 end at 0x120, 127 gets 0x121, 128 to 160 end at
    // 0x142 and 173 gets 0x143.
    const struct { int byte; uint32_t cp; } cases[] = {
        { 0, 0x100 }, { 10, 0x10A }, { 32, 0x120 }, { 33, 33 }, { 0x41, 0x41 }, { 126, 126 },
        { 127, 0x121 }, { 160, 0x142 }, { 161, 161 }, { 172, 172 }, { 173, 0x143 }, { 174, 174 }, { 255, 255 },
    };
    for (const auto & c : cases) {
        EXPECT_EQ(bytes_to_unicode_bpe((uint8_t) c.byte), codepoint_to_utf8(c.cp)) << c.byte;
    }
    EXPECT_EQ(bytes_to_unicode_bpe('\n'), "\xc4\x8a");
    EXPECT_EQ(bytes_to_unicode_bpe(' '), "\xc4\xa0");

    std::set<uint32_t> seen;
    for (int b = 0; b < 256; ++b) {
        const std::string image = bytes_to_unicode_bpe((uint8_t) b);
        const std::vector<uint32_t> cps = codepoints_from_utf8(image);
        ASSERT_EQ(cps.size(), 1u) << b;
        EXPECT_TRUE(cps[0] < 0x100 ? cps[0] == (uint32_t) b : cps[0] <= 0x143) << b;
        // insert reports false for a value already present, so two bytes sharing an image fail
        // here; without distinct images the inverse could not exist.
        EXPECT_TRUE(seen.insert(cps[0]).second) << b;
        EXPECT_EQ(unicode_to_bytes_bpe(image), b);
    }
    EXPECT_EQ(*seen.rbegin(), 0x143u);
}

TEST(BpeByteMap, InverseRejectsTextsThatAreNoImage) {
    // Space, newline and U+00AD are remapped, so their own code points are no image; 0x144 is one
    // past the last image, and two images in a row are not one.
    const std::string not_images[] = {
        "", " ", "\n", "ab", "\xc4\xa0\xc4\xa0", codepoint_to_utf8(0x144), codepoint_to_utf8(0xAD),
    };
    for (const std::string & s : not_images) {
        EXPECT_THROW(unicode_to_bytes_bpe(s), std::out_of_range) << s;
    }
}

TEST(ReplaceAll, ScansLeftToRightWithoutOverlapOrRescan) {
    // "aaa" turns its first two letters into b and keeps the third, giving "ba". In "abc" the
    // inserted "bb" is not searched again, or the call would never end. The first expected text is
    // split in two literals because \x81 followed by b would read as one longer escape.
    const struct { const char * text, * search, * replace, * want; } cases[] = {
        { "a b ", " ", "\xe2\x96\x81", "a\xe2\x96\x81" "b\xe2\x96\x81" },
        { "aaa", "aa", "b", "ba" },
        { "aaaa", "aa", "b", "bb" },
        { "abc", "b", "bb", "abbc" },
        { "xyz", "q", "r", "xyz" },
        { "", "q", "r", "" },
        { "abab", "ab", "", "" },
        { "hello", "hello", "bye", "bye" },
    };
    for (const auto & c : cases) {
        std::string s = c.text;
        replace_all(s, c.search, c.replace);
        EXPECT_EQ(s, c.want) << c.text << " / " << c.search;
    }
}

TEST(ReplaceAll, EmptySearchLeavesTheTextAlone) {
    std::string s = "abc";
    // An empty search text matches at every position, so it has to count as no match for the call
    // to end.
    replace_all(s, "", "x");
    EXPECT_EQ(s, "abc");
}

TEST(WhitespaceEscape, SpacesBecomeLowerBlockAndBack) {
    // Each space is replaced on its own, so the double space must come back as two blocks and
    // survive the way back.
    std::string s = " Hello  world ";
    llama_escape_whitespace(s);
    EXPECT_EQ(s, "\xe2\x96\x81Hello\xe2\x96\x81\xe2\x96\x81world\xe2\x96\x81");
    llama_unescape_whitespace(s);
    EXPECT_EQ(s, " Hello  world ");

    std::string tabs = "a\tb\nc";
    llama_escape_whitespace(tabs);
    EXPECT_EQ(tabs, "a\tb\nc");
}

// Each test runs in its own process, so here the maps are built while
// several threads ask for them at once.
TEST(UnicodeConcurrency, FirstUseFromManyThreadsAgrees) {
    std::vector<std::thread> threads;
    // Ints and not bools: vector<bool> packs its elements into shared words, so threads writing
    // neighbouring flags would race.
    std::vector<int> ok(8, 0);
    for (int t = 0; t < 8; ++t) {
        // t is copied because the loop goes on changing it; ok is shared by reference and outlives
        // the threads, which are joined below.
        threads.emplace_back([t, &ok] {
            ok[t] = codepoint_type("A") == CODEPOINT_TYPE_LETTER &&
                    codepoint_type("\xe2\x85\xa0") == CODEPOINT_TYPE_UNIDENTIFIED &&
                    bytes_to_unicode_bpe(' ') == "\xc4\xa0" &&
                    unicode_to_bytes_bpe("\xc4\x8a") == '\n';
        });
    }
    // The results may be read only after the joins, and destroying a thread that is still joinable
    // would terminate the process.
    for (std::thread & th : threads) th.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(ok[t], 1) << t;
}

} // namespace
