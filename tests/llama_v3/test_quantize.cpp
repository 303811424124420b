// The LLaMA v3 quantizer: every file type and k-quant mix on a small F32
// model, read back through the runtime's loader and compared with the F32
// weights; the bytes for one and several threads; the fallbacks for extents
// a k-quant cannot hold; refusals, which leave no output behind.

#include "llama_v3-loader.h"
#include "v3-fixtures.h"
#include "quantize-outputs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// n_embd and n_ff multiples of 256, so that every matrix takes a k-quant.
qv_ggml_model_config kquant_config(uint32_t n_vocab) {
    qv_ggml_model_config cfg;
    cfg.hparams.n_embd  = 256;
    cfg.hparams.n_mult  = 256;
    cfg.hparams.n_head  = 4;
    cfg.hparams.n_rot   = 64;
    cfg.hparams.n_layer = 2;
    cfg.n_extra_tokens  = n_vocab - 259;
    return cfg;
}

std::vector<uint8_t> file_bytes(const std::string & path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool exists(const std::string & path) {
    return std::ifstream(path).good();
}

std::vector<float> to_floats(enum ggml_type type, const uint8_t * data, size_t n) {
    std::vector<float> out(n);
    if (type == GGML_TYPE_F32) {
        memcpy(out.data(), data, n * sizeof(float));
    } else if (type == GGML_TYPE_F16) {
        ggml_fp16_to_fp32_row((const ggml_fp16_t *) data, out.data(), (int) n);
    } else {
        ggml_internal_get_type_traits(type).to_float(data, out.data(), (int) n);
    }
    return out;
}

// Root-mean-square error relative to the values' root mean square.
double relative_rms_error(const std::vector<float> & ref, const std::vector<float> & got) {
    double err = 0, sum = 0;
    for (size_t i = 0; i < ref.size(); i++) {
        err += (ref[i] - got[i]) * (double) (ref[i] - got[i]);
        sum += ref[i] * (double) ref[i];
    }
    return std::sqrt(err / sum);
}

double tolerance(enum ggml_type type) {
    switch (type) {
        case GGML_TYPE_F32:  return 0.0;
        case GGML_TYPE_F16:  return 1e-3;
        case GGML_TYPE_Q8_0: return 0.01;
        case GGML_TYPE_Q6_K: return 0.03;
        case GGML_TYPE_Q5_0:
        case GGML_TYPE_Q5_1:
        case GGML_TYPE_Q5_K: return 0.06;
        case GGML_TYPE_Q4_0:
        case GGML_TYPE_Q4_1:
        case GGML_TYPE_Q4_K: return 0.12;
        case GGML_TYPE_Q3_K: return 0.25;
        default:             return 0.45;
    }
}

struct read_back {
    std::unique_ptr<llama_v3_model_loader> ml;
    std::map<std::string, enum ggml_type>  types;
};

// The expected type of each matrix of a 2-layer model under the mixes.
enum ggml_type expected_type(int ftype, enum ggml_type base, const std::string & name) {
    if (name == "output.weight") {
        return GGML_TYPE_Q6_K;
    }
    const bool layer1 = name.find("layers.1.") == 0;
    const bool wv_w2  = name.find("attention.wv.weight") != std::string::npos ||
                        name.find("feed_forward.w2.weight") != std::string::npos;
    const bool wo     = name.find("attention.wo.weight") != std::string::npos;
    if (wv_w2 || wo) {
        if (ftype == 10 || ftype == 12) {
            return GGML_TYPE_Q4_K;
        }
        if (ftype == 13) {
            return GGML_TYPE_Q5_K;
        }
        // of two layers, the second gets more bits (i >= 7n/8)
        if (wv_w2 && (ftype == 15 || ftype == 17) && layer1) {
            return GGML_TYPE_Q6_K;
        }
    }
    return base;
}

} // namespace

