// GPT-NeoX loaders and evaluators of both library generations, on tiny
// random models against a plain double-precision forward pass.

#include "ggml-cuda.h"
#include "neox-fixture.h"
#include "neox.h"
#include "temp-files.h"

#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <functional>

namespace {

// EXPECT is used because a function that returns a value cannot contain an ASSERT. After a failed
// write the path is still returned, and the failure is on record.
std::string write_model(const neox_test_model & m, qv_gpt_layout * layout = nullptr) {
    const std::string path = qv_temp_path("neox.bin");
    EXPECT_TRUE(qv_write_gpt_file(path, m.file, layout));
    return path;
}

struct captured {
    std::string out, err;
};

// An ASSERT that fails inside f returns from f only, so both captures are still closed and the
// calling test goes on. Calls must not be nested, as GoogleTest allows one capture per stream.
template <typename F>
captured capture(F f) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    f();
    captured c;
    c.out = testing::internal::GetCapturedStdout();
    c.err = testing::internal::GetCapturedStderr();
    return c;
}

// want must not be empty, since its first element starts the range search. The spread of more than
// 1.0 is large beside the tolerances used here, at most 0.03, so nearly constant logits cannot
// pass as a match.
void expect_logits_near(const std::vector<float> & got, const std::vector<double> & want, double tol) {
    ASSERT_EQ(got.size(), want.size());
    // a model whose logits hardly differ would hide a wrong evaluation
    double lo = want[0], hi = want[0];
    for (double w : want) {
        lo = std::min(lo, w);
        hi = std::max(hi, w);
    }
    EXPECT_GT(hi - lo, 1.0);
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_NEAR(got[i], want[i], tol) << "logit " << i;
    }
}

// Seven ids below 16 that occupy positions 0 to 6, with id 1 at both 1 and 3. The tests that
// continue from position 4 repeat its last three ids.
const std::vector<int32_t> prompt = { 3, 1, 4, 1, 5, 9, 2 };

// The current record as the front end presets it before a load.
gpt_neox_model current_record(int32_t n_ctx) {
    gpt_neox_model m;
    m.hparams.n_ctx = n_ctx;
    return m;
}

} // namespace

// Each FileFormat of both generations loads its file and evaluates a batch
// like the reference, with the parallel-residual rule the format implies.
TEST(NeoxEval, EveryFormatMatchesTheReference) {
    // par_res_in_file reaches the file only if par_res_word is set. par_res_used is what the
    // record must hold after the load and what the reference is computed with. Formats without the
    // word imply it: 1 for the first two, 0 for FF_NEOX_3.
    struct format_case {
        FileFormat format;
        bool       par_res_word;
        int32_t    par_res_in_file;
        int32_t    par_res_used;
        int32_t    ftype;
    };
    const format_case cases[] = {
        { FF_NEOX_1, false, 1, 1, 1 }, { FF_NEOX_2, false, 1, 1, 0 }, { FF_NEOX_3, false, 1, 0, 0 },
        { FF_NEOX_4, true, 1, 1, 1 },  { FF_NEOX_5, true, 0, 0, 0 },  { FF_NEOX_6, true, 1, 1, 1 },
        { FF_NEOX_7, true, 0, 0, 0 },
    };
    for (const format_case & c : cases) {
        SCOPED_TRACE((int) c.format);
        neox_test_config cfg;
        cfg.par_res_word = c.par_res_word;
        cfg.par_res      = c.par_res_in_file;
        cfg.ftype        = c.ftype;
        // One number serves as weight code and as tensor type here because F32 is 0 and F16 is 1
        // in both numberings.
        cfg.matrix_code  = c.ftype;
        cfg.seed         = 100 + (uint32_t) c.format;
        const neox_test_model m    = neox_make_model(cfg);
        const std::string     path = write_model(m);
        const std::vector<double> want = neox_reference_logits(m, prompt, c.par_res_used);
        gpt_vocab vocab;
        std::vector<float> logits;
        size_t mem_per_token = 0;
        // The two generations have separate record types, loaders and evaluators. A context must
        // also be released by the library that created it, hence ggml_free here and ggml_v2_free
        // below.
        if (c.format >= FF_NEOX_6) {
            gpt_neox_model model = current_record(16);
            // The outcome starts as a failure and is set through the reference capture, because
            // capture itself returns only the printed text.
            ModelLoadOutcome r = MODEL_LOAD_FAILED;
            const captured io = capture([&] { r = gpt_neox_model_load(path, model, vocab, c.format, 0); });
            ASSERT_EQ(r, MODEL_LOAD_OK) << io.err;
            EXPECT_EQ(io.err, "");
            EXPECT_EQ(model.hparams.par_res, c.par_res_used);
            ASSERT_TRUE(gpt_neox_eval(model, 2, 0, prompt, logits, mem_per_token, true));
            ggml_free(model.ctx);
        } else {
            gpt_neox_v2_model model;
            ModelLoadOutcome r = MODEL_LOAD_FAILED;
            const captured io = capture([&] { r = gpt_neox_v2_model_load(path, model, vocab, c.format); });
            ASSERT_EQ(r, MODEL_LOAD_OK) << io.err;
            EXPECT_EQ(io.err, "");
            EXPECT_EQ(model.hparams.par_res, c.par_res_used);
            ASSERT_TRUE(gpt_neox_v2_eval(model, 2, 0, prompt, logits, mem_per_token));
            ggml_v2_free(model.ctx);
        }
        expect_logits_near(logits, want, 5e-3);
        EXPECT_GT(mem_per_token, 0u);
        EXPECT_EQ(vocab.token_to_id.at("7"), 7);
    }
}

