// The model quantizer end to end: a real trained model rewritten into the
// target file types loads again and still tells its story; the output is the
// same whatever the thread count; the options, refusals and the file layout
// on factory models with known tensor names.

#include "llama.h"

#include "gguf.h"
#include "child-program.h"
#include "command-output.h"
#include "model-factory.h"
#include "handles.h"
#include "log-capture.h"
#include "quantize-outputs.h"
#include "shared-files.h"
#include "nonregular-paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

uint32_t quantize(const std::string & inp, const std::string & out, int32_t ftype,
                  const std::function<void(llama_model_quantize_params &)> & tweak = {}) {
    llama_model_quantize_params p = llama_model_quantize_default_params();
    p.ftype        = ftype;
    p.thread_count = 4;
    if (tweak) tweak(p);
    return llama_model_quantize(inp.c_str(), out.c_str(), &p);
}

bool file_exists(const std::string & path) { return access(path.c_str(), F_OK) == 0; }

// What a written file says about itself, read back through the GGUF reader.
struct gguf_summary {
    bool ok = false;
    std::map<std::string, ggml_type> types;
    std::vector<std::string> names; // file order
    std::map<std::string, int64_t> u32; // every u32 pair
    std::vector<std::string> keys;
    size_t alignment = 0;
};

gguf_summary read_gguf(const std::string & path) {
    gguf_summary s;
    gguf_init_params ip = { true, nullptr };
    gguf_context * ctx = gguf_init_from_file(path.c_str(), ip);
    if (!ctx) return s;
    s.ok = true;
    for (int i = 0; i < gguf_get_n_tensors(ctx); i++) {
        s.names.push_back(gguf_get_tensor_name(ctx, i));
        s.types[s.names.back()] = gguf_get_tensor_type(ctx, i);
    }
    for (int i = 0; i < gguf_get_n_kv(ctx); i++) {
        s.keys.push_back(gguf_get_key(ctx, i));
        if (gguf_get_kv_type(ctx, i) == GGUF_TYPE_UINT32) s.u32[s.keys.back()] = gguf_get_val_u32(ctx, i);
    }
    s.alignment = gguf_get_alignment(ctx);
    gguf_free(ctx);
    return s;
}

model_ptr load(const std::string & path) {
    llama_model_params mp = llama_model_default_params();
    return model_ptr(llama_load_model_from_file(path.c_str(), mp));
}

// Greedy continuation of BOS: the most likely token, n_tokens times (or up to EOS).
std::string greedy_text(llama_model * model, int n_tokens) {
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx           = 256;
    cp.n_threads       = 2; // a tiny model: more threads only wait on each other
    cp.n_threads_batch = 2;
    context_ptr ctx(llama_new_context_with_model(model, cp));
    if (!ctx) return "<no context>";
    const int n_vocab = llama_n_vocab(model);
    llama_token tok = llama_token_bos(model);
    std::string text;
    for (int pos = 0; pos < n_tokens; pos++) {
        if (llama_decode(ctx.get(), llama_batch_get_one(&tok, 1, pos, 0)) != 0) return text + "<decode failed>";
        const float * logits = llama_get_logits_ith(ctx.get(), 0);
        for (int i = 0; i < n_vocab; i++) {
            if (!std::isfinite(logits[i])) return text + "<non-finite logit>";
        }
        tok = (llama_token) (std::max_element(logits, logits + n_vocab) - logits);
        if (tok == llama_token_eos(model)) break;
        char buf[64];
        const int n = llama_token_to_piece(model, tok, buf, sizeof(buf));
        if (n > 0) text.append(buf, n);
    }
    return text;
}

const std::string kFirstSentence = " Once upon a time, there was a little girl named Lily.";

// A llama with rows of 256 (so the k-quants fit) and its tensor names.
qv_model_config wide_config(enum ggml_type wtype = GGML_TYPE_F32) {
    qv_model_config cfg;
    cfg.n_embd  = 256;
    cfg.n_head  = 4;
    cfg.n_layer = 2;
    cfg.n_ff    = 512;
    cfg.wtype   = wtype;
    return cfg;
}

std::string write_model(const std::string & stem, const qv_model_config & cfg) {
    const std::string path = qv_temp_path(stem);
    EXPECT_TRUE(qv_write_model(path, cfg));
    return path;
}

} // namespace

// ---------------------------------------------------------------------------
// The real model

TEST(QuantizeStories, Q8_0KeepsTheGreedyStory) {
    const std::string out = qv_temp_path("stories-q8_0.gguf");
    captured_log log;
    ASSERT_EQ(quantize(qv_stories_path(), out, LLAMA_FTYPE_MOSTLY_Q8_0), 0u) << log.text();

    const gguf_summary s = read_gguf(out);
    ASSERT_TRUE(s.ok);
    EXPECT_EQ(s.types.at("token_embd.weight"), GGML_TYPE_Q8_0);
    EXPECT_EQ(s.types.at("output.weight"), GGML_TYPE_Q8_0);
    EXPECT_EQ(s.types.at("blk.0.attn_q.weight"), GGML_TYPE_Q8_0);
    EXPECT_EQ(s.types.at("blk.4.ffn_up.weight"), GGML_TYPE_Q8_0);
    // rows of 172 hold no 32-value block
    EXPECT_EQ(s.types.at("blk.0.ffn_down.weight"), GGML_TYPE_F16);
    EXPECT_EQ(s.types.at("blk.0.attn_norm.weight"), GGML_TYPE_F32);
    EXPECT_EQ(s.u32.at("general.file_type"), LLAMA_FTYPE_MOSTLY_Q8_0);
    EXPECT_EQ(s.u32.at("general.quantization_version"), 2);
    EXPECT_TRUE(log.has("llama_model_quantize_internal: meta size = "));
    EXPECT_TRUE(log.has("quantizing to q8_0 .. "));
    EXPECT_TRUE(log.has("llama_model_quantize_internal: hist: "));

    model_ptr f32 = load(qv_stories_path());
    model_ptr q8  = load(out);
    ASSERT_TRUE(f32);
    ASSERT_TRUE(q8);
    const std::string want = greedy_text(f32.get(), 40);
    const std::string got  = greedy_text(q8.get(), 40);
    RecordProperty("q8_0_text", got);
    ASSERT_GE(want.size(), kFirstSentence.size());
    EXPECT_EQ(want.substr(0, kFirstSentence.size()), kFirstSentence);
    EXPECT_EQ(got.substr(0, kFirstSentence.size()), kFirstSentence) << got;
}

