// libFuzzer target for the older runtimes' loaders. The first input byte picks
// a loader (older_loader below, the byte modulo their count; the quotient's
// lowest bit picks the block layout of the second-generation library); the
// rest of the input is the model file. Every file must load or be refused
// without a fault. A model that loads and is tiny (older_tiny) evaluates two
// tokens; larger ones are only freed, so that every input stays fast. The
// LLaMA file loader runs vocabulary-only and tokenizes a text.

#include "fuzz-input.h"

#include "ggml.h"
#include "ggml_v1.h"
#include "ggml_v2.h"
#include "gpt2.h"
#include "gpt2_v1.h"
#include "gpt2_v2.h"
#include "gptj.h"
#include "llama_v2.h"
#include "mpt.h"
#include "neox.h"
#include "rwkv_v2.h"
#include "rwkv_v3.h"

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

// The order of these values is part of the input format, because the first input byte is reduced
// modulo OLDER_COUNT (15) to one of them. Moving or inserting an entry sends saved inputs to
// another loader. Byte 17, for example, gives 17 % 15 = 2, OLDER_GPTJ_V1_TRANS, and 17 / 15 = 1
// sets the layout bit.
enum older_loader {
    OLDER_GPTJ,           // gptj_model_load
    OLDER_GPTJ_V2,        // gptj_v2_model_load
    OLDER_GPTJ_V1_TRANS,  // legacy_gptj_model_load, FileFormat 100
    OLDER_GPTJ_V1,        // legacy_gptj_model_load, FileFormat 101
    OLDER_GPT2,           // gpt2_model_load
    OLDER_GPT2_V2,        // gpt2_v2_model_load
    OLDER_GPT2_V1,        // legacy_gpt2_model_load
    OLDER_NEOX,           // gpt_neox_model_load, FileFormat 405
    OLDER_NEOX_V2,        // gpt_neox_v2_model_load, FileFormat 401 (no par_res word)
    OLDER_NEOX_V2_PARRES, // gpt_neox_v2_model_load, FileFormat 403
    OLDER_NEOX_V2_OLD,    // gpt_neox_v2_model_load, FileFormat 400 (old type codes)
    OLDER_MPT,            // mpt_model_load
    OLDER_RWKV_V2,        // rwkv_v2_init_from_file
    OLDER_RWKV_V3,        // rwkv_init_from_file
    OLDER_LLAMA_V2,       // llama_v2_init_from_file, vocabulary only
    // Must stay last, since it serves as the modulus.
    OLDER_COUNT,
};

// Volatile, so the store has to happen and the compiler cannot drop the work that produced the
// value.
volatile int g_sink;

// Sizes an evaluation of two tokens handles in well under a second.
bool older_tiny(int64_t n_vocab, int64_t n_embd, int64_t n_layer, int64_t n_ctx) {
    // The lower bounds turn away zero and negative sizes as well. n_ctx must be at least 2 because
    // two tokens are evaluated. The parameters are 64 bits wide so that any 32-bit count, signed
    // or unsigned, arrives unchanged.
    return n_vocab >= 1 && n_vocab <= 4096 && n_embd >= 1 && n_embd <= 512 && n_layer >= 1 && n_layer <= 8 &&
           n_ctx >= 2 && n_ctx <= 4096;
}

// Gives ids 0 and 1, or 0 twice when the vocabulary has a single token. Callers pass older_tiny
// first, which ensures that id 0 exists.
std::vector<int32_t> two_tokens(int32_t n_vocab) {
    return { 0, n_vocab > 1 ? 1 : 0 };
}

// Logits stay empty when the load was refused or the model was too large, and then nothing is
// stored. The first float is copied as bits because converting a NaN to int is undefined.
void keep(const std::vector<float> & logits) {
    if (!logits.empty()) {
        uint32_t bits;
        memcpy(&bits, logits.data(), sizeof(bits)); // the logits may be any floats, NaN included
        g_sink = (int) bits;
    }
}

