// Helpers of the shared parameter record.

#include "common.h"

#include "llama-context.h"

#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_set>

int32_t get_num_physical_cores_from(const std::string & cpu_root, unsigned hw_threads) {
    // Hyper-threads of one core list the same sibling set, so the distinct
    // sets count the cores.
    std::unordered_set<std::string> siblings;
    for (uint32_t cpu = 0;; cpu++) {
        std::ifstream file(cpu_root + "cpu" + std::to_string(cpu) + "/topology/thread_siblings");
        if (!file.is_open()) {
            break;
        }
        std::string line;
        if (std::getline(file, line)) {
            siblings.insert(line);
        }
    }
    if (!siblings.empty()) {
        return (int32_t) siblings.size();
    }
    if (hw_threads == 0) {
        return 4;
    }
    return (int32_t) (hw_threads <= 4 ? hw_threads : hw_threads / 2);
}

int32_t get_num_physical_cores() {
    return get_num_physical_cores_from("/sys/devices/system/cpu/", std::thread::hardware_concurrency());
}

enum ggml_type parse_kv_cache_type(const std::string & s) {
    if (s == "f16") {
        return GGML_TYPE_F16;
    }
    if (s == "q8_0") {
        return GGML_TYPE_Q8_0;
    }
    if (s == "q4_0") {
        return GGML_TYPE_Q4_0;
    }
    if (s == "q4_1") {
        return GGML_TYPE_Q4_1;
    }
    if (s == "q5_0") {
        return GGML_TYPE_Q5_0;
    }
    if (s == "q5_1") {
        return GGML_TYPE_Q5_1;
    }
    throw std::runtime_error("Invalid cache type: " + s);
}

// ---------------------------------------------------------------------------
// Token wrappers

std::vector<llama_token> llama_tokenize(const struct llama_model * model, const std::string & text, bool add_bos,
                                        bool special) {
    // One token per byte (plus BOS) is an upper bound for every tokenizer
    // but a rare special-token case; the second call covers that.
    std::vector<llama_token> result(text.size() + (add_bos ? 1 : 0), 0);
    const int32_t n_tokens = llama_tokenize(model, text.data(), (int32_t) text.size(), result.data(),
                                            (int32_t) result.size(), add_bos, special);
    if (n_tokens < 0) {
        result.resize((size_t) -n_tokens);
        const int32_t check = llama_tokenize(model, text.data(), (int32_t) text.size(), result.data(),
                                             (int32_t) result.size(), add_bos, special);
        if (check != -n_tokens) {
            ggml_assert_fail("common/common", __LINE__, "check == -n_tokens");
        }
    } else {
        result.resize((size_t) n_tokens);
    }
    return result;
}

std::vector<llama_token> llama_tokenize(const struct llama_context * ctx, const std::string & text, bool add_bos,
                                        bool special) {
    return llama_tokenize(ctx->model, text, add_bos, special);
}

std::string llama_detokenize_spm(const struct llama_context * ctx, const std::vector<llama_token> & tokens) {
    const llama_token bos_id = llama_token_bos(ctx->model);
    const size_t first_word = !tokens.empty() && tokens[0] == bos_id ? 1 : 0;

    std::string result;
    for (size_t i = 0; i < tokens.size(); i++) {
        const std::string piece = llama_token_to_piece(ctx, tokens[i]);
        if (i == first_word && !piece.empty() && piece[0] == ' ') {
            result.append(piece, 1, std::string::npos);
        } else {
            result += piece;
        }
    }
    return result;
}

std::string llama_detokenize_bpe(const struct llama_context * ctx, const std::vector<llama_token> & tokens) {
    std::string result;
    for (llama_token token : tokens) {
        result += llama_token_to_piece(ctx, token);
    }
    return result;
}

bool llama_should_add_bos_token(const struct llama_model * model) {
    const int32_t add_bos = llama_add_bos_token(model);
    if (add_bos != -1) {
        return add_bos != 0;
    }
    return llama_vocab_type(model) == LLAMA_VOCAB_TYPE_SPM;
}
