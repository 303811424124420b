// Name tables of the GGUF model layout and the file-type names.

#include "llama-names.h"
#include "llama-impl.h"

// Ties the runtime's enumerations to the texts found in a GGUF file, with lookups in both
// directions. Each table is a constant array wrapped in an llm_name_map as pointer and length; the
// tensor table nests a second map, of tensor kinds, under each architecture. A name read as text
// becomes an llm_arch, and LLM_KV and LLM_TN then use that value to build the metadata keys and
// tensor names to look for. The tables are never written, so the functions may be called in any
// order. The macro below needs a true array: on a pointer, sizeof would yield a wrong count.
#define LLM_COUNT_OF(a) (sizeof(a) / sizeof((a)[0]))

using arch_entry = llm_name_map<llm_arch, const char *>::entry;
using kv_entry   = llm_name_map<llm_kv, const char *>::entry;
using tn_entry   = llm_tensor_name_map::entry;

// LLM_ARCH_UNKNOWN has no row, so llm_arch_name answers the empty text for it. Each text is used
// twice: llm_arch_from_string matches it, and LLM_KV puts it in place of "%s" in the metadata
// keys, so a changed spelling affects both.
static const arch_entry k_arch_names[] = {
    { LLM_ARCH_LLAMA,     "llama"     },
    { LLM_ARCH_FALCON,    "falcon"    },
    { LLM_ARCH_BAICHUAN,  "baichuan"  },
    { LLM_ARCH_GPT2,      "gpt2"      },
    { LLM_ARCH_GPTJ,      "gptj"      },
    { LLM_ARCH_GPTNEOX,   "gptneox"   },
    { LLM_ARCH_MPT,       "mpt"       },
    { LLM_ARCH_STARCODER, "starcoder" },
    { LLM_ARCH_PERSIMMON, "persimmon" },
    { LLM_ARCH_REFACT,    "refact"    },
    { LLM_ARCH_BLOOM,     "bloom"     },
    { LLM_ARCH_STABLELM,  "stablelm"  },
    { LLM_ARCH_QWEN,      "qwen"      },
    { LLM_ARCH_PHI2,      "phi2"      },
    { LLM_ARCH_PLAMO,     "plamo"     },
};

// A const object at namespace scope is local to its source file by default; the extern declaration
// in the header is what makes this one visible elsewhere. The initialiser is just an address and a
// constant, so the map is ready before any dynamic initialisation runs.
const llm_name_map<llm_arch, const char *> LLM_ARCH_NAMES = { k_arch_names, LLM_COUNT_OF(k_arch_names) };

