// The quantizer's per-tensor type choice: the k-quant mixtures by name, layer
// counter, size class and architecture, and the fallbacks for rows a block
// type cannot hold.

#include "llama-quantize.h"

#include "llama-model.h"
#include "llama.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// For example, blk(3, "attn_v.weight") gives "blk.3.attn_v.weight".
std::string blk(int i, const char * what) { return "blk." + std::to_string(i) + "." + what; }

// A bare model with just the four fields these tests vary; everything else keeps its default. Each
// test declares it before the quantize_state built from its model, so the model is destroyed after
// the state.
struct model_fixture {
    llama_model model;

    explicit model_fixture(llm_arch arch, e_model type = MODEL_7B, uint32_t n_expert = 0, uint32_t n_layer = 32) {
        model.arch             = arch;
        model.type             = type;
        model.hparams.n_layer  = n_layer;
        model.hparams.n_expert = n_expert;
    }
};

// The types one ftype gives to the layers' tensors of one kind, in order.
std::vector<ggml_type> per_layer(llm_arch arch, e_model type, llama_ftype ftype, ggml_type base, const char * what,
                                 int n_layer, int64_t ne0 = 4096) {
    // The fixture gets no experts, so the eight-expert rule cannot mask the layer rules under
    // test.
    model_fixture f(arch, type, 0, n_layer);
    quantize_state qs(f.model);
    // The totals are set by hand, because the layer rules weigh a tensor's position against the
    // number of such tensors in the model.
    qs.n_attention_wv    = n_layer;
    qs.n_feed_forward_w2 = n_layer;
    std::vector<ggml_type> out;
    // One state serves every call, in layer order, since it keeps running counters such as
    // attention_wv_seen. The default ne0 of 4096 is 16 whole super-blocks of 256 values, so no
    // shape fallback disturbs the result.
    for (int i = 0; i < n_layer; i++) {
        out.push_back(llama_quantize_tensor_type(qs, base, ftype, false, blk(i, what), ne0, 4096));
    }
    return out;
}

} // namespace

TEST(QuantizeTypes, SensitiveLayersAreTheFirstAndLastEighthAndEveryThirdBetween) {
    std::vector<int> sensitive;
    for (int i = 0; i < 32; i++) {
        if (llama_quantize_is_sensitive(i, 32)) sensitive.push_back(i);
    }
    // With 32 layers n/8 is 4 and 7n/8 is 28, so 0 to 3 and 28 to 31 qualify. Between them every
    // third layer counted from 4 does, when (i - 4) % 3 is 2: 6, 9 and so on up to 27. That makes
    // 16 layers, half the model.
    const std::vector<int> expected = { 0, 1, 2, 3, 6, 9, 12, 15, 18, 21, 24, 27, 28, 29, 30, 31 };
    EXPECT_EQ(sensitive, expected);

    // n/8 and 7n/8 truncate: with 5 layers only the last one is in the tail
    std::vector<int> five;
    for (int i = 0; i < 5; i++) {
        if (llama_quantize_is_sensitive(i, 5)) five.push_back(i);
    }
    // 5/8 truncates to 0, so there is no head and layer 2 is the first with i % 3 equal to 2. 35/8
    // truncates to 4, which makes layer 4 the tail.
    EXPECT_EQ(five, (std::vector<int>{ 2, 4 }));
}

TEST(QuantizeTypes, Q4KMGivesSixBitsToTheSensitiveFeedForwardLayers) {
    const auto types = per_layer(LLM_ARCH_LLAMA, MODEL_7B, LLAMA_FTYPE_MOSTLY_Q4_K_M, GGML_TYPE_Q4_K, "ffn_down.weight", 32);
    for (int i = 0; i < 32; i++) {
        // The expectation calls the rule itself, so this test shows that the mixture follows the
        // rule; the test above pins down which layers the rule picks.
        EXPECT_EQ(types[i], llama_quantize_is_sensitive(i, 32) ? GGML_TYPE_Q6_K : GGML_TYPE_Q4_K) << "layer " << i;
    }
}

