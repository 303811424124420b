// Stand-ins for the parts of the older runtimes that are not built into the
// library yet. Each loader says which runtime is missing and gives nothing
// back, so a load of such a file fails cleanly; the calls that need a loaded
// model answer failure.

#include "older-runtimes.h"

#include <cstdio>

// ---------------------------------------------------------------------------
// GPT-J, GPT-2, GPT-NeoX, MPT and RWKV

gpt_vocab family_vocab;
std::vector<float> family_logits;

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

ModelLoadOutcome gpttype_load_family_model(const load_model_inputs & inputs, FileFormat format) {
    // The second-generation codes pick their block layout before the loader
    // runs, whether or not the loader then exists.
    const bool second_generation = format == FF_GPTJ_3 || format == FF_GPTJ_4 || format == FF_GPT2_2 ||
                                   format == FF_GPT2_3 || (format >= FF_NEOX_1 && format <= FF_NEOX_5);
    if (second_generation) {
        SetQuantsUnshuffled(format == FF_GPTJ_4 || format == FF_GPT2_3 || format == FF_NEOX_4 ||
                            format == FF_NEOX_5);
    }
    fprintf(stderr, "%s: the %s runtime is not built into this library (format %d)\n", "gpttype_load_model",
            family_runtime_name(format), (int) format);
    fprintf(stderr, "%s: failed to load model from '%s'\n", "gpttype_load_model", inputs.model_path);
    return MODEL_LOAD_FAILED;
}

bool gpttype_eval_family_model(FileFormat, const std::vector<int32_t> &, int32_t, int32_t) {
    printf("\nCannot find eval function\n");
    return false;
}
