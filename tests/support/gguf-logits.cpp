// The current runtime's logits on the real test model.

#include "gguf-logits.h"

#include <gtest/gtest.h>

#include <algorithm>

// Runs the whole prompt through a freshly loaded model in one decode and copies the logits out row
// by row before the context is freed, since llama_get_logits points into memory the context owns.
std::vector<std::vector<float>> qv_gguf_logits(const std::string & path, std::vector<llama_token> tokens) {
    llama_log_set([](enum llama_log_level, const char *, void *) {}, nullptr);
    llama_model * model = llama_load_model_from_file(path.c_str(), llama_model_default_params());
    EXPECT_TRUE(model);
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx      = 64;
    // Asks for logits at every position; by default only the last token's are kept, and the loop
    // below reads one row per token.
    cp.logits_all = true;
    llama_context * ctx = llama_new_context_with_model(model, cp);
    EXPECT_TRUE(ctx);
    std::vector<std::vector<float>> rows;
    if (ctx && llama_decode(ctx, llama_batch_get_one(tokens.data(), (int32_t) tokens.size(), 0, 0)) == 0) {
        const int n_vocab = llama_n_vocab(model);
        for (size_t i = 0; i < tokens.size(); i++) {
            const float * l = llama_get_logits(ctx) + i * n_vocab;
            rows.emplace_back(l, l + n_vocab);
        }
    }
    llama_free(ctx);
    llama_free_model(model);
    return rows;
}

int qv_argmax(const float * v, size_t n) {
    return (int) (std::max_element(v, v + n) - v);
}