TEST(QuantizeTypes, MixtureTableByFileType) {
    struct row {
        const char * what;
        llm_arch     arch;
        llama_ftype  ftype;
        ggml_type    base;
        // Five layers are enough to show where the types change near the front: some mixtures
        // switch after layer 1, others after layer 3, since 32/8 is 4 and layer 4 is the first one
        // that is not sensitive.
        std::vector<ggml_type> first_layers; // layers 0, 1, 2, 3, 4 of 32
    };
    const ggml_type Q3 = GGML_TYPE_Q3_K, Q4 = GGML_TYPE_Q4_K, Q5 = GGML_TYPE_Q5_K, Q6 = GGML_TYPE_Q6_K;
    // Pairs of rows that differ in architecture alone show its effect: under Q3_K_L the ffn_down
    // tensors get Q5_K for Llama but Q4_K for Falcon. The ffn_gate and attn_q rows, and attn_v
    // under Q3_K_S, show tensors that stay at the base type.
    const std::vector<row> rows = {
        { "attn_v.weight",      LLM_ARCH_LLAMA,  LLAMA_FTYPE_MOSTLY_Q2_K,   GGML_TYPE_Q2_K, { Q3, Q3, Q3, Q3, Q3 } },
        { "attn_v.weight",      LLM_ARCH_LLAMA,  LLAMA_FTYPE_MOSTLY_Q3_K_M, Q3,             { Q5, Q5, Q4, Q4, Q4 } },
        { "attn_v.weight",      LLM_ARCH_LLAMA,  LLAMA_FTYPE_MOSTLY_Q3_K_L, Q3,             { Q5, Q5, Q5, Q5, Q5 } },
        { "attn_v.weight",      LLM_ARCH_LLAMA,  LLAMA_FTYPE_MOSTLY_Q4_K_S, Q4,             { Q5, Q5, Q5, Q5, Q4 } },
        { "attn_v.weight",      LLM_ARCH_LLAMA,  LLAMA_FTYPE_MOSTLY_Q5_K_M, Q5,             { Q6, Q6, Q6, Q6, Q5 } },
        { "attn_v.weight",      LLM_ARCH_LLAMA,  LLAMA_FTYPE_MOSTLY_Q3_K_S, Q3,             { Q3, Q3, Q3, Q3, Q3 } },
        { "ffn_down.weight",    LLM_ARCH_LLAMA,  LLAMA_FTYPE_MOSTLY_Q3_K_M, Q3,             { Q5, Q5, Q4, Q4, Q4 } },
        { "ffn_down.weight",    LLM_ARCH_FALCON, LLAMA_FTYPE_MOSTLY_Q3_K_M, Q3,             { Q5, Q5, Q4, Q4, Q3 } },
        { "ffn_down.weight",    LLM_ARCH_LLAMA,  LLAMA_FTYPE_MOSTLY_Q3_K_L, Q3,             { Q5, Q5, Q5, Q5, Q5 } },
        { "ffn_down.weight",    LLM_ARCH_FALCON, LLAMA_FTYPE_MOSTLY_Q3_K_L, Q3,             { Q4, Q4, Q4, Q4, Q4 } },
        { "ffn_down.weight",    LLM_ARCH_LLAMA,  LLAMA_FTYPE_MOSTLY_Q4_K_S, Q4,             { Q5, Q5, Q5, Q5, Q4 } },
        { "ffn_down.weight",    LLM_ARCH_FALCON, LLAMA_FTYPE_MOSTLY_Q4_K_S, Q4,             { Q4, Q4, Q4, Q4, Q4 } },
        { "ffn_down.weight",    LLM_ARCH_FALCON, LLAMA_FTYPE_MOSTLY_Q4_K_M, Q4,             { Q6, Q6, Q5, Q5, Q4 } },
        { "ffn_down.weight",    LLM_ARCH_LLAMA,  LLAMA_FTYPE_MOSTLY_Q5_K_M, Q5,             { Q6, Q6, Q6, Q6, Q5 } },
        { "attn_output.weight", LLM_ARCH_LLAMA,  LLAMA_FTYPE_MOSTLY_Q2_K,   GGML_TYPE_Q2_K, { Q3, Q3, Q3, Q3, Q3 } },
        { "attn_output.weight", LLM_ARCH_LLAMA,  LLAMA_FTYPE_MOSTLY_Q3_K_M, Q3,             { Q4, Q4, Q4, Q4, Q4 } },
        { "attn_output.weight", LLM_ARCH_FALCON, LLAMA_FTYPE_MOSTLY_Q3_K_M, Q3,             { Q3, Q3, Q3, Q3, Q3 } },
        { "attn_output.weight", LLM_ARCH_FALCON, LLAMA_FTYPE_MOSTLY_Q3_K_L, Q3,             { Q4, Q4, Q4, Q4, Q4 } },
        { "attn_qkv.weight",    LLM_ARCH_FALCON, LLAMA_FTYPE_MOSTLY_Q3_K_M, Q3,             { Q4, Q4, Q4, Q4, Q4 } },
        { "attn_qkv.weight",    LLM_ARCH_FALCON, LLAMA_FTYPE_MOSTLY_Q4_K_M, Q4,             { Q5, Q5, Q5, Q5, Q5 } },
        { "attn_qkv.weight",    LLM_ARCH_FALCON, LLAMA_FTYPE_MOSTLY_Q5_K_M, Q5,             { Q6, Q6, Q6, Q6, Q6 } },
        { "ffn_up.weight",      LLM_ARCH_LLAMA,  LLAMA_FTYPE_MOSTLY_Q2_K,   GGML_TYPE_Q2_K, { Q3, Q3, Q3, Q3, Q3 } },
        { "ffn_gate.weight",    LLM_ARCH_LLAMA,  LLAMA_FTYPE_MOSTLY_Q3_K_M, Q3,             { Q3, Q3, Q3, Q3, Q3 } },
        { "attn_q.weight",      LLM_ARCH_LLAMA,  LLAMA_FTYPE_MOSTLY_Q2_K,   GGML_TYPE_Q2_K, { GGML_TYPE_Q2_K, GGML_TYPE_Q2_K, GGML_TYPE_Q2_K, GGML_TYPE_Q2_K, GGML_TYPE_Q2_K } },
    };
    for (const row & r : rows) {
        // Each row runs through a new model and state inside per_layer, so no counter carries over
        // from one row to the next.
        const auto got = per_layer(r.arch, MODEL_7B, r.ftype, r.base, r.what, 32);
        const std::vector<ggml_type> first(got.begin(), got.begin() + 5);
        EXPECT_EQ(first, r.first_layers) << r.what << " arch " << r.arch << " ftype " << r.ftype;
    }
}

