// Stand-ins for the parts of the older runtimes that are not built into the
// library yet; the calls that need a loaded model answer failure (LLaMA v2:
// its loader and accessors are real, its evaluation, tokenizers and LoRA
// adapters are not built yet).

#include "older-runtimes.h"

#include <cstdio>

static void report_missing_runtime(const char * entry, const char * runtime) {
    fprintf(stderr, "%s: the %s runtime is not built into this library\n", entry, runtime);
}

// ---------------------------------------------------------------------------
// LLaMA v2

int llama_v2_apply_lora_from_file(llama_v2_context *, const char *, const char *, int) {
    report_missing_runtime("llama_v2_apply_lora_from_file", "LLaMA v2 (ggml, ggmf, ggjt v1 and v2)");
    return 1;
}

int llama_v2_eval(llama_v2_context *, const int32_t *, int, int, int) {
    fprintf(stderr, "%s: failed to eval\n", "llama_v2_eval");
    return 1;
}

std::vector<int32_t> llama_v2_tokenize(llama_v2_context *, const std::string &, bool) {
    return {};
}

std::vector<int32_t> legacy_llama_v2_tokenize(llama_v2_context *, const std::string &, bool) {
    return {};
}
