#pragma once

// The shared parameter record of a generation run and the helpers around it.
// Plain records and functions; nothing here keeps state of its own, so any
// thread may use them on records it owns.

#include "ggml.h"
#include "llama.h"
#include "sampling.h"

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <tuple>
#include <vector>

// Marks the C++ functions of this unit that the library exports (C++ linkage:
// among them all that answer a C++ object); those marked GGML_API are exported
// with C linkage.
#define COMMON_API __attribute__((visibility("default")))

// Number of physical cores: distinct thread-sibling sets listed by the kernel,
// else a guess from the hardware thread count. Never below 1.
COMMON_API int32_t get_num_physical_cores();

// The same, reading "<cpu_root>cpu<N>/topology/thread_siblings" and falling
// back to hw_threads (0 = unknown): 4 when unknown, hw_threads up to 4, else
// half of it. Not exported: reached by the unit tests only.
int32_t get_num_physical_cores_from(const std::string & cpu_root, unsigned hw_threads);

struct gpt_params {
    uint32_t seed            = 0xFFFFFFFF; // -1: the consumer picks a time-based seed
    int32_t  n_threads       = get_num_physical_cores();
    int32_t  n_threads_batch = -1;  // -1: n_threads
    int32_t  n_predict       = -1;  // -1 unlimited, -2 until the context is full
    int32_t  ctx_size        = 512; // 0: the model's
    int32_t  batch_size      = 512;
    int32_t  keep            = 0;   // -1: all of the prompt
    int32_t  draft           = 8;
    int32_t  chunks          = -1;  // -1: all
    int32_t  parallel        = 1;
    int32_t  sequences       = 1;
    float    p_accept        = 0.5f;
    float    p_split         = 0.1f;
    int32_t  n_gpu_layers       = -1; // -1: the runtime's default
    int32_t  n_gpu_layers_draft = -1;
    int32_t  main_gpu           = 0;
    float    tensor_split[LLAMA_MAX_DEVICES] = {0};
    int32_t  grp_attn_n = 1;
    int32_t  grp_attn_w = 512;
    float    rope_freq_base   = 0.0f; // 0: the model's
    float    rope_freq_scale  = 0.0f; // 0: the model's
    float    yarn_ext_factor  = -1.0f; // negative: the runtime's choice
    float    yarn_attn_factor = 1.0f;
    float    yarn_beta_fast   = 32.0f;
    float    yarn_beta_slow   = 1.0f;
    int32_t  yarn_orig_ctx    = 0;     // 0: the model's training context
    int8_t   rope_scaling     = LLAMA_ROPE_SCALING_UNSPECIFIED;

    // The current request's sampler settings, carried from the front end's
    // request to its sampler chain; the command line never sets them.
    int32_t top_k              = 40;
    float   top_p              = 0.95f;
    float   min_p              = 0.0f;
    float   tfs                = 1.0f;
    float   typical_p          = 1.0f;
    float   temperature        = 0.8f;
    float   rep_pen            = 1.1f;
    int32_t rep_pen_range      = 64;
    float   presence_penalty   = 0.0f;
    int32_t mirostat           = 0;
    float   mirostat_tau       = 5.0f;
    float   mirostat_eta       = 0.1f;
    float   dynamic_temp_range = 0.0f;

    struct llama_sampling_params sampling;

    std::string model             = "models/7B/ggml-model-f16.gguf";
    std::string model_draft       = "";
    std::string alias             = "unknown";
    std::string prompt            = "";
    std::string file              = ""; // path of the prompt file
    std::string prompt_cache      = "";
    std::string in_prefix         = "";
    std::string in_suffix         = "";
    std::vector<std::string> reverse_prompt; // texts that stop generation and return control
    std::string logdir            = "";  // empty: no YAML logs

    // Ended by an entry with an empty key once non-empty.
    std::vector<llama_model_kv_override> kv_overrides;

    std::vector<std::tuple<std::string, float>> lora; // path, scale
    std::string lora_base = "";

    int32_t  ppl_stride      = 0;
    int32_t  ppl_output_type = 0;
    bool     hellaswag       = false;
    uint64_t hellaswag_tasks = 400;

    bool mul_mat_q         = true;
    bool random_prompt     = false;
    bool color             = false;
    bool interactive       = false;
    bool chatml            = false;
    bool prompt_cache_all  = false;
    bool prompt_cache_ro   = false;
    bool embedding         = false;
    bool escape            = false;
    bool interactive_first = false;
    bool multiline_input   = false;
    bool simple_io         = false;
    bool cont_batching     = false;
    bool in_prefix_bos     = false;
    bool ignore_eos        = false;
    bool instruct          = false;
    bool all_logits        = false;
    bool use_mmap          = true;
    bool mlock             = false;
    bool numa              = false;
    bool verbose_prompt    = false;
    bool infill            = false;
    bool dump_kv_cache     = false;
    bool no_kv_offload     = false;

    std::string cache_type_k = "f16";
    std::string cache_type_v = "f16";

    std::string mmproj = "";
    std::string image  = "";
};

// Element type of a KV-cache type name ("f16", "q8_0", "q4_0", "q4_1", "q5_0",
// "q5_1", exact case). Throws std::runtime_error "Invalid cache type: <name>".
COMMON_API enum ggml_type parse_kv_cache_type(const std::string & s);

