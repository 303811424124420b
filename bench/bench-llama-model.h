#pragma once

// The generated benchmark model shared by the decode and whole-request
// benchmarks: a ~1.1 B parameter llama in Q4_0 with random weights, written
// once to a temporary file, and an all-core memory read for the bandwidth bound.

#include "ggml.h"
#include "ggml-quants.h"
#include "gguf.h"
#include "llama.h"
#include "bench-memory.h"

#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

const int64_t kEmbd = 2048, kLayer = 22, kHead = 32, kHeadKv = 4, kFf = 5632, kVocab = 32000, kCtx = 1024;

struct xorshift {
    uint64_t s;
    uint32_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return (uint32_t) (s >> 32);
    }
};

std::string model_path() {
    const char * dir = getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/qv-bench-decode-1b-q4_0.gguf";
}

// Random Q4_0 blocks (codes uniform, scales small) need no quantizing pass.
void fill_q4_0(std::vector<uint8_t> & bytes, int64_t n, xorshift & rng) {
    const int64_t nb = n / QK4_0;
    bytes.resize(nb * sizeof(block_q4_0));
    block_q4_0 * blocks = (block_q4_0 *) bytes.data();
    const ggml_fp16_t d = ggml_fp32_to_fp16(0.004f);
    for (int64_t b = 0; b < nb; b++) {
        blocks[b].d = d;
        for (int j = 0; j < QK4_0 / 2; j += 4) {
            const uint32_t r = rng.next();
            memcpy(&blocks[b].qs[j], &r, 4);
        }
    }
}

