// The LLaMA v2 quantizer: "ggjt" version 3 output read back by this
// runtime's loader with the unshuffled layout, matrices holding exactly the
// blocks of the quantize API and the rest copied, the same bytes for any
// thread count, the report, and the refused requests.

#include "v2-fixtures.h"
#include "llama_v2-context.h"
#include "quantize-outputs.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// Runs the quantizer once in the constructor and keeps its return code and both output streams.
// The type is a plain int so that tests can also pass values the quantizer must refuse. rc starts
// at -1, which differs from both results the tests expect, 0 and 1.
struct quantize_run {
    int rc = -1;
    std::string out, err;
    quantize_run(const std::string & in, const std::string & path_out, int ftype, int nthread) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        rc  = llama_v2_model_quantize(in.c_str(), path_out.c_str(), (enum llama_v2_ftype) ftype, nthread);
        // Both captures end before the constructor returns, because googletest allows one capturer
        // per stream at a time and a later run starts its own.
        err = testing::internal::GetCapturedStderr();
        out = testing::internal::GetCapturedStdout();
    }
};

// Reads in binary mode so that no byte is translated. A missing file gives an empty vector, so
// callers check the size or compare with known contents.
std::vector<uint8_t> read_file(const std::string & path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Builds the expected blocks by calling the quantize API on the whole tensor as one chunk. The
// source must hold F32 data, since its bytes are copied straight into floats.
std::vector<uint8_t> quantized(enum ggml_v2_type type, const qv_ggml_tensor & t) {
    std::vector<float> values(t.data.size() / sizeof(float));
    memcpy(values.data(), t.data.data(), t.data.size());
    // Four bytes per value is the F32 size and leaves room for the quantized blocks. The buffer is
    // then cut to the byte count the API returns. A 64 x 40 matrix starts with 10240 bytes.
    std::vector<uint8_t> out(values.size() * 4);
    int64_t hist[16] = {};
    out.resize(ggml_v2_quantize_chunk(type, values.data(), out.data(), 0, (int) values.size(), hist));
    return out;
}

TEST(LlamaV2Quantize, OutputReadsBackWithTheQuantizeApiBlocks) {
    struct Case {
        int ftype;
        enum ggml_v2_type type;
    };
    const Case cases[] = {
        { 2, GGML_V2_TYPE_Q4_0 }, { 3, GGML_V2_TYPE_Q4_1 }, { 7, GGML_V2_TYPE_Q8_0 },
        { 8, GGML_V2_TYPE_Q5_0 }, { 9, GGML_V2_TYPE_Q5_1 },
    };
    // The source is read with the old layout setting; the output is loaded with the unshuffled one
    // further down.
    SetQuantsUnshuffled(0);
    const qv_ggml_file src = v2_model(QV_GGJT_V1, GGML_V2_TYPE_F32, false, 2);
    const std::string in   = v2_write(src, 2); // a model in two parts is joined
    for (const Case & c : cases) {
        SCOPED_TRACE(ggml_v2_type_name(c.type));
        const std::string out_path = qv_temp_path("v2-quantized.bin");
        const quantize_run q(in, out_path, c.ftype, 2);
        ASSERT_EQ(q.rc, 0) << q.err;
        EXPECT_NE(q.err.find("llama: saving model to " + out_path + "\n"), std::string::npos);
        // The norm is one-dimensional, so its line ends with the size and has no "quantizing"
        // part. 64 floats are 256 bytes, printed as 0.000 MB. The total of 21 is 3 tensors plus 9
        // for each of the two layers.
        EXPECT_NE(q.out.find("[   2/  21]                          norm.weight -               64, type =    f32, "
                             "size =    0.000 MB\n"),
                  std::string::npos)
            << q.out;
        // 64 x 40 floats are 10240 bytes, which print as 0.01 MB before the arrow. The quantized
        // size after it depends on the type and is not checked.
        EXPECT_NE(q.out.find("output.weight -       64 x    40, type =    f32, quantizing .. size =     0.01 MB ->"),
                  std::string::npos);
        EXPECT_NE(q.out.find("llama_v2_model_quantize_internal: model size  = "), std::string::npos);
        EXPECT_NE(q.out.find("llama_v2_model_quantize_internal: hist: "), std::string::npos);

        const std::vector<uint8_t> bytes = read_file(out_path);
        // The checks below read up to byte 36: 8 bytes of magic and version, then seven 4-byte
        // header words, the last of them ftype at offset 32.
        ASSERT_GE(bytes.size(), 36u);
        const uint32_t head[2] = { 0x67676a74u, 3 };
        EXPECT_EQ(memcmp(bytes.data(), head, 8), 0);
        uint32_t ftype;
        // Copied out instead of read through a cast pointer, which would break the aliasing rules
        // for a byte buffer.
        memcpy(&ftype, bytes.data() + 32, 4);
        EXPECT_EQ(ftype, (uint32_t) c.ftype);

        // The output has unshuffled blocks, so the setting is on just for this load. It goes back
        // to 0 before the ASSERT, so a failed load doesn't leave it on for other tests.
        SetQuantsUnshuffled(1);
        v2_load l(out_path, v2_params(false));
        SetQuantsUnshuffled(0);
        ASSERT_NE(l.ctx, nullptr) << l.err;
        EXPECT_TRUE(l.err_has("format     = ggjt v3 (latest)"));
        // The source had two parts; a single one here shows that the quantizer joined them.
        EXPECT_TRUE(l.err_has("n_parts    = 1\n"));
        EXPECT_EQ(l.ctx->vocab.id_to_token[7].tok, src.vocab[7].text);
        const auto & map = llama_v2_internal_get_tensor_map(l.ctx);
        ASSERT_EQ(map.size(), src.tensors.size());
        for (size_t i = 0; i < map.size(); i++) {
            const qv_ggml_tensor & t = src.tensors[i];
            SCOPED_TRACE(t.name);
            EXPECT_EQ(map[i].first, t.name);
            EXPECT_EQ(map[i].second->n_dims, (int) t.ne.size());
            EXPECT_EQ(map[i].second->ne[0], t.ne[0]);
            // The number of dimensions decides: two-dimensional tensors must equal the API's
            // blocks, while one-dimensional ones keep their F32 bytes unchanged.
            const std::vector<uint8_t> want = t.ne.size() == 2 ? quantized(c.type, t) : t.data;
            EXPECT_EQ(map[i].second->type, t.ne.size() == 2 ? c.type : GGML_V2_TYPE_F32);
            // Checked before memcmp so that it stays inside both buffers.
            ASSERT_EQ(ggml_v2_nbytes(map[i].second), want.size());
            EXPECT_EQ(memcmp(map[i].second->data, want.data(), want.size()), 0);
        }
    }
}

// Quantized matrices evaluate close to the source: 8-bit blocks stay within a
// small part of the logits' spread, 4-bit ones within a larger part.
TEST(LlamaV2Quantize, QuantizedModelEvaluatesCloseToTheSource) {
    SetQuantsUnshuffled(0);
    const std::string in = v2_write(v2_model(QV_GGJT_V3, GGML_V2_TYPE_F32, false, 2));
    const llama_v2_token tokens[] = { 1, 7, 20, 33, 12, 5 };
    std::vector<float> want;
    {
        v2_load src(in, v2_params(false));
        ASSERT_NE(src.ctx, nullptr);
        ASSERT_EQ(llama_v2_eval(src.ctx, tokens, 6, 0, 2), 0);
        // The logits belong to the context, which ends with this block, so one value per
        // vocabulary entry is copied out for the later comparisons.
        want.assign(llama_v2_get_logits(src.ctx), llama_v2_get_logits(src.ctx) + llama_v2_n_vocab(src.ctx));
    }
    float spread = 0;
    for (float x : want) {
        spread = std::max(spread, std::fabs(x));
    }
    // If every logit were 0, the bound below would be 0 too and no error could be under it.
    ASSERT_GT(spread, 0.0f);

    struct Case {
        int ftype;
        float tolerance; // of the largest logit
    };
    // The bound scales with the largest source logit. If that were 10, q8_0 (7) could be off by
    // less than 0.2, q5_1 (9) by less than 0.8 and q4_0 (2) by less than 2.5.
    for (const Case & c : { Case{ 7, 0.02f }, Case{ 9, 0.08f }, Case{ 2, 0.25f } }) {
        SCOPED_TRACE(c.ftype);
        const std::string out_path = qv_temp_path("v2-q-eval.bin");
        const quantize_run q(in, out_path, c.ftype, 2);
        ASSERT_EQ(q.rc, 0) << q.err;
        // The setting stays on through the evaluation and not just the load, because evaluating
        // reads the quantized blocks as well.
        SetQuantsUnshuffled(1);
        v2_load l(out_path, v2_params(false));
        ASSERT_NE(l.ctx, nullptr) << l.err;
        ASSERT_EQ(llama_v2_eval(l.ctx, tokens, 6, 0, 2), 0);
        SetQuantsUnshuffled(0);
        const float * got = llama_v2_get_logits(l.ctx);
        float worst       = 0;
        for (size_t i = 0; i < want.size(); i++) {
            // Tracks the largest single deviation, so one badly wrong logit fails the test even if
            // the average is good.
            worst = std::max(worst, std::fabs(got[i] - want[i]));
        }
        EXPECT_GT(worst, 0.0f); // the weights did change
        EXPECT_LT(worst, c.tolerance * spread);
    }
}

TEST(LlamaV2Quantize, ThreadCountDoesNotChangeTheBytes) {
    // 64 x 600 embeddings and output: three chunks of 16,384 values
    const std::string in = v2_write(v2_model(QV_GGJT_V3, GGML_V2_TYPE_F16, false, 1, 64, 600));
    const std::string one = qv_temp_path("v2-q-one.bin"), many = qv_temp_path("v2-q-many.bin");
    const quantize_run a(in, one, 9, 1);
    // Eight threads are more than the three chunks of the largest matrices, so some may find
    // nothing to do. That must not affect the output either.
    const quantize_run b(in, many, 9, 8);
    ASSERT_EQ(a.rc, 0) << a.err;
    ASSERT_EQ(b.rc, 0) << b.err;
    const std::vector<uint8_t> bytes = read_file(one);
    // Compared inside EXPECT_TRUE so that a mismatch doesn't print file contents.
    EXPECT_TRUE(bytes == read_file(many));
    // The report must match as well, so the histogram and sizes can't depend on how the chunks
    // were shared out.
    EXPECT_EQ(a.out, b.out);
    EXPECT_NE(a.out.find("tok_embeddings.weight -       64 x   600, type =    f16, quantizing .. "),
              std::string::npos);
}

TEST(LlamaV2Quantize, OldFilesGetZeroScores) {
    qv_ggml_file src = v2_model(QV_GGML);
    const std::string out_path = qv_temp_path("v2-q-old.bin");
    const quantize_run q(v2_write(src), out_path, 7, 2);
    ASSERT_EQ(q.rc, 0) << q.err;
    const std::string warning = "llama: WARNING: input is an old file that doesn't have scores; will add dummy scores\n";
    const size_t at = q.err.find(warning);
    EXPECT_NE(at, std::string::npos) << q.err;
    // The warning has to come once for the file, not once per token. Had it not been found, at + 1
    // would wrap around to 0 and this would simply search the whole text again.
    EXPECT_EQ(q.err.find(warning, at + 1), std::string::npos);

    SetQuantsUnshuffled(1);
    v2_load l(out_path, v2_params(false));
    ASSERT_NE(l.ctx, nullptr) << l.err;
    for (const auto & ts : l.ctx->vocab.id_to_token) {
        EXPECT_EQ(ts.score, 0.0f);
    }
    // The output's header must record the requested type, 7, not the one of the source.
    EXPECT_EQ(l.ctx->model.hparams.ftype, 7u);
}

TEST(LlamaV2Quantize, RefusedRequestsSayWhy) {
    SetQuantsUnshuffled(0);
    // Three inputs for the table: one that can be quantized, one whose matrices are already q4_0,
    // and one 48 values wide. A q4_0 block takes 32 values, so a row of 48 would end in the middle
    // of its second block.
    const std::string f32_model = v2_write(v2_model(QV_GGJT_V3));
    const std::string q4_model  = v2_write(v2_model(QV_GGJT_V2, GGML_V2_TYPE_Q4_0));
    const std::string odd_rows  = v2_write(v2_model(QV_GGJT_V3, GGML_V2_TYPE_F32, false, 1, 48));
    struct Case {
        std::string in, out;
        int ftype;
        const char * message;
    };
    // Messages are matched as beginnings, so a row may stop where the system's own error text
    // would follow. Types 5 and 6 are refused for their layout, while type 1 is not a quantized
    // type at all.
    const Case cases[] = {
        { f32_model, qv_temp_path("q.bin"), 5, "invalid output file type 5 (q4_2 has no unshuffled block layout)\n" },
        { f32_model, qv_temp_path("q.bin"), 6, "invalid output file type 6 (q4_3 has no unshuffled block layout)\n" },
        { f32_model, qv_temp_path("q.bin"), 1, "invalid output file type 1\n" },
        { "/nonexistent/model.bin", qv_temp_path("q.bin"), 2, "failed to open /nonexistent/model.bin: " },
        { f32_model, "/nonexistent/dir/q.bin", 2, "failed to open /nonexistent/dir/q.bin: " },
        // an empty output names no file: refused before the input is read
        { "/nonexistent/model.bin", "", 2, "failed to open : No such file or directory\n" },
        { q4_model, qv_temp_path("q.bin"), 8, "type q4_0 unsupported for integer quantization" },
        { odd_rows, qv_temp_path("q.bin"), 2, "llama: tensor 'tok_embeddings.weight' has rows of 48 values, not whole blocks of its type q4_0" },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.message);
        const quantize_run q(c.in, c.out, c.ftype, 2);
        // A refusal is reported through the return code 1 and a message; it must not end the
        // process or let an exception out.
        EXPECT_EQ(q.rc, 1);
        EXPECT_NE(q.err.find(std::string("llama_v2_model_quantize: failed to quantize: ") + c.message),
                  std::string::npos)
            << q.err;
    }
}

