#pragma once

// The library's interface to its host program: the request and result records
// (a fixed binary layout the host builds field by field), the exported
// functions and the exported data, all under plain unmangled names.
//
// Threading: the host's model thread calls load_model, generate and
// token_count, one at a time. While generate runs, another thread may call
// new_token, get_stream_count, has_finished, get_pending_output, the
// statistics getters and abort_generate. No exception crosses this interface.

#include "ggml.h"
#include "grammar-parser.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#define QV_MAX_BANNED_TOKENS   16
#define QV_MAX_STOP_SEQUENCES  16
#define QV_MAX_LOGIT_BIASES    16
#define QV_MAX_TENSOR_SPLIT    16
#define QV_SAMPLER_MAX         7
#define QV_OUTPUT_TEXT_SIZE    32768

// Every text field is a non-null NUL-terminated text; a slot not in use holds
// an empty text. The texts belong to the host and are only read during the call.
struct load_model_inputs {
    int32_t threads;
    int32_t blas_threads;
    int32_t max_context_length;
    bool low_vram;
    bool use_mmq;
    const char * executable_dir; // put directly in front of file names: ends with its separator
    const char * model_path;
    const char * lora_path;      // "" = none
    const char * lora_base_path; // "" = none
    bool use_mmap;
    bool use_mlock;
    bool use_smart_context;
    bool use_context_shift;
    int32_t opencl_selector;    // platform * 10 + device; > 0 means configured
    int32_t cuda_main_device;
    int32_t blas_batch_size;    // <= 0 selects the default
    int32_t debug_mode;         // 1 verbose, 0 normal, -1 silent
    int32_t forced_file_format; // a FileFormat code; 0 = detect
    int32_t gpu_layers;
    float rope_freq_scale;      // > 0 selects custom RoPE
    float rope_freq_base;
    const char * banned_tokens[QV_MAX_BANNED_TOKENS];
    float tensor_split[QV_MAX_TENSOR_SPLIT]; // all zero = default split
};

struct logit_bias {
    int32_t token_id;
    float bias; // added to that token's logit
};

struct generation_inputs {
    int32_t seed; // 0 and -1 ask for a time-based seed
    const char * prompt;
    const char * memory; // always kept in front of the prompt
    int32_t max_context_length;
    int32_t max_length;  // tokens to generate
    float temperature;
    int32_t top_k;
    float top_a;
    float top_p;
    float min_p;
    float typical_p;
    float tfs;
    float rep_pen;
    int32_t rep_pen_range;
    float presence_penalty;
    int32_t mirostat; // 0 off, 1 or 2
    float mirostat_eta;
    float mirostat_tau;
    int32_t sampler_order[QV_SAMPLER_MAX];
    int32_t sampler_len; // used entries of sampler_order
    bool allow_eos_token;
    const char * stop_sequences[QV_MAX_STOP_SEQUENCES];
    bool stream_tokens;
    const char * grammar_text; // "" = none
    bool grammar_retain_state;
    bool quiet;
    float dynamic_temp_range;
    struct logit_bias logit_biases[QV_MAX_LOGIT_BIASES];
};

struct generation_outputs {
    int32_t status; // 1 success, 0 failure
    char text[QV_OUTPUT_TEXT_SIZE]; // NUL-terminated, at most 32,767 bytes
};

struct token_count_result {
    int32_t count;
    int32_t * ids; // owned by the library: valid until the next token_count
};

