// Writes the seeds of the older runtimes' fuzz target into the directory given
// as the only argument: small valid model files of every loader the target
// drives, made by the tests' own writers and fixtures, each behind the byte
// that picks its loader (see fuzz_older.cpp).
//   fuzz_older_seeds <dir>

#include "gpt-writer.h"
#include "rwkv-writer.h"
#include "ggml-llama-writer.h"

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

std::string g_dir;
int g_failed = 0;

void put(const std::string & name, int selector, const std::vector<uint8_t> & file) {
    const std::string path = g_dir + "/" + name;
    FILE * f = fopen(path.c_str(), "wb");
    const uint8_t first = (uint8_t) selector;
    if (f == nullptr || fwrite(&first, 1, 1, f) != 1 || fwrite(file.data(), 1, file.size(), f) != file.size()) {
        fprintf(stderr, "cannot write %s\n", path.c_str());
        g_failed = 1;
    }
    if (f) fclose(f);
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

} // namespace

int main(int argc, char ** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s <seed directory>\n", argv[0]);
        return 2;
    }
    g_dir = argv[1];
    gptj_seeds();
    gpt2_seeds();
    neox_seeds();
    mpt_seeds();
    rwkv_seeds();
    llama_v2_seeds();
    return g_failed;
}
