// Architecture and hyper-parameters: defaults, checks and size classes.

#include "llama-impl.h"
#include "llama-loader.h"
#include "llama-model.h"
#include "model-factory.h"
#include "log-capture.h"
#include "shared-files.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

namespace {

// Reads architecture and hyper-parameters of a metadata-only model; the
// error text, or "" when the load passes.
std::string load(qv_model_config cfg, llama_model & model) {
    quiet_log quiet;
    // cfg is this function's own copy, so the caller's configuration keeps its setting.
    cfg.with_tensors = false;
    const std::string path = qv_temp_path("hp.gguf");
    if (!qv_write_model(path, cfg)) {
        // Not empty, so a failed write cannot pass for a successful load: it matches neither ""
        // nor the expected messages in the tables below.
        return "(not written)";
    }
    try {
        // The architecture has to be known before the hyper-parameters are read, since their keys
        // carry its name as a prefix ("llama.", "stablelm.") and the checks differ by
        // architecture. The loader's constructor is inside the try as well, so a file refused
        // there also comes back as text.
        llama_model_loader ml(path, false, nullptr);
        llm_load_arch(ml, model);
        llm_load_hparams(ml, model);
    } catch (const std::exception & e) {
        // The text is copied into the returned string before the exception object is destroyed.
        // The model may be partly filled at this point; the callers look at its hyper-parameters
        // when the result is "".
        return e.what();
    }
    return "";
}

// Leaves the remaining fields at the factory's defaults; callers change further ones before
// loading.
qv_model_config arch_cfg(const char * arch, uint32_t n_layer) {
    qv_model_config cfg;
    cfg.arch = arch;
    cfg.n_layer = n_layer;
    return cfg;
}

} // namespace

TEST(HParams, RealModel) {
    quiet_log quiet;
    llama_model model;
    // Reads the stories file directly, with the same order of calls as load(). There is no try
    // here: an exception ends the test as a failure.
    llama_model_loader ml(qv_stories_path(), false, nullptr);
    llm_load_arch(ml, model);
    llm_load_hparams(ml, model);
    const llama_hparams & hp = model.hparams;
    EXPECT_EQ(model.arch, LLM_ARCH_LLAMA);
    EXPECT_EQ(model.name, "stories260K");
    // Five layers match no llama size class; SizeClasses has the same case with a generated file.
    EXPECT_EQ(model.type, MODEL_UNKNOWN);
    EXPECT_EQ(model.ftype, LLAMA_FTYPE_ALL_F32);
    EXPECT_EQ(hp.n_vocab, 512u);
    EXPECT_EQ(hp.n_ctx_train, 512u);
    EXPECT_EQ(hp.n_embd, 64u);
    EXPECT_EQ(hp.n_head, 8u);
    EXPECT_EQ(hp.n_head_kv, 4u);
    EXPECT_EQ(hp.n_layer, 5u);
    EXPECT_EQ(hp.n_ff, 172u);
    // One head's share of the embedding: 64 / 8 = 8. The key and value widths below come to the
    // same number.
    EXPECT_EQ(hp.n_rot, 8u);
    EXPECT_EQ(hp.n_embd_head_k, 8u);
    EXPECT_EQ(hp.n_embd_head_v, 8u);
    EXPECT_EQ(hp.n_expert, 0u);
    EXPECT_FLOAT_EQ(hp.f_norm_rms_eps, 1e-5f);
    EXPECT_EQ(hp.rope_freq_base_train, 10000.0f);
    EXPECT_EQ(hp.rope_freq_scale_train, 1.0f);
    EXPECT_EQ(hp.n_yarn_orig_ctx, 512u);
    EXPECT_EQ(hp.rope_scaling_type_train, LLAMA_ROPE_SCALING_LINEAR);
    EXPECT_FALSE(hp.rope_finetuned);
    // Query heads per key/value head: 8 / 4 = 2.
    EXPECT_EQ(hp.n_gqa(), 2u);
    // 18 pairs, three of them arrays
    EXPECT_EQ(model.gguf_kv.size(), 15u);
    EXPECT_EQ(model.gguf_kv.at("llama.block_count"), "5");
    EXPECT_EQ(model.gguf_kv.at("general.name"), "stories260K");
    // Array values such as the token list are left out of the text map, which is why it is smaller
    // than the file's pair count.
    EXPECT_EQ(model.gguf_kv.count("tokenizer.ggml.tokens"), 0u);
}

