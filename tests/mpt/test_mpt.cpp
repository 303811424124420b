// The MPT runtime on tiny random models: the loader's hyper-parameter block
// (two floats read in place, n_ctx the smaller of the request and
// max_seq_len), refused files, and the evaluator against a plain
// double-precision forward pass with ALiBi biases, the clamped fused product
// and every token's logits.

#include "mpt.h"

#include "mpt-fixtures.h"
#include "gpt-writer.h"
#include "temp-files.h"

#include "ggml-cuda.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

using namespace mpt_test;

namespace {

// The outcome of one load with the text it printed. ok starts false and stays so if load_into
// stops before reaching the loader.
struct loaded {
    mpt_model   model;
    gpt_vocab   vocab;
    bool        ok = false;
    std::string out, err, path;
};

// The requested context length is passed through the record's hparams, so it has to be set before
// the load. A failed ASSERT leaves only this helper, which is why callers check l.ok themselves.
void load_into(loaded & l, const qv_gpt_file & f, int32_t requested_n_ctx = 32, int gpu_layers = 0) {
    l.path = qv_temp_path("mpt.bin");
    ASSERT_TRUE(qv_write_gpt_file(l.path, f));
    l.model.hparams.n_ctx = requested_n_ctx;
    // GoogleTest allows one active capture per stream, so both are opened just before the load and
    // closed just after it. A test can then start its own capture.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    l.ok  = mpt_model_load(l.path, l.model, l.vocab, gpu_layers);
    l.out = testing::internal::GetCapturedStdout();
    l.err = testing::internal::GetCapturedStderr();
}

// The allowance grows with the logit: an expected 3.0 may be off by 0.02 + 0.03 = 0.05. got must
// point to at least want.size() floats, as a bare pointer carries no length to check.
void expect_logits(const float * got, const std::vector<double> & want, const std::string & what) {
    for (size_t i = 0; i < want.size(); ++i) {
        // F16 key and value memory: about three decimal digits
        EXPECT_NEAR(got[i], want[i], 2e-2 + 1e-2 * std::fabs(want[i])) << what << ", logit " << i;
    }
}

TEST(MptLoad, FloatWordsAreReadInPlaceAndTheContextIsTheSmallerLength) {
    mpt_test_shape s;
    s.max_seq_len = 16;
    s.clip_qkv    = 8.0f;
    const mpt_test_weights w = random_weights(s, 5);
    // One request lies above the file's 16 positions and one below, so each side of the minimum is
    // taken: 32 yields 16 and 8 yields 8.
    for (int32_t requested : { 32, 8 }) {
        loaded l;
        // The header word 1000 combines a quantization version and a weight code as version * 1000
        // + code. The expectations below are its two halves, version 1 and code 0.
        load_into(l, file_of(w, 1000), requested);
        ASSERT_TRUE(l.ok) << l.err;
        const int32_t want = requested < 16 ? requested : 16;
        EXPECT_EQ(l.model.hparams.n_ctx, want);
        EXPECT_EQ(l.model.hparams.alibi_bias_max, 8.0f);
        EXPECT_EQ(l.model.hparams.clip_qkv, 8.0f);
        EXPECT_EQ(l.model.hparams.ftype, 0);
        EXPECT_NE(l.out.find("mpt_model_load: n_ctx          = " + std::to_string(want) + "\n"), std::string::npos);
        EXPECT_NE(l.out.find("mpt_model_load: clip_qkv       = 8.000000\n"), std::string::npos);
        EXPECT_NE(l.out.find("mpt_model_load: qntvr          = 1\n"), std::string::npos);
        // The memory has one slot per position and layer: 16 * 2 = 32 for the first request and 8
        // * 2 = 16 for the second.
        EXPECT_NE(l.out.find("n_mem = " + std::to_string(want * s.n_layers) + "\n"), std::string::npos) << l.out;
        EXPECT_EQ(l.vocab.id_to_token.at(15), "m15");
        // the memory holds exactly n_ctx positions
        std::vector<float> logits;
        size_t mem = 0;
        // Positions count from zero, so a single token at want - 1 takes the last slot and the
        // same token at want is one too far.
        EXPECT_TRUE(mpt_eval(l.model, 2, want - 1, { 1 }, logits, false, mem, false));
        testing::internal::CaptureStderr();
        EXPECT_FALSE(mpt_eval(l.model, 2, want, { 1 }, logits, false, mem, false));
        // rfind with start 0 can match only at the beginning, which makes this a test for the
        // prefix.
        EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("mpt_eval: ", 0), 0u);
    }
}

