#pragma once

// LLaMA v2 runtime: loads the older GGML-family LLaMA files ("ggml", "ggmf",
// "ggjt" versions 1 to 3, one file or split over part files) onto the
// second-generation tensor library. Plain records and C functions under the
// llama_v2_ prefix; every exported entry point catches its own failures,
// prints them to standard error and answers NULL (or its failure value).

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

// LLAMA_V2_API marks the exported C functions; LLAMA_V2_CPP_API the C++
// forms exported beside them (the block for C++ callers below).
#ifdef __cplusplus
#define LLAMA_V2_API     extern "C" __attribute__((visibility("default")))
#define LLAMA_V2_CPP_API __attribute__((visibility("default")))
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
LLAMA_V2_CPP_API std::vector<llama_v2_token> llama_v2_tokenize(struct llama_v2_context * ctx, const std::string & text,
                                                               bool add_bos);
LLAMA_V2_CPP_API std::vector<llama_v2_token> legacy_llama_v2_tokenize(struct llama_v2_context * ctx,
                                                                      const std::string & text, bool add_bos);

// Every weight of the context's model by name, in file order; owned by the context.
LLAMA_V2_CPP_API const std::vector<std::pair<std::string, struct ggml_v2_tensor *>> &
llama_v2_internal_get_tensor_map(struct llama_v2_context * ctx);
#endif

// ---------------------------------------------------------------------------
// Sampling, state and session files, LoRA adapters, the quantizer, timings
// (declared after the C++ block above so that they stay together)

typedef struct llama_v2_token_data {
    llama_v2_token id; // token id
    float logit;       // log-odds of the token
    float p;           // probability of the token
} llama_v2_token_data;

// The caller's candidates: data[0 .. size) in use; sorted when they are in
// descending order of logit. Filters shrink size and reorder data in place.
typedef struct llama_v2_token_data_array {
    llama_v2_token_data * data;
    size_t size;
    bool sorted;
} llama_v2_token_data_array;

// Filters: ctx may be NULL (then no time is counted). Each adds its own
// microseconds to the context's sampling time.
LLAMA_V2_API void llama_v2_sample_softmax(struct llama_v2_context * ctx, llama_v2_token_data_array * candidates);
LLAMA_V2_API void llama_v2_sample_top_k(struct llama_v2_context * ctx, llama_v2_token_data_array * candidates, int k,
                                        size_t min_keep);
LLAMA_V2_API void llama_v2_sample_top_p(struct llama_v2_context * ctx, llama_v2_token_data_array * candidates, float p,
                                        size_t min_keep);
LLAMA_V2_API void llama_v2_sample_tail_free(struct llama_v2_context * ctx, llama_v2_token_data_array * candidates,
                                            float z, size_t min_keep);
LLAMA_V2_API void llama_v2_sample_typical(struct llama_v2_context * ctx, llama_v2_token_data_array * candidates,
                                          float p, size_t min_keep);
LLAMA_V2_API void llama_v2_sample_temperature(struct llama_v2_context * ctx, llama_v2_token_data_array * candidates,
                                              float temp);
LLAMA_V2_API void llama_v2_sample_repetition_penalty(struct llama_v2_context * ctx,
                                                     llama_v2_token_data_array * candidates,
                                                     const llama_v2_token * last_tokens, size_t last_tokens_size,
                                                     float penalty);
LLAMA_V2_API void llama_v2_sample_frequency_and_presence_penalties(struct llama_v2_context * ctx,
                                                                   llama_v2_token_data_array * candidates,
                                                                   const llama_v2_token * last_tokens,
                                                                   size_t last_tokens_size, float alpha_frequency,
                                                                   float alpha_presence);

// Draws: a list of at least one candidate (an empty one answers -1). The
// greedy draw takes a NULL context; the others need the context's generator
// (NULL answers -1). mu is the caller's, carried from draw to draw.
LLAMA_V2_API llama_v2_token llama_v2_sample_token_greedy(struct llama_v2_context * ctx,
                                                         llama_v2_token_data_array * candidates);
LLAMA_V2_API llama_v2_token llama_v2_sample_token(struct llama_v2_context * ctx,
                                                  llama_v2_token_data_array * candidates);
LLAMA_V2_API llama_v2_token llama_v2_sample_token_mirostat(struct llama_v2_context * ctx,
                                                           llama_v2_token_data_array * candidates, float tau,
                                                           float eta, int m, float * mu);