TEST(LlamaV3Quantize, EveryFileTypeReadsBackCloseToTheF32WeightsWithTheSameBytesForAnyThreadCount) {
    const qv_ggml_file  model = qv_ggml_llama_model(kquant_config(512));
    const std::string   inp   = v3_write(model, "v3-quant-in.bin");
    std::map<std::string, const qv_ggml_tensor *> originals;
    for (const qv_ggml_tensor & t : model.tensors) {
        originals[t.name] = &t;
    }

    const std::vector<std::pair<int, enum ggml_type>> ftypes = {
        { 0, GGML_TYPE_F32 },   { 1, GGML_TYPE_F16 },   { 2, GGML_TYPE_Q4_0 },  { 3, GGML_TYPE_Q4_1 },
        { 7, GGML_TYPE_Q8_0 },  { 8, GGML_TYPE_Q5_0 },  { 9, GGML_TYPE_Q5_1 },  { 10, GGML_TYPE_Q2_K },
        { 11, GGML_TYPE_Q3_K }, { 12, GGML_TYPE_Q3_K }, { 13, GGML_TYPE_Q3_K }, { 14, GGML_TYPE_Q4_K },
        { 15, GGML_TYPE_Q4_K }, { 16, GGML_TYPE_Q5_K }, { 17, GGML_TYPE_Q5_K }, { 18, GGML_TYPE_Q6_K },
    };
    std::string last_out;
    for (const auto & ft : ftypes) {
        SCOPED_TRACE("ftype " + std::to_string(ft.first));
        llama_v3_model_quantize_params qp = llama_v3_model_quantize_default_params();
        qp.ftype = (enum llama_v3_ftype) ft.first;

        const std::string out1 = qv_temp_path("v3-quant-1.bin");
        const std::string out4 = qv_temp_path("v3-quant-4.bin");
        {
            v3_log log;
            qp.n_threads = 1;
            ASSERT_EQ(llama_v3_model_quantize(inp.c_str(), out1.c_str(), &qp), 0) << log.text();
            qp.n_threads = 4;
            ASSERT_EQ(llama_v3_model_quantize(inp.c_str(), out4.c_str(), &qp), 0) << log.text();
            EXPECT_TRUE(log.has("llama: saving model to " + out4 + "\n"));
            EXPECT_TRUE(log.has("llama_v3_model_quantize_internal: quant size  = "));
        }
        EXPECT_EQ(file_bytes(out1), file_bytes(out4));
        last_out = out4;

        v3_log quiet;
        llama_v3_model_loader ml(out4, false);
        EXPECT_EQ(ml.file_loader->file_version, LLAMA_V3_FILE_VERSION_GGJT_V3);
        EXPECT_EQ((int) ml.file_loader->hparams.ftype, ft.first);
        EXPECT_EQ(ml.file_loader->vocab.id_to_token.size(), 512u);
        EXPECT_EQ(ml.file_loader->vocab.id_to_token[300].score, model.vocab[300].score);
        ASSERT_EQ(ml.tensors_map.tensors.size(), model.tensors.size());

        for (llama_v3_load_tensor & lt : ml.tensors_map.tensors) {
            SCOPED_TRACE(lt.name);
            const qv_ggml_tensor & orig = *originals.at(lt.name);
            EXPECT_EQ(lt.ne, orig.ne);
            const enum ggml_type want = orig.ne.size() == 1 ? GGML_TYPE_F32
                                        : ft.second == GGML_TYPE_F32 ? GGML_TYPE_F32
                                                                       : expected_type(ft.first, ft.second, lt.name);
            EXPECT_EQ(lt.type, want) << ggml_type_name(lt.type);

            std::vector<uint8_t> data(lt.size);
            lt.data = data.data();
            ml.read_tensor_data(lt);
            const size_t n = orig.data.size() / sizeof(float);
            std::vector<float> ref(n);
            memcpy(ref.data(), orig.data.data(), orig.data.size());
            EXPECT_LE(relative_rms_error(ref, to_floats(lt.type, data.data(), n)), tolerance(lt.type));
        }
    }

    // the whole model loads through the runtime
    v3_log quiet;
    llama_v3_context_params p = v3_params();
    p.map_file = false;
    llama_v3_model * m = llama_v3_load_model_from_file(last_out.c_str(), p);
    EXPECT_NE(m, nullptr) << quiet.text();
    llama_v3_free_model(m);
}

