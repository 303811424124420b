// The GPT-2 loaders of the three generations on tiny files written by the
// test writer: what they load, what they print, the output-matrix fallback,
// the chat markers, the first generation's orientation retry and refusals.

#include "gpt2-fixtures.h"

#include "ggml-cuda.h"
#include "ggml_v2-quants.h"
#include "ggml_v2.h"

#include <cmath>

namespace {

const gpt2_ref_shape kShape = {40, 16, 64, 2, 2};

gpt2_model    current_model;
gpt2_v2_model second_model;
gpt2_v1_model first_model;
gpt_vocab     vocab;

struct load_result {
    ModelLoadOutcome outcome;
    std::string      out, err;
};

load_result load(gpt2_fx_gen g, const std::string & path, int32_t n_ctx_req = kShape.n_ctx, int gpu_layers = 0) {
    load_result r;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    switch (g) {
        case gpt2_fx_gen::current:
            current_model.hparams.n_ctx = n_ctx_req;
            r.outcome = gpt2_model_load(path, current_model, vocab, FF_GPT2_4, gpu_layers);
            break;
        case gpt2_fx_gen::second:
            second_model.hparams.n_ctx = n_ctx_req;
            r.outcome = gpt2_v2_model_load(path, second_model, vocab, FF_GPT2_2, gpu_layers);
            break;
        case gpt2_fx_gen::first:
            first_model.hparams.n_ctx = n_ctx_req;
            r.outcome = legacy_gpt2_model_load(path, first_model, vocab, FF_GPT2_1);
            break;
    }
    r.out = testing::internal::GetCapturedStdout();
    r.err = testing::internal::GetCapturedStderr();
    return r;
}

bool has_line(const std::string & text, const std::string & line) {
    return text.find(line + "\n") != std::string::npos;
}

} // namespace

// Each generation loads its file and evaluates it like the reference.
TEST(Gpt2Load, EachGenerationLoadsAndEvaluatesItsFile) {
    struct gen_case {
        gpt2_fx_gen g;
        const char * name;
        enum ggml_type matrices;
        int32_t ftype_word;
    };
    const gen_case cases[] = {
        {gpt2_fx_gen::current, "gpt2_model_load", GGML_TYPE_F16, 1},
        {gpt2_fx_gen::current, "gpt2_model_load", GGML_TYPE_F32, 2000},
        {gpt2_fx_gen::second, "gpt2_v2_model_load", GGML_TYPE_F16, 1001},
        {gpt2_fx_gen::first, "legacy_gpt2_model_load", GGML_TYPE_F16, 1},
    };
    for (const gen_case & c : cases) {
        SCOPED_TRACE(c.name);
        gpt2_ref_model ref = gpt2_ref_model::random(kShape, 3, c.matrices == GGML_TYPE_F16);
        ref.has_lm_head    = c.g != gpt2_fx_gen::first;
        gpt2_fx_file_options o;
        o.matrix_type = c.matrices;
        o.ftype_word  = c.ftype_word;
        const load_result r = load(c.g, gpt2_fx_write(gpt2_fx_file(ref, c.g, o)));
        ASSERT_EQ(r.outcome, MODEL_LOAD_OK) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out.rfind(std::string(c.name) + ": loading model from '", 0), 0u) << r.out;
        EXPECT_NE(r.out.find(std::string(c.name) + ": model size  = "), std::string::npos) << r.out;

        const std::vector<int32_t> tokens = {1, 22, 39, 7};
        std::vector<float> logits;
        size_t m = 0;
        bool ok = false;
        double tolerance = 1e-2;
        switch (c.g) {
            case gpt2_fx_gen::current: ok = gpt2_eval(current_model, 2, 0, tokens, logits, m, false); break;
            case gpt2_fx_gen::second:  ok = gpt2_v2_eval(second_model, 2, 0, tokens, logits, m, FF_GPT2_2); break;
            case gpt2_fx_gen::first:
                ok        = legacy_gpt2_eval(first_model, 2, 0, tokens, logits, m, FF_GPT2_1);
                tolerance = 1e-1;
                break;
        }
        ASSERT_TRUE(ok);
        EXPECT_LE(gpt2_ref_max_diff(logits, ref.logits(tokens)), tolerance);
    }
    EXPECT_EQ(vocab.id_to_token.at(39), "t39");
    EXPECT_EQ(vocab.token_to_id.at("t7"), 7);
}

