#pragma once

// Model runtime: loads GGUF models, runs them on the tensor library and
// generates text. Plain records and functions; every exported entry point that
// loads or runs a model catches its own errors and reports them in the log.

#include "ggml.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

// Marks the runtime's exported functions: C linkage for C and C++ callers.
// LLAMA_CPP_API marks the few C++ functions the runtime exports beside them
// (declared in its C++ headers).
#ifdef __cplusplus
#define LLAMA_API     extern "C" __attribute__((visibility("default")))
#define LLAMA_CPP_API __attribute__((visibility("default")))
#else
#define LLAMA_API     extern __attribute__((visibility("default")))
#endif

#define LLAMA_MAX_DEVICES 16

// ---------------------------------------------------------------------------
// Logging, start-up and capability queries

enum llama_log_level {
    LLAMA_LOG_LEVEL_ERROR = 2,
    LLAMA_LOG_LEVEL_WARN  = 3,
    LLAMA_LOG_LEVEL_INFO  = 4,
};

// Receives every runtime message; the text carries its own line end.
// Called from whichever thread logs, with no lock held.
typedef void (*llama_log_callback)(enum llama_log_level level, const char * text, void * user_data);

// Installs the callback (NULL restores the default writer to standard error)
// and the user data handed to it. Not synchronised with concurrent logging.
LLAMA_API void llama_log_set(llama_log_callback log_callback, void * user_data);

// Build-feature text; the string is owned by the library and rewritten by the
// next call, so it must not be used across calls from several threads.
LLAMA_API const char * llama_print_system_info(void);

// Starts the clock and the tensor library's one-time set-up; with numa, also
// the NUMA placement. Call once, before any model is loaded.
LLAMA_API void llama_backend_init(bool numa);
// Nothing to release; kept for symmetry with llama_backend_init.
LLAMA_API void llama_backend_free(void);

// Microseconds of the tensor library's monotonic clock.
LLAMA_API int64_t llama_time_us(void);

LLAMA_API int  llama_max_devices(void);
LLAMA_API bool llama_mmap_supported(void);
LLAMA_API bool llama_mlock_supported(void);

// ---------------------------------------------------------------------------
// Model files

// Weight file types; codes are stored in files ("general.file_type").
enum llama_ftype {
    LLAMA_FTYPE_ALL_F32              = 0,
    LLAMA_FTYPE_MOSTLY_F16           = 1,
    LLAMA_FTYPE_MOSTLY_Q4_0          = 2,
    LLAMA_FTYPE_MOSTLY_Q4_1          = 3,
    LLAMA_FTYPE_MOSTLY_Q4_1_SOME_F16 = 4,
    // 5 and 6 are retired codes
    LLAMA_FTYPE_MOSTLY_Q8_0          = 7,
    LLAMA_FTYPE_MOSTLY_Q5_0          = 8,
    LLAMA_FTYPE_MOSTLY_Q5_1          = 9,
    LLAMA_FTYPE_MOSTLY_Q2_K          = 10,
    LLAMA_FTYPE_MOSTLY_Q3_K_S        = 11,
    LLAMA_FTYPE_MOSTLY_Q3_K_M        = 12,
    LLAMA_FTYPE_MOSTLY_Q3_K_L        = 13,
    LLAMA_FTYPE_MOSTLY_Q4_K_S        = 14,
    LLAMA_FTYPE_MOSTLY_Q4_K_M        = 15,
    LLAMA_FTYPE_MOSTLY_Q5_K_S        = 16,
    LLAMA_FTYPE_MOSTLY_Q5_K_M        = 17,
    LLAMA_FTYPE_MOSTLY_Q6_K          = 18,
    LLAMA_FTYPE_MOSTLY_IQ2_XXS       = 19,

    LLAMA_FTYPE_GUESSED = 1024, // not stated by the file: derived from its tensor types
};

enum llama_rope_scaling_type {
    LLAMA_ROPE_SCALING_UNSPECIFIED = -1,
    LLAMA_ROPE_SCALING_NONE        = 0,
    LLAMA_ROPE_SCALING_LINEAR      = 1,
    LLAMA_ROPE_SCALING_YARN        = 2,
    LLAMA_ROPE_SCALING_MAX_VALUE   = LLAMA_ROPE_SCALING_YARN,
};