TEST(LlamaV3Quantize, ExtentsAK_QuantCannotHoldFallBackForTheEmbeddingAndOutputOnly) {
    const std::string inp = v3_write(qv_ggml_llama_model(kquant_config(288)), "v3-quant-288.bin");
    const std::string out = qv_temp_path("v3-quant-288-out.bin");
    llama_v3_model_quantize_params qp = llama_v3_model_quantize_default_params();
    qp.ftype     = LLAMA_V3_FTYPE_MOSTLY_Q4_K_S;
    qp.n_threads = 2;

    v3_log log;
    ASSERT_EQ(llama_v3_model_quantize(inp.c_str(), out.c_str(), &qp), 0) << log.text();
    EXPECT_TRUE(log.has_entry("\n\nTensor sizes 256 x 288 are not divisible by 256, required for k-quants.\n",
                              LLAMA_V3_LOG_LEVEL_WARN));
    EXPECT_TRUE(log.has_entry("F16 will be used for this tensor instead.\n", LLAMA_V3_LOG_LEVEL_WARN));
    EXPECT_TRUE(log.has_entry("Q4_0 will be used for this tensor instead.\n", LLAMA_V3_LOG_LEVEL_WARN));

    llama_v3_model_loader ml(out, false);
    std::map<std::string, enum ggml_type> types;
    for (const llama_v3_load_tensor & lt : ml.tensors_map.tensors) {
        types[lt.name] = lt.type;
    }
    EXPECT_EQ(types.at("tok_embeddings.weight"), GGML_TYPE_Q4_0);
    EXPECT_EQ(types.at("output.weight"), GGML_TYPE_F16);
    EXPECT_EQ(types.at("layers.0.attention.wq.weight"), GGML_TYPE_Q4_K);
    EXPECT_EQ(types.at("norm.weight"), GGML_TYPE_F32);
}

TEST(LlamaV3Quantize, RequantizingAndOlderContainers) {
    // a "ggml" F16 file (no scores) into Q8_0: dummy scores and a histogram
    qv_ggml_model_config cfg;
    cfg.container = QV_GGML;
    cfg.wtype     = GGML_TYPE_F16;
    const std::string inp = v3_write(qv_ggml_llama_model(cfg), "v3-quant-ggml.bin");
    const std::string out = qv_temp_path("v3-quant-ggml-out.bin");
    llama_v3_model_quantize_params qp = llama_v3_model_quantize_default_params();
    qp.ftype           = LLAMA_V3_FTYPE_MOSTLY_Q8_0;
    qp.quantize_output = false;
    {
        v3_log log;
        ASSERT_EQ(llama_v3_model_quantize(inp.c_str(), out.c_str(), &qp), 0) << log.text();
        EXPECT_TRUE(log.has_entry("llama: WARNING: input is an old file that doesn't have scores; will add dummy "
                                  "scores\n",
                                  LLAMA_V3_LOG_LEVEL_WARN));
        EXPECT_TRUE(log.has("llama_v3_model_quantize_internal: hist: "));
        EXPECT_TRUE(log.has("quantizing to q8_0 .. "));
    }
    {
        v3_log quiet;
        llama_v3_model_loader ml(out, false);
        for (const llama_v3_load_tensor & lt : ml.tensors_map.tensors) {
            if (lt.name == "output.weight") {
                EXPECT_EQ(lt.type, GGML_TYPE_F16); // left as it was
            } else if (lt.ne.size() == 2) {
                EXPECT_EQ(lt.type, GGML_TYPE_Q8_0) << lt.name;
            }
        }
        EXPECT_EQ(ml.file_loader->vocab.id_to_token[5].score, 0.0f);
    }

    // the Q8_0 file again, into Q4_0: refused unless requantizing is allowed
    const std::string out2 = qv_temp_path("v3-quant-requant.bin");
    qp.ftype = LLAMA_V3_FTYPE_MOSTLY_Q4_0;
    {
        v3_log log;
        EXPECT_EQ(llama_v3_model_quantize(out.c_str(), out2.c_str(), &qp), 1);
        EXPECT_TRUE(log.has_entry("llama_v3_model_quantize: failed to quantize: requantizing from type q8_0 is "
                                  "disabled\n",
                                  LLAMA_V3_LOG_LEVEL_ERROR))
            << log.text();
        EXPECT_FALSE(exists(out2));
    }
    qp.requantize_allowed = true;
    qp.n_threads          = 3;
    {
        v3_log log;
        EXPECT_EQ(llama_v3_model_quantize(out.c_str(), out2.c_str(), &qp), 0) << log.text();
        llama_v3_model_loader ml(out2, false);
        EXPECT_EQ(ml.tensors_map.tensors.at(ml.tensors_map.index_by_name.at("layers.1.feed_forward.w1.weight")).type,
                  GGML_TYPE_Q4_0);
    }
}

