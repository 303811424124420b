#pragma once

// The front end's side of the GPT-J, GPT-2, GPT-NeoX, MPT and RWKV runtimes:
// one load entry and one evaluation entry for the whole group, the vocabulary
// record their loaders fill, the state their loads leave behind, one load path
// and one evaluation row per family (load-<family>.cpp), and the dispatch over
// them (load-gpt-family.cpp). Everything here runs on the host's model thread.

#include "adapter-state.h"
#include "gpt-vocab.h"
#include "model_adapter.h"

#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <string>
#include <vector>

// The one vocabulary record of the front end (empty until such a load).
extern gpt_vocab family_vocab;

// Logits of the last evaluation of these runtimes.
extern std::vector<float> family_logits;

// Loads model_path as format (a GPT-J, GPT-2, GPT-NeoX, MPT or RWKV code) after
// the shared settings of the load; answers as gpttype_load_model.
ModelLoadOutcome gpttype_load_family_model(const load_model_inputs & inputs, FileFormat format);

// Evaluates tokens at n_past into family_logits; false on failure.
// want_logits false: the caller does not need this batch's logits (a runtime
// that can skip them may).
bool gpttype_eval_family_model(FileFormat format, const std::vector<int32_t> & tokens, int32_t n_past,
                               int32_t n_threads, bool want_logits);

// Memory per token that the GPT-family evaluators measure at their first call
// (0 until then) and use to grow their pools.
extern size_t mem_per_token;

// Writes the load's context length (and, for the current GPT-J and GPT-NeoX
// records, the RoPE frequency base and scale) into every GPT-family model
// record, before any loader reads them.
void frontend_preset_family_records(int32_t n_ctx, float rope_freq_base, float rope_freq_scale);

// After a load whose model keeps fewer positions in its memory than the load's
// context length: the front end uses only those positions from now on (with
// a message), so that a long request ends as a budget stop at the model's
// limit rather than as a failed evaluation.
void frontend_cap_context(int32_t model_positions);

// A GPT-family loader's answer as the load's: MODEL_LOAD_FAILED after the
// failure line, MODEL_LOAD_RETRY after retry_line, MODEL_LOAD_OK to go on
// with the warm-up.
ModelLoadOutcome frontend_loader_answer(ModelLoadOutcome answer, const char * model_path, const char * retry_line);

// After a retry answer, the loader's or a warm-up's, nothing of the model
// record outlives its tensors: the record goes back to its defaults, and the
// next attempt presets it again before its loader runs.
template <typename Record>
ModelLoadOutcome frontend_forget_on_retry(ModelLoadOutcome answer, Record & record) {
    if (answer == MODEL_LOAD_RETRY) {
        record = Record();
    }
    return answer;
}

// frontend_loader_answer for the loader that filled record: on
// MODEL_LOAD_OK the record's vocabulary size becomes the load's
// (model_n_vocab), on MODEL_LOAD_RETRY the record is forgotten.
template <typename Record>
ModelLoadOutcome frontend_take_record(ModelLoadOutcome loader_answer, Record & record, const char * model_path,
                                      const char * retry_line) {
    const ModelLoadOutcome answer = frontend_loader_answer(loader_answer, model_path, retry_line);
    if (answer == MODEL_LOAD_OK) {
        model_n_vocab = record.hparams.n_vocab;
    }
    return frontend_forget_on_retry(answer, record);
}

// A warm-up showed that the file was read with the wrong variant of its
// family: after retry_line, the tensor context the loader made is freed and
// the load answers MODEL_LOAD_RETRY.
template <typename Record, typename Free>
ModelLoadOutcome frontend_reject_load(Record & record, Free free_context, const char * retry_line) {
    printf("%s", retry_line);
    if (record.ctx != nullptr) {
        free_context(record.ctx);
        record.ctx = nullptr;
    }
    return frontend_forget_on_retry(MODEL_LOAD_RETRY, record);
}

// ---------------------------------------------------------------------------
// Warm-up checks that tell a file read with the wrong variant of its family
// (warmup-checks.cpp)

// The first-generation GPT-J check: true (bad) when the logits are not empty
// and the first is a NaN.
bool frontend_first_logit_is_nan(const std::vector<float> & logits);

// The check of the later GPT-J generations on the logits of two warm-ups
// (tokens 0 to 3, then 4 to 7): true (bad) when the second is not empty and
// either its first value is a NaN or the first five values of both are
// exactly equal. Lists too short to compare (4 values or fewer) or of
// different lengths are accepted with "\nError: Logit array sizes are bad!\n".
bool frontend_warmup_logits_are_bad(const std::vector<float> & first, const std::vector<float> & second);

// The GPT-NeoX layout probe on the text of the best token after "1 2 3 4 5 6
// 7": true (the file wants the layout without parallel residual) when "8"
// occurs at position 0 or 1.
bool frontend_probe_wants_other_layout(const std::string & best_text);

// ---------------------------------------------------------------------------
// One load path and one evaluation row per family (load-<family>.cpp). The
// loads run after the shared settings; the evaluations take a batch at n_past
// into family_logits.

void             frontend_preset_gptj(int32_t n_ctx, float rope_freq_base, float rope_freq_scale);
ModelLoadOutcome frontend_load_gptj(const load_model_inputs & inputs, FileFormat format);
bool frontend_eval_gptj(FileFormat format, const std::vector<int32_t> & batch, int32_t n_past, int32_t n_threads);

void             frontend_preset_mpt(int32_t n_ctx);
ModelLoadOutcome frontend_load_mpt(const load_model_inputs & inputs);
bool             frontend_eval_mpt(const std::vector<int32_t> & batch, int32_t n_past, int32_t n_threads);

void             frontend_preset_neox(int32_t n_ctx, float rope_freq_base, float rope_freq_scale);
ModelLoadOutcome frontend_load_neox(const load_model_inputs & inputs, FileFormat format);
bool frontend_eval_neox(FileFormat format, const std::vector<int32_t> & batch, int32_t n_past, int32_t n_threads);

void             frontend_preset_gpt2(int32_t n_ctx);
ModelLoadOutcome frontend_load_gpt2(const load_model_inputs & inputs, FileFormat format);
bool frontend_eval_gpt2(FileFormat format, const std::vector<int32_t> & batch, int32_t n_past, int32_t n_threads);

// ---------------------------------------------------------------------------
// RWKV (load-rwkv.cpp)

ModelLoadOutcome frontend_load_rwkv(const load_model_inputs & inputs, FileFormat format);

// One evaluation row of the RWKV formats: batch at the current state into
// family_logits. want_logits false lets a single-token RWKV v3 call skip the
// logits (the copy into family_logits then repeats the last ones).
bool frontend_eval_rwkv(FileFormat format, const std::vector<int32_t> & batch, int32_t n_threads, bool want_logits);

// Start of a request: with fresh, the next evaluation starts from a fresh
// state; otherwise it continues from the state of the last evaluation.
void frontend_rwkv_begin_request(bool fresh);