// Load progress, 0..1; answering false cancels the load.
typedef bool (*llama_progress_callback)(float progress, void * user_data);

enum llama_model_kv_override_type {
    LLAMA_KV_OVERRIDE_INT   = 0,
    LLAMA_KV_OVERRIDE_FLOAT = 1,
    LLAMA_KV_OVERRIDE_BOOL  = 2,
};

// One metadata value that replaces the file's; passed as an array ended by an
// entry whose key is empty. The loader copies the entries it needs.
struct llama_model_kv_override {
    char key[128];
    enum llama_model_kv_override_type tag;
    union {
        int64_t int_value;
        double  float_value;
        bool    bool_value;
    };
};

// ---------------------------------------------------------------------------
// Model loading and description

struct llama_model;

// Load options, passed by value (defaults: llama_model_default_params).
struct llama_model_params {
    int32_t n_gpu_layers;        // blocks for the GPU, counted from the last; only with the CUDA backend on
    int32_t main_gpu;            // device of whole-tensor copies
    const float * tensor_split;  // LLAMA_MAX_DEVICES row shares, or NULL; read during the load only

    // Called with the loaded fraction; answering false cancels the load.
    // NULL: dots on the log, one per whole percent reached.
    llama_progress_callback progress_callback;
    void * progress_callback_user_data;

    // Array ended by an entry with an empty key, or NULL; read during the load only.
    const struct llama_model_kv_override * kv_overrides;

    bool vocab_only; // vocabulary and metadata only, no weights
    bool use_mmap;   // weights used in place in a file mapping
    bool use_mlock;  // weights locked in memory
};

LLAMA_API struct llama_model_params llama_model_default_params(void);

// Loads a GGUF model. Returns a new model owned by the caller (free with
// llama_free_model), or NULL after error lines in the log (or, when the
// progress callback cancelled, one information line). Never throws. Runs on
// the caller's thread; the callback is called on it too.
LLAMA_API struct llama_model * llama_load_model_from_file(const char * path_model, struct llama_model_params params);

// Releases the model and everything it owns; NULL is ignored. Every context
// made on the model must be freed first.
LLAMA_API void llama_free_model(struct llama_model * model);

// Read-only queries; safe from any thread while no load or adapter runs on the model.
LLAMA_API int32_t llama_n_ctx_train(const struct llama_model * model);
LLAMA_API int32_t llama_n_embd(const struct llama_model * model);
LLAMA_API float   llama_rope_freq_scale_train(const struct llama_model * model);

// Metadata texts. Each writes "%s" of its text into buf (truncated to
// buf_size bytes with a NUL, as snprintf does) and returns the full length;
// a missing key or an index outside [0, count) returns -1 and leaves an empty
// text when buf_size > 0. The index order is fixed while the model lives.
LLAMA_API int32_t llama_model_meta_val_str(const struct llama_model * model, const char * key, char * buf, size_t buf_size);
LLAMA_API int32_t llama_model_meta_count(const struct llama_model * model);
LLAMA_API int32_t llama_model_meta_key_by_index(const struct llama_model * model, int32_t i, char * buf, size_t buf_size);
LLAMA_API int32_t llama_model_meta_val_str_by_index(const struct llama_model * model, int32_t i, char * buf, size_t buf_size);

// "<arch> <experts>x<size class> <file type>" into buf as snprintf does; returns the full length.
LLAMA_API int32_t llama_model_desc(const struct llama_model * model, char * buf, size_t buf_size);

// Bytes and elements of all weights (0 for a vocabulary-only model).
LLAMA_API uint64_t llama_model_size(const struct llama_model * model);
LLAMA_API uint64_t llama_model_n_params(const struct llama_model * model);

// The weight of that name, owned by the model, or NULL.
LLAMA_API struct ggml_tensor * llama_get_model_tensor(struct llama_model * model, const char * name);

// ---------------------------------------------------------------------------
// Model quantizer

