// Tokenizer and vocabulary API of the LLaMA v3 runtime.

#include "llama_v3-tokenizer.h"
#include "llama_v3-context.h"
#include "llama_v3-impl.h"

#include <algorithm>
#include <exception>

// ---------------------------------------------------------------------------
// Tokenizer

void llama_v3_tokenizer::tokenize(const std::string & text, std::vector<llama_v3_vocab::id> & output) {
    // what never became a token goes out byte by byte
    llama_v3_spm_tokenize(vocab, text, symbols, work_queue, output,
                          [this](uint8_t byte) { return vocab.token_to_id.at(std::string(1, (char) byte)); });
}

std::vector<llama_v3_vocab::id> llama_v3_tokenize_internal(const llama_v3_vocab & vocab, const std::string & text,
                                                           bool add_bos) {
    std::vector<llama_v3_vocab::id> output;
    // Returns ahead of the BOS step, so an empty text gives no tokens even with add_bos set.
    if (text.empty()) {
        return output;
    }
    if (add_bos) {
        output.push_back(llama_v3_token_bos());
    }
    // A fresh tokenizer for each call gives the merge its empty symbol list and queue. It refers
    // to vocab and text without copying them, and both outlive it here.
    llama_v3_tokenizer tokenizer(vocab);
    tokenizer.tokenize(text, output);
    return output;
}

// ---------------------------------------------------------------------------
// Tokenizer API

int llama_v3_tokenize_with_model(const struct llama_v3_model * model, const char * text, llama_v3_token * tokens,
                                 int n_max_tokens, bool add_bos) {
    static const char * const fn = "llama_v3_tokenize_with_model";
    try {
        // The conversion to std::string stops at the first NUL byte. It sits inside the try block,
        // so a failed allocation is also turned into a return value.
        const std::vector<llama_v3_vocab::id> res = llama_v3_tokenize_internal(model->vocab, text, add_bos);

        // The sign is tested first because a negative limit cast to size_t would pass as a huge
        // one. Five tokens with room for three return -5 and leave the caller's array untouched,
        // so the caller can retry with five slots.
        if (n_max_tokens < 0 || res.size() > (size_t) n_max_tokens) {
            LLAMA_V3_LOG_ERROR("%s: too many tokens\n", fn);
            return -((int) res.size());
        }

        for (size_t i = 0; i < res.size(); i++) {
            tokens[i] = res[i];
        }
        return (int) res.size();
    } catch (const std::exception & err) {
        // a negative count means "buffer too small", so a failure is 0 tokens
        LLAMA_V3_LOG_ERROR("%s: failed to tokenize: %s\n", fn, err.what());
    } catch (...) {
        // Catches whatever does not derive from std::exception, so that no exception from the
        // tokenizer reaches a caller of this function.
        LLAMA_V3_LOG_ERROR("%s: failed to tokenize: %s\n", fn, "unknown error");
    }
    return 0;
}

int llama_v3_tokenize(struct llama_v3_context * ctx, const char * text, llama_v3_token * tokens, int n_max_tokens,
                      bool add_bos) {
    return llama_v3_tokenize_with_model(&ctx->model, text, tokens, n_max_tokens, add_bos);
}

std::vector<llama_v3_token> llama_v3_tokenize(struct llama_v3_context * ctx, const std::string & text, bool add_bos) {
    try {
        // a token takes at least one byte, so this many always suffice
        const size_t n_max = text.size() + (add_bos ? 1 : 0);
        // Sized for the worst case: "abc" with BOS gets 4 slots, and if it becomes 2 tokens the
        // vector is cut to 2 below.
        std::vector<llama_v3_token> res(n_max);
        const int n = llama_v3_tokenize(ctx, text.c_str(), res.data(), (int) res.size(), add_bos);
        if (n < 0) {
            // A negative n carries the needed count, so -7 resizes to 7 and the text is tokenized
            // again from the start.
            res.resize(-n);
            const int check = llama_v3_tokenize(ctx, text.c_str(), res.data(), (int) res.size(), add_bos);
            if (check == 0) {
                // the second pass failed on its own (out of memory) and said so
                return {};
            }
            // Same text and vocabulary must give the same count; anything else would leave the
            // vector's length out of step with its contents.
            GGML_ASSERT(check == -n);
        } else {
            // Also covers a failed call, which reports 0 and so yields an empty vector.
            res.resize(n);
        }
        return res;
    } catch (const std::exception & err) {
        // The inner call handles its own exceptions, so what arrives here comes from allocating
        // the vector.
        LLAMA_V3_LOG_ERROR("%s: failed to tokenize: %s\n", "llama_v3_tokenize", err.what());
    }
    return {};
}

// ---------------------------------------------------------------------------
// Vocabulary API

const char * llama_v3_token_to_str_with_model(const struct llama_v3_model * model, llama_v3_token token) {
    // Negative ids are rejected before the cast to size_t; NULL marks an id outside the
    // vocabulary.
    if (token < 0 || (size_t) token >= model->vocab.id_to_token.size()) {
        return NULL;
    }
    // The pointer leads into the model's own string: the caller must not free it, nor use it once
    // the model is gone.
    return model->vocab.id_to_token[token].text.c_str();
}

const char * llama_v3_token_to_str(const struct llama_v3_context * ctx, llama_v3_token token) {
    return llama_v3_token_to_str_with_model(&ctx->model, token);
}

llama_v3_token llama_v3_token_bos(void) {
    // A fixed id, as for EOS and newline below; the loaded vocabulary is not consulted.
    return 1;
}

llama_v3_token llama_v3_token_eos(void) {
    return 2;
}

llama_v3_token llama_v3_token_nl(void) {
    return 13;
}

int llama_v3_get_vocab_from_model(const struct llama_v3_model * model, const char ** strings, float * scores,
                                  int capacity) {
    // The smaller of the two sizes bounds the copy: a capacity of 100 against 32000 entries fills
    // and returns 100.
    const int n = std::min(capacity, (int) model->vocab.id_to_token.size());
    for (int i = 0; i < n; ++i) {
        // Texts are lent as pointers into the model, while scores are copied. Index i is the token
        // id in both arrays.
        strings[i] = model->vocab.id_to_token[i].text.c_str();
        scores[i]  = model->vocab.id_to_token[i].score;
    }
    return n;
}

int llama_v3_get_vocab(const struct llama_v3_context * ctx, const char ** strings, float * scores, int capacity) {
    return llama_v3_get_vocab_from_model(&ctx->model, strings, scores, capacity);
}