bool write_model(const std::string & path) {
    struct gguf_context * g = gguf_init_empty();
    gguf_set_val_str(g, "general.architecture", "llama");
    gguf_set_val_str(g, "general.name", "decode benchmark");
    gguf_set_val_u32(g, "general.file_type", 2);
    gguf_set_val_u32(g, "llama.context_length", 2048);
    gguf_set_val_u32(g, "llama.embedding_length", kEmbd);
    gguf_set_val_u32(g, "llama.block_count", kLayer);
    gguf_set_val_u32(g, "llama.feed_forward_length", kFf);
    gguf_set_val_u32(g, "llama.attention.head_count", kHead);
    gguf_set_val_u32(g, "llama.attention.head_count_kv", kHeadKv);
    gguf_set_val_f32(g, "llama.attention.layer_norm_rms_epsilon", 1e-5f);

    std::vector<std::string> tokens = { "<unk>", "<s>", "</s>" };
    std::vector<float> scores = { 0.0f, 0.0f, 0.0f };
    std::vector<int32_t> types = { 2, 3, 3 };
    for (int b = 0; b < 256; b++) {
        char buf[8];
        snprintf(buf, sizeof(buf), "<0x%02X>", b);
        tokens.push_back(buf);
        scores.push_back(0.0f);
        types.push_back(6);
    }
    while ((int64_t) tokens.size() < kVocab) {
        tokens.push_back("\xe2\x96\x81w" + std::to_string(tokens.size()));
        scores.push_back(-(float) tokens.size());
        types.push_back(1);
    }
    std::vector<const char *> ptrs;
    for (const std::string & t : tokens) ptrs.push_back(t.c_str());
    gguf_set_val_str(g, "tokenizer.ggml.model", "llama");
    gguf_set_arr_str(g, "tokenizer.ggml.tokens", ptrs.data(), (int) ptrs.size());
    gguf_set_arr_data(g, "tokenizer.ggml.scores", GGUF_TYPE_FLOAT32, scores.data(), (int) scores.size());
    gguf_set_arr_data(g, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, types.data(), (int) types.size());
    gguf_set_val_u32(g, "tokenizer.ggml.bos_token_id", 1);
    gguf_set_val_u32(g, "tokenizer.ggml.eos_token_id", 2);

    struct desc { std::string name; int64_t ne0, ne1; };
    std::vector<desc> list = { { "token_embd.weight", kEmbd, kVocab }, { "output_norm.weight", kEmbd, 1 },
                               { "output.weight", kEmbd, kVocab } };
    const int64_t G = kEmbd / kHead * kHeadKv;
    for (int i = 0; i < kLayer; i++) {
        const std::string p = "blk." + std::to_string(i) + ".";
        list.push_back({ p + "attn_norm.weight", kEmbd, 1 });
        list.push_back({ p + "attn_q.weight", kEmbd, kEmbd });
        list.push_back({ p + "attn_k.weight", kEmbd, G });
        list.push_back({ p + "attn_v.weight", kEmbd, G });
        list.push_back({ p + "attn_output.weight", kEmbd, kEmbd });
        list.push_back({ p + "ffn_norm.weight", kEmbd, 1 });
        list.push_back({ p + "ffn_gate.weight", kEmbd, kFf });
        list.push_back({ p + "ffn_down.weight", kFf, kEmbd });
        list.push_back({ p + "ffn_up.weight", kEmbd, kFf });
    }

    struct ggml_init_params ip = { (list.size() + 1) * ggml_tensor_overhead(), NULL, true };
    struct ggml_context * meta = ggml_init(ip);
    std::vector<std::vector<uint8_t>> data(list.size());
    xorshift rng{ 0x9E3779B97F4A7C15ull };
    for (size_t t = 0; t < list.size(); t++) {
        const desc & d = list[t];
        struct ggml_tensor * x = d.ne1 == 1 ? ggml_new_tensor_1d(meta, GGML_TYPE_F32, d.ne0)
                                            : ggml_new_tensor_2d(meta, GGML_TYPE_Q4_0, d.ne0, d.ne1);
        ggml_set_name(x, d.name.c_str());
        if (x->type == GGML_TYPE_F32) {
            data[t].resize(ggml_nbytes(x));
            float * f = (float *) data[t].data();
            for (int64_t j = 0; j < d.ne0; j++) f[j] = 1.0f;
        } else {
            fill_q4_0(data[t], ggml_nelements(x), rng);
        }
        x->data = data[t].data();
        gguf_add_tensor(g, x);
    }
    gguf_write_to_file(g, path.c_str(), false);
    ggml_free(meta);
    gguf_free(g);
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The same model as a "ggjt" file: the same tensors with the same random
// blocks, in the older names; the vocabulary as bytes (U+2581 a space, byte
// pieces the byte); n_mult 256 gives the feed-forward width kFf. The format
// has no key/value head count. Version 3 (the LLaMA v3 runtime) keeps the
// grouped key and value matrices, the context passes the query group size
// (kHead / kHeadKv). Version 2 (the LLaMA v2 runtime, which knows no groups)
// repeats each key/value head for the kHead / kHeadKv query heads that share
// it, which gives the same attention, and stores its blocks in that
// runtime's Q4_0 layout: the same codes, the scale in single precision.
bool write_ggjt_model(const std::string & path, uint32_t version = 3) {
    FILE * f = fopen(path.c_str(), "wb");
    if (!f) return false;
    auto word = [&](uint32_t v) { fwrite(&v, 4, 1, f); };
    auto pad = [&]() {
        static const char zeros[32] = { 0 };
        const long pos = ftell(f);
        fwrite(zeros, 1, (32 - pos % 32) % 32, f);
    };
    word(0x67676a74u); // 'ggjt'
    word(version);
    for (uint32_t v : { (uint32_t) kVocab, (uint32_t) kEmbd, 256u, (uint32_t) kHead, (uint32_t) kLayer,
                        (uint32_t) (kEmbd / kHead), 2u /* mostly Q4_0 */ }) {
        word(v);
    }
    for (int64_t id = 0; id < kVocab; id++) {
        std::string text;
        float score = 0.0f;
        if (id == 0) {
            text = " \xe2\x81\x87 ";
        } else if (id < 3) {
            text = "";
        } else if (id < 259) {
            text = std::string(1, (char) (id - 3));
        } else {
            text = " w" + std::to_string(id);
            score = -(float) (id + 1);
        }
        word((uint32_t) text.size());
        fwrite(text.data(), 1, text.size(), f);
        fwrite(&score, 4, 1, f);
    }

    struct desc { std::string name; int64_t ne0, ne1; };
    std::vector<desc> list = { { "tok_embeddings.weight", kEmbd, kVocab }, { "norm.weight", kEmbd, 1 },
                               { "output.weight", kEmbd, kVocab } };
    const int64_t G = kEmbd / kHead * kHeadKv;
    for (int i = 0; i < kLayer; i++) {
        const std::string p = "layers." + std::to_string(i) + ".";
        list.push_back({ p + "attention_norm.weight", kEmbd, 1 });
        list.push_back({ p + "attention.wq.weight", kEmbd, kEmbd });
        list.push_back({ p + "attention.wk.weight", kEmbd, G });
        list.push_back({ p + "attention.wv.weight", kEmbd, G });
        list.push_back({ p + "attention.wo.weight", kEmbd, kEmbd });
        list.push_back({ p + "ffn_norm.weight", kEmbd, 1 });
        list.push_back({ p + "feed_forward.w1.weight", kEmbd, kFf });
        list.push_back({ p + "feed_forward.w2.weight", kFf, kEmbd });
        list.push_back({ p + "feed_forward.w3.weight", kEmbd, kFf });
    }
    xorshift rng{ 0x9E3779B97F4A7C15ull };
    std::vector<uint8_t> bytes;
    const int64_t n_gqa = kHead / kHeadKv;
    for (const desc & d : list) {
        const bool norm    = d.ne1 == 1;
        const bool grouped = d.ne1 == G;
        const int64_t ne1  = version == 2 && grouped ? kEmbd : d.ne1;
        word(norm ? 1 : 2);
        word((uint32_t) d.name.size());
        word(norm ? GGML_TYPE_F32 : GGML_TYPE_Q4_0);
        word((uint32_t) d.ne0);
        if (!norm) word((uint32_t) ne1);
        fwrite(d.name.data(), 1, d.name.size(), f);
        pad();
        if (norm) {
            const std::vector<float> ones(d.ne0, 1.0f);
            fwrite(ones.data(), sizeof(float), ones.size(), f);
            continue;
        }
        fill_q4_0(bytes, d.ne0 * d.ne1, rng);
        if (version == 3) {
            fwrite(bytes.data(), 1, bytes.size(), f);
            continue;
        }
        // query head h reads key/value head h / n_gqa: whole rows of blocks
        const int64_t head_rows = kEmbd / kHead, row_blocks = d.ne0 / QK4_0;
        const block_q4_0 * blocks = (const block_q4_0 *) bytes.data();
        for (int64_t r = 0; r < ne1; r++) {
            const int64_t src = grouped ? (r / head_rows / n_gqa) * head_rows + r % head_rows : r;
            for (int64_t b = 0; b < row_blocks; b++) {
                const block_q4_0 & blk = blocks[src * row_blocks + b];
                const float d32 = ggml_fp16_to_fp32(blk.d);
                fwrite(&d32, sizeof(d32), 1, f);
                fwrite(blk.qs, 1, sizeof(blk.qs), f);
            }
        }
    }
    return fclose(f) == 0;
}

// The "ggjt" file of that version, written on first use and reused by later runs.
std::string bench_ggjt_model_file(uint32_t version = 3) {
    const char * dir = getenv("TMPDIR");
    const std::string path = std::string(dir && *dir ? dir : "/tmp") + "/qv-bench-decode-1b-q4_0" +
                             (version == 3 ? "" : ".v" + std::to_string(version)) + ".ggjt";
    struct stat st;
    if (stat(path.c_str(), &st) != 0 && !write_ggjt_model(path, version)) {
        fprintf(stderr, "cannot write %s\n", path.c_str());
        exit(1);
    }
    return path;
}

// Bytes per second of a plain all-core read of a buffer of one token's weight
// bytes: the median of several passes.
double memory_read_bandwidth(int n_threads, size_t bytes) {
    bench::paired_read ref(bytes, n_threads);
    for (int rep = 0; rep < 7; rep++) ref.add(1.0);
    return (double) bytes / ref.plain.median_reference();
}

// Weight bytes read per generated token: every matrix once, the embedding
// table one row.
double bench_bytes_per_token() {
    const double row_q4 = (double) kEmbd / QK4_0 * sizeof(block_q4_0);
    const double G = (double) kEmbd / kHead * kHeadKv;
    const double per_layer = (2.0 * kEmbd * kEmbd + 2.0 * kEmbd * G + 3.0 * kEmbd * kFf) / QK4_0 * sizeof(block_q4_0);
    return kLayer * per_layer + kVocab * row_q4 + row_q4;
}

// The model file, written on first use and reused by later runs.
std::string bench_model_file() {
    const std::string path = model_path();
    struct stat st;
    if (stat(path.c_str(), &st) != 0 && !write_model(path)) {
        fprintf(stderr, "cannot write %s\n", path.c_str());
        exit(1);
    }
    return path;
}

} // namespace