// Load options from the record. tensor_split and kv_overrides point into params,
// which must outlive the options. A non-empty override list must end with an
// empty key (fatal otherwise).
COMMON_API struct llama_model_params llama_model_params_from_gpt_params(const gpt_params & params);

// Context options from the record; throws for an unknown cache type name.
COMMON_API struct llama_context_params llama_context_params_from_gpt_params(const gpt_params & params);

// Loads the model, creates its context, applies the LoRA adapters and warms up.
// Both NULL (after a line on standard error) when a step fails; nothing that
// was created is left behind. The caller frees both (llama_free, llama_free_model).
COMMON_API std::tuple<struct llama_model *, struct llama_context *> llama_init_from_gpt_params(gpt_params & params);

// Batch rows: clear sets the count to 0; add appends one row (the batch must
// have room for it and its sequence ids; nothing is checked).
COMMON_API void llama_batch_clear(struct llama_batch & batch);
COMMON_API void llama_batch_add(struct llama_batch & batch, llama_token id, llama_pos pos,
                                const std::vector<llama_seq_id> & seq_ids, bool logits);

// ---------------------------------------------------------------------------
// Token wrappers over the runtime's buffer-based calls. They throw what the
// tokenizer throws (malformed UTF-8 on a BPE vocabulary, a missing byte token).

// Token ids of text; with add_bos the BOS token first, with special the texts
// of special tokens stay whole.
COMMON_API std::vector<llama_token> llama_tokenize(const struct llama_model * model, const std::string & text, bool add_bos,
                                                   bool special = false);
COMMON_API std::vector<llama_token> llama_tokenize(const struct llama_context * ctx, const std::string & text, bool add_bos,
                                                   bool special = false);

// The token's text piece; may hold NUL bytes and need not be valid UTF-8.
// (Defined with the runtime's piece code, which shares it with the grammar.)
COMMON_API std::string llama_token_to_piece(const struct llama_context * ctx, llama_token token);

// Pieces joined back into text. The SPM form drops the blank that tokenizing
// put in front of the first word (the piece after a leading BOS, else the very
// first piece); the BPE form joins the pieces unchanged.
COMMON_API std::string llama_detokenize_spm(const struct llama_context * ctx, const std::vector<llama_token> & tokens);
COMMON_API std::string llama_detokenize_bpe(const struct llama_context * ctx, const std::vector<llama_token> & tokens);

// Whether a BOS token goes in front of a prompt: what the model file says, or,
// when it says nothing, true exactly for an SPM vocabulary.
COMMON_API bool llama_should_add_bos_token(const struct llama_model * model);

// ---------------------------------------------------------------------------
// Command line and diagnostics dumps. All print to the standard streams or the
// given stream from the calling thread; none keeps state between calls.

// Fills params from argv[1..argc). False when help was asked for (nothing after
// it is read). A bad argument throws std::invalid_argument whose text is the
// message; fields set before it keep their values. "--version" ends the process.
GGML_API bool gpt_params_parse_ex(int argc, char ** argv, gpt_params & params);

// The same for a program's main: on help prints the usage and exits 0; on a bad
// argument prints the message and the usage (with defaults) and exits 1.
GGML_API bool gpt_params_parse(int argc, char ** argv, gpt_params & params);

// The help text on standard output, showing the values of params.
GGML_API void gpt_print_usage(int argc, char ** argv, const gpt_params & params);

// Sampler names separated by ';' as the one-letter sequence; unknown names are skipped.
COMMON_API std::string parse_samplers_input(const std::string & input);

// Rewrites backslash escapes (\n \r \t \' \" \\ \xHH) in place; others stay as written.
GGML_API void process_escapes(std::string & input);

// YAML entries on stream. A NULL text counts as empty.
GGML_API void dump_string_yaml_multiline(FILE * stream, const char * prop_name, const char * data);
GGML_API void dump_vector_float_yaml(FILE * stream, const char * prop_name, const std::vector<float> & data);
GGML_API void dump_vector_int_yaml(FILE * stream, const char * prop_name, const std::vector<int> & data);

// The run record: build, CPU features, model and every user setting. lctx may
// be NULL (no vocabulary size, no end-of-sequence check); model_desc may be NULL.
GGML_API void dump_non_result_info_yaml(FILE * stream, const gpt_params & params, const struct llama_context * lctx,
                                        const std::string & timestamp, const std::vector<int> & prompt_tokens,
                                        const char * model_desc);

// Local time as "YYYY_MM_DD-HH_MM_SS.nnnnnnnnn", which sorts as it reads.
COMMON_API std::string get_sortable_timestamp();

// Creates the directory path and its missing parents with mode 0755 (no
// shell involved). True when it exists as a directory afterwards; false when a
// part of it is something else or cannot be created.
GGML_API bool create_directory_with_parents(const std::string & path);

// Character maps of a KV-cache view on standard output, row_size cells per line
// (below 1: one line). The first shows how many sequences hold each cell, the
// second which ones.
GGML_API void dump_kv_cache_view(const struct llama_kv_cache_view & view, int row_size = 80);
GGML_API void dump_kv_cache_view_seqs(const struct llama_kv_cache_view & view, int row_size = 40);

// "system_info: n_threads = ..." with the thread counts and the CPU features.
COMMON_API std::string get_system_info(const gpt_params & params);

// One of ten prompt openers, chosen by one draw of rng.
COMMON_API std::string gpt_random_prompt(std::mt19937 & rng);
