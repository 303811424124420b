// The front end's process-wide adapter state, the published output of a
// request and the entry points the exported unit polls. The load paths live in
// load.cpp, a request in generate.cpp.

#include "adapter-state.h"

#include "common.h"

#include <cstdio>
#include <memory>

// ---------------------------------------------------------------------------
// Adapter state

// Each load attempt starts from a fresh record; the holder keeps the current
// one alive and releases the record of the attempt before.
static std::unique_ptr<gpt_params> adapter_params_holder;
gpt_params * adapter_params = nullptr;

gpt_params * frontend_new_params() {
    adapter_params_holder.reset(new gpt_params());
    adapter_params = adapter_params_holder.get();
    return adapter_params;
}

std::atomic<bool> frontend_loaded{false};

FileFormat  loaded_file_format = FF_UNKNOWN;
std::string loaded_model_path;
int32_t     adapter_debug_mode = 0;

bool    smart_context_enabled = false;
bool    context_shift_enabled = false;
int32_t adapter_n_threads     = 4;
int32_t adapter_blas_threads  = 4;
int32_t adapter_n_batch       = 8;
int32_t adapter_blas_batch    = 512;
int32_t adapter_n_ctx         = 0;
int32_t model_n_vocab         = 0;

llama_context *    llama_ctx    = nullptr;
llama_v3_context * llama_v3_ctx = nullptr;
llama_v2_context * llama_v2_ctx = nullptr;

std::vector<std::string> banned_token_texts;
std::vector<int32_t>     banned_token_ids;

std::vector<std::string> active_stop_sequences;
std::vector<logit_bias>  active_logit_biases;

int32_t n_past = 0;
std::vector<int32_t> current_context_tokens;
std::vector<int32_t> smart_context_tokens;
std::vector<int32_t> last_n_tokens;
int32_t evaluated_context_len = 0;

std::vector<llama_token_data> top_picks;
float mirostat_mu = 0.0f;
bool  mirostat_mu_set = false;
std::string previous_grammar_text;

std::string pending_output;
std::string pending_output_copy;
std::mutex  output_mutex;

std::atomic<int32_t> remaining_tokens{0};
std::atomic<int32_t> unused_tokens{0};

// ---------------------------------------------------------------------------
// Published output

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
