// The GPT-2 load paths through the exported functions: tiny random models of
// each generation (GPT-2's vocabulary size, so that detection names them),
// greedy requests against the runtime's own greedy run, the retry ladder
// from a file whose header names the wrong generation, and the context cap
// for a model whose memory holds fewer positions than the load asked for.

#include "family-fixtures.h"
#include "../gpt2/gpt2-fixtures.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const gpt2_ref_shape shape = {50257, 16, 64, 2, 2};
const int32_t eos = 50256;

// "Hello world" is the prompt [1, 2]; the other tokens are "t<i>".
std::string write_model(gpt2_fx_gen g, int32_t ftype_word, bool lm_head = true) {
    const gpt2_ref_model ref = gpt2_ref_model::random(shape, 11, true);
    gpt2_fx_file_options o;
    o.ftype_word = ftype_word;
    o.lm_head = lm_head;
    o.vocab_texts = {{1, "Hello"}, {2, " world"}};
    return gpt2_fx_write(gpt2_fx_file(ref, g, o));
}

[[maybe_unused]] std::string text_of(const std::vector<int32_t> & ids) {
    std::string text;
    for (int32_t id : ids) {
        text += family_vocab.id_to_token[id];
    }
    return text;
}

const std::vector<int32_t> prompt = {1, 2};

} // namespace

TEST(LoadGpt2, FirstGenerationGreedyAndTheContextCap) {
    const std::string path = write_model(gpt2_fx_gen::first, 1);
    family_load load(path, 128);
    ASSERT_TRUE(load.run()) << load.err;
    EXPECT_NE(load.out.find("Identified as GPT-2 model: (ver 200)"), std::string::npos) << load.out;
    EXPECT_EQ(model_n_vocab, 50257);
    // the file's 16 positions, not the 128 asked for
    EXPECT_NE(load.out.find("\nThe model's memory holds 16 positions: the context length is lowered from 128 to 16.\n"),
              std::string::npos)
        << load.out;
    EXPECT_EQ(gpttype_get_token_arr("Hello world"), prompt);

    gpt2_v1_model model;
    gpt_vocab vocab;
    ASSERT_EQ(legacy_gpt2_model_load(path, model, vocab, FF_GPT2_1), MODEL_LOAD_OK);
    size_t mem = 0;
    const std::vector<int32_t> want = family_runtime_greedy(
        [&](int32_t n_past, const std::vector<int32_t> & batch, std::vector<float> & logits) {
            return legacy_gpt2_eval(model, 2, n_past, batch, logits, mem, FF_GPT2_1);
        },
        prompt, 6, eos);

    const family_result r = family_run(family_greedy("Hello world", 6));
    ASSERT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.ids, want);

    // A budget past the model's positions: the request ends where the memory
    // is full, as a budget stop with its text, instead of failing.
    const family_result capped = family_run(family_greedy("Hello world", 20));
    EXPECT_EQ(capped.status, 1) << capped.err;
    EXPECT_EQ(get_last_stop_reason(), 0);
    EXPECT_EQ(get_last_token_count(), 17);
    EXPECT_FALSE(capped.text.empty());
}

// A second-generation file (without an output matrix, as the first
// generation has none) whose weight word says first generation: the first
// loader meets its matrices in the other orientation and the ladder goes on
// to 202, which loads it.
TEST(LoadGpt2, MislabelledFileClimbsTheLadder) {
    const std::string path = write_model(gpt2_fx_gen::second, 1, false);
    family_load load(path);
    ASSERT_TRUE(load.run()) << load.err;
    EXPECT_NE(load.out.find("Identified as GPT-2 model: (ver 200)"), std::string::npos) << load.out;
    EXPECT_NE(load.out.find("\nTensor Transposition Detected! Retrying GPT-2 model loading..."), std::string::npos);
    EXPECT_NE(load.out.find("Retrying as GPT-2 model: (ver 202)"), std::string::npos);
    EXPECT_EQ(load.out.find("(ver 201)"), std::string::npos);
    EXPECT_EQ(loaded_file_format, FF_GPT2_3);

    gpt2_v2_model model;
    gpt_vocab vocab;
    ASSERT_EQ(gpt2_v2_model_load(path, model, vocab, FF_GPT2_3, 0), MODEL_LOAD_OK);
    size_t mem = 0;
    const std::vector<int32_t> want = family_runtime_greedy(
        [&](int32_t n_past, const std::vector<int32_t> & batch, std::vector<float> & logits) {
            return gpt2_v2_eval(model, 2, n_past, batch, logits, mem, FF_GPT2_3);
        },
        prompt, 8, eos);

    const family_result r = family_run(family_greedy("Hello world", 8));
    ASSERT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.ids, want);
}

TEST(LoadGpt2, CurrentGenerationGreedyThroughTheLibraryAndTheHostProgram) {
    const std::string path = write_model(gpt2_fx_gen::current, 2001);
    family_load load(path);
    load.in.lora_path = "adapter.bin";
    ASSERT_TRUE(load.run()) << load.err;
    EXPECT_NE(load.out.find("Identified as GPT-2 model: (ver 203)"), std::string::npos) << load.out;
    EXPECT_NE(load.out.find("LORA adapter adapter.bin is not used"), std::string::npos) << load.out;

    gpt2_model model;
    gpt_vocab vocab;
    ASSERT_EQ(gpt2_model_load(path, model, vocab, FF_GPT2_4, 0), MODEL_LOAD_OK);
    size_t mem = 0;
    const auto eval = [&](int32_t n_past, const std::vector<int32_t> & batch, std::vector<float> & logits) {
        return gpt2_eval(model, 2, n_past, batch, logits, mem, true);
    };
    const family_result r = family_run(family_greedy("Hello world", 8));
    ASSERT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.ids, family_runtime_greedy(eval, prompt, 8, eos));

#ifdef QV_HOST_PROGRAM
    // The host program allows the end-of-sequence token.
    const auto run = qv_host_run(path, "-p 'Hello world' -n 6 -t 2 --top-k 1 --rep-pen 1.0");
    EXPECT_EQ(run.first, 0) << run.second;
    EXPECT_NE(run.second.find("\nHello world" + text_of(family_runtime_greedy(eval, prompt, 6, -1))),
              std::string::npos)
        << run.second;
#endif
}
