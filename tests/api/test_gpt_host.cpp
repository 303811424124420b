// A host of the GPT-family runtimes: linked with the shared library alone
// (the test writer and the plain reference models compiled in), it writes
// small GPT-J, GPT-2, GPT-NeoX and MPT files, loads them through the exported
// loaders and evaluates them through the exported evaluators of every
// generation. The logits must be finite and those of the double-precision
// reference.

#include "gpt2_v1.h"
#include "gpt2_v2.h"
#include "gptj.h"
#include "mpt.h"
#include "neox.h"

#include "gpt-writer.h"
#include "temp-files.h"

#include "../gpt2/gpt2-files.h"
#include "../gptj/gptj-fixtures.h"
#include "../gptj/gptj-runners.h"
#include "../mpt/mpt-fixtures.h"
#include "../neox/neox-fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace {

// Every logit finite and within abs + rel * |want| of the reference.
void expect_logits(const std::vector<float> & got, const std::vector<double> & want, double abs, double rel) {
    // Fatal, because the loop indexes got by the length of want. It ends this helper alone, and
    // the calling test goes on.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_TRUE(std::isfinite(got[i])) << "logit " << i;
        // With abs 2e-2 and rel 1e-2, a reference of -3 allows 0.02 + 0.03 = 0.05. A rel of 0
        // leaves a purely absolute bound.
        EXPECT_NEAR(got[i], want[i], abs + rel * std::fabs(want[i])) << "logit " << i;
    }
}

// Runs f with standard output held back (the loaders' progress lines).
void quietly(const std::function<void()> & f) {
    // GoogleTest allows one stdout capture at a time, so f must not start its own or call quietly
    // again. Fetching the text below ends the capture, and the result is dropped.
    testing::internal::CaptureStdout();
    f();
    testing::internal::GetCapturedStdout();
}

} // namespace

TEST(GptHost, GptjEveryGenerationLoadsAndEvaluates) {
    const std::vector<int32_t> tokens = { 3, 1, 4, 1, 5 };
    for (const gptj_generation & gen : gptj_generations()) {
        SCOPED_TRACE(gen.name);
        // The same seed on every pass gives each generation the same weights. The file and the
        // reference are both built from w, so they describe one model.
        const gptj_test_weights w = gptj_test_random(gptj_test_shape(), 7, true);
        std::unique_ptr<gptj_runner> runner = gptj_make_runner(gen);
        ModelLoadOutcome outcome = MODEL_LOAD_FAILED;
        // The outcome is carried out of the lambda and asserted afterwards, since a fatal
        // assertion inside would leave the lambda and not the test.
        quietly([&] { outcome = runner->load(gptj_test_write(gptj_test_file(w, 1, 1, gen.transposed)), 16); });
        ASSERT_EQ(outcome, MODEL_LOAD_OK);
        std::vector<float> logits;
        size_t mem_per_token = 0;
        ASSERT_TRUE(runner->eval(0, tokens, logits, mem_per_token));
        // The reference is run with this generation's own base and scale. Its last entry is
        // compared, so the evaluator must return a single row of logits.
        expect_logits(logits, gptj_test_reference(w, tokens, gen.base, gen.scale).back(), 2e-2, 1e-2);
    }
}

TEST(GptHost, Gpt2EveryGenerationLoadsAndEvaluates) {
    const gpt2_ref_shape       shape  = { 40, 16, 64, 2, 2 };
    const std::vector<int32_t> tokens = { 1, 22, 39, 7 };
    // One row per generation: the type word written into its file and the absolute tolerance for
    // its logits, which is ten times wider for the first generation.
    struct gen_case {
        gpt2_fx_gen g;
        const char * name;
        int32_t      ftype_word;
        double       tolerance;
    };
    const gen_case cases[] = {
        { gpt2_fx_gen::current, "current", 1, 1e-2 },
        { gpt2_fx_gen::second, "second", 1001, 1e-2 },
        { gpt2_fx_gen::first, "first", 1, 1e-1 },
    };
    for (const gen_case & c : cases) {
        SCOPED_TRACE(c.name);
        gpt2_ref_model ref = gpt2_ref_model::random(shape, 3, true);
        // Set before the file is written, so that the file and ref.logits below agree on whether
        // there is a separate output head. The first generation goes without one.
        ref.has_lm_head    = c.g != gpt2_fx_gen::first;
        gpt2_fx_file_options o;
        o.ftype_word = c.ftype_word;
        const std::string path = gpt2_fx_write(gpt2_fx_file(ref, c.g, o));
        gpt_vocab          vocab;
        std::vector<float> logits;
        size_t             mem_per_token = 0;
        ModelLoadOutcome   outcome       = MODEL_LOAD_FAILED;
        bool               evaluated     = false;
        // Each generation has its own model type, so the model lives inside its case, while
        // outcome, logits and vocab are declared outside to be checked once it is gone.
        switch (c.g) {
            case gpt2_fx_gen::current: {
                gpt2_model model;
                model.hparams.n_ctx = shape.n_ctx;
                quietly([&] { outcome = gpt2_model_load(path, model, vocab, FF_GPT2_4, 0); });
                // The && skips evaluation after a failed load, leaving evaluated false.
                evaluated = outcome == MODEL_LOAD_OK && gpt2_eval(model, 2, 0, tokens, logits, mem_per_token, true);
                // Freed before the assertions, which may leave the test early. Each case must use
                // the free function of the library generation that made the context.
                ggml_free(model.ctx);
                break;
            }
            case gpt2_fx_gen::second: {
                gpt2_v2_model model;
                quietly([&] { outcome = gpt2_v2_model_load(path, model, vocab, FF_GPT2_2, 0); });
                evaluated = outcome == MODEL_LOAD_OK && gpt2_v2_eval(model, 2, 0, tokens, logits, mem_per_token, FF_GPT2_2);
                ggml_v2_free(model.ctx);
                break;
            }
            case gpt2_fx_gen::first: {
                gpt2_v1_model model;
                model.hparams.n_ctx = shape.n_ctx;
                quietly([&] { outcome = legacy_gpt2_model_load(path, model, vocab, FF_GPT2_1); });
                evaluated = outcome == MODEL_LOAD_OK && legacy_gpt2_eval(model, 2, 0, tokens, logits, mem_per_token, FF_GPT2_1);
                ggml_v1_free(model.ctx);
                break;
            }
        }
        // Checked before evaluated, so a failed load is reported as such and not as a failed
        // evaluation.
        ASSERT_EQ(outcome, MODEL_LOAD_OK);
        ASSERT_TRUE(evaluated);
        expect_logits(logits, ref.logits(tokens), c.tolerance, 0.0);
        // Shows that the vocabulary was read from the file too. A missing token makes at() throw,
        // which fails the test.
        EXPECT_EQ(vocab.token_to_id.at("t7"), 7);
    }
}

