#pragma once

// LLaMA v2 runtime: loads the older GGML-family LLaMA files ("ggml", "ggmf",
// "ggjt" versions 1 to 3, one file or split over part files) onto the
// second-generation tensor library. Plain records and C functions under the
// llama_v2_ prefix; every exported entry point catches its own failures,
// prints them to standard error and answers NULL (or its failure value).

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define LLAMA_V2_API extern "C" __attribute__((visibility("default")))
#else
#define LLAMA_V2_API __attribute__((visibility("default")))
#endif

struct llama_v2_context;

typedef int llama_v2_token;

// Load progress from 0 to 1 and the caller's data.
typedef void (*llama_v2_progress_callback)(float progress, void * ctx);

struct llama_v2_context_params {
    int32_t n_ctx;        // context length in tokens
    int32_t n_gpu_layers; // layers whose weight matrices go to the GPU
    int32_t seed;         // generator seed; negative: wall-clock seconds

    bool f16_kv;     // key/value cache in F16, else F32
    bool logits_all; // keep the logits of every evaluated token
    bool vocab_only; // hyper-parameters and vocabulary only
    bool use_mmap;   // map the model file instead of reading it
    bool use_mlock;  // lock the model's memory
    bool embedding;  // keep the final hidden state of the last token

    // NULL: dots on standard error, one per percent.
    llama_v2_progress_callback progress_callback;
    void *                     progress_callback_user_data;
};

// n_ctx 512, n_gpu_layers 0, seed -1, f16_kv and use_mmap on, the rest off.
LLAMA_V2_API struct llama_v2_context_params llama_v2_context_default_params(void);

LLAMA_V2_API bool llama_v2_mmap_supported(void);
LLAMA_V2_API bool llama_v2_mlock_supported(void);

// A new context that owns its model, or NULL after the failure's messages on
// standard error; nothing is left allocated then. The file layout switch of
// the second-generation library (SetQuantsUnshuffled) must be set first. The
// context is used by one thread at a time.
LLAMA_V2_API struct llama_v2_context * llama_v2_init_from_file(const char * path_model,
                                                              struct llama_v2_context_params params);

// Releases everything the context holds; NULL is ignored.
LLAMA_V2_API void llama_v2_free(struct llama_v2_context * ctx);

// Re-seeds the context's generator; a negative seed takes the wall-clock seconds.
LLAMA_V2_API void llama_v2_set_rng_seed(struct llama_v2_context * ctx, int seed);

// Token positions filled by the last evaluation.
LLAMA_V2_API int llama_v2_get_kv_cache_token_count(const struct llama_v2_context * ctx);

// Byte bound of the context's state blob.
LLAMA_V2_API size_t llama_v2_get_state_size(const struct llama_v2_context * ctx);

LLAMA_V2_API int llama_v2_n_vocab(const struct llama_v2_context * ctx);
LLAMA_V2_API int llama_v2_n_ctx(const struct llama_v2_context * ctx);
LLAMA_V2_API int llama_v2_n_embd(const struct llama_v2_context * ctx);

// n_vocab floats of the last evaluated token (n_tokens rows of them with
// logits_all); owned by the context, valid until the next evaluation.
LLAMA_V2_API float * llama_v2_get_logits(struct llama_v2_context * ctx);
// n_embd floats when the context was made with embedding, else none.
LLAMA_V2_API float * llama_v2_get_embeddings(struct llama_v2_context * ctx);

// The vocabulary text of the token, owned by the context; NULL outside 0 .. n_vocab - 1.
LLAMA_V2_API const char * llama_v2_token_to_str(const struct llama_v2_context * ctx, llama_v2_token token);

// Evaluates n_tokens tokens at positions n_past .. n_past + n_tokens - 1 on
// n_threads threads; afterwards llama_v2_get_logits holds their logits and
// llama_v2_get_kv_cache_token_count is n_past + n_tokens. 0 on success; 1
// after "llama_v2_eval: failed to eval" on standard error, with the cache and
// the logits untouched, when the batch is empty, does not fit the context,
// names a token outside the vocabulary, asks for no thread or has no room in
// the evaluation pools. The first success adds the time since the load began
// to the load time. A vocabulary-only context is a fatal assertion.
LLAMA_V2_API int llama_v2_eval(struct llama_v2_context * ctx, const llama_v2_token * tokens, int n_tokens, int n_past,
                               int n_threads);

// The score-merge tokens of the NUL-terminated text ("ggmf" and "ggjt"
// files), the BOS id first when add_bos is set; an empty text gives none. The
// count, or minus the count after "llama_v2_tokenize: too many tokens" on
// standard error, with tokens untouched, when n_max_tokens is smaller.
LLAMA_V2_API int llama_v2_tokenize(struct llama_v2_context * ctx, const char * text, llama_v2_token * tokens,
                                   int n_max_tokens, bool add_bos);

// The same with the legacy score-free tokenizer ("ggml" files); the empty
// text with add_bos gives the BOS id alone. A part of the text no piece
// covers prints "failed to tokenize string!" on standard output and keeps
// the tokens found after it.
LLAMA_V2_API int legacy_llama_v2_tokenize(struct llama_v2_context * ctx, const char * text, llama_v2_token * tokens,
                                          int n_max_tokens, bool add_bos);

LLAMA_V2_API llama_v2_token llama_v2_token_bos(void);
LLAMA_V2_API llama_v2_token llama_v2_token_eos(void);
LLAMA_V2_API llama_v2_token llama_v2_token_nl(void);

#ifdef __cplusplus
#include <string>
#include <utility>
#include <vector>

struct ggml_v2_tensor;

// The vector forms of the two tokenizers: every token of the text (an empty
// vector when the tokenizer fails for want of memory).
std::vector<llama_v2_token> llama_v2_tokenize(struct llama_v2_context * ctx, const std::string & text, bool add_bos);
std::vector<llama_v2_token> legacy_llama_v2_tokenize(struct llama_v2_context * ctx, const std::string & text,
                                                     bool add_bos);

// Every weight of the context's model by name, in file order; owned by the context.
const std::vector<std::pair<std::string, struct ggml_v2_tensor *>> &
llama_v2_internal_get_tensor_map(struct llama_v2_context * ctx);
#endif
