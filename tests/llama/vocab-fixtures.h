#pragma once

// Vocabularies for tokenizer tests: small GGUF contexts built in memory, the
// shared vocabulary files, and their JSONL tables of expected ids.

#include "gguf.h"

#include "llama-vocab.h"
#include "shared-files.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <time.h>

// CPU seconds of the calling thread: a time bound that holds however busy the
// machine is (wall time stretches when the test runs beside others).
inline double qv_thread_cpu_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (double) ts.tv_sec + 1e-9*(double) ts.tv_nsec;
}

// A CPU-time bound that tells linear from quadratic work: sanitizer builds
// (QV_SANITIZED) run the same work several times slower, so their bound is
// ten times wider, still far below what quadratic work takes.
inline double qv_cpu_bound(double seconds) {
#ifdef QV_SANITIZED
    return 10.0*seconds;
#else
    return seconds;
#endif
}

struct qv_vocab_desc {
    std::string              model = "llama"; // "tokenizer.ggml.model"; empty: key left out
    std::vector<std::string> tokens;
    std::vector<float>       scores;          // empty: key left out
    std::vector<int32_t>     types;           // empty: key left out
    std::vector<std::string> merges;          // written when model is "gpt2" or non-empty
};

struct qv_token_case {
    int                  line;
    std::string          text;
    std::vector<int32_t> ids;
};

// Builds a metadata-only GGUF context holding the desc's tokenizer keys
// (free with gguf_free); qv_load_vocab loads the desc into a vocabulary,
// qv_load_shared_vocab a file under the shared directory. The JSONL reader
// takes one {"text": "...", "ids": [...]} object a line, decoding JSON string
// escapes (with \uXXXX pairs) to UTF-8.

inline struct gguf_context * qv_vocab_gguf(const qv_vocab_desc & desc) {
    struct gguf_context * ctx = gguf_init_empty();
    if (!desc.model.empty()) {
        gguf_set_val_str(ctx, "tokenizer.ggml.model", desc.model.c_str());
    }
    std::vector<const char *> ptrs;
    for (const std::string & t : desc.tokens) {
        ptrs.push_back(t.c_str());
    }
    gguf_set_arr_str(ctx, "tokenizer.ggml.tokens", ptrs.data(), (int) ptrs.size());
    if (!desc.scores.empty()) {
        gguf_set_arr_data(ctx, "tokenizer.ggml.scores", GGUF_TYPE_FLOAT32, desc.scores.data(), (int) desc.scores.size());
    }
    if (!desc.types.empty()) {
        gguf_set_arr_data(ctx, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, desc.types.data(), (int) desc.types.size());
    }
    if (desc.model == "gpt2" || !desc.merges.empty()) {
        std::vector<const char *> mptrs;
        for (const std::string & m : desc.merges) {
            mptrs.push_back(m.c_str());
        }
        gguf_set_arr_str(ctx, "tokenizer.ggml.merges", mptrs.data(), (int) mptrs.size());
    }
    return ctx;
}

inline void qv_load_vocab(const qv_vocab_desc & desc, llama_vocab & vocab) {
    struct gguf_context * ctx = qv_vocab_gguf(desc);
    try {
        llm_load_vocab_from_gguf(ctx, vocab);
    } catch (...) {
        gguf_free(ctx);
        throw;
    }
    gguf_free(ctx);
}

inline void qv_load_shared_vocab(const std::string & rel_path, llama_vocab & vocab) {
    const std::string path = qv_shared_path(rel_path);
    struct gguf_init_params params = { /*no_alloc*/ true, /*ctx*/ nullptr };
    struct gguf_context * ctx = gguf_init_from_file(path.c_str(), params);
    ASSERT_NE(ctx, nullptr) << path;
    llm_load_vocab_from_gguf(ctx, vocab);
    gguf_free(ctx);
}

inline std::vector<std::string> qv_spm_byte_tokens() {
    std::vector<std::string> out;
    for (int b = 0; b < 256; ++b) {
        char buf[8];
        snprintf(buf, sizeof(buf), "<0x%02X>", b);
        out.emplace_back(buf);
    }
    return out;
}

// ---------------------------------------------------------------------------
// JSONL: only the two fields of the tables, strings and integer arrays.

inline void qv_append_utf8(std::string & out, uint32_t cp) {
    if (cp < 0x80) {
        out += (char) cp;
    } else if (cp < 0x800) {
        out += (char) (0xC0 | (cp >> 6));
        out += (char) (0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += (char) (0xE0 | (cp >> 12));
        out += (char) (0x80 | ((cp >> 6) & 0x3F));
        out += (char) (0x80 | (cp & 0x3F));
    } else {
        out += (char) (0xF0 | (cp >> 18));
        out += (char) (0x80 | ((cp >> 12) & 0x3F));
        out += (char) (0x80 | ((cp >> 6) & 0x3F));
        out += (char) (0x80 | (cp & 0x3F));
    }
}

inline std::string qv_json_string_at(const std::string & line, size_t & pos) {
    if (line[pos] != '"') {
        throw std::runtime_error("string expected");
    }
    ++pos;
    std::string out;
    while (pos < line.size() && line[pos] != '"') {
        char c = line[pos++];
        if (c != '\\') {
            out += c;
            continue;
        }
        c = line[pos++];
        switch (c) {
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'u': {
                uint32_t cp = (uint32_t) std::stoul(line.substr(pos, 4), nullptr, 16);
                pos += 4;
                if (cp >= 0xD800 && cp < 0xDC00 && line.compare(pos, 2, "\\u") == 0) {
                    const uint32_t lo = (uint32_t) std::stoul(line.substr(pos + 2, 4), nullptr, 16);
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    pos += 6;
                }
                qv_append_utf8(out, cp);
                break;
            }
            default: out += c; break; // \" \\ \/
        }
    }
    ++pos;
    return out;
}

inline std::vector<qv_token_case> qv_read_token_cases(const std::string & rel_path) {
    const std::string path = qv_shared_path(rel_path);
    std::ifstream in(path);
    EXPECT_TRUE(in.good()) << path;

    std::vector<qv_token_case> cases;
    std::string line;
    int line_no = 0;
    while (std::getline(in, line)) {
        ++line_no;
        if (line.empty()) {
            continue;
        }
        qv_token_case c;
        c.line = line_no;
        size_t pos = line.find("\"text\"");
        pos = line.find('"', line.find(':', pos));
        c.text = qv_json_string_at(line, pos);
        pos = line.find('[', line.find("\"ids\"", pos));
        ++pos;
        while (pos < line.size() && line[pos] != ']') {
            if (line[pos] == ',' || line[pos] == ' ') {
                ++pos;
                continue;
            }
            size_t used = 0;
            c.ids.push_back((int32_t) std::stol(line.substr(pos), &used));
            pos += used;
        }
        cases.push_back(c);
    }
    return cases;
}