// The 7B rows of the table are the contrast: there Q3_K_S leaves attn_v at Q3_K, and Q4_K_S drops
// back to Q4_K from layer 4 on. Here all 80 layers must get Q5_K.
TEST(QuantizeTypes, SizeClass70BLiftsValueProjectionsToFiveBits) {
    const auto q3s = per_layer(LLM_ARCH_LLAMA, MODEL_70B, LLAMA_FTYPE_MOSTLY_Q3_K_S, GGML_TYPE_Q3_K, "attn_v.weight", 80);
    const auto q4s = per_layer(LLM_ARCH_LLAMA, MODEL_70B, LLAMA_FTYPE_MOSTLY_Q4_K_S, GGML_TYPE_Q4_K, "attn_v.weight", 80);
    const auto q2  = per_layer(LLM_ARCH_LLAMA, MODEL_70B, LLAMA_FTYPE_MOSTLY_Q2_K,   GGML_TYPE_Q2_K, "attn_v.weight", 80);
    for (int i = 0; i < 80; i++) {
        EXPECT_EQ(q3s[i], GGML_TYPE_Q5_K) << i;
        EXPECT_EQ(q4s[i], GGML_TYPE_Q5_K) << i;
        EXPECT_EQ(q2[i], GGML_TYPE_Q5_K) << i; // Q3_K chosen first, then lifted
    }
}