// Patterns with "%s" depend on the architecture, the "general." and "tokenizer." keys do not. All
// of them pass through the same formatter with one text argument, so a pattern may hold at most
// one "%s" and no other conversion.
static const kv_entry k_kv_names[] = {
    { LLM_KV_GENERAL_ARCHITECTURE,         "general.architecture"                  },
    { LLM_KV_GENERAL_QUANTIZATION_VERSION, "general.quantization_version"          },
    { LLM_KV_GENERAL_ALIGNMENT,            "general.alignment"                     },
    { LLM_KV_GENERAL_NAME,                 "general.name"                          },
    { LLM_KV_GENERAL_AUTHOR,               "general.author"                        },
    { LLM_KV_GENERAL_URL,                  "general.url"                           },
    { LLM_KV_GENERAL_DESCRIPTION,          "general.description"                   },
    { LLM_KV_GENERAL_LICENSE,              "general.license"                       },
    { LLM_KV_GENERAL_SOURCE_URL,           "general.source.url"                    },
    { LLM_KV_GENERAL_SOURCE_HF_REPO,       "general.source.huggingface.repository" },

    { LLM_KV_CONTEXT_LENGTH,               "%s.context_length"        },
    { LLM_KV_EMBEDDING_LENGTH,             "%s.embedding_length"      },
    { LLM_KV_BLOCK_COUNT,                  "%s.block_count"           },
    { LLM_KV_FEED_FORWARD_LENGTH,          "%s.feed_forward_length"   },
    { LLM_KV_USE_PARALLEL_RESIDUAL,        "%s.use_parallel_residual" },
    { LLM_KV_TENSOR_DATA_LAYOUT,           "%s.tensor_data_layout"    },
    { LLM_KV_EXPERT_COUNT,                 "%s.expert_count"          },
    { LLM_KV_EXPERT_USED_COUNT,            "%s.expert_used_count"     },

    { LLM_KV_ATTENTION_HEAD_COUNT,         "%s.attention.head_count"             },
    { LLM_KV_ATTENTION_HEAD_COUNT_KV,      "%s.attention.head_count_kv"          },
    { LLM_KV_ATTENTION_MAX_ALIBI_BIAS,     "%s.attention.max_alibi_bias"         },
    { LLM_KV_ATTENTION_CLAMP_KQV,          "%s.attention.clamp_kqv"              },
    { LLM_KV_ATTENTION_KEY_LENGTH,         "%s.attention.key_length"             },
    { LLM_KV_ATTENTION_VALUE_LENGTH,       "%s.attention.value_length"           },
    { LLM_KV_ATTENTION_LAYERNORM_EPS,      "%s.attention.layer_norm_epsilon"     },
    { LLM_KV_ATTENTION_LAYERNORM_RMS_EPS,  "%s.attention.layer_norm_rms_epsilon" },

    { LLM_KV_ROPE_DIMENSION_COUNT,         "%s.rope.dimension_count"                 },
    { LLM_KV_ROPE_FREQ_BASE,               "%s.rope.freq_base"                       },
    { LLM_KV_ROPE_SCALE_LINEAR,            "%s.rope.scale_linear"                    },
    { LLM_KV_ROPE_SCALING_TYPE,            "%s.rope.scaling.type"                    },
    { LLM_KV_ROPE_SCALING_FACTOR,          "%s.rope.scaling.factor"                  },
    { LLM_KV_ROPE_SCALING_ORIG_CTX_LEN,    "%s.rope.scaling.original_context_length" },
    { LLM_KV_ROPE_SCALING_FINETUNED,       "%s.rope.scaling.finetuned"               },

    { LLM_KV_TOKENIZER_MODEL,              "tokenizer.ggml.model"              },
    { LLM_KV_TOKENIZER_LIST,               "tokenizer.ggml.tokens"             },
    { LLM_KV_TOKENIZER_TOKEN_TYPE,         "tokenizer.ggml.token_type"         },
    { LLM_KV_TOKENIZER_SCORES,             "tokenizer.ggml.scores"             },
    { LLM_KV_TOKENIZER_MERGES,             "tokenizer.ggml.merges"             },
    { LLM_KV_TOKENIZER_BOS_ID,             "tokenizer.ggml.bos_token_id"       },
    { LLM_KV_TOKENIZER_EOS_ID,             "tokenizer.ggml.eos_token_id"       },
    { LLM_KV_TOKENIZER_UNK_ID,             "tokenizer.ggml.unknown_token_id"   },
    // The misspelling is what files contain.
    { LLM_KV_TOKENIZER_SEP_ID,             "tokenizer.ggml.seperator_token_id" },
    { LLM_KV_TOKENIZER_PAD_ID,             "tokenizer.ggml.padding_token_id"   },
    { LLM_KV_TOKENIZER_ADD_BOS,            "tokenizer.ggml.add_bos_token"      },
    { LLM_KV_TOKENIZER_ADD_EOS,            "tokenizer.ggml.add_eos_token"      },
    { LLM_KV_TOKENIZER_HF_JSON,            "tokenizer.huggingface.json"        },
    { LLM_KV_TOKENIZER_RWKV,               "tokenizer.rwkv.world"              },
};

// A key added to the enumeration without a row here stops the build. Only the number of rows is
// compared, so a row entered twice in place of another would still pass.
static_assert(LLM_COUNT_OF(k_kv_names) == LLM_KV_COUNT, "one pattern per metadata key");

const llm_name_map<llm_kv, const char *> LLM_KV_NAMES = { k_kv_names, LLM_COUNT_OF(k_kv_names) };

