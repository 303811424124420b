// Helpers of the shared parameter record.

#include "common.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_set>

// Turns a parameter record into a loaded model with a context, and wraps the runtime's token and
// batch calls. llama_init_from_gpt_params drives the set-up: it converts the record to model
// options, loads the model, converts the record again to context options, then applies the
// adapters and runs a trial decode. The token wrappers own the buffers that the runtime fills, and
// the context overload forwards to the model one. A batch that is reused goes through
// llama_batch_clear before llama_batch_add fills it again. Nothing is remembered between calls,
// but the set-up may write to the record it is given.
int32_t get_num_physical_cores_from(const std::string & cpu_root, unsigned hw_threads) {
    // Hyper-threads of one core list the same sibling set, so the distinct
    // sets count the cores.
    std::unordered_set<std::string> siblings;
    // CPUs are probed from 0 upwards, and the first number whose file cannot be opened ends the
    // scan. Four CPUs listing "3", "3", "c", "c" leave two strings in the set, hence two cores.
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
    // An empty set means that not one line could be read, as on a system without these files; only
    // then does the thread count decide.
    if (!siblings.empty()) {
        return (int32_t) siblings.size();
    }
    if (hw_threads == 0) {
        return 4;
    }
    // The halving assumes two threads per core and rounds down: 4 stays 4, 5 gives 2 and 16 gives
    // 8.
    return (int32_t) (hw_threads <= 4 ? hw_threads : hw_threads / 2);
}

int32_t get_num_physical_cores() {
    // The standard lets hardware_concurrency() return 0, which the fallback handles. gpt_params
    // uses this function as the default of n_threads, so a record built with that default scans
    // the files again.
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
    // A negative result is the needed count with its sign flipped. "hi" with BOS gets a buffer of
    // 3: a return of 2 trims it to 2, while -5 would grow it to 5 and tokenize again.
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
    return llama_tokenize(llama_get_model(ctx), text, add_bos, special);
}

