// Writes the seeds of the older runtimes' fuzz targets, made by the tests' own
// writers and fixtures: small valid model files of every loader fuzz_older
// drives, each behind the byte that picks its loader (see fuzz_older.cpp);
// LoRA adapters of the tiny LLaMA models of fuzz_older_state, each behind the
// byte that picks its runtime; and those two models (llama-v2.bin and
// llama-v3.bin), which fuzz_older_state loads at start-up.
//   fuzz_older_seeds <loader seed dir> <adapter seed dir> <model dir>

#include "gpt-writer.h"
#include "rwkv-writer.h"
#include "ggml-llama-writer.h"
#include "lora-writer.h"

#include "../gptj/gptj-fixtures.h"
#include "../gpt2/gpt2-fixtures.h"
#include "../neox/neox-fixture.h"
#include "../llama_v2/v2-fixtures.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

// The loader numbers of fuzz_older.cpp; the block-layout bit is one count on.
enum {
    S_GPTJ, S_GPTJ_V2, S_GPTJ_V1_TRANS, S_GPTJ_V1, S_GPT2, S_GPT2_V2, S_GPT2_V1, S_NEOX, S_NEOX_V2,
    S_NEOX_V2_PARRES, S_NEOX_V2_OLD, S_MPT, S_RWKV_V2, S_RWKV_V3, S_LLAMA_V2, S_COUNT,
};

// The runtime numbers of fuzz_older_state.cpp (three jobs each, the adapter
// last); the base-model bit is one count of six on.
enum { S_STATE_V2_LORA = 2, S_STATE_V3_LORA = 5, S_STATE_BASE = 6 };

std::string g_dir;
int g_failed = 0;

// Writes the file, behind the selector byte unless it is negative.
void put_in(const std::string & dir, const std::string & name, int selector, const std::vector<uint8_t> & file) {
    const std::string path = dir + "/" + name;
    FILE * f = fopen(path.c_str(), "wb");
    const uint8_t first = (uint8_t) selector;
    if (f == nullptr || (selector >= 0 && fwrite(&first, 1, 1, f) != 1) ||
        fwrite(file.data(), 1, file.size(), f) != file.size()) {
        fprintf(stderr, "cannot write %s\n", path.c_str());
        g_failed = 1;
    }
    if (f) fclose(f);
}

void put(const std::string & name, int selector, const std::vector<uint8_t> & file) {
    put_in(g_dir, name, selector, file);
}

void gptj_seeds() {
    gptj_test_shape s;
    s.n_embd  = 32;
    s.n_head  = 1;
    s.n_layer = 1;
    s.n_rot   = 8;
    const gptj_test_weights w   = gptj_test_random(s, 1, false);
    const gptj_test_weights w16 = gptj_test_random(s, 2, true);
    put("gptj", S_GPTJ, qv_gpt_file_bytes(gptj_test_file(w, 0, 0, false)));
    put("gptj-f16", S_GPTJ, qv_gpt_file_bytes(gptj_test_file(w16, 1, 1, false)));
    put("gptj-v2", S_GPTJ_V2, qv_gpt_file_bytes(gptj_test_file(w, 0, 0, false)));
    put("gptj-v1-transposed", S_GPTJ_V1_TRANS, qv_gpt_file_bytes(gptj_test_file(w16, 1, 1, true)));
    put("gptj-v1", S_GPTJ_V1, qv_gpt_file_bytes(gptj_test_file(w, 0, 0, false)));
    // a context length of 184,483,856 positions: 22 GiB of key and value
    // memory reserved for a model of 55 KB, of which no evaluation touches more
    // than the positions it writes
    qv_gpt_file long_context = gptj_test_file(w, 0, 0, false);
    long_context.hparams[1] = 0x0AFF0010;
    put("gptj-long-context", S_GPTJ, qv_gpt_file_bytes(long_context));
    put("gptj-v2-long-context", S_GPTJ_V2, qv_gpt_file_bytes(long_context));
}