// Per-architecture tensor kinds. A kind has the same pattern wherever it occurs.
#define TN_TOKEN_EMBD      { LLM_TENSOR_TOKEN_EMBD,      "token_embd"            }
#define TN_TOKEN_EMBD_NORM { LLM_TENSOR_TOKEN_EMBD_NORM, "token_embd_norm"       }
// Listed for gpt2 and starcoder only; asking for it under another architecture throws.
#define TN_POS_EMBD        { LLM_TENSOR_POS_EMBD,        "position_embd"         }
#define TN_OUTPUT          { LLM_TENSOR_OUTPUT,          "output"                }
#define TN_OUTPUT_NORM     { LLM_TENSOR_OUTPUT_NORM,     "output_norm"           }
#define TN_ROPE_FREQS      { LLM_TENSOR_ROPE_FREQS,      "rope_freqs"            }
// "%d" is the block index, filled in by the LLM_TN operator that takes a bid: block 3 gives
// "blk.3.attn_q".
#define TN_ATTN_Q          { LLM_TENSOR_ATTN_Q,          "blk.%d.attn_q"         }
#define TN_ATTN_K          { LLM_TENSOR_ATTN_K,          "blk.%d.attn_k"         }
#define TN_ATTN_V          { LLM_TENSOR_ATTN_V,          "blk.%d.attn_v"         }
// One tensor holding query, key and value together. An architecture's list has either this kind or
// the three separate ones, never both.
#define TN_ATTN_QKV        { LLM_TENSOR_ATTN_QKV,        "blk.%d.attn_qkv"       }
#define TN_ATTN_OUT        { LLM_TENSOR_ATTN_OUT,        "blk.%d.attn_output"    }
#define TN_ATTN_NORM       { LLM_TENSOR_ATTN_NORM,       "blk.%d.attn_norm"      }
#define TN_ATTN_NORM_2     { LLM_TENSOR_ATTN_NORM_2,     "blk.%d.attn_norm_2"    }
#define TN_ATTN_ROT_EMBD   { LLM_TENSOR_ATTN_ROT_EMBD,   "blk.%d.attn_rot_embd"  }
#define TN_FFN_GATE_INP    { LLM_TENSOR_FFN_GATE_INP,    "blk.%d.ffn_gate_inp"   }
#define TN_FFN_NORM        { LLM_TENSOR_FFN_NORM,        "blk.%d.ffn_norm"       }
#define TN_FFN_GATE        { LLM_TENSOR_FFN_GATE,        "blk.%d.ffn_gate"       }
#define TN_FFN_DOWN        { LLM_TENSOR_FFN_DOWN,        "blk.%d.ffn_down"       }
#define TN_FFN_UP          { LLM_TENSOR_FFN_UP,          "blk.%d.ffn_up"         }
// Here a dot, not an underscore, follows "ffn". The name must equal the file's text exactly, so it
// can't be brought in line with its neighbours.
#define TN_FFN_ACT         { LLM_TENSOR_FFN_ACT,         "blk.%d.ffn.act"        }
// The expert kinds take two numbers, the block first and the expert second, and so need the LLM_TN
// operator with both bid and xid.
#define TN_FFN_DOWN_EXP    { LLM_TENSOR_FFN_DOWN_EXP,    "blk.%d.ffn_down.%d"    }
#define TN_FFN_GATE_EXP    { LLM_TENSOR_FFN_GATE_EXP,    "blk.%d.ffn_gate.%d"    }
#define TN_FFN_UP_EXP      { LLM_TENSOR_FFN_UP_EXP,      "blk.%d.ffn_up.%d"      }
#define TN_ATTN_Q_NORM     { LLM_TENSOR_ATTN_Q_NORM,     "blk.%d.attn_q_norm"    }
#define TN_ATTN_K_NORM     { LLM_TENSOR_ATTN_K_NORM,     "blk.%d.attn_k_norm"    }