TEST(LlamaV2Quantize, FailedRunsLeaveNoOutputAndTheInputIsNeverWritten) {
    SetQuantsUnshuffled(0);
    const qv_ggml_file model = v2_model(QV_GGJT_V3);
    // Adapts this quantizer to the shared check, which needs a callable that takes the two paths
    // and returns success and the error text.
    const qv_quantize_run run = [](const std::string & in, const std::string & out) {
        const quantize_run q(in, out, LLAMA_V2_FTYPE_MOSTLY_Q8_0, 2);
        return qv_quantize_outcome{ q.rc == 0, q.err };
    };
    // Q4_0 matrices are refused after the header and the vocabulary were written
    qv_expect_safe_quantizer_files(run, v2_write(model), v2_write(v2_model(QV_GGJT_V2, GGML_V2_TYPE_Q4_0)),
                                   "is the input file");

    // every part of a split model is read while the output is written
    const std::string split = v2_write(model, 2);
    // The second part's bytes are kept to prove afterwards that the refused run left it untouched.
    const std::vector<uint8_t> part = read_file(split + ".1");
    // The output names the second part, not the path given as input, so a check against the input
    // path alone would miss the clash.
    const quantize_run q(split, split + ".1", LLAMA_V2_FTYPE_MOSTLY_Q8_0, 2);
    EXPECT_EQ(q.rc, 1);
    EXPECT_NE(q.err.find("llama_v2_model_quantize: failed to quantize: output file " + split + ".1 is the input file " +
                         split + ".1: refusing to overwrite the model being read\n"),
              std::string::npos)
        << q.err;
    EXPECT_EQ(read_file(split + ".1"), part);
}

