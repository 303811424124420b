// Stand-ins for the parts of the older runtimes that are not built into the
// library yet. Each loader says which runtime is missing and gives nothing
// back, so a load of such a file fails cleanly; the calls that need a loaded
// model answer failure (LLaMA v2: its loader and accessors are real, its
// evaluation, tokenizers and LoRA adapters are not built yet).

#include "older-runtimes.h"
#include "family-runtimes.h"

#include <cstdio>

static void report_missing_runtime(const char * entry, const char * runtime) {
    fprintf(stderr, "%s: the %s runtime is not built into this library\n", entry, runtime);
}

// ---------------------------------------------------------------------------
// LLaMA v2

int llama_v2_apply_lora_from_file(llama_v2_context *, const char *, const char *, int) {
    report_missing_runtime("llama_v2_apply_lora_from_file", "LLaMA v2 (ggml, ggmf, ggjt v1 and v2)");
    return 1;
}

int llama_v2_eval(llama_v2_context *, const int32_t *, int, int, int) {
    fprintf(stderr, "%s: failed to eval\n", "llama_v2_eval");
    return 1;
}

std::vector<int32_t> llama_v2_tokenize(llama_v2_context *, const std::string &, bool) {
    return {};
}

std::vector<int32_t> legacy_llama_v2_tokenize(llama_v2_context *, const std::string &, bool) {
    return {};
}

// ---------------------------------------------------------------------------
// GPT-J, GPT-2, GPT-NeoX, MPT and RWKV

static const char * family_runtime_name(FileFormat f) {
    if (f >= FF_GPTJ_1 && f <= FF_GPTJ_5) {
        return "GPT-J";
    }
    if (f >= FF_GPT2_1 && f <= FF_GPT2_4) {
        return "GPT-2";
    }
    if (f >= FF_NEOX_1 && f <= FF_NEOX_7) {
        return "GPT-NeoX";
    }
    if (f == FF_RWKV_1 || f == FF_RWKV_2) {
        return "RWKV";
    }
    return "MPT";
}

ModelLoadOutcome gpttype_load_unbuilt_family(const load_model_inputs & inputs, FileFormat format) {
    fprintf(stderr, "%s: the %s runtime is not built into this library (format %d)\n", "gpttype_load_model",
            family_runtime_name(format), (int) format);
    fprintf(stderr, "%s: failed to load model from '%s'\n", "gpttype_load_model", inputs.model_path);
    return MODEL_LOAD_FAILED;
}

