#pragma once

// Shared by the tests of the GPT-family and RWKV load paths: load requests
// and greedy generation requests through the exported functions, and the ids
// of what a request drew, read back from its streamed pieces.

#include "adapter-state.h"
#include "family-runtimes.h"
#include "request-fixtures.h"
#include "shared-files.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

struct family_load {
    load_model_inputs in;
    std::string out; // what the load printed to standard output
    std::string err;

    explicit family_load(const std::string & path, int32_t ctx = 128) : model_path(path) {
        in = qv_load_request(model_path.c_str(), ctx, 2);
        in.executable_dir = vocab_dir.c_str();
        in.use_mmap = false;
    }
    bool run() { return qv_load_quietly(in, &out, &err); }

  private:
    std::string model_path;
    // Where the RWKV vocabulary readers find their files.
    std::string vocab_dir = qv_shared_path("vocab/rwkv/");
};

// Greedy, the end-of-sequence token banned, every piece streamed.
inline generation_inputs family_greedy(const char * prompt, int32_t budget, int32_t ctx = 128) {
    generation_inputs g = qv_greedy_request(prompt, budget, ctx);
    g.allow_eos_token = false;
    g.stream_tokens = true;
    return g;
}

struct family_result {
    int32_t status;
    std::string text;
    std::vector<int32_t> ids; // what was drawn, by the texts of the streamed pieces
    std::string out;
    std::string err;
};

// Runs the request; each streamed piece must be the text of exactly one id of
// the loaded vocabulary (the test vocabularies are made so).
inline family_result family_run(const generation_inputs & g) {
    testing::internal::CaptureStderr();
    const qv_request_result done = qv_run_request(g);
    family_result r{done.status, done.text, {}, done.out, testing::internal::GetCapturedStderr()};
    for (int32_t i = 0; i < get_stream_count(); i++) {
        const auto it = family_vocab.token_to_id.find(new_token(i));
        r.ids.push_back(it != family_vocab.token_to_id.end() ? it->second : -1);
    }
    return r;
}

// Index of the highest of the first n values, the first one on a tie, never
// banned (the end-of-sequence id the requests ban; -1 for none).
inline int32_t family_argmax(const float * logits, size_t n, int32_t banned) {
    int32_t best = -1;
    for (size_t i = 0; i < n; i++) {
        if ((int32_t) i != banned && (best < 0 || logits[i] > logits[best])) {
            best = (int32_t) i;
        }
    }
    return best;
}

// The runtime's own greedy run through eval(n_past, tokens, logits): the
// prompt as one batch, then n draws, each evaluated alone; the ids drawn.
template <typename Eval>
std::vector<int32_t> family_runtime_greedy(Eval eval, const std::vector<int32_t> & prompt, int n, int32_t banned) {
    std::vector<int32_t> drawn;
    std::vector<float> logits;
    int32_t n_past = 0;
    std::vector<int32_t> batch = prompt;
    for (int i = 0; i < n; i++) {
        if (!eval(n_past, batch, logits)) {
            ADD_FAILURE() << "the runtime refused the evaluation at " << n_past;
            return drawn;
        }
        n_past += (int32_t) batch.size();
        drawn.push_back(family_argmax(logits.data(), logits.size(), banned));
        batch = {drawn.back()};
    }
    return drawn;
}
