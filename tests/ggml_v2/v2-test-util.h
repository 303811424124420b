#pragma once

// Shared by the tests of the second-generation tensor library.

#include "ggml_v2-impl.h"

#include <gtest/gtest.h>

#include <string>

// A context freed at scope end.
struct V2Context {
    struct ggml_v2_context * ctx;

    explicit V2Context(size_t mem_size, void * buffer = NULL, bool no_alloc = false) {
        struct ggml_v2_init_params p = { mem_size, buffer, no_alloc };
        ctx = ggml_v2_init(p);
    }
    ~V2Context() { ggml_v2_free(ctx); }

    V2Context(const V2Context &) = delete;
    V2Context & operator=(const V2Context &) = delete;

    operator struct ggml_v2_context *() const { return ctx; }
};

// The regular expression that matches exactly the text s.
inline std::string v2_regex_literal(const std::string & s) {
    std::string out;
    for (char c : s) {
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) {
            out += '\\';
        }
        out += c;
    }
    return out;
}

// The whole assertion line of a failed check inside the library (or a unit).
inline std::string v2_assert_regex(const std::string & cond, const std::string & unit = "otherarch/ggml_v2") {
    return "GGML_V2_ASSERT: " + v2_regex_literal(unit) + ":[0-9]+: " + v2_regex_literal(cond) + "\n";
}

// The tables are filled by the first context of the process.
inline void v2_start_library() {
    V2Context ctx(16);
}
