// The exported functions and data of the host interface. Each function is a
// thin guard around the adapter's entry points: it answers "not initialized"
// until a load has succeeded and keeps every exception on this side.

#include "expose.h"
#include "model_adapter.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

// ---------------------------------------------------------------------------
// Exported data

std::deque<std::string> generated_tokens;

std::atomic<bool>    generation_finished{false};
std::atomic<float>   last_eval_time{0.0f};
std::atomic<float>   last_process_time{0.0f};
std::atomic<int32_t> last_token_count{0};
std::atomic<int32_t> last_seed{-1};
std::atomic<int32_t> total_gens{0};
std::atomic<int32_t> last_stop_reason{-1};

std::string lora_filename;
std::string lora_base;
std::string executable_path;
std::string platformenv;
std::string deviceenv;

struct llama_grammar * grammar = nullptr;
grammar_parser::parse_state parsed_grammar;

// Encodes one code point in one to three bytes, which covers values up to U+FFFF. For U+0120 the
// two-byte form gives 0xC4 (0xC0 | 4) and 0xA0 (0x80 | 0x20).
static void append_utf8(std::string & out, uint32_t cp) {
    if (cp < 0x80) {
        out += (char) cp;
    } else if (cp < 0x800) {
        out += (char) (0xC0 | (cp >> 6));
        out += (char) (0x80 | (cp & 0x3F));
    } else {
        out += (char) (0xE0 | (cp >> 12));
        out += (char) (0x80 | ((cp >> 6) & 0x3F));
        out += (char) (0x80 | (cp & 0x3F));
    }
}

// Printable bytes keep their own code point; the others, in increasing
// order, take the code points from U+0100 upward.
static std::vector<std::string> byte_escape_table() {
    std::vector<std::string> table(256);
    uint32_t next = 0x100;
    for (uint32_t b = 0; b < 256; b++) {
        // Bytes 0 to 32, 127 to 160 and 173 are remapped, 68 in all, so they take U+0100 to
        // U+0143. The space, byte 32, becomes U+0120 and byte 173 the last one. The loop must run
        // in increasing byte order, because next hands out the code points in sequence.
        const bool keeps_own = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174);
        append_utf8(table[b], keeps_own ? b : next++);
    }
    return table;
}

std::vector<std::string> special = byte_escape_table();
std::vector<std::string> rwkv_vocab;

// ---------------------------------------------------------------------------
// State of this unit

static FileFormat          detected_file_format = FF_UNKNOWN;
static FileFormatExtraMeta file_format_meta;
// Backs the pointer that token_count hands out, so it has to outlive the call.
static std::vector<int32_t> token_count_ids;

static std::string configuredenv;

// The host must pass texts, never NULL; a NULL is read as an empty text
// rather than handed to std::string.
static const char * text_or_empty(const char * text) {
    return text != nullptr ? text : "";
}

static void warn_not_initialized() {
    printf("\nWarning: Quorvane not initialized!\n");
    fflush(stdout);
}

// ---------------------------------------------------------------------------
// Load

// The three device-selection entries. setenv copies its text, so a later load
// that rewrites these strings leaves no dangling entry in the environment.
static void publish_device_environment(int32_t selector) {
    // Only the two lowest decimal digits select: 12 gives platform 1 and device 2, and 123 gives
    // platform 2 and device 3. A selector of 0 publishes "0" for all three entries.
    const std::string configured = selector > 0 ? "1" : "0";
    const std::string platform = std::to_string((selector % 100) / 10);
    const std::string device = std::to_string(selector % 10);
    configuredenv = "GGML_OPENCL_CONFIGURED=" + configured;
    platformenv = "GGML_OPENCL_PLATFORM=" + platform;
    deviceenv = "GGML_OPENCL_DEVICE=" + device;
    // The last argument makes setenv overwrite, so a later load's selection replaces the earlier
    // one.
    setenv("GGML_OPENCL_CONFIGURED", configured.c_str(), 1);
    setenv("GGML_OPENCL_PLATFORM", platform.c_str(), 1);
    setenv("GGML_OPENCL_DEVICE", device.c_str(), 1);
}