TEST(LlamaV3Quantize, RefusalsLeaveNoOutputAndKeepAnExistingFile) {
    const std::string inp = v3_write(qv_ggml_llama_model(qv_ggml_model_config()), "v3-quant-small.bin");
    struct refusal {
        int         ftype;
        std::string message;
    };
    const std::vector<refusal> cases = {
        { 4, "llama_v3_model_quantize: failed to quantize: invalid output file type 4\n\n" },
        { 19, "llama_v3_model_quantize: failed to quantize: invalid output file type 19\n\n" },
        // 32 x 32 matrices hold no 256-value block
        { 14, "llama_v3_model_quantize: failed to quantize: Unsupported tensor size encountered\n\n" },
    };
    const std::string out = qv_temp_path("v3-quant-refused.bin");
    for (const refusal & r : cases) {
        SCOPED_TRACE(r.ftype);
        {
            std::ofstream keep(out, std::ios::binary | std::ios::trunc);
            keep << "keep me";
        }
        llama_v3_model_quantize_params qp = llama_v3_model_quantize_default_params();
        qp.ftype = (enum llama_v3_ftype) r.ftype;
        v3_log log;
        EXPECT_EQ(llama_v3_model_quantize(inp.c_str(), out.c_str(), &qp), 1);
        EXPECT_TRUE(log.has_entry(r.message, LLAMA_V3_LOG_LEVEL_ERROR)) << log.text();
        EXPECT_EQ(qv_file_text(out), "keep me");
    }

    v3_log log;
    llama_v3_model_quantize_params qp = llama_v3_model_quantize_default_params();
    EXPECT_EQ(llama_v3_model_quantize(qv_temp_path("v3-missing.bin").c_str(), out.c_str(), &qp), 1);
    EXPECT_TRUE(log.has("llama_v3_model_quantize: failed to quantize: failed to open ")) << log.text();

    // an empty output names no file: refused before the input is read
    v3_log empty_log;
    EXPECT_EQ(llama_v3_model_quantize(qv_temp_path("v3-missing.bin").c_str(), "", &qp), 1);
    EXPECT_TRUE(empty_log.has("failed to quantize: failed to open : No such file or directory\n")) << empty_log.text();
}

TEST(LlamaV3Quantize, FailedRunsLeaveNoOutputAndTheInputIsNeverWritten) {
    qv_ggml_model_config quantized_cfg;
    quantized_cfg.wtype = GGML_TYPE_Q4_0;
    const qv_quantize_run run = [](const std::string & in, const std::string & out) {
        llama_v3_model_quantize_params qp = llama_v3_model_quantize_default_params();
        qp.ftype = LLAMA_V3_FTYPE_MOSTLY_Q8_0;
        v3_log log;
        return qv_quantize_outcome{ llama_v3_model_quantize(in.c_str(), out.c_str(), &qp) == 0, log.text() };
    };
    // Q4_0 matrices are refused (requantizing is off) after the header and the vocabulary were written
    qv_expect_safe_quantizer_files(run, v3_write(qv_ggml_llama_model(qv_ggml_model_config()), "v3-quant-good.bin"),
                                   v3_write(qv_ggml_llama_model(quantized_cfg), "v3-quant-q4.bin"),
                                   "llama_v3_model_quantize: failed to quantize: output file ");
}

namespace {

// The reason of a refused load: its "error loading model: " line without
// that prefix and the line break; "" when the load gave none.
std::string v3_load_reason(const v3_log & log) {
    const std::string prefix = "error loading model: ";
    const std::string line   = log.line(prefix);
    if (line.empty()) {
        return "";
    }
    const std::string reason = line.substr(prefix.size());
    return reason.empty() || reason.back() != '\n' ? reason : reason.substr(0, reason.size() - 1);
}

} // namespace