TEST(HParams, RecordLayoutIsFixed) {
    // The last field starts at 80 and takes 4 bytes, which gives 84 with no padding at the end.
    // Adding, removing or reordering a field breaks one of these numbers.
    EXPECT_EQ(sizeof(llama_hparams), 84u);
    EXPECT_EQ(offsetof(llama_hparams, n_vocab), 4u);
    EXPECT_EQ(offsetof(llama_hparams, n_rot), 28u);
    // This field ends at 72 and the next one checked starts at 76, so the four bytes between hold
    // the packed scaling type and finetuned flag tested at the end.
    EXPECT_EQ(offsetof(llama_hparams, n_yarn_orig_ctx), 68u);
    EXPECT_EQ(offsetof(llama_hparams, f_clamp_kqv), 76u);
    EXPECT_EQ(offsetof(llama_hparams, f_max_alibi_bias), 80u);

    llama_model model;
    // A view of the live record, not a copy: the writes further down show through it. Reading an
    // object through a byte pointer is allowed by the aliasing rules.
    const uint8_t * raw = (const uint8_t *) &model.hparams;
    // A fresh model must be zero in all 84 bytes, padding included, not just in its named fields.
    for (size_t i = 0; i < sizeof(llama_hparams); i++) {
        ASSERT_EQ(raw[i], 0) << "byte " << i;
    }
    // -1 sets all three bits of the type (7) and the flag adds 8, so the byte reads 7 + 8 = 15, or
    // 0x0F. A wider type field or a swapped order would change it.
    model.hparams.rope_scaling_type_train = -1;
    model.hparams.rope_finetuned = true;
    EXPECT_EQ(raw[72], 0x0F); // type in bits 0..2, the flag in bit 3
}

TEST(HParams, SizeClasses) {
    // Layer count alone does not always decide: llama with 80 layers is 70B when key/value heads
    // are grouped (8 for 64) and 65B when they are not, and bloom with 30 layers is told apart by
    // n_embd. A n_head_kv of 0 leaves the count to its default; a stored 0 is refused, as
    // AcceptedAndRefusedFiles shows.
    const struct { const char * arch; uint32_t n_layer, n_embd, n_head, n_head_kv; e_model want; } cases[] = {
        { "llama",     80, 128, 64,  8, MODEL_70B },
        { "llama",     80, 128, 64, 64, MODEL_65B },
        { "llama",     48,  32,  4,  0, MODEL_34B },
        { "llama",     60,  32,  4,  0, MODEL_30B },
        { "llama",     22,  32,  4,  0, MODEL_1B },
        { "llama",      5,  32,  4,  0, MODEL_UNKNOWN },
        { "falcon",    60,  32,  4,  0, MODEL_40B },
        { "gpt2",      24,  32,  4,  0, MODEL_MEDIUM },
        { "starcoder", 40,  32,  4,  0, MODEL_15B },
        { "bloom",     30, 2560, 4,  0, MODEL_3B },
        { "bloom",     30, 4096, 4,  0, MODEL_7B },
        { "bloom",     30, 3072, 4,  0, MODEL_UNKNOWN },
        { "gptneox",   32,  32,  4,  0, MODEL_UNKNOWN },
        { "phi2",      32,  32,  4,  0, MODEL_3B },
        { "plamo",     40,  32,  4,  0, MODEL_13B },
    };
    for (const auto & c : cases) {
        qv_model_config cfg = arch_cfg(c.arch, c.n_layer);
        cfg.n_embd = c.n_embd;
        cfg.n_head = c.n_head;
        cfg.n_head_kv = c.n_head_kv;
        llama_model model;
        // EXPECT rather than ASSERT, so one failing row does not hide the rows after it.
        EXPECT_EQ(load(cfg, model), "") << c.arch << " " << c.n_layer;
        EXPECT_EQ(model.type, c.want) << c.arch << " " << c.n_layer;
    }
    EXPECT_STREQ(llama_model_type_name(MODEL_70B), "70B");
    EXPECT_STREQ(llama_model_type_name(MODEL_SMALL), "0.1B");
    // A value outside the named sizes gets a fallback text.
    EXPECT_STREQ(llama_model_type_name((e_model) 99), "?B");
}