LLAMA_V2_API llama_v2_token llama_v2_sample_token_mirostat_v2(struct llama_v2_context * ctx,
                                                              llama_v2_token_data_array * candidates, float tau,
                                                              float eta, float * mu);

// The state blob: generator, logits, embedding and the filled part of the
// key/value cache. dst must hold llama_v2_get_state_size bytes; answers the
// bytes written (0 after a message when the state cannot be gathered).
LLAMA_V2_API size_t llama_v2_copy_state_data(struct llama_v2_context * ctx, uint8_t * dst);
// Restores a blob; answers the bytes read, or 0 (after a message naming the
// failed check) for a blob that does not fit the context, which is then
// left as it was. src must hold what its fields describe, at most
// llama_v2_get_state_size bytes.
LLAMA_V2_API size_t llama_v2_set_state_data(struct llama_v2_context * ctx, const uint8_t * src);

// Session files: the model's hyper-parameters, the tokens and the state blob.
// false after a message on standard error; a refused file leaves the context
// as it was (tokens_out may have been written). A failed save names the path
// and the reason ("llama_v2_save_session_file: <path>: write error:
// <reason>"; a NULL path is refused as an open refuses it) and a file
// already at the path keeps its bytes.
LLAMA_V2_API bool llama_v2_load_session_file(struct llama_v2_context * ctx, const char * path_session,
                                             llama_v2_token * tokens_out, size_t n_token_capacity,
                                             size_t * n_token_count_out);
LLAMA_V2_API bool llama_v2_save_session_file(struct llama_v2_context * ctx, const char * path_session,
                                             const llama_v2_token * tokens, size_t n_token_count);

// Adds alpha / r * (A x B) of every factor pair of the adapter file into the
// context's weights, the sums formed from path_base_model's weights when it
// is not NULL. 0 when applied, 1 after a message; weights patched before a
// failed record stay patched. Weights in a read-only mapping or on the GPU
// are refused. n_threads works each patch.
LLAMA_V2_API int llama_v2_apply_lora_from_file(struct llama_v2_context * ctx, const char * path_lora,
                                               const char * path_base_model, int n_threads);

enum llama_v2_ftype {
    LLAMA_V2_FTYPE_ALL_F32              = 0,
    LLAMA_V2_FTYPE_MOSTLY_F16           = 1,
    LLAMA_V2_FTYPE_MOSTLY_Q4_0          = 2,
    LLAMA_V2_FTYPE_MOSTLY_Q4_1          = 3,
    LLAMA_V2_FTYPE_MOSTLY_Q4_1_SOME_F16 = 4,
    LLAMA_V2_FTYPE_MOSTLY_Q4_2          = 5, // refused by the quantizer
    LLAMA_V2_FTYPE_MOSTLY_Q4_3          = 6, // refused by the quantizer
    LLAMA_V2_FTYPE_MOSTLY_Q8_0          = 7,
    LLAMA_V2_FTYPE_MOSTLY_Q5_0          = 8,
    LLAMA_V2_FTYPE_MOSTLY_Q5_1          = 9,
};

// Writes fname_out as a "ggjt" version 3 file whose 2-d "...weight" matrices
// are quantized to ftype (2, 3, 7, 8 or 9) in the unshuffled block layout,
// the rest copied. nthread <= 0: the hardware threads. 0 when written, 1
// after a message. The output changes only once it is complete, so a failed
// run leaves no output and a file already at fname_out as it was; otherwise
// it ends up as a plain write leaves it (a link there is written through to
// its file; owner, bits and attributes are kept); an output naming
// the input file (or one of its parts) is refused before anything is
// written, and so is an input the runtime's load would refuse, in its words.
LLAMA_V2_API int llama_v2_model_quantize(const char * fname_inp, const char * fname_out, enum llama_v2_ftype ftype,
                                         int nthread);

// Five lines of load, sampling, evaluation and total time on standard error
// (NULL prints nothing).
LLAMA_V2_API void llama_v2_print_timings(struct llama_v2_context * ctx);
// Restarts the counters (the load time stays); NULL is ignored.
LLAMA_V2_API void llama_v2_reset_timings(struct llama_v2_context * ctx);
// The build features of the second-generation tensor library as one line;
// owned by the runtime, valid until the next call. Not for two threads at once.
LLAMA_V2_API const char * llama_v2_print_system_info(void);