// A batch leaves the same memory and logits as the same tokens one at a
// time; and the scratch blocks change nothing.
TEST(NeoxEval, BatchEqualsTokenByToken) {
    // The file carries par_res 0 in its own word, so FF_NEOX_7 and FF_NEOX_5 can both read it and
    // a single file serves both generations.
    neox_test_config cfg;
    cfg.par_res = 0;
    const neox_test_model m    = neox_make_model(cfg);
    const std::string     path = write_model(m);
    gpt_vocab vocab;
    {
        gpt_neox_model model = current_record(16);
        capture([&] { ASSERT_EQ(gpt_neox_model_load(path, model, vocab, FF_NEOX_7, 0), MODEL_LOAD_OK); });
        size_t mem = 0;
        std::vector<float> batch, step, plain;
        ASSERT_TRUE(gpt_neox_eval(model, 2, 0, prompt, batch, mem, true));
        // Each call rewrites one position that the batch had filled, beginning at 0. After the
        // loop, step holds the logits of the last token, the same position that batch describes.
        for (size_t i = 0; i < prompt.size(); i++) {
            ASSERT_TRUE(gpt_neox_eval(model, 2, (int) i, { prompt[i] }, step, mem, true));
        }
        ASSERT_TRUE(gpt_neox_eval(model, 2, 0, prompt, plain, mem, false));
        ASSERT_EQ(batch.size(), step.size());
        for (size_t i = 0; i < batch.size(); i++) {
            // Splitting the batch may round differently, so those results are compared with a
            // tolerance. The last argument alone separates batch from plain, and there the floats
            // must be identical.
            EXPECT_NEAR(batch[i], step[i], 1e-4) << i;
            EXPECT_EQ(batch[i], plain[i]) << i;
        }
        // a later batch continues from the memory the earlier calls wrote
        std::vector<float> tail;
        // Positions 0 to 3 come from memory and the batch supplies prompt ids 4 to 6, so the
        // result again belongs to position 6.
        ASSERT_TRUE(gpt_neox_eval(model, 2, 4, { 5, 9, 2 }, tail, mem, true));
        for (size_t i = 0; i < batch.size(); i++) {
            EXPECT_NEAR(tail[i], batch[i], 1e-4) << i;
        }
        ggml_free(model.ctx);
    }
    {
        gpt_neox_v2_model model;
        capture([&] { ASSERT_EQ(gpt_neox_v2_model_load(path, model, vocab, FF_NEOX_5), MODEL_LOAD_OK); });
        size_t mem = 0;
        std::vector<float> batch, step;
        ASSERT_TRUE(gpt_neox_v2_eval(model, 2, 0, prompt, batch, mem));
        for (size_t i = 0; i < prompt.size(); i++) {
            ASSERT_TRUE(gpt_neox_v2_eval(model, 2, (int) i, { prompt[i] }, step, mem));
        }
        for (size_t i = 0; i < batch.size(); i++) {
            EXPECT_NEAR(batch[i], step[i], 1e-4) << i;
        }
        ggml_v2_free(model.ctx);
    }
}