// The only list with the expert kinds and their router, TN_FFN_GATE_INP. Plain and per-expert
// feed-forward kinds stand side by side because a list says which names may be asked for, not
// which tensors a file holds. Entries follow the order of llm_tensor, as llm_name_map expects.
static const tn_entry k_tn_llama[] = {
    TN_TOKEN_EMBD, TN_OUTPUT, TN_OUTPUT_NORM, TN_ROPE_FREQS, TN_ATTN_Q, TN_ATTN_K, TN_ATTN_V, TN_ATTN_OUT,
    TN_ATTN_NORM, TN_ATTN_ROT_EMBD, TN_FFN_GATE_INP, TN_FFN_NORM, TN_FFN_GATE, TN_FFN_DOWN, TN_FFN_UP,
    TN_FFN_DOWN_EXP, TN_FFN_GATE_EXP, TN_FFN_UP_EXP,
};
// Has a second attention norm and no TN_FFN_NORM, so a request for the feed-forward norm throws
// here.
static const tn_entry k_tn_falcon[] = {
    TN_TOKEN_EMBD, TN_OUTPUT, TN_OUTPUT_NORM, TN_ATTN_QKV, TN_ATTN_OUT, TN_ATTN_NORM, TN_ATTN_NORM_2,
    TN_FFN_DOWN, TN_FFN_UP,
};
static const tn_entry k_tn_baichuan[] = {
    TN_TOKEN_EMBD, TN_OUTPUT, TN_OUTPUT_NORM, TN_ROPE_FREQS, TN_ATTN_Q, TN_ATTN_K, TN_ATTN_V, TN_ATTN_OUT,
    TN_ATTN_NORM, TN_ATTN_ROT_EMBD, TN_FFN_NORM, TN_FFN_GATE, TN_FFN_DOWN, TN_FFN_UP,
};
static const tn_entry k_tn_gpt2[] = {
    TN_TOKEN_EMBD, TN_POS_EMBD, TN_OUTPUT, TN_OUTPUT_NORM, TN_ATTN_QKV, TN_ATTN_OUT, TN_ATTN_NORM,
    TN_FFN_NORM, TN_FFN_DOWN, TN_FFN_UP,
};
// Only the token embedding has a name; LLM_TN throws std::out_of_range for every other kind of
// this architecture.
static const tn_entry k_tn_gptj[] = {
    TN_TOKEN_EMBD,
};
static const tn_entry k_tn_gptneox[] = {
    TN_TOKEN_EMBD, TN_OUTPUT, TN_OUTPUT_NORM, TN_ATTN_QKV, TN_ATTN_OUT, TN_ATTN_NORM, TN_FFN_NORM,
    TN_FFN_DOWN, TN_FFN_UP,
};
static const tn_entry k_tn_mpt[] = {
    TN_TOKEN_EMBD, TN_OUTPUT, TN_OUTPUT_NORM, TN_ATTN_QKV, TN_ATTN_OUT, TN_ATTN_NORM, TN_FFN_NORM,
    TN_FFN_DOWN, TN_FFN_UP, TN_FFN_ACT,
};
static const tn_entry k_tn_starcoder[] = {
    TN_TOKEN_EMBD, TN_POS_EMBD, TN_OUTPUT, TN_OUTPUT_NORM, TN_ATTN_QKV, TN_ATTN_OUT, TN_ATTN_NORM,
    TN_FFN_NORM, TN_FFN_DOWN, TN_FFN_UP,
};
// The query and key norms come last because their enumerators are the last of llm_tensor.
static const tn_entry k_tn_persimmon[] = {
    TN_TOKEN_EMBD, TN_OUTPUT, TN_OUTPUT_NORM, TN_ATTN_QKV, TN_ATTN_OUT, TN_ATTN_NORM, TN_ATTN_ROT_EMBD,
    TN_FFN_NORM, TN_FFN_DOWN, TN_FFN_UP, TN_ATTN_Q_NORM, TN_ATTN_K_NORM,
};
static const tn_entry k_tn_refact[] = {
    TN_TOKEN_EMBD, TN_OUTPUT, TN_OUTPUT_NORM, TN_ATTN_Q, TN_ATTN_K, TN_ATTN_V, TN_ATTN_OUT, TN_ATTN_NORM,
    TN_FFN_NORM, TN_FFN_GATE, TN_FFN_DOWN, TN_FFN_UP,
};
static const tn_entry k_tn_bloom[] = {
    TN_TOKEN_EMBD, TN_TOKEN_EMBD_NORM, TN_OUTPUT, TN_OUTPUT_NORM, TN_ATTN_QKV, TN_ATTN_OUT, TN_ATTN_NORM,
    TN_FFN_NORM, TN_FFN_DOWN, TN_FFN_UP,
};
static const tn_entry k_tn_stablelm[] = {
    TN_TOKEN_EMBD, TN_OUTPUT, TN_OUTPUT_NORM, TN_ROPE_FREQS, TN_ATTN_Q, TN_ATTN_K, TN_ATTN_V, TN_ATTN_OUT,
    TN_ATTN_NORM, TN_FFN_NORM, TN_FFN_GATE, TN_FFN_DOWN, TN_FFN_UP,
};
// Combines the joint query-key-value tensor with a gated feed-forward part, unlike the other
// lists, which have one or the other or neither.
static const tn_entry k_tn_qwen[] = {
    TN_TOKEN_EMBD, TN_OUTPUT, TN_OUTPUT_NORM, TN_ROPE_FREQS, TN_ATTN_QKV, TN_ATTN_OUT, TN_ATTN_NORM,
    TN_FFN_NORM, TN_FFN_GATE, TN_FFN_DOWN, TN_FFN_UP,
};
// No feed-forward norm is listed: TN_ATTN_NORM is the only norm kind within a block.
static const tn_entry k_tn_phi2[] = {
    TN_TOKEN_EMBD, TN_OUTPUT, TN_OUTPUT_NORM, TN_ATTN_QKV, TN_ATTN_OUT, TN_ATTN_NORM, TN_FFN_DOWN, TN_FFN_UP,
};
static const tn_entry k_tn_plamo[] = {
    TN_TOKEN_EMBD, TN_OUTPUT, TN_OUTPUT_NORM, TN_ROPE_FREQS, TN_ATTN_Q, TN_ATTN_K, TN_ATTN_V, TN_ATTN_OUT,
    TN_ATTN_NORM, TN_ATTN_ROT_EMBD, TN_FFN_GATE, TN_FFN_DOWN, TN_FFN_UP,
};
// Gives LLM_ARCH_UNKNOWN an entry of its own, so looking up the architecture succeeds and only a
// kind other than the token embedding throws.
static const tn_entry k_tn_unknown[] = {
    TN_TOKEN_EMBD,
};