// A quantizer refuses, in its loader's words, what the loader refuses, and
// what it writes loads: each damaged input is loaded and quantized, and the
// two agree; every output that is written loads and evaluates.
TEST(LlamaV2Quantize, DamagedInputsAreRefusedAsTheLoaderRefusesThem) {
    SetQuantsUnshuffled(0);
    typedef std::function<void(qv_ggml_file &)> damage_fn;
    // Lets a row change just the header: it wraps a captureless lambda, which converts to a plain
    // function pointer, into a damage_fn that applies it to the model's hparams.
    auto hp = [](void (*f)(qv_ggml_hparams &)) { return damage_fn([f](qv_ggml_file & m) { f(m.hparams); }); };
    // Each reason is a fragment that the loader's message must contain. The two n_vocab rows use
    // an empty one, which matches any text, so there the test asks only that loader and quantizer
    // give the same reason. A width of 128 against stored rows of 64 makes the loader look for a
    // second part, and 64 heads leave 64 / 64 = 1 value per head.
    const struct {
        const char * what;
        damage_fn    damage;
        const char * reason; // NULL: the input loads, and so must the output
    } rows[] = {
        { "as written", [](qv_ggml_file &) {}, NULL },
        { "n_layer 3 of 2", hp([](qv_ggml_hparams & h) { h.n_layer = 3; }),
          "llama: tensor 'layers.2.attention_norm.weight' is missing from model" },
        { "n_layer 1 of 2", hp([](qv_ggml_hparams & h) { h.n_layer = 1; }),
          "llama: file contained more tensors than expected" },
        { "n_layer 0", hp([](qv_ggml_hparams & h) { h.n_layer = 0; }), "llama: file contained more tensors than expected" },
        { "n_embd 32 of 64", hp([](qv_ggml_hparams & h) { h.n_embd = 32; }),
          "llama: tensor 'tok_embeddings.weight' has wrong shape; expected    32 x    40, got    64 x    40" },
        { "n_embd 128: a second part that is not there", hp([](qv_ggml_hparams & h) { h.n_embd = 128; }),
          "failed to open " },
        { "n_head 0", hp([](qv_ggml_hparams & h) { h.n_head = 0; }), "llama: bad hyper-parameters: n_head is 0" },
        { "n_head 3", hp([](qv_ggml_hparams & h) { h.n_head = 3; }),
          "llama: bad hyper-parameters: n_embd 64 is not a multiple of n_head 3" },
        { "n_head 64: heads of one value", hp([](qv_ggml_hparams & h) { h.n_head = 64; }),
          "cannot be rotated in pairs" },
        { "n_mult 0", hp([](qv_ggml_hparams & h) { h.n_mult = 0; }), "llama: bad hyper-parameters: n_mult is 0" },
        { "n_mult 100", hp([](qv_ggml_hparams & h) { h.n_mult = 100; }),
          "llama: tensor 'layers.0.feed_forward.w1.weight' has wrong shape" },
        { "n_vocab 41 of 40", hp([](qv_ggml_hparams & h) { h.n_vocab = 41; }), "" },
        { "n_vocab 39 of 40", hp([](qv_ggml_hparams & h) { h.n_vocab = 39; }), "" },
        // the rotation takes the head width; n_rot is only reported
        { "n_rot 999", hp([](qv_ggml_hparams & h) { h.n_rot = 999; }), NULL },
        { "no tensors", [](qv_ggml_file & m) { m.tensors.clear(); }, "missing tok_embeddings.weight" },
        { "an extra tensor",
          [](qv_ggml_file & m) { m.tensors.push_back({ "extra.weight", 0, { 64 }, {} }); },
          "llama: file contained more tensors than expected" },
        { "a query matrix of half the rows",
          [](qv_ggml_file & m) {
              for (qv_ggml_tensor & t : m.tensors) {
                  if (t.name == "layers.1.attention.wq.weight") {
                      // Shape and data shrink together, to 64 x 32 x 4 = 8192 bytes. The file
                      // stays readable to its end and the wrong shape is the single thing left to
                      // refuse.
                      t.ne[1] = 32;
                      t.data.resize(64 * 32 * 4);
                  }
              }
          },
          "llama: tensor 'layers.1.attention.wq.weight' has wrong shape; expected    64 x    64, got    64 x    32" },
    };
    const llama_v2_token tokens[] = { 1, 7 };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.what);
        // Built anew for each row because the damage edits the model in place. It has two layers,
        // which the n_layer rows rely on.
        qv_ggml_file m = v2_model(QV_GGJT_V3, GGML_V2_TYPE_F32, false, 2);
        r.damage(m);
        const std::string in = v2_write(m);
        const std::string out = qv_temp_path("v2-damaged-q.bin");

        std::string loader_err;
        bool        loads;
        {
            // The loader goes first, in a scope of its own, so its context is freed before the
            // quantizer runs. Only the verdict and the error text are kept.
            v2_load l(in, v2_params(false));
            loads      = l.ctx != nullptr;
            loader_err = l.err;
        }
        const quantize_run q(in, out, LLAMA_V2_FTYPE_MOSTLY_Q8_0, 1);
        // No reason means the input is good. The quantizer must then succeed and its output must
        // load and evaluate.
        if (r.reason == NULL) {
            EXPECT_TRUE(loads) << loader_err;
            ASSERT_EQ(q.rc, 0) << q.err;
            SetQuantsUnshuffled(1);
            {
                v2_load l(out, v2_params(false));
                ASSERT_NE(l.ctx, nullptr) << l.err;
                EXPECT_EQ(llama_v2_eval(l.ctx, tokens, 2, 0, 1), 0);
            }
            SetQuantsUnshuffled(0);
            continue;
        }
        EXPECT_FALSE(loads);
        EXPECT_EQ(q.rc, 1) << q.out;
        // The file must not exist after a refusal, not even in part.
        EXPECT_EQ(access(out.c_str(), F_OK), -1) << "no output is left";
        // the quantizer's reason is the loader's
        const std::string prefix = "error loading model: ";
        const size_t      at     = loader_err.find(prefix);
        // Without the prefix there is no reason to cut out, and the arithmetic below would start
        // from npos.
        ASSERT_NE(at, std::string::npos) << loader_err;
        // Takes the text from the end of the prefix to the end of that line. The prefix has 21
        // characters, so with at = 0 and the line end at 60 the reason is 39 long.
        const std::string reason = loader_err.substr(at + prefix.size(), loader_err.find('\n', at) - at - prefix.size());
        EXPECT_NE(reason.find(r.reason), std::string::npos) << reason;
        // The loader's full reason must follow the quantizer's own prefix directly, not just the
        // fragment from the table.
        EXPECT_NE(q.err.find("llama_v2_model_quantize: failed to quantize: " + reason), std::string::npos)
            << q.err << "\nthe loader said: " << reason;
    }
}

} // namespace
