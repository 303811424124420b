// Architecture and hyper-parameters: defaults, checks and size classes.

#include "llama-hparams.h"
#include "llama-impl.h"
#include "llama-loader.h"
#include "llama-model.h"

#include <cmath>
#include <cstdint>
#include <stdexcept>

// Turns a model file's metadata into the numbers the graphs and weight lists are sized from, and
// refuses files whose numbers do not fit together. llm_load_arch has to run first, because
// llm_load_hparams picks its epsilon key and size class by model.arch. The latter fills
// model.hparams in dependency order, counts before the values divided out of them, and ends with
// llm_check_hparams on the finished set. A refusal is a std::runtime_error thrown midway, so the
// model may already be partly filled when it arrives. The size class is a label, turned into text
// by llama_model_type_name, with "?B" for one it does not list.
const char * llama_model_type_name(e_model type) {
    switch (type) {
        case MODEL_1B:     return "1B";
        case MODEL_3B:     return "3B";
        case MODEL_7B:     return "7B";
        case MODEL_8B:     return "8B";
        case MODEL_13B:    return "13B";
        case MODEL_15B:    return "15B";
        case MODEL_30B:    return "30B";
        case MODEL_34B:    return "34B";
        case MODEL_40B:    return "40B";
        case MODEL_65B:    return "65B";
        case MODEL_70B:    return "70B";
        case MODEL_SMALL:  return "0.1B";
        case MODEL_MEDIUM: return "0.4B";
        case MODEL_LARGE:  return "0.8B";
        case MODEL_XL:     return "1.5B";
        default:           return "?B";
    }
}

// An architecture the loader cannot identify stops the load here, and the error carries the name
// given by the loader.
void llm_load_arch(llama_model_loader & ml, llama_model & model) {
    model.arch = ml.get_arch();
    if (model.arch == LLM_ARCH_UNKNOWN) {
        throw std::runtime_error("unknown model architecture: '" + ml.get_arch_name() + "'");
    }
}

// Decides whether llm_check_hparams tests n_rot at all. An architecture left out of this list
// falls to the default, and a zero or oversized n_rot then passes that test unnoticed.
static bool llm_arch_is_rotary(llm_arch arch) {
    switch (arch) {
        case LLM_ARCH_LLAMA:
        case LLM_ARCH_FALCON:
        case LLM_ARCH_BAICHUAN:
        case LLM_ARCH_PERSIMMON:
        case LLM_ARCH_STABLELM:
        case LLM_ARCH_QWEN:
        case LLM_ARCH_PHI2:
        case LLM_ARCH_PLAMO:
            return true;
        default:
            return false;
    }
}

// Does not return: callers rely on the throw, since the lines after a check divide by the value it
// has just tested.
static void refuse(const std::string & why) {
    throw std::runtime_error("invalid hyper-parameters: " + why);
}

// A norm divides by the root of its mean square plus epsilon: only a positive
// finite epsilon keeps that a number.
static void get_norm_eps(llama_model_loader & ml, enum llm_kv kid, const char * field, float & eps) {
    ml.get_key(kid, eps);
    // Written as a negated comparison so that NaN is refused too: NaN > 0 is false. The isfinite
    // test then catches infinity, which is greater than 0.
    if (!(eps > 0.0f) || !std::isfinite(eps)) {
        refuse(format("%s is %g", field, eps));
    }
}

