// Whole requests through the exported functions on "ggjt" version 3 files
// (FileFormat 5, the LLaMA v3 runtime) converted from the real test model:
// detection, load with its warm-up, greedy text, prompt batches, token
// counts, and the host program on such a file.

#include "adapter-state.h"
#include "ggjt-from-gguf.h"
#include "request-fixtures.h"
#include "shared-files.h"
#include "temp-files.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string converted(enum ggml_type wtype) {
    const std::string path = qv_temp_path(std::string("stories-") + ggml_type_name(wtype) + ".ggjt");
    EXPECT_TRUE(qv_write_ggjt_from_gguf(qv_stories_path(), wtype, path));
    return path;
}

bool load(const std::string & path) {
    return qv_load_quietly(qv_load_request(path.c_str(), 256, 2));
}

generation_inputs greedy(const char * prompt, int32_t budget) {
    return qv_greedy_request(prompt, budget);
}

std::string run(const generation_inputs & g, int32_t * status = nullptr) {
    const qv_request_result r = qv_run_request(g);
    if (status) {
        *status = r.status;
    }
    return r.text;
}

// The tokenizer adds no space of its own, so the prompt brings it.
const char * const prompt = " Once upon a time";
const std::string first_sentence = " Once upon a time, there was a little girl named Lily.";

} // namespace

TEST(GenerateGgjt, F32FileLoadsAndGeneratesThePublishedText) {
    ASSERT_TRUE(load(converted(GGML_TYPE_F32)));
    EXPECT_EQ(loaded_file_format, FF_LLAMA_GGJT3);
    EXPECT_EQ(model_n_vocab, 512);
    EXPECT_EQ(token_count(prompt).count, 5); // with BOS

    int32_t status = 0;
    const std::string text = run(greedy(prompt, 40), &status);
    ASSERT_EQ(status, 1);
    EXPECT_EQ((prompt + text).rfind(first_sentence, 0), 0u) << text;
    EXPECT_EQ(get_last_token_count(), 40);

    // a prompt of more than 32 tokens goes in batches; the same greedy text
    // follows it whether or not the context held a part of it
    std::string story = prompt + text;
    int32_t status2 = 0;
    const std::string more = run(greedy(story.c_str(), 8), &status2);
    ASSERT_EQ(status2, 1);
    ASSERT_GE(token_count(story.c_str()).count, 32);
    current_context_tokens.clear();
    evaluated_context_len = 0;
    EXPECT_EQ(run(greedy(story.c_str(), 8)), more);
}

// One load per test process: a load keeps its model until the process ends.
TEST(GenerateGgjt, Q8_0FileGeneratesNearlyTheF32Text) {
    ASSERT_TRUE(load(converted(GGML_TYPE_Q8_0)));
    int32_t status = 0;
    const std::string q8 = run(greedy(prompt, 12), &status);
    ASSERT_EQ(status, 1);
    EXPECT_EQ(q8.rfind(", there was a little girl", 0), 0u) << q8;
}

TEST(GenerateGgjt, Q4_0FileGenerates) {
    ASSERT_TRUE(load(converted(GGML_TYPE_Q4_0)));
    EXPECT_EQ(loaded_file_format, FF_LLAMA_GGJT3);
    int32_t status = 0;
    EXPECT_FALSE(run(greedy(prompt, 12), &status).empty());
    EXPECT_EQ(status, 1);
    EXPECT_EQ(get_last_token_count(), 12);
}

#ifdef QV_HOST_PROGRAM
TEST(GenerateGgjt, HostProgramStreamsFromAGgjtFile) {
    const std::string path = converted(GGML_TYPE_F32);
    const auto [status, out] = qv_host_run(path, "-p ' Once upon a time' -n 24 -t 1 --top-k 1");
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find(first_sentence), std::string::npos) << out;
}
#endif