// The layout probe switches par_res on the loaded record between calls.
TEST(NeoxEval, ParallelResidualIsReadAtEveryCall) {
    neox_test_config cfg;
    // Without the word in the file the loader takes the value from the format. The loop then
    // overrides it in the record, so only hparams can tell the evaluator which form to use.
    cfg.par_res_word = false;
    const neox_test_model m = neox_make_model(cfg);
    gpt_vocab vocab;
    gpt_neox_v2_model model;
    capture([&] { ASSERT_EQ(gpt_neox_v2_model_load(write_model(m), model, vocab, FF_NEOX_2), MODEL_LOAD_OK); });
    size_t mem = 0;
    std::vector<float> logits;
    // Going back to 1 after 0 shows that a call leaves nothing behind that would fix the earlier
    // choice. Every run restarts at position 0 and rewrites the memory it reads.
    for (int32_t par_res : { 1, 0, 1 }) {
        model.hparams.par_res = par_res;
        ASSERT_TRUE(gpt_neox_v2_eval(model, 2, 0, prompt, logits, mem));
        expect_logits_near(logits, neox_reference_logits(m, prompt, par_res), 5e-3);
    }
    ggml_v2_free(model.ctx);
}

TEST(NeoxEval, QuantizedWeightsOfTheCurrentLibrary) {
    neox_test_config cfg;
    cfg.ftype       = 7;
    cfg.matrix_code = GGML_TYPE_Q8_0;
    const neox_test_model m = neox_make_model(cfg);
    gpt_vocab vocab;
    gpt_neox_model model = current_record(16);
    capture([&] { ASSERT_EQ(gpt_neox_model_load(write_model(m), model, vocab, FF_NEOX_6, 0), MODEL_LOAD_OK); });
    // The matrix must still be quantized after the load. If it had been expanded to floats, the
    // evaluation below would not exercise the quantized products.
    EXPECT_EQ(model.layers[1].c_mlp_fc_w->type, GGML_TYPE_Q8_0);
    size_t mem = 0;
    std::vector<float> logits;
    ASSERT_TRUE(gpt_neox_eval(model, 2, 0, prompt, logits, mem, true));
    // the activations are quantized for the products as well
    expect_logits_near(logits, neox_reference_logits(m, prompt, 1), 3e-2);
}

TEST(NeoxEval, RopeBaseAndScaleOfTheCurrentRecord) {
    const neox_test_model m = neox_make_model(neox_test_config());
    gpt_vocab vocab;
    gpt_neox_model model = current_record(16);
    // Both values are set before the load and must survive it. They change the angles clearly:
    // pair 1 at position 6 turns by 0.5 * 6 * 500^-0.5, about 0.134, against 0.06 with the
    // defaults.
    model.hparams.rope_freq_base  = 500.0f;
    model.hparams.rope_freq_scale = 0.5f;
    capture([&] { ASSERT_EQ(gpt_neox_model_load(write_model(m), model, vocab, FF_NEOX_6, 0), MODEL_LOAD_OK); });
    size_t mem = 0;
    std::vector<float> logits;
    ASSERT_TRUE(gpt_neox_eval(model, 2, 0, prompt, logits, mem, true));
    expect_logits_near(logits, neox_reference_logits(m, prompt, 1, 500.0, 0.5), 5e-3);
    ggml_free(model.ctx);
}

