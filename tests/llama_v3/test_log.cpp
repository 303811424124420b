// The LLaMA v3 runtime's log channel.

#include "llama_v3-impl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct captured {
    std::vector<int>         levels;
    std::vector<std::string> texts;
};

void capture(enum llama_v3_log_level level, const char * text, void * user_data) {
    captured * c = (captured *) user_data;
    c->levels.push_back(level);
    c->texts.push_back(text);
}

} // namespace

TEST(LlamaV3Log, DeliversShortAndLongTextsWhole) {
    captured c;
    llama_v3_log_set(capture, &c);

    // 127 characters fit the stack buffer with the terminator, 128 do not
    const std::string s127(127, 'a');
    const std::string s128(127, 'b');
    LLAMA_V3_LOG_INFO("%s", s127.c_str());
    LLAMA_V3_LOG_WARN("%sc", s128.c_str());
    LLAMA_V3_LOG_ERROR("%d-%s\n", 42, std::string(5000, 'z').c_str());

    ASSERT_EQ(c.texts.size(), 3u);
    EXPECT_EQ(c.texts[0], s127);
    EXPECT_EQ(c.texts[1], s128 + "c");
    EXPECT_EQ(c.texts[2], "42-" + std::string(5000, 'z') + "\n");
    EXPECT_EQ(c.levels, (std::vector<int>{ 4, 3, 2 }));
    llama_v3_log_set(nullptr, nullptr);
}

TEST(LlamaV3Log, NullRestoresTheDefaultWriter) {
    captured c;
    llama_v3_log_set(capture, &c);
    llama_v3_log_set(nullptr, &c);

    testing::internal::CaptureStderr();
    LLAMA_V3_LOG_INFO("llama: loading model from %s\n", "m.bin");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "llama: loading model from m.bin\n");
    EXPECT_TRUE(c.texts.empty());

    // the default writer ignores level and user data; a callback installed
    // later gets the data given with it
    captured d;
    llama_v3_log_set(capture, &d);
    LLAMA_V3_LOG_INFO("x");
    EXPECT_EQ(d.texts, (std::vector<std::string>{ "x" }));
    llama_v3_log_set(nullptr, nullptr);
}

TEST(LlamaV3LogDeathTest, BrokenInvariantsNameTheRuntimeSource) {
    EXPECT_DEATH(LLAMA_V3_ASSERT(1 + 1 == 3), "^LLAMA_V3_ASSERT: \\./otherarch/llama_v3\\.cpp:[0-9]+: 1 \\+ 1 == 3\n");
}