// The alternative codes tried, in order, after an attempt at first_code asked
// for another version; empty for families with one version.
static std::vector<FileFormat> retry_rungs(int32_t first_code) {
    // The range tests rely on the codes of a family being consecutive in FileFormat; a code
    // inserted between them would change which family it falls into.
    if (first_code >= FF_GPTJ_1 && first_code <= FF_GPTJ_5) {
        if (first_code == FF_GPTJ_1) {
            return {FF_GPTJ_4, FF_GPTJ_3, FF_GPTJ_2};
        }
        return {FF_GPTJ_3, FF_GPTJ_2};
    }
    if (first_code >= FF_GPT2_1 && first_code <= FF_GPT2_4) {
        return {FF_GPT2_3, FF_GPT2_2};
    }
    if (first_code >= FF_NEOX_1 && first_code <= FF_NEOX_7) {
        if (first_code == FF_NEOX_2) {
            return {FF_NEOX_3, FF_NEOX_1};
        }
        return {FF_NEOX_5, FF_NEOX_1};
    }
    return {};
}

// The name is used only in the load messages. Any code not listed here, an unknown forced one
// included, is reported as LLAMA.
static const char * family_name(int32_t code) {
    if (code >= FF_GPTJ_1 && code <= FF_GPTJ_5) {
        return "GPT-J";
    }
    if (code >= FF_GPT2_1 && code <= FF_GPT2_4) {
        return "GPT-2";
    }
    if (code >= FF_NEOX_1 && code <= FF_NEOX_7) {
        return "GPT-NEO-X";
    }
    if (code == FF_MPT_1) {
        return "MPT";
    }
    if (code == FF_RWKV_1 || code == FF_RWKV_2) {
        return "RWKV";
    }
    if (code == FF_GGUF_FALCON) {
        return "FALCON";
    }
    return "LLAMA";
}

// The loader comes in as a function, so the retry order does not depend on what an attempt does.
// Only MODEL_LOAD_RETRY moves on to the next code; success or any other outcome ends the loop. If
// FF_GPTJ_1 asks for a retry and FF_GPTJ_4 then loads, FF_GPTJ_3 is never tried and the answer is
// true.
bool frontend_load_with_retries(const load_model_inputs & inputs, int32_t first_code, FileFormatExtraMeta meta,
                                frontend_load_attempt attempt) {
    const char * family = family_name(first_code);
    printf("\n---\nIdentified as %s model: (ver %d)\nAttempting to Load...\n---\n", family, (int) first_code);
    ModelLoadOutcome res = attempt(inputs, file_format_of_code(first_code), meta);
    for (FileFormat rung : retry_rungs(first_code)) {
        if (res != MODEL_LOAD_RETRY) {
            break;
        }
        // Recorded before the attempt, so the unit's format names the code being tried, whatever
        // the outcome.
        detected_file_format = rung;
        printf("\n---\nRetrying as %s model: (ver %d)\nAttempting to Load...\n---\n", family, (int) rung);
        res = attempt(inputs, rung, meta);
    }
    // A retry request that remains after the last code counts as a failure.
    return res == MODEL_LOAD_OK;
}

// Prepares everything an attempt may read (texts, LoRA names, format, environment, executable
// path) and only then starts the attempts. frontend_loaded is cleared first and set last, so an
// exception at any point between leaves the library not loaded.
bool load_model(const load_model_inputs inputs) {
    try {
        // A new load replaces the old one; until it succeeds nothing counts as loaded.
        frontend_loaded = false;

        // The argument is const, so NULL texts are replaced in a copy, and the loader is given
        // that copy. The loop below binds each array slot by reference to change the copy's
        // pointers themselves.
        load_model_inputs in = inputs;
        in.executable_dir = text_or_empty(inputs.executable_dir);
        in.model_path = text_or_empty(inputs.model_path);
        in.lora_path = text_or_empty(inputs.lora_path);
        in.lora_base_path = text_or_empty(inputs.lora_base_path);
        for (const char *& banned : in.banned_tokens) {
            banned = text_or_empty(banned);
        }

        // Copied into strings because the host's texts may be gone after the call.
        lora_filename = in.lora_path;
        lora_base = in.lora_base_path;

        // The file is examined even when a format is forced: forcing replaces the code alone, and
        // file_format_meta is still passed to each attempt.
        int32_t code = check_file_format(in.model_path, &file_format_meta);
        if (inputs.forced_file_format != 0) {
            printf("\nWARNING: FILE FORMAT FORCED TO VER %d\nIf incorrect, loading may fail or crash.\n",
                   inputs.forced_file_format);
            code = inputs.forced_file_format;
        }
        detected_file_format = file_format_of_code(code);

        // Has to precede the attempts, so that a backend started by the load finds the selection
        // in the environment.
        publish_device_environment(in.opencl_selector);
        executable_path = in.executable_dir;

        const bool ok = frontend_load_with_retries(in, code, file_format_meta, gpttype_load_model);
        fflush(stdout);
        frontend_loaded = ok;
        return ok;
    } catch (const std::exception & e) {
        fprintf(stderr, "%s: %s\n", "load_model", e.what());
    } catch (...) {
        fprintf(stderr, "%s: unknown error\n", "load_model");
    }
    frontend_loaded = false;
    return false;
}

