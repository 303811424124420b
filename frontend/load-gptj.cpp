// The GPT-J paths of the front end: the records of the three generations,
// their loads with the warm-up checks that send a file read with the wrong
// variant down the retry ladder, and their evaluation rows.

#include "adapter-state.h"
#include "family-runtimes.h"
#include "ggml_v2.h"

#include "common.h"
#include "gptj.h"

#include "ggml.h"
#include "ggml_v1.h"

#include <cstdio>

namespace {

// Loads, checks and evaluates GPT-J files with three static records: FF_GPTJ_1 and FF_GPTJ_2 share
// the first, FF_GPTJ_3 and FF_GPTJ_4 the second, and other codes use the third. A load fills its
// record, evaluates warm-up tokens and looks at the logits before it accepts the model, so a file
// that was read without error can still be turned down. Later evaluations choose the record by the
// same codes and write the same shared logits and mem_per_token.
gptj_v1_model gptj_record_v1;
gptj_v2_model gptj_record_v2;
gptj_model    gptj_record;

const char * const retry_line = "\nTensor Transposition Detected! Retrying GPT-J model loading...";

const std::vector<int32_t> warmup_a = {0, 1, 2, 3};
const std::vector<int32_t> warmup_b = {4, 5, 6, 7};

const char * const bad_logits_line = "\nBad Logits detected! Retrying GPT-J model loading...";

// A load whose warm-up passed (its vocabulary size already taken).
template <typename Record>
ModelLoadOutcome accept(const Record & record) {
    frontend_cap_context(record.hparams.n_ctx);
    return MODEL_LOAD_OK;
}

} // namespace

// Only the current record receives the RoPE values; the two older ones are given the context size
// alone.
void frontend_preset_gptj(int32_t n_ctx, float rope_freq_base, float rope_freq_scale) {
    gptj_record_v1.hparams.n_ctx = n_ctx;
    gptj_record_v2.hparams.n_ctx = n_ctx;
    gptj_record.hparams.n_ctx = n_ctx;
    gptj_record.hparams.rope_freq_base = rope_freq_base;
    gptj_record.hparams.rope_freq_scale = rope_freq_scale;
}

ModelLoadOutcome frontend_load_gptj(const load_model_inputs & inputs, FileFormat format) {
    const std::string path = inputs.model_path;
    const int32_t threads = adapter_params->n_threads;
    if (format == FF_GPTJ_1 || format == FF_GPTJ_2) {
        const ModelLoadOutcome answer = frontend_take_record(
            legacy_gptj_model_load(path, gptj_record_v1, family_vocab, format), gptj_record_v1, inputs.model_path,
            retry_line);
        if (answer != MODEL_LOAD_OK) {
            return answer;
        }
        // This generation gets one warm-up and a NaN test of the first logit, where the later ones
        // compare two warm-ups.
        legacy_gptj_eval(gptj_record_v1, threads, 0, warmup_a, family_logits, mem_per_token, format);
        if (frontend_first_logit_is_nan(family_logits)) {
            // The free function passed along has to belong to the library generation of the
            // record: v1 here, v2 and the current one below.
            return frontend_reject_load(gptj_record_v1, ggml_v1_free, bad_logits_line);
        }
        return accept(gptj_record_v1);
    }
    if (format == FF_GPTJ_3 || format == FF_GPTJ_4) {
        const ModelLoadOutcome answer = frontend_take_record(
            gptj_v2_model_load(path, gptj_record_v2, family_vocab, inputs.gpu_layers), gptj_record_v2,
            inputs.model_path, retry_line);
        if (answer != MODEL_LOAD_OK) {
            return answer;
        }
        gptj_v2_eval(gptj_record_v2, threads, 0, warmup_a, family_logits, mem_per_token);
        // The copy is needed because the next evaluation overwrites family_logits; without it the
        // check would compare the second result with itself.
        const std::vector<float> first = family_logits;
        // Both warm-ups start at position 0 with four tokens each, so the two sets of logits
        // differ in their input tokens only.
        gptj_v2_eval(gptj_record_v2, threads, 0, warmup_b, family_logits, mem_per_token);
        if (frontend_warmup_logits_are_bad(first, family_logits)) {
            return frontend_reject_load(gptj_record_v2, ggml_v2_free, bad_logits_line);
        }
        return accept(gptj_record_v2);
    }
    const ModelLoadOutcome answer = frontend_take_record(
        gptj_model_load(path, gptj_record, family_vocab, inputs.gpu_layers), gptj_record, inputs.model_path,
        retry_line);
    if (answer != MODEL_LOAD_OK) {
        return answer;
    }
    // The warm-ups ask for scratch only when a GPU BLAS is present; frontend_eval_gptj passes true
    // for the same argument.
    const bool scratch = ggml_cpu_has_gpublas() != 0;
    gptj_eval(gptj_record, threads, 0, warmup_a, family_logits, mem_per_token, scratch);
    const std::vector<float> first = family_logits;
    gptj_eval(gptj_record, threads, 0, warmup_b, family_logits, mem_per_token, scratch);
    if (frontend_warmup_logits_are_bad(first, family_logits)) {
        return frontend_reject_load(gptj_record, ggml_free, bad_logits_line);
    }
    return accept(gptj_record);
}

// The format tests mirror those of frontend_load_gptj and must change together with them, since
// nothing else records which of the three records was filled.
bool frontend_eval_gptj(FileFormat format, const std::vector<int32_t> & batch, int32_t n_past, int32_t n_threads) {
    if (format == FF_GPTJ_1 || format == FF_GPTJ_2) {
        return legacy_gptj_eval(gptj_record_v1, n_threads, n_past, batch, family_logits, mem_per_token, format);
    }
    if (format == FF_GPTJ_3 || format == FF_GPTJ_4) {
        return gptj_v2_eval(gptj_record_v2, n_threads, n_past, batch, family_logits, mem_per_token);
    }
    return gptj_eval(gptj_record, n_threads, n_past, batch, family_logits, mem_per_token, true);
}
