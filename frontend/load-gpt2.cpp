// The GPT-2 paths of the front end: the records of the three generations,
// their loads and warm-ups, and their evaluation rows.

#include "adapter-state.h"
#include "family-runtimes.h"

#include "common.h"
#include "gpt2.h"
#include "gpt2_v1.h"
#include "gpt2_v2.h"

#include "ggml.h"

namespace {

// Loads, warms up and evaluates GPT-2 files with one of three static records, picked by format
// code: FF_GPT2_1 uses the first, FF_GPT2_2 and FF_GPT2_3 the second, and other codes the third.
// The context size is preset in the records, then a load fills one, runs four tokens through it
// and caps the context. Evaluations pick the record from the format code alone, so they need the
// code that was loaded.
gpt2_v1_model gpt2_record_v1;
gpt2_v2_model gpt2_record_v2;
gpt2_model    gpt2_record;

const char * const retry_line = "\nTensor Transposition Detected! Retrying GPT-2 model loading...";
const std::vector<int32_t> warmup = {0, 1, 2, 3};

} // namespace

// The preset takes no format, so it writes the size into all three records and whichever one a
// load picks already has it.
void frontend_preset_gpt2(int32_t n_ctx) {
    gpt2_record_v1.hparams.n_ctx = n_ctx;
    gpt2_record_v2.hparams.n_ctx = n_ctx;
    gpt2_record.hparams.n_ctx = n_ctx;
}

ModelLoadOutcome frontend_load_gpt2(const load_model_inputs & inputs, FileFormat format) {
    const std::string path = inputs.model_path;
    const int32_t threads = adapter_params->n_threads;
    ModelLoadOutcome answer;
    if (format == FF_GPT2_1) {
        // frontend_take_record turns the loader's result into the outcome. Only MODEL_LOAD_OK goes
        // on to the warm-up; other answers return without touching the logits.
        answer = frontend_take_record(legacy_gpt2_model_load(path, gpt2_record_v1, family_vocab, format),
                                      gpt2_record_v1, inputs.model_path, retry_line);
        if (answer == MODEL_LOAD_OK) {
            legacy_gpt2_eval(gpt2_record_v1, threads, 0, warmup, family_logits, mem_per_token, format);
            frontend_cap_context(gpt2_record_v1.hparams.n_ctx);
        }
    } else if (format == FF_GPT2_2 || format == FF_GPT2_3) {
        answer = frontend_take_record(
            gpt2_v2_model_load(path, gpt2_record_v2, family_vocab, format, inputs.gpu_layers), gpt2_record_v2,
            inputs.model_path, retry_line);
        if (answer == MODEL_LOAD_OK) {
            gpt2_v2_eval(gpt2_record_v2, threads, 0, warmup, family_logits, mem_per_token, format);
            frontend_cap_context(gpt2_record_v2.hparams.n_ctx);
        }
    } else {
        answer = frontend_take_record(gpt2_model_load(path, gpt2_record, family_vocab, format, inputs.gpu_layers),
                                      gpt2_record, inputs.model_path, retry_line);
        if (answer == MODEL_LOAD_OK) {
            // The last argument depends here on whether a GPU BLAS is present, while
            // frontend_eval_gpt2 passes true.
            gpt2_eval(gpt2_record, threads, 0, warmup, family_logits, mem_per_token, ggml_cpu_has_gpublas() != 0);
            frontend_cap_context(gpt2_record.hparams.n_ctx);
        }
    }
    return answer;
}

bool frontend_eval_gpt2(FileFormat format, const std::vector<int32_t> & batch, int32_t n_past, int32_t n_threads) {
    // These branches must stay in step with those of frontend_load_gpt2, or a batch would run on a
    // record that was not loaded.
    if (format == FF_GPT2_1) {
        return legacy_gpt2_eval(gpt2_record_v1, n_threads, n_past, batch, family_logits, mem_per_token, format);
    }
    if (format == FF_GPT2_2 || format == FF_GPT2_3) {
        return gpt2_v2_eval(gpt2_record_v2, n_threads, n_past, batch, family_logits, mem_per_token, format);
    }
    return gpt2_eval(gpt2_record, n_threads, n_past, batch, family_logits, mem_per_token, true);
}