// The weight word: the current and second generations print it and its
// quantization version and keep the code; the first prints it as f16.
TEST(Gpt2Load, WeightWordSplitAndType) {
    const gpt2_ref_model ref = gpt2_ref_model::random(kShape, 4, false);
    gpt2_fx_file_options o;
    o.ftype_word  = 1002;
    o.matrix_type = GGML_TYPE_Q4_0;
    load_result r = load(gpt2_fx_gen::current, gpt2_fx_write(gpt2_fx_file(ref, gpt2_fx_gen::current, o)));
    ASSERT_EQ(r.outcome, MODEL_LOAD_OK) << r.err;
    EXPECT_TRUE(has_line(r.out, "gpt2_model_load: ftype   = 1002")) << r.out;
    EXPECT_TRUE(has_line(r.out, "gpt2_model_load: qntvr   = 1")) << r.out;
    EXPECT_EQ(current_model.hparams.ftype, 2);
    EXPECT_EQ(current_model.layers[1].c_mlp_fc_w->type, GGML_TYPE_Q4_0);
    EXPECT_EQ(current_model.wpe->type, GGML_TYPE_F32);

    // the quantized model evaluates like the reference of its dequantized weights
    gpt2_ref_model deq = ref;
    for (auto & kv : current_model.tensors) {
        if (kv.second->type == GGML_TYPE_Q4_0) {
            ggml_internal_get_type_traits(GGML_TYPE_Q4_0)
                .to_float(kv.second->data, deq.w.at(kv.first).data(), (int) ggml_nelements(kv.second));
        }
    }
    const std::vector<int32_t> tokens = {2, 3, 5, 7, 11};
    std::vector<float> logits;
    size_t m = 0;
    ASSERT_TRUE(gpt2_eval(current_model, 2, 0, tokens, logits, m, true));
    EXPECT_LE(gpt2_ref_max_diff(logits, deq.logits(tokens)), 0.15);

    r = load(gpt2_fx_gen::first, gpt2_fx_write(gpt2_fx_file(ref, gpt2_fx_gen::first, {})));
    ASSERT_EQ(r.outcome, MODEL_LOAD_OK) << r.err;
    EXPECT_TRUE(has_line(r.out, "legacy_gpt2_model_load: f16     = 1")) << r.out;
    EXPECT_EQ(r.out.find("qntvr"), std::string::npos);
}

// The key and value memory: the current and first generations hold
// max(requested, file) positions per layer; the second follows the file's
// n_ctx, half as large again. The record keeps the file's n_ctx.
TEST(Gpt2Load, MemorySizedFromTheRequestedAndTheFileContext) {
    const gpt2_ref_model ref = gpt2_ref_model::random(kShape, 5, true);
    const int64_t E = kShape.n_embd, L = kShape.n_layer, C = kShape.n_ctx;

    load_result r = load(gpt2_fx_gen::current, gpt2_fx_write(gpt2_fx_file(ref, gpt2_fx_gen::current)), 2 * C);
    ASSERT_EQ(r.outcome, MODEL_LOAD_OK) << r.err;
    EXPECT_TRUE(has_line(r.out, "gpt2_model_load: n_ctx   = 16 (32)")) << r.out;
    EXPECT_NE(r.out.find(", n_mem = 64\n"), std::string::npos) << r.out;
    EXPECT_EQ(current_model.hparams.n_ctx, C);
    EXPECT_EQ(current_model.wpe->ne[1], C);
    EXPECT_EQ(ggml_nelements(current_model.memory_k), E * L * 2 * C);

    r = load(gpt2_fx_gen::current, gpt2_fx_write(gpt2_fx_file(ref, gpt2_fx_gen::current)), C / 2);
    ASSERT_EQ(r.outcome, MODEL_LOAD_OK) << r.err;
    EXPECT_NE(r.out.find(", n_mem = 32\n"), std::string::npos) << r.out;

    r = load(gpt2_fx_gen::first, gpt2_fx_write(gpt2_fx_file(ref, gpt2_fx_gen::first)), 2 * C);
    ASSERT_EQ(r.outcome, MODEL_LOAD_OK) << r.err;
    EXPECT_EQ(ggml_v1_nelements(first_model.memory_v), E * L * 2 * C);
    EXPECT_EQ(first_model.hparams.n_ctx, C);

    r = load(gpt2_fx_gen::second, gpt2_fx_write(gpt2_fx_file(ref, gpt2_fx_gen::second)), 4 * C);
    ASSERT_EQ(r.outcome, MODEL_LOAD_OK) << r.err;
    EXPECT_TRUE(has_line(r.out, "gpt2_v2_model_load: n_ctx   = 16")) << r.out;
    EXPECT_NE(r.out.find(", n_mem = 32\n"), std::string::npos) << r.out;
    EXPECT_EQ(ggml_v2_nelements(second_model.memory_k), E * L * C * 3 / 2);

    // positions past the file's n_ctx are refused even when the memory is longer
    load(gpt2_fx_gen::current, gpt2_fx_write(gpt2_fx_file(ref, gpt2_fx_gen::current)), 2 * C);
    std::vector<float> logits;
    size_t m = 0;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(gpt2_eval(current_model, 2, C, {1}, logits, m, false));
    testing::internal::GetCapturedStderr();
}

