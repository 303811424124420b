#pragma once

// Owning handles for what tests create through the C interfaces: each frees
// its object with the matching call when it goes out of scope (a null handle
// frees nothing).

#include "ggml.h"
#include "gguf.h"
#include "llama.h"

#include <memory>

struct model_deleter {
    void operator()(llama_model * m) const { llama_free_model(m); }
};
struct context_deleter {
    void operator()(llama_context * c) const { llama_free(c); }
};
struct grammar_deleter {
    void operator()(llama_grammar * g) const { llama_grammar_free(g); }
};
struct gguf_deleter {
    void operator()(gguf_context * g) const { gguf_free(g); }
};
struct ggml_context_deleter {
    void operator()(ggml_context * c) const { ggml_free(c); }
};

using model_ptr        = std::unique_ptr<llama_model, model_deleter>;
using context_ptr      = std::unique_ptr<llama_context, context_deleter>;
using grammar_ptr      = std::unique_ptr<llama_grammar, grammar_deleter>;
using gguf_ptr         = std::unique_ptr<gguf_context, gguf_deleter>;
using ggml_context_ptr = std::unique_ptr<ggml_context, ggml_context_deleter>;