// Each branch loads, checks the sizes the load left in hparams, evaluates only if they are tiny,
// then frees. The last branch serves both FileFormat 100 and 101.
void run_gptj(const std::string & path, int which) {
    std::vector<float> logits;
    size_t mem = 0;
    gpt_vocab vocab;
    if (which == OLDER_GPTJ) {
        gptj_model model;
        // Set before the load; the size check below reads the field again, whatever value the load
        // left in it.
        model.hparams.n_ctx = 8;
        if (gptj_model_load(path, model, vocab, 0) == MODEL_LOAD_OK) {
            const gptj_hparams & hp = model.hparams;
            if (older_tiny(hp.n_vocab, hp.n_embd, hp.n_layer, hp.n_ctx)) {
                gptj_eval(model, 1, 0, two_tokens(hp.n_vocab), logits, mem, false);
            }
        }
        // Outside the success test, so a context that a refused load left in the model is released
        // too.
        if (model.ctx) ggml_free(model.ctx);
    } else if (which == OLDER_GPTJ_V2) {
        gptj_v2_model model;
        if (gptj_v2_model_load(path, model, vocab, 0) == MODEL_LOAD_OK) {
            const gptj_hparams & hp = model.hparams;
            if (older_tiny(hp.n_vocab, hp.n_embd, hp.n_layer, hp.n_ctx)) {
                gptj_v2_eval(model, 1, 0, two_tokens(hp.n_vocab), logits, mem);
            }
        }
        // A context has to go back to the library generation that made it, here ggml_v2 and not
        // ggml.
        if (model.ctx) ggml_v2_free(model.ctx);
    } else {
        // The same format goes to the load and to the evaluation, so both treat the model alike.
        const FileFormat format = which == OLDER_GPTJ_V1_TRANS ? FF_GPTJ_1 : FF_GPTJ_2;
        gptj_v1_model model;
        if (legacy_gptj_model_load(path, model, vocab, format) == MODEL_LOAD_OK) {
            const gptj_hparams & hp = model.hparams;
            if (older_tiny(hp.n_vocab, hp.n_embd, hp.n_layer, hp.n_ctx)) {
                legacy_gptj_eval(model, 1, 0, two_tokens(hp.n_vocab), logits, mem, format);
            }
        }
        if (model.ctx) ggml_v1_free(model.ctx);
    }
    // The vector owns its floats, so they can still be read after the model's context is freed.
    keep(logits);
}

void run_gpt2(const std::string & path, int which) {
    std::vector<float> logits;
    size_t mem = 0;
    gpt_vocab vocab;
    if (which == OLDER_GPT2) {
        gpt2_model model;
        model.hparams.n_ctx = 8;
        if (gpt2_model_load(path, model, vocab, FF_GPT2_4, 0) == MODEL_LOAD_OK) {
            const gpt2_hparams & hp = model.hparams;
            if (older_tiny(hp.n_vocab, hp.n_embd, hp.n_layer, hp.n_ctx)) {
                gpt2_eval(model, 1, 0, two_tokens(hp.n_vocab), logits, mem, false);
            }
        }
        if (model.ctx) ggml_free(model.ctx);
    } else if (which == OLDER_GPT2_V2) {
        gpt2_v2_model model;
        if (gpt2_v2_model_load(path, model, vocab, FF_GPT2_2, 0) == MODEL_LOAD_OK) {
            const gpt2_v2_hparams & hp = model.hparams;
            if (older_tiny(hp.n_vocab, hp.n_embd, hp.n_layer, hp.n_ctx)) {
                gpt2_v2_eval(model, 1, 0, two_tokens(hp.n_vocab), logits, mem, FF_GPT2_2);
            }
        }
        if (model.ctx) ggml_v2_free(model.ctx);
    } else {
        gpt2_v1_model model;
        model.hparams.n_ctx = 8;
        if (legacy_gpt2_model_load(path, model, vocab, FF_GPT2_1) == MODEL_LOAD_OK) {
            const gpt2_v1_hparams & hp = model.hparams;
            if (older_tiny(hp.n_vocab, hp.n_embd, hp.n_layer, hp.n_ctx)) {
                legacy_gpt2_eval(model, 1, 0, two_tokens(hp.n_vocab), logits, mem, FF_GPT2_1);
            }
        }
        if (model.ctx) ggml_v1_free(model.ctx);
    }
    keep(logits);
}

