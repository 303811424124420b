// Name tables of the GGUF model layout and the two name formatters.

#include "llama-names.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

TEST(NameTables, ArchitectureNamesMatchByteForByte) {
    EXPECT_EQ(LLM_ARCH_NAMES.size(), 15u);
    const struct { const char * name; llm_arch arch; } cases[] = {
        { "llama", LLM_ARCH_LLAMA },       { "falcon", LLM_ARCH_FALCON },     { "gpt2", LLM_ARCH_GPT2 },
        { "starcoder", LLM_ARCH_STARCODER }, { "phi2", LLM_ARCH_PHI2 },     { "plamo", LLM_ARCH_PLAMO },
        { "Llama", LLM_ARCH_UNKNOWN },     { "llama ", LLM_ARCH_UNKNOWN },    { "", LLM_ARCH_UNKNOWN },
    };
    for (const auto & c : cases) {
        EXPECT_EQ(llm_arch_from_string(c.name), c.arch) << "'" << c.name << "'";
    }
    for (const auto & e : LLM_ARCH_NAMES) {
        EXPECT_EQ(llm_arch_from_string(e.second), e.first) << e.second;
    }
    EXPECT_STREQ(llm_arch_name(LLM_ARCH_UNKNOWN), "");
    EXPECT_THROW(LLM_ARCH_NAMES.at(LLM_ARCH_UNKNOWN), std::out_of_range);
}

TEST(NameTables, KeyPatternsAreCompleteAndKeepTheirSpelling) {
    ASSERT_EQ(LLM_KV_NAMES.size(), 47u);
    std::set<std::string> distinct;
    for (int i = 0; i < LLM_KV_COUNT; i++) {
        distinct.insert(LLM_KV_NAMES.at((llm_kv) i));
    }
    EXPECT_EQ(distinct.size(), 47u);

    const LLM_KV kv_llama(LLM_ARCH_LLAMA);
    const LLM_KV kv_mpt(LLM_ARCH_MPT);
    const LLM_KV kv_unknown(LLM_ARCH_UNKNOWN);
    EXPECT_EQ(kv_llama(LLM_KV_CONTEXT_LENGTH), "llama.context_length");
    EXPECT_EQ(kv_mpt(LLM_KV_ATTENTION_MAX_ALIBI_BIAS), "mpt.attention.max_alibi_bias");
    EXPECT_EQ(kv_llama(LLM_KV_ROPE_SCALING_ORIG_CTX_LEN), "llama.rope.scaling.original_context_length");
    EXPECT_EQ(kv_unknown(LLM_KV_CONTEXT_LENGTH), ".context_length");
    EXPECT_EQ(kv_llama(LLM_KV_TOKENIZER_SEP_ID), "tokenizer.ggml.seperator_token_id");
    // architecture-free keys read the same everywhere
    for (llm_kv k : { LLM_KV_GENERAL_NAME, LLM_KV_TOKENIZER_LIST, LLM_KV_TOKENIZER_RWKV }) {
        EXPECT_EQ(kv_llama(k), kv_mpt(k));
        EXPECT_EQ(kv_llama(k), kv_unknown(k));
    }
    EXPECT_EQ(kv_llama(LLM_KV_TOKENIZER_HF_JSON), "tokenizer.huggingface.json");
}