namespace {

// The logits of the first decode (BOS alone at position 0).
std::vector<float> first_logits(llama_model * model) {
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx           = 64;
    cp.n_threads       = 2;
    cp.n_threads_batch = 2;
    context_ptr ctx(llama_new_context_with_model(model, cp));
    if (!ctx) return {};
    llama_token tok = llama_token_bos(model);
    if (llama_decode(ctx.get(), llama_batch_get_one(&tok, 1, 0, 0)) != 0) return {};
    const float * logits = llama_get_logits_ith(ctx.get(), 0);
    return std::vector<float>(logits, logits + llama_n_vocab(model));
}

double rms_difference(const std::vector<float> & a, const std::vector<float> & b) {
    double ss = 0.0;
    for (size_t i = 0; i < a.size(); i++) {
        const double d = (double) a[i] - (double) b[i];
        ss += d * d;
    }
    return std::sqrt(ss / (double) a.size());
}

// A target file type and what its model must still do: the 8- and 6-bit
// files tell the published first sentence; the others keep the first
// logits within an RMS distance of the F32 model's. The bounds are about 1.5
// times the distance each type gives (the output matrix is Q8_0 in every
// file, rows of 64 holding no k-quant block, so even F32 and F16 differ).
struct quantized_story {
    llama_ftype ftype;
    double      max_rms; // 0: the first sentence is checked instead
};

void PrintTo(const quantized_story & c, std::ostream * os) { *os << "ftype " << (int) c.ftype << ", rms < " << c.max_rms; }

} // namespace

// Every target file type loads again and decodes into finite logits close to
// the F32 model's.
class QuantizeStoriesTo : public ::testing::TestWithParam<quantized_story> {};

TEST_P(QuantizeStoriesTo, LoadsAndDecodes) {
    const llama_ftype ftype = GetParam().ftype;
    const std::string out = qv_temp_path("stories-" + std::to_string((int) ftype) + ".gguf");
    captured_log log;
    ASSERT_EQ(quantize(qv_stories_path(), out, ftype), 0u) << log.text();
    const gguf_summary s = read_gguf(out);
    ASSERT_TRUE(s.ok);
    EXPECT_EQ(s.u32.at("general.file_type"), (int64_t) ftype);

    model_ptr model = load(out);
    ASSERT_TRUE(model) << log.text();
    const std::string text = greedy_text(model.get(), GetParam().max_rms > 0.0 ? 8 : 40);
    EXPECT_EQ(text.find('<'), std::string::npos) << text;
    EXPECT_FALSE(text.empty());

    if (GetParam().max_rms > 0.0) {
        model_ptr f32 = load(qv_stories_path());
        ASSERT_TRUE(f32);
        const std::vector<float> want = first_logits(f32.get());
        const std::vector<float> got  = first_logits(model.get());
        ASSERT_EQ(want.size(), (size_t) llama_n_vocab(f32.get()));
        ASSERT_EQ(got.size(), want.size());
        const double rms = rms_difference(want, got);
        RecordProperty("logit_rms_difference", std::to_string(rms));
        EXPECT_LT(rms, GetParam().max_rms);
    } else {
        EXPECT_EQ(text.substr(0, kFirstSentence.size()), kFirstSentence) << text;
    }
}

INSTANTIATE_TEST_SUITE_P(AllTargets, QuantizeStoriesTo,
                         ::testing::Values(quantized_story{ LLAMA_FTYPE_ALL_F32, 0.05 },
                                           quantized_story{ LLAMA_FTYPE_MOSTLY_F16, 0.05 },
                                           quantized_story{ LLAMA_FTYPE_MOSTLY_Q4_0, 0.5 },
                                           quantized_story{ LLAMA_FTYPE_MOSTLY_Q4_1, 0.9 },
                                           quantized_story{ LLAMA_FTYPE_MOSTLY_Q8_0, 0.0 },
                                           quantized_story{ LLAMA_FTYPE_MOSTLY_Q5_0, 0.5 },
                                           quantized_story{ LLAMA_FTYPE_MOSTLY_Q5_1, 0.25 },
                                           quantized_story{ LLAMA_FTYPE_MOSTLY_Q2_K, 0.9 },
                                           quantized_story{ LLAMA_FTYPE_MOSTLY_Q3_K_S, 0.9 },
                                           quantized_story{ LLAMA_FTYPE_MOSTLY_Q3_K_M, 0.6 },
                                           quantized_story{ LLAMA_FTYPE_MOSTLY_Q3_K_L, 0.3 },
                                           quantized_story{ LLAMA_FTYPE_MOSTLY_Q4_K_S, 0.35 },
                                           quantized_story{ LLAMA_FTYPE_MOSTLY_Q4_K_M, 0.65 },
                                           quantized_story{ LLAMA_FTYPE_MOSTLY_Q5_K_S, 0.25 },
                                           quantized_story{ LLAMA_FTYPE_MOSTLY_Q5_K_M, 0.3 },
                                           quantized_story{ LLAMA_FTYPE_MOSTLY_Q6_K, 0.0 }));

