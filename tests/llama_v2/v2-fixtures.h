#pragma once

// Fixtures of the LLaMA v2 runtime tests: tiny LLaMA files of every
// GGML-family container, their matrices in the block layout the file's
// format uses, written whole or in two parts, and loads whose standard output
// and error are collected.

#include "llama_v2.h"
#include "ggml_v2.h"
#include "ggml_v2-quants.h"
#include "ggml-llama-writer.h"
#include "temp-files.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

// The file-type word that names a matrix type.
inline uint32_t v2_ftype_of(enum ggml_v2_type t) {
    switch (t) {
        case GGML_V2_TYPE_F32:
            return 0;
        case GGML_V2_TYPE_F16:
            return 1;
        case GGML_V2_TYPE_Q4_0:
            return 2;
        case GGML_V2_TYPE_Q4_1:
            return 3;
        case GGML_V2_TYPE_Q4_2:
            return 5;
        case GGML_V2_TYPE_Q4_3:
            return 6;
        case GGML_V2_TYPE_Q8_0:
            return 7;
        case GGML_V2_TYPE_Q5_0:
            return 8;
        case GGML_V2_TYPE_Q5_1:
            return 9;
        default:
            return 0;
    }
}

// Stores every matrix of a file of F32 tensors as wtype, quantized into the
// unshuffled block layout when unshuffled is set, else into the older one.
inline void v2_store_matrices(qv_ggml_file & f, enum ggml_v2_type wtype, bool unshuffled) {
    f.hparams.ftype = v2_ftype_of(wtype);
    for (qv_ggml_tensor & t : f.tensors) {
        if (t.ne.size() != 2 || wtype == GGML_V2_TYPE_F32) {
            continue;
        }
        const size_t n = t.data.size() / sizeof(float);
        std::vector<float> values(n);
        memcpy(values.data(), t.data.data(), t.data.size());
        t.type = (uint32_t) wtype;
        t.data.assign(n * ggml_v2_type_size(wtype) / ggml_v2_blck_size(wtype), 0);
        if (wtype == GGML_V2_TYPE_F16) {
            ggml_v2_fp32_to_fp16_row(values.data(), (ggml_v2_fp16_t *) t.data.data(), n);
            continue;
        }
        int64_t hist[16]     = {};
        const size_t written = unshuffled
                                   ? ggml_v2_quantize_chunk(wtype, values.data(), t.data.data(), 0, (int) n, hist)
                                   : ggml_v2_quantize_chunk_v2(wtype, values.data(), t.data.data(), 0, (int) n, hist);
        EXPECT_EQ(written, t.data.size()) << t.name;
    }
}

// A model of n_vocab tokens with matrices of wtype, quantized into the
// unshuffled block layout when unshuffled is set, else into the older one;
// the weights are spread over about +-weight_scale.
inline qv_ggml_file v2_model(qv_ggml_container container, enum ggml_v2_type wtype = GGML_V2_TYPE_F32,
                             bool unshuffled = false, uint32_t n_layer = 1, uint32_t n_embd = 64,
                             uint32_t n_vocab = 40, float weight_scale = 0.05f) {
    qv_ggml_model_config cfg;
    cfg.container       = container;
    cfg.hparams.n_embd  = n_embd;
    cfg.hparams.n_mult  = 32;
    cfg.hparams.n_head  = 4;
    cfg.hparams.n_layer = n_layer;
    cfg.hparams.n_rot   = n_embd / 4;
    cfg.wtype           = GGML_TYPE_F32;
    cfg.n_extra_tokens  = 0;
    cfg.weight_scale    = weight_scale;
    qv_ggml_file f      = qv_ggml_llama_model(cfg);

    f.vocab.resize(n_vocab);
    f.hparams.n_vocab = n_vocab;
    for (qv_ggml_tensor & t : f.tensors) {
        if (t.name == "tok_embeddings.weight" || t.name == "output.weight") {
            t.ne[1] = n_vocab;
            t.data.resize((size_t) n_embd * n_vocab * sizeof(float));
        }
    }
    v2_store_matrices(f, wtype, unshuffled);
    return f;
}

// A fresh path with the file (or its parts) written there.
inline std::string v2_write(const qv_ggml_file & f, uint32_t n_parts = 1) {
    const std::string path = qv_temp_path("v2-model.bin");
    if (n_parts == 1) {
        EXPECT_TRUE(qv_write_ggml_file(path, f));
    } else {
        EXPECT_TRUE(qv_write_ggml_parts(path, qv_ggml_split_parts(f, n_parts)));
    }
    return path;
}

inline std::string v2_write_bytes(const std::vector<uint8_t> & bytes) {
    const std::string path = qv_temp_path("v2-damaged.bin");
    FILE * fp              = fopen(path.c_str(), "wb");
    EXPECT_NE(fp, nullptr);
    if (fp) {
        if (!bytes.empty()) {
            fwrite(bytes.data(), bytes.size(), 1, fp);
        }
        fclose(fp);
    }
    return path;
}

inline llama_v2_context_params v2_params(bool use_mmap = true) {
    llama_v2_context_params p = llama_v2_context_default_params();
    p.n_ctx                   = 64;
    p.seed                    = 42;
    p.use_mmap                = use_mmap;
    return p;
}

// One load with what it printed; the context is freed with the record.
struct v2_load {
    llama_v2_context * ctx = nullptr;
    std::string out;
    std::string err;

    v2_load(const std::string & path, const llama_v2_context_params & p) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        ctx = llama_v2_init_from_file(path.c_str(), p);
        err = testing::internal::GetCapturedStderr();
        out = testing::internal::GetCapturedStdout();
    }
    ~v2_load() { llama_v2_free(ctx); }
    v2_load(const v2_load &)             = delete;
    v2_load & operator=(const v2_load &) = delete;

    bool err_has(const std::string & s) const { return err.find(s) != std::string::npos; }
    bool out_has(const std::string & s) const { return out.find(s) != std::string::npos; }
};
