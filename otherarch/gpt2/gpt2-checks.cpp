// Checks shared by the GPT-2 loaders and evaluators of all generations.

#include "gpt2-impl.h"
#include "gpt-eval-block.h"
#include "gpt-file.h"

#include <algorithm>
#include <cstdio>

// Supports loading and evaluating GPT-2 models with a table of chat markers, a builder of layer
// tensor names and three gatekeeping checks. A load tests the hyper-parameters first and then the
// room left in the file, because the second check multiplies values the first has bounded. An
// evaluation runs the input check before it builds anything. The checks keep no state: a refusal
// made here prints one line on standard error and returns false.
const char * const gpt2_chat_markers[4] = {"<|system|>", "<|user|>", "<|assistant|>", "<|end|>"};

std::string gpt2_layer_tensor_name(int layer, const char * suffix) {
    return "model/h" + std::to_string(layer) + suffix;
}

bool gpt2_check_hparams(const char * func, const std::string & fname, int32_t n_vocab, int32_t n_ctx, int32_t n_embd,
                        int32_t n_head, int32_t n_layer, int32_t n_mem, int row_block, int head_multiple) {
    // Goes first because it refuses an n_head of 0, by which the head width below is divided.
    if (!gpt_check_hparams(func, fname, n_vocab, n_ctx, n_embd, n_head, n_layer)) {
        return false;
    }
    char reason[96] = {0};
    const double limit = 1125899906842624.0; // 2^50 elements
    // The products are formed in double because three 32-bit factors can pass 64 bits before they
    // are compared with the limit.
    const double embd = n_embd, layers = n_layer;
    if (row_block > 1 && n_embd % row_block != 0) {
        snprintf(reason, sizeof(reason), "n_embd %d is not a multiple of the weight type's block of %d", n_embd,
                 row_block);
    } else if (head_multiple > 1 && (n_embd / n_head) % head_multiple != 0) {
        snprintf(reason, sizeof(reason), "head width %d is not a multiple of %d", n_embd / n_head, head_multiple);
    } else if ((double) n_vocab * embd > limit || 4.0 * embd * embd * layers > limit ||
               (double) std::max(n_ctx, n_mem) * embd * layers > limit) {
        snprintf(reason, sizeof(reason), "the model's sizes are too large");
    } else {
        return true;
    }
    fprintf(stderr, "%s: invalid model file '%s' (bad hyper-parameters: %s)\n", func, fname.c_str(), reason);
    return false;
}

bool gpt2_check_file_room(const char * func, const std::string & fname, int32_t n_vocab, int32_t n_ctx,
                          int32_t n_embd, int32_t n_layer, gpt_record_codes codes, uint64_t bytes_left) {
    // With a fused attention width of 3E, the matrices hold 3 + 1 + 4 + 4 = 12 times E*E values
    // per layer, and the norms and biases 4E + 9E = 13E. For E 768, 12 layers, 50257 tokens and
    // 1024 positions the sum is 124,439,808 values.
    const double E = n_embd, L = n_layer;
    // wte and the four matrices of each layer; ln_f, wpe and each layer's
    // norms and biases
    const double values = (double) n_vocab * E + 12.0 * E * E * L + 2.0 * E + (double) n_ctx * E + 13.0 * E * L;
    if (values * gpt_record_min_value_bytes(codes) > (double) bytes_left) {
        fprintf(stderr, "%s: invalid model file '%s' (tensor data larger than the file)\n", func, fname.c_str());
        return false;
    }
    return true;
}

// With max_nodes 8192 the node bound admits 163 layers (8162) and refuses 164 (8212).
bool gpt2_check_eval_inputs(const char * func, bool loaded, int32_t n_layer, int max_nodes, int32_t n_vocab,
                            int32_t n_ctx, int n_past, const std::vector<int32_t> & tokens) {
    if (!loaded) {
        fprintf(stderr, "%s: no model is loaded\n", func);
        return false;
    }
    // a layer adds at most 50 nodes, the embeddings and the output at most 12
    if (12 + 50 * (int64_t) n_layer > max_nodes) {
        fprintf(stderr, "%s: the graph of %d layers does not fit the %d nodes of a graph\n", func, n_layer, max_nodes);
        return false;
    }
    if (tokens.empty()) {
        fprintf(stderr, "%s: no tokens to evaluate\n", func);
        return false;
    }
    // The last position used is n_past + N - 1: in a context of 1024, n_past 1000 takes 24 tokens
    // but not 25. The 64-bit sum cannot wrap.
    if (n_past < 0 || (int64_t) n_past + (int64_t) tokens.size() > (int64_t) n_ctx) {
        fprintf(stderr, "%s: positions %d to %lld are beyond the model's context of %d\n", func, n_past,
                (long long) n_past + (long long) tokens.size() - 1, n_ctx);
        return false;
    }
    return gpt_eval_check_tokens(func, tokens, n_vocab);
}