// Calls past the memory or the vocabulary answer false before anything is
// built and leave the logits alone.
TEST(NeoxEval, RequestsOutsideTheModelAreRefused) {
    const neox_test_model m = neox_make_model(neox_test_config()); // n_ctx 16, 16 tokens
    const std::string path = write_model(m);
    gpt_vocab vocab;
    gpt_neox_v2_model v2;
    // With both records at 16 positions, one table of calls and messages fits both evaluators.
    gpt_neox_model cur = current_record(8); // the file's 16 wins
    capture([&] {
        ASSERT_EQ(gpt_neox_v2_model_load(path, v2, vocab, FF_NEOX_4), MODEL_LOAD_OK);
        ASSERT_EQ(gpt_neox_model_load(path, cur, vocab, FF_NEOX_6, 0), MODEL_LOAD_OK);
    });
    struct bad_call {
        int                  n_past;
        std::vector<int32_t> tokens;
        const char *         message;
    };
    // The first row passes the end by one, since 15 + 2 = 17. The row { 1, 16 } starts with a
    // valid id, so the whole batch has to be checked.
    const bad_call calls[] = {
        { 15, { 1, 2 }, "2 tokens at position 15 do not fit the 16 positions" },
        { 0, {}, "0 tokens at position 0" },
        { -1, { 1 }, "1 tokens at position -1" },
        { 0, { 1, 16 }, "token 16 is outside the vocabulary of 16 tokens" },
        { 0, { -2 }, "token -2 is outside the vocabulary" },
    };
    for (const bad_call & c : calls) {
        SCOPED_TRACE(c.message);
        // The marker 42 and the zero estimate must both survive, which shows that a refused call
        // writes neither of its outputs.
        std::vector<float> logits = { 42.0f };
        size_t mem = 0;
        // Both flags start true, so only a call that really returned false can satisfy the checks
        // below.
        bool ok_v2 = true, ok_cur = true;
        const captured io = capture([&] {
            // The second-generation evaluator has to run first: the checks below expect its
            // message at the very start of the error text and the other one after a line break.
            ok_v2  = gpt_neox_v2_eval(v2, 2, c.n_past, c.tokens, logits, mem);
            ok_cur = gpt_neox_eval(cur, 2, c.n_past, c.tokens, logits, mem, true);
        });
        EXPECT_FALSE(ok_v2);
        EXPECT_FALSE(ok_cur);
        EXPECT_EQ(logits, std::vector<float>{ 42.0f });
        EXPECT_EQ(mem, 0u);
        EXPECT_EQ(io.err.rfind("gpt_neox_v2_eval: ", 0), 0u) << io.err;
        EXPECT_NE(io.err.find("\ngpt_neox_eval: "), std::string::npos) << io.err;
        EXPECT_NE(io.err.find(c.message), std::string::npos) << io.err;
    }
    // a record that holds no model
    {
        gpt_neox_model empty_cur;
        gpt_neox_v2_model empty_v2;
        std::vector<float> logits;
        size_t mem = 0;
        const captured io = capture([&] {
            EXPECT_FALSE(gpt_neox_eval(empty_cur, 2, 0, { 1 }, logits, mem, true));
            EXPECT_FALSE(gpt_neox_v2_eval(empty_v2, 2, 0, { 1 }, logits, mem));
        });
        EXPECT_EQ(io.err, "gpt_neox_eval: no model is loaded in this record\n"
                          "gpt_neox_v2_eval: no model is loaded in this record\n");
    }
    // the last position of the memory is usable
    std::vector<float> logits;
    // The same two records are used again, so this also shows that the refused calls did not
    // damage them. Only the answer is checked, as nothing has written positions 0 to 14.
    size_t mem = 0;
    EXPECT_TRUE(gpt_neox_v2_eval(v2, 2, 15, { 1 }, logits, mem));
    EXPECT_TRUE(gpt_neox_eval(cur, 2, 15, { 1 }, logits, mem, true));
}

