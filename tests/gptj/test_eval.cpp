// GPT-J evaluation of all three generations against a plain double-precision
// forward pass: whole batches, batches split at any point and single tokens
// give the reference logits; bad batches are refused before anything runs;
// the logits carry what the front end's warm-up check looks at.

#include "gptj-fixtures.h"
#include "gptj-runners.h"

#include "ggml_v1-impl.h"
#include "ggml_v2-quants.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

namespace {

struct eval_case {
    gptj_generation gen;
    bool            f16; // F16 weight matrices instead of F32
};

void PrintTo(const eval_case & c, std::ostream * os) {
    *os << c.gen.name << (c.f16 ? " F16" : " F32");
}

std::string case_name(const testing::TestParamInfo<eval_case> & info) {
    return std::string(info.param.gen.name) + (info.param.f16 ? "F16" : "F32");
}

std::vector<eval_case> all_cases() {
    std::vector<eval_case> cases;
    for (const gptj_generation & g : gptj_generations()) {
        cases.push_back({ g, false });
        cases.push_back({ g, true });
    }
    return cases;
}

class GptjEval : public testing::TestWithParam<eval_case> {
protected:
    gptj_test_weights           weights;
    std::unique_ptr<gptj_runner> runner;

    void load(const gptj_test_shape & shape = gptj_test_shape()) {
        const eval_case & c = GetParam();
        weights = gptj_test_random(shape, 7, c.f16);
        const int32_t code = c.f16 ? 1 : 0;
        runner = gptj_make_runner(c.gen);
        testing::internal::CaptureStdout();
        const ModelLoadOutcome r = runner->load(gptj_test_write(gptj_test_file(weights, code, code, c.gen.transposed)),
                                                shape.n_ctx);
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(r, MODEL_LOAD_OK);
    }

