// The MPT path of the front end: its record, its load and warm-up, and its
// evaluation row.

#include "adapter-state.h"
#include "family-runtimes.h"

#include "common.h"
#include "mpt.h"

#include "ggml.h"

#include <cstdio>

namespace {

// Keeps the single MPT record, which is preset with a context size, filled by the load, warmed up
// with four tokens and then used by each evaluation.
mpt_model mpt_record;

} // namespace

void frontend_preset_mpt(int32_t n_ctx) {
    mpt_record.hparams.n_ctx = n_ctx;
}

ModelLoadOutcome frontend_load_mpt(const load_model_inputs & inputs) {
    // There is one MPT loader and no other variant to try, so a failure answers MODEL_LOAD_FAILED
    // and not MODEL_LOAD_RETRY.
    if (!mpt_model_load(inputs.model_path, mpt_record, family_vocab, inputs.gpu_layers)) {
        fprintf(stderr, "%s: failed to load model from '%s'\n", "gpttype_load_model", inputs.model_path);
        return MODEL_LOAD_FAILED;
    }
    // The vocabulary size is taken from the record by hand, as this path does not go through
    // frontend_take_record.
    model_n_vocab = mpt_record.hparams.n_vocab;
    mpt_eval(mpt_record, adapter_params->n_threads, 0, {0, 1, 2, 3}, family_logits, false, mem_per_token,
             ggml_cpu_has_gpublas() != 0);
    frontend_cap_context(mpt_record.hparams.n_ctx);
    return MODEL_LOAD_OK;
}

bool frontend_eval_mpt(const std::vector<int32_t> & batch, int32_t n_past, int32_t n_threads) {
    return mpt_eval(mpt_record, n_threads, n_past, batch, family_logits, false, mem_per_token, true);
}
