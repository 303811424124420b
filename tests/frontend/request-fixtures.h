#pragma once

// Load and generation requests as the front-end tests send them through the
// exported functions, with what the library prints captured; and the host
// program run on a model. Each test program tunes the returned records where
// its case differs.

#include "expose.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

// A load request with every text empty (never NULL), no banned tokens and
// every number zero. The record points at model_path; it must outlive it.
inline load_model_inputs qv_blank_load_request(const char * model_path) {
    load_model_inputs in;
    memset(&in, 0, sizeof(in));
    in.executable_dir = "";
    in.model_path = model_path;
    in.lora_path = "";
    in.lora_base_path = "";
    for (auto & t : in.banned_tokens) {
        t = "";
    }
    return in;
}

// The usual load of these tests: threads for both thread counts, the context
// length ctx, the file mapped, the load silent.
inline load_model_inputs qv_load_request(const char * model_path, int32_t ctx, int32_t threads) {
    load_model_inputs in = qv_blank_load_request(model_path);
    in.threads = threads;
    in.blas_threads = threads;
    in.max_context_length = ctx;
    in.use_mmap = true;
    in.debug_mode = -1;
    return in;
}

// load_model with standard output and error captured; what they received is
// stored where out and err point (either may be NULL).
inline bool qv_load_quietly(const load_model_inputs & in, std::string * out = nullptr, std::string * err = nullptr) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const bool ok = load_model(in);
    const std::string err_text = testing::internal::GetCapturedStderr();
    const std::string out_text = testing::internal::GetCapturedStdout();
    if (out) {
        *out = out_text;
    }
    if (err) {
        *err = err_text;
    }
    return ok;
}

// A quiet greedy request: top-k 1 at temperature 0, seed 42, every other
// sampler neutral, no stop sequences, the end-of-sequence token allowed.
inline generation_inputs qv_greedy_request(const char * prompt, int32_t budget, int32_t ctx = 256) {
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
    g.allow_eos_token = true;
    g.grammar_text = "";
    g.quiet = true;
    for (auto & s : g.stop_sequences) {
        s = "";
    }
    return g;
}

struct qv_request_result {
    int32_t status;
    std::string text;
    std::string out; // what the library printed
};

// generate with standard output captured; standard error is left to the
// caller, who may capture it around this call.
inline qv_request_result qv_run_request(const generation_inputs & g) {
    static generation_outputs output;
    testing::internal::CaptureStdout();
    generate(g, output);
    return {output.status, output.text, testing::internal::GetCapturedStdout()};
}

#ifdef QV_HOST_PROGRAM
#include "command-output.h"

#include <utility>

// The host program run on a model with args; its exit status (-1 where it
// could not be started) and what it printed to standard output.
inline std::pair<int, std::string> qv_host_run(const std::string & model, const std::string & args) {
    const qv_command_result r =
        qv_command_output(std::string(QV_HOST_PROGRAM) + " -m " + model + " " + args + " 2>/dev/null");
    return {r.status, r.out};
}
#endif