// The host builds these records byte by byte: the layout is the contract.
static_assert(sizeof(bool) == 1 && sizeof(void *) == 8, "host records assume LP64 with one-byte bool");
static_assert(offsetof(load_model_inputs, threads) == 0, "layout");
static_assert(offsetof(load_model_inputs, blas_threads) == 4, "layout");
static_assert(offsetof(load_model_inputs, max_context_length) == 8, "layout");
static_assert(offsetof(load_model_inputs, low_vram) == 12, "layout");
static_assert(offsetof(load_model_inputs, use_mmq) == 13, "layout");
static_assert(offsetof(load_model_inputs, executable_dir) == 16, "layout");
static_assert(offsetof(load_model_inputs, model_path) == 24, "layout");
static_assert(offsetof(load_model_inputs, lora_path) == 32, "layout");
static_assert(offsetof(load_model_inputs, lora_base_path) == 40, "layout");
static_assert(offsetof(load_model_inputs, use_mmap) == 48, "layout");
static_assert(offsetof(load_model_inputs, use_mlock) == 49, "layout");
static_assert(offsetof(load_model_inputs, use_smart_context) == 50, "layout");
static_assert(offsetof(load_model_inputs, use_context_shift) == 51, "layout");
static_assert(offsetof(load_model_inputs, opencl_selector) == 52, "layout");
static_assert(offsetof(load_model_inputs, cuda_main_device) == 56, "layout");
static_assert(offsetof(load_model_inputs, blas_batch_size) == 60, "layout");
static_assert(offsetof(load_model_inputs, debug_mode) == 64, "layout");
static_assert(offsetof(load_model_inputs, forced_file_format) == 68, "layout");
static_assert(offsetof(load_model_inputs, gpu_layers) == 72, "layout");
static_assert(offsetof(load_model_inputs, rope_freq_scale) == 76, "layout");
static_assert(offsetof(load_model_inputs, rope_freq_base) == 80, "layout");
static_assert(offsetof(load_model_inputs, banned_tokens) == 88, "layout");
static_assert(offsetof(load_model_inputs, tensor_split) == 216, "layout");
static_assert(sizeof(load_model_inputs) == 280, "layout");

static_assert(offsetof(generation_inputs, seed) == 0, "layout");
static_assert(offsetof(generation_inputs, prompt) == 8, "layout");
static_assert(offsetof(generation_inputs, memory) == 16, "layout");
static_assert(offsetof(generation_inputs, max_context_length) == 24, "layout");
static_assert(offsetof(generation_inputs, max_length) == 28, "layout");
static_assert(offsetof(generation_inputs, temperature) == 32, "layout");
static_assert(offsetof(generation_inputs, top_k) == 36, "layout");
static_assert(offsetof(generation_inputs, top_a) == 40, "layout");
static_assert(offsetof(generation_inputs, top_p) == 44, "layout");
static_assert(offsetof(generation_inputs, min_p) == 48, "layout");
static_assert(offsetof(generation_inputs, typical_p) == 52, "layout");
static_assert(offsetof(generation_inputs, tfs) == 56, "layout");
static_assert(offsetof(generation_inputs, rep_pen) == 60, "layout");
static_assert(offsetof(generation_inputs, rep_pen_range) == 64, "layout");
static_assert(offsetof(generation_inputs, presence_penalty) == 68, "layout");
static_assert(offsetof(generation_inputs, mirostat) == 72, "layout");
static_assert(offsetof(generation_inputs, mirostat_eta) == 76, "layout");
static_assert(offsetof(generation_inputs, mirostat_tau) == 80, "layout");
static_assert(offsetof(generation_inputs, sampler_order) == 84, "layout");
static_assert(offsetof(generation_inputs, sampler_len) == 112, "layout");
static_assert(offsetof(generation_inputs, allow_eos_token) == 116, "layout");
static_assert(offsetof(generation_inputs, stop_sequences) == 120, "layout");
static_assert(offsetof(generation_inputs, stream_tokens) == 248, "layout");
static_assert(offsetof(generation_inputs, grammar_text) == 256, "layout");
static_assert(offsetof(generation_inputs, grammar_retain_state) == 264, "layout");
static_assert(offsetof(generation_inputs, quiet) == 265, "layout");
static_assert(offsetof(generation_inputs, dynamic_temp_range) == 268, "layout");
static_assert(offsetof(generation_inputs, logit_biases) == 272, "layout");
static_assert(sizeof(generation_inputs) == 400, "layout");