    void expect_logits(const std::vector<float> & got, const std::vector<double> & want, const std::string & what) {
        ASSERT_EQ(got.size(), want.size()) << what;
        for (size_t i = 0; i < want.size(); ++i) {
            // F16 key and value memory and the libraries' table-driven GELU
            // and exponential keep about three decimal digits
            EXPECT_NEAR(got[i], want[i], 2e-2 + 1e-2 * std::fabs(want[i])) << what << ", logit " << i;
        }
    }
};

TEST_P(GptjEval, BatchesSplitBatchesAndSingleTokensMatchTheReference) {
    load();
    const std::vector<int32_t> tokens = { 3, 1, 4, 1, 5, 9, 2, 6 };
    const gptj_generation & gen = GetParam().gen;
    const std::vector<std::vector<double>> ref = gptj_test_reference(weights, tokens, gen.base, gen.scale);

    size_t mem_per_token = 0;
    std::vector<float> logits;
    ASSERT_TRUE(runner->eval(0, tokens, logits, mem_per_token));
    expect_logits(logits, ref.back(), "whole batch");
    EXPECT_GT(mem_per_token, 0u);
    const size_t measured = mem_per_token;

    // 3 + 4 + 1: the later calls attend to what the earlier ones stored
    const int splits[] = { 0, 3, 7, 8 };
    for (int s = 0; s + 1 < 4; ++s) {
        const std::vector<int32_t> part(tokens.begin() + splits[s], tokens.begin() + splits[s + 1]);
        ASSERT_TRUE(runner->eval(splits[s], part, logits, mem_per_token));
        expect_logits(logits, ref[splits[s + 1] - 1], "split batch ending at " + std::to_string(splits[s + 1]));
    }
    for (size_t p = 0; p < tokens.size(); ++p) {
        ASSERT_TRUE(runner->eval((int) p, { tokens[p] }, logits, mem_per_token));
        expect_logits(logits, ref[p], "single token at " + std::to_string(p));
    }
    EXPECT_EQ(mem_per_token, measured) << "measured once, by the first call";
}

// Four times as many threads as the machine has processors: the executors'
// waits give the processor away, so eight tokens take at most a few times
// what they take with one thread per processor, not the minutes of threads
// spinning on one another's processors. Each thread computes whole rows, so
// the logits keep their bits, except in the first generation, whose products
// of transposed operands add up one area per thread (in half precision with
// F16 weights).
TEST_P(GptjEval, ManyMoreThreadsThanProcessorsKeepTheLogitsAndTakeSeconds) {
    load();
    const std::vector<int32_t> tokens = { 3, 1, 4, 1, 5, 9, 2, 6 };
    double seconds = 0.0;
    auto run = [&](int n_threads) {
        runner->n_threads = n_threads;
        std::vector<float> all, logits;
        size_t mem_per_token = 0;
        const auto t0 = std::chrono::steady_clock::now();
        for (size_t p = 0; p < tokens.size(); ++p) {
            EXPECT_TRUE(runner->eval((int) p, { tokens[p] }, logits, mem_per_token));
            all.insert(all.end(), logits.begin(), logits.end());
        }
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        return all;
    };
    const std::vector<float> one = run(1);
    const int n_cpu = (int) std::max(1u, std::thread::hardware_concurrency());
    run(n_cpu);
    const double t_cpu = seconds;
    const std::vector<float> got = run(4 * n_cpu);
    ASSERT_EQ(got.size(), one.size());
    if (GetParam().gen.kind == 1) {
        expect_logits(got, std::vector<double>(one.begin(), one.end()), "one thread against many");
    } else {
        EXPECT_EQ(memcmp(got.data(), one.data(), one.size() * sizeof(float)), 0);
    }
    EXPECT_LT(seconds, 5.0 * t_cpu + 10.0) << 4 * n_cpu << " threads against " << t_cpu << " s at " << n_cpu;
}

TEST_P(GptjEval, BatchesOutsideTheMemoryOrTheVocabularyAreRefusedBeforeAnythingRuns) {
    load();
    const int n_ctx   = runner->hparams().n_ctx;
    const int n_vocab = runner->hparams().n_vocab;
    struct refusal {
        int                  n_past;
        std::vector<int32_t> tokens;
        const char *         what;
    };
    const refusal cases[] = {
        { n_ctx - 1, { 1, 2 }, "past the memory" },
        { n_ctx, { 1 }, "starting at the end of the memory" },
        { -1, { 1 }, "negative n_past" },
        { 0, { 1, n_vocab }, "token past the vocabulary" },
        { 0, { -3 }, "negative token" },
        { 0, {}, "no tokens" },
    };
    for (const refusal & c : cases) {
        std::vector<float> logits = { 42.0f };
        size_t mem = 0;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(runner->eval(c.n_past, c.tokens, logits, mem)) << c.what;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("_eval: "), std::string::npos) << c.what << ": " << err;
        EXPECT_EQ(logits, std::vector<float>{ 42.0f }) << c.what;
        EXPECT_EQ(mem, 0u) << c.what;
    }
    // the last position of the memory is still usable
    std::vector<float> logits;
    size_t mem = 0;
    EXPECT_TRUE(runner->eval(n_ctx - 1, { 1 }, logits, mem));
}

// What the front end's warm-up looks at: the runs on 0..3 and 4..7 differ in
// their first five logits for a sound model, a NaN weight shows as a NaN
// first logit, and a model that cannot tell tokens apart gives equal runs.
TEST_P(GptjEval, WarmUpRunsShowSoundNanAndBlindModels) {
    load();
    auto run = [&](const std::vector<int32_t> & tokens) {
        std::vector<float> logits;
        size_t mem = 0;
        EXPECT_TRUE(runner->eval(0, tokens, logits, mem));
        return logits;
    };
    std::vector<float> a = run({ 0, 1, 2, 3 }), b = run({ 4, 5, 6, 7 });
    ASSERT_EQ(a.size(), (size_t) weights.shape.n_vocab);
    ASSERT_EQ(b.size(), a.size());
    EXPECT_FALSE(std::isnan(b[0]));
    EXPECT_NE(std::vector<float>(a.begin(), a.begin() + 5), std::vector<float>(b.begin(), b.begin() + 5));

    const eval_case & c = GetParam();
    const int32_t code = c.f16 ? 1 : 0;
    {
        gptj_test_weights nan_weights = weights;
        nan_weights.lm_head_b[0] = NAN;
        runner = gptj_make_runner(c.gen);
        testing::internal::CaptureStdout();
        ASSERT_EQ(runner->load(gptj_test_write(gptj_test_file(nan_weights, code, code, c.gen.transposed)), 16),
                  MODEL_LOAD_OK);
        testing::internal::GetCapturedStdout();
        EXPECT_TRUE(std::isnan(run({ 4, 5, 6, 7 })[0]));
    }
    {
        gptj_test_weights blind = weights;
        const size_t E = blind.shape.n_embd;
        for (size_t i = E; i < blind.wte.size(); ++i) {
            blind.wte[i] = blind.wte[i % E];
        }
        runner = gptj_make_runner(c.gen);
        testing::internal::CaptureStdout();
        ASSERT_EQ(runner->load(gptj_test_write(gptj_test_file(blind, code, code, c.gen.transposed)), 16),
                  MODEL_LOAD_OK);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(run({ 0, 1, 2, 3 }), run({ 4, 5, 6, 7 }));
    }
}

