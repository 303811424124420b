// The front end's text utilities: replacement, UTF-8 conversions, and the
// flat JSON reader.

#include "temp-files.h"
#include "text-utils.h"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

// With "a" replaced by "aa", "aaa" must give exactly six letters; a search that restarted inside
// the inserted text would find a new match each time and never finish.
TEST(TextUtils, ReplaceNeverRescansReplacements) {
    const struct {
        const char * text, * needle, * replacement, * result;
    } cases[] = {
        { "a\nb\n", "\n", "\\n", "a\\nb\\n" },
        { "aaa", "a", "aa", "aaaaaa" },
        { "abab", "ab", "", "" },
        { "xyz", "q", "r", "xyz" },
        { "", "a", "b", "" },
    };
    for (const auto & c : cases) {
        std::string text = c.text;
        utreplace(text, c.needle, c.replacement);
        EXPECT_EQ(text, c.result) << c.text;
    }
}

TEST(TextUtils, Utf8Conversions) {
    // The four characters take 1, 2, 3 and 4 bytes in UTF-8, so every sequence length is covered.
    const std::wstring wide = L"a\u00e9\u4e2d\U0001F600";
    const std::string  utf8 = "a\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80";
    EXPECT_EQ(convert_to_utf8(wide), utf8);
    EXPECT_EQ(convert_to_wstring(utf8), wide);
    EXPECT_EQ(convert_to_wstring(""), L"");
    // One bad sequence empties the whole result: "ok\x80" gives nothing, not "ok". The list has
    // cut, overlong, surrogate and out-of-range forms.
    for (const char * bad : { "\xc3", "\xc3\x28", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xff", "ok\x80" }) {
        EXPECT_EQ(convert_to_wstring(bad), L"") << bad;
    }
    // This direction throws where the other returns an empty string.
    EXPECT_THROW(convert_to_utf8(std::wstring(1, (wchar_t) 0x110000)), std::range_error);
    EXPECT_THROW(convert_to_utf8(std::wstring(1, (wchar_t) 0xD800)), std::range_error);
}

TEST(TextUtils, JsonObjectOfIntegers) {
    const std::string path = qv_temp_path("vocab.json");
    // The temporary stream is destroyed at the end of the statement, so the file is flushed and
    // closed before it is parsed.
    std::ofstream(path) << "{\"a\": 1, \"\\u0120b\" : -2,\"c\\u010a\":3,\"q\\\"\": 40, \"big\": 99999999999,"
                           " \"text\": \"7\", \"a\": x, \"pad\":   12abc, \"esc\\\\\": 5}";
    const std::map<std::string, int32_t> m = json_parse(path);
    const std::map<std::string, int32_t> expected = {
        { "a", 1 }, { " b", -2 }, { "c\n", 3 }, { "q\"", 40 }, { "big", 0 }, { "text", 0 }, { "pad", 12 }, { "esc\\\\", 5 },
    };
    EXPECT_EQ(m, expected);
}

TEST(TextUtils, JsonEdgesGiveWhatWasRead) {
    const std::string not_object = qv_temp_path("list.json");
    std::ofstream(not_object) << "[1, 2]";
    EXPECT_TRUE(json_parse(not_object).empty());

    // The text ends inside the second key, so only the finished pair is kept.
    const std::string cut = qv_temp_path("cut.json");
    std::ofstream(cut) << "{\"a\": 1, \"b";
    EXPECT_EQ(json_parse(cut), (std::map<std::string, int32_t>{ { "a", 1 } }));

    const std::string missing = qv_temp_path("none.json");
    testing::internal::CaptureStderr();
    EXPECT_TRUE(json_parse(missing).empty());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to open " + missing + "\n");
}
