// The RWKV load paths through the exported functions: small random models of
// both RWKV runtimes with the byte-level vocabulary file, greedy requests
// against the runtime's own greedy run, the state carried between requests,
// the choice of the world vocabulary by the model's size, and the host
// program.

#include "family-fixtures.h"
#include "rwkv-writer.h"
#include "rwkv_v2.h"
#include "rwkv_v3.h"
#include "temp-files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

std::string write_model(uint32_t n_vocab, uint32_t version = 101) {
    qv_rwkv_model_config cfg;
    cfg.n_vocab = n_vocab;
    cfg.version = version;
    const std::string path = qv_temp_path("rwkv.bin");
    EXPECT_TRUE(qv_write_rwkv_file(path, qv_rwkv_model(cfg)));
    return path;
}

// The text of a runtime's own greedy continuation: the prompt token by token
// from a fresh state, then n draws, each the best id but the end-of-sequence
// id 0. eval(token, fresh) evaluates one token into logits, from a fresh
// state when fresh, else from the state the last one left.
template <typename Eval>
std::string state_greedy_text(const std::vector<int32_t> & prompt, int n, const std::vector<float> & logits,
                              Eval eval) {
    std::string text;
    int32_t next = -1;
    for (int i = 0; i < (int) prompt.size() + n; i++) {
        const int32_t token = i < (int) prompt.size() ? prompt[i] : next;
        if (i >= (int) prompt.size()) {
            text += family_vocab.id_to_token[token];
        }
        EXPECT_TRUE(eval(token, i == 0));
        next = family_argmax(logits.data(), logits.size(), 0);
    }
    return text;
}

std::string runtime_greedy(const std::string & path, const std::vector<int32_t> & prompt, int n) {
    rwkv_context * ctx = rwkv_init_from_file(path.c_str(), 2);
    EXPECT_NE(ctx, nullptr);
    if (ctx == nullptr) {
        return "";
    }
    std::vector<float> state(rwkv_get_state_len(ctx)), logits(rwkv_get_logits_len(ctx));
    const std::string text = state_greedy_text(prompt, n, logits, [&](int32_t token, bool fresh) {
        return rwkv_eval(ctx, 2, (uint32_t) token, fresh ? nullptr : state.data(), state.data(), logits.data());
    });
    rwkv_free(ctx);
    return text;
}

// The same with the older runtime, which files of version 100 go to.
std::string runtime_v2_greedy(const std::string & path, const std::vector<int32_t> & prompt, int n) {
    rwkv_v2_context * ctx = rwkv_v2_init_from_file(path.c_str(), 2);
    EXPECT_NE(ctx, nullptr);
    if (ctx == nullptr) {
        return "";
    }
    std::vector<float> state(rwkv_v2_get_state_buffer_element_count(ctx));
    std::vector<float> logits(rwkv_v2_get_logits_buffer_element_count(ctx));
    const std::string text = state_greedy_text(prompt, n, logits, [&](int32_t token, bool fresh) {
        return rwkv_v2_eval(ctx, token, fresh ? nullptr : state.data(), state.data(), logits.data());
    });
    rwkv_v2_free(ctx);
    return text;
}

// A request with the debug dump on, so that its output tells how many tokens
// it reused.
family_result run_dumped(const char * prompt, int32_t budget) {
    adapter_debug_mode = 1;
    family_result r = family_run(family_greedy(prompt, budget));
    adapter_debug_mode = -1;
    return r;
}

} // namespace

