// GPT-J loading in all three generations: the context-length rule of each,
// the orientation retry, the weight words, and the files refused before
// anything is sized or because they lack a tensor.

#include "gptj-fixtures.h"
#include "gptj-runners.h"

#include "ggml-cuda.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

struct load_result {
    ModelLoadOutcome outcome;
    std::string      out, err;
};

load_result load_captured(gptj_runner & r, const qv_gpt_file & f, int32_t caller_n_ctx = 16) {
    const std::string path = gptj_test_write(f);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    load_result res;
    res.outcome = r.load(path, caller_n_ctx);
    res.out     = testing::internal::GetCapturedStdout();
    res.err     = testing::internal::GetCapturedStderr();
    return res;
}

const gptj_generation & generation(const char * name) {
    for (const gptj_generation & g : gptj_generations()) {
        if (std::string(g.name) == name) {
            return g;
        }
    }
    abort();
}

TEST(GptjLoad, ContextLengthIsTheLargerOneOnlyInTheCurrentGeneration) {
    const gptj_test_weights w = gptj_test_random(gptj_test_shape(), 3, false);
    struct row {
        const char * gen;
        int32_t      kept;
        const char * line;
    };
    const row rows[] = {
        { "FirstAsStored", 16, "legacy_gptj_model_load: n_ctx   = 16\n" },
        { "Second", 16, "gptj_v2_model_load: n_ctx   = 16\n" },
        { "Current", 32, "gptj_model_load: n_ctx   = 16 (32)\n" },
    };
    for (const row & r : rows) {
        std::unique_ptr<gptj_runner> runner = gptj_make_runner(generation(r.gen));
        const load_result res = load_captured(*runner, gptj_test_file(w, 0, 0, false), 32);
        ASSERT_EQ(res.outcome, MODEL_LOAD_OK) << r.gen << res.err;
        EXPECT_EQ(runner->hparams().n_ctx, r.kept) << r.gen;
        EXPECT_NE(res.out.find(r.line), std::string::npos) << res.out;
        // the memory holds exactly the kept positions
        std::vector<float> logits;
        size_t mem = 0;
        EXPECT_TRUE(runner->eval(r.kept - 1, { 1 }, logits, mem)) << r.gen;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(runner->eval(r.kept, { 1 }, logits, mem)) << r.gen;
        testing::internal::GetCapturedStderr();
    }
}

TEST(GptjLoad, AFileOfTheOtherOrientationAsksForARetryAndFreesItsContext) {
    const gptj_test_weights w = gptj_test_random(gptj_test_shape(), 3, false);
    struct row {
        const char * gen;
        bool         stored_transposed;
    };
    // a file of 101 read as 100, and one of 100 read as 101 or by the later loaders
    const row rows[] = {
        { "FirstTransposed", false }, { "FirstAsStored", true }, { "Second", true }, { "Current", true },
    };
    for (const row & r : rows) {
        std::unique_ptr<gptj_runner> runner = gptj_make_runner(generation(r.gen));
        const load_result res = load_captured(*runner, gptj_test_file(w, 0, 0, r.stored_transposed));
        EXPECT_EQ(res.outcome, MODEL_LOAD_RETRY) << r.gen << res.err;
        EXPECT_NE(res.out.find("\nFound a transposed tensor. This could be an older or newer model. Retrying load..."),
                  std::string::npos)
            << r.gen;
        EXPECT_FALSE(runner->has_ctx()) << r.gen;
    }
}

TEST(GptjLoad, WeightWordsOutsideTheGenerationAreRefused) {
    const gptj_test_weights w = gptj_test_random(gptj_test_shape(), 3, false);
    struct row {
        const char * gen;
        int32_t      ftype;
        const char * message; // nullptr: loads
    };
    const row rows[] = {
        { "FirstAsStored", 4, "legacy_gptj_model_load: invalid model file '%s' (bad f16 value 4)\n" },
        { "FirstAsStored", -1, "legacy_gptj_model_load: invalid model file '%s' (bad f16 value -1)\n" },
        { "Second", 4, "gptj_v2_model_load: invalid model file '%s' (bad ftype value 4)\n" },
        { "Second", 1010, "gptj_v2_model_load: invalid model file '%s' (bad ftype value 10)\n" },
        { "Current", 4, "gptj_model_load: invalid model file '%s' (bad ftype value 4)\n" },
        { "Current", 2000, nullptr }, // quantization version 2, F32
    };
    for (const row & r : rows) {
        std::unique_ptr<gptj_runner> runner = gptj_make_runner(generation(r.gen));
        qv_gpt_file f = gptj_test_file(w, 0, r.ftype, false);
        const std::string path = gptj_test_write(f);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const ModelLoadOutcome outcome = runner->load(path, 16);
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        if (r.message == nullptr) {
            EXPECT_EQ(outcome, MODEL_LOAD_OK) << err;
            EXPECT_NE(out.find("gptj_model_load: qntvr   = 2\n"), std::string::npos) << out;
            EXPECT_EQ(runner->hparams().ftype, 0);
            continue;
        }
        char want[512];
        snprintf(want, sizeof(want), r.message, path.c_str());
        EXPECT_EQ(outcome, MODEL_LOAD_FAILED) << r.gen << " " << r.ftype;
        EXPECT_EQ(err, want);
    }
}

