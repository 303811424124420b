#pragma once

// The GGUF model layout as the runtime reads it: architecture names, metadata
// key patterns, weight-tensor name patterns per architecture, RoPE scaling
// names, and the two formatters that turn an enumeration into the text looked
// up in a file. The tables are constant data, complete before any code of the
// library runs, and never change.

#include "llama.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

enum llm_arch {
    LLM_ARCH_LLAMA,
    LLM_ARCH_FALCON,
    LLM_ARCH_BAICHUAN,
    LLM_ARCH_GPT2,
    LLM_ARCH_GPTJ,
    LLM_ARCH_GPTNEOX,
    LLM_ARCH_MPT,
    LLM_ARCH_STARCODER,
    LLM_ARCH_PERSIMMON,
    LLM_ARCH_REFACT,
    LLM_ARCH_BLOOM,
    LLM_ARCH_STABLELM,
    LLM_ARCH_QWEN,
    LLM_ARCH_PHI2,
    LLM_ARCH_PLAMO,
    LLM_ARCH_UNKNOWN,
};

enum llm_kv {
    LLM_KV_GENERAL_ARCHITECTURE,
    LLM_KV_GENERAL_QUANTIZATION_VERSION,
    LLM_KV_GENERAL_ALIGNMENT,
    LLM_KV_GENERAL_NAME,
    LLM_KV_GENERAL_AUTHOR,
    LLM_KV_GENERAL_URL,
    LLM_KV_GENERAL_DESCRIPTION,
    LLM_KV_GENERAL_LICENSE,
    LLM_KV_GENERAL_SOURCE_URL,
    LLM_KV_GENERAL_SOURCE_HF_REPO,

    LLM_KV_CONTEXT_LENGTH,
    LLM_KV_EMBEDDING_LENGTH,
    LLM_KV_BLOCK_COUNT,
    LLM_KV_FEED_FORWARD_LENGTH,
    LLM_KV_USE_PARALLEL_RESIDUAL,
    LLM_KV_TENSOR_DATA_LAYOUT,
    LLM_KV_EXPERT_COUNT,
    LLM_KV_EXPERT_USED_COUNT,

    LLM_KV_ATTENTION_HEAD_COUNT,
    LLM_KV_ATTENTION_HEAD_COUNT_KV,
    LLM_KV_ATTENTION_MAX_ALIBI_BIAS,
    LLM_KV_ATTENTION_CLAMP_KQV,
    LLM_KV_ATTENTION_KEY_LENGTH,
    LLM_KV_ATTENTION_VALUE_LENGTH,
    LLM_KV_ATTENTION_LAYERNORM_EPS,
    LLM_KV_ATTENTION_LAYERNORM_RMS_EPS,

    LLM_KV_ROPE_DIMENSION_COUNT,
    LLM_KV_ROPE_FREQ_BASE,
    LLM_KV_ROPE_SCALE_LINEAR,
    LLM_KV_ROPE_SCALING_TYPE,
    LLM_KV_ROPE_SCALING_FACTOR,
    LLM_KV_ROPE_SCALING_ORIG_CTX_LEN,
    LLM_KV_ROPE_SCALING_FINETUNED,

    LLM_KV_TOKENIZER_MODEL,
    LLM_KV_TOKENIZER_LIST,
    LLM_KV_TOKENIZER_TOKEN_TYPE,
    LLM_KV_TOKENIZER_SCORES,
    LLM_KV_TOKENIZER_MERGES,
    LLM_KV_TOKENIZER_BOS_ID,
    LLM_KV_TOKENIZER_EOS_ID,
    LLM_KV_TOKENIZER_UNK_ID,
    LLM_KV_TOKENIZER_SEP_ID,
    LLM_KV_TOKENIZER_PAD_ID,
    LLM_KV_TOKENIZER_ADD_BOS,
    LLM_KV_TOKENIZER_ADD_EOS,
    LLM_KV_TOKENIZER_HF_JSON,
    LLM_KV_TOKENIZER_RWKV,

    LLM_KV_COUNT,
};

