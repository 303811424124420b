#pragma once

// The inference context record, as far as sampling and grammar read it. The
// inference work extends this record with its parameters, backend, KV cache,
// buffers and the remaining counters; keep the members below as they are named.

#include "llama.h"

#include <cstdint>
#include <random>
#include <vector>

struct llama_model;

struct llama_context {
    // Not owned; the model outlives every context made on it.
    const struct llama_model * model = nullptr;

    // The samplers' random engine; seeded at creation and by llama_set_rng_seed.
    std::mt19937 rng;

    int64_t t_sample_us = 0; // accumulated sampling time
    int32_t n_sample    = 0; // draws counted

    // Logits of the last decode, n_vocab floats per kept row.
    std::vector<float> logits;

    // Stands in for the model's vocabulary size until the model record exists;
    // llama_context_n_vocab is the one place that reads it.
    int32_t n_vocab = 0;
};

// Vocabulary size of the context's model (llama_n_vocab of llama_get_model once
// the model record is built).
static inline int32_t llama_context_n_vocab(const struct llama_context * ctx) {
    return ctx->n_vocab;
}
