// libFuzzer target for the model loader: every input must load or be refused
// through llama_load_model_from_file without a fault, first as a vocabulary
// only, then with its weights (mapped or read). A vocabulary that loads is
// used to tokenize a text and to print its pieces; a model that loads decodes
// two tokens.

#include "fuzz-input.h"
#include "llama.h"

#include <stdint.h>
#include <string.h>

#include <exception>
#include <vector>

namespace {

volatile int g_sink;

void use_vocabulary(const struct llama_model * model) {
    static const char text[] = "Once upon a time, there was a little \xc3\xa9 <s> 12";
    llama_token tokens[64];
    int32_t n = 0;
    try {
        n = llama_tokenize(model, text, (int32_t) sizeof(text) - 1, tokens, 64, true, true);
    } catch (const std::exception &) {
        // the tokenizer reports a vocabulary it cannot work with by throwing
        return;
    }
    char piece[64];
    int acc = n;
    for (int32_t i = 0; i < n; i++) {
        try {
            acc += llama_token_to_piece(model, tokens[i], piece, (int32_t) sizeof(piece));
        } catch (const std::exception &) {
        }
    }
    const int n_vocab = llama_n_vocab(model);
    for (int id = 0; id < n_vocab && id < 256; id++) {
        try {
            acc += llama_token_to_piece(model, id, piece, (int32_t) sizeof(piece));
        } catch (const std::exception &) {
        }
    }
    g_sink = acc;
}

void decode_two_tokens(struct llama_model * model) {
    struct llama_context_params cp = llama_context_default_params();
    cp.n_ctx           = 8;
    cp.n_batch         = 8;
    cp.n_threads       = 1;
    cp.n_threads_batch = 1;
    struct llama_context * ctx = llama_new_context_with_model(model, cp);
    if (ctx == nullptr) {
        return;
    }
    const int n_vocab = llama_n_vocab(model);
    llama_token tokens[2] = { 0, n_vocab > 1 ? 1 : 0 };
    if (llama_decode(ctx, llama_batch_get_one(tokens, 2, 0, 0)) == 0) {
        uint32_t bits;
        memcpy(&bits, llama_get_logits(ctx), sizeof(bits)); // the logits may be any floats, NaN included
        g_sink = (int) bits;
    }
    llama_free(ctx);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    llama_backend_init(false);
    llama_log_set([](enum llama_log_level, const char *, void *) {}, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * bytes, size_t size) {
    static fuzz_memfile input("model_input");
    input.store(bytes, size);

    for (int vocab_only = 1; vocab_only >= 0; vocab_only--) {
        struct llama_model_params mp = llama_model_default_params();
        mp.vocab_only        = vocab_only != 0;
        mp.use_mmap          = size % 2 == 0; // the input's length picks mapped or read weights
        mp.progress_callback = [](float, void *) { return true; };
        struct llama_model * model = llama_load_model_from_file(input.path.c_str(), mp);
        if (model == nullptr) {
            // without a vocabulary there are no weights to try either
            return 0;
        }
        if (vocab_only) {
            use_vocabulary(model);
        } else {
            decode_two_tokens(model);
        }
        llama_free_model(model);
    }
    return 0;
}