// A file without "model/lm_head" gets wte's bytes as its output matrix; one
// whose lm_head comes before wte keeps its own.
TEST(Gpt2Load, OutputMatrixFallsBackToTheEmbedding) {
    const gpt2_ref_model ref = gpt2_ref_model::random(kShape, 6, true);
    for (gpt2_fx_gen g : {gpt2_fx_gen::current, gpt2_fx_gen::second}) {
        gpt2_fx_file_options o;
        o.lm_head = false;
        load_result r = load(g, gpt2_fx_write(gpt2_fx_file(ref, g, o)));
        ASSERT_EQ(r.outcome, MODEL_LOAD_OK) << r.err;
        const size_t bytes = (size_t) kShape.n_embd * kShape.n_vocab * 2;
        if (g == gpt2_fx_gen::current) {
            EXPECT_EQ(memcmp(current_model.lm_head->data, current_model.wte->data, bytes), 0);
        } else {
            EXPECT_EQ(memcmp(second_model.lm_head->data, second_model.wte->data, bytes), 0);
        }

        qv_gpt_file f = gpt2_fx_file(ref, g);
        const int lm  = qv_gpt_find(f, "model/lm_head");
        const qv_gpt_record head = f.records[lm];
        f.records.erase(f.records.begin() + lm);
        f.records.insert(f.records.begin(), head);
        r = load(g, gpt2_fx_write(f));
        ASSERT_EQ(r.outcome, MODEL_LOAD_OK) << r.err;
        const void * data = g == gpt2_fx_gen::current ? current_model.lm_head->data : second_model.lm_head->data;
        EXPECT_EQ(memcmp(data, head.data.data(), bytes), 0);
    }
}

// The chat markers the vocabulary holds are appended to the special tokens in
// their fixed order, after what the list held; only the current loader does it.
TEST(Gpt2Load, ChatMarkersBecomeSpecialTokens) {
    const gpt2_ref_model ref = gpt2_ref_model::random(kShape, 8, true);
    gpt2_fx_file_options o;
    o.vocab_texts = {{30, "<|assistant|>"}, {4, "<|user|>"}, {12, "<|system|>"}};
    vocab.special_tokens = {"<|already|>"};
    load_result r = load(gpt2_fx_gen::current, gpt2_fx_write(gpt2_fx_file(ref, gpt2_fx_gen::current, o)));
    ASSERT_EQ(r.outcome, MODEL_LOAD_OK) << r.err;
    EXPECT_EQ(vocab.special_tokens,
              (std::vector<std::string>{"<|already|>", "<|system|>", "<|user|>", "<|assistant|>"}));

    r = load(gpt2_fx_gen::second, gpt2_fx_write(gpt2_fx_file(ref, gpt2_fx_gen::second, o)));
    ASSERT_EQ(r.outcome, MODEL_LOAD_OK) << r.err;
    EXPECT_EQ(vocab.special_tokens.size(), 4u);
}

