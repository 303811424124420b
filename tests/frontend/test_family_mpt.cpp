// The MPT load path through the exported functions: a tiny random model (its
// format forced, since detection names MPT files by their full widths)
// against the runtime's own greedy run, and a loader failure that is final.

#include "family-fixtures.h"
#include "gpt-writer.h"
#include "temp-files.h"

#include "mpt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The ids of "Hello" and " world" in the vocabulary model_file builds. The greedy test first
// checks that the text tokenizes to exactly these, so that both runs start from the same tokens.
const std::vector<int32_t> prompt = {1, 2};

// d_model 64, 16 positions, 4 heads, 2 layers, 32 tokens ("Hello", " world",
// then "m<i>"), F32.
qv_gpt_file model_file() {
    const int32_t d = 64, n_vocab = 32;
    qv_gpt_file f;
    // The two floats travel as their bit patterns, since the header is a list of 32-bit integers.
    f.hparams = {d, 16, 4, 2, n_vocab, qv_gpt_float_word(8.0f), qv_gpt_float_word(0.0f), 0};
    f.count_word = false;
    for (int i = 0; i < n_vocab; ++i) {
        f.vocab.push_back("m" + std::to_string(i));
    }
    f.vocab[1] = "Hello";
    f.vocab[2] = " world";
    uint32_t seed = 3;
    // Each tensor takes the next seed, so no two share their random values, yet every call of
    // model_file builds the same file. A tensor with one dimension counts as one row. The offset
    // of 1 shifts the norm weights to lie around one instead of zero.
    auto add = [&](const std::string & name, std::vector<int32_t> ne, float scale, float offset) {
        std::vector<float> v = qv_gpt_random((size_t) ne[0] * (ne.size() > 1 ? ne[1] : 1), seed++, scale);
        for (float & x : v) {
            x += offset;
        }
        f.records.push_back(qv_gpt_make_record(name, GGML_TYPE_F32, ne, qv_gpt_f32_bytes(v)));
    };
    add("transformer.wte.weight", {d, n_vocab}, 1.0f, 0.0f);
    add("transformer.norm_f.weight", {d}, 0.2f, 1.0f);
    for (int l = 0; l < 2; ++l) {
        const std::string p = "transformer.blocks." + std::to_string(l);
        add(p + ".norm_1.weight", {d}, 0.2f, 1.0f);
        // Query, key and value share this matrix: 3 * 64 = 192 rows of 64.
        add(p + ".attn.Wqkv.weight", {d, 3 * d}, 0.3f, 0.0f);
        add(p + ".attn.out_proj.weight", {d, d}, 0.15f, 0.0f);
        add(p + ".norm_2.weight", {d}, 0.2f, 1.0f);
        add(p + ".ffn.up_proj.weight", {d, 4 * d}, 0.15f, 0.0f);
        // This must stay the last record added: LoaderFailureIsFinal drops it with pop_back.
        add(p + ".ffn.down_proj.weight", {4 * d, d}, 0.08f, 0.0f);
    }
    return f;
}

std::string write(const qv_gpt_file & f) {
    const std::string path = qv_temp_path("mpt.bin");
    // EXPECT, not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(qv_write_gpt_file(path, f));
    return path;
}

} // namespace

TEST(LoadMpt, GreedyFollowsTheRuntimeWithinTheModelsPositions) {
    const std::string path = write(model_file());
    family_load load(path, 128);
    load.in.forced_file_format = FF_MPT_1;
    ASSERT_TRUE(load.run()) << load.err;
    EXPECT_NE(load.out.find("Identified as MPT model: (ver 500)"), std::string::npos) << load.out;
    EXPECT_EQ(model_n_vocab, 32);
    // the smaller of the file's 16 positions and the 128 asked for
    EXPECT_NE(load.out.find("lowered from 128 to 16"), std::string::npos) << load.out;
    ASSERT_EQ(gpttype_get_token_arr("Hello world"), prompt);

    // The reference is a second load of the same file, separate from the one behind the exported
    // functions.
    mpt_model model;
    model.hparams.n_ctx = 128;
    gpt_vocab vocab;
    ASSERT_TRUE(mpt_model_load(path, model, vocab, 0));
    size_t mem = 0;
    // Two prompt tokens and 10 drawn ones make 12, which stays within the model's 16 positions.
    const std::vector<int32_t> want = family_runtime_greedy(
        [&](int32_t n_past, const std::vector<int32_t> & batch, std::vector<float> & logits) {
            return mpt_eval(model, 2, n_past, batch, logits, false, mem, true);
        },
        prompt, 10, 0);
    const family_result r = family_run(family_greedy("Hello world", 10));
    ASSERT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.ids, want);
}

TEST(LoadMpt, LoaderFailureIsFinal) {
    qv_gpt_file f = model_file();
    f.records.pop_back(); // the last layer's down projection is missing
    const std::string path = write(f);
    family_load load(path);
    load.in.forced_file_format = FF_MPT_1;
    EXPECT_FALSE(load.run());
    EXPECT_NE(load.err.find("gpttype_load_model: failed to load model from '" + path + "'\n"), std::string::npos)
        << load.err;
    // The forced format has no other loader to fall back on here, so no retry may be announced.
    EXPECT_EQ(load.out.find("Retrying"), std::string::npos) << load.out;
}
