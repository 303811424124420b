// The GPT-NeoX load paths through the exported functions: tiny random models
// (tokens "0" to "9" and "a" to "f") of both generations against the
// runtime's own greedy run, and the layout probe of format 401, which sends a
// model that continues "1 2 3 4 5 6 7" with an 8 on to format 402.

#include "family-fixtures.h"
#include "../neox/neox-fixture.h"
#include "temp-files.h"

#include "neox.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const std::vector<int32_t> prompt = {3, 4};

// Without the parallel-residual word and with weight word 1001 (F16 in the
// older layout), detection names the file 401; with the word and weight word
// 1, 405.
neox_test_model make_model(bool par_res_word) {
    neox_test_config cfg;
    cfg.par_res_word = par_res_word;
    cfg.ftype = 1;
    cfg.matrix_code = 1;
    neox_test_model m = neox_make_model(cfg);
    if (!par_res_word) {
        m.file.hparams.back() = 1001; // the records stay F16
    }
    return m;
}

std::string write(const qv_gpt_file & f) {
    const std::string path = qv_temp_path("neox.bin");
    EXPECT_TRUE(qv_write_gpt_file(path, f));
    return path;
}

} // namespace

TEST(LoadNeox, SecondGenerationGreedyWhenTheProbeFindsNoEight) {
    const std::string path = write(make_model(false).file);
    family_load load(path, 128);
    ASSERT_TRUE(load.run()) << load.err;
    EXPECT_NE(load.out.find("Identified as GPT-NEO-X model: (ver 401)"), std::string::npos) << load.out;
    EXPECT_EQ(load.out.find("Old RedPajama"), std::string::npos) << load.out;
    EXPECT_EQ(loaded_file_format, FF_NEOX_2);
    EXPECT_NE(load.out.find("lowered from 128 to 16"), std::string::npos) << load.out;
    ASSERT_EQ(gpttype_get_token_arr("34"), (std::vector<int32_t>{3, 4}));

    gpt_neox_v2_model model;
    gpt_vocab vocab;
    testing::internal::CaptureStdout();
    ASSERT_EQ(gpt_neox_v2_model_load(path, model, vocab, FF_NEOX_2), MODEL_LOAD_OK);
    testing::internal::GetCapturedStdout();
    size_t mem = 0;
    const std::vector<int32_t> want = family_runtime_greedy(
        [&](int32_t n_past, const std::vector<int32_t> & batch, std::vector<float> & logits) {
            return gpt_neox_v2_eval(model, 2, n_past, batch, logits, mem);
        },
        prompt, 8, 0);
    const family_result r = family_run(family_greedy("34", 8));
    ASSERT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.ids, want);
}

// The final norm gives the same vector for every input, and the output row of
// "8" points along it: whatever the tokens, 8 is the best next token.
TEST(LoadNeox, ProbeThatFindsAnEightSwitchesTo402) {
    neox_test_model m = make_model(false);
    qv_gpt_file & f = m.file;
    const int32_t E = m.cfg.n_embd;
    const int g = qv_gpt_find(f, "gpt_neox.final_layer_norm.weight");
    const int b = qv_gpt_find(f, "gpt_neox.final_layer_norm.bias");
    const int out = qv_gpt_find(f, "embed_out.weight");
    ASSERT_GE(g, 0);
    ASSERT_GE(b, 0);
    ASSERT_GE(out, 0);
    std::vector<float> bias(E), rows((size_t) E * m.cfg.n_vocab, 0.0f);
    for (int32_t i = 0; i < E; i++) {
        bias[i] = i % 2 == 0 ? 1.0f : -1.0f;
        rows[(size_t) 8 * E + i] = bias[i];
    }
    f.records[g].data = qv_gpt_f32_bytes(std::vector<float>(E, 0.0f));
    f.records[b].data = qv_gpt_f32_bytes(bias);
    f.records[out].data = qv_gpt_f16_bytes(rows);

    family_load load(write(f));
    ASSERT_TRUE(load.run()) << load.err;
    EXPECT_NE(load.out.find("\n---\nOld RedPajama NeoX Detected! Switching to new format! "
                            "(use_parallel_residual=False)\n"),
              std::string::npos)
        << load.out;
    EXPECT_NE(load.out.find("Retrying as GPT-NEO-X model: (ver 402)"), std::string::npos) << load.out;
    EXPECT_EQ(loaded_file_format, FF_NEOX_3);
    const family_result r = family_run(family_greedy("34", 3));
    ASSERT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.ids, (std::vector<int32_t>{8, 8, 8}));
}

TEST(LoadNeox, CurrentGenerationGreedy) {
    const std::string path = write(make_model(true).file);
    family_load load(path, 128);
    ASSERT_TRUE(load.run()) << load.err;
    EXPECT_NE(load.out.find("Identified as GPT-NEO-X model: (ver 405)"), std::string::npos) << load.out;
    EXPECT_EQ(adapter_n_ctx, 128);

    gpt_neox_model model;
    model.hparams.n_ctx = 128;
    gpt_vocab vocab;
    testing::internal::CaptureStdout();
    ASSERT_EQ(gpt_neox_model_load(path, model, vocab, FF_NEOX_6, 0), MODEL_LOAD_OK);
    testing::internal::GetCapturedStdout();
    size_t mem = 0;
    const std::vector<int32_t> want = family_runtime_greedy(
        [&](int32_t n_past, const std::vector<int32_t> & batch, std::vector<float> & logits) {
            return gpt_neox_eval(model, 2, n_past, batch, logits, mem, true);
        },
        prompt, 20, 0);
    const family_result r = family_run(family_greedy("34", 20));
    ASSERT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.ids, want);
}

// The attention-output weights stored quantized among F16 weights: each
// second-generation code of the ladder reads the file up to the first of them,
// answers a retry, and the last rung's answer is final.
TEST(LoadNeox, QuantizedAttentionOutputsAmongF16WeightsClimbTheLadder) {
    neox_test_config cfg;
    cfg.n_embd = 64;
    cfg.ftype = 1;
    cfg.matrix_code = 1;
    neox_test_model m = neox_make_model(cfg);
    m.file.hparams.back() = 1001; // F16 in the older layout, with the par_res word: 403
    for (int il = 0; il < cfg.n_layer; il++) {
        qv_gpt_retype_record(m.file, "gpt_neox.layers." + std::to_string(il) + ".attention.dense.weight",
                             GGML_V2_TYPE_Q4_0, (size_t) cfg.n_embd * cfg.n_embd / 32 * 18);
    }

    family_load load(write(m.file));
    EXPECT_FALSE(load.run());
    size_t at = 0;
    for (const char * step : {"Identified as GPT-NEO-X model: (ver 403)",
                              "\nIncorrect Tensor Size Detected! Retrying GPT-NeoX model loading...",
                              "Retrying as GPT-NEO-X model: (ver 404)",
                              "\nIncorrect Tensor Size Detected! Retrying GPT-NeoX model loading...",
                              "Retrying as GPT-NEO-X model: (ver 400)"}) {
        at = load.out.find(step, at);
        ASSERT_NE(at, std::string::npos) << step << "\n" << load.out;
    }
    EXPECT_NE(load.err.find("gpt_neox_v2_model_load: tensor 'gpt_neox.layers.0.attention.dense.weight' has wrong "
                            "size in model file: got "),
              std::string::npos)
        << load.err;
    EXPECT_FALSE(frontend_loaded);
}