// n_ctx: the current loader keeps the larger of the file's and the caller's,
// the second generation the file's; both print what they read.
TEST(NeoxLoad, ContextLengthAndPrintedLines) {
    neox_test_config cfg;
    cfg.n_ctx = 8;
    cfg.ftype = 1;
    cfg.matrix_code = 1;
    neox_test_model m = neox_make_model(cfg);
    // The header is patched after the weights were made, so the records remain F16. The word reads
    // as 2 * 1000 + 1, and the loader must print it whole but keep only the 1 as ftype.
    m.file.hparams[7] = 2001; // quantization version 2, weight code F16
    const std::string path = write_model(m);
    gpt_vocab vocab;

    gpt_neox_model cur = current_record(32);
    const captured io = capture([&] { ASSERT_EQ(gpt_neox_model_load(path, cur, vocab, FF_NEOX_6, 0), MODEL_LOAD_OK); });
    EXPECT_EQ(cur.hparams.n_ctx, 32);
    EXPECT_EQ(cur.hparams.ftype, 1);
    // The key memory is one flat tensor of width * positions * layers = 32 * 32 * 2 = 2048 values.
    // With as many values in half precision that makes 8192 bytes, printed as 0.01 MB.
    EXPECT_EQ(cur.memory_k->ne[0], 32 * 32 * 2);
    const char * lines[] = {
        "gpt_neox_model_load: loading model from '", "gpt_neox_model_load: n_vocab = 16\n",
        "gpt_neox_model_load: n_ctx   = 8 (32)\n",   "gpt_neox_model_load: n_embd  = 32\n",
        "gpt_neox_model_load: n_head  = 4\n",         "gpt_neox_model_load: n_layer = 2\n",
        "gpt_neox_model_load: n_rot   = 4\n",         "gpt_neox_model_load: par_res = 1\n",
        "gpt_neox_model_load: ftype   = 2001\n",      "gpt_neox_model_load: qntvr   = 2\n",
        "gpt_neox_model_load: ggml ctx size = ",      "gpt_neox_model_load: memory_size =     0.01 MB, n_mem = 64\n",
        "gpt_neox_model_load: ... done\ngpt_neox_model_load: model size =     0.05 MB / num tensors = 28\n",
    };
    // Each search starts where the previous line was found, so the lines must appear in this order
    // and not merely somewhere in the output. Other output may stand between them.
    size_t at = 0;
    for (const char * line : lines) {
        const size_t found = io.out.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << io.out;
        at = found;
    }
    ggml_free(cur.ctx);

    gpt_neox_v2_model v2;
    // The preset 32 has to be replaced by the file's 8, and the memory follows with 8 * 2 = 16
    // slots.
    v2.hparams.n_ctx = 32;
    const captured io2 = capture([&] { ASSERT_EQ(gpt_neox_v2_model_load(path, v2, vocab, FF_NEOX_4), MODEL_LOAD_OK); });
    EXPECT_EQ(v2.hparams.n_ctx, 8);
    EXPECT_NE(io2.out.find("gpt_neox_v2_model_load: n_ctx   = 8\n"), std::string::npos);
    EXPECT_NE(io2.out.find("n_mem = 16\n"), std::string::npos);
    ggml_v2_free(v2.ctx);
}