std::string llama_detokenize_spm(const struct llama_context * ctx, const std::vector<llama_token> & tokens) {
    const llama_token bos_id = llama_token_bos(llama_get_model(ctx));
    // Index of the only piece that may lose its blank. With BOS, " Hello", " world" it is 1, so "
    // Hello" is joined as "Hello" and " world" keeps its blank. The size test comes first because
    // tokens[0] does not exist in an empty list.
    const size_t first_word = !tokens.empty() && tokens[0] == bos_id ? 1 : 0;

    std::string result;
    for (size_t i = 0; i < tokens.size(); i++) {
        const std::string piece = llama_token_to_piece(ctx, tokens[i]);
        if (i == first_word && !piece.empty() && piece[0] == ' ') {
            // Copying from offset 1 drops exactly one blank; further blanks belong to the text and
            // stay.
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
    // Any value but -1 is the model's explicit answer and wins over the vocabulary type, so an SPM
    // model that says 0 gets no BOS.
    if (add_bos != -1) {
        return add_bos != 0;
    }
    return llama_vocab_type(model) == LLAMA_VOCAB_TYPE_SPM;
}

// ---------------------------------------------------------------------------
// The record turned into the runtime's options, model and context set-up from
// it, and the batch helpers.
struct llama_model_params llama_model_params_from_gpt_params(const gpt_params & params) {
    struct llama_model_params mparams = llama_model_default_params();

    // -1 leaves the value from llama_model_default_params in place; 0 is a real setting and is
    // passed on.
    if (params.n_gpu_layers != -1) {
        mparams.n_gpu_layers = params.n_gpu_layers;
    }
    mparams.main_gpu     = params.main_gpu;
    mparams.tensor_split = params.tensor_split;
    mparams.use_mmap     = params.use_mmap;
    mparams.use_mlock    = params.mlock;

    // The runtime receives a bare pointer without a length, so the empty key is what ends its
    // walk. The empty list is handled apart because back() needs at least one entry.
    if (params.kv_overrides.empty()) {
        mparams.kv_overrides = NULL;
    } else {
        GGML_ASSERT(params.kv_overrides.back().key[0] == 0 && "KV overrides not terminated with empty key");
        mparams.kv_overrides = params.kv_overrides.data();
    }
    return mparams;
}

struct llama_context_params llama_context_params_from_gpt_params(const gpt_params & params) {
    struct llama_context_params cparams = llama_context_default_params();

    cparams.seed              = params.seed;
    cparams.n_ctx             = params.ctx_size;
    cparams.n_batch           = params.batch_size;
    cparams.n_threads         = params.n_threads;
    cparams.n_threads_batch   = params.n_threads_batch == -1 ? params.n_threads : params.n_threads_batch;
    cparams.rope_scaling_type = params.rope_scaling;
    cparams.rope_freq_base    = params.rope_freq_base;
    cparams.rope_freq_scale   = params.rope_freq_scale;
    cparams.yarn_ext_factor   = params.yarn_ext_factor;
    cparams.yarn_attn_factor  = params.yarn_attn_factor;
    cparams.yarn_beta_fast    = params.yarn_beta_fast;
    cparams.yarn_beta_slow    = params.yarn_beta_slow;
    cparams.yarn_orig_ctx     = params.yarn_orig_ctx;
    cparams.mul_mat_q         = params.mul_mat_q;
    cparams.logits_all        = params.all_logits;
    cparams.embedding         = params.embedding;
    // The record stores an opt-out and the runtime an opt-in, hence the negation.
    cparams.offload_kqv       = !params.no_kv_offload;

    cparams.type_k = parse_kv_cache_type(params.cache_type_k);
    cparams.type_v = parse_kv_cache_type(params.cache_type_v);
    return cparams;
}

std::tuple<struct llama_model *, struct llama_context *> llama_init_from_gpt_params(gpt_params & params) {
    struct llama_model * model = llama_load_model_from_file(params.model.c_str(), llama_model_params_from_gpt_params(params));
    if (model == NULL) {
        fprintf(stderr, "%s: error: failed to load model '%s'\n", __func__, params.model.c_str());
        return std::make_tuple(nullptr, nullptr);
    }

    struct llama_context * lctx = llama_new_context_with_model(model, llama_context_params_from_gpt_params(params));
    if (lctx == NULL) {
        fprintf(stderr, "%s: error: failed to create context with model '%s'\n", __func__, params.model.c_str());
        // The caller gets only null pointers on failure, so the model has to be freed here.
        llama_free_model(model);
        return std::make_tuple(nullptr, nullptr);
    }

    for (size_t i = 0; i < params.lora.size(); ++i) {
        const std::string & lora_path  = std::get<0>(params.lora[i]);
        const float         lora_scale = std::get<1>(params.lora[i]);
        // Only the first adapter is given the base model; later ones, and all of them when
        // lora_base is empty, get NULL.
        const char * base = (i == 0 && !params.lora_base.empty()) ? params.lora_base.c_str() : NULL;
        if (llama_model_apply_lora_from_file(model, lora_path.c_str(), lora_scale, base, params.n_threads) != 0) {
            fprintf(stderr, "%s: error: failed to apply lora adapter\n", __func__);
            // The context refers to the model, so it is freed first.
            llama_free(lctx);
            llama_free_model(model);
            return std::make_tuple(nullptr, nullptr);
        }
    }

    if (params.ignore_eos) {
        // The end token's id is known only once the model is loaded, so the bias is set here, in
        // the caller's record, replacing an earlier bias for that token. Minus infinity leaves the
        // token no probability once the bias is added to its logit.
        params.sampling.logit_bias[llama_token_eos(model)] = -INFINITY;
    }

    // warm-up: one small decode touches the weights once; its result is not needed
    {
        std::vector<llama_token> tmp = { llama_token_bos(model), llama_token_eos(model) };
        // The decode must not exceed the batch size: 512 keeps both tokens, 1 keeps one. Negative
        // sizes are raised to 0 first, since the cast to size_t would turn -1 into a huge number
        // and let both tokens through.
        const int32_t n = (int32_t) std::min(tmp.size(), (size_t) std::max(params.batch_size, 0));
        llama_decode(lctx, llama_batch_get_one(tmp.data(), n, 0, 0));
        // The trial tokens occupy the cache from position 0 of sequence 0, where a real prompt
        // would start, so they are removed. Resetting the timings keeps the trial out of later
        // figures.
        llama_kv_cache_clear(lctx);
        llama_reset_timings(lctx);
    }

    return std::make_tuple(model, lctx);
}

void llama_batch_clear(struct llama_batch & batch) {
    // Only the count changes; the arrays stay allocated and their old rows are overwritten by
    // later adds.
    batch.n_tokens = 0;
}

void llama_batch_add(struct llama_batch & batch, llama_token id, llama_pos pos,
                     const std::vector<llama_seq_id> & seq_ids, bool logits) {
    // n_tokens doubles as the index of the next free row: after a clear, the first add fills row 0
    // and leaves the count at 1.
    batch.token   [batch.n_tokens] = id;
    batch.pos     [batch.n_tokens] = pos;
    batch.n_seq_id[batch.n_tokens] = (int32_t) seq_ids.size();
    // One row can belong to several sequences: ids {0, 1} store the token once with a count of 2,
    // so a shared prompt need not be repeated.
    for (size_t i = 0; i < seq_ids.size(); ++i) {
        batch.seq_id[batch.n_tokens][i] = seq_ids[i];
    }
    // True requests output for this row from the decode.
    batch.logits  [batch.n_tokens] = logits;

    // The count moves last because every write above uses the old value as its index.
    batch.n_tokens++;
}