TEST(QuantizeTypes, EightExpertsKeepKeyAndValueProjectionsInQ8_0) {
    // The list mixes k-quant file types with plain Q4_0, because the expert rule has to win
    // whatever the file type is.
    for (llama_ftype ft : { LLAMA_FTYPE_MOSTLY_Q2_K, LLAMA_FTYPE_MOSTLY_Q4_K_M, LLAMA_FTYPE_MOSTLY_Q4_0 }) {
        model_fixture f(LLM_ARCH_LLAMA, MODEL_7B, 8);
        quantize_state qs(f.model);
        qs.n_attention_wv = 32;
        EXPECT_EQ(llama_quantize_tensor_type(qs, GGML_TYPE_Q4_K, ft, false, "blk.0.attn_v.weight", 4096, 1024), GGML_TYPE_Q8_0);
        EXPECT_EQ(llama_quantize_tensor_type(qs, GGML_TYPE_Q4_K, ft, false, "blk.0.attn_k.weight", 4096, 1024), GGML_TYPE_Q8_0);
        // The value projection is counted even though its type came from the expert rule. The key
        // projection does not move this counter, so two calls leave it at 1.
        EXPECT_EQ(qs.attention_wv_seen, 1);
        // Q8_0 is not a k-quant, so the k-quant counter stays at zero.
        EXPECT_EQ(qs.k_quantized_count, 0);
        // four experts are not special
        model_fixture g(LLM_ARCH_LLAMA, MODEL_7B, 4);
        quantize_state qs4(g.model);
        // The check uses attn_k because a mixture may change attn_v for its own reasons, as Q2_K
        // does in the table above.
        EXPECT_EQ(llama_quantize_tensor_type(qs4, GGML_TYPE_Q4_K, ft, false, "blk.0.attn_k.weight", 4096, 1024), GGML_TYPE_Q4_K);
    }
}

TEST(QuantizeTypes, OutputMatrixGetsSixBitsOrQ8_0) {
    struct row {
        llm_arch arch;
        ggml_type base;
        int64_t ne0;
        ggml_type expected;
        int k_quantized;
    };
    // The row length decides first. 4096 is 16 super-blocks, so Q6_K fits unless the base is
    // already Q8_0. 4000 is 15.625 super-blocks but exactly 125 blocks of 32, so Q8_0 is chosen
    // directly. 100 is 3.125 blocks of 32, which leaves F16. Falcon gets Q8_0 even for a row that
    // Q6_K could hold.
    const std::vector<row> rows = {
        { LLM_ARCH_LLAMA,  GGML_TYPE_Q4_0, 4096, GGML_TYPE_Q6_K, 1 },
        { LLM_ARCH_LLAMA,  GGML_TYPE_F16,  4096, GGML_TYPE_Q6_K, 1 },
        { LLM_ARCH_LLAMA,  GGML_TYPE_Q8_0, 4096, GGML_TYPE_Q8_0, 0 },
        { LLM_ARCH_LLAMA,  GGML_TYPE_Q4_K, 4000, GGML_TYPE_Q8_0, 0 }, // no fallback warning: the rule picks Q8_0
        { LLM_ARCH_FALCON, GGML_TYPE_Q4_K, 4096, GGML_TYPE_Q8_0, 0 },
        { LLM_ARCH_LLAMA,  GGML_TYPE_Q4_K, 100,  GGML_TYPE_F16,  0 }, // not even a 32-value block fits
    };
    for (const row & r : rows) {
        model_fixture f(r.arch);
        quantize_state qs(f.model);
        EXPECT_EQ(llama_quantize_tensor_type(qs, r.base, LLAMA_FTYPE_MOSTLY_Q4_K_M, false, "output.weight", r.ne0, 32000),
                  r.expected) << "base " << ggml_type_name(r.base) << " ne0 " << r.ne0;
        EXPECT_EQ(qs.k_quantized_count, r.k_quantized);
        // This holds for the F16 row too: the counter is for k-quants that had to be replaced, and
        // there the type given up was Q8_0.
        EXPECT_EQ(qs.fallback_count, 0);
    }
}