// Options of llama_model_quantize (defaults: llama_model_quantize_default_params).
typedef struct llama_model_quantize_params {
    int32_t thread_count;        // worker threads; 0 or less: the hardware thread count
    int32_t ftype;               // target enum llama_ftype ("general.file_type" of the output)
    bool accept_quantized_input; // already quantized matrices may be dequantized and quantized again
    bool quantize_output_matrix; // "output.weight" may be quantized
    bool copy_tensors_unchanged; // copy every tensor; the output keeps the model's own file type
    bool single_type;            // every quantized matrix takes the base type: no per-tensor mixture
} llama_model_quantize_params;

LLAMA_API struct llama_model_quantize_params llama_model_quantize_default_params(void);

// Writes the GGUF model at fname_inp to fname_out with its matrices in the
// options' file type (params is read during the call only). Returns 0, or 1
// after an error line in the log; a failed run leaves no output behind and a
// file already at fname_out as it was; otherwise the output ends up as a
// plain write leaves it (links, owner, attributes kept; a device or pipe is
// written where it is).
// The output must not name the input file. Blocks the caller while its own
// worker threads run; never throws.
LLAMA_API uint32_t llama_model_quantize(const char * fname_inp, const char * fname_out,
                                        const struct llama_model_quantize_params * params);

// ---------------------------------------------------------------------------
// LoRA adapters

struct llama_context;

// Adds scale * alpha / r * (B x A) of every pair of the "ggla" adapter file
// into the model's weights, permanently (applying twice adds twice). With
// path_base_model (may be NULL) the sums start from that unquantized model's
// weights instead. Weights must be writable: a model loaded with use_mmap is
// refused. Returns 0, or 1 after error lines; pairs applied before a failure
// stay applied. Never throws. No decode may run on the model meanwhile; the
// sums use n_threads worker threads for the call's duration.
LLAMA_API int32_t llama_model_apply_lora_from_file(struct llama_model * model, const char * path_lora, float scale,
                                                   const char * path_base_model, int32_t n_threads);

// The same on the context's model (which all contexts on it then see).
LLAMA_API int32_t llama_apply_lora_from_file(struct llama_context * ctx, const char * path_lora, float scale,
                                             const char * path_base_model, int32_t n_threads);

// ---------------------------------------------------------------------------
// Sampling over candidate lists

struct llama_context;

typedef int32_t llama_token;

// One candidate; p is meaningful only after a function that computes probabilities.
typedef struct llama_token_data {
    llama_token id;
    float       logit;
    float       p;
} llama_token_data;

// The caller owns data. Functions that shorten the list only lower size (kept
// entries first, dropped ones left behind in the caller's storage); sorted means
// the first size entries are in descending logit order.
typedef struct llama_token_data_array {
    llama_token_data * data;
    size_t             size;
    bool               sorted;
} llama_token_data_array;

// Every function below edits the list in place and, given a context, adds its
// running time to the context's sampling time; with a NULL context it touches
// only its arguments. One context must not be sampled from two threads at once.

// Reseeds the context's random engine; 0xFFFFFFFF stands for the wall-clock
// seconds. The context is required.
LLAMA_API void llama_set_rng_seed(struct llama_context * ctx, uint32_t seed);

// Sorts by logit (unless already sorted) and sets p. An empty list is fatal.
LLAMA_API void llama_sample_softmax(struct llama_context * ctx, llama_token_data_array * candidates);

// Keeps the best max(k, min_keep) entries, at most size, sorted.
LLAMA_API void llama_sample_top_k(struct llama_context * ctx, llama_token_data_array * candidates, int k, size_t min_keep);

// Keeps the shortest sorted prefix whose probabilities add up to p (at least min_keep).
LLAMA_API void llama_sample_top_p(struct llama_context * ctx, llama_token_data_array * candidates, float p, size_t min_keep);

// Drops entries less likely than p times the best one (keeping at least min_keep).
LLAMA_API void llama_sample_min_p(struct llama_context * ctx, llama_token_data_array * candidates, float p, size_t min_keep);

// Tail-free cut at z of the normalised second differences of the probabilities.
LLAMA_API void llama_sample_tail_free(struct llama_context * ctx, llama_token_data_array * candidates, float z, size_t min_keep);

// Locally typical set of mass p; leaves the list unsorted.
LLAMA_API void llama_sample_typical(struct llama_context * ctx, llama_token_data_array * candidates, float p, size_t min_keep);