static_assert(sizeof(logit_bias) == 8, "layout");
static_assert(offsetof(generation_outputs, status) == 0, "layout");
static_assert(offsetof(generation_outputs, text) == 4, "layout");
static_assert(sizeof(generation_outputs) == 32772, "layout");
static_assert(offsetof(token_count_result, ids) == 8 && sizeof(token_count_result) == 16, "layout");

// ---------------------------------------------------------------------------
// Exported functions

// Loads the model file of the request (detected or forced format). True only
// when the load succeeded; until then the functions that need a model answer
// "not initialized". Host's model thread only, never while generate runs.
GGML_API bool load_model(const load_model_inputs inputs);

// Runs one request on a copy of inputs, fills the host's output and returns a
// copy of it. Without a loaded model: status 0, empty text, generation_finished
// set. Any failure inside is status 0; nothing is thrown.
GGML_API generation_outputs generate(const generation_inputs inputs, generation_outputs & output);

// Asks the running request to stop at its next budget check (stop reason 0).
// Always true; harmless with no request running. Any thread.
GGML_API bool abort_generate();

// Text of streamed piece idx of the current request, or NULL when idx is not in
// [0, get_stream_count()). Owned by the library and unchanged until the next
// generate begins. Any thread.
GGML_API const char * new_token(int32_t idx);

// Number of pieces streamed so far by the current request. Any thread.
GGML_API int32_t get_stream_count();

// Whether the current (or last) request has ended, successfully or not. Any thread.
GGML_API bool has_finished();

// The text generated so far; owned by the library, valid until the next call
// of this function. Call it from one polling thread at a time.
GGML_API const char * get_pending_output();

// Statistics of the last completed request (speeds in milliseconds per token).
// -1 for the seed and the stop reason before the first request. Any thread.
GGML_API float   get_last_eval_time();
GGML_API float   get_last_process_time();
GGML_API int32_t get_last_token_count();
GGML_API int32_t get_last_seed();
GGML_API int32_t get_total_gens();
GGML_API int32_t get_last_stop_reason();

// Tokenizes input with the loaded format's tokenizer. The ids are owned by the
// library and valid until the next call; count 0 and NULL without a model or
// when the tokenizer rejects the text. Host's model thread only.
GGML_API token_count_result token_count(const char * input);

// ---------------------------------------------------------------------------
// Exported data (read by the host; written by the library as noted).

// Streamed pieces of the current request, in order; guarded by output_mutex.
// A deque, so that appending never moves the text of earlier pieces.
GGML_API std::deque<std::string> generated_tokens;

// Polled values: atomics with the layout of their plain types.
GGML_API std::atomic<bool>    generation_finished; // false while a request runs
GGML_API std::atomic<float>   last_eval_time;      // generation speed of the last request
GGML_API std::atomic<float>   last_process_time;   // prompt processing speed of the last request
GGML_API std::atomic<int32_t> last_token_count;
GGML_API std::atomic<int32_t> last_seed;           // -1 before the first request
GGML_API std::atomic<int32_t> total_gens;          // requests completed successfully
GGML_API std::atomic<int32_t> last_stop_reason;    // -1 none, 0 budget or abort, 1 end of sequence, 2 stop text

// Paths and environment entries of the load (host's model thread writes them).
GGML_API std::string lora_filename;
GGML_API std::string lora_base;
GGML_API std::string executable_path;
GGML_API std::string platformenv;
GGML_API std::string deviceenv;

// Active grammar state and the parsed grammar of the requests.
GGML_API struct llama_grammar * grammar;
GGML_API grammar_parser::parse_state parsed_grammar;

// Byte-level escape texts: entry b is the UTF-8 text of the code point the
// byte-level BPE encoding gives byte b. Filled when the library is loaded.
GGML_API std::vector<std::string> special;

// Token texts of an RWKV model, in id order.
GGML_API std::vector<std::string> rwkv_vocab;
