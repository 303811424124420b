#pragma once

// Shared by the tests of the GPT-family and RWKV load paths: load requests
// and greedy generation requests through the exported functions, and the ids
// of what a request drew, read back from its streamed pieces.

#include "adapter-state.h"
#include "family-runtimes.h"
#include "shared-files.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

struct family_load {
    load_model_inputs in;
    std::string out; // what the load printed to standard output
    std::string err;

    explicit family_load(const std::string & path, int32_t ctx = 128) : model_path(path) {
        memset(&in, 0, sizeof(in));
        in.threads = 2;
        in.blas_threads = 2;
        in.max_context_length = ctx;
        in.executable_dir = vocab_dir.c_str();
        in.model_path = model_path.c_str();
        in.lora_path = "";
        in.lora_base_path = "";
        in.debug_mode = -1;
        for (auto & t : in.banned_tokens) {
            t = "";
        }
    }
    bool run() {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const bool ok = load_model(in);
        err = testing::internal::GetCapturedStderr();
        out = testing::internal::GetCapturedStdout();
        return ok;
    }

  private:
    std::string model_path;
    // Where the RWKV vocabulary readers find their files.
    std::string vocab_dir = qv_shared_path("vocab/rwkv/");
};

inline generation_inputs family_greedy(const char * prompt, int32_t budget, int32_t ctx = 128) {
    generation_inputs g;
    memset(&g, 0, sizeof(g));
    g.seed = 42;
    g.prompt = prompt;
    g.memory = "";
    g.max_context_length = ctx;
    g.max_length = budget;
    g.temperature = 0.0f;
    g.top_k = 1;
    g.top_p = 1.0f;
    g.typical_p = 1.0f;
    g.tfs = 1.0f;
    g.rep_pen = 1.0f;
    g.rep_pen_range = 64;
    g.mirostat_tau = 5.0f;
    g.mirostat_eta = 0.1f;
    g.allow_eos_token = false;
    g.grammar_text = "";
    g.quiet = true;
    g.stream_tokens = true;
    for (auto & s : g.stop_sequences) {
        s = "";
    }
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
    static generation_outputs output;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    generate(g, output);
    family_result r{output.status, output.text, {}, "", testing::internal::GetCapturedStderr()};
    r.out = testing::internal::GetCapturedStdout();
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

#ifdef QV_HOST_PROGRAM
#include <cstdio>

// The host program run on a model with args; its exit status and what it
// printed to standard output.
inline std::pair<int, std::string> family_host_run(const std::string & model, const std::string & args) {
    const std::string cmd = std::string(QV_HOST_PROGRAM) + " -m " + model + " " + args + " 2>/dev/null";
    std::string out;
    FILE * pipe = popen(cmd.c_str(), "r");
    if (pipe == nullptr) {
        return {-1, out};
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) {
        out.append(buf, n);
    }
    return {pclose(pipe), out};
}
#endif