TEST(NameTables, TensorNamesPerArchitecture) {
    EXPECT_EQ(LLM_TENSOR_NAMES.size(), 16u); // every architecture value, unknown included

    const struct { llm_arch arch; llm_tensor kind; int bid; int xid; const char * want; } cases[] = {
        { LLM_ARCH_LLAMA,     LLM_TENSOR_TOKEN_EMBD,    -1, -1, "token_embd.weight"       },
        { LLM_ARCH_LLAMA,     LLM_TENSOR_ATTN_Q,         3, -1, "blk.3.attn_q.weight"     },
        { LLM_ARCH_LLAMA,     LLM_TENSOR_FFN_GATE_EXP,   3,  5, "blk.3.ffn_gate.5.weight" },
        { LLM_ARCH_LLAMA,     LLM_TENSOR_FFN_DOWN_EXP,   0,  7, "blk.0.ffn_down.7.weight" },
        { LLM_ARCH_MPT,       LLM_TENSOR_FFN_ACT,        2, -1, "blk.2.ffn.act.weight"    },
        { LLM_ARCH_BLOOM,     LLM_TENSOR_TOKEN_EMBD_NORM,-1, -1, "token_embd_norm.weight" },
        { LLM_ARCH_PERSIMMON, LLM_TENSOR_ATTN_K_NORM,    1, -1, "blk.1.attn_k_norm.weight"},
        { LLM_ARCH_UNKNOWN,   LLM_TENSOR_TOKEN_EMBD,    -1, -1, "token_embd.weight"       },
    };
    for (const auto & c : cases) {
        const LLM_TN tn(c.arch);
        const std::string got = c.xid >= 0 ? tn(c.kind, "weight", c.bid, c.xid)
                              : c.bid >= 0 ? tn(c.kind, "weight", c.bid)
                                           : tn(c.kind, "weight");
        EXPECT_EQ(got, c.want);
    }
    EXPECT_EQ(LLM_TN(LLM_ARCH_GPT2)(LLM_TENSOR_ATTN_QKV, "bias", 11), "blk.11.attn_qkv.bias");
}

TEST(NameTables, KindMissingFromTheArchitectureThrowsMapAt) {
    const struct { llm_arch arch; llm_tensor kind; } cases[] = {
        { LLM_ARCH_FALCON,  LLM_TENSOR_ATTN_Q },
        { LLM_ARCH_GPTJ,    LLM_TENSOR_OUTPUT },
        { LLM_ARCH_REFACT,  LLM_TENSOR_FFN_GATE_INP },
        { LLM_ARCH_UNKNOWN, LLM_TENSOR_OUTPUT_NORM },
    };
    for (const auto & c : cases) {
        try {
            LLM_TN(c.arch)(c.kind, "weight", 0);
            ADD_FAILURE() << "arch " << c.arch << " kind " << c.kind << " has a name";
        } catch (const std::out_of_range & e) {
            EXPECT_STREQ(e.what(), "map::at");
        }
    }
}

TEST(NameTables, RopeScalingNamesAreExact) {
    EXPECT_EQ(llama_rope_scaling_type_from_string("none"), LLAMA_ROPE_SCALING_NONE);
    EXPECT_EQ(llama_rope_scaling_type_from_string("linear"), LLAMA_ROPE_SCALING_LINEAR);
    EXPECT_EQ(llama_rope_scaling_type_from_string("yarn"), LLAMA_ROPE_SCALING_YARN);
    EXPECT_EQ(llama_rope_scaling_type_from_string("YaRN"), LLAMA_ROPE_SCALING_UNSPECIFIED);
    EXPECT_EQ(llama_rope_scaling_type_from_string(""), LLAMA_ROPE_SCALING_UNSPECIFIED);
    EXPECT_STREQ(LLAMA_ROPE_SCALING_TYPES.at(LLAMA_ROPE_SCALING_YARN), "yarn");
    EXPECT_THROW(LLAMA_ROPE_SCALING_TYPES.at(LLAMA_ROPE_SCALING_UNSPECIFIED), std::out_of_range);
}

TEST(NameTables, FileTypeNames) {
    const struct { int32_t code; const char * want; } cases[] = {
        { 0, "all F32" }, { 2, "Q4_0" }, { 7, "Q8_0" }, { 15, "Q4_K - Medium" },
        { 5, "unknown, may not work" }, { 20, "unknown, may not work" },
        { 0x40F, "Q4_K - Medium (guessed)" }, { 0x400, "all F32 (guessed)" },
    };
    for (const auto & c : cases) {
        EXPECT_EQ(llama_model_ftype_name(c.code), c.want) << c.code;
    }
}