enum llm_tensor {
    LLM_TENSOR_TOKEN_EMBD,
    LLM_TENSOR_TOKEN_EMBD_NORM,
    LLM_TENSOR_POS_EMBD,
    LLM_TENSOR_OUTPUT,
    LLM_TENSOR_OUTPUT_NORM,
    LLM_TENSOR_ROPE_FREQS,
    LLM_TENSOR_ATTN_Q,
    LLM_TENSOR_ATTN_K,
    LLM_TENSOR_ATTN_V,
    LLM_TENSOR_ATTN_QKV,
    LLM_TENSOR_ATTN_OUT,
    LLM_TENSOR_ATTN_NORM,
    LLM_TENSOR_ATTN_NORM_2,
    LLM_TENSOR_ATTN_ROT_EMBD,
    LLM_TENSOR_FFN_GATE_INP,
    LLM_TENSOR_FFN_NORM,
    LLM_TENSOR_FFN_GATE,
    LLM_TENSOR_FFN_DOWN,
    LLM_TENSOR_FFN_UP,
    LLM_TENSOR_FFN_ACT,
    LLM_TENSOR_FFN_DOWN_EXP,
    LLM_TENSOR_FFN_GATE_EXP,
    LLM_TENSOR_FFN_UP_EXP,
    LLM_TENSOR_ATTN_Q_NORM,
    LLM_TENSOR_ATTN_K_NORM,
};

// A fixed map stored as a constant array in ascending key order. at() throws
// std::out_of_range("map::at") for a missing key, as the standard map does,
// and callers rely on that text.
template <typename K, typename V>
struct llm_name_map {
    struct entry {
        K first;
        V second;
    };

    const entry * entries;
    size_t        n;

    const entry * begin() const { return entries; }
    const entry * end() const { return entries + n; }
    size_t        size() const { return n; }

    const entry * find(K key) const {
        for (const entry & e : *this) {
            if (e.first == key) {
                return &e;
            }
        }
        return end();
    }

    size_t count(K key) const { return find(key) != end() ? 1 : 0; }

    const V & at(K key) const {
        const entry * e = find(key);
        if (e == end()) {
            throw std::out_of_range("map::at");
        }
        return e->second;
    }
};

using llm_tensor_name_map = llm_name_map<llm_tensor, const char *>;

extern const llm_name_map<llm_arch, const char *>                 LLM_ARCH_NAMES;
extern const llm_name_map<llm_kv, const char *>                   LLM_KV_NAMES;
extern const llm_name_map<llm_arch, llm_tensor_name_map>          LLM_TENSOR_NAMES;
extern const llm_name_map<int8_t, const char *>                   LLAMA_ROPE_SCALING_TYPES;

// The architecture's name, the empty text for one without an entry.
const char * llm_arch_name(llm_arch arch);

// First architecture whose name equals the text byte for byte, else LLM_ARCH_UNKNOWN.
llm_arch llm_arch_from_string(const std::string & name);

// LLAMA_ROPE_SCALING_UNSPECIFIED when the name is not one of the table's.
int8_t llama_rope_scaling_type_from_string(const std::string & name);

// Metadata key text of the held architecture: "%s" in a pattern is the
// architecture's name.
struct LLM_KV {
    explicit LLM_KV(llm_arch arch) : arch(arch) {}

    llm_arch arch;

    std::string operator()(llm_kv kv) const;
};

// Tensor name of the held architecture; a kind the architecture lacks throws
// std::out_of_range("map::at").
struct LLM_TN {
    explicit LLM_TN(llm_arch arch) : arch(arch) {}

    llm_arch arch;

    std::string operator()(llm_tensor tensor, const std::string & suffix) const;
    std::string operator()(llm_tensor tensor, const std::string & suffix, int bid) const;
    std::string operator()(llm_tensor tensor, const std::string & suffix, int bid, int xid) const;
};

// Texts of a file-type code (bit LLAMA_FTYPE_GUESSED adds " (guessed)").
std::string llama_model_ftype_name(int32_t ftype);