TEST(MptLoad, BrokenFilesAreRefusedAndASizeMismatchKeepsTheContext) {
    const mpt_test_weights w = random_weights(mpt_test_shape(), 5);
    // damage edits the file description before it is written, and needle must occur in the error
    // text. ctx_kept tells whether the record still has a context after the failed load: the rows
    // that spoil the header expect none, those that spoil a tensor record expect one.
    struct row {
        const char *                       what;
        std::function<void(qv_gpt_file &)> damage;
        const char *                       needle;
        bool                               ctx_kept;
    };
    const row rows[] = {
        { "unknown weight code", [](qv_gpt_file & f) { f.hparams[7] = 4; }, "(bad ftype value 4)", false },
        { "no heads", [](qv_gpt_file & f) { f.hparams[2] = 0; }, "bad hyper-parameters", false },
        { "heads do not divide the width", [](qv_gpt_file & f) { f.hparams[2] = 5; }, "bad hyper-parameters",
          false },
        { "many more layers than the file holds", [](qv_gpt_file & f) { f.hparams[3] = 1 << 24; },
          "tensor data larger than the file", false },
        { "alibi_bias_max not a number", [](qv_gpt_file & f) { f.hparams[5] = qv_gpt_float_word(NAN); },
          "(bad hyper-parameters: alibi_bias_max nan)", false },
        { "clip_qkv infinite", [](qv_gpt_file & f) { f.hparams[6] = qv_gpt_float_word(-INFINITY); },
          "(bad hyper-parameters: clip_qkv -inf)", false },
        { "k-quant rows shorter than a block", [](qv_gpt_file & f) { f.hparams[7] = 12; },
          "(weight rows are not whole blocks of the weight type)", false },
        { "a missing tensor",
          [](qv_gpt_file & f) { f.records.erase(f.records.begin() + qv_gpt_find(f, "transformer.norm_f.weight")); },
          "transformer.norm_f.weight", true },
        { "data of another type",
          [](qv_gpt_file & f) {
              // Only the declared type changes, not the stored bytes. As F16 the 96 values would
              // take 192 bytes, while the F32 tensor of the model needs 384.
              qv_gpt_record & r = f.records[qv_gpt_find(f, "transformer.blocks.1.norm_2.weight")];
              r.type = GGML_TYPE_F16;
          },
          "has wrong size in model file: got", true },
        // the file holds only the quantized record's own bytes
        { "a matrix stored quantized",
          [](qv_gpt_file & f) {
              // 96 * 96 values are 288 blocks of 32, and a Q8_0 block takes 34 bytes, so the
              // record holds 9792 bytes where F32 needs 36864.
              qv_gpt_retype_record(f, "transformer.blocks.1.attn.out_proj.weight", GGML_TYPE_Q8_0, 96 * 96 / 32 * 34);
          },
          "tensor 'transformer.blocks.1.attn.out_proj.weight' has wrong size in model file: got", true },
    };
    // Each row starts from an undamaged file and an unused record, so one kind of damage cannot
    // influence the next.
    for (const row & r : rows) {
        qv_gpt_file f = file_of(w);
        r.damage(f);
        loaded l;
        load_into(l, f);
        EXPECT_FALSE(l.ok) << r.what;
        EXPECT_EQ(l.err.rfind("mpt_model_load: ", 0), 0u) << r.what << ": " << l.err;
        EXPECT_NE(l.err.find(r.needle), std::string::npos) << r.what << ": " << l.err;
        EXPECT_EQ(l.model.ctx != nullptr, r.ctx_kept) << r.what;
    }
}

TEST(MptLoad, GpuLayersWithTheBackendOffAreSkippedWithOneNotice) {
    if (ggml_cublas_loaded()) {
        GTEST_SKIP() << "a CUDA device is present";
    }
    const mpt_test_weights w = random_weights(mpt_test_shape(), 5);
    // The two loads differ only in the requested GPU layers. An empty error text from the first
    // shows that the notice in the second comes from that request.
    loaded none, some;
    load_into(none, file_of(w), 32, 0);
    load_into(some, file_of(w), 32, 4);
    ASSERT_TRUE(none.ok && some.ok);
    EXPECT_EQ(none.err, "");
    EXPECT_EQ(some.err, "mpt_model_load: the CUDA backend is off: no layers offloaded\n");
}