// Divides every logit by temp; a temp of 0 or below keeps only the best entry.
LLAMA_API void llama_sample_temp(struct llama_context * ctx, llama_token_data_array * candidates, float temp);
// Older name of llama_sample_temp.
LLAMA_API void llama_sample_temperature(struct llama_context * ctx, llama_token_data_array * candidates, float temp);

// Temperature between min_temp and max_temp by the list's normalised entropy
// (temp is not used); recomputes p. A temperature of 0 or below keeps only the best entry.
LLAMA_API void llama_sample_entropy(struct llama_context * ctx, llama_token_data_array * candidates, float temp,
                                    float min_temp, float max_temp);

// Penalises the candidates that occur in the first penalty_last_n of last_tokens
// (read only); leaves the list unsorted.
LLAMA_API void llama_sample_repetition_penalties(struct llama_context * ctx, llama_token_data_array * candidates,
                                                 const llama_token * last_tokens, size_t penalty_last_n,
                                                 float penalty_repeat, float penalty_freq, float penalty_present);

// Rewrites the n floats of array as their log-softmax; n 0 does nothing.
LLAMA_API void llama_log_softmax(float * array, size_t size);

// Classifier-free guidance against guidance_ctx's last logits, which are
// rewritten as log-probabilities. Both contexts are required and the list must
// be the whole vocabulary in id order, unsorted (fatal otherwise).
LLAMA_API void llama_sample_classifier_free_guidance(struct llama_context * ctx, llama_token_data_array * candidates,
                                                     struct llama_context * guidance_ctx, float scale);

// The id of the highest logit (the first of equals); counts one sample. An empty list is fatal.
LLAMA_API llama_token llama_sample_token_greedy(struct llama_context * ctx, llama_token_data_array * candidates);

// Draws by probability with the context's random engine (the context is
// required); non-finite probabilities count as 0, and when nothing is left the
// best finite logit is taken. Counts one sample.
LLAMA_API llama_token llama_sample_token(struct llama_context * ctx, llama_token_data_array * candidates);

// Mirostat 1 (the context is required); mu is the caller's running state,
// updated after the draw.
LLAMA_API llama_token llama_sample_token_mirostat(struct llama_context * ctx, llama_token_data_array * candidates,
                                                  float tau, float eta, int m, float * mu);

// Mirostat 2; the draw needs the context. mu is updated after the draw.
LLAMA_API llama_token llama_sample_token_mirostat_v2(struct llama_context * ctx, llama_token_data_array * candidates,
                                                     float tau, float eta, float * mu);

// ---------------------------------------------------------------------------
// Grammar-constrained sampling

// Element types of a grammar rule (see grammar-parser.h for the text form).
enum llama_gretype {
    LLAMA_GRETYPE_END            = 0, // ends a rule
    LLAMA_GRETYPE_ALT            = 1, // starts the next alternative
    LLAMA_GRETYPE_RULE_REF       = 2, // value: id of the referenced rule
    LLAMA_GRETYPE_CHAR           = 3, // value: code point; starts a set that matches
    LLAMA_GRETYPE_CHAR_NOT       = 4, // value: code point; starts a set that matches what is not in it
    LLAMA_GRETYPE_CHAR_RNG_UPPER = 5, // value: inclusive upper end of a range begun by the element before
    LLAMA_GRETYPE_CHAR_ALT       = 6, // value: a further code point (or range start) of the current set
};

typedef struct llama_grammar_element {
    enum llama_gretype type;
    uint32_t           value;
} llama_grammar_element;

struct llama_grammar;

// Builds a grammar from n_rules rules, each a pointer to its first element and
// ended by LLAMA_GRETYPE_END (NULL for an id never defined). The rules are
// copied, so the caller's arrays may go once this returns. Returns NULL when
// the rules cannot drive the engine: a reference to a missing rule, a rule
// that reaches itself before reading a character, malformed element
// sequences, a start index outside the rules, or a start rule with more than
// 1,024 distinct ways of parsing. Free with llama_grammar_free.
LLAMA_API struct llama_grammar * llama_grammar_init(const llama_grammar_element ** rules, size_t n_rules,
                                                    size_t start_rule_index);

