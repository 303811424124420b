// The front end's process-wide adapter state and the load and generation
// entry points behind the exported functions.
//
// The runtimes are reached from here once their load paths and the generation
// loop exist; until then a load attempt sets up its parameter record and
// reports failure, and a request reports failure without touching the output.

#include "model_adapter.h"

#include "common.h"

#include <cstdio>
#include <memory>

// ---------------------------------------------------------------------------
// Adapter state

// Each load attempt starts from a fresh record; the holder keeps the current
// one alive and releases the record of the attempt before.
static std::unique_ptr<gpt_params> adapter_params_holder;
gpt_params * adapter_params = nullptr;

std::atomic<bool> frontend_loaded{false};

FileFormat  loaded_file_format = FF_UNKNOWN;
std::string loaded_model_path;
int32_t     adapter_debug_mode = 0;

std::string pending_output;
std::string pending_output_copy;
std::mutex  output_mutex;

std::atomic<int32_t> remaining_tokens{0};
std::atomic<int32_t> unused_tokens{0};

void gpttype_begin_output() {
    {
        std::lock_guard<std::mutex> lock(output_mutex);
        pending_output.clear();
        pending_output_copy.clear();
        generated_tokens.clear();
    }
    last_stop_reason = 0;
    generation_finished = false;
}

void gpttype_append_output(const std::string & piece, bool stream) {
    std::lock_guard<std::mutex> lock(output_mutex);
    if (stream) {
        generated_tokens.push_back(piece);
    }
    pending_output += piece;
}

// ---------------------------------------------------------------------------
// Entry points

ModelLoadOutcome gpttype_load_model(const load_model_inputs inputs, FileFormat in_file_format,
                                    FileFormatExtraMeta in_file_format_meta) {
    (void) in_file_format_meta;

    adapter_params_holder.reset(new gpt_params());
    adapter_params = adapter_params_holder.get();
    loaded_file_format = in_file_format;
    loaded_model_path = inputs.model_path;
    adapter_debug_mode = inputs.debug_mode;

    adapter_params->n_threads = inputs.threads;
    adapter_params->n_threads_batch = inputs.blas_threads;
    adapter_params->model = loaded_model_path;

    if (in_file_format == FF_UNKNOWN) {
        printf("\nUnknown Model, cannot load.\n");
        return MODEL_LOAD_FAILED;
    }
    // No runtime is wired to the front end yet.
    fprintf(stderr, "%s: error: failed to load model '%s'\n", "gpttype_load_model", loaded_model_path.c_str());
    return MODEL_LOAD_FAILED;
}

generation_outputs gpttype_generate(const generation_inputs inputs, generation_outputs & output) {
    (void) inputs;
    output.status = 0;
    output.text[0] = '\0';
    generation_finished = true;
    return output;
}

const std::string & gpttype_get_pending_output() {
    std::lock_guard<std::mutex> lock(output_mutex);
    pending_output_copy = pending_output;
    return pending_output_copy;
}

bool gpttype_generate_abort() {
    // Only a budget that is still running is moved: an abort that arrives after
    // the loop stopped on its own (end of sequence, stop text, budget used up)
    // must not overwrite the unused count that request recorded.
    int32_t left = remaining_tokens.load();
    while (left > 0 && !remaining_tokens.compare_exchange_weak(left, 0)) {
    }
    if (left > 0) {
        unused_tokens = left;
    }
    return true;
}

std::vector<int> gpttype_get_token_arr(const std::string & input) {
    (void) input;
    return {};
}