struct eval_case {
    const char * name;
    float        clip_qkv;
    bool         use_scratch;
};

// GoogleTest finds this overload through the namespace of eval_case, so the two must stay
// together. Without it a failing case would be printed as raw bytes.
void PrintTo(const eval_case & c, std::ostream * os) {
    *os << c.name;
}

class MptEval : public testing::TestWithParam<eval_case> {};

TEST_P(MptEval, BatchesSplitBatchesAndAllLogitsMatchTheReference) {
    mpt_test_shape s;
    s.clip_qkv = GetParam().clip_qkv;
    const mpt_test_weights w = random_weights(s, 11);
    loaded l;
    load_into(l, file_of(w));
    ASSERT_TRUE(l.ok) << l.err;

    // Ids 2 and 8 occur twice with different histories, so their expected logits depend on the
    // position and not just on the token.
    const std::vector<int32_t> tokens = { 2, 7, 1, 8, 2, 8 };
    const std::vector<std::vector<double>> ref = reference(w, tokens);
    const size_t V = s.n_vocab;
    const bool scratch = GetParam().use_scratch;

    std::vector<float> logits;
    size_t mem = 0;
    // With all logits requested the result is one row of 16 per token, 96 floats here, and row p
    // starts at p * V.
    ASSERT_TRUE(mpt_eval(l.model, 2, 0, tokens, logits, true, mem, scratch));
    ASSERT_EQ(logits.size(), tokens.size() * V);
    for (size_t p = 0; p < tokens.size(); ++p) {
        expect_logits(logits.data() + p * V, ref[p], "all logits, token " + std::to_string(p));
    }
    EXPECT_GT(mem, 0u);

    // Starting again at position 0 overwrites the memory. Only the last token's logits come back,
    // and since no position sees a later one, they must equal row 1 of the six-token reference.
    ASSERT_TRUE(mpt_eval(l.model, 2, 0, { tokens[0], tokens[1] }, logits, false, mem, scratch));
    ASSERT_EQ(logits.size(), V);
    expect_logits(logits.data(), ref[1], "first part");
    // These four tokens start at position 2 and need the keys and values that the previous call
    // left for positions 0 and 1. Their last row can match the reference only if that memory was
    // kept.
    ASSERT_TRUE(mpt_eval(l.model, 2, 2, { tokens.begin() + 2, tokens.end() }, logits, false, mem, scratch));
    expect_logits(logits.data(), ref.back(), "second part");
}

// The lambda turns the case name into the test name suffix, which GoogleTest requires to be unique
// and made of letters, digits or underscores. The two clipped cases differ only in the scratch
// flag.
INSTANTIATE_TEST_SUITE_P(Variants, MptEval,
                         testing::Values(eval_case{ "Plain", 0.0f, false }, eval_case{ "Clipped", 0.5f, false },
                                         eval_case{ "ClippedScratch", 0.5f, true }),
                         [](const testing::TestParamInfo<eval_case> & i) { return std::string(i.param.name); });

TEST(MptEvalRefusals, BatchesOutsideTheVocabularyOrEmptyAreRefused) {
    const mpt_test_weights w = random_weights(mpt_test_shape(), 5);
    loaded l;
    load_into(l, file_of(w));
    ASSERT_TRUE(l.ok);
    // With 16 tokens the highest valid id is 15. The batch { 3, -1 } begins with a valid id, so
    // checking only the first token would not be enough to refuse it.
    const std::vector<std::vector<int32_t>> batches = { {}, { 16 }, { 3, -1 } };
    for (const std::vector<int32_t> & b : batches) {
        // The single 1.0 is a marker: finding it afterwards proves that a refused call neither
        // resized nor wrote the logits.
        std::vector<float> logits = { 1.0f };
        size_t mem = 0;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(mpt_eval(l.model, 2, 0, b, logits, false, mem, true));
        EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("mpt_eval: ", 0), 0u);
        EXPECT_EQ(logits, std::vector<float>{ 1.0f });
    }
    mpt_model empty;
    std::vector<float> logits;
    size_t mem = 0;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(mpt_eval(empty, 2, 0, { 1 }, logits, false, mem, false));
    testing::internal::GetCapturedStderr();
}

} // namespace