void gpt2_seeds() {
    const gpt2_ref_shape s  = { 16, 16, 32, 1, 1 };
    const gpt2_ref_model ref = gpt2_ref_model::random(s, 3, true);
    gpt2_fx_file_options f32;
    f32.ftype_word  = 0;
    f32.matrix_type = GGML_TYPE_F32;
    put("gpt2", S_GPT2, qv_gpt_file_bytes(gpt2_fx_file(ref, gpt2_fx_gen::current)));
    put("gpt2-f32", S_GPT2, qv_gpt_file_bytes(gpt2_fx_file(ref, gpt2_fx_gen::current, f32)));
    put("gpt2-v2", S_GPT2_V2, qv_gpt_file_bytes(gpt2_fx_file(ref, gpt2_fx_gen::second)));
    put("gpt2-v1", S_GPT2_V1, qv_gpt_file_bytes(gpt2_fx_file(ref, gpt2_fx_gen::first)));
}

void neox_seeds() {
    neox_test_config c;
    c.n_layer = 1;
    put("neox", S_NEOX, qv_gpt_file_bytes(neox_make_model(c).file));
    put("neox-v2-parres", S_NEOX_V2_PARRES, qv_gpt_file_bytes(neox_make_model(c).file));
    c.par_res_word = false;
    put("neox-v2", S_NEOX_V2, qv_gpt_file_bytes(neox_make_model(c).file));
    put("neox-v2-old", S_NEOX_V2_OLD, qv_gpt_file_bytes(neox_make_model(c).file));
    c.ftype       = 1;
    c.matrix_code = 1;
    put("neox-v2-f16", S_NEOX_V2, qv_gpt_file_bytes(neox_make_model(c).file));
}

void mpt_seeds() {
    const int32_t d = 32, n_vocab = 16, n_ctx = 16, n_heads = 2;
    qv_gpt_file f;
    f.hparams    = { d, n_ctx, n_heads, 1, n_vocab, qv_gpt_float_word(8.0f), qv_gpt_float_word(0.0f), 0 };
    f.count_word = false;
    for (int i = 0; i < n_vocab; ++i) {
        f.vocab.push_back("m" + std::to_string(i));
    }
    uint32_t seed = 5;
    auto add = [&](const std::string & name, std::vector<int32_t> ne, float offset) {
        size_t n = 1;
        for (int32_t e : ne) n *= (size_t) e;
        std::vector<float> v = qv_gpt_random(n, seed++, 0.2f);
        for (float & x : v) x += offset;
        f.records.push_back(qv_gpt_make_record(name, GGML_TYPE_F32, ne, qv_gpt_f32_bytes(v)));
    };
    add("transformer.wte.weight", { d, n_vocab }, 0.0f);
    add("transformer.norm_f.weight", { d }, 1.0f);
    const std::string p = "transformer.blocks.0";
    add(p + ".norm_1.weight", { d }, 1.0f);
    add(p + ".attn.Wqkv.weight", { d, 3 * d }, 0.0f);
    add(p + ".attn.out_proj.weight", { d, d }, 0.0f);
    add(p + ".norm_2.weight", { d }, 1.0f);
    add(p + ".ffn.up_proj.weight", { d, 4 * d }, 0.0f);
    add(p + ".ffn.down_proj.weight", { 4 * d, d }, 0.0f);
    put("mpt", S_MPT, qv_gpt_file_bytes(f));
}

void rwkv_seeds() {
    qv_rwkv_model_config c;
    c.n_layer      = 1;
    c.n_embed      = 32;
    c.ffn_key_size = 64;
    c.version      = 100;
    put("rwkv-v2", S_RWKV_V2, qv_rwkv_file_bytes(qv_rwkv_model(c)));
    put("rwkv-v3-100", S_RWKV_V3, qv_rwkv_file_bytes(qv_rwkv_model(c)));
    c.version = 101;
    put("rwkv-v3", S_RWKV_V3, qv_rwkv_file_bytes(qv_rwkv_model(c)));
    c.matrix_type = QV_RWKV_FP16;
    put("rwkv-v3-f16", S_RWKV_V3, qv_rwkv_file_bytes(qv_rwkv_model(c)));
    c.version = 100;
    put("rwkv-v2-f16", S_RWKV_V2, qv_rwkv_file_bytes(qv_rwkv_model(c)));
}

