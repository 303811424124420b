// The GPT-NeoX paths of the front end: the records of the two generations,
// their loads and warm-ups with the layout probe of format 401, and their
// evaluation rows.

#include "adapter-state.h"
#include "family-runtimes.h"

#include "common.h"
#include "neox.h"
#include "ggml_v2.h"

#include "ggml.h"

#include <cmath>
#include <cstdio>

namespace {

// Loads and evaluates GPT-NeoX files with two static records: FF_NEOX_6 and FF_NEOX_7 use the
// current runtime, other codes the v2 one. After a load, four warm-up tokens fill the shared
// logits. For FF_NEOX_2 a second evaluation then probes the residual layout, and a load that fails
// the probe is rejected so that another version can be tried.
gpt_neox_v2_model neox_record_v2;
gpt_neox_model    neox_record;

const char * const retry_line = "\nIncorrect Tensor Size Detected! Retrying GPT-NeoX model loading...";
const std::vector<int32_t> warmup = {0, 1, 2, 3};

// Files of format 401 may have been made without the parallel residual: the
// model then continues "1 2 3 4 5 6 7" with an 8 when evaluated without it.
bool probe_wants_other_layout(int32_t threads) {
    // The probe runs after the warm-up and reads its logits first: with none, or a NaN in front,
    // the model's answers say nothing about the layout and the load is left as it is.
    if (family_logits.empty() || std::isnan(family_logits[0])) {
        return false;
    }
    const std::vector<int32_t> probe = gpt_tokenize(family_vocab, "1 2 3 4 5 6 7");
    if (probe.empty()) {
        return false;
    }
    // par_res is cleared for this one evaluation and put back before its result is looked at, so
    // every return below leaves the record with the value it was loaded with.
    const auto saved = neox_record_v2.hparams.par_res;
    neox_record_v2.hparams.par_res = 0;
    const bool ok = gpt_neox_v2_eval(neox_record_v2, threads, 0, probe, family_logits, mem_per_token);
    neox_record_v2.hparams.par_res = saved;
    if (!ok || family_logits.empty()) {
        return false;
    }
    // Picks the token with the highest logit. The comparison is strict, so a tie keeps the lower
    // id: logits {0.1, 2.0, 2.0} give 1.
    size_t best = 0;
    for (size_t i = 1; i < family_logits.size(); i++) {
        if (family_logits[i] > family_logits[best]) {
            best = i;
        }
    }
    const auto it = family_vocab.id_to_token.find((int32_t) best);
    // Uses find so that an id without a text answers false and adds no empty entry to the
    // vocabulary.
    return it != family_vocab.id_to_token.end() && frontend_probe_wants_other_layout(it->second);
}

} // namespace

// The RoPE values go to the current record only; the v2 record takes just the context size.
void frontend_preset_neox(int32_t n_ctx, float rope_freq_base, float rope_freq_scale) {
    neox_record_v2.hparams.n_ctx = n_ctx;
    neox_record.hparams.n_ctx = n_ctx;
    neox_record.hparams.rope_freq_base = rope_freq_base;
    neox_record.hparams.rope_freq_scale = rope_freq_scale;
}

ModelLoadOutcome frontend_load_neox(const load_model_inputs & inputs, FileFormat format) {
    const std::string path = inputs.model_path;
    const int32_t threads = adapter_params->n_threads;
    if (format == FF_NEOX_6 || format == FF_NEOX_7) {
        const ModelLoadOutcome answer =
            frontend_take_record(gpt_neox_model_load(path, neox_record, family_vocab, format, inputs.gpu_layers),
                                 neox_record, inputs.model_path, retry_line);
        if (answer == MODEL_LOAD_OK) {
            gpt_neox_eval(neox_record, threads, 0, warmup, family_logits, mem_per_token, ggml_cpu_has_gpublas() != 0);
            frontend_cap_context(neox_record.hparams.n_ctx);
        }
        return answer;
    }
    const ModelLoadOutcome answer = frontend_take_record(
        gpt_neox_v2_model_load(path, neox_record_v2, family_vocab, format), neox_record_v2, inputs.model_path,
        retry_line);
    if (answer != MODEL_LOAD_OK) {
        return answer;
    }
    gpt_neox_v2_eval(neox_record_v2, threads, 0, warmup, family_logits, mem_per_token);
    // The format test comes first, so other formats skip the extra evaluation. When the probe does
    // run, it leaves its own logits in family_logits in place of the warm-up's.
    if (format == FF_NEOX_2 && probe_wants_other_layout(threads)) {
        return frontend_reject_load(neox_record_v2, ggml_v2_free,
                                    "\n---\nOld RedPajama NeoX Detected! Switching to new format! "
                                    "(use_parallel_residual=False)\n");
    }
    frontend_cap_context(neox_record_v2.hparams.n_ctx);
    return MODEL_LOAD_OK;
}

bool frontend_eval_neox(FileFormat format, const std::vector<int32_t> & batch, int32_t n_past, int32_t n_threads) {
    if (format == FF_NEOX_6 || format == FF_NEOX_7) {
        return gpt_neox_eval(neox_record, n_threads, n_past, batch, family_logits, mem_per_token, true);
    }
    return gpt_neox_v2_eval(neox_record_v2, n_threads, n_past, batch, family_logits, mem_per_token);
}