// A quantizer refuses, in its loader's words, what the loader refuses, and
// what it writes loads: each damaged input is loaded and quantized, and the
// two agree; every output that is written loads and evaluates.
TEST(LlamaV3Quantize, DamagedInputsAreRefusedAsTheLoaderRefusesThem) {
    typedef std::function<void(qv_ggml_file &)> damage_fn;
    auto hp = [](void (*f)(qv_ggml_hparams &)) { return damage_fn([f](qv_ggml_file & m) { f(m.hparams); }); };
    struct row {
        const char * what;
        damage_fn    damage;
        const char * reason;       // NULL: the output is written and loads
        bool         input_loads;  // the runtime loads the input itself
        int          n_gqa;        // the load option the file needs
        uint32_t     n_embd;       // of the model built
    };
    const row rows[] = {
        { "as written", [](qv_ggml_file &) {}, NULL, true, 1, 32 },
        { "n_layer 3 of 2", hp([](qv_ggml_hparams & h) { h.n_layer = 3; }),
          "llama: tensor 'layers.2.attention_norm.weight' is missing from model", false, 1, 32 },
        { "n_layer 1 of 2", hp([](qv_ggml_hparams & h) { h.n_layer = 1; }),
          "llama: file contained more tensors than expected", false, 1, 32 },
        { "n_layer 33", hp([](qv_ggml_hparams & h) { h.n_layer = 33; }), "unsupported layer count 33", false, 1, 32 },
        { "n_embd 64 of 32", hp([](qv_ggml_hparams & h) { h.n_embd = 64; }),
          "n_rot = 8, expected n_embd / n_head = 16", false, 1, 32 },
        { "n_embd 64 of 32 with n_rot 16", hp([](qv_ggml_hparams & h) { h.n_embd = 64, h.n_rot = 16; }),
          "llama: tensor 'tok_embeddings.weight' has wrong shape", false, 1, 32 },
        { "n_head 0", hp([](qv_ggml_hparams & h) { h.n_head = 0; }), "n_head is 0", false, 1, 32 },
        { "n_head 8", hp([](qv_ggml_hparams & h) { h.n_head = 8; }), "n_rot = 8, expected n_embd / n_head = 4",
          false, 1, 32 },
        { "n_mult 0", hp([](qv_ggml_hparams & h) { h.n_mult = 0; }), "n_mult is 0", false, 1, 32 },
        { "n_mult 100", hp([](qv_ggml_hparams & h) { h.n_mult = 100; }),
          "llama: tensor 'layers.0.feed_forward.w1.weight' has wrong shape", false, 1, 32 },
        { "n_rot 6", hp([](qv_ggml_hparams & h) { h.n_rot = 6; }), "n_rot = 6, expected", false, 1, 32 },
        { "n_vocab 289 of 288", hp([](qv_ggml_hparams & h) { h.n_vocab = 289; }), "", false, 1, 32 },
        { "n_vocab 0", hp([](qv_ggml_hparams & h) { h.n_vocab = 0; }), "", false, 1, 32 },
        { "no tensors", [](qv_ggml_file & m) { m.tensors.clear(); },
          "llama: tensor 'tok_embeddings.weight' is missing from model", false, 1, 32 },
        { "an extra tensor", [](qv_ggml_file & m) { m.tensors.push_back({ "extra.weight", GGML_TYPE_F32, { 4 }, {} }); },
          "llama: file contained more tensors than expected", false, 1, 32 },
        // key and value heads shared by two query heads: the load needs n_gqa 2
        { "grouped-query heads",
          [](qv_ggml_file & m) {
              for (qv_ggml_tensor & t : m.tensors) {
                  if (t.name.find(".attention.wk.") != std::string::npos ||
                      t.name.find(".attention.wv.") != std::string::npos) {
                      t.ne[1] = 16;
                      t.data.resize(32 * 16 * 4);
                  }
              }
          },
          NULL, true, 2, 32 },
        // rows of 48 values fit no 32-value block: the input loads, its Q8_0 rewrite would not
        { "rows of 48 values", [](qv_ggml_file & m) { m.hparams.n_rot = 12; },
          "llama: tensor 'tok_embeddings.weight' has 48 values per row, not a multiple of the 32 of a q8_0 block", true,
          1, 48 },
    };
    const llama_v3_token tokens[] = { 1, 7 };
    for (const row & r : rows) {
        SCOPED_TRACE(r.what);
        qv_ggml_model_config cfg;
        cfg.hparams.n_embd = r.n_embd;
        qv_ggml_file m     = qv_ggml_llama_model(cfg);
        r.damage(m);
        const std::string in  = v3_write(m, "v3-damaged.bin");
        const std::string out = qv_temp_path("v3-damaged-q.bin");

        llama_v3_context_params p = v3_params();
        p.n_gqa                   = r.n_gqa;
        std::string loader_reason;
        {
            v3_log                log;
            llama_v3_model *      model = llama_v3_load_model_from_file(in.c_str(), p);
            EXPECT_EQ(model != nullptr, r.input_loads) << log.text();
            loader_reason = v3_load_reason(log);
            llama_v3_free_model(model);
        }

        llama_v3_model_quantize_params qp = llama_v3_model_quantize_default_params();
        qp.ftype     = LLAMA_V3_FTYPE_MOSTLY_Q8_0;
        qp.n_threads = 1;
        v3_log     qlog;
        const int  rc = llama_v3_model_quantize(in.c_str(), out.c_str(), &qp);
        if (r.reason == NULL) {
            ASSERT_EQ(rc, 0) << qlog.text();
            v3_log           log;
            llama_v3_model * model = llama_v3_load_model_from_file(out.c_str(), p);
            ASSERT_NE(model, nullptr) << log.text();
            llama_v3_context * ctx = llama_v3_new_context_with_model(model, p);
            ASSERT_NE(ctx, nullptr) << log.text();
            EXPECT_EQ(llama_v3_eval(ctx, tokens, 2, 0, 1), 0);
            llama_v3_free(ctx);
            llama_v3_free_model(model);
            continue;
        }
        EXPECT_EQ(rc, 1);
        EXPECT_FALSE(exists(out)) << "no output is left";
        const std::string reason = r.input_loads ? std::string(r.reason) : loader_reason;
        EXPECT_NE(reason.find(r.reason), std::string::npos) << reason;
        // the quantizer's reason is the loader's
        EXPECT_TRUE(qlog.has("llama_v3_model_quantize: failed to quantize: " + reason)) << qlog.text()
                                                                                        << "\nthe loader said: " << reason;
    }
}