TEST(HParams, RopeDefaultsAndScale) {
    // The two flags say whether a key is written at all, so an absent key and a stored 0 are
    // separate cases. The scale is the inverse of the stored number: 4 gives 0.25 and 2 gives 0.5,
    // while a factor of 0 gives 1 instead of a division by zero.
    const struct { bool factor; float f; bool linear; float l; float want; } cases[] = {
        { true, 4.0f, false, 0.0f, 0.25f },
        { true, 0.0f, false, 0.0f, 1.0f },
        { false, 0.0f, true, 2.0f, 0.5f },
        { true, 4.0f, true, 2.0f, 0.25f }, // the factor wins
        { false, 0.0f, false, 0.0f, 1.0f },
    };
    for (const auto & c : cases) {
        qv_model_config cfg;
        // Capturing c by reference is fine because the callback runs inside load(), within this
        // iteration.
        cfg.edit_meta = [&](gguf_context * ctx) {
            if (c.factor) gguf_set_val_f32(ctx, "llama.rope.scaling.factor", c.f);
            if (c.linear) gguf_set_val_f32(ctx, "llama.rope.scale_linear", c.l);
        };
        llama_model model;
        ASSERT_EQ(load(cfg, model), "");
        EXPECT_EQ(model.hparams.rope_freq_scale_train, c.want);
        // Linear is the type when the file names none, even where the scale is 1.
        EXPECT_EQ(model.hparams.rope_scaling_type_train, LLAMA_ROPE_SCALING_LINEAR);
        EXPECT_EQ(model.hparams.n_rot, 8u); // n_embd / n_head
    }

    qv_model_config yarn;
    yarn.edit_meta = [](gguf_context * ctx) {
        gguf_set_val_str(ctx, "llama.rope.scaling.type", "yarn");
        gguf_set_val_u32(ctx, "llama.rope.scaling.original_context_length", 16);
        gguf_set_val_bool(ctx, "llama.rope.scaling.finetuned", true);
        gguf_set_val_f32(ctx, "llama.rope.freq_base", 500.0f);
    };
    llama_model model;
    ASSERT_EQ(load(yarn, model), "");
    EXPECT_EQ(model.hparams.rope_scaling_type_train, LLAMA_ROPE_SCALING_YARN);
    EXPECT_EQ(model.hparams.n_yarn_orig_ctx, 16u);
    EXPECT_TRUE(model.hparams.rope_finetuned);
    EXPECT_EQ(model.hparams.rope_freq_base_train, 500.0f);
}