TEST(QuantizeTypes, RowsThatAreNotWholeSuperBlocksFallBack) {
    struct row {
        ggml_type chosen;
        int64_t   ne0;
        ggml_type expected;
        // These are the state's counters after a single call: k-quants replaced, k-quants kept,
        // and tensors that ended as F16 because no block fitted.
        int fallback, k_quantized, f16;
    };
    // The fallback can take two steps. Q4_K with 172 values is not a whole super-block, so it
    // becomes Q5_0 and fallback goes to 1; 172/32 is 5.375, so Q5_0 fails as well and F16 is
    // counted too. Q8_0 with 172 values takes just the second step, so its fallback count stays 0.
    const std::vector<row> rows = {
        { GGML_TYPE_Q2_K, 4000, GGML_TYPE_Q4_0, 1, 0, 0 },
        { GGML_TYPE_Q3_K, 4000, GGML_TYPE_Q4_1, 1, 0, 0 },
        { GGML_TYPE_Q4_K, 4000, GGML_TYPE_Q5_0, 1, 0, 0 },
        { GGML_TYPE_Q5_K, 4000, GGML_TYPE_Q5_1, 1, 0, 0 },
        { GGML_TYPE_Q6_K, 4000, GGML_TYPE_Q8_0, 1, 0, 0 },
        { GGML_TYPE_Q4_K, 4096, GGML_TYPE_Q4_K, 0, 1, 0 },
        { GGML_TYPE_Q4_K, 172,  GGML_TYPE_F16,  1, 0, 1 }, // Q5_0 cannot hold 172 either
        { GGML_TYPE_Q8_0, 172,  GGML_TYPE_F16,  0, 0, 1 },
        { GGML_TYPE_Q4_0, 64,   GGML_TYPE_Q4_0, 0, 0, 0 },
        { GGML_TYPE_F16,  172,  GGML_TYPE_F16,  0, 0, 0 },
    };
    // The table runs twice because the shape check must apply with and without the mixture.
    for (bool single_type : { false, true }) {
        for (const row & r : rows) {
            model_fixture f(LLM_ARCH_LLAMA);
            quantize_state qs(f.model);
            // attn_q takes the base type under every mixture
            const ggml_type got = llama_quantize_tensor_type(qs, r.chosen, LLAMA_FTYPE_MOSTLY_Q4_K_M, single_type,
                                                             "blk.0.attn_q.weight", r.ne0, 64);
            const std::string where = std::string(ggml_type_name(r.chosen)) + " ne0 " + std::to_string(r.ne0) +
                                      (single_type ? " single type" : " mixture");
            EXPECT_EQ(got, r.expected) << where;
            EXPECT_EQ(qs.fallback_count, r.fallback) << where;
            EXPECT_EQ(qs.k_quantized_count, r.k_quantized) << where;
            EXPECT_EQ(qs.f16_fallback_count, r.f16) << where;
        }
    }
}

TEST(QuantizeTypes, SingleTypeSkipsTheMixtureAndItsCounters) {
    // Size class 70B and eight experts are chosen so that the mixture would change these tensors
    // if it ran: attn_v and attn_k would become Q8_0 and output Q6_K.
    model_fixture f(LLM_ARCH_LLAMA, MODEL_70B, 8);
    quantize_state qs(f.model);
    qs.n_attention_wv = 32;
    for (const char * name : { "output.weight", "blk.0.attn_v.weight", "blk.0.attn_k.weight", "blk.0.ffn_down.weight" }) {
        EXPECT_EQ(llama_quantize_tensor_type(qs, GGML_TYPE_Q4_K, LLAMA_FTYPE_MOSTLY_Q4_K_M, true, name, 4096, 4096),
                  GGML_TYPE_Q4_K) << name;
    }
    // Both counters stay at zero although an attn_v and an ffn_down tensor went through.
    EXPECT_EQ(qs.attention_wv_seen, 0);
    EXPECT_EQ(qs.feed_forward_w2_seen, 0);
}

TEST(QuantizeTypes, ArchitectureWithoutOutputTensorNameThrows) {
    model_fixture f(LLM_ARCH_GPTJ); // its name table lists token_embd only
    quantize_state qs(f.model);
    // The tensor asked for is an attention one, yet the call still throws, because the
    // architecture's output name is looked up before the tensor's type is settled.
    EXPECT_THROW(llama_quantize_tensor_type(qs, GGML_TYPE_Q4_0, LLAMA_FTYPE_MOSTLY_Q4_0, false, "blk.0.attn_q.weight", 64, 64),
                 std::out_of_range);
}