void llama_v2_seeds() {
    const struct {
        const char *      name;
        qv_ggml_container container;
    } containers[] = {
        { "llama-v2-ggml", QV_GGML },       { "llama-v2-ggmf", QV_GGMF_V1 },   { "llama-v2-ggjt1", QV_GGJT_V1 },
        { "llama-v2-ggjt2", QV_GGJT_V2 },   { "llama-v2-ggjt3", QV_GGJT_V3 },
    };
    for (const auto & c : containers) {
        put(c.name, S_LLAMA_V2, qv_ggml_file_bytes(v2_model(c.container, GGML_V2_TYPE_F32, false, 1, 32, 40)));
    }
}

// The tiny LLaMA models of fuzz_older_state and adapters for them: a square
// and an oblong weight (B before A), half-precision factors, a scale of 1,
// and each once with the model file as the base model.
void llama_state_seeds(const std::string & adapter_dir, const std::string & model_dir) {
    const uint32_t n_embd = 32;
    const uint32_t n_ff   = qv_ggml_llama_n_ff(n_embd, 32);

    qv_ggml_model_config v3;
    v3.hparams.n_embd  = n_embd;
    v3.hparams.n_layer = 1;
    v3.n_extra_tokens  = 0;
    put_in(model_dir, "llama-v2.bin", -1, qv_ggml_file_bytes(v2_model(QV_GGJT_V3, GGML_V2_TYPE_F32, false, 1, n_embd, 40)));
    put_in(model_dir, "llama-v3.bin", -1, qv_ggml_file_bytes(qv_ggml_llama_model(v3)));

    const std::string wq = "layers.0.attention.wq.weight";
    const std::string w1 = "layers.0.feed_forward.w1.weight";
    qv_lora_file pairs;
    pairs.records = { qv_lora_factor(wq, 'A', 2, n_embd, 0.1f), qv_lora_factor(wq, 'B', 2, n_embd, 0.7f),
                      qv_lora_factor(w1, 'B', 2, n_ff, 0.3f), qv_lora_factor(w1, 'A', 2, n_embd, 0.9f) };
    qv_lora_file halves = pairs;
    halves.r = halves.alpha = 2;
    halves.records.resize(2);
    for (qv_lora_record & rec : halves.records) {
        rec.type = 1;
    }
    const struct {
        const char *         name;
        int                  runtime;
        std::vector<uint8_t> bytes;
    } adapters[] = {
        { "llama-v2-lora", S_STATE_V2_LORA, qv_lora_bytes(pairs, ggml_v2_fp32_to_fp16) },
        { "llama-v2-lora-f16", S_STATE_V2_LORA, qv_lora_bytes(halves, ggml_v2_fp32_to_fp16) },
        { "llama-v3-lora", S_STATE_V3_LORA, qv_lora_bytes(pairs, ggml_fp32_to_fp16) },
        { "llama-v3-lora-f16", S_STATE_V3_LORA, qv_lora_bytes(halves, ggml_fp32_to_fp16) },
    };
    for (const auto & a : adapters) {
        put_in(adapter_dir, a.name, a.runtime, a.bytes);
        put_in(adapter_dir, std::string(a.name) + "-base", a.runtime + S_STATE_BASE, a.bytes);
    }
}

} // namespace

int main(int argc, char ** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s <loader seed dir> <adapter seed dir> <model dir>\n", argv[0]);
        return 2;
    }
    g_dir = argv[1];
    gptj_seeds();
    gpt2_seeds();
    neox_seeds();
    mpt_seeds();
    rwkv_seeds();
    llama_v2_seeds();
    llama_state_seeds(argv[2], argv[3]);
    return g_failed;
}