TEST(QuantizeStories, Q4KMFallsBackWhereRowsAreNotSuperBlocks) {
    const std::string out = qv_temp_path("stories-q4_k_m.gguf");
    captured_log log;
    ASSERT_EQ(quantize(qv_stories_path(), out, LLAMA_FTYPE_MOSTLY_Q4_K_M), 0u) << log.text();
    const gguf_summary s = read_gguf(out);
    ASSERT_TRUE(s.ok);
    // rows of 64: Q4_K -> Q5_0, and Q6_K -> Q8_0 for the sensitive value layers
    EXPECT_EQ(s.types.at("blk.1.attn_q.weight"), GGML_TYPE_Q5_0);
    EXPECT_EQ(s.types.at("token_embd.weight"), GGML_TYPE_Q5_0);
    // of 5 value layers, 2 and 4 are sensitive
    EXPECT_EQ(s.types.at("blk.0.attn_v.weight"), GGML_TYPE_Q5_0);
    EXPECT_EQ(s.types.at("blk.2.attn_v.weight"), GGML_TYPE_Q8_0);
    EXPECT_EQ(s.types.at("blk.4.attn_v.weight"), GGML_TYPE_Q8_0);
    EXPECT_EQ(s.types.at("output.weight"), GGML_TYPE_Q8_0);
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(s.types.at("blk." + std::to_string(i) + ".ffn_down.weight"), GGML_TYPE_F16) << i;
    }
    EXPECT_TRUE(log.has("get_k_quant_type : tensor cols 64 x 64 are not divisible by 256, required for q4_K"));
    EXPECT_TRUE(log.has(" - using fallback quantization q5_0\n"));
    EXPECT_TRUE(log.has("llama_model_quantize_internal: WARNING: 36 of 36 tensor(s) incompatible with k-quants and "
                        "required fallback quantization\n"))
        << log.text();
}

