#pragma once

// One face for the three GPT-J generations in tests: load a file into the
// generation's record and evaluate it, so that tables of cases can run every
// generation through the same checks. Each test process gets fresh records.

#include "gptj.h"

#include <memory>
#include <string>
#include <vector>

struct gptj_runner {
    int n_threads = 2; // of every evaluation
    virtual ~gptj_runner() = default;
    // Loads path after setting the caller's context length and RoPE settings
    // as the front end does.
    virtual ModelLoadOutcome load(const std::string & path, int32_t caller_n_ctx) = 0;
    virtual bool eval(int n_past, const std::vector<int32_t> & tokens, std::vector<float> & logits,
                      size_t & mem_per_token) = 0;
    virtual const gptj_hparams & hparams() const = 0;
    virtual bool has_ctx() const = 0;
};

struct gptj_runner_v1 : gptj_runner {
    gptj_v1_model model;
    gpt_vocab     vocab;
    FileFormat    format;
    explicit gptj_runner_v1(FileFormat f) : format(f) {}
    ModelLoadOutcome load(const std::string & path, int32_t caller_n_ctx) override {
        model.hparams.n_ctx = caller_n_ctx;
        return legacy_gptj_model_load(path, model, vocab, format);
    }
    bool eval(int n_past, const std::vector<int32_t> & tokens, std::vector<float> & logits, size_t & mem) override {
        return legacy_gptj_eval(model, n_threads, n_past, tokens, logits, mem, format);
    }
    const gptj_hparams & hparams() const override { return model.hparams; }
    bool has_ctx() const override { return model.ctx != nullptr; }
};

struct gptj_runner_v2 : gptj_runner {
    gptj_v2_model model;
    gpt_vocab     vocab;
    ModelLoadOutcome load(const std::string & path, int32_t caller_n_ctx) override {
        model.hparams.n_ctx = caller_n_ctx;
        return gptj_v2_model_load(path, model, vocab, 0);
    }
    bool eval(int n_past, const std::vector<int32_t> & tokens, std::vector<float> & logits, size_t & mem) override {
        return gptj_v2_eval(model, n_threads, n_past, tokens, logits, mem);
    }
    const gptj_hparams & hparams() const override { return model.hparams; }
    bool has_ctx() const override { return model.ctx != nullptr; }
};

struct gptj_runner_current : gptj_runner {
    gptj_model model;
    gpt_vocab  vocab;
    bool       use_scratch;
    float      base, scale;
    int        gpu_layers = 0;
    gptj_runner_current(bool scratch, float b, float s) : use_scratch(scratch), base(b), scale(s) {}
    ModelLoadOutcome load(const std::string & path, int32_t caller_n_ctx) override {
        model.hparams.n_ctx           = caller_n_ctx;
        model.hparams.rope_freq_base  = base;
        model.hparams.rope_freq_scale = scale;
        return gptj_model_load(path, model, vocab, gpu_layers);
    }
    bool eval(int n_past, const std::vector<int32_t> & tokens, std::vector<float> & logits, size_t & mem) override {
        return gptj_eval(model, n_threads, n_past, tokens, logits, mem, use_scratch);
    }
    const gptj_hparams & hparams() const override { return model.hparams; }
    bool has_ctx() const override { return model.ctx != nullptr; }
};

// A generation of the table: how to make its runner and what its files hold.
struct gptj_generation {
    const char * name;
    int          kind;        // 1 first, 2 second, 3 current
    FileFormat   format;
    bool         transposed;  // orientable weights stored transposed
    bool         use_scratch; // current only
    float        base, scale; // current only
};

inline std::unique_ptr<gptj_runner> gptj_make_runner(const gptj_generation & g) {
    switch (g.kind) {
        case 1:  return std::unique_ptr<gptj_runner>(new gptj_runner_v1(g.format));
        case 2:  return std::unique_ptr<gptj_runner>(new gptj_runner_v2());
        default: return std::unique_ptr<gptj_runner>(new gptj_runner_current(g.use_scratch, g.base, g.scale));
    }
}

inline const std::vector<gptj_generation> & gptj_generations() {
    static const std::vector<gptj_generation> all = {
        { "FirstAsStored", 1, FF_GPTJ_2, false, false, 10000.0f, 1.0f },
        { "FirstTransposed", 1, FF_GPTJ_1, true, false, 10000.0f, 1.0f },
        { "Second", 2, FF_GPTJ_3, false, false, 10000.0f, 1.0f },
        { "Current", 3, FF_GPTJ_5, false, false, 10000.0f, 1.0f },
        { "CurrentScratchOwnRope", 3, FF_GPTJ_5, false, true, 5000.0f, 0.5f },
    };
    return all;
}