// Releases a grammar; NULL is ignored.
LLAMA_API void llama_grammar_free(struct llama_grammar * grammar);

// An independent copy at the same parse position (NULL for NULL); the copy
// refers to its own rules only, so it outlives the original.
LLAMA_API struct llama_grammar * llama_grammar_copy(const struct llama_grammar * grammar);

// Sets the logit of every candidate the grammar cannot continue with to minus
// infinity; the end-of-sequence token only when the grammar is finished. The
// context (required, fatal when NULL) gives the token texts and is charged the
// time. A grammar is used by one thread at a time.
LLAMA_API void llama_sample_grammar(struct llama_context * ctx, llama_token_data_array * candidates,
                                    const struct llama_grammar * grammar);

// Advances the grammar over the token's text. The token must be one that
// llama_sample_grammar left allowed: anything else is fatal.
LLAMA_API void llama_grammar_accept_token(struct llama_context * ctx, struct llama_grammar * grammar, llama_token token);

// ---------------------------------------------------------------------------
// Vocabulary and tokenizing

struct llama_model;

enum llama_vocab_type {
    LLAMA_VOCAB_TYPE_SPM = 0, // score-driven merges, U+2581 for a space, byte fallback
    LLAMA_VOCAB_TYPE_BPE = 1, // byte-level merges by rank
};

// Values of "tokenizer.ggml.token_type" (stored in files: never renumber).
enum llama_token_type {
    LLAMA_TOKEN_TYPE_UNDEFINED    = 0,
    LLAMA_TOKEN_TYPE_NORMAL       = 1,
    LLAMA_TOKEN_TYPE_UNKNOWN      = 2,
    LLAMA_TOKEN_TYPE_CONTROL      = 3,
    LLAMA_TOKEN_TYPE_USER_DEFINED = 4,
    LLAMA_TOKEN_TYPE_UNUSED       = 5,
    LLAMA_TOKEN_TYPE_BYTE         = 6,
};

// Read-only views of a loaded model's vocabulary; safe from any thread while
// the model lives.
LLAMA_API int32_t               llama_n_vocab(const struct llama_model * model);
LLAMA_API enum llama_vocab_type llama_vocab_type(const struct llama_model * model);

// Per-token data. The id is not checked: pass one in [0, llama_n_vocab). The
// text is owned by the model and valid until it is freed.
LLAMA_API const char *          llama_token_get_text (const struct llama_model * model, llama_token token);
LLAMA_API float                 llama_token_get_score(const struct llama_model * model, llama_token token);
LLAMA_API enum llama_token_type llama_token_get_type (const struct llama_model * model, llama_token token);

// Special ids; -1 when the vocabulary has no such token.
LLAMA_API llama_token llama_token_bos(const struct llama_model * model);
LLAMA_API llama_token llama_token_eos(const struct llama_model * model);
LLAMA_API llama_token llama_token_nl (const struct llama_model * model);
LLAMA_API llama_token llama_token_prefix(const struct llama_model * model);
LLAMA_API llama_token llama_token_middle(const struct llama_model * model);
LLAMA_API llama_token llama_token_suffix(const struct llama_model * model);
LLAMA_API llama_token llama_token_eot   (const struct llama_model * model);

// Whether the file asks for a BOS/EOS token: 1 yes, 0 no, -1 not stated.
LLAMA_API int32_t llama_add_bos_token(const struct llama_model * model);
LLAMA_API int32_t llama_add_eos_token(const struct llama_model * model);

// Tokenizes text_len bytes (NUL bytes included). Returns the id count and
// writes the ids when they fit in n_max_tokens; otherwise writes nothing and
// returns minus the count. With special, special-token texts stay whole.
// Catches nothing: malformed UTF-8 (BPE) or a missing byte token throws
// through to the C++ caller.
LLAMA_API int32_t llama_tokenize(const struct llama_model * model, const char * text, int32_t text_len, llama_token * tokens,
                                 int32_t n_max_tokens, bool add_bos, bool special);