// The list must be given by its array name, since the macro takes both the address and the element
// count from it.
#define TN_LIST(arch, list) { arch, { list, LLM_COUNT_OF(list) } }

// Every llm_arch enumerator has a row, LLM_ARCH_UNKNOWN included. A new architecture needs one
// here as well as in k_arch_names, or each LLM_TN call for it throws.
static const llm_name_map<llm_arch, llm_tensor_name_map>::entry k_tensor_names[] = {
    TN_LIST(LLM_ARCH_LLAMA,     k_tn_llama),
    TN_LIST(LLM_ARCH_FALCON,    k_tn_falcon),
    TN_LIST(LLM_ARCH_BAICHUAN,  k_tn_baichuan),
    TN_LIST(LLM_ARCH_GPT2,      k_tn_gpt2),
    TN_LIST(LLM_ARCH_GPTJ,      k_tn_gptj),
    TN_LIST(LLM_ARCH_GPTNEOX,   k_tn_gptneox),
    TN_LIST(LLM_ARCH_MPT,       k_tn_mpt),
    TN_LIST(LLM_ARCH_STARCODER, k_tn_starcoder),
    TN_LIST(LLM_ARCH_PERSIMMON, k_tn_persimmon),
    TN_LIST(LLM_ARCH_REFACT,    k_tn_refact),
    TN_LIST(LLM_ARCH_BLOOM,     k_tn_bloom),
    TN_LIST(LLM_ARCH_STABLELM,  k_tn_stablelm),
    TN_LIST(LLM_ARCH_QWEN,      k_tn_qwen),
    TN_LIST(LLM_ARCH_PHI2,      k_tn_phi2),
    TN_LIST(LLM_ARCH_PLAMO,     k_tn_plamo),
    TN_LIST(LLM_ARCH_UNKNOWN,   k_tn_unknown),
};

const llm_name_map<llm_arch, llm_tensor_name_map> LLM_TENSOR_NAMES = { k_tensor_names, LLM_COUNT_OF(k_tensor_names) };

// LLAMA_ROPE_SCALING_UNSPECIFIED is left out: it has no text in a file and is the answer for names
// not found here.
static const llm_name_map<int8_t, const char *>::entry k_rope_scaling_types[] = {
    { LLAMA_ROPE_SCALING_NONE,   "none"   },
    { LLAMA_ROPE_SCALING_LINEAR, "linear" },
    { LLAMA_ROPE_SCALING_YARN,   "yarn"   },
};

const llm_name_map<int8_t, const char *> LLAMA_ROPE_SCALING_TYPES = { k_rope_scaling_types, LLM_COUNT_OF(k_rope_scaling_types) };

const char * llm_arch_name(llm_arch arch) {
    // find returns end() on a miss, which must not be dereferenced. Using it rather than at()
    // makes an unnamed architecture yield an empty text instead of an exception.
    const auto * e = LLM_ARCH_NAMES.find(arch);
    return e == LLM_ARCH_NAMES.end() ? "" : e->second;
}

// Scans the table in order and compares whole texts, case included: "llama" gives LLM_ARCH_LLAMA,
// while "Llama" and the empty text give LLM_ARCH_UNKNOWN.
llm_arch llm_arch_from_string(const std::string & name) {
    for (const auto & kv : LLM_ARCH_NAMES) {
        if (name == kv.second) {
            return kv.first;
        }
    }
    return LLM_ARCH_UNKNOWN;
}

