// The test model factory writes models that the loader reads back whole:
// every architecture with a weight list, every weight type it offers.

#include "ggml-quants.h"
#include "llama-impl.h"
#include "llama-loader.h"
#include "llama-model.h"
#include "model-factory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct quiet_log {
    quiet_log() { llama_log_set([](enum llama_log_level, const char *, void *) {}, nullptr); }
    ~quiet_log() { llama_log_set(nullptr, nullptr); }
};

std::vector<float> first_row(const struct ggml_tensor * t) {
    std::vector<float> row((size_t) t->ne[0]);
    const int n = (int) t->ne[0];
    switch (t->type) {
        case GGML_TYPE_F32:  memcpy(row.data(), t->data, n * sizeof(float)); break;
        case GGML_TYPE_F16:  ggml_fp16_to_fp32_row((const ggml_fp16_t *) t->data, row.data(), n); break;
        case GGML_TYPE_Q8_0: dequantize_row_q8_0((const block_q8_0 *) t->data, row.data(), n); break;
        case GGML_TYPE_Q4_0: dequantize_row_q4_0((const block_q4_0 *) t->data, row.data(), n); break;
        default: ADD_FAILURE() << "unexpected type";
    }
    return row;
}

} // namespace

TEST(ModelFactory, EveryArchitectureAndWeightTypeLoadsBack) {
    quiet_log quiet;
    llama_backend_init(false);
    const char * archs[] = { "llama", "falcon", "baichuan", "gpt2", "mpt", "starcoder", "persimmon",
                             "refact", "bloom", "stablelm", "qwen", "phi2", "plamo" };
    const enum ggml_type types[] = { GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_Q8_0, GGML_TYPE_Q4_0 };
    for (const char * arch : archs) {
        for (enum ggml_type type : types) {
            SCOPED_TRACE(std::string(arch) + " " + ggml_type_name(type));
            qv_model_config cfg;
            cfg.arch = arch;
            cfg.wtype = type;
            cfg.vocab = std::string(arch) == "gpt2" ? QV_VOCAB_BPE : QV_VOCAB_SPM;
            if (cfg.arch == "baichuan") {
                cfg.n_layer = 32; // the only sizes it runs
            }
            if (cfg.arch == "persimmon") {
                cfg.n_embd = 64; // its query/key norms are 64 wide: one head
                cfg.n_head = 1;
            }
            const std::string path = qv_temp_path("factory.gguf");
            ASSERT_TRUE(qv_write_model(path, cfg));

            llama_model model;
            llama_model_loader ml(path, true, nullptr);
            llm_load_arch(ml, model);
            llm_load_hparams(ml, model);
            EXPECT_EQ(model.hparams.n_vocab, qv_vocab_size(cfg));
            EXPECT_EQ(ggml_ftype_to_ggml_type((ggml_ftype) ml.ftype), type); // stated by general.file_type

            const std::vector<qv_tensor_desc> list = qv_model_tensors(cfg);
            ASSERT_EQ((int) list.size(), ml.n_tensors);
            struct ggml_init_params params = { (list.size() + 1) * ggml_tensor_overhead(), NULL, true };
            struct ggml_context * ctx = ggml_init(params);
            for (const auto & d : list) {
                struct ggml_tensor * t = ml.create_tensor(ctx, d.name, d.ne, GGML_BACKEND_CPU);
                EXPECT_EQ(t->type, d.type) << d.name;
            }
            ml.done_getting_tensors();
            ml.init_mapping(false);
            ASSERT_TRUE(ml.load_all_data(ctx, nullptr, nullptr, nullptr, nullptr));

            // weights are small and not all zero; norms sit around 1
            const std::vector<float> emb = first_row(ggml_get_tensor(ctx, "token_embd.weight"));
            float amax = 0.0f;
            for (float v : emb) {
                amax = std::max(amax, std::fabs(v));
            }
            EXPECT_GT(amax, 0.0f);
            EXPECT_LE(amax, cfg.weight_scale * 1.01f);
            const std::vector<float> norm = first_row(ggml_get_tensor(ctx, "output_norm.weight"));
            EXPECT_NEAR(norm[0], 1.0f, cfg.weight_scale);
            ggml_free(ctx);
        }
    }
}

TEST(ModelFactory, VocabulariesHaveTheirKeys) {
    quiet_log quiet;
    for (qv_vocab_kind kind : { QV_VOCAB_SPM, QV_VOCAB_BPE }) {
        qv_model_config cfg;
        cfg.vocab = kind;
        cfg.with_tensors = false;
        const std::string path = qv_temp_path("vocab.gguf");
        ASSERT_TRUE(qv_write_model(path, cfg));
        llama_model_loader ml(path, false, nullptr);
        std::string model_name;
        ml.get_key(LLM_KV_TOKENIZER_MODEL, model_name);
        EXPECT_EQ(model_name, kind == QV_VOCAB_SPM ? "llama" : "gpt2");
        uint32_t n = 0;
        ml.get_arr_n(LLM_KV_TOKENIZER_LIST, n);
        EXPECT_EQ(n, qv_vocab_size(cfg));
        uint32_t n_other = 0;
        EXPECT_EQ(ml.get_arr_n(LLM_KV_TOKENIZER_MERGES, n_other, false), kind == QV_VOCAB_BPE);
        EXPECT_EQ(ml.get_arr_n(LLM_KV_TOKENIZER_SCORES, n_other, false), kind == QV_VOCAB_SPM);
        const int tokens = gguf_find_key(ml.ctx_gguf, "tokenizer.ggml.tokens");
        if (kind == QV_VOCAB_SPM) {
            EXPECT_STREQ(gguf_get_arr_str(ml.ctx_gguf, tokens, 3 + 0x41), "<0x41>");
        } else {
            EXPECT_STREQ(gguf_get_arr_str(ml.ctx_gguf, tokens, 'A'), "A");
            EXPECT_STREQ(gguf_get_arr_str(ml.ctx_gguf, tokens, ' '), "\xc4\xa0"); // the image of a space
            EXPECT_STREQ(gguf_get_arr_str(ml.ctx_gguf, tokens, (int) n - 1), "<|endoftext|>");
        }
    }
}
