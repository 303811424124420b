#pragma once

// The front end's side of model loading and generation: the process-wide
// adapter state shared by the exported unit and the load/generation paths,
// and the gpttype_* entry points behind the exported functions. File-format
// codes and their detection are in file-format.h.
//
// Threading: everything here runs on the host's model thread, except what is
// marked as polled: those values are atomics or guarded by output_mutex.

#include "expose.h"
#include "file-format.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

struct gpt_params;

// Answer of one load attempt.
enum ModelLoadOutcome {
    MODEL_LOAD_FAILED = 0,
    MODEL_LOAD_OK     = 1,
    MODEL_LOAD_RETRY  = 2, // try another version of the same family
};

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
// first_code may be any integer: one that names no format is announced as a
// LLaMA model with its own number and attempted as FF_UNKNOWN. True only when
// the final answer is MODEL_LOAD_OK.
bool frontend_load_with_retries(const load_model_inputs & inputs, int32_t first_code, FileFormatExtraMeta meta,
                                frontend_load_attempt attempt);