TEST(HParams, AcceptedAndRefusedFiles) {
    // Rows that want only this prefix leave the rest of the message open; rows that append to it
    // pin the field and its value too.
    const std::string refused = "invalid hyper-parameters: ";
    const struct { const char * what; std::function<void(qv_model_config &)> edit; std::string want; } cases[] = {
        { "8 experts, 2 used", [](qv_model_config & c) { c.n_expert = 8; c.n_expert_used = 2; }, "" },
        { "9 experts", [](qv_model_config & c) { c.n_expert = 9; c.n_expert_used = 1; }, refused },
        { "2 experts, none used", [](qv_model_config & c) { c.n_expert = 2; c.n_expert_used = 0; }, refused },
        { "used without experts", [](qv_model_config & c) {
              // Written straight into the metadata, so the file holds a used count with no expert
              // count beside it.
              c.edit_meta = [](gguf_context * ctx) { gguf_set_val_u32(ctx, "llama.expert_used_count", 1); }; }, refused },
        { "more used than there are", [](qv_model_config & c) { c.n_expert = 2; c.n_expert_used = 3; }, refused },
        { "llama n_rot mismatch", [](qv_model_config & c) { c.n_rot = 4; }, "invalid n_rot: 4, expected 8" },
        { "phi2 n_rot mismatch", [](qv_model_config & c) { c.arch = "phi2"; c.n_rot = 4; }, "" },
        { "no heads", [](qv_model_config & c) { c.n_head = 0; }, refused },
        { "no key/value heads", [](qv_model_config & c) {
              c.edit_meta = [](gguf_context * ctx) { gguf_set_val_u32(ctx, "llama.attention.head_count_kv", 0); }; }, refused },
        { "kv heads not dividing", [](qv_model_config & c) { c.n_head_kv = 3; }, refused },
        { "grouped heads", [](qv_model_config & c) { c.n_head_kv = 2; }, "" },
        { "head wider than n_embd allows", [](qv_model_config & c) { c.n_head = 64; }, refused },
        { "key and value widths differ", [](qv_model_config & c) {
              // Only the key width is overridden; the value width keeps its default of 8, so the
              // two disagree.
              c.edit_meta = [](gguf_context * ctx) { gguf_set_val_u32(ctx, "llama.attention.key_length", 4); }; }, refused },
        { "unknown scaling type", [](qv_model_config & c) {
              // Type names are matched by case: "yarn" is accepted in RopeDefaultsAndScale.
              c.edit_meta = [](gguf_context * ctx) { gguf_set_val_str(ctx, "llama.rope.scaling.type", "YaRN"); }; }, refused },
        { "persimmon grouped heads", [](qv_model_config & c) { c.arch = "persimmon"; c.n_head_kv = 2; }, refused },
        { "baichuan odd size", [](qv_model_config & c) { c.arch = "baichuan"; c.n_layer = 3; }, refused },
        { "baichuan 7B", [](qv_model_config & c) { c.arch = "baichuan"; c.n_layer = 32; }, "" },
        { "rotary model without rotation", [](qv_model_config & c) { c.arch = "stablelm"; c.edit_meta = [](gguf_context * ctx) {
              gguf_set_val_u32(ctx, "stablelm.rope.dimension_count", 0); }; }, refused },
        { "qwen keeps its own widths", [](qv_model_config & c) { c.arch = "qwen"; }, "" },
        { "mpt without clamp", [](qv_model_config & c) { c.arch = "mpt"; }, "" },
        { "mpt without alibi bias", [](qv_model_config & c) {
              // The bias is a required key for mpt, while the clamp in the row above is optional.
              c.arch = "mpt"; c.omit_keys = { "mpt.attention.max_alibi_bias" }; }, "key not found in model: mpt.attention.max_alibi_bias" },
        { "missing norm epsilon", [](qv_model_config & c) {
              c.arch = "gpt2"; c.omit_keys = { "gpt2.attention.layer_norm_epsilon" }; }, "key not found in model: gpt2.attention.layer_norm_epsilon" },
        { "zero RMS norm epsilon", [](qv_model_config & c) { c.norm_rms_eps = 0.0f; }, refused + "f_norm_rms_eps is 0" },
        { "negative RMS norm epsilon", [](qv_model_config & c) { c.norm_rms_eps = -1e-5f; }, refused + "f_norm_rms_eps is -1e-05" },
        { "NaN RMS norm epsilon", [](qv_model_config & c) { c.norm_rms_eps = NAN; }, refused + "f_norm_rms_eps is nan" },
        { "infinite layer norm epsilon", [](qv_model_config & c) { c.arch = "falcon"; c.norm_eps = INFINITY; },
          refused + "f_norm_eps is inf" },
        { "tiny layer norm epsilon", [](qv_model_config & c) { c.arch = "gpt2"; c.norm_eps = 1e-30f; }, "" },
        { "no trained context", [](qv_model_config & c) { c.n_ctx_train = 0; }, refused + "n_ctx_train is 0" },
        { "trained context past int32", [](qv_model_config & c) { c.n_ctx_train = 1u << 31; }, refused + "n_ctx_train is 2147483648" },
        { "largest trained context", [](qv_model_config & c) { c.n_ctx_train = INT32_MAX; }, "" },
        { "missing vocabulary", [](qv_model_config & c) { c.vocab = QV_VOCAB_NONE; }, "key not found in model: tokenizer.ggml.tokens" },
        { "unknown architecture", [](qv_model_config & c) { c.arch = "Llama"; }, "unknown model architecture: 'Llama'" },
        { "no architecture", [](qv_model_config & c) { c.omit_keys = { "general.architecture" }; }, "unknown model architecture: ''" },
    };
    for (const auto & c : cases) {
        qv_model_config cfg;
        // Starts from a fresh configuration in each row, so edits do not carry over.
        c.edit(cfg);
        llama_model model;
        const std::string err = load(cfg, model);
        // Needs its own branch: a comparison of the first 0 characters would accept any error
        // where none is expected.
        if (c.want.empty()) {
            EXPECT_EQ(err, "") << c.what;
        } else {
            // Compares only as many characters as the row gives. If err is shorter, substr returns
            // all of it, so the check fails without throwing.
            EXPECT_EQ(err.substr(0, c.want.size()), c.want) << c.what << ": " << err;
        }
    }

    qv_model_config mpt = arch_cfg("mpt", 2);
    llama_model model;
    ASSERT_EQ(load(mpt, model), "");
    // The absent clamp key reads as 0, whereas the bias comes from the file.
    EXPECT_EQ(model.hparams.f_clamp_kqv, 0.0f);
    EXPECT_EQ(model.hparams.f_max_alibi_bias, 8.0f);
}