// The named square matrix of the test shape as a Q4_0 record (code 2 in every
// generation) holding the bytes of its blocks.
std::function<void(qv_gpt_file &)> store_quantized(const char * name) {
    return [name](qv_gpt_file & f) { qv_gpt_retype_record(f, name, 2, 64 * 64 / 32 * 18); };
}

TEST(GptjLoad, BrokenGeometriesMissingTensorsAndOversizedClaimsAreRefused) {
    const gptj_test_weights w = gptj_test_random(gptj_test_shape(), 3, false);
    struct row {
        const char *                     what;
        const char *                     gen;
        std::function<void(qv_gpt_file &)> damage;
        const char *                     needle;
    };
    const row rows[] = {
        { "no heads", "Current", [](qv_gpt_file & f) { f.hparams[3] = 0; }, "bad hyper-parameters" },
        { "no layers", "FirstAsStored", [](qv_gpt_file & f) { f.hparams[4] = 0; }, "(bad hyper-parameters: n_layer 0)" },
        { "heads do not divide the width", "Second", [](qv_gpt_file & f) { f.hparams[3] = 3; },
          "bad hyper-parameters" },
        { "odd rotary width", "Current", [](qv_gpt_file & f) { f.hparams[5] = 15; }, "bad hyper-parameters" },
        { "rotary width above the head", "FirstAsStored", [](qv_gpt_file & f) { f.hparams[5] = 34; },
          "bad hyper-parameters" },
        { "negative rotary width", "Second", [](qv_gpt_file & f) { f.hparams[5] = -2; }, "bad hyper-parameters" },
        // heads of 16 would reach the first generation's transposed half product
        { "heads of 16 in the first generation", "FirstAsStored", [](qv_gpt_file & f) { f.hparams[3] = 4; },
          "head width 16 is not a multiple of 32" },
        { "rows that are not whole blocks", "Current",
          [](qv_gpt_file & f) {
              f.hparams[2] = 48;
              f.hparams[3] = 2;
              f.hparams[6] = 2; // Q4_0 blocks of 32
          },
          "not whole blocks" },
        { "many more layers than the file holds", "Second", [](qv_gpt_file & f) { f.hparams[4] = 1 << 20; },
          "tensor data larger than the file" },
        // a record smaller than the weight type is refused by its own byte-size check
        { "a matrix stored quantized", "Current", store_quantized("transformer.h.1.attn.out_proj.weight"),
          "gptj_model_load: tensor 'transformer.h.1.attn.out_proj.weight' has wrong size in model file: got 73728, "
          "expected 16384\n" },
        { "a matrix stored quantized in the first generation", "FirstAsStored",
          store_quantized("transformer.h.0.attn.out_proj.weight"),
          "legacy_gptj_model_load: tensor 'transformer.h.0.attn.out_proj.weight' has wrong size in model file: got " },
        // key and value memory no machine gives is refused, not taken for granted
        { "a context no pool can hold", "Second", [](qv_gpt_file & f) { f.hparams[1] = 1 << 30; },
          "gptj_v2_model_load: ggml_v2_init() failed: cannot allocate " },
        { "a huge vocabulary", "FirstAsStored",
          [](qv_gpt_file & f) {
              f.hparams[0] = 1 << 30;
              f.vocab_count = 1u << 30;
          },
          "legacy_gptj_model_load: " },
        { "a missing tensor", "Current",
          [](qv_gpt_file & f) { f.records.erase(f.records.begin() + qv_gpt_find(f, "transformer.h.1.ln_1.bias")); },
          "transformer.h.1.ln_1.bias" },
    };
    for (const row & r : rows) {
        std::unique_ptr<gptj_runner> runner = gptj_make_runner(generation(r.gen));
        qv_gpt_file f = gptj_test_file(w, 0, 0, false);
        r.damage(f);
        const load_result res = load_captured(*runner, f);
        EXPECT_EQ(res.outcome, MODEL_LOAD_FAILED) << r.what;
        EXPECT_NE(res.err.find(r.needle), std::string::npos) << r.what << ": " << res.err;
        // a refusal on standard error never follows an unfinished progress line
        EXPECT_TRUE(res.out.empty() || res.out.back() == '\n') << r.what << ": " << res.out;
    }
}

TEST(GptjLoad, GpuLayersWithTheBackendOffAreSkippedWithOneNotice) {
    if (ggml_cublas_loaded()) {
        GTEST_SKIP() << "a CUDA device is present";
    }
    const gptj_test_weights w = gptj_test_random(gptj_test_shape(), 3, false);
    for (int gpu_layers : { 0, 5 }) {
        gptj_runner_current runner(false, 10000.0f, 1.0f);
        runner.gpu_layers = gpu_layers;
        const load_result res = load_captured(runner, gptj_test_file(w, 0, 0, false));
        ASSERT_EQ(res.outcome, MODEL_LOAD_OK) << res.err;
        if (gpu_layers == 0) {
            EXPECT_EQ(res.err, "");
        } else {
            EXPECT_EQ(res.err, "gptj_model_load: the CUDA backend is off: no layers offloaded\n");
        }
        std::vector<float> logits;
        size_t mem = 0;
        EXPECT_TRUE(runner.eval(0, { 1, 2 }, logits, mem));
    }
}

} // namespace
