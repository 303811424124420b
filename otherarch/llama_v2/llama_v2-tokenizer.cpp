// Tokenizers of the LLaMA v2 runtime: the score merge and the legacy
// segmentation, each with the array and vector forms of the API.

#include "llama_v2-tokenizer.h"
#include "llama_v2-context.h"
#include "llama_v2-impl.h"

#include "llama_v3-tokenizer.h"

#include <algorithm>
#include <cstdio>
#include <exception>

// ---------------------------------------------------------------------------
// Tokenizers

std::vector<llama_v2_token> llama_v2_tokenize_internal(const llama_v2_vocab & vocab, const std::string & text,
                                                       bool add_bos) {
    std::vector<llama_v2_token> output;
    if (text.empty()) {
        return output;
    }
    if (add_bos) {
        output.push_back(llama_v2_token_bos());
    }
    std::vector<llama_v3_sp_symbol> symbols;
    llama_v3_sp_bigram::queue queue;
    // the byte tokens follow the three special tokens
    llama_v3_spm_tokenize(vocab, text, symbols, queue, output, [](uint8_t byte) { return (llama_v2_token) byte + 3; });
    return output;
}

std::vector<llama_v2_token> legacy_llama_v2_tokenize(const llama_v2_vocab & vocab, const std::string & text,
                                                     bool bos) {
    static const size_t max_piece = 18;
    const size_t len = text.size();

    // best[e]: the largest sum of squared piece lengths that ends at e;
    // last[e]: the last piece of that segmentation (0 while none reaches e)
    std::vector<int64_t> best(len + 1, 0);
    std::vector<llama_v2_token> last(len + 1, 0);
    for (size_t i = 0; i < len; i++) {
        const size_t max_len = std::min(len - i, max_piece);
        for (size_t k = 1; k <= max_len; k++) {
            const auto token = vocab.token_to_id.find(text.substr(i, k));
            if (token == vocab.token_to_id.end()) {
                continue;
            }
            const int64_t score = best[i] + (int64_t) (k * k);
            if (best[i + k] < score) {
                best[i + k] = score;
                last[i + k] = token->second;
            }
        }
    }

    std::vector<llama_v2_token> res;
    for (size_t i = len; i > 0;) {
        const llama_v2_token id = last[i];
        const size_t piece = id > 0 && (size_t) id < vocab.id_to_token.size() ? vocab.id_to_token[id].tok.size() : 0;
        if (id == 0 || piece == 0 || piece > i) {
            printf("failed to tokenize string!\n");
            break;
        }
        res.push_back(id);
        i -= piece;
    }
    if (bos) {
        res.push_back(llama_v2_token_bos());
    }
    std::reverse(res.begin(), res.end());
    return res;
}

// ---------------------------------------------------------------------------
// Tokenizer API

// Copies the tokens into the caller's array; minus their count after the
// named function's message when there is no room for them.
static int copy_tokens(const char * fn, const std::vector<llama_v2_token> & res, llama_v2_token * tokens,
                       int n_max_tokens) {
    if (n_max_tokens < 0 || res.size() > (size_t) n_max_tokens) {
        fprintf(stderr, "%s: too many tokens\n", fn);
        return -((int) res.size());
    }
    std::copy(res.begin(), res.end(), tokens);
    return (int) res.size();
}

// Runs the array form of a tokenizer; a failure that is no shortage of room
// (out of memory) is reported and answers 0 tokens, since a negative count
// means "no room".
template <typename Tokenize>
static int tokenize_entry(const char * fn, struct llama_v2_context * ctx, const char * text, llama_v2_token * tokens,
                          int n_max_tokens, Tokenize && tokenize) {
    if (ctx == NULL || text == NULL) {
        fprintf(stderr, "%s: no context or no text\n", fn);
        return 0;
    }
    try {
        return copy_tokens(fn, tokenize(ctx->vocab, std::string(text)), tokens, n_max_tokens);
    } catch (const std::exception & err) {
        fprintf(stderr, "%s: failed to tokenize: %s\n", fn, err.what());
    }
    return 0;
}

int llama_v2_tokenize(struct llama_v2_context * ctx, const char * text, llama_v2_token * tokens, int n_max_tokens,
                      bool add_bos) {
    return tokenize_entry("llama_v2_tokenize", ctx, text, tokens, n_max_tokens,
                          [add_bos](const llama_v2_vocab & vocab, const std::string & s) {
                              return llama_v2_tokenize_internal(vocab, s, add_bos);
                          });
}

int legacy_llama_v2_tokenize(struct llama_v2_context * ctx, const char * text, llama_v2_token * tokens,
                             int n_max_tokens, bool add_bos) {
    return tokenize_entry("legacy_llama_v2_tokenize", ctx, text, tokens, n_max_tokens,
                          [add_bos](const llama_v2_vocab & vocab, const std::string & s) {
                              // the empty text still gets its BOS id here
                              return legacy_llama_v2_tokenize(vocab, s, add_bos);
                          });
}

// The vector form over an array form with room for n_max ids; a text of more
// ids is tokenized again with room for all of them.
template <typename ArrayForm>
static std::vector<llama_v2_token> tokenize_vector(const char * fn, struct llama_v2_context * ctx,
                                                   const std::string & text, size_t n_max, bool add_bos,
                                                   ArrayForm && array_form) {
    try {
        std::vector<llama_v2_token> res(n_max);
        int n = array_form(ctx, text.c_str(), res.data(), (int) res.size(), add_bos);
        if (n < 0) {
            res.resize((size_t) -n);
            n = array_form(ctx, text.c_str(), res.data(), (int) res.size(), add_bos);
        }
        res.resize(n > 0 ? (size_t) n : 0);
        return res;
    } catch (const std::exception & err) {
        fprintf(stderr, "%s: failed to tokenize: %s\n", fn, err.what());
    }
    return {};
}

std::vector<llama_v2_token> llama_v2_tokenize(struct llama_v2_context * ctx, const std::string & text, bool add_bos) {
    // a token takes at least one byte, so this many always suffice
    return tokenize_vector("llama_v2_tokenize", ctx, text, text.size() + (add_bos ? 1 : 0), add_bos,
                           [](struct llama_v2_context * c, const char * t, llama_v2_token * out, int n, bool bos) {
                               return llama_v2_tokenize(c, t, out, n, bos);
                           });
}

std::vector<llama_v2_token> legacy_llama_v2_tokenize(struct llama_v2_context * ctx, const std::string & text,
                                                     bool add_bos) {
    return tokenize_vector("legacy_llama_v2_tokenize", ctx, text, 8096, add_bos,
                           [](struct llama_v2_context * c, const char * t, llama_v2_token * out, int n, bool bos) {
                               return legacy_llama_v2_tokenize(c, t, out, n, bos);
                           });
}