INSTANTIATE_TEST_SUITE_P(Generations, GptjEval, testing::ValuesIn(all_cases()), case_name);

const gptj_generation & gen_of(const char * name) {
    for (const gptj_generation & g : gptj_generations()) {
        if (std::string(g.name) == name) {
            return g;
        }
    }
    abort();
}

// Block-quantized weights of all generations (the second in both block
// layouts, the first in both orientations): the logits follow the reference
// on the values the blocks hold. The products quantize their activations as
// well, to 8 bits, and in the first generation's row products to 4 bits.
TEST(GptjEvalQuantized, BlockWeightsMatchTheReferenceOfTheirStoredValues) {
    struct row {
        const char * what;
        const char * gen;
        int          unshuffled; // second generation's block layout
        int32_t      code;       // record type code
        int32_t      ftype;
        int          v2_type;    // -1: a type of the current library
        int          v1_type;    // -1: not the first generation
        double       tolerance;  // of |logit - reference| / (1 + |reference|): the largest, or
                                 // with 4-bit activations the mean
    };
    const row rows[] = {
        { "first, Q4_0, as stored", "FirstAsStored", 0, 2, 2, -1, GGML_V1_TYPE_Q4_0, 0.2 },
        { "first, Q4_1, transposed", "FirstTransposed", 0, 3, 3, -1, GGML_V1_TYPE_Q4_1, 0.2 },
        { "second, q4_0, old layout", "Second", 0, 2, 2, GGML_V2_TYPE_Q4_0, -1, 0.05 },
        { "second, q4_0, unshuffled", "Second", 1, 2, 2, GGML_V2_TYPE_Q4_0, -1, 0.05 },
        { "second, q8_0, unshuffled", "Second", 1, 8, 7, GGML_V2_TYPE_Q8_0, -1, 0.05 },
        { "current, Q4_0", "Current", 0, GGML_TYPE_Q4_0, 2, -1, -1, 0.05 },
        { "current, Q8_0", "Current", 0, GGML_TYPE_Q8_0, 7, -1, -1, 0.05 },
    };
    // the conversion tables of both libraries are filled by their first context
    ggml_init_params p = { 1024, nullptr, false };
    ggml_free(ggml_init(p));
    ggml_v2_init_params p2 = { 1024, nullptr, false };
    ggml_v2_free(ggml_v2_init(p2));
    ggml_v1_init_params p1 = { 1024, nullptr };
    ggml_v1_free(ggml_v1_init(p1));

    for (const row & r : rows) {
        SetQuantsUnshuffled(r.unshuffled);
        gptj_test_encoder encode;
        gptj_test_decoder decode;
        if (r.v1_type >= 0) {
            // rows are quantized one by one, each in the library's row layout
            const bool q4_0 = r.v1_type == GGML_V1_TYPE_Q4_0;
            const size_t block = ggml_v1_type_size((enum ggml_v1_type) r.v1_type);
            encode = [q4_0, block](const std::vector<float> & v, int64_t ne0) {
                const size_t row = ne0 / 32 * block;
                std::vector<uint8_t> out(v.size() / ne0 * row);
                for (size_t i = 0; i < v.size() / ne0; ++i) {
                    (q4_0 ? ggml_v1_quantize_row_q4_0 : ggml_v1_quantize_row_q4_1)(v.data() + i * ne0,
                                                                                   out.data() + i * row, (int) ne0);
                }
                return out;
            };
            decode = [q4_0, block](const std::vector<uint8_t> & b, size_t n, int64_t ne0) {
                const size_t row = ne0 / 32 * block;
                std::vector<float> out(n);
                for (size_t i = 0; i < n / ne0; ++i) {
                    (q4_0 ? ggml_v1_dequantize_row_q4_0 : ggml_v1_dequantize_row_q4_1)(b.data() + i * row,
                                                                                       out.data() + i * ne0, (int) ne0);
                }
                return out;
            };
        } else if (r.v2_type >= 0) {
            const ggml_v2_quantize_fns_t fns = ggml_v2_select_quantize_fns((enum ggml_v2_type) r.v2_type);
            const size_t block = ggml_v2_type_size((enum ggml_v2_type) r.v2_type);
            encode = [fns, block](const std::vector<float> & v, int64_t) {
                std::vector<uint8_t> out(v.size() / 32 * block);
                fns.quantize_row_q_reference(v.data(), out.data(), (int) v.size());
                return out;
            };
            decode = [fns](const std::vector<uint8_t> & b, size_t n, int64_t) {
                std::vector<float> out(n);
                fns.dequantize_row_q(b.data(), out.data(), (int) n);
                return out;
            };
        } else {
            const enum ggml_type type = (enum ggml_type) r.code;
            encode = [type](const std::vector<float> & v, int64_t ne0) { return qv_gpt_encode(type, v, ne0); };
            decode = [type](const std::vector<uint8_t> & b, size_t n, int64_t) {
                std::vector<float> out(n);
                ggml_internal_get_type_traits(type).to_float(b.data(), out.data(), (int) n);
                return out;
            };
        }
        const gptj_test_weights w = gptj_test_random(gptj_test_shape(), 21, false);
        const gptj_test_weights held = gptj_test_as_stored(w, encode, decode, gen_of(r.gen).transposed);

        std::unique_ptr<gptj_runner> runner = gptj_make_runner(gen_of(r.gen));
        testing::internal::CaptureStdout();
        const ModelLoadOutcome outcome = runner->load(
            gptj_test_write(gptj_test_file(w, r.code, r.ftype, gen_of(r.gen).transposed, encode)), 16);
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(outcome, MODEL_LOAD_OK) << r.what;

        const std::vector<int32_t> tokens = { 5, 3, 5, 8, 9 };
        const std::vector<std::vector<double>> ref = gptj_test_reference(held, tokens);
        std::vector<float> logits;
        size_t mem = 0;
        ASSERT_TRUE(runner->eval(0, { tokens.begin(), tokens.begin() + 2 }, logits, mem)) << r.what;
        ASSERT_TRUE(runner->eval(2, { tokens.begin() + 2, tokens.end() }, logits, mem)) << r.what;
        ASSERT_EQ(logits.size(), ref.back().size());
        std::vector<float> whole;
        ASSERT_TRUE(runner->eval(0, tokens, whole, mem)) << r.what;
        double sum_err = 0, max_err = 0;
        for (size_t i = 0; i < logits.size(); ++i) {
            EXPECT_NEAR(logits[i], whole[i], 1e-3) << r.what << ": split and whole batch, logit " << i;
            const double err = std::fabs(logits[i] - ref.back()[i]) / (1 + std::fabs(ref.back()[i]));
            sum_err += err;
            max_err = std::max(max_err, err);
        }
        if (r.v1_type >= 0) {
            // 4-bit activations: the logits follow the reference on average
            EXPECT_LT(sum_err / logits.size(), r.tolerance) << r.what;
        } else {
            EXPECT_LT(max_err, r.tolerance) << r.what;
        }
    }
}

} // namespace
