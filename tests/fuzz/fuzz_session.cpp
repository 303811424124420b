// libFuzzer target for session files: every input must be restored or
// refused by llama_load_session_file without a fault. The context belongs to
// a small real model loaded once at start-up (QV_FUZZ_MODEL); with
// QV_FUZZ_SESSION_SEED set, a session of that context after a short decode is
// written there first, as the seed to start from.

#include "fuzz-input.h"
#include "llama.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

namespace {

struct llama_model *   g_model = nullptr;
struct llama_context * g_ctx   = nullptr;

struct llama_context * new_context() {
    struct llama_context_params cp = llama_context_default_params();
    cp.n_ctx           = 16;
    cp.n_batch         = 16;
    cp.n_threads       = 1;
    cp.n_threads_batch = 1;
    return llama_new_context_with_model(g_model, cp);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    llama_backend_init(false);
    llama_log_set([](enum llama_log_level, const char *, void *) {}, nullptr);

    const char * path = getenv("QV_FUZZ_MODEL");
    if (path == nullptr || path[0] == '\0') {
        fprintf(stderr, "fuzz_session: set QV_FUZZ_MODEL to a small GGUF model\n");
        exit(1);
    }
    struct llama_model_params mp = llama_model_default_params();
    g_model = llama_load_model_from_file(path, mp);
    g_ctx   = g_model ? new_context() : nullptr;
    if (g_ctx == nullptr) {
        fprintf(stderr, "fuzz_session: cannot load %s or make a context on it\n", path);
        exit(1);
    }

    const char * seed = getenv("QV_FUZZ_SESSION_SEED");
    if (seed != nullptr && seed[0] != '\0') {
        llama_token tokens[4] = { 1, 2, 3, 4 };
        if (llama_decode(g_ctx, llama_batch_get_one(tokens, 4, 0, 0)) != 0 ||
            !llama_save_session_file(g_ctx, seed, tokens, 4)) {
            fprintf(stderr, "fuzz_session: cannot write the seed session %s\n", seed);
            exit(1);
        }
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * bytes, size_t size) {
    static fuzz_memfile input("session_input");
    input.store(bytes, size);

    llama_token tokens[32];
    size_t n_tokens = 0;
    if (llama_load_session_file(g_ctx, input.path.c_str(), tokens, 32, &n_tokens)) {
        // a restored state must be usable: one more token after it
        llama_token next = 5;
        llama_decode(g_ctx, llama_batch_get_one(&next, 1, (llama_pos) n_tokens, 0));
        llama_kv_cache_clear(g_ctx);
    }
    return 0;
}