// The first part of a model split over two files holds slices of its
// matrices: it is refused, in the load's words, and so an output named after
// the second part never replaces it.
TEST(LlamaV3Quantize, PartOfASplitModelIsRefusedAndNoPartIsReplaced) {
    const std::string in = qv_temp_path("v3-split.bin");
    ASSERT_TRUE(qv_write_ggml_parts(in, qv_ggml_split_parts(qv_ggml_llama_model(qv_ggml_model_config()), 2)));
    const std::vector<uint8_t> part1 = file_bytes(in + ".1");
    const char * const reason = "llama: tensor 'tok_embeddings.weight' has wrong shape; expected    32 x   288, got    16 x   288";
    {
        v3_log log;
        EXPECT_EQ(llama_v3_load_model_from_file(in.c_str(), v3_params()), nullptr);
        EXPECT_EQ(v3_load_reason(log), reason);
    }
    for (const std::string & out : { qv_temp_path("v3-split-q.bin"), in + ".1" }) {
        SCOPED_TRACE(out);
        llama_v3_model_quantize_params qp = llama_v3_model_quantize_default_params();
        qp.ftype = LLAMA_V3_FTYPE_MOSTLY_Q8_0;
        v3_log log;
        EXPECT_EQ(llama_v3_model_quantize(in.c_str(), out.c_str(), &qp), 1);
        EXPECT_TRUE(log.has(std::string("llama_v3_model_quantize: failed to quantize: ") + reason)) << log.text();
    }
    EXPECT_FALSE(exists(qv_temp_path("v3-split-q.bin")));
    EXPECT_EQ(file_bytes(in + ".1"), part1);
}
