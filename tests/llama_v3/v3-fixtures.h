#pragma once

// Fixtures of the LLaMA v3 runtime tests: its log collected with levels, and
// small GGML-family LLaMA files written to the test's own directory.

#include "llama_v3.h"
#include "ggml-llama-writer.h"
#include "temp-files.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Every text of the runtime's log with its level while it lives; the default
// writer comes back when it ends.
struct v3_log {
    struct entry {
        int         level;
        std::string text;
    };
    std::vector<entry> entries;

    v3_log() { llama_v3_log_set(collect, this); }
    ~v3_log() { llama_v3_log_set(NULL, NULL); }
    v3_log(const v3_log &) = delete;
    v3_log & operator=(const v3_log &) = delete;

    static void collect(enum llama_v3_log_level level, const char * text, void * user_data) {
        ((v3_log *) user_data)->entries.push_back({ (int) level, text });
    }

    std::string text() const {
        std::string all;
        for (const entry & e : entries) {
            all += e.text;
        }
        return all;
    }
    bool has(const std::string & needle) const { return text().find(needle) != std::string::npos; }
    bool has_entry(const std::string & whole, int level) const {
        for (const entry & e : entries) {
            if (e.level == level && e.text == whole) {
                return true;
            }
        }
        return false;
    }
    // The first text that starts with prefix, "" when none does.
    std::string line(const std::string & prefix) const {
        for (const entry & e : entries) {
            if (e.text.compare(0, prefix.size(), prefix) == 0) {
                return e.text;
            }
        }
        return "";
    }
};

// A file of header and vocabulary only: enough for a vocabulary-only load.
inline qv_ggml_file v3_vocab_file(const std::vector<qv_ggml_token> & vocab, qv_ggml_hparams hp = {}) {
    qv_ggml_file f;
    f.container       = QV_GGJT_V3;
    f.hparams         = hp;
    f.hparams.n_vocab = (uint32_t) vocab.size();
    f.vocab           = vocab;
    return f;
}

inline std::string v3_write(const qv_ggml_file & f, const std::string & stem = "v3-model.bin") {
    const std::string path = qv_temp_path(stem);
    EXPECT_TRUE(qv_write_ggml_file(path, f));
    return path;
}

inline llama_v3_context_params v3_params(int n_ctx = 64) {
    llama_v3_context_params p = llama_v3_context_default_params();
    p.n_ctx = n_ctx;
    p.seed  = 42;
    return p;
}

inline llama_v3_context_params v3_vocab_params() {
    llama_v3_context_params p = v3_params();
    p.vocab_load_only = true;
    return p;
}
