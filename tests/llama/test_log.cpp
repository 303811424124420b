// The runtime's log channel, text formatting and start-up queries.

#include "ggml-impl.h"
#include "llama-impl.h"
#include "death-tests.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct captured {
    std::vector<std::pair<int, std::string>> lines;
};

// user_data must point to a captured. The text is copied into a string, so nothing depends on the
// pointer staying valid after the call.
void capture(enum llama_log_level level, const char * text, void * user_data) {
    static_cast<captured *>(user_data)->lines.emplace_back((int) level, text);
}

} // namespace

TEST(Log, CallbackReceivesWholeTextsAtTheirLevels) {
    captured got;
    llama_log_set(capture, &got);

    // 127 characters and the terminator fill 128 bytes, while 128 characters need 129, so the pair
    // covers both sides of a 128-byte buffer.
    const std::string s127(127, 'a');
    const std::string s128(128, 'b');
    const std::string s1000(1000, 'c');
    llama_log_info("%s", s127.c_str());
    llama_log_warn("%s", s128.c_str());
    LLAMA_LOG_ERROR("%s|%d\n", s1000.c_str(), 7);
    llama_log_info("%s", "");

    // got is local, so the callback must be removed before it goes away; doing it ahead of
    // ASSERT_EQ covers an early return too.
    llama_log_set(nullptr, nullptr);

    ASSERT_EQ(got.lines.size(), 4u);
    EXPECT_EQ(got.lines[0], std::make_pair(4, s127));
    EXPECT_EQ(got.lines[1], std::make_pair(3, s128));
    EXPECT_EQ(got.lines[2], std::make_pair(2, s1000 + "|7\n"));
    EXPECT_EQ(got.lines[3], std::make_pair(4, std::string()));
}

TEST(Log, NullCallbackRestoresTheDefaultWriter) {
    captured got;
    // The null callback wins over the user data, which stays untouched.
    llama_log_set(nullptr, &got);
    testing::internal::CaptureStderr();
    llama_log_info("to stderr %d\n", 42);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "to stderr 42\n");
    EXPECT_TRUE(got.lines.empty());
}

TEST(Log, FormatBuildsTexts) {
    EXPECT_EQ(format("%s", ""), "");
    EXPECT_EQ(format("%5d|%-3s|%.2f", 42, "x", 1.5), "   42|x  |1.50");
    const std::string big(5000, 'z');
    EXPECT_EQ(format("<%s>", big.c_str()), "<" + big + ">");
}

TEST(Log, SystemInfoTextIsFixed) {
    const char * a = llama_print_system_info();
    EXPECT_STREQ(a, "AVX = 1 | AVX_VNNI = 0 | AVX2 = 1 | AVX512 = 0 | AVX512_VBMI = 0 | AVX512_VNNI = 0 | "
                    "FMA = 1 | NEON = 0 | ARM_FMA = 0 | F16C = 1 | FP16_VA = 0 | WASM_SIMD = 0 | BLAS = 1 | "
                    "SSE3 = 1 | SSSE3 = 1 | VSX = 0 | ");
    const char * b = llama_print_system_info();
    // EXPECT_EQ on two char pointers compares addresses: both calls must return the same buffer.
    EXPECT_EQ(a, b);
}

TEST(Log, BackendAndCapabilityQueries) {
    llama_backend_init(false);
    // 0x3C00 is 1.0 in half precision.
    EXPECT_NE(ggml_fp16_to_fp32(0x3C00), 0.0f); // the one-time tables are filled
    const int64_t t0 = llama_time_us();
    EXPECT_GE(llama_time_us(), t0);
    EXPECT_EQ(llama_max_devices(), 16);
    EXPECT_TRUE(llama_mmap_supported());
    EXPECT_TRUE(llama_mlock_supported());
    llama_backend_free();
}

TEST(LogDeathTest, AssertionLinesNameTheRuntime) {
    qv_no_debugger();
    // The pattern is a regular expression, so the plus sign is escaped and any line number
    // matches.
    EXPECT_DEATH(LLAMA_ASSERT(1 + 1 == 3), "GGML_ASSERT: llama:[0-9]+: 1 \\+ 1 == 3");
    testing::internal::CaptureStderr();
    // This macro reports and goes on, so its text can be captured in the same process without a
    // death test.
    GGML_ASSERT_CONTINUE(2 < 1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("GGML_ASSERT_CONTINUE: llama:", 0), 0u) << err;
    EXPECT_NE(err.find(": 2 < 1\n"), std::string::npos) << err;
}
