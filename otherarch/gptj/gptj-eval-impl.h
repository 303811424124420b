#pragma once

// What the three GPT-J evaluators share before they build anything.

#include "gptj.h"

#include "gpt-eval-block.h"

// The request checks of gpt_eval_check_batch against the positions the
// record's memory holds (0 for a record without a model); n_ctx receives
// those positions. nelements is the library's element count of a tensor.
template <typename Model, typename Nelements>
bool gptj_eval_admit(const char * func, const Model & model, int n_past, const std::vector<int32_t> & tokens,
                     Nelements nelements, int64_t & n_ctx) {
    const gptj_hparams & hp = model.hparams;
    const bool loaded = model.ctx != nullptr && model.memory_k != nullptr && model.memory_v != nullptr;
    n_ctx = loaded ? gpt_eval_memory_positions(nelements(model.memory_k), hp.n_embd, hp.n_layer, hp.n_ctx) : 0;
    return gpt_eval_check_batch(func, loaded, n_past, tokens, n_ctx, hp.n_vocab);
}