// Writes the token's text (no NUL) and returns its length; when longer than
// length, writes nothing and returns minus its length. 0 for an empty piece,
// a control token or an id outside the vocabulary. Throws like llama_tokenize.
LLAMA_API int32_t llama_token_to_piece(const struct llama_model * model, llama_token token, char * buf, int32_t length);

// ---------------------------------------------------------------------------
// Inference contexts, KV cache, batches and decoding

typedef int32_t llama_pos;
typedef int32_t llama_seq_id;

// Options of a new context, passed by value (defaults: llama_context_default_params).
struct llama_context_params {
    uint32_t seed;              // 0xFFFFFFFF: the wall-clock seconds
    uint32_t n_ctx;             // KV cells; 0: the model's trained length
    uint32_t n_batch;           // most tokens one decode may carry
    uint32_t n_threads;         // threads for batches of fewer than 32 tokens
    uint32_t n_threads_batch;   // threads for batches of 32 tokens or more
    int8_t   rope_scaling_type; // enum llama_rope_scaling_type; -1: the model's own

    float    rope_freq_base;    // 0: the trained value
    float    rope_freq_scale;   // 0: the trained value
    float    yarn_ext_factor;   // negative: derived from the scaling type
    float    yarn_attn_factor;
    float    yarn_beta_fast;
    float    yarn_beta_slow;
    uint32_t yarn_orig_ctx;     // 0: derived

    enum ggml_type type_k;      // element type of the K cache
    enum ggml_type type_v;      // element type of the V cache

    bool mul_mat_q;
    bool logits_all;            // keep the logits of every entry of a batch
    bool embedding;             // keep the embedding of the last entry
    bool offload_kqv;
};

// One decode's input. Either token or embd is set; NULL pos, seq_id or
// logits fall back to the all_* fields (see llama_decode).
typedef struct llama_batch {
    int32_t        n_tokens;
    llama_token  * token;
    float        * embd;      // n_tokens * n_embd floats
    llama_pos    * pos;
    int32_t      * n_seq_id;
    llama_seq_id ** seq_id;
    int8_t       * logits;    // non-zero: keep this entry's logits

    llama_pos    all_pos_0;   // position of entry 0 when pos is NULL
    llama_pos    all_pos_1;   // position step when pos is NULL
    llama_seq_id all_seq_id;  // sequence of every entry when seq_id is NULL
} llama_batch;

struct llama_kv_cache_view_entry {
    llama_pos pos; // the cell's position with its pending shift applied; -1 free
};

// Debug snapshot of the KV cells, owned by the caller (llama_kv_cache_view_free).
struct llama_kv_cache_view {
    int32_t cell_count;
    int32_t seqs_per_cell;
    int32_t token_total;
    int32_t cells_in_use;
    int32_t longest_free_run;
    int32_t longest_free_start;
    struct llama_kv_cache_view_entry * entries; // cell_count entries
    llama_seq_id * entry_seq_ids;               // seqs_per_cell per cell, -1 for an empty slot
};

// 512 cells and tokens per batch, 4 threads, F16 cache, trained RoPE values, clock seed.
LLAMA_API struct llama_context_params llama_context_default_params(void);

// A new context on model (which must outlive it), or NULL after a log line
// when the model is NULL, no backend starts, the cache types do not fit the
// head width or the KV cache cannot be made. Free with llama_free. A context
// is used by one thread at a time.
LLAMA_API struct llama_context * llama_new_context_with_model(struct llama_model * model, struct llama_context_params params);
// Releases the context, its backend, buffers and KV cache; NULL is ignored.
LLAMA_API void llama_free(struct llama_context * ctx);

// The model the context was made on (not owned by the context).
LLAMA_API const struct llama_model * llama_get_model(const struct llama_context * ctx);
// KV cells, and the most tokens one decode may carry.
LLAMA_API uint32_t llama_n_ctx(const struct llama_context * ctx);
LLAMA_API uint32_t llama_n_batch(const struct llama_context * ctx);
// Takes effect at the next decode; counts must be positive by then.
LLAMA_API void llama_set_n_threads(struct llama_context * ctx, uint32_t n_threads, uint32_t n_threads_batch);