TEST(LoadRwkv, GreedyRequestsFollowTheRuntimeAndCarryTheState) {
    const std::string path = write_model(50277);
    family_load load(path);
    // RWKV takes no adapter: the load says so and goes on without it
    load.in.lora_path = "adapter.bin";
    ASSERT_TRUE(load.run()) << load.err;
    EXPECT_NE(load.out.find("Identified as RWKV model: (ver 301)"), std::string::npos) << load.out;
    EXPECT_NE(load.out.find("\nLORA adapter adapter.bin is not used: this model family takes no LORA adapter.\n"),
              std::string::npos)
        << load.out;
    EXPECT_NE(load.out.find("\nDetected Vocab: 50277\nReading vocab from "), std::string::npos) << load.out;
    EXPECT_NE(load.out.find("\nRWKV Vocab: 50277\n"), std::string::npos);
    // 32 x 2 x 5 state floats and 50277 logits, 512 bytes more each
    EXPECT_NE(load.out.find("\nRWKV Init: State Buffer:1792, Logit Buffer:201620\n"), std::string::npos);
    EXPECT_EQ(adapter_n_batch, 1);
    EXPECT_EQ(model_n_vocab, 50277);

    // Word by word: the longer prompt's tokens start with the shorter one's.
    const char * shorter = "# $";
    const char * longer = "# $ %";
    const std::vector<int32_t> short_ids = gpttype_get_token_arr(shorter);
    const std::vector<int32_t> long_ids = gpttype_get_token_arr(longer);
    ASSERT_GT(long_ids.size(), short_ids.size());
    ASSERT_TRUE(std::equal(short_ids.begin(), short_ids.end(), long_ids.begin()));

    const family_result first = family_run(family_greedy(shorter, 1));
    ASSERT_EQ(first.status, 1) << first.err;
    EXPECT_EQ(first.text, runtime_greedy(path, short_ids, 1));

    // The same prompt again is wholly taken by the state: it runs anew from a
    // fresh state and draws the same.
    const family_result again = run_dumped(shorter, 1);
    EXPECT_EQ(again.text, first.text);
    EXPECT_NE(again.out.find("[Debug: n_past=0 "), std::string::npos) << again.out;

    // A prompt that continues it: the state goes on from the tokens it has
    // taken, as if the whole prompt had been evaluated at once.
    const family_result grown = run_dumped(longer, 8);
    ASSERT_EQ(grown.status, 1) << grown.err;
    EXPECT_NE(grown.out.find("[Debug: n_past=" + std::to_string(short_ids.size()) + " "), std::string::npos)
        << grown.out;
    EXPECT_EQ(grown.text, runtime_greedy(path, long_ids, 8));
}

TEST(LoadRwkv, OlderFilesGoToTheOlderRuntimeAndCarryTheState) {
    const std::string path = write_model(50277, 100);
    family_load load(path);
    ASSERT_TRUE(load.run()) << load.err;
    EXPECT_NE(load.out.find("Identified as RWKV model: (ver 300)"), std::string::npos) << load.out;
    EXPECT_EQ(load.out.find("Detected Vocab"), std::string::npos);
    EXPECT_NE(load.out.find("\nRWKV Vocab: 50277\n"), std::string::npos) << load.out;
    EXPECT_NE(load.out.find("\nRWKV old Init: State Buffer:1792, Logit Buffer:201620\n"), std::string::npos);
    EXPECT_EQ(load.out.find("Failed"), std::string::npos);

    const std::vector<int32_t> short_ids = gpttype_get_token_arr("# $");
    const std::vector<int32_t> long_ids = gpttype_get_token_arr("# $ %");
    const family_result first = family_run(family_greedy("# $", 1));
    ASSERT_EQ(first.status, 1) << first.err;
    EXPECT_EQ(first.text, runtime_v2_greedy(path, short_ids, 1));
    const family_result grown = run_dumped("# $ %", 6);
    ASSERT_EQ(grown.status, 1) << grown.err;
    EXPECT_NE(grown.out.find("[Debug: n_past=" + std::to_string(short_ids.size()) + " "), std::string::npos)
        << grown.out;
    EXPECT_EQ(grown.text, runtime_v2_greedy(path, long_ids, 6));
}

TEST(LoadRwkv, LargeModelVocabularyReadsTheWorldVocabulary) {
    family_load load(write_model(60001));
    ASSERT_TRUE(load.run()) << load.err;
    EXPECT_NE(load.out.find("\nDetected Vocab: 60001\nUsing WORLD TOKENIZER"), std::string::npos) << load.out;
    // the file's 65529 tokens after the unused id 0
    EXPECT_NE(load.out.find("\nRWKV Vocab: 65530\n"), std::string::npos) << load.out;
    ASSERT_FALSE(rwkv_vocab.empty());
    EXPECT_EQ(rwkv_vocab[0], "<<UNUSED_TOKEN>>");
    EXPECT_EQ(model_n_vocab, 60001);
}

#ifdef QV_HOST_PROGRAM
// The host program finds the vocabulary files beside itself.
TEST(LoadRwkv, HostProgramStreamsFromAnRwkvModel) {
    const std::string path = write_model(50277);
    family_load load(path);
    ASSERT_TRUE(load.run()) << load.err; // the vocabulary, for the reference's texts
    const std::vector<int32_t> prompt = gpttype_get_token_arr("# $");
    const auto run = qv_host_run(path, "-p '# $' -n 6 -t 2 --top-k 1 --rep-pen 1.0");
    EXPECT_EQ(run.first, 0) << run.second;
    EXPECT_NE(run.second.find("\n# $" + runtime_greedy(path, prompt, 6)), std::string::npos) << run.second;
}
#endif