TEST(GptHost, NeoxBothGenerationsLoadAndEvaluate) {
    const std::vector<int32_t> prompt = { 1, 7, 3, 12, 5 };
    // Both formats get a file made from the same configuration, and the format picks the loader,
    // model type and evaluator: FF_NEOX_6 runs on the current library, FF_NEOX_4 on the second
    // generation.
    for (const FileFormat format : { FF_NEOX_4, FF_NEOX_6 }) {
        SCOPED_TRACE((int) format);
        neox_test_config cfg;
        cfg.ftype       = 1;
        cfg.matrix_code = 1;
        const neox_test_model m    = neox_make_model(cfg);
        const std::string     path = qv_temp_path("neox.bin");
        ASSERT_TRUE(qv_write_gpt_file(path, m.file));
        gpt_vocab          vocab;
        std::vector<float> logits;
        size_t             mem_per_token = 0;
        ModelLoadOutcome   outcome       = MODEL_LOAD_FAILED;
        bool               evaluated     = false;
        if (format == FF_NEOX_6) {
            gpt_neox_model model;
            // Given to the model before loading, as in the other tests that set a context length.
            // The second-generation branch leaves it at its default.
            model.hparams.n_ctx = cfg.n_ctx;
            quietly([&] { outcome = gpt_neox_model_load(path, model, vocab, format, 0); });
            evaluated = outcome == MODEL_LOAD_OK && gpt_neox_eval(model, 2, 0, prompt, logits, mem_per_token, false);
            ggml_free(model.ctx);
        } else {
            gpt_neox_v2_model model;
            quietly([&] { outcome = gpt_neox_v2_model_load(path, model, vocab, format); });
            evaluated = outcome == MODEL_LOAD_OK && gpt_neox_v2_eval(model, 2, 0, prompt, logits, mem_per_token);
            ggml_v2_free(model.ctx);
        }
        ASSERT_EQ(outcome, MODEL_LOAD_OK);
        ASSERT_TRUE(evaluated);
        // m carries both the file that was loaded and the weights for the reference, so the two
        // sides can't drift apart when cfg changes.
        expect_logits(logits, neox_reference_logits(m, prompt, 1), 5e-3, 0.0);
    }
}

TEST(GptHost, MptLoadsAndEvaluates) {
    const mpt_test::mpt_test_weights w = mpt_test::random_weights(mpt_test::mpt_test_shape(), 5);
    const std::string path = qv_temp_path("mpt.bin");
    ASSERT_TRUE(qv_write_gpt_file(path, mpt_test::file_of(w)));
    mpt_model model;
    gpt_vocab vocab;
    // Set ahead of the load, and large enough for the four tokens evaluated from position 0.
    model.hparams.n_ctx = 16;
    // This loader reports plain success or failure, where the others return a ModelLoadOutcome.
    bool loaded = false;
    quietly([&] { loaded = mpt_model_load(path, model, vocab, 0); });
    ASSERT_TRUE(loaded);
    const std::vector<int32_t> tokens = { 2, 7, 1, 8 };
    std::vector<float> logits;
    size_t mem_per_token = 0;
    ASSERT_TRUE(mpt_eval(model, 2, 0, tokens, logits, false, mem_per_token, true));
    // As with GPT-J, the last entry of the reference is the one compared, under a mixed absolute
    // and relative bound.
    expect_logits(logits, mpt_test::reference(w, tokens).back(), 2e-2, 1e-2);
    ggml_free(model.ctx);
}