// First generation: a non-square listed matrix in the other orientation asks
// for another version with the context released; the square projection
// passes either way, and a four-byte matrix record fails the byte size.
TEST(Gpt2Load, FirstGenerationOrientation) {
    const gpt2_ref_model ref = gpt2_ref_model::random(kShape, 10, true);
    const qv_gpt_file good = gpt2_fx_file(ref, gpt2_fx_gen::first);

    for (const char * name : {"model/h0/attn/c_attn/w", "model/h1/mlp/c_fc/w", "model/h1/mlp/c_proj/w"}) {
        SCOPED_TRACE(name);
        qv_gpt_file f = good;
        qv_gpt_record & rec = f.records[qv_gpt_find(f, name)];
        std::swap(rec.ne[0], rec.ne[1]);
        const load_result r = load(gpt2_fx_gen::first, gpt2_fx_write(f));
        EXPECT_EQ(r.outcome, MODEL_LOAD_RETRY);
        EXPECT_NE(r.out.find("\nFound a transposed tensor. This could be an older or newer model. Retrying load..."),
                  std::string::npos);
        EXPECT_EQ(first_model.ctx, nullptr);
    }

    qv_gpt_file square = good;
    qv_gpt_record & proj = square.records[qv_gpt_find(square, "model/h0/attn/c_proj/w")];
    proj = qv_gpt_make_record(proj.name, 1, proj.ne, qv_gpt_f16_bytes(ref.w.at("model/h0/attn/c_proj/w")));
    EXPECT_EQ(load(gpt2_fx_gen::first, gpt2_fx_write(square)).outcome, MODEL_LOAD_OK);

    qv_gpt_file wide = good;
    qv_gpt_record & fc = wide.records[qv_gpt_find(wide, "model/h0/mlp/c_fc/w")];
    fc = qv_gpt_make_record(fc.name, 0, fc.ne, qv_gpt_f32_bytes(ref.transposed("model/h0/mlp/c_fc/w")));
    const load_result r = load(gpt2_fx_gen::first, gpt2_fx_write(wide));
    EXPECT_EQ(r.outcome, MODEL_LOAD_FAILED);
    EXPECT_NE(r.err.find("legacy_gpt2_model_load: tensor 'model/h0/mlp/c_fc/w' has wrong size in model file: got"),
              std::string::npos)
        << r.err;
}

// Files the runtime cannot serve are refused with one line naming the loader.
TEST(Gpt2Load, RefusesBadWeightWordsAndGeometry) {
    struct bad_case {
        gpt2_fx_gen g;
        gpt2_ref_shape shape;
        int32_t ftype_word;
        enum ggml_type matrices;
        const char * message;
        int32_t n_ctx_word = 0; // written in place of the shape's n_ctx when set
    };
    const bad_case cases[] = {
        {gpt2_fx_gen::current, kShape, 4, GGML_TYPE_F16, "gpt2_model_load: invalid model file '%s' (bad ftype value 4)"},
        {gpt2_fx_gen::current, kShape, -1, GGML_TYPE_F16, "gpt2_model_load: invalid model file '%s' (bad ftype value -1)"},
        {gpt2_fx_gen::second, kShape, 4, GGML_TYPE_F16, "gpt2_v2_model_load: invalid model file '%s' (bad ftype value 4)"},
        {gpt2_fx_gen::current, {40, 16, 48, 0, 1}, 1, GGML_TYPE_F16,
         "gpt2_model_load: invalid model file '%s' (bad hyper-parameters: n_head 0)"},
        {gpt2_fx_gen::second, {40, 16, 48, 5, 1}, 1, GGML_TYPE_F16,
         "gpt2_v2_model_load: invalid model file '%s' (bad hyper-parameters: n_embd 48 is not a multiple of n_head 5)"},
        {gpt2_fx_gen::current, {40, 16, 48, 2, 1}, 2, GGML_TYPE_F16,
         "gpt2_model_load: invalid model file '%s' (bad hyper-parameters: n_embd 48 is not a multiple of the weight "
         "type's block of 32)"},
        {gpt2_fx_gen::first, {40, 16, 96, 2, 1}, 1, GGML_TYPE_F16,
         "legacy_gpt2_model_load: invalid model file '%s' (bad hyper-parameters: head width 48 is not a multiple of 32)"},
        // a context whose position table the file cannot hold is refused before it is sized
        {gpt2_fx_gen::current, kShape, 1, GGML_TYPE_F16,
         "gpt2_model_load: invalid model file '%s' (tensor data larger than the file)", 1 << 24},
        {gpt2_fx_gen::second, kShape, 1, GGML_TYPE_F16,
         "gpt2_v2_model_load: invalid model file '%s' (tensor data larger than the file)", 1 << 24},
        {gpt2_fx_gen::first, kShape, 1, GGML_TYPE_F16,
         "legacy_gpt2_model_load: invalid model file '%s' (tensor data larger than the file)", 1 << 24},
    };
    for (const bad_case & c : cases) {
        gpt2_ref_shape s = c.shape;
        const bool no_heads = s.n_head == 0;
        if (no_heads) {
            s.n_head = 1; // for the reference's weights only
        }
        gpt2_ref_model ref = gpt2_ref_model::random(s, 11, true);
        qv_gpt_file f;
        {
            gpt2_fx_file_options o;
            o.ftype_word = c.ftype_word;
            f = gpt2_fx_file(ref, c.g, o);
        }
        if (no_heads) {
            f.hparams[3] = 0;
        }
        if (c.n_ctx_word != 0) {
            f.hparams[1] = c.n_ctx_word;
        }
        const std::string path = gpt2_fx_write(f);
        const load_result r = load(c.g, path);
        EXPECT_EQ(r.outcome, MODEL_LOAD_FAILED);
        char want[512];
        snprintf(want, sizeof(want), c.message, path.c_str());
        EXPECT_EQ(r.err, std::string(want) + "\n");
    }
}

