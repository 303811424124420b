#pragma once

// Sampler settings of a run as the command line gives them. A plain value
// record that owns its texts and map; copy it freely.

#include "llama.h"

#include <cstdint>
#include <string>
#include <unordered_map>

struct llama_sampling_params {
    int32_t prev_tokens_kept  = 64;    // previous tokens remembered (at least repeat_last_n)
    int32_t n_probs           = 0;     // probabilities to report per token
    int32_t top_k             = 40;    // 0 = disabled
    float   top_p             = 0.95f; // 1.0 = disabled
    float   min_p             = 0.05f; // 0.0 = disabled
    float   tfs               = 1.00f; // tail-free z; 1.0 = disabled
    float   typical_p         = 1.00f; // 1.0 = disabled
    float   temp              = 0.80f; // never below 0
    int32_t repeat_last_n     = 64;    // 0 disabled, -1 context size
    float   repeat_penalty    = 1.10f; // 1.0 = disabled
    float   frequency_penalty = 0.00f; // 0.0 = disabled
    float   presence_penalty  = 0.00f; // 0.0 = disabled
    int32_t mirostat          = 0;     // 0 off, 1 Mirostat, 2 Mirostat 2.0
    float   mirostat_ent      = 5.00f; // target entropy tau
    float   mirostat_lr       = 0.10f; // learning rate eta
    bool    penalize_nl       = true;  // the newline counts for penalties

    // One letter per stage: k top-k, f tail-free, y typical, p top-p, m min-p, t temperature.
    std::string sampling_seq = "kfypmt";

    std::string grammar;             // grammar text; empty = none
    std::string cfg_negative_prompt; // negative prompt for guidance
    float       cfg_scale = 1.f;     // guidance strength; 1.0 = off

    // Added to the logits; minus infinity bans the token.
    std::unordered_map<llama_token, float> logit_bias;
};
