// The dispatch of the GPT-J, GPT-2, GPT-NeoX, MPT and RWKV formats over their
// load paths and evaluation rows, and the state those paths share.

#include "adapter-state.h"
#include "family-runtimes.h"
#include "ggml_v2.h"

#include "common.h"

#include <cstdio>

// Loading and evaluation both map the file format to a family with the tests below, then return
// that family's own answer unchanged. A load first resets the memory measure and, for some
// formats, sets the block layout, so both are settled before the family's loader runs. A format
// that matches no family prints a message and counts as a failure on either path.
gpt_vocab          family_vocab;
std::vector<float> family_logits;
size_t             mem_per_token = 0;

static bool is_rwkv(FileFormat f) {
    return f == FF_RWKV_1 || f == FF_RWKV_2;
}

// The range tests rely on the enumerators of a family being consecutive; a code inserted between
// the two ends joins the family.
static bool is_gptj(FileFormat f) {
    return f >= FF_GPTJ_1 && f <= FF_GPTJ_5;
}

static bool is_gpt2(FileFormat f) {
    return f >= FF_GPT2_1 && f <= FF_GPT2_4;
}

static bool is_neox(FileFormat f) {
    return f >= FF_NEOX_1 && f <= FF_NEOX_7;
}

void frontend_preset_family_records(int32_t n_ctx, float rope_freq_base, float rope_freq_scale) {
    frontend_preset_gptj(n_ctx, rope_freq_base, rope_freq_scale);
    frontend_preset_gpt2(n_ctx);
    frontend_preset_neox(n_ctx, rope_freq_base, rope_freq_scale);
    frontend_preset_mpt(n_ctx);
}

// Only ever lowers the context: with adapter_n_ctx at 4096, a model_positions of 2048 sets 2048,
// while 8192, zero or a negative count changes nothing. adapter_params must already point to a
// record when the cap applies.
void frontend_cap_context(int32_t model_positions) {
    if (model_positions <= 0 || model_positions >= adapter_n_ctx) {
        return;
    }
    printf("\nThe model's memory holds %d positions: the context length is lowered from %d to %d.\n",
           model_positions, adapter_n_ctx, model_positions);
    // The global and the parameter record change together so that they agree on the length; the
    // message above has to come first, as it prints the old value.
    adapter_n_ctx = model_positions;
    adapter_params->ctx_size = model_positions;
}

// Retry passes through so the caller can tell it from a failure; every other answer but OK is
// reduced to MODEL_LOAD_FAILED.
ModelLoadOutcome frontend_loader_answer(ModelLoadOutcome answer, const char * model_path, const char * retry_line) {
    if (answer == MODEL_LOAD_RETRY) {
        printf("%s", retry_line);
        return MODEL_LOAD_RETRY;
    }
    if (answer != MODEL_LOAD_OK) {
        fprintf(stderr, "%s: failed to load model from '%s'\n", "gpttype_load_model", model_path);
        return MODEL_LOAD_FAILED;
    }
    return MODEL_LOAD_OK;
}

ModelLoadOutcome gpttype_load_family_model(const load_model_inputs & inputs, FileFormat format) {
    // The evaluators size their pools from this measure; one taken on another
    // model (an earlier rung of the ladder) would misjudge the new one.
    mem_per_token = 0;
    // The second-generation codes pick their block layout before the loader runs.
    const bool second_generation = format == FF_GPTJ_3 || format == FF_GPTJ_4 || format == FF_GPT2_2 ||
                                   format == FF_GPT2_3 || (format >= FF_NEOX_1 && format <= FF_NEOX_5);
    if (second_generation) {
        // True for the later codes of each group, for example FF_NEOX_4 but not FF_NEOX_3. Formats
        // outside second_generation make no call here, so an earlier setting stays.
        SetQuantsUnshuffled(format == FF_GPTJ_4 || format == FF_GPT2_3 || format == FF_NEOX_4 ||
                            format == FF_NEOX_5);
    }
    if (is_rwkv(format)) {
        return frontend_load_rwkv(inputs, format);
    }
    if (is_gptj(format)) {
        return frontend_load_gptj(inputs, format);
    }
    if (is_gpt2(format)) {
        return frontend_load_gpt2(inputs, format);
    }
    if (is_neox(format)) {
        return frontend_load_neox(inputs, format);
    }
    if (format == FF_MPT_1) {
        return frontend_load_mpt(inputs);
    }
    printf("\nUnknown Model, cannot load.\n");
    return MODEL_LOAD_FAILED;
}

bool gpttype_eval_family_model(FileFormat format, const std::vector<int32_t> & tokens, int32_t n_past,
                               int32_t n_threads, bool want_logits) {
    if (is_rwkv(format)) {
        // Only this row receives want_logits, and it gets no n_past.
        return frontend_eval_rwkv(format, tokens, n_threads, want_logits);
    }
    if (is_gptj(format)) {
        return frontend_eval_gptj(format, tokens, n_past, n_threads);
    }
    if (is_gpt2(format)) {
        return frontend_eval_gpt2(format, tokens, n_past, n_threads);
    }
    if (is_neox(format)) {
        return frontend_eval_neox(format, tokens, n_past, n_threads);
    }
    if (format == FF_MPT_1) {
        return frontend_eval_mpt(tokens, n_past, n_threads);
    }
    printf("\nCannot find eval function\n");
    return false;
}