// Broken files: the answer, the message, and whether the context is freed.
TEST(NeoxLoad, BrokenFilesAnswerAsTheFamilyDoes) {
    // damage changes the model description before it is written, format selects the loader, and
    // message is a part of the expected error text. In the table, tensors of the wrong size answer
    // MODEL_LOAD_RETRY and everything else MODEL_LOAD_FAILED.
    struct broken_case {
        const char *                              what;
        FileFormat                                format;
        std::function<void(neox_test_model &)>    damage;
        ModelLoadOutcome                          outcome;
        const char *                              message;
    };
    // The header words are, from index 0: vocabulary, context, width, heads, layers, n_rot,
    // par_res and weight code. For FF_NEOX_2, which has no par_res word, the weight code is at
    // index 6.
    const broken_case cases[] = {
        { "one matrix of another type", FF_NEOX_6,
          [](neox_test_model & m) { m.file.records[qv_gpt_find(m.file, "gpt_neox.layers.1.attention.dense.weight")].type = 1; },
          MODEL_LOAD_RETRY,
          "gpt_neox_model_load: tensor 'gpt_neox.layers.1.attention.dense.weight' has wrong size in model file: got 2048, expected 4096\n" },
        { "one matrix of another type, second generation", FF_NEOX_4,
          [](neox_test_model & m) { m.file.records[qv_gpt_find(m.file, "embed_out.weight")].type = 1; },
          MODEL_LOAD_RETRY, "has wrong size in model file: got 1024, expected 2048\n" },
        // the file holds the quantized record's own bytes: fewer than the weight type's
        { "one matrix stored quantized", FF_NEOX_6,
          [](neox_test_model & m) {
              // The record really holds 32 blocks of 34 bytes, 1088 in all. The 34816 in the
              // message is 1024 values times 34, a size computed without dividing by the block
              // length.
              qv_gpt_retype_record(m.file, "gpt_neox.layers.1.attention.dense.weight", GGML_TYPE_Q8_0, 32 * 32 / 32 * 34);
          },
          MODEL_LOAD_RETRY,
          "gpt_neox_model_load: tensor 'gpt_neox.layers.1.attention.dense.weight' has wrong size in model file: got 34816, expected 4096\n" },
        { "one matrix stored quantized, second generation", FF_NEOX_4,
          [](neox_test_model & m) {
              // A Q4_0 block of the second generation packs 32 values into 18 bytes, so this
              // record holds 32 * 18 = 576 bytes.
              qv_gpt_retype_record(m.file, "gpt_neox.layers.0.attention.dense.weight", GGML_V2_TYPE_Q4_0, 32 * 32 / 32 * 18);
          },
          MODEL_LOAD_RETRY,
          "gpt_neox_v2_model_load: tensor 'gpt_neox.layers.0.attention.dense.weight' has wrong size in model file: got " },
        { "k-quant rows of 32 values", FF_NEOX_6, [](neox_test_model & m) { m.file.hparams[7] = 12; },
          MODEL_LOAD_FAILED, "(weight rows are not whole blocks of the weight type)\n" },
        { "q4_0 rows of 16 values, second generation", FF_NEOX_4,
          [](neox_test_model & m) {
              // A width of 16 still divides by the 4 heads and leaves heads of 4, enough for n_rot
              // 4. The other header checks therefore pass, and what remains is that a row of 16 is
              // half a block.
              m.file.hparams[2] = 16;
              m.file.hparams[7] = 2;
          },
          MODEL_LOAD_FAILED, "(weight rows are not whole blocks of the weight type)\n" },
        { "old codes refuse a type number", FF_NEOX_1,
          [](neox_test_model & m) { m.file.records[0].type = 8; }, MODEL_LOAD_FAILED,
          "gpt_neox_v2_model_load: unknown ftype 8 in model file\n" },
        { "weight code without a type", FF_NEOX_6, [](neox_test_model & m) { m.file.hparams[7] = 4; },
          MODEL_LOAD_FAILED, "(bad ftype value 4)\n" },
        { "weight code outside the numbering", FF_NEOX_6, [](neox_test_model & m) { m.file.hparams[7] = 765; },
          MODEL_LOAD_FAILED, "(bad ftype value 765)\n" },
        { "second generation weight code without a type", FF_NEOX_2, [](neox_test_model & m) { m.file.hparams[6] = 4; },
          MODEL_LOAD_FAILED, "(bad ftype value 4)\n" },
        { "odd n_rot", FF_NEOX_6, [](neox_test_model & m) { m.file.hparams[5] = 3; }, MODEL_LOAD_FAILED,
          "(bad hyper-parameters: n_rot 3 for heads of 8)\n" },
        { "negative n_rot", FF_NEOX_6, [](neox_test_model & m) { m.file.hparams[5] = -2; }, MODEL_LOAD_FAILED,
          "(bad hyper-parameters: n_rot -2)\n" },
        { "negative n_rot, second generation", FF_NEOX_4, [](neox_test_model & m) { m.file.hparams[5] = -2; },
          MODEL_LOAD_FAILED, "(bad hyper-parameters: n_rot -2)\n" },
        { "n_head not dividing n_embd", FF_NEOX_4, [](neox_test_model & m) { m.file.hparams[3] = 5; }, MODEL_LOAD_FAILED,
          "(bad hyper-parameters: n_embd 32 is not a multiple of n_head 5)\n" },
        { "a missing tensor", FF_NEOX_6,
          [](neox_test_model & m) { m.file.records.erase(m.file.records.begin() + qv_gpt_find(m.file, "gpt_neox.layers.0.mlp.dense_4h_to_h.bias")); },
          MODEL_LOAD_FAILED, "tensor 'gpt_neox.layers.0.mlp.dense_4h_to_h.bias' is missing from model file\n" },
        { "a context no pool can hold", FF_NEOX_4, [](neox_test_model & m) { m.file.hparams[1] = 1 << 30; },
          MODEL_LOAD_FAILED, "gpt_neox_v2_model_load: ggml_v2_init() failed: cannot allocate " },
        { "weights larger than the file", FF_NEOX_6, [](neox_test_model & m) { m.file.hparams[2] = 32 * 1024; m.file.hparams[3] = 1024; },
          MODEL_LOAD_FAILED, "(unexpected end of file)\n" },
        { "many more layers than the file holds", FF_NEOX_6, [](neox_test_model & m) { m.file.hparams[4] = 1 << 20; },
          MODEL_LOAD_FAILED, "(unexpected end of file)\n" },
        { "a par_res word read as ftype", FF_NEOX_2, [](neox_test_model &) {}, MODEL_LOAD_FAILED,
          "unknown tensor" },
    };
    for (const broken_case & c : cases) {
        SCOPED_TRACE(c.what);
        // In the case named for the par_res word, the file carries a word that FF_NEOX_2 does not
        // expect. Its value 1 is taken as the weight code, and everything after it is read one
        // word out of step until a tensor name makes no sense. That case needs no further damage.
        neox_test_config cfg;
        // 400 to 402 carry no par_res word, except where the case says
        cfg.par_res_word = c.format >= FF_NEOX_4 || std::string(c.what) == "a par_res word read as ftype";
        neox_test_model m = neox_make_model(cfg);
        c.damage(m);
        const std::string path = write_model(m);
        gpt_vocab vocab;
        // The outcome starts as OK, a value that no row expects, so a loader that never ran would
        // be noticed.
        ModelLoadOutcome r = MODEL_LOAD_OK;
        bool ctx_left = false;
        const captured io = capture([&] {
            if (c.format >= FF_NEOX_6) {
                gpt_neox_model model = current_record(16);
                r = gpt_neox_model_load(path, model, vocab, c.format, 0);
                // The record lives only inside the lambda, so whether it still has a context must
                // be noted before it goes out of scope.
                ctx_left = model.ctx != nullptr;
            } else {
                gpt_neox_v2_model model;
                r = gpt_neox_v2_model_load(path, model, vocab, c.format);
                ctx_left = model.ctx != nullptr;
            }
        });
        EXPECT_EQ(r, c.outcome);
        EXPECT_NE(io.err.find(c.message), std::string::npos) << io.err;
        // a refusal on standard error never follows an unfinished progress line
        EXPECT_TRUE(io.out.empty() || io.out.back() == '\n') << io.out;
        // After MODEL_LOAD_RETRY the record must hold no context. For MODEL_LOAD_FAILED this test
        // makes no demand either way.
        if (c.outcome == MODEL_LOAD_RETRY) {
            EXPECT_FALSE(ctx_left);
        }
    }
}