// What the graphs and the weight lists take for granted; a file that breaks
// it would divide by zero or stop at a fatal check at the first decode.
static void llm_check_hparams(llm_arch arch, const llama_hparams & hp) {
    if (hp.n_head == 0) {
        refuse("n_head is 0");
    }
    // The zero test must stay on the left, because it short-circuits the remainder. 32 heads with
    // 8 key/value heads pass; with 5 the remainder is 2 and the file is refused.
    if (hp.n_head_kv == 0 || hp.n_head % hp.n_head_kv != 0) {
        refuse(format("n_head_kv %u does not divide n_head %u", hp.n_head_kv, hp.n_head));
    }
    // The default widths are integer quotients, so an n_embd smaller than n_head gives 0 here. The
    // keys that override the widths can also hold 0.
    if (hp.n_embd_head_k == 0 || hp.n_embd_head_v == 0) {
        refuse(format("head widths %u and %u (n_embd %u, n_head %u)", hp.n_embd_head_k, hp.n_embd_head_v, hp.n_embd, hp.n_head));
    }
    if (hp.n_embd_head_k != hp.n_embd_head_v) {
        refuse(format("key head width %u differs from value head width %u", hp.n_embd_head_k, hp.n_embd_head_v));
    }
    // With n_gqa() at 4, for example, an n_embd of 4096 needs both the key and the value width at
    // 1024. Qwen skips this comparison and is held to equal head counts by the last rule of this
    // function.
    if (arch != LLM_ARCH_QWEN) {
        const uint32_t n_embd_gqa = hp.n_embd_v_gqa();
        if (hp.n_embd / hp.n_gqa() != n_embd_gqa || hp.n_embd_k_gqa() != n_embd_gqa) {
            refuse(format("key/value width %u does not match n_embd %u with %u heads and %u key/value heads",
                          n_embd_gqa, hp.n_embd, hp.n_head, hp.n_head_kv));
        }
    }
    if (llm_arch_is_rotary(arch) && (hp.n_rot == 0 || hp.n_rot > hp.n_embd_head_k)) {
        refuse(format("n_rot %u for a head width of %u", hp.n_rot, hp.n_embd_head_k));
    }
    // Together with the equal key and value widths required above, this ties all three numbers for
    // llama: n_rot, key head width and value head width are the same.
    if (arch == LLM_ARCH_LLAMA && hp.n_embd_head_v != hp.n_rot) {
        refuse(format("n_rot %u differs from the head width %u", hp.n_rot, hp.n_embd_head_v));
    }
    if (arch == LLM_ARCH_PERSIMMON && hp.n_head_kv != hp.n_head) {
        refuse(format("n_head_kv %u differs from n_head %u", hp.n_head_kv, hp.n_head));
    }

    // --- shape rules of the non-llama graph builders (llama-graph-rotary.cpp, llama-graph-alibi.cpp)
    // The queries are viewed as n_head heads of the head width.
    if (arch != LLM_ARCH_LLAMA && (uint64_t) hp.n_embd_head_k * hp.n_head != hp.n_embd) {
        refuse(format("%u heads of width %u do not make n_embd %u", hp.n_head, hp.n_embd_head_k, hp.n_embd));
    }
    // The rotation pairs elements, so it rotates an even count of them.
    uint32_t n_rot_graph = 0;
    switch (arch) {
        case LLM_ARCH_FALCON:
        case LLM_ARCH_BAICHUAN:
        case LLM_ARCH_QWEN:
        case LLM_ARCH_PLAMO:     n_rot_graph = hp.n_embd_head_k;     break;
        // Half of each head is rotated here, so the 64-wide head demanded further down gives 32.
        // The group above uses the whole head width and ignores n_rot.
        case LLM_ARCH_PERSIMMON: n_rot_graph = hp.n_embd_head_k / 2; break;
        case LLM_ARCH_STABLELM:
        case LLM_ARCH_PHI2:      n_rot_graph = hp.n_rot;             break;
        default: break;
    }
    if (n_rot_graph % 2 != 0) {
        refuse(format("an odd rotated width %u", n_rot_graph));
    }
    if (arch == LLM_ARCH_PERSIMMON && hp.n_embd_head_k != 64) {
        refuse(format("a head width of %u (the query and key norms are 64 wide)", hp.n_embd_head_k));
    }
    // stablelm's cache rotation works on whole multiples of the rotated width
    if (arch == LLM_ARCH_STABLELM && hp.n_embd_head_k % hp.n_rot != 0) {
        refuse(format("n_rot %u does not divide the head width %u", hp.n_rot, hp.n_embd_head_k));
    }
    // qwen's keys and values are n_embd wide; baichuan 13B reshapes its keys to n_head heads
    if ((arch == LLM_ARCH_QWEN || (arch == LLM_ARCH_BAICHUAN && hp.n_layer == 40)) && hp.n_head_kv != hp.n_head) {
        refuse(format("n_head_kv %u differs from n_head %u", hp.n_head_kv, hp.n_head));
    }
}