int8_t llama_rope_scaling_type_from_string(const std::string & name) {
    for (const auto & kv : LLAMA_ROPE_SCALING_TYPES) {
        if (name == kv.second) {
            return kv.first;
        }
    }
    // An unmatched name is not an error here; the caller must check for this value if it wants to
    // reject one.
    return LLAMA_ROPE_SCALING_UNSPECIFIED;
}

std::string LLM_KV::operator()(llm_kv kv) const {
    // For llama, "%s.context_length" becomes "llama.context_length". A pattern without "%s", such
    // as "general.name", ignores the extra argument and comes out unchanged.
    return ::format(LLM_KV_NAMES.at(kv), llm_arch_name(arch));
}

std::string LLM_TN::operator()(llm_tensor tensor, const std::string & suffix) const {
    // Does no formatting, so it fits only the model-level kinds: "token_embd" with suffix "weight"
    // gives "token_embd.weight". A block kind would keep its "%d" in the result.
    return std::string(LLM_TENSOR_NAMES.at(arch).at(tensor)) + "." + suffix;
}

std::string LLM_TN::operator()(llm_tensor tensor, const std::string & suffix, int bid) const {
    // The suffix is added after formatting, so a percent sign in it is never read as a conversion.
    // Kind "blk.%d.attn_q" with bid 3 and suffix "weight" gives "blk.3.attn_q.weight".
    return ::format(LLM_TENSOR_NAMES.at(arch).at(tensor), bid) + "." + suffix;
}

std::string LLM_TN::operator()(llm_tensor tensor, const std::string & suffix, int bid, int xid) const {
    // The argument order follows the pattern: bid 2 and xid 5 turn "blk.%d.ffn_down.%d" into
    // "blk.2.ffn_down.5" before the suffix is added.
    return ::format(LLM_TENSOR_NAMES.at(arch).at(tensor), bid, xid) + "." + suffix;
}

// Expects the code without the LLAMA_FTYPE_GUESSED bit; with the bit still set, no case would
// match and the default text would result.
static const char * llama_ftype_base_name(int32_t ftype) {
    switch (ftype) {
        case LLAMA_FTYPE_ALL_F32:              return "all F32";
        case LLAMA_FTYPE_MOSTLY_F16:           return "F16";
        case LLAMA_FTYPE_MOSTLY_Q4_0:          return "Q4_0";
        case LLAMA_FTYPE_MOSTLY_Q4_1:          return "Q4_1";
        case LLAMA_FTYPE_MOSTLY_Q4_1_SOME_F16: return "Q4_1, some F16";
        case LLAMA_FTYPE_MOSTLY_Q8_0:          return "Q8_0";
        case LLAMA_FTYPE_MOSTLY_Q5_0:          return "Q5_0";
        case LLAMA_FTYPE_MOSTLY_Q5_1:          return "Q5_1";
        case LLAMA_FTYPE_MOSTLY_Q2_K:          return "Q2_K";
        case LLAMA_FTYPE_MOSTLY_Q3_K_S:        return "Q3_K - Small";
        case LLAMA_FTYPE_MOSTLY_Q3_K_M:        return "Q3_K - Medium";
        case LLAMA_FTYPE_MOSTLY_Q3_K_L:        return "Q3_K - Large";
        case LLAMA_FTYPE_MOSTLY_Q4_K_S:        return "Q4_K - Small";
        case LLAMA_FTYPE_MOSTLY_Q4_K_M:        return "Q4_K - Medium";
        case LLAMA_FTYPE_MOSTLY_Q5_K_S:        return "Q5_K - Small";
        case LLAMA_FTYPE_MOSTLY_Q5_K_M:        return "Q5_K - Medium";
        case LLAMA_FTYPE_MOSTLY_Q6_K:          return "Q6_K";
        case LLAMA_FTYPE_MOSTLY_IQ2_XXS:       return "IQ2_XSS - 2.0625 bpw";
        // The code is a plain integer, so values outside the enumeration can arrive; they get a
        // text rather than a failure.
        default:                               return "unknown, may not work";
    }
}

std::string llama_model_ftype_name(int32_t ftype) {
    if (ftype & LLAMA_FTYPE_GUESSED) {
        // Clearing the bit ends the recursion after one step: Q4_0 with the bit set gives "Q4_0
        // (guessed)".
        return llama_model_ftype_name(ftype & ~LLAMA_FTYPE_GUESSED) + " (guessed)";
    }
    return llama_ftype_base_name(ftype);
}