// A matrix record stored in a smaller type than the file's weight type holds
// only its own bytes; the file is read up to it and the record's byte-size
// check refuses it.
TEST(Gpt2Load, AMatrixStoredSmallerReachesTheByteSizeCheck) {
    const gpt2_ref_model ref = gpt2_ref_model::random(kShape, 12, true);
    const char * name = "model/h1/mlp/c_fc/w";
    for (gpt2_fx_gen g : {gpt2_fx_gen::current, gpt2_fx_gen::second}) {
        qv_gpt_file f = gpt2_fx_file(ref, g);
        qv_gpt_record & proj = f.records[qv_gpt_find(f, name)];
        proj = qv_gpt_make_record(name, 2, proj.ne, qv_gpt_encode(GGML_TYPE_Q4_0, ref.w.at(name), proj.ne[0]));
        const load_result r = load(g, gpt2_fx_write(f));
        EXPECT_EQ(r.outcome, MODEL_LOAD_FAILED);
        const std::string func = g == gpt2_fx_gen::current ? "gpt2_model_load" : "gpt2_v2_model_load";
        EXPECT_EQ(r.err.rfind(func + ": tensor '" + name + "' has wrong size in model file: got ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(", expected 32768\n"), std::string::npos) << r.err;
    }
}

// Without a CUDA device a GPU layer count leaves everything on the CPU after
// one notice; a count of 0 prints nothing about the GPU.
TEST(Gpt2Load, GpuLayersWithoutADevice) {
    if (ggml_cublas_loaded()) {
        GTEST_SKIP() << "a CUDA device is present";
    }
    const gpt2_ref_model ref = gpt2_ref_model::random(kShape, 12, true);
    const std::string path = gpt2_fx_write(gpt2_fx_file(ref, gpt2_fx_gen::current));
    load_result r = load(gpt2_fx_gen::current, path, kShape.n_ctx, 100);
    ASSERT_EQ(r.outcome, MODEL_LOAD_OK) << r.err;
    EXPECT_EQ(r.err, "gpt2_model_load: [CUDA] no CUDA device: the 2 layers stay on the CPU\n");
    EXPECT_EQ(current_model.layers[0].c_attn_attn_w->backend, GGML_BACKEND_CPU);

    r = load(gpt2_fx_gen::current, path, kShape.n_ctx, 0);
    ASSERT_EQ(r.outcome, MODEL_LOAD_OK) << r.err;
    EXPECT_EQ(r.err, "");
}

// A later load into the same record starts a new context and a new name map:
// a shallower file loads after a deeper one.
TEST(Gpt2Load, LaterLoadIntoTheSameRecord) {
    for (gpt2_fx_gen g : {gpt2_fx_gen::current, gpt2_fx_gen::second, gpt2_fx_gen::first}) {
        for (int32_t n_layer : {3, 1}) {
            gpt2_ref_shape s = kShape;
            s.n_layer = n_layer;
            const gpt2_ref_model ref = gpt2_ref_model::random(s, 14, true);
            const load_result r = load(g, gpt2_fx_write(gpt2_fx_file(ref, g)));
            ASSERT_EQ(r.outcome, MODEL_LOAD_OK) << r.err;
        }
    }
    EXPECT_EQ(current_model.layers.size(), 1u);
    EXPECT_EQ(second_model.tensors.count("model/h2/ln_1/g"), 0u);
    EXPECT_EQ(first_model.hparams.n_layer, 1);
}

namespace {

// The F32 values of a second-generation tensor of any type, through get_rows.
std::vector<float> v2_values(struct ggml_v2_tensor * t) {
    struct ggml_v2_init_params params = {16 * 1024 * 1024, nullptr, false};
    struct ggml_v2_context * ctx = ggml_v2_init(params);
    struct ggml_v2_tensor * ids = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_I32, t->ne[1]);
    for (int64_t i = 0; i < t->ne[1]; i++) {
        ((int32_t *) ids->data)[i] = (int32_t) i;
    }
    struct ggml_v2_tensor * rows = ggml_v2_get_rows(ctx, t, ids);
    struct ggml_v2_cgraph gf = ggml_v2_build_forward(rows);
    gf.n_threads = 1;
    ggml_v2_graph_compute(ctx, &gf);
    const float * d = (const float *) rows->data;
    std::vector<float> v(d, d + ggml_v2_nelements(rows));
    ggml_v2_free(ctx);
    return v;
}

} // namespace

// Second-generation q4_0 files of both block layouts (201 old, 202
// unshuffled, the library switched before the load) load and evaluate like
// the reference of their dequantized weights.
TEST(Gpt2Load, SecondGenerationQuantizedInBothLayouts) {
    const gpt2_ref_model ref = gpt2_ref_model::random(kShape, 15, false);
    for (int unshuffled : {0, 1}) {
        SCOPED_TRACE(unshuffled);
        SetQuantsUnshuffled(unshuffled);
        gpt2_fx_file_options o;
        o.ftype_word  = 1002;
        o.matrix_type = GGML_TYPE_F32;
        qv_gpt_file f = gpt2_fx_file(ref, gpt2_fx_gen::second, o);
        for (qv_gpt_record & r : f.records) {
            if (!gpt2_fx_is_matrix(r.name)) {
                continue;
            }
            const std::vector<float> & v = ref.w.at(r.name);
            std::vector<uint8_t> q(v.size() / 32 * ggml_v2_type_size(GGML_V2_TYPE_Q4_0));
            int64_t hist[16] = {0};
            if (unshuffled) {
                ggml_v2_quantize_q4_0(v.data(), q.data(), (int) v.size(), r.ne[0], hist);
            } else {
                ggml_v2_quantize_q4_0_v2(v.data(), q.data(), (int) v.size(), r.ne[0], hist);
            }
            r = qv_gpt_make_record(r.name, GGML_V2_TYPE_Q4_0, r.ne, q);
        }
        const load_result lr = load(gpt2_fx_gen::second, gpt2_fx_write(f));
        ASSERT_EQ(lr.outcome, MODEL_LOAD_OK) << lr.err;
        ASSERT_EQ(second_model.wte->type, GGML_V2_TYPE_Q4_0);

        gpt2_ref_model deq = ref;
        for (auto & kv : second_model.tensors) {
            if (kv.second->type == GGML_V2_TYPE_Q4_0) {
                deq.w.at(kv.first) = v2_values(kv.second);
            }
        }
        // read in the layout they were written in, the blocks give back the
        // weights within a quantization step (a seventh of the range here)
        double worst = 0.0;
        for (size_t i = 0; i < ref.w.at("model/wte").size(); i++) {
            worst = std::max(worst, (double) std::fabs(deq.w.at("model/wte")[i] - ref.w.at("model/wte")[i]));
        }
        EXPECT_LT(worst, 0.15);

        const std::vector<int32_t> tokens = {9, 8, 7};
        std::vector<float> logits;
        size_t m = 0;
        ASSERT_TRUE(gpt2_v2_eval(second_model, 2, 0, tokens, logits, m, unshuffled ? FF_GPT2_3 : FF_GPT2_2));
        EXPECT_LE(gpt2_ref_max_diff(logits, deq.logits(tokens)), 0.15);
    }
    SetQuantsUnshuffled(0);
}