void run_neox(const std::string & path, int which) {
    std::vector<float> logits;
    size_t mem = 0;
    gpt_vocab vocab;
    if (which == OLDER_NEOX) {
        gpt_neox_model model;
        model.hparams.n_ctx = 8;
        if (gpt_neox_model_load(path, model, vocab, FF_NEOX_6, 0) == MODEL_LOAD_OK) {
            const gpt_neox_hparams & hp = model.hparams;
            if (older_tiny(hp.n_vocab, hp.n_embd, hp.n_layer, hp.n_ctx)) {
                gpt_neox_eval(model, 1, 0, two_tokens(hp.n_vocab), logits, mem, false);
            }
        }
        if (model.ctx) ggml_free(model.ctx);
    } else {
        // Any selector other than the two named here becomes FF_NEOX_1, so a further NeoX v2 entry
        // needs its own arm.
        const FileFormat format = which == OLDER_NEOX_V2 ? FF_NEOX_2 : which == OLDER_NEOX_V2_PARRES ? FF_NEOX_4 : FF_NEOX_1;
        gpt_neox_v2_model model;
        if (gpt_neox_v2_model_load(path, model, vocab, format) == MODEL_LOAD_OK) {
            const gpt_neox_hparams & hp = model.hparams;
            if (older_tiny(hp.n_vocab, hp.n_embd, hp.n_layer, hp.n_ctx)) {
                gpt_neox_v2_eval(model, 1, 0, two_tokens(hp.n_vocab), logits, mem);
            }
        }
        if (model.ctx) ggml_v2_free(model.ctx);
    }
    keep(logits);
}

void run_mpt(const std::string & path) {
    std::vector<float> logits;
    size_t mem = 0;
    gpt_vocab vocab;
    mpt_model model;
    model.hparams.n_ctx = 8;
    // This loader's result is tested as a plain truth value, not compared with MODEL_LOAD_OK as
    // for the other families.
    if (mpt_model_load(path, model, vocab, 0)) {
        const mpt_hparams & hp = model.hparams;
        if (older_tiny(hp.n_vocab, hp.d_model, hp.n_layers, hp.n_ctx)) {
            mpt_eval(model, 1, 0, two_tokens(hp.n_vocab), logits, false, mem, false);
        }
    }
    if (model.ctx) ggml_free(model.ctx);
    keep(logits);
}

void run_rwkv_v2(const std::string & path) {
    struct rwkv_v2_context * ctx = rwkv_v2_init_from_file(path.c_str(), 1);
    if (ctx == nullptr) {
        return;
    }
    const size_t n_state  = rwkv_v2_get_state_buffer_element_count(ctx);
    const size_t n_logits = rwkv_v2_get_logits_buffer_element_count(ctx);
    // The buffer lengths stand in for older_tiny here. 5 * 8 * 512 = 20480 floats is five vectors
    // for each of 8 layers at width 512, the same layer and width limits; the logits count is held
    // to the vocabulary limit of 4096.
    if (n_state <= 5 * 8 * 512 && n_logits >= 1 && n_logits <= 4096) {
        std::vector<float> state(n_state), logits(n_logits);
        if (rwkv_v2_eval(ctx, 0, nullptr, state.data(), logits.data())) {
            // Continues from the state the first call wrote, using one buffer as both input and
            // output, so it runs only if that call succeeded.
            rwkv_v2_eval(ctx, n_logits > 1 ? 1 : 0, state.data(), state.data(), logits.data());
        }
        keep(logits);
    }
    rwkv_v2_free(ctx);
}