TEST(NeoxLoad, GpuLayersWithoutAGpuStayOnTheCpu) {
    const neox_test_model m = neox_make_model(neox_test_config());
    const std::string path = write_model(m);
    gpt_vocab vocab;
    for (int gpu_layers : { 0, 5 }) {
        gpt_neox_model model = current_record(16);
        const captured io = capture([&] { ASSERT_EQ(gpt_neox_model_load(path, model, vocab, FF_NEOX_6, gpu_layers), MODEL_LOAD_OK); });
        if (ggml_cublas_loaded()) {
            GTEST_SKIP() << "a GPU is present";
        }
        // The notice counts the layers of the model, 2, and not the 5 that were asked for. A
        // request for 0 must stay silent.
        EXPECT_EQ(io.err, gpu_layers == 0 ? "" : "gpt_neox_model_load: [CUDA] no usable GPU: all 2 layers stay on the CPU\n");
        EXPECT_EQ(model.layers[0].c_mlp_fc_w->backend, GGML_BACKEND_CPU);
        ggml_free(model.ctx);
    }
}

// mem_per_token: learnt by the first call; a growth the machine cannot give
// fails with its message and leaves the block usable.
TEST(NeoxEval, MemoryBlockGrowth) {
    const neox_test_model m = neox_make_model(neox_test_config());
    const std::string path = write_model(m);
    gpt_vocab vocab;
    gpt_neox_model cur = current_record(16);
    gpt_neox_v2_model v2;
    capture([&] {
        ASSERT_EQ(gpt_neox_model_load(path, cur, vocab, FF_NEOX_6, 0), MODEL_LOAD_OK);
        ASSERT_EQ(gpt_neox_v2_model_load(path, v2, vocab, FF_NEOX_4), MODEL_LOAD_OK);
    });
    std::vector<float> logits;
    // Each generation has its own estimate, since the two build their graphs with different
    // libraries. Zero means that nothing has been learnt yet.
    size_t mem_cur = 0, mem_v2 = 0;
    ASSERT_TRUE(gpt_neox_eval(cur, 2, 0, prompt, logits, mem_cur, true));
    ASSERT_TRUE(gpt_neox_v2_eval(v2, 2, 0, prompt, logits, mem_v2));
    EXPECT_GT(mem_cur, 0u);
    EXPECT_GT(mem_v2, 0u);
    // a known estimate is kept
    size_t known = mem_cur;
    ASSERT_TRUE(gpt_neox_eval(cur, 2, 0, prompt, logits, known, true));
    EXPECT_EQ(known, mem_cur);

    // The number is far beyond any real memory, yet with a 64-bit size_t even 7 * 2^60 for the
    // seven tokens does not wrap round to a small size.
    size_t huge = (size_t) 1 << 60;
    bool ok_cur = true, ok_v2 = true;
    const captured io = capture([&] {
        ok_cur = gpt_neox_eval(cur, 2, 0, prompt, logits, huge, true);
        ok_v2  = gpt_neox_v2_eval(v2, 2, 0, prompt, logits, huge);
    });
    EXPECT_FALSE(ok_cur);
    EXPECT_FALSE(ok_v2);
    EXPECT_NE(io.err.find("gpt_neox_eval: failed to allocate "), std::string::npos) << io.err;
    EXPECT_NE(io.err.find(" bytes. Try reducing batch size.\n"), std::string::npos) << io.err;
    EXPECT_NE(io.err.find("gpt_neox_v2_eval: failed to allocate "), std::string::npos) << io.err;

    // The learnt estimates are used here, not huge. Matching logits show that the failed growth
    // left both records and their working memory usable.
    ASSERT_TRUE(gpt_neox_eval(cur, 2, 0, prompt, logits, mem_cur, true));
    expect_logits_near(logits, neox_reference_logits(m, prompt, 1), 5e-3);
    ASSERT_TRUE(gpt_neox_v2_eval(v2, 2, 0, prompt, logits, mem_v2));
    expect_logits_near(logits, neox_reference_logits(m, prompt, 1), 5e-3);
}

