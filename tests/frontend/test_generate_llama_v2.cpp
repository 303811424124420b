// Whole requests through the exported functions on the older GGML-family
// LLaMA files (FileFormat 1 to 4, the LLaMA v2 runtime) converted from the
// real test model: detection, load with its warm-up, greedy text that begins
// with the published first sentence, and the host program on each file.
//
// A "ggml" file is told apart from the other families by its vocabulary size
// (31998 to 33000), so the model's 512 tokens are padded to 32000 there with
// empty tokens whose embedding and output rows are zero.

#include "adapter-state.h"
#include "ggml_v2.h"
#include "llama_v2.h"
#include "ggjt-from-gguf.h"
#include "request-fixtures.h"
#include "shared-files.h"
#include "temp-files.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace {

struct file_case {
    const char *      name;
    qv_ggml_container container;
    uint32_t          n_parts;
    FileFormat        format;
};

const file_case k_cases[] = {
    { "ggml", QV_GGML, 1, FF_LLAMA_GGML },
    { "ggmf", QV_GGMF_V1, 1, FF_LLAMA_GGMF },
    { "ggjt_v1", QV_GGJT_V1, 1, FF_LLAMA_GGJT1 },
    { "ggjt_v2", QV_GGJT_V2, 1, FF_LLAMA_GGJT2 },
    { "ggmf_two_parts", QV_GGMF_V1, 2, FF_LLAMA_GGMF },
};

// The case by its name in test listings.
void PrintTo(const file_case & c, std::ostream * os) {
    *os << c.name;
}

const uint32_t k_ggml_vocab = 32000;

// The test model in the case's container, F32 weights.
std::string converted(const file_case & c) {
    qv_ggml_file f;
    EXPECT_TRUE(qv_ggjt_from_gguf(qv_stories_path(), GGML_TYPE_F32, f));
    f.container = c.container;
    if (c.container == QV_GGML) {
        const uint32_t n_embd = f.hparams.n_embd;
        f.vocab.resize(k_ggml_vocab);
        f.hparams.n_vocab = k_ggml_vocab;
        for (qv_ggml_tensor & t : f.tensors) {
            if (t.name == "tok_embeddings.weight" || t.name == "output.weight") {
                t.ne[1] = k_ggml_vocab;
                t.data.resize((size_t) n_embd * k_ggml_vocab * sizeof(float), 0);
            }
        }
    }
    const std::string path = qv_temp_path(std::string("stories-") + c.name + ".bin");
    if (c.n_parts == 1) {
        EXPECT_TRUE(qv_write_ggml_file(path, f));
    } else {
        EXPECT_TRUE(qv_write_ggml_parts(path, qv_ggml_split_parts(f, c.n_parts)));
    }
    return path;
}

bool load(const std::string & path, std::string * err = nullptr) {
    return qv_load_quietly(qv_load_request(path.c_str(), 256, 2), nullptr, err);
}

generation_inputs greedy(const char * prompt, int32_t budget) {
    return qv_greedy_request(prompt, budget);
}

std::string run(const generation_inputs & g, int32_t * status) {
    const qv_request_result r = qv_run_request(g);
    *status = r.status;
    return r.text;
}

// Neither tokenizer adds a space of its own, so the prompt brings it.
const char * const prompt = " Once upon a time";
const std::string first_sentence = " Once upon a time, there was a little girl named Lily.";

class GenerateLlamaV2 : public testing::TestWithParam<file_case> {};

std::string case_name(const testing::TestParamInfo<file_case> & info) {
    return info.param.name;
}

} // namespace

// One load per test process: a load keeps its model until the process ends.
TEST_P(GenerateLlamaV2, LoadsAndGeneratesThePublishedText) {
    const file_case & c = GetParam();
    std::string err;
    ASSERT_TRUE(load(converted(c), &err)) << err;
    EXPECT_EQ(loaded_file_format, c.format);
    EXPECT_EQ(GetQuantsUnshuffled() != 0, c.format == FF_LLAMA_GGJT2);
    EXPECT_EQ(model_n_vocab, c.container == QV_GGML ? (int) k_ggml_vocab : 512);
    EXPECT_EQ(token_count(prompt).count, 5); // with BOS
    EXPECT_EQ(llama_v2_get_kv_cache_token_count(llama_v2_ctx), 4); // the warm-up

    int32_t status = 0;
    const std::string text = run(greedy(prompt, 40), &status);
    ASSERT_EQ(status, 1);
    EXPECT_EQ((prompt + text).rfind(first_sentence, 0), 0u) << text;
    EXPECT_EQ(get_last_token_count(), 40);

    // a prompt of more than 32 tokens goes in batches, and the same greedy
    // text follows it whether or not the context held a part of it
    const std::string story = prompt + text;
    const std::string more = run(greedy(story.c_str(), 8), &status);
    ASSERT_EQ(status, 1);
    ASSERT_GE(token_count(story.c_str()).count, 32);
    current_context_tokens.clear();
    evaluated_context_len = 0;
    EXPECT_EQ(run(greedy(story.c_str(), 8), &status), more);
}

#ifdef QV_HOST_PROGRAM
TEST_P(GenerateLlamaV2, HostProgramStreamsTheText) {
    const auto [status, out] = qv_host_run(converted(GetParam()), "-p ' Once upon a time' -n 24 -t 2 --top-k 1");
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find(first_sentence), std::string::npos) << out;
}
#endif

INSTANTIATE_TEST_SUITE_P(FileGenerations, GenerateLlamaV2, testing::ValuesIn(k_cases), case_name);
