#pragma once

// The front end's side of model loading and generation: file-format codes,
// header detection, the process-wide adapter state shared by the exported
// unit and the load/generation paths, and the gpttype_* entry points behind
// the exported functions.
//
// Threading: everything here runs on the host's model thread, except what is
// marked as polled: those values are atomics or guarded by output_mutex.

#include "expose.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

struct gpt_params;

// Family and generation of a model file; the code selects loader, evaluator,
// tokenizer and end-of-sequence token. Compared as signed integers.
enum FileFormat {
    FF_UNKNOWN = 0,

    FF_LLAMA_GGML  = 1, // "ggml" without a version word
    FF_LLAMA_GGMF  = 2,
    FF_LLAMA_GGJT1 = 3,
    FF_LLAMA_GGJT2 = 4, // unshuffled block layout
    FF_LLAMA_GGJT3 = 5, // version 3 and later

    FF_GGUF        = 6,   // any architecture but falcon
    FF_GGUF_FALCON = 600, // same load path as FF_GGUF

    FF_GPTJ_1 = 100,
    FF_GPTJ_2 = 101, // only reached by the retry ladder
    FF_GPTJ_3 = 102,
    FF_GPTJ_4 = 103, // unshuffled block layout
    FF_GPTJ_5 = 104,

    FF_GPT2_1 = 200,
    FF_GPT2_2 = 201,
    FF_GPT2_3 = 202, // unshuffled block layout
    FF_GPT2_4 = 203,

    FF_RWKV_1 = 300, // "ggmf" version 100
    FF_RWKV_2 = 301, // "ggmf" version 101

    FF_NEOX_1 = 400, // only reached by the retry ladder
    FF_NEOX_2 = 401,
    FF_NEOX_3 = 402, // only reached by the retry ladder
    FF_NEOX_4 = 403, // parallel residual, unshuffled block layout
    FF_NEOX_5 = 404, // no parallel residual, unshuffled block layout
    FF_NEOX_6 = 405, // parallel residual
    FF_NEOX_7 = 406, // no parallel residual

    FF_MPT_1 = 500,
};

// Two values of a GGUF header that the load needs (8 bytes, passed by value).
struct FileFormatExtraMeta {
    int32_t n_ctx_train  = 2048; // training context length
    int32_t file_version = 0;    // GGUF container version
};
static_assert(sizeof(FileFormatExtraMeta) == 8, "passed by value between units");

// Answer of one load attempt.
enum ModelLoadOutcome {
    MODEL_LOAD_FAILED = 0,
    MODEL_LOAD_OK     = 1,
    MODEL_LOAD_RETRY  = 2, // try another version of the same family
};

// Reads the header of the file at fname and answers its format. FF_UNKNOWN
// for an unknown magic, an unreadable file (after a line on stderr), a file
// that ends inside the header words a branch needs, or a GGUF file the GGUF
// reader refuses. meta (may be NULL) is written only by a GGUF file with an
// architecture. Never keeps the file open; safe from any thread.
FileFormat check_file_format(const std::string & fname, FileFormatExtraMeta * meta);

// Wall-clock stopwatch of a request: timer_check answers the seconds since the
// last timer_start (or since the library was loaded), cut to whole milliseconds.
void   timer_start();
double timer_check();

// ---------------------------------------------------------------------------
// Adapter state: one instance each, process-wide.

// Parameter record of the last load attempt (NULL before any). Owned here.
extern gpt_params * adapter_params;

// True only once a load answered MODEL_LOAD_OK; before that every function
// that needs a model answers "not initialized". Written by load_model.
extern std::atomic<bool> frontend_loaded;

extern FileFormat  loaded_file_format;
extern std::string loaded_model_path;
extern int32_t     adapter_debug_mode;

// The text generated so far in the current request and the copy handed to the
// host; both, and generated_tokens, only under output_mutex.
extern std::string pending_output;
extern std::string pending_output_copy;
extern std::mutex  output_mutex;

// Tokens still to generate, and the budget left when a request stopped early.
// Atomic: abort_generate moves one into the other from the polling thread.
extern std::atomic<int32_t> remaining_tokens;
extern std::atomic<int32_t> unused_tokens;

// Starts a request's published state: empties the pending output, its copy
// and the streamed pieces under output_mutex, clears generation_finished and
// sets the stop reason to 0.
void gpttype_begin_output();

// Publishes one generated piece: appended to generated_tokens when stream is
// set and to pending_output, both under output_mutex. Earlier pieces stay where
// they are, so texts handed out by new_token remain valid.
void gpttype_append_output(const std::string & piece, bool stream);

// ---------------------------------------------------------------------------
// Entry points behind the exported functions (host's model thread).

// One load attempt in one format; answers a ModelLoadOutcome.
ModelLoadOutcome gpttype_load_model(const load_model_inputs inputs, FileFormat in_file_format,
                                    FileFormatExtraMeta in_file_format_meta);

// Runs one request and fills output (status 0 and an empty text on failure);
// sets generation_finished when it returns. Returns a copy of output.
generation_outputs gpttype_generate(const generation_inputs inputs, generation_outputs & output);

// Copies pending_output into pending_output_copy under output_mutex and answers
// the copy, valid until the next call. Safe from the polling thread.
const std::string & gpttype_get_pending_output();

// Moves a remaining budget above 0 into unused_tokens and zeroes it, so the
// running loop stops at its next check; with no budget left it changes
// nothing. Always true. Safe from the polling thread.
bool gpttype_generate_abort();

// The token ids of text under the loaded format's tokenizer (empty when no
// tokenizer is loaded). May throw what the tokenizer throws.
std::vector<int> gpttype_get_token_arr(const std::string & input);

// ---------------------------------------------------------------------------
// Load dispatch

typedef ModelLoadOutcome (*frontend_load_attempt)(const load_model_inputs inputs, FileFormat in_file_format,
                                                  FileFormatExtraMeta in_file_format_meta);

// Announces the family of first_code and loads it with attempt; while an
// attempt answers MODEL_LOAD_RETRY, walks the family's ladder of other
// versions (GPT-J 100: 103, 102, 101; other GPT-J: 102, 101; GPT-2: 202, 201;
// GPT-NeoX 401: 402, 400; other GPT-NeoX: 404, 400), announcing each rung.
// True only when the final answer is MODEL_LOAD_OK.
bool frontend_load_with_retries(const load_model_inputs & inputs, FileFormat first_code, FileFormatExtraMeta meta,
                                frontend_load_attempt attempt);