// Optional keys follow one pattern: a default is stored first, then get_key is called with false,
// which relies on a missing key leaving the default in place. Moving a default below its get_key
// would overwrite the file's value.
void llm_load_hparams(llama_model_loader & ml, llama_model & model) {
    auto & hparams = model.hparams;
    const gguf_context * ctx = ml.ctx_gguf;

    // every metadata pair but arrays, as text; the first of a repeated key stays
    for (int i = 0; i < gguf_get_n_kv(ctx); i++) {
        const enum gguf_type type = gguf_get_kv_type(ctx, i);
        if (type == GGUF_TYPE_ARRAY) {
            continue;
        }
        const char * name = gguf_get_key(ctx, i);
        const std::string value = type == GGUF_TYPE_STRING ? std::string(gguf_get_val_str(ctx, i))
                                                            : gguf_data_to_str(type, gguf_get_val_data(ctx, i), 0);
        model.gguf_kv.emplace(name, value);
    }

    ml.get_key(LLM_KV_GENERAL_NAME, model.name, false);

    // The vocabulary size comes from the length of the tokenizer's token list, not from a number
    // stored for it.
    ml.get_arr_n(LLM_KV_TOKENIZER_LIST, hparams.n_vocab);

    // No default is set here for these five, unlike the optional keys below, several of which take
    // their defaults from them.
    ml.get_key(LLM_KV_CONTEXT_LENGTH,       hparams.n_ctx_train);
    ml.get_key(LLM_KV_EMBEDDING_LENGTH,     hparams.n_embd);
    ml.get_key(LLM_KV_FEED_FORWARD_LENGTH,  hparams.n_ff);
    ml.get_key(LLM_KV_ATTENTION_HEAD_COUNT, hparams.n_head);
    ml.get_key(LLM_KV_BLOCK_COUNT,          hparams.n_layer);

    // n_ctx 0 asks a context for the trained length, and the context counts in int32
    if (hparams.n_ctx_train == 0 || hparams.n_ctx_train > INT32_MAX) {
        refuse(format("n_ctx_train is %u", hparams.n_ctx_train));
    }

    ml.get_key(LLM_KV_EXPERT_COUNT,      hparams.n_expert,      false);
    ml.get_key(LLM_KV_EXPERT_USED_COUNT, hparams.n_expert_used, false);

    // The expert tests together leave two outcomes: both counts are 0, or the used count lies
    // between 1 and n_expert, which is at most LLAMA_MAX_EXPERTS. 8 experts with 2 used pass; 8
    // with 0 or 9 used do not.
    if (hparams.n_expert > LLAMA_MAX_EXPERTS) {
        refuse(format("%u experts, at most %d are supported", hparams.n_expert, LLAMA_MAX_EXPERTS));
    }
    if (hparams.n_expert_used > hparams.n_expert) {
        refuse(format("%u experts used of %u", hparams.n_expert_used, hparams.n_expert));
    }
    if (hparams.n_expert > 0 && hparams.n_expert_used == 0) {
        refuse(format("%u experts but none used", hparams.n_expert));
    }
    if (hparams.n_expert == 0 && hparams.n_expert_used != 0) {
        refuse(format("%u experts used without experts", hparams.n_expert_used));
    }

    // Without the key, every query head has its own key/value head. This has to follow the reading
    // of n_head.
    hparams.n_head_kv = hparams.n_head;
    ml.get_key(LLM_KV_ATTENTION_HEAD_COUNT_KV, hparams.n_head_kv, false);

    bool rope_finetuned = false;
    ml.get_key(LLM_KV_ROPE_SCALING_FINETUNED, rope_finetuned, false);
    hparams.rope_finetuned = rope_finetuned;

    hparams.n_yarn_orig_ctx = hparams.n_ctx_train;
    ml.get_key(LLM_KV_ROPE_SCALING_ORIG_CTX_LEN, hparams.n_yarn_orig_ctx, false);

    hparams.rope_freq_base_train = 10000.0f;
    ml.get_key(LLM_KV_ROPE_FREQ_BASE, hparams.rope_freq_base_train, false);

    // A file that names no scaling type is treated as "linear". A name the conversion does not
    // recognise comes back as unspecified and is refused instead of being silently replaced.
    std::string rope_scaling = "linear";
    ml.get_key(LLM_KV_ROPE_SCALING_TYPE, rope_scaling, false);
    hparams.rope_scaling_type_train = llama_rope_scaling_type_from_string(rope_scaling);
    if (hparams.rope_scaling_type_train == LLAMA_ROPE_SCALING_UNSPECIFIED) {
        refuse("unknown RoPE scaling type '" + rope_scaling + "'");
    }

    // the factor key wins; the older linear-scale key only stands in for it
    float ropescale = 0.0f;
    if (!ml.get_key(LLM_KV_ROPE_SCALING_FACTOR, ropescale, false)) {
        ml.get_key(LLM_KV_ROPE_SCALE_LINEAR, ropescale, false);
    }
    // The file gives a stretch factor, while the field holds its reciprocal: a factor of 4 is
    // stored as 0.25. A factor of 0, whether written in the file or left because both keys are
    // missing, means no scaling and gives 1, which also avoids dividing by zero.
    hparams.rope_freq_scale_train = ropescale == 0.0f ? 1.0f : 1.0f / ropescale;

    // the divisions below need heads
    if (hparams.n_head == 0) {
        refuse("n_head is 0");
    }

    // By default the whole head is rotated: an n_embd of 4096 over 32 heads gives 128.
    hparams.n_rot = hparams.n_embd / hparams.n_head;
    ml.get_key(LLM_KV_ROPE_DIMENSION_COUNT, hparams.n_rot, false);

    // These two accept the key only when it repeats the default, so a partial rotation is refused
    // here.
    if (model.arch == LLM_ARCH_LLAMA || model.arch == LLM_ARCH_FALCON) {
        if (hparams.n_rot != hparams.n_embd / hparams.n_head) {
            throw std::runtime_error(format("invalid n_rot: %u, expected %u", hparams.n_rot, hparams.n_embd / hparams.n_head));
        }
    }

    // Key and value head widths start from the same quotient, and each can be overridden by its
    // own key. llm_check_hparams later demands that the two agree.
    hparams.n_embd_head_k = hparams.n_embd / hparams.n_head;
    ml.get_key(LLM_KV_ATTENTION_KEY_LENGTH, hparams.n_embd_head_k, false);

    hparams.n_embd_head_v = hparams.n_embd / hparams.n_head;
    ml.get_key(LLM_KV_ATTENTION_VALUE_LENGTH, hparams.n_embd_head_v, false);

    // Each case reads the one epsilon its architecture uses, RMS or plain, and guesses the size
    // class from the block count. The same count means different sizes across architectures: 24
    // blocks are MODEL_MEDIUM for gpt2 but MODEL_1B for starcoder. An unlisted count gives
    // MODEL_UNKNOWN, which only baichuan treats as an error.
    switch (model.arch) {
        case LLM_ARCH_LLAMA:
            get_norm_eps(ml, LLM_KV_ATTENTION_LAYERNORM_RMS_EPS, "f_norm_rms_eps", hparams.f_norm_rms_eps);
            switch (hparams.n_layer) {
                case 22: model.type = MODEL_1B;  break;
                case 26: model.type = MODEL_3B;  break;
                case 32: model.type = MODEL_7B;  break;
                case 40: model.type = MODEL_13B; break;
                case 48: model.type = MODEL_34B; break;
                case 60: model.type = MODEL_30B; break;
                // Two sizes share 80 blocks, so grouped key/value heads tell them apart: 64 heads
                // with 64 key/value heads give 65B, 64 with 8 give 70B.
                case 80: model.type = hparams.n_head == hparams.n_head_kv ? MODEL_65B : MODEL_70B; break;
                default: model.type = MODEL_UNKNOWN;
            }
            break;
        case LLM_ARCH_FALCON:
            get_norm_eps(ml, LLM_KV_ATTENTION_LAYERNORM_EPS, "f_norm_eps", hparams.f_norm_eps);
            switch (hparams.n_layer) {
                case 32: model.type = MODEL_7B;  break;
                case 60: model.type = MODEL_40B; break;
                default: model.type = MODEL_UNKNOWN;
            }
            break;
        case LLM_ARCH_BAICHUAN:
            get_norm_eps(ml, LLM_KV_ATTENTION_LAYERNORM_RMS_EPS, "f_norm_rms_eps", hparams.f_norm_rms_eps);
            switch (hparams.n_layer) {
                case 32: model.type = MODEL_7B;  break;
                case 40: model.type = MODEL_13B; break;
                default: model.type = MODEL_UNKNOWN;
            }
            // its graph exists for these two sizes only
            if (model.type == MODEL_UNKNOWN) {
                refuse(format("a baichuan model with %u blocks (32 or 40 are supported)", hparams.n_layer));
            }
            break;
        case LLM_ARCH_GPT2:
            get_norm_eps(ml, LLM_KV_ATTENTION_LAYERNORM_EPS, "f_norm_eps", hparams.f_norm_eps);
            switch (hparams.n_layer) {
                case 12: model.type = MODEL_SMALL;  break;
                case 24: model.type = MODEL_MEDIUM; break;
                case 36: model.type = MODEL_LARGE;  break;
                case 48: model.type = MODEL_XL;     break;
                default: model.type = MODEL_UNKNOWN;
            }
            break;
        case LLM_ARCH_MPT:
            // The clamp is optional and stays 0 without its key, whereas no default is set here
            // for the maximum ALiBi bias.
            hparams.f_clamp_kqv = 0.0f;
            get_norm_eps(ml, LLM_KV_ATTENTION_LAYERNORM_EPS, "f_norm_eps", hparams.f_norm_eps);
            ml.get_key(LLM_KV_ATTENTION_CLAMP_KQV, hparams.f_clamp_kqv, false);
            ml.get_key(LLM_KV_ATTENTION_MAX_ALIBI_BIAS, hparams.f_max_alibi_bias);
            switch (hparams.n_layer) {
                case 32: model.type = MODEL_7B;  break;
                case 48: model.type = MODEL_30B; break;
                default: model.type = MODEL_UNKNOWN;
            }
            break;
        case LLM_ARCH_STARCODER:
            get_norm_eps(ml, LLM_KV_ATTENTION_LAYERNORM_EPS, "f_norm_eps", hparams.f_norm_eps);
            switch (hparams.n_layer) {
                case 24: model.type = MODEL_1B;  break;
                case 36: model.type = MODEL_3B;  break;
                case 42: model.type = MODEL_7B;  break;
                case 40: model.type = MODEL_15B; break;
                default: model.type = MODEL_UNKNOWN;
            }
            break;
        case LLM_ARCH_PERSIMMON:
            get_norm_eps(ml, LLM_KV_ATTENTION_LAYERNORM_EPS, "f_norm_eps", hparams.f_norm_eps);
            switch (hparams.n_layer) {
                case 36: model.type = MODEL_8B; break;
                default: model.type = MODEL_UNKNOWN;
            }
            break;
        case LLM_ARCH_REFACT:
            get_norm_eps(ml, LLM_KV_ATTENTION_LAYERNORM_RMS_EPS, "f_norm_rms_eps", hparams.f_norm_rms_eps);
            switch (hparams.n_layer) {
                case 32: model.type = MODEL_1B; break;
                default: model.type = MODEL_UNKNOWN;
            }
            break;
        case LLM_ARCH_BLOOM:
            get_norm_eps(ml, LLM_KV_ATTENTION_LAYERNORM_EPS, "f_norm_eps", hparams.f_norm_eps);
            switch (hparams.n_layer) {
                case 24: model.type = MODEL_1B; break;
                // 30 blocks fit two sizes, so the embedding width decides: 2560 is 3B and 4096 is
                // 7B.
                case 30:
                    switch (hparams.n_embd) {
                        case 2560: model.type = MODEL_3B; break;
                        case 4096: model.type = MODEL_7B; break;
                        default:   model.type = MODEL_UNKNOWN;
                    }
                    break;
                default: model.type = MODEL_UNKNOWN;
            }
            break;
        case LLM_ARCH_STABLELM:
            get_norm_eps(ml, LLM_KV_ATTENTION_LAYERNORM_EPS, "f_norm_eps", hparams.f_norm_eps);
            switch (hparams.n_layer) {
                case 32: model.type = MODEL_3B; break;
                default: model.type = MODEL_UNKNOWN;
            }
            break;
        case LLM_ARCH_QWEN:
            get_norm_eps(ml, LLM_KV_ATTENTION_LAYERNORM_RMS_EPS, "f_norm_rms_eps", hparams.f_norm_rms_eps);
            switch (hparams.n_layer) {
                case 32: model.type = MODEL_7B;  break;
                case 40: model.type = MODEL_13B; break;
                default: model.type = MODEL_UNKNOWN;
            }
            break;
        case LLM_ARCH_PHI2:
            get_norm_eps(ml, LLM_KV_ATTENTION_LAYERNORM_EPS, "f_norm_eps", hparams.f_norm_eps);
            switch (hparams.n_layer) {
                case 32: model.type = MODEL_3B; break;
                default: model.type = MODEL_UNKNOWN;
            }
            break;
        case LLM_ARCH_PLAMO:
            get_norm_eps(ml, LLM_KV_ATTENTION_LAYERNORM_RMS_EPS, "f_norm_rms_eps", hparams.f_norm_rms_eps);
            switch (hparams.n_layer) {
                case 40: model.type = MODEL_13B; break;
                default: model.type = MODEL_UNKNOWN;
            }
            break;
        // Architectures without a case load no norm epsilon here and get no size class.
        default:
            model.type = MODEL_UNKNOWN;
    }

    // Runs last because its rules compare values that are final only now, after defaults,
    // overrides and the per-architecture keys.
    llm_check_hparams(model.arch, hparams);

    model.ftype = ml.ftype;
}