// KV cache edits. In the ranges a negative p0 means 0 and a negative p1 no
// upper end; a cell is in range when p0 <= pos < p1. A negative seq_id in
// llama_kv_cache_seq_rm means every sequence.
// Frees every cell; pending shifts stay pending.
LLAMA_API void llama_kv_cache_clear(struct llama_context * ctx);
LLAMA_API void llama_kv_cache_seq_rm(struct llama_context * ctx, llama_seq_id seq_id, llama_pos p0, llama_pos p1);
// Shares the cells of src in range with dst (no data moves).
LLAMA_API void llama_kv_cache_seq_cp(struct llama_context * ctx, llama_seq_id seq_id_src, llama_seq_id seq_id_dst,
                                     llama_pos p0, llama_pos p1);
// Frees every cell without seq_id and leaves seq_id alone in the others.
LLAMA_API void llama_kv_cache_seq_keep(struct llama_context * ctx, llama_seq_id seq_id);
// Moves positions by delta (cells pushed below 0 are freed); the next decode
// rotates the cached keys to match.
LLAMA_API void llama_kv_cache_seq_shift(struct llama_context * ctx, llama_seq_id seq_id, llama_pos p0, llama_pos p1,
                                        llama_pos delta);
// Divides positions by d (truncating); d of 1 or less changes nothing.
LLAMA_API void llama_kv_cache_seq_div(struct llama_context * ctx, llama_seq_id seq_id, llama_pos p0, llama_pos p1, int d);

// Sum over the cells of their sequence counts.
LLAMA_API int32_t llama_get_kv_cache_token_count(const struct llama_context * ctx);
LLAMA_API int32_t llama_get_kv_cache_used_cells(const struct llama_context * ctx);

// An empty snapshot holding up to seqs_per_cell ids per cell; fill it with
// llama_kv_cache_view_update.
LLAMA_API struct llama_kv_cache_view llama_kv_cache_view_init(const struct llama_context * ctx, int32_t seqs_per_cell);
// Refreshes the snapshot (growing its arrays when needed; allocation failure is fatal).
LLAMA_API void llama_kv_cache_view_update(const struct llama_context * ctx, struct llama_kv_cache_view * view);
// Releases the snapshot's arrays (the record itself is the caller's).
LLAMA_API void llama_kv_cache_view_free(struct llama_kv_cache_view * view);
// Prints each cell's position and pending shift to standard output.
LLAMA_API void printcache(struct llama_context * ctx);

// A batch over the caller's tokens (kept, not copied), positions pos_0,
// pos_0 + 1, ... in sequence seq_id. Nothing to free.
LLAMA_API llama_batch llama_batch_get_one(llama_token * tokens, int32_t n_tokens, llama_pos pos_0, llama_seq_id seq_id);
// A batch with room for n_tokens entries (embd floats each when embd > 0,
// else token ids) and n_seq_max sequence ids per entry; contents
// uninitialised, n_tokens 0. Release with llama_batch_free.
LLAMA_API llama_batch llama_batch_init(int32_t n_tokens, int32_t embd, int32_t n_seq_max);
LLAMA_API void llama_batch_free(llama_batch batch);

// Runs the model over the batch: 0 success, 1 no free run of KV cells for
// it, -1 an empty batch. More than n_batch entries, or both or neither of
// token and embd, is fatal.
LLAMA_API int32_t llama_decode(struct llama_context * ctx, llama_batch batch);
// Older entries: drop every cell at position n_past or later, then decode
// the tokens (embeddings) at n_past, n_past + 1, ... in sequence 0.
LLAMA_API int32_t llama_eval(struct llama_context * ctx, llama_token * tokens, int32_t n_tokens, int32_t n_past);
LLAMA_API int32_t llama_eval_embd(struct llama_context * ctx, float * embd, int32_t n_tokens, int32_t n_past);

// Outputs of the last decode, owned by the context and valid until the next
// decode or free. Row i exists only when it was kept (logits_all or the
// batch's flags); no bound check.
LLAMA_API float * llama_get_logits(struct llama_context * ctx);
LLAMA_API float * llama_get_logits_ith(struct llama_context * ctx, int32_t i);
// n_embd floats; only with the embedding option.
LLAMA_API float * llama_get_embeddings(struct llama_context * ctx);