void run_rwkv_v3(const std::string & path) {
    struct rwkv_context * ctx = rwkv_init_from_file(path.c_str(), 1);
    if (ctx == nullptr) {
        // The error word is global to the process, so both ways out reset it and one input's error
        // does not carry into the next.
        global_last_error = RWKV_ERROR_NONE;
        return;
    }
    // No context length is asked of this runtime; the constant 2 just meets older_tiny's minimum,
    // leaving the other three sizes to decide.
    if (older_tiny(rwkv_get_n_vocab(ctx), rwkv_get_n_embed(ctx), rwkv_get_n_layer(ctx), 2)) {
        std::vector<float> state(rwkv_get_state_len(ctx)), logits(rwkv_get_logits_len(ctx));
        const uint32_t tokens[2] = { 0, rwkv_get_n_vocab(ctx) > 1 ? 1u : 0u };
        if (rwkv_eval(ctx, 1, tokens[0], nullptr, state.data(), logits.data())) {
            // Starts from the state after token 0 and feeds both tokens, so token 0 is evaluated
            // twice and both the single and the sequence entry points are exercised.
            rwkv_eval_sequence(ctx, 1, tokens, 2, state.data(), state.data(), logits.data());
        }
        keep(logits);
    }
    rwkv_free(ctx);
    global_last_error = RWKV_ERROR_NONE;
}

void run_llama_v2(const std::string & path, bool use_mmap) {
    struct llama_v2_context_params params = llama_v2_context_default_params();
    params.n_ctx             = 8;
    params.seed              = 1;
    params.vocab_only        = true;
    params.use_mmap          = use_mmap;
    params.progress_callback = [](float, void *) {};
    struct llama_v2_context * ctx = llama_v2_init_from_file(path.c_str(), params);
    if (ctx == nullptr) {
        return;
    }
    static const char text[] = "Once upon a time, there was a little \xc3\xa9 12";
    llama_v2_token tokens[64];
    // The text is 42 bytes, so even one token per byte plus a leading one, 43, would fit in 64. A
    // negative result simply skips the loop below.
    const int n = llama_v2_tokenize(ctx, text, tokens, 64, true);
    int acc = n;
    for (int i = 0; i < n; i++) {
        const char * piece = llama_v2_token_to_str(ctx, tokens[i]);
        // A null piece counts as length zero, since strlen must not be given null.
        acc += piece ? (int) strlen(piece) : 0;
    }
    const int n_vocab = llama_v2_n_vocab(ctx);
    // Reaches pieces the text never produces; the cap of 256 keeps a huge vocabulary from slowing
    // an input.
    for (int id = 0; id < n_vocab && id < 256; id++) {
        const char * piece = llama_v2_token_to_str(ctx, id);
        acc += piece ? (int) strlen(piece) : 0;
    }
    g_sink = acc;
    llama_v2_free(ctx);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // Runs once before the first input, when no context exists yet, hence the null argument.
    rwkv_set_print_errors(nullptr, false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * bytes, size_t size) {
    // An empty input has no selector byte to read.
    if (size < 1) {
        return 0;
    }
    // Static, so one descriptor serves the whole run; store truncates it first, so no bytes of a
    // longer earlier input remain.
    static fuzz_memfile input("older_input");
    input.store(bytes + 1, size - 1);
    const int which = bytes[0] % OLDER_COUNT;
    // Takes no context, so the setting outlasts the input; it is therefore set anew each time,
    // before any loader runs.
    SetQuantsUnshuffled((bytes[0] / OLDER_COUNT) & 1);

    switch (which) {
        case OLDER_GPTJ:
        case OLDER_GPTJ_V2:
        case OLDER_GPTJ_V1_TRANS:
        case OLDER_GPTJ_V1:
            run_gptj(input.path, which);
            break;
        case OLDER_GPT2:
        case OLDER_GPT2_V2:
        case OLDER_GPT2_V1:
            run_gpt2(input.path, which);
            break;
        case OLDER_NEOX:
        case OLDER_NEOX_V2:
        case OLDER_NEOX_V2_PARRES:
        case OLDER_NEOX_V2_OLD:
            run_neox(input.path, which);
            break;
        case OLDER_MPT:
            run_mpt(input.path);
            break;
        case OLDER_RWKV_V2:
            run_rwkv_v2(input.path);
            break;
        case OLDER_RWKV_V3:
            run_rwkv_v3(input.path);
            break;
        // Only OLDER_LLAMA_V2 arrives here now, but an enum entry added without a case would too.
        // The size includes the selector byte: 101 input bytes carry a 100-byte file and turn mmap
        // off.
        default:
            run_llama_v2(input.path, size % 2 == 0);
            break;
    }
    return 0;
}