// A record loaded again from a smaller model forgets the names of the
// earlier one: they are neither required nor written.
TEST(NeoxLoad, ReloadIntoTheSameRecordForgetsOldNames) {
    // The larger model has 4 + 3 * 12 = 40 tensors and the smaller 4 + 12 = 16. Names left from
    // layers 1 and 2 would make the second load look for tensors its file does not have.
    neox_test_config big;
    big.n_layer = 3;
    neox_test_config small;
    small.n_layer = 1;
    const neox_test_model a = neox_make_model(big), b = neox_make_model(small);
    gpt_vocab vocab;
    gpt_neox_model model = current_record(16);
    capture([&] {
        ASSERT_EQ(gpt_neox_model_load(write_model(a), model, vocab, FF_NEOX_6, 0), MODEL_LOAD_OK);
        ASSERT_EQ(gpt_neox_model_load(write_model(b), model, vocab, FF_NEOX_6, 0), MODEL_LOAD_OK);
    });
    EXPECT_EQ(model.tensors.size(), 4u + 12u);
    EXPECT_EQ(model.layers.size(), 1u);
    std::vector<float> logits;
    size_t mem = 0;
    ASSERT_TRUE(gpt_neox_eval(model, 2, 0, prompt, logits, mem, true));
    // The comparison uses the weights of b, so values left over from the first model would show up
    // as wrong logits.
    expect_logits_near(logits, neox_reference_logits(b, prompt, 1), 5e-3);
}