TEST(QuantizeStories, ThreadCountDoesNotChangeTheBytes) {
    for (llama_ftype ftype : { LLAMA_FTYPE_MOSTLY_Q8_0, LLAMA_FTYPE_MOSTLY_Q4_0 }) {
        std::vector<uint8_t> first;
        for (int threads : { 1, 2, 7 }) {
            const std::string out = qv_temp_path("stories-threads.gguf");
            ASSERT_EQ(quantize(qv_stories_path(), out, ftype, [&](llama_model_quantize_params & p) { p.thread_count = threads; }),
                      0u);
            const std::vector<uint8_t> bytes = qv_file_bytes(out);
            ASSERT_FALSE(bytes.empty());
            if (first.empty()) {
                first = bytes;
            } else {
                EXPECT_TRUE(bytes == first) << "ftype " << ftype << " with " << threads << " threads";
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Factory models

TEST(QuantizeThreads, ManyChunksAndThreadedConversionGiveTheSameBytes) {
    // F16 input takes the threaded conversion; matrices of 131,072 values
    // are eight chunks each
    const std::string inp = write_model("wide-f16.gguf", wide_config(GGML_TYPE_F16));
    for (llama_ftype ftype : { LLAMA_FTYPE_MOSTLY_Q4_K_M, LLAMA_FTYPE_MOSTLY_Q5_1, LLAMA_FTYPE_MOSTLY_Q3_K_S }) {
        std::vector<uint8_t> first;
        for (int threads : { 1, 3, 8 }) {
            const std::string out = qv_temp_path("wide-threads.gguf");
            ASSERT_EQ(quantize(inp, out, ftype, [&](llama_model_quantize_params & p) { p.thread_count = threads; }), 0u);
            const std::vector<uint8_t> bytes = qv_file_bytes(out);
            if (first.empty()) {
                first = bytes;
                ASSERT_TRUE(read_gguf(out).ok);
            } else {
                EXPECT_TRUE(bytes == first) << "ftype " << ftype << " with " << threads << " threads";
            }
        }
    }
}

TEST(QuantizeOptions, TensorTypesByOption) {
    const qv_model_config cfg = wide_config();
    const std::string inp = write_model("wide-f32.gguf", cfg);
    const auto tensors = qv_model_tensors(cfg);

    struct row {
        const char * what;
        llama_ftype ftype;
        std::function<void(llama_model_quantize_params &)> tweak;
        ggml_type matrices;  // every 2-D weight but the output
        ggml_type output;
        int64_t file_type;
    };
    const std::vector<row> rows = {
        { "defaults", LLAMA_FTYPE_MOSTLY_Q5_1, {}, GGML_TYPE_Q5_1, GGML_TYPE_Q6_K, LLAMA_FTYPE_MOSTLY_Q5_1 },
        { "single type", LLAMA_FTYPE_MOSTLY_Q5_1, [](llama_model_quantize_params & p) { p.single_type = true; },
          GGML_TYPE_Q5_1, GGML_TYPE_Q5_1, LLAMA_FTYPE_MOSTLY_Q5_1 },
        { "output kept", LLAMA_FTYPE_MOSTLY_Q4_0, [](llama_model_quantize_params & p) { p.quantize_output_matrix = false; },
          GGML_TYPE_Q4_0, GGML_TYPE_F32, LLAMA_FTYPE_MOSTLY_Q4_0 },
        { "f16 mixture", LLAMA_FTYPE_MOSTLY_F16, {}, GGML_TYPE_F16, GGML_TYPE_Q6_K, LLAMA_FTYPE_MOSTLY_F16 },
        { "q8_0 output", LLAMA_FTYPE_MOSTLY_Q8_0, {}, GGML_TYPE_Q8_0, GGML_TYPE_Q8_0, LLAMA_FTYPE_MOSTLY_Q8_0 },
        { "copy", LLAMA_FTYPE_MOSTLY_Q4_K_M, [](llama_model_quantize_params & p) { p.copy_tensors_unchanged = true; },
          GGML_TYPE_F32, GGML_TYPE_F32, LLAMA_FTYPE_ALL_F32 },
    };
    for (const row & r : rows) {
        const std::string out = qv_temp_path("wide-option.gguf");
        captured_log log;
        ASSERT_EQ(quantize(inp, out, r.ftype, r.tweak), 0u) << r.what << "\n" << log.text();
        const gguf_summary s = read_gguf(out);
        ASSERT_TRUE(s.ok) << r.what;
        ASSERT_EQ(s.names.size(), tensors.size()) << r.what;
        for (size_t i = 0; i < tensors.size(); i++) {
            const qv_tensor_desc & t = tensors[i];
            EXPECT_EQ(s.names[i], t.name) << r.what << ": file order";
            const ggml_type want = t.ne.size() < 2 ? GGML_TYPE_F32 : t.name == "output.weight" ? r.output : r.matrices;
            EXPECT_EQ(s.types.at(t.name), want) << r.what << ": " << t.name;
        }
        EXPECT_EQ(s.u32.at("general.file_type"), r.file_type) << r.what;
        EXPECT_EQ(s.u32.at("general.quantization_version"), 2) << r.what;
        EXPECT_EQ(s.alignment, 32u);
        EXPECT_TRUE(load(out)) << r.what;
    }
}

TEST(QuantizeOptions, CopiedTensorsKeepTheirBytes) {
    // no "general.file_type": the loader guesses F16 from the weights, and the
    // output states that type (without the guessed mark)
    qv_model_config cfg = wide_config(GGML_TYPE_F16);
    cfg.write_file_type = false;
    const std::string inp = write_model("wide-copy.gguf", cfg);
    const std::string out = qv_temp_path("wide-copied.gguf");
    ASSERT_EQ(quantize(inp, out, LLAMA_FTYPE_MOSTLY_Q4_0, [](llama_model_quantize_params & p) { p.copy_tensors_unchanged = true; }),
              0u);
    EXPECT_EQ(read_gguf(out).u32.at("general.file_type"), LLAMA_FTYPE_MOSTLY_F16);
    // same tensors, same data: only the header keys differ
    gguf_init_params ip_in  = { false, nullptr };
    ggml_context * data_in  = nullptr;
    ggml_context * data_out = nullptr;
    ip_in.ctx = &data_in;
    gguf_init_params ip_out = { false, &data_out };
    gguf_ptr g_in(gguf_init_from_file(inp.c_str(), ip_in));
    gguf_ptr g_out(gguf_init_from_file(out.c_str(), ip_out));
    ggml_context_ptr own_in(data_in), own_out(data_out);
    ASSERT_TRUE(g_in && g_out);
    ASSERT_EQ(gguf_get_n_tensors(g_in.get()), gguf_get_n_tensors(g_out.get()));
    for (int i = 0; i < gguf_get_n_tensors(g_in.get()); i++) {
        const char * name = gguf_get_tensor_name(g_in.get(), i);
        const ggml_tensor * a = ggml_get_tensor(data_in, name);
        const ggml_tensor * b = ggml_get_tensor(data_out, name);
        ASSERT_TRUE(a && b) << name;
        ASSERT_EQ(ggml_nbytes(a), ggml_nbytes(b)) << name;
        EXPECT_EQ(memcmp(a->data, b->data, ggml_nbytes(a)), 0) << name;
    }
}

TEST(QuantizeOptions, ExpertRouterStaysAndEightExpertsKeepAttentionInQ8_0) {
    qv_model_config cfg;
    cfg.n_embd        = 64;
    cfg.n_ff          = 64;
    cfg.n_layer       = 2;
    cfg.n_expert      = 8;
    cfg.n_expert_used = 2;
    const std::string inp = write_model("moe.gguf", cfg);
    const std::string out = qv_temp_path("moe-q4_0.gguf");
    captured_log log;
    ASSERT_EQ(quantize(inp, out, LLAMA_FTYPE_MOSTLY_Q4_0), 0u) << log.text();
    const gguf_summary s = read_gguf(out);
    ASSERT_TRUE(s.ok);
    EXPECT_EQ(s.types.at("blk.0.ffn_gate_inp.weight"), GGML_TYPE_F32);
    EXPECT_EQ(s.types.at("blk.1.attn_v.weight"), GGML_TYPE_Q8_0);
    EXPECT_EQ(s.types.at("blk.1.attn_k.weight"), GGML_TYPE_Q8_0);
    EXPECT_EQ(s.types.at("blk.1.attn_q.weight"), GGML_TYPE_Q4_0);
    EXPECT_EQ(s.types.at("blk.1.ffn_down.7.weight"), GGML_TYPE_Q4_0);
    // the expert matrices are not counted as feed-forward layers
    EXPECT_TRUE(log.has("llama_model_quantize_internal ============ Strange model: n_attention_wv = 2, "
                        "n_feed_forward_w2 = 0, hparams.n_layer = 2\n"));
    EXPECT_TRUE(load(out));
}

TEST(QuantizeOptions, RequantizingNeedsPermission) {
    qv_model_config cfg = wide_config(GGML_TYPE_Q4_0);
    const std::string inp = write_model("wide-q4_0.gguf", cfg);
    {
        captured_log log;
        EXPECT_EQ(quantize(inp, qv_temp_path("requant-refused.gguf"), LLAMA_FTYPE_MOSTLY_Q8_0), 1u);
        EXPECT_TRUE(log.has("llama_model_quantize: failed to quantize: requantizing from type q4_0 is disabled\n")) << log.text();
    }
    std::vector<uint8_t> first;
    for (int threads : { 1, 4 }) {
        const std::string out = qv_temp_path("requant.gguf");
        ASSERT_EQ(quantize(inp, out, LLAMA_FTYPE_MOSTLY_Q8_0, [&](llama_model_quantize_params & p) {
                      p.accept_quantized_input = true;
                      p.thread_count           = threads;
                  }),
                  0u);
        const gguf_summary s = read_gguf(out);
        ASSERT_TRUE(s.ok);
        EXPECT_EQ(s.types.at("blk.0.attn_q.weight"), GGML_TYPE_Q8_0);
        EXPECT_EQ(s.types.at("blk.0.ffn_norm.weight"), GGML_TYPE_F32);
        EXPECT_TRUE(load(out));
        // the threaded dequantization gives the same floats
        const std::vector<uint8_t> bytes = qv_file_bytes(out);
        if (first.empty()) {
            first = bytes;
        } else {
            EXPECT_TRUE(bytes == first);
        }
    }
}

TEST(QuantizeOptions, InputAlignmentKeyIsRewrittenToTheWrittenLayout) {
    qv_model_config cfg = wide_config();
    cfg.edit_meta = [](gguf_context * ctx) { gguf_set_val_u32(ctx, "general.alignment", 16); };
    const std::string inp = write_model("aligned16.gguf", cfg);
    const std::string out = qv_temp_path("aligned-out.gguf");
    ASSERT_EQ(quantize(inp, out, LLAMA_FTYPE_MOSTLY_Q4_0), 0u);
    const gguf_summary s = read_gguf(out);
    ASSERT_TRUE(s.ok);
    EXPECT_EQ(s.u32.at("general.alignment"), 32);
    EXPECT_TRUE(load(out));
}

TEST(QuantizeOptions, ModelWithoutTensorsGivesMetadataOnly) {
    qv_model_config cfg;
    cfg.with_tensors = false;
    const std::string inp = write_model("no-tensors.gguf", cfg);
    const std::string out = qv_temp_path("no-tensors-out.gguf");
    ASSERT_EQ(quantize(inp, out, LLAMA_FTYPE_MOSTLY_Q4_0), 0u);
    const gguf_summary in = read_gguf(inp);
    const gguf_summary s  = read_gguf(out);
    ASSERT_TRUE(s.ok);
    EXPECT_TRUE(s.names.empty());
    // the input's pairs in order, then the two keys the quantizer adds
    std::vector<std::string> want = in.keys;
    if (std::find(want.begin(), want.end(), "general.quantization_version") == want.end()) {
        want.push_back("general.quantization_version");
    }
    if (std::find(want.begin(), want.end(), "general.file_type") == want.end()) want.push_back("general.file_type");
    EXPECT_EQ(s.keys, want);
    EXPECT_EQ(s.u32.at("general.file_type"), LLAMA_FTYPE_MOSTLY_Q4_0);
}

// ---------------------------------------------------------------------------
// Refusals

TEST(QuantizeRefusals, InvalidTargetFileTypes) {
    const std::string inp = write_model("refuse.gguf", wide_config());
    struct row {
        int32_t ftype;
        const char * text;
    };
    const std::vector<row> rows = {
        { 4,  "llama_model_quantize: failed to quantize: invalid output file type 4\n\n" },
        { 5,  "invalid output file type 5\n\n" },
        { 6,  "invalid output file type 6\n\n" },
        { 20, "invalid output file type 20\n\n" },
        { -1, "invalid output file type -1\n\n" },
        { 19, "output file type 19 (IQ2_XXS) is not supported" },
    };
    for (const row & r : rows) {
        const std::string out = qv_temp_path("refused.gguf");
        for (bool copy : { false, true }) {
            captured_log log;
            EXPECT_EQ(quantize(inp, out, r.ftype, [&](llama_model_quantize_params & p) { p.copy_tensors_unchanged = copy; }), 1u);
            EXPECT_TRUE(log.has(r.text)) << r.ftype << ": " << log.text();
            EXPECT_FALSE(file_exists(out)) << "nothing is written for ftype " << r.ftype;
        }
    }
}

TEST(QuantizeRefusals, FailedRunsLeaveNoFileBehind) {
    const std::string f32 = write_model("whole-f32.gguf", wide_config());
    const std::string q4  = write_model("whole-q4_0.gguf", wide_config(GGML_TYPE_Q4_0));
    const std::vector<uint8_t> old_bytes = { 'o', 'l', 'd', '\n' };
    struct row {
        const char *  what;
        std::string   inp;
        int32_t       ftype;
        bool          existing; // a file is at the output path before the run
        const char *  error;    // nullptr: the run succeeds
    };
    const std::vector<row> rows = {
        { "unsupported type", f32, 19, false, "(IQ2_XXS) is not supported" },
        { "unsupported type over a file", f32, 19, true, "(IQ2_XXS) is not supported" },
        { "fails midway", q4, LLAMA_FTYPE_MOSTLY_Q8_0, false, "requantizing from type q4_0 is disabled" },
        { "fails midway over a file", q4, LLAMA_FTYPE_MOSTLY_Q8_0, true, "requantizing from type q4_0 is disabled" },
        { "succeeds over a file", f32, LLAMA_FTYPE_MOSTLY_Q4_0, true, nullptr },
    };
    for (const row & r : rows) {
        const std::string dir = qv_temp_subdir("out");
        ASSERT_FALSE(dir.empty());
        const std::string out = dir + "/model.gguf";
        if (r.existing) {
            std::ofstream(out, std::ios::binary).write((const char *) old_bytes.data(), (std::streamsize) old_bytes.size());
        }
        captured_log log;
        EXPECT_EQ(quantize(r.inp, out, r.ftype), r.error ? 1u : 0u) << r.what << "\n" << log.text();
        if (r.error) {
            EXPECT_TRUE(log.has(r.error)) << r.what << "\n" << log.text();
        }
        // only the output file itself, never a temporary one
        const bool has_output = r.existing || r.error == nullptr;
        EXPECT_EQ(qv_dir_entries(dir), has_output ? std::vector<std::string>{ "model.gguf" } : std::vector<std::string>{})
            << r.what;
        if (r.error && r.existing) {
            EXPECT_TRUE(qv_file_bytes(out) == old_bytes) << r.what << ": the file at the output path is untouched";
        }
        if (!r.error) {
            EXPECT_TRUE(read_gguf(out).ok) << r.what;
        }
    }
}

TEST(QuantizeOutput, ThroughASymbolicLinkReplacesTheFileItNames) {
    const std::string inp = write_model("linked-in.gguf", wide_config());
    const std::string dir = qv_temp_subdir("linked");
    ASSERT_FALSE(dir.empty());
    ASSERT_EQ(mkdir((dir + "/real").c_str(), 0700), 0);
    std::ofstream(dir + "/real/model.gguf") << "old";
    ASSERT_EQ(symlink("real/model.gguf", (dir + "/model.gguf").c_str()), 0);

    ASSERT_EQ(quantize(inp, dir + "/model.gguf", LLAMA_FTYPE_MOSTLY_Q4_0), 0u);
    struct stat st;
    ASSERT_EQ(lstat((dir + "/model.gguf").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays";
    EXPECT_TRUE(read_gguf(dir + "/real/model.gguf").ok);
    EXPECT_EQ(qv_dir_entries(dir + "/real"), std::vector<std::string>{ "model.gguf" });

    // as a plain write would: through chains and dangling links, keeping the
    // permission bits of the file replaced
    qv_expect_output_written_as_in_place(
        [&](const std::string & out) { return quantize(inp, out, LLAMA_FTYPE_MOSTLY_Q4_0) == 0; });
}

TEST(QuantizeRefusals, OutputNamingTheInputFileLeavesItIntact) {
    const std::string inp = write_model("self.gguf", wide_config());
    const std::vector<uint8_t> before = qv_file_bytes(inp);
    const std::string link = qv_temp_path("self-link.gguf");
    ASSERT_EQ(::link(inp.c_str(), link.c_str()), 0);
    const std::string dotted = inp.substr(0, inp.rfind('/')) + "/./" + inp.substr(inp.rfind('/') + 1);

    for (const std::string & out : { inp, link, dotted }) {
        captured_log log;
        EXPECT_EQ(quantize(inp, out, LLAMA_FTYPE_MOSTLY_Q4_0), 1u) << out;
        EXPECT_TRUE(log.has("is the input file")) << log.text();
        EXPECT_TRUE(qv_file_bytes(inp) == before) << out;
    }
    EXPECT_TRUE(load(inp));
}

TEST(QuantizeRefusals, MissingPathsAndUnreadableInputs) {
    llama_model_quantize_params p = llama_model_quantize_default_params();
    const std::string out = qv_temp_path("missing.gguf");
    EXPECT_EQ(llama_model_quantize(nullptr, out.c_str(), &p), 1u);
    EXPECT_EQ(llama_model_quantize(qv_stories_path().c_str(), nullptr, &p), 1u);
    EXPECT_EQ(llama_model_quantize(qv_stories_path().c_str(), out.c_str(), nullptr), 1u);
    {
        captured_log log;
        EXPECT_EQ(llama_model_quantize((out + ".absent").c_str(), out.c_str(), &p), 1u);
        EXPECT_TRUE(log.has("llama_model_quantize: failed to quantize: ")) << log.text();
    }
    {
        // an empty output names no file: refused before the input is read
        captured_log log;
        EXPECT_EQ(llama_model_quantize((out + ".absent").c_str(), "", &p), 1u);
        EXPECT_TRUE(log.has("failed to quantize: failed to open : No such file or directory\n")) << log.text();
    }
    {
        // an output in a directory that does not exist
        captured_log log;
        EXPECT_EQ(llama_model_quantize(qv_stories_path().c_str(), (out + ".d/x/y.gguf").c_str(), &p), 1u);
        EXPECT_TRUE(log.has("failed to open")) << log.text();
    }
    if (file_exists("/dev/full")) {
        // a full disk: buffered writes fail at the latest when the file is closed
        captured_log log;
        EXPECT_EQ(llama_model_quantize(qv_stories_path().c_str(), "/dev/full", &p), 1u);
        EXPECT_TRUE(log.has("llama_model_quantize: failed to quantize: ")) << log.text();
    }
}

#ifdef QV_QUANTIZE_PROGRAM
// A numeric type is judged at its full width: a value past 32 bits must not
// wrap into a code of the numbering. Refusals come before the library runs.
TEST(QuantizeTool, TypeArgumentsOutsideTheNumberingAreRefused) {
    const std::string out = qv_temp_path("tool-out.gguf");
    const struct {
        const char * type;
        const char * text;        // in the tool's standard error
        bool         reaches_library;
    } rows[] = {
        { "4294967298", "type 4294967298 is outside the type numbering (0 to 19)\n", false },
        { "-1", "type -1 is outside the type numbering (0 to 19)\n", false },
        { "20", "type 20 is outside the type numbering (0 to 19)\n", false },
        { "99999999999999999999", "type 99999999999999999999 is outside the type numbering (0 to 19)\n", false },
        { "Q4_X", "unknown type 'Q4_X'\n", false },
        // within the numbering a code goes to the library, which opens the input
        { "2", "failed to quantize /nonexistent/model.gguf\n", true },
        { "q4_0", "failed to quantize /nonexistent/model.gguf\n", true },
    };
    for (const auto & r : rows) {
        const qv_command_result run =
            qv_command_output(std::string(QV_QUANTIZE_PROGRAM) + " /nonexistent/model.gguf " + out + " " + r.type + " 2>&1");
        ASSERT_NE(run.status, -1);
        const std::string & text   = run.out;
        const int           status = run.status;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << r.type;
        EXPECT_NE(text.find(r.text), std::string::npos) << r.type << ": " << text;
        EXPECT_EQ(text.find("failed to quantize") != std::string::npos, r.reaches_library) << r.type << ": " << text;
    }
}

// `cat model.gguf | quantize /dev/stdin out.gguf Q8_0` and its FIFO and
// directory forms: the tool fails at once with the reason and writes nothing.
TEST(QuantizeTool, InputsThatAreNotRegularFilesAreRefused) {
    const std::string out = qv_temp_path("tool-special.gguf");
    const std::vector<uint8_t> bytes = qv_file_bytes(qv_stories_path());
    for (const qv_nonregular_path & p : qv_nonregular_paths()) {
        SCOPED_TRACE(p.name);
        const qv_child_outcome got = qv_run_on_nonregular_path(p.kind, bytes, [&out](const std::string & path) {
            execl(QV_QUANTIZE_PROGRAM, QV_QUANTIZE_PROGRAM, path.c_str(), out.c_str(), "Q8_0", (char *) nullptr);
            return 127;
        });
        EXPECT_TRUE(got.exited && got.code == 1) << got.describe();
        EXPECT_NE(got.output.find("failed to open " + got.path + ": not a regular file\n"), std::string::npos)
            << got.describe();
        EXPECT_NE(got.output.find("failed to quantize " + got.path + "\n"), std::string::npos) << got.describe();
        EXPECT_EQ(qv_file_size(out), 0u);
    }
}

namespace {

const std::vector<uint8_t> k_old_output = { 'o', 'l', 'd', '\n' };

// A fresh folder for one run: empty, or holding an old model.gguf.
std::string output_folder(bool existing) {
    const std::string dir = qv_temp_subdir("signalled");
    if (existing && !dir.empty()) {
        std::ofstream(dir + "/model.gguf", std::ios::binary)
            .write((const char *) k_old_output.data(), (std::streamsize) k_old_output.size());
    }
    return dir;
}

// The folder holds what it held before the run, an old output its bytes.
void expect_folder_as_before(const std::string & dir, bool existing) {
    EXPECT_EQ(qv_dir_entries(dir), existing ? std::vector<std::string>{ "model.gguf" } : std::vector<std::string>{});
    if (existing) {
        EXPECT_TRUE(qv_file_bytes(dir + "/model.gguf") == k_old_output) << "the old output keeps its bytes";
    }
}

// Starts the tool on inp into dir/model.gguf and stops it (SIGSTOP) as soon
// as another name appears in dir: the temporary file the output is written
// to. True with the program stopped and that file still there; false when
// no such file was seen or it was gone by the stop (the run was committed
// first), the program then left running.
bool start_and_stop_while_writing(qv_program & p, const std::vector<std::string> & args, const qv_program_setup & setup,
                                  const std::string & dir, std::string & temp) {
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch < 0 || inotify_add_watch(watch, dir.c_str(), IN_CREATE | IN_MOVED_TO) < 0 ||
        !qv_start_program(p, args, setup)) {
        if (watch >= 0) close(watch);
        return false;
    }
    temp.clear();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (temp.empty() && p.out >= 0 && std::chrono::steady_clock::now() < deadline) {
        struct pollfd pfd[2] = { { watch, POLLIN, 0 }, { p.out, POLLIN, 0 } };
        if (poll(pfd, 2, 100) <= 0) continue;
        if (pfd[1].revents != 0) {
            qv_read_program_output(p, 0);
        }
        alignas(struct inotify_event) char buf[4096];
        const ssize_t n = pfd[0].revents != 0 ? read(watch, buf, sizeof(buf)) : 0;
        for (ssize_t at = 0; at < n && temp.empty();) {
            const struct inotify_event * ev = (const struct inotify_event *) (buf + at);
            if (ev->len > 0 && strcmp(ev->name, "model.gguf") != 0) {
                kill(p.pid, SIGSTOP);
                temp = ev->name;
            }
            at += (ssize_t) (sizeof(struct inotify_event) + ev->len);
        }
    }
    close(watch);
    if (temp.empty()) {
        return false;
    }
    // the stop has taken effect (or the program has ended): left to be waited for
    siginfo_t info;
    memset(&info, 0, sizeof(info));
    if (waitid(P_PID, (id_t) p.pid, &info, WSTOPPED | WEXITED | WNOWAIT) != 0 || info.si_code != CLD_STOPPED) {
        return false;
    }
    return access((dir + "/" + temp).c_str(), F_OK) == 0;
}

} // namespace

// A file-size limit met while the output is written ends the tool by SIGXFSZ
// with nothing left beside the output; a caller that ignores SIGXFSZ gets
// the refused write (EFBIG) as a failed run instead, with the same folder.
TEST(QuantizeTool, FileSizeLimitEndsItAndLeavesNothing) {
    const struct {
        const char * what;
        bool         existing;    // an old output is there
        bool         ignore_xfsz; // the caller ignores SIGXFSZ
    } rows[] = {
        { "new output", false, false },
        { "over an old output", true, false },
        { "SIGXFSZ ignored, over an old output", true, true },
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.what);
        const std::string dir = output_folder(r.existing);
        ASSERT_FALSE(dir.empty());
        qv_program_setup setup;
        setup.fsize_limit = 64 * 1024; // the output is about 1 MiB
        if (r.ignore_xfsz) setup.ignored = { SIGXFSZ };
        qv_program p;
        ASSERT_TRUE(qv_start_program(p, { QV_QUANTIZE_PROGRAM, qv_stories_path(), dir + "/model.gguf", "F32", "2" }, setup));
        const int status = qv_finish_program(p);
        if (r.ignore_xfsz) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << qv_describe_status(status) << "\n" << p.output;
            EXPECT_NE(p.output.find("failed to quantize"), std::string::npos) << p.output;
        } else {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << qv_describe_status(status) << "\n"
                                                                            << p.output;
        }
        expect_folder_as_before(dir, r.existing);
    }
}

// SIGINT, SIGTERM or SIGHUP while the output is written: the tool ends by
// that signal, the temporary file and an output it made are gone, an old
// output keeps its bytes. Under nohup (SIGHUP ignored) the run goes on.
TEST(QuantizeTool, SignalDuringTheWriteEndsItAndLeavesNothing) {
    // 27 MiB of F32 weights, into k-quants on one thread: a few tenths of a
    // second of writing
    qv_model_config cfg = wide_config();
    cfg.n_embd = 512;
    cfg.n_head = 8;
    cfg.n_ff   = 1536;
    const std::string inp = write_model("signalled-in.gguf", cfg);
    const struct {
        int  sig;
        bool existing; // an old output is there
        bool ignored;  // the tool starts with the signal ignored
    } rows[] = {
        { SIGINT, false, false },
        { SIGINT, true, false },
        { SIGTERM, false, false },
        { SIGTERM, true, false },
        { SIGHUP, false, false },
        { SIGHUP, true, true },
    };
    for (const auto & r : rows) {
        const std::string what = std::string(strsignal(r.sig)) + (r.existing ? ", over an old output" : ", new output") +
                                 (r.ignored ? ", ignored" : "");
        SCOPED_TRACE(what);
        qv_program_setup setup;
        if (r.ignored) setup.ignored = { r.sig };
        bool        stopped = false;
        std::string dir, temp;
        qv_program  p;
        for (int attempt = 0; attempt < 5 && !stopped; attempt++) {
            dir = output_folder(r.existing);
            ASSERT_FALSE(dir.empty());
            p = qv_program();
            stopped = start_and_stop_while_writing(
                p, { QV_QUANTIZE_PROGRAM, inp, dir + "/model.gguf", "Q4_K_M", "1" }, setup, dir, temp);
            if (!stopped && p.pid > 0) {
                kill(p.pid, SIGCONT);
                qv_finish_program(p);
            }
        }
        ASSERT_TRUE(stopped) << "the tool was never stopped while its temporary file was there\n" << p.output;
        kill(p.pid, r.sig);
        kill(p.pid, SIGCONT);
        const int status = qv_finish_program(p);
        if (r.ignored) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << qv_describe_status(status) << "\n" << p.output;
            EXPECT_EQ(qv_dir_entries(dir), std::vector<std::string>{ "model.gguf" });
            EXPECT_TRUE(read_gguf(dir + "/model.gguf").ok);
        } else {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == r.sig) << qv_describe_status(status) << "\n"
                                                                          << p.output;
            EXPECT_EQ(access((dir + "/" + temp).c_str(), F_OK), -1) << temp << " is left";
            expect_folder_as_before(dir, r.existing);
        }
    }
}
#endif

TEST(QuantizeDefaults, Record) {
    const llama_model_quantize_params p = llama_model_quantize_default_params();
    EXPECT_EQ(sizeof(p), 12u);
    EXPECT_EQ(p.thread_count, 0);
    EXPECT_EQ(p.ftype, LLAMA_FTYPE_MOSTLY_Q5_1);
    EXPECT_FALSE(p.accept_quantized_input);
    EXPECT_TRUE(p.quantize_output_matrix);
    EXPECT_FALSE(p.copy_tensors_unchanged);
    EXPECT_FALSE(p.single_type);
}
