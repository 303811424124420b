#pragma once

// LLaMA v3 runtime: loads the GGML-family LLaMA files ("ggml", "ggmf",
// "ggjt" versions 1 to 3) and runs them on the current tensor library. Plain
// records and C functions under the llama_v3_ prefix; every exported entry
// point catches its own errors and reports them through the log channel.

#include "ggml.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

// LLAMA_V3_API marks the exported C functions; LLAMA_V3_CPP_API the C++
// functions exported beside them (the block for C++ callers at the end).
#ifdef __cplusplus
#define LLAMA_V3_API     extern "C" __attribute__((visibility("default")))
#define LLAMA_V3_CPP_API __attribute__((visibility("default")))
#else
#define LLAMA_V3_API __attribute__((visibility("default")))
#endif

typedef int llama_v3_token;

// File type of a model: the element type most of its matrices have. A file
// may carry any code, so in C++ the type holds every 32-bit value (C enums
// already do).
#ifdef __cplusplus
enum llama_v3_ftype : int32_t {
#else
enum llama_v3_ftype {
#endif
    LLAMA_V3_FTYPE_ALL_F32              = 0,
    LLAMA_V3_FTYPE_MOSTLY_F16           = 1,
    LLAMA_V3_FTYPE_MOSTLY_Q4_0          = 2,
    LLAMA_V3_FTYPE_MOSTLY_Q4_1          = 3,
    LLAMA_V3_FTYPE_MOSTLY_Q4_1_SOME_F16 = 4,
    LLAMA_V3_FTYPE_MOSTLY_Q8_0          = 7,
    LLAMA_V3_FTYPE_MOSTLY_Q5_0          = 8,
    LLAMA_V3_FTYPE_MOSTLY_Q5_1          = 9,
    LLAMA_V3_FTYPE_MOSTLY_Q2_K          = 10,
    LLAMA_V3_FTYPE_MOSTLY_Q3_K_S        = 11,
    LLAMA_V3_FTYPE_MOSTLY_Q3_K_M        = 12,
    LLAMA_V3_FTYPE_MOSTLY_Q3_K_L        = 13,
    LLAMA_V3_FTYPE_MOSTLY_Q4_K_S        = 14,
    LLAMA_V3_FTYPE_MOSTLY_Q4_K_M        = 15,
    LLAMA_V3_FTYPE_MOSTLY_Q5_K_S        = 16,
    LLAMA_V3_FTYPE_MOSTLY_Q5_K_M        = 17,
    LLAMA_V3_FTYPE_MOSTLY_Q6_K          = 18,
};

// Load progress from 0 towards 1; called on the loading thread.
typedef void (*llama_v3_progress_callback)(float progress, void * ctx);

#ifdef __cplusplus
extern "C" {
#endif

// A loaded model (weights, vocabulary) and a context over it (KV cache,
// logits, buffers, generator, timings). Both opaque; a context is used by one
// thread at a time, and several contexts may share a model none of them owns.
struct llama_v3_model;
struct llama_v3_context;

#define LLAMA_V3_DEFAULT_SEED 0xFFFFFFFF

// Options of a load and of the context made over it, passed by value; start
// from llama_v3_context_default_params().
struct llama_v3_context_params {
    uint32_t seed;         // random seed; LLAMA_V3_DEFAULT_SEED takes the current time
    int32_t  n_ctx;        // context length in tokens
    int32_t  n_batch;      // largest batch evaluated at once; sizes the buffers
    int32_t  n_gqa;        // query heads per key/value head (some sizes override it)
    float    rnorm_eps;    // epsilon of the RMS norms
    int32_t  n_gpu_layers; // layers placed on the GPU, counted from the last
    int32_t  main_gpu;     // device of the whole-tensor GPU work
    const float * tensor_split; // per-device shares of split tensors; NULL: the default split

    float rope_freq_base;  // rotary base frequency
    float rope_freq_scale; // rotary position scale

    llama_v3_progress_callback progress_callback; // may be NULL
    void *                     progress_callback_data;

    bool low_vram;        // no VRAM scratch buffer; the output norm stays on the CPU
    bool mul_mat_q;       // let the GPU use its quantized matrix-product kernels
    bool kv_f16;          // KV cache in F16 (else F32)
    bool logits_all_rows; // keep the logits of every evaluated row
    bool vocab_load_only; // read header and vocabulary only
    bool map_file;        // memory-map the model file
    bool lock_memory;     // lock the model's memory in RAM
    bool keep_embedding;  // keep the final-norm vector of the last row
};

LLAMA_V3_API struct llama_v3_context_params llama_v3_context_default_params(void);

// ---------------------------------------------------------------------------
// Models

// Loads the file at path_model (not NULL) with the options' load settings.
// NULL when the load failed, after the reason went to the log. The caller
// owns the model and frees it with llama_v3_free_model.
LLAMA_V3_API struct llama_v3_model * llama_v3_load_model_from_file(const char * path_model,
                                                                   struct llama_v3_context_params params);

// Frees the model and everything it holds; NULL is ignored. No context made
// over it may be used afterwards.
LLAMA_V3_API void llama_v3_free_model(struct llama_v3_model * model);

// Writes "LLaMA <size> <file type>" into buf (at most buf_size bytes, NUL
// terminated) and returns the length snprintf reports.
LLAMA_V3_API int llama_v3_model_type(const struct llama_v3_model * model, char * buf, size_t buf_size);

LLAMA_V3_API int llama_v3_n_vocab_from_model(const struct llama_v3_model * model);
LLAMA_V3_API int llama_v3_n_ctx_from_model(const struct llama_v3_model * model);
LLAMA_V3_API int llama_v3_n_embd_from_model(const struct llama_v3_model * model);

// ---------------------------------------------------------------------------
// Contexts

// A context over the model (which must outlive it), or NULL after a message
// in the log; a NULL model gives NULL.
LLAMA_V3_API struct llama_v3_context * llama_v3_new_context_with_model(struct llama_v3_model * model,
                                                                       struct llama_v3_context_params params);

// Loads the model and makes a context that owns it; NULL when either step
// failed (the model is then freed). Free the result with llama_v3_free.
LLAMA_V3_API struct llama_v3_context * llama_v3_init_from_file(const char * path_model,
                                                               struct llama_v3_context_params params);

// Frees the context and, when it owns one, its model; NULL is ignored.
LLAMA_V3_API void llama_v3_free(struct llama_v3_context * ctx);

// Reseeds the samplers' generator; -1 takes the current time in seconds.
LLAMA_V3_API void llama_v3_set_rng_seed(struct llama_v3_context * ctx, int32_t seed);

// Positions of the KV cache the last evaluation left filled.
LLAMA_V3_API int llama_v3_get_kv_cache_token_count(const struct llama_v3_context * ctx);

// An upper bound of the bytes a copy of the context's state takes.
LLAMA_V3_API size_t llama_v3_get_state_size(const struct llama_v3_context * ctx);

LLAMA_V3_API int llama_v3_n_vocab(const struct llama_v3_context * ctx);
LLAMA_V3_API int llama_v3_n_ctx(const struct llama_v3_context * ctx);
LLAMA_V3_API int llama_v3_n_embd(const struct llama_v3_context * ctx);

// The logits of the last evaluation: n_vocab floats, or n_vocab per row when
// the context keeps every row. Owned by the context; valid until the next
// evaluation or until the context is freed.
LLAMA_V3_API float * llama_v3_get_logits(struct llama_v3_context * ctx);

// The final-norm vector of the last evaluated row (n_embd floats) when the
// context keeps it; owned by the context, as the logits are.
LLAMA_V3_API float * llama_v3_get_embeddings(struct llama_v3_context * ctx);

// ---------------------------------------------------------------------------
// Evaluation

// Evaluates n_tokens tokens at positions n_past onwards into the KV cache and
// the logits (and the final-norm vector when kept), on n_threads threads.
// 0, or 1 after "llama_v3_eval: failed to eval" in the log: the batch must fit
// the context (n_past + n_tokens <= n_ctx), the buffers (512 tokens per batch
// multiplier of n_batch) and the vocabulary. n_tokens > 0, n_past >= 0 and
// n_threads > 0 are the caller's to keep (fatal assertions), as is a context
// with a KV cache (not vocab_load_only). One evaluation at a time per context.
LLAMA_V3_API int llama_v3_eval(struct llama_v3_context * ctx, const llama_v3_token * tokens, int n_tokens,
                               int n_past, int n_threads);

// The same with n_tokens input vectors of n_embd floats in place of tokens.
LLAMA_V3_API int llama_v3_eval_embd(struct llama_v3_context * ctx, const float * embd, int n_tokens, int n_past,
                                    int n_threads);

// Evaluates the BOS token at position 511 on one thread and writes the
// computed graph to fname; needs a context of at least 512 positions. 0, or
// 1 after its failure line.
LLAMA_V3_API int llama_v3_eval_export(struct llama_v3_context * ctx, const char * fname);

// ---------------------------------------------------------------------------
// Timings, system information, build answers

// Milliseconds and counts since the context started (or was reset); a count
// of 0 is reported as 1 so that averages never divide by zero.
struct llama_v3_timings {
    double t_start_ms;
    double t_end_ms;
    double t_load_ms;
    double t_sample_ms;
    double t_p_eval_ms;
    double t_eval_ms;

    int32_t n_sample;
    int32_t n_p_eval;
    int32_t n_eval;
};

LLAMA_V3_API struct llama_v3_timings llama_v3_get_timings(struct llama_v3_context * ctx);
// Logs the timings at the information level.
LLAMA_V3_API void llama_v3_print_timings(struct llama_v3_context * ctx);
// Zeroes the sample and evaluation counters and restarts the clock; the load time stays.
LLAMA_V3_API void llama_v3_reset_timings(struct llama_v3_context * ctx);

// "AVX = 1 | AVX2 = 1 | ..." for the CPU features the tensor library was
// built for. One text per process, rewritten by each call: not for two
// threads at once, and not to be held across a call.
LLAMA_V3_API const char * llama_v3_print_system_info(void);

LLAMA_V3_API int  llama_v3_max_devices(void);     // 16
LLAMA_V3_API bool llama_v3_mmap_supported(void);  // true
LLAMA_V3_API bool llama_v3_mlock_supported(void); // true

// Starts the tensor library's clock and one-time start-up and, with numa,
// reads the NUMA topology. Once, from one thread, before any evaluation.
LLAMA_V3_API void llama_v3_backend_init(bool numa);
// Nothing to release.
LLAMA_V3_API void llama_v3_backend_free(void);

// Microseconds of the tensor library's clock.
LLAMA_V3_API int64_t llama_v3_time_us(void);

// ---------------------------------------------------------------------------
// Tokenizer and vocabulary

// The tokens of the NUL-terminated text (the BOS id first when add_bos; an
// empty text gives none): their count, or minus their count when more than
// n_max_tokens (nothing is written then). 0 as well when the text cannot be
// tokenized (a byte without a token of its own), after a message in the log.
LLAMA_V3_API int llama_v3_tokenize_with_model(const struct llama_v3_model * model, const char * text,
                                              llama_v3_token * tokens, int n_max_tokens, bool add_bos);
LLAMA_V3_API int llama_v3_tokenize(struct llama_v3_context * ctx, const char * text, llama_v3_token * tokens,
                                   int n_max_tokens, bool add_bos);

// The vocabulary text of the id, owned by the model and valid as long as it
// is; NULL for an id outside 0 to n_vocab - 1.
LLAMA_V3_API const char * llama_v3_token_to_str_with_model(const struct llama_v3_model * model,
                                                           llama_v3_token token);
LLAMA_V3_API const char * llama_v3_token_to_str(const struct llama_v3_context * ctx, llama_v3_token token);

// The fixed ids of every GGML-family LLaMA vocabulary: 1, 2 and 13.
LLAMA_V3_API llama_v3_token llama_v3_token_bos(void);
LLAMA_V3_API llama_v3_token llama_v3_token_eos(void);
LLAMA_V3_API llama_v3_token llama_v3_token_nl(void);

// Stores the text pointers (owned by the model) and scores of the first
// min(capacity, n_vocab) ids and returns that count; a capacity of 0 or less
// is returned as it is and nothing is written.
LLAMA_V3_API int llama_v3_get_vocab_from_model(const struct llama_v3_model * model, const char ** strings,
                                               float * scores, int capacity);
LLAMA_V3_API int llama_v3_get_vocab(const struct llama_v3_context * ctx, const char ** strings, float * scores,
                                    int capacity);

// ---------------------------------------------------------------------------
// Sampling over candidate lists

// One candidate; p is meaningful only after a function that computes it.
typedef struct llama_v3_token_data {
    llama_v3_token id;
    float          logit;
    float          p;
} llama_v3_token_data;

// The caller owns data. Functions that shorten the list only lower size (the
// kept entries first, the others left behind in the caller's storage); sorted
// means the first size entries are in descending logit order.
typedef struct llama_v3_token_data_array {
    llama_v3_token_data * data;
    size_t                size;
    bool                  sorted;
} llama_v3_token_data_array;

// The functions below edit the list in place and keep no state of their own.
// Given a context they add their running time to its sampling time (the
// drawing functions also count one sample); NULL is allowed where the context
// is not said to be required. Calls sharing a context or a list must not run
// at the same time.

// Sorts by logit (unless sorted) and sets p. An empty list is left as it is.
LLAMA_V3_API void llama_v3_sample_softmax(struct llama_v3_context * ctx, llama_v3_token_data_array * candidates);

// Keeps the best max(k, min_keep) entries, at most size, sorted; k 0 or below
// keeps min_keep.
LLAMA_V3_API void llama_v3_sample_top_k(struct llama_v3_context * ctx, llama_v3_token_data_array * candidates, int k,
                                        size_t min_keep);

// Keeps the shortest sorted prefix whose probabilities reach p (at least
// min_keep); p 1 or above changes nothing.
LLAMA_V3_API void llama_v3_sample_top_p(struct llama_v3_context * ctx, llama_v3_token_data_array * candidates, float p,
                                        size_t min_keep);

// Tail-free cut at z of the normalised second differences of the
// probabilities; z 1 or above, or two entries or fewer, change nothing.
LLAMA_V3_API void llama_v3_sample_tail_free(struct llama_v3_context * ctx, llama_v3_token_data_array * candidates,
                                            float z, size_t min_keep);

// Locally typical set of mass p, left in order of typicality (not sorted).
LLAMA_V3_API void llama_v3_sample_typical(struct llama_v3_context * ctx, llama_v3_token_data_array * candidates,
                                          float p, size_t min_keep);

// Divides every logit by temp, whatever its value.
LLAMA_V3_API void llama_v3_sample_temperature(struct llama_v3_context * ctx, llama_v3_token_data_array * candidates,
                                              float temp);

// Divides the positive logits of the tokens found in last_tokens by penalty
// and multiplies the others by it, once per token; the list is then unsorted.
LLAMA_V3_API void llama_v3_sample_repetition_penalty(struct llama_v3_context * ctx,
                                                     llama_v3_token_data_array * candidates,
                                                     const llama_v3_token * last_tokens, size_t last_tokens_size,
                                                     float penalty);

// Lowers the logit of each token seen c times in last_tokens by
// c * alpha_frequency + alpha_presence; the list is then unsorted.
LLAMA_V3_API void llama_v3_sample_frequency_and_presence_penalties(struct llama_v3_context * ctx,
                                                                   llama_v3_token_data_array * candidates,
                                                                   const llama_v3_token * last_tokens,
                                                                   size_t last_tokens_size, float alpha_frequency,
                                                                   float alpha_presence);

// Classifier-free guidance: the list must be ctx's whole vocabulary in id
// order; guidance_ctx's last logits are rewritten as log-probabilities. ctx is
// required. A list of another size, or a guidance context without logits, is
// refused with a message in the log and nothing changes.
LLAMA_V3_API void llama_v3_sample_classifier_free_guidance(struct llama_v3_context * ctx,
                                                           llama_v3_token_data_array * candidates,
                                                           struct llama_v3_context * guidance_ctx, float scale);

// The id of the highest logit (the first of equals). The list must not be empty.
LLAMA_V3_API llama_v3_token llama_v3_sample_token_greedy(struct llama_v3_context * ctx,
                                                         llama_v3_token_data_array * candidates);

// Draws by probability with the context's generator (required); a single
// candidate is returned without drawing. The list must not be empty.
LLAMA_V3_API llama_v3_token llama_v3_sample_token(struct llama_v3_context * ctx, llama_v3_token_data_array * candidates);

// Mirostat 1 and 2 (the context is required, the list must not be empty); mu
// is the caller's running state, updated after the draw.
LLAMA_V3_API llama_v3_token llama_v3_sample_token_mirostat(struct llama_v3_context * ctx,
                                                           llama_v3_token_data_array * candidates, float tau, float eta,
                                                           int m, float * mu);
LLAMA_V3_API llama_v3_token llama_v3_sample_token_mirostat_v2(struct llama_v3_context * ctx,
                                                              llama_v3_token_data_array * candidates, float tau,
                                                              float eta, float * mu);

// ---------------------------------------------------------------------------
// Grammar-constrained sampling

// Element types of a grammar rule. A rule is a sequence of alternatives
// separated by ALT and ended by END; an alternative is a sequence of rule
// references and character groups.
#ifdef __cplusplus
enum llama_v3_gretype : uint32_t {
#else
enum llama_v3_gretype {
#endif
    LLAMA_V3_GRETYPE_END            = 0, // ends a rule
    LLAMA_V3_GRETYPE_ALT            = 1, // starts the next alternative
    LLAMA_V3_GRETYPE_RULE_REF       = 2, // value: index of the referenced rule
    LLAMA_V3_GRETYPE_CHAR           = 3, // value: code point; starts a group that matches
    LLAMA_V3_GRETYPE_CHAR_NOT       = 4, // value: code point; starts a negated group
    LLAMA_V3_GRETYPE_CHAR_RNG_UPPER = 5, // value: inclusive upper end of a range begun by the element before
    LLAMA_V3_GRETYPE_CHAR_ALT       = 6, // value: a further code point (or range start) of the same group
};

typedef struct llama_v3_grammar_element {
    enum llama_v3_gretype type;
    uint32_t              value;
} llama_v3_grammar_element;

struct llama_v3_grammar;

// Builds a grammar from n_rules rules, each a pointer to its first element and
// ended by END (NULL for an index never defined); the rules are copied, so the
// caller's arrays may go once this returns. NULL, after a message in the log,
// when the rules cannot drive the engine: a start index outside the rules or
// of an undefined rule, a reference to a missing rule, a rule that reaches
// itself before reading a character, malformed element sequences, or a start
// with too many ways of parsing. Free with llama_v3_grammar_free.
LLAMA_V3_API struct llama_v3_grammar * llama_v3_grammar_init(const llama_v3_grammar_element ** rules, size_t n_rules,
                                                             size_t start_rule_index);

// Releases a grammar; NULL is ignored.
LLAMA_V3_API void llama_v3_grammar_free(struct llama_v3_grammar * grammar);

// An independent copy at the same position (NULL for NULL, or after a message
// in the log when memory runs out).
LLAMA_V3_API struct llama_v3_grammar * llama_v3_grammar_copy(const struct llama_v3_grammar * grammar);

// Sets the logit of every candidate the grammar cannot continue with to minus
// infinity (the end-of-sequence token unless the grammar is complete, and
// every token with an empty text). The context (required) gives the token
// texts and is charged the time. A grammar is used by one thread at a time.
LLAMA_V3_API void llama_v3_sample_grammar(struct llama_v3_context * ctx, llama_v3_token_data_array * candidates,
                                          const struct llama_v3_grammar * grammar);

// Advances the grammar over the token's text. The token must be one that
// llama_v3_sample_grammar left allowed: anything else is fatal.
LLAMA_V3_API void llama_v3_grammar_accept_token(struct llama_v3_context * ctx, struct llama_v3_grammar * grammar,
                                                llama_v3_token token);

// ---------------------------------------------------------------------------
// State copies and session files

// Writes the context's state (generator, logits, embedding, the filled part
// of the KV cache) into dst, which must hold llama_v3_get_state_size bytes;
// returns the bytes written (0 after a message in the log on failure).
LLAMA_V3_API size_t llama_v3_copy_state_data(struct llama_v3_context * ctx, uint8_t * dst);

// Installs a state written by llama_v3_copy_state_data into a context over
// the same model and options; src is read no further than
// llama_v3_get_state_size bytes. Every field is checked before anything
// changes: a damaged or foreign image answers 0 after a message in the log
// and leaves the context as it was. Otherwise the bytes read.
LLAMA_V3_API size_t llama_v3_set_state_data(struct llama_v3_context * ctx, const uint8_t * src);

// Restores a session file (model shape, prompt tokens, state): the tokens go
// to tokens_out (at most n_token_capacity) and their count to
// n_token_count_out. False after a message in the log when the file cannot
// be read, belongs to another model shape, holds too many tokens or a state
// that does not fit the context; the context is then unchanged (the tokens
// may already have been stored).
LLAMA_V3_API bool llama_v3_load_session_file(struct llama_v3_context * ctx, const char * path_session,
                                             llama_v3_token * tokens_out, size_t n_token_capacity,
                                             size_t * n_token_count_out);

// Writes a session file of the context's state and the given tokens; false
// (after a message in the log naming the path and the reason: "error saving
// session file <path>: write error: <reason>") when the file cannot be
// opened or written, a NULL path as an open refuses it; a file already at
// the path then keeps its bytes.
LLAMA_V3_API bool llama_v3_save_session_file(struct llama_v3_context * ctx, const char * path_session,
                                             const llama_v3_token * tokens, size_t n_token_count);

// ---------------------------------------------------------------------------
// Quantizer

typedef struct llama_v3_model_quantize_params {
    int32_t             n_threads;          // worker threads; 0 or less: the hardware thread count
    enum llama_v3_ftype ftype;              // file type of the output
    bool                requantize_allowed; // accept tensors that are already quantized
    bool                quantize_output;    // quantize "output.weight" as well
} llama_v3_model_quantize_params;

// 0 threads, mostly Q5_1, no requantizing, the output matrix quantized.
LLAMA_V3_API struct llama_v3_model_quantize_params llama_v3_model_quantize_default_params(void);

// Rewrites the GGML-family LLaMA file at fname_inp as a "ggjt" version 3
// file at fname_out with its matrices in the type of params->ftype. The
// output changes only once it is complete and then ends up as a plain write
// leaves it (a link there is written through to its file; owner, bits and
// attributes are kept); 0 on success, 1 after a message in the
// log. An output naming the input file is refused before anything is
// written, and so is an input the runtime's load would refuse (the first part
// of a split model among them), in the load's words. The bytes do not depend
// on the thread count.
LLAMA_V3_API int llama_v3_model_quantize(const char * fname_inp, const char * fname_out,
                                         const llama_v3_model_quantize_params * params);

// ---------------------------------------------------------------------------
// LoRA adapters

// Adds alpha / r * B x A of every pair of the adapter file at path_lora into
// the matching weights of the context's (or the given) model, taking the
// unpatched weights from the file at path_base_model when it is not NULL.
// The weights must be writable: a model whose weights lie in its file
// mapping is refused (load it without mapping). Nothing is applied from a
// damaged adapter (bad counts, ranks or shapes, half-precision factors,
// values that are not finite); 0 on success, 1 after a message in the log.
// The model must not be evaluated meanwhile.
LLAMA_V3_API int llama_v3_apply_lora_from_file(struct llama_v3_context * ctx, const char * path_lora,
                                               const char * path_base_model, int n_threads);
LLAMA_V3_API int llama_v3_model_apply_lora_from_file(const struct llama_v3_model * model, const char * path_lora,
                                                     const char * path_base_model, int n_threads);

#ifdef __cplusplus
}
#endif

// ---------------------------------------------------------------------------
// Log channel (one per process, separate from the current runtime's)

enum llama_v3_log_level {
    LLAMA_V3_LOG_LEVEL_ERROR = 2,
    LLAMA_V3_LOG_LEVEL_WARN  = 3,
    LLAMA_V3_LOG_LEVEL_INFO  = 4,
};

// Receives every message of the runtime; the text carries its own line end
// and is valid during the call only. Called from whichever thread logs.
typedef void (*llama_v3_log_callback)(enum llama_v3_log_level level, const char * text, void * user_data);

// Installs the callback (NULL restores the default writer, which puts the
// text on standard error) and the user data handed to it. Not synchronised
// with concurrent logging.
LLAMA_V3_API void llama_v3_log_set(llama_v3_log_callback log_callback, void * user_data);

#ifdef __cplusplus
#include <string>
#include <utility>
#include <vector>

// Every weight of the context's model by name, in file order; owned by the
// model, valid as long as it is.
LLAMA_V3_CPP_API const std::vector<std::pair<std::string, struct ggml_tensor *>> & llama_v3_internal_get_tensor_map(
    struct llama_v3_context * ctx);

// The tokens of the text as a vector, for callers inside the library (not
// exported). The text ends at its first zero byte. Empty when it cannot be
// tokenized, after a message in the log.
std::vector<llama_v3_token> llama_v3_tokenize(struct llama_v3_context * ctx, const std::string & text, bool add_bos);
#endif
