#pragma once

// Shared by the tests of the first-generation tensor library.

#include "ggml_v1-impl.h"

#include <gtest/gtest.h>

#include <string>

// A context freed at scope end.
struct V1Context {
    struct ggml_v1_context * ctx;

    explicit V1Context(size_t mem_size, void * buffer = NULL) {
        struct ggml_v1_init_params p = { mem_size, buffer };
        ctx = ggml_v1_init(p);
    }
    ~V1Context() { ggml_v1_free(ctx); }

    V1Context(const V1Context &) = delete;
    V1Context & operator=(const V1Context &) = delete;

    operator struct ggml_v1_context *() const { return ctx; }
};

// The regular expression that matches exactly the text s.
inline std::string v1_regex_literal(const std::string & s) {
    std::string out;
    for (char c : s) {
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) {
            out += '\\';
        }
        out += c;
    }
    return out;
}

// The whole assertion line of a failed check inside the library.
inline std::string v1_assert_regex(const std::string & cond) {
    return "GGML_V1_ASSERT: otherarch/ggml_v1:[0-9]+: " + v1_regex_literal(cond) + "\n";
}

inline std::string v1_pool_message(size_t needed, size_t available) {
    return "ggml_v1_new_tensor_impl: not enough space in the context's memory pool (needed " + std::to_string(needed) +
           ", available " + std::to_string(available) + ")\n";
}