// ---------------------------------------------------------------------------
// Requests

static generation_outputs failed_request(generation_outputs & output) {
    output.status = 0;
    output.text[0] = '\0';
    generation_finished = true;
    return output;
}

// Both ways to fail, no model and an exception from the adapter, end in failed_request, so the
// host's output is filled in either case.
generation_outputs generate(const generation_inputs inputs, generation_outputs & output) {
    if (!frontend_loaded) {
        warn_not_initialized();
        return failed_request(output);
    }
    try {
        // A shallow copy: only the pointers are duplicated, so the host must keep its texts alive
        // until the call returns.
        generation_inputs in = inputs;
        in.prompt = text_or_empty(inputs.prompt);
        in.memory = text_or_empty(inputs.memory);
        in.grammar_text = text_or_empty(inputs.grammar_text);
        for (const char *& stop : in.stop_sequences) {
            stop = text_or_empty(stop);
        }
        return gpttype_generate(in, output);
    } catch (const std::exception & e) {
        fprintf(stderr, "%s: %s\n", "generate", e.what());
    } catch (...) {
        fprintf(stderr, "%s: unknown error\n", "generate");
    }
    return failed_request(output);
}

// The warning does not end the call: the abort is passed to the adapter with or without a model.
bool abort_generate() {
    if (!frontend_loaded) {
        warn_not_initialized();
    }
    return gpttype_generate_abort();
}

const char * new_token(int32_t idx) {
    // The range test and the lookup share one lock, because the model thread may change the list
    // between them. With 3 pieces streamed, idx 0 to 2 give a text, while 3 and -1 give NULL.
    std::lock_guard<std::mutex> lock(output_mutex);
    if (idx < 0 || (size_t) idx >= generated_tokens.size()) {
        return nullptr;
    }
    return generated_tokens[(size_t) idx].c_str();
}

int32_t get_stream_count() {
    std::lock_guard<std::mutex> lock(output_mutex);
    return (int32_t) generated_tokens.size();
}

// Starts out false, so before the first request a poller reads "not finished" although nothing
// runs.
bool has_finished() {
    return generation_finished;
}

const char * get_pending_output() {
    if (!frontend_loaded) {
        warn_not_initialized();
        // Without a model the adapter is not asked; the answer is the text pending_output_copy
        // already holds, so the host gets a valid pointer here too, never NULL.
        std::lock_guard<std::mutex> lock(output_mutex);
        return pending_output_copy.c_str();
    }
    return gpttype_get_pending_output().c_str();
}

// This and the getters below each read one atomic, with no lock and no check for a loaded model.
// Two calls in a row may fall on either side of an update, so read them after has_finished answers
// true if the values must belong together.
float get_last_eval_time() {
    return last_eval_time;
}

float get_last_process_time() {
    return last_process_time;
}

int32_t get_last_token_count() {
    return last_token_count;
}

int32_t get_last_seed() {
    return last_seed;
}

int32_t get_total_gens() {
    return total_gens;
}

int32_t get_last_stop_reason() {
    return last_stop_reason;
}

token_count_result token_count(const char * input) {
    if (!frontend_loaded) {
        warn_not_initialized();
        return {0, nullptr};
    }
    // Tokenizing goes into a local list, so the ids of the previous call stay intact until the new
    // result is complete.
    std::vector<int32_t> ids;
    try {
        ids = gpttype_get_token_arr(input != nullptr ? input : "");
    } catch (const std::exception & e) {
        // A tokenizer that rejects the text (e.g. malformed UTF-8) gives an
        // empty answer rather than an exception across the boundary.
        fprintf(stderr, "%s: %s\n", "token_count", e.what());
        ids.clear();
    }
    token_count_ids.swap(ids); // the previous call's ids are released here
    // data() of an empty vector need not be null, so the empty answer spells out NULL. Empty input
    // and rejected text both end here when no ids result.
    if (token_count_ids.empty()) {
        return {0, nullptr};
    }
    return {(int32_t) token_count_ids.size(), token_count_ids.data()};
}
