#pragma once

// The GPT-J, GPT-2, GPT-NeoX, MPT and RWKV runtimes as the front end reaches
// them: one load entry and one evaluation entry for the whole group, and the
// vocabulary record their loaders fill. The per-family paths behind them are
// in family-runtimes.h.

#include "gpt-vocab.h"
#include "model_adapter.h"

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