// ---------------------------------------------------------------------------
// Context state, session files, timings and beam search

#include <stdio.h>

// Bytes that llama_copy_state_data writes for the context as it is now: an
// upper bound, so a destination of this size never overflows. It changes
// with the logits kept and the sequences in the cache.
LLAMA_API size_t llama_get_state_size(const struct llama_context * ctx);

// Writes the state record (random engine, logits, embedding, the K/V rows of
// the cells up to the last one in use, cell records) into dst, which must
// hold llama_get_state_size(ctx) bytes; returns the bytes written.
LLAMA_API size_t llama_copy_state_data(struct llama_context * ctx, uint8_t * dst);

// Restores a record written by llama_copy_state_data for a context of the
// same model and settings; returns the bytes read. There is no other failure
// result: a record that does not fit the context, is malformed, or describes
// a cache no context can hold (cells in use that disagree with their count
// or their sequences, negative sequence ids, logits that are not whole rows)
// is refused with an error line, 0 is returned and the context is left
// unchanged and usable.
LLAMA_API size_t llama_set_state_data(struct llama_context * ctx, const uint8_t * src);

// Writes the model's hyper-parameters, the n_token_count tokens and the state
// record to path_session. Returns true; false after an error line in the log
// when the file cannot be opened or written (a full disk included; a NULL
// path is refused as an open refuses it), naming the path and the reason
// ("error saving session file <path>: write error: <reason>"); a file
// already at the path then keeps its bytes. Never throws.
LLAMA_API bool llama_save_session_file(struct llama_context * ctx, const char * path_session, const llama_token * tokens,
                                       size_t n_token_count);

// Restores a session file written for the same model: the stored tokens go to
// tokens_out (at most n_token_capacity) with their count in n_token_count_out.
// False after an error line for a file that cannot be read, does not match
// the model or the context, or is damaged; the context's state is replaced
// only when the whole record is sound. Never throws.
LLAMA_API bool llama_load_session_file(struct llama_context * ctx, const char * path_session, llama_token * tokens_out,
                                       size_t n_token_capacity, size_t * n_token_count_out);

// Milliseconds from the context's counters, returned by value; the counts
// are floored at 1 so the per-token figures are always finite.
struct llama_timings {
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

// Reads the counters without a lock: call on the thread that owns the context.
LLAMA_API struct llama_timings llama_get_timings(struct llama_context * ctx);
// Logs the timing lines at information level.
LLAMA_API void llama_print_timings(struct llama_context * ctx);
// Restarts the clock and clears every counter but the load time.
LLAMA_API void llama_reset_timings(struct llama_context * ctx);
// Writes the raw counters as a YAML block to stream (a zero count gives inf/nan).
LLAMA_API void llama_dump_timing_info_yaml(FILE * stream, const struct llama_context * ctx);

// What the beam search callback sees of one beam. tokens points into the
// search's own storage, valid during the callback only; the callback may
// change p and at_end, which the search copies back.
typedef struct beam_snapshot {
    const llama_token * tokens;
    size_t tokens_len;
    float  p;      // cumulative probability, renormalised over the beams
    bool   at_end; // set by the callback: the beam is finished
} beam_snapshot;

typedef struct llama_beams_state {
    beam_snapshot * snapshots;
    size_t count;
    size_t shared_prefix_length; // tokens at the front of every beam, now in the cache
    bool   is_last_call;         // the final call, with the one beam left
} llama_beams_state;

// Called on the searching thread before every step and once at the end.
typedef void (*llama_beam_search_callback_fn_t)(void * callback_data, llama_beams_state beams_state);

// Extends the beam_width most probable continuations of the prompt already
// decoded at positions before n_past (sequence 0), for at most n_max_steps
// steps. Tokens all beams share are decoded once into the cache and reported
// through shared_prefix_length; the caller collects them in the callback.
// Stops early when the top beam is finished or a decode fails; the final
// call then reports the best beam. Cells of sequence 0 from n_past on are
// rewritten. Counts one sample.
LLAMA_API void llama_beam_search(struct llama_context * ctx, llama_beam_search_callback_fn_t callback,
                                 void * callback_data, size_t beam_width, int32_t n_past, int32_t n_max_steps);
