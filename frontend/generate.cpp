// One generation request: take the request in, tokenize and trim the prompt,
// reuse what the model context holds, feed the rest in batches, then draw,
// publish and check stops token by token, and report the statistics.

#include "adapter-state.h"
#include "older-runtimes.h"
#include "family-runtimes.h"

#include "common.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>

static bool is_gguf(FileFormat f) {
    return f == FF_GGUF || f == FF_GGUF_FALCON;
}

static bool is_rwkv(FileFormat f) {
    return f == FF_RWKV_1 || f == FF_RWKV_2;
}

static bool is_llama_family(FileFormat f) {
    return (f >= FF_LLAMA_GGML && f <= FF_LLAMA_GGJT3) || is_gguf(f);
}

void frontend_trim_prompt(std::vector<int32_t> & prompt, std::vector<int32_t> memory,
                          const std::vector<int32_t> & probe, int32_t nctx, int32_t budget) {
    // Rooms are clamped at 0: a budget at or above the context leaves no room
    // for any prompt, which then runs empty.
    const int64_t ctx = nctx, gen = budget;
    if ((int64_t) prompt.size() + gen > ctx) {
        const size_t room = (size_t) std::max<int64_t>(ctx - gen, 0);
        prompt.erase(prompt.begin(), prompt.end() - std::min(room, prompt.size()));
        if (!probe.empty() && !prompt.empty()) {
            prompt[0] = probe[0];
        }
    }
    if (memory.empty()) {
        return;
    }
    if (!probe.empty() && !prompt.empty() && prompt[0] == probe[0]) {
        prompt.erase(prompt.begin());
    }
    if (ctx < (int64_t) memory.size() + gen + 4) {
        const size_t room = (size_t) std::max<int64_t>(ctx - gen - 4, 0);
        memory.erase(memory.begin(), memory.end() - std::min(room, memory.size()));
        if (!probe.empty() && !memory.empty()) {
            memory[0] = probe[0];
        }
    }
    const int64_t total = gen + (int64_t) memory.size() + (int64_t) prompt.size();
    if (total > ctx) {
        const int64_t excess = total - ctx;
        if (excess <= (int64_t) prompt.size()) {
            prompt.erase(prompt.begin(), prompt.begin() + excess);
        } else {
            prompt.clear();
        }
    }
    prompt.insert(prompt.begin(), memory.begin(), memory.end());
}

namespace {

// What the loop needs besides the process-wide state; one per request.
struct request_state {
    std::vector<int32_t> embd_inp; // prompt tokens still to evaluate
    std::vector<int32_t> batch;
    size_t consumed = 0;
    bool started = false;
    bool blas = false;
    int32_t saved_batch_size = 0;
    int32_t saved_threads = 0;
    int32_t saved_threads_batch = 0;
    std::mt19937 rng;
    std::vector<samplers> order;
    bool progress = false;
    bool stream = false;
    int32_t nctx = 0;
    int32_t budget = 0;
    double t_process = 0.0;
};

std::string text_of(const char * text) {
    return text != nullptr ? text : "";
}

// The held tokens past what the model context has evaluated are forgotten,
// so that reuse never counts a token whose cell does not exist.
void forget_unevaluated_tokens() {
    if ((int32_t) current_context_tokens.size() > evaluated_context_len) {
        current_context_tokens.resize((size_t) std::max(evaluated_context_len, 0));
    }
}

generation_outputs failed(generation_outputs & output) {
    evaluated_context_len = n_past;
    remaining_tokens = 0;
    output.status = 0;
    output.text[0] = '\0';
    generation_finished = true;
    return output;
}

bool evaluate(request_state & rq) {
    const FileFormat f = loaded_file_format;
    const int32_t n = (int32_t) rq.batch.size();
    if (is_gguf(f)) {
        return llama_decode(llama_ctx, llama_batch_get_one(rq.batch.data(), n, n_past, 0)) == 0;
    }
    if (f >= FF_LLAMA_GGML && f <= FF_LLAMA_GGJT2) {
        return llama_v2_eval(llama_v2_ctx, rq.batch.data(), n, n_past, adapter_params->n_threads) == 0;
    }
    if (f == FF_LLAMA_GGJT3) {
        return llama_v3_eval(llama_v3_ctx, rq.batch.data(), n, n_past, adapter_params->n_threads) == 0;
    }
    // A single-token RWKV evaluation skips the logits until the last prompt
    // tokens: nothing reads the others.
    const bool want_logits = rq.started || rq.consumed + 2 >= rq.embd_inp.size();
    return gpttype_eval_family_model(f, rq.batch, n_past, adapter_params->n_threads, want_logits);
}

// Positions the loaded model's context can hold; a recurrent state has no
// cells to run out of.
int32_t context_capacity() {
    const FileFormat f = loaded_file_format;
    if (is_gguf(f) && llama_ctx != nullptr) {
        return (int32_t) std::min<uint32_t>(llama_n_ctx(llama_ctx), INT32_MAX);
    }
    if (is_rwkv(f)) {
        return INT32_MAX;
    }
    return adapter_n_ctx;
}

// The logits of the last evaluation and how many of them the ban rule scans.
float * last_logits(size_t & count) {
    const FileFormat f = loaded_file_format;
    float * logits = nullptr;
    if (is_gguf(f)) {
        logits = llama_get_logits(llama_ctx);
    } else if (f >= FF_LLAMA_GGML && f <= FF_LLAMA_GGJT2) {
        logits = llama_v2_get_logits(llama_v2_ctx);
    } else if (f == FF_LLAMA_GGJT3) {
        logits = llama_v3_get_logits(llama_v3_ctx);
    } else {
        count = family_logits.size();
        return family_logits.data();
    }
    count = logits != nullptr ? (size_t) std::max(model_n_vocab, 0) : 0;
    return logits;
}

void scan_banned_tokens() {
    if (!banned_token_ids.empty() || banned_token_texts.empty()) {
        return;
    }
    printf("\n[First Run] Banning %zu token sequences...", banned_token_texts.size());
    for (int32_t id = 0; id < model_n_vocab; id++) {
        const std::string text = TokenTextForFormat(id, loaded_file_format);
        for (const std::string & banned : banned_token_texts) {
            if (text.find(banned) != std::string::npos) {
                banned_token_ids.push_back(id);
                break;
            }
        }
    }
    printf("\nBanned a total of %zu tokens.\n", banned_token_ids.size());
}

void print_top_picks() {
    printf(" [");
    bool first = true;
    for (const llama_token_data & pick : top_picks) {
        std::string text = utreplace(TokenTextForFormat(pick.id, loaded_file_format), "\n", "\\n");
        text.erase(std::remove(text.begin(), text.end(), '\a'), text.end());
        printf("%s(%s %.2f%%)", first ? "" : " ", text.c_str(), pick.p * 100.0f);
        first = false;
    }
    printf("]\n");
}

// Ends the budget at once; the tokens left become the unused count.
void stop_budget() {
    unused_tokens = remaining_tokens.load();
    remaining_tokens = 0;
}

// Takes one token from the budget; false when an abort emptied it first.
bool take_from_budget() {
    int32_t left = remaining_tokens.load();
    while (left > 0 && !remaining_tokens.compare_exchange_weak(left, left - 1)) {
    }
    return left > 0;
}

// Steps up to the first pass of the loop. Tokenizer errors are thrown.
void prepare_request(const generation_inputs & inputs, request_state & rq) {
    gpt_params & params = *adapter_params;

    active_stop_sequences.clear();
    for (const char * stop : inputs.stop_sequences) {
        if (stop != nullptr && stop[0] != '\0') {
            active_stop_sequences.push_back(stop);
        }
    }
    active_logit_biases.clear();
    for (const logit_bias & b : inputs.logit_biases) {
        if (b.token_id >= 0 && b.token_id < model_n_vocab && b.bias != 0.0f) {
            active_logit_biases.push_back(b);
        }
    }

    // The load made the context this big; a request cannot use more.
    rq.nctx = std::min(inputs.max_context_length, adapter_n_ctx);
    rq.budget = inputs.max_length;

    params.prompt = text_of(inputs.prompt);
    params.seed = (uint32_t) inputs.seed;
    params.n_predict = inputs.max_length;
    params.ctx_size = rq.nctx;
    params.temperature = inputs.temperature;
    params.top_k = inputs.top_k;
    params.top_p = inputs.top_p;
    params.min_p = inputs.min_p;
    params.typical_p = inputs.typical_p;
    params.tfs = inputs.tfs;
    params.rep_pen = inputs.rep_pen;
    params.rep_pen_range = inputs.rep_pen_range;
    params.presence_penalty = inputs.presence_penalty;
    params.mirostat = inputs.mirostat;
    params.mirostat_tau = inputs.mirostat_tau;
    params.mirostat_eta = inputs.mirostat_eta;
    params.dynamic_temp_range = inputs.dynamic_temp_range;
    params.batch_size = adapter_n_batch;
    params.n_threads = adapter_n_threads;
    params.n_threads_batch = adapter_blas_threads;
    const std::string memory_text = text_of(inputs.memory);

    rq.progress = adapter_debug_mode != -1 && !(inputs.quiet && adapter_debug_mode <= 0);
    rq.stream = inputs.stream_tokens;

    const std::string grammar_text = text_of(inputs.grammar_text);
    if (!inputs.grammar_retain_state || grammar_text.empty() || grammar_text != previous_grammar_text) {
        LoadGrammar(grammar_text);
    }
    previous_grammar_text = grammar_text;

    if (params.rep_pen_range < 1) {
        params.rep_pen_range = 1;
    }
    if (params.top_k < 1) {
        params.top_k = model_n_vocab;
    }

    if (params.seed == 0 || params.seed == 0xFFFFFFFFu) {
        params.seed = ((uint32_t) time(nullptr)) % 1000000u;
    }

    std::vector<int32_t> memory_tokens;
    TokenizeForFormat(params.prompt, rq.embd_inp, loaded_file_format);
    if (!memory_text.empty()) {
        TokenizeForFormat(memory_text, memory_tokens, loaded_file_format);
    }
    std::vector<int32_t> probe;
    TokenizeForFormat("", probe, loaded_file_format);
    frontend_trim_prompt(rq.embd_inp, memory_tokens, probe, rq.nctx, rq.budget);

    forget_unevaluated_tokens();

    last_n_tokens.assign((size_t) params.rep_pen_range, 0);
    n_past = 0;

    if (is_rwkv(loaded_file_format)) {
        const std::vector<int32_t> whole_prompt = rq.embd_inp;
        ContextFastForward(current_context_tokens, rq.embd_inp, n_past, last_n_tokens, rq.nctx, smart_context_tokens,
                           false, true);
        if (rq.embd_inp.empty() && n_past > 0) {
            // The state has taken the whole prompt already, and a recurrent
            // state cannot step back to give its last token's logits again:
            // the prompt runs anew from a fresh state.
            rq.embd_inp = whole_prompt;
            n_past = 0;
            last_n_tokens.assign((size_t) params.rep_pen_range, 0);
        }
    } else if (is_gguf(loaded_file_format) && context_shift_enabled) {
        PurgeMissingTokens(llama_ctx, current_context_tokens, rq.embd_inp, rq.budget, rq.nctx);
        ContextFastForward(current_context_tokens, rq.embd_inp, n_past, last_n_tokens, rq.nctx, smart_context_tokens,
                           false, false);
    } else {
        ContextFastForward(current_context_tokens, rq.embd_inp, n_past, last_n_tokens, rq.nctx, smart_context_tokens,
                           smart_context_enabled, false);
    }
    // The first draw needs the logits of the prompt's last token; when reuse
    // took everything, that token is evaluated again.
    if (rq.embd_inp.empty() && n_past > 0 && !is_rwkv(loaded_file_format)) {
        n_past--;
        rq.embd_inp.push_back(current_context_tokens[(size_t) n_past]);
        last_n_tokens.pop_back();
        last_n_tokens.insert(last_n_tokens.begin(), 0);
    }
    if (is_gguf(loaded_file_format)) {
        llama_kv_cache_seq_rm(llama_ctx, 0, n_past, -1);
    }

    const FileFormat f = loaded_file_format;
    const bool blas_allowed = !(f == FF_UNKNOWN || f == FF_GPT2_1 || f == FF_GPTJ_1 || f == FF_GPTJ_2 || is_rwkv(f));
    rq.blas = blas_allowed && rq.embd_inp.size() >= 32 && ggml_cpu_has_blas() && adapter_blas_batch != -1;
    rq.saved_batch_size = params.batch_size;
    rq.saved_threads = params.n_threads;
    rq.saved_threads_batch = params.n_threads_batch;
    if (rq.blas) {
        params.batch_size = is_llama_family(f) ? adapter_blas_batch : std::min(adapter_blas_batch, 256);
        const int32_t threads = ggml_cpu_has_gpublas() ? adapter_blas_threads : 1;
        params.n_threads = threads;
        params.n_threads_batch = threads;
    }

    current_context_tokens.resize((size_t) n_past);
    evaluated_context_len = n_past;
    if (is_rwkv(f)) {
        // The state after the reused tokens is the one the last evaluation left.
        frontend_rwkv_begin_request(n_past == 0);
    }

    remaining_tokens = rq.budget;
    unused_tokens = 0;

    rq.rng.seed(params.seed);

    if (inputs.sampler_len < 1) {
        rq.order = {SAMPLER_REP_PEN, SAMPLER_TOP_K, SAMPLER_TOP_A, SAMPLER_TFS,
                    SAMPLER_TYPICAL, SAMPLER_TOP_P, SAMPLER_TEMP};
    } else {
        const int32_t n = std::min(inputs.sampler_len, (int32_t) QV_SAMPLER_MAX);
        for (int32_t i = 0; i < n; i++) {
            rq.order.push_back((samplers) inputs.sampler_order[i]);
        }
    }

    timer_start();

    if (model_n_vocab <= 0) {
        printf("\nWarning! n_vocab is invalid, maybe bad format!");
    }
    scan_banned_tokens();

    if (rq.progress) {
        printf("\n");
    }
    if (adapter_debug_mode == 1) {
        printf("\n[Debug: Dump Input Tokens, format: %d]\n", (int) loaded_file_format);
        std::string dump = DumpTokenList(rq.embd_inp);
        dump += "\n\n[Debug: n_past=" + std::to_string(n_past) +
                " Context Size = " + std::to_string(current_context_tokens.size()) + "]\n";
        dump += DumpTokenList(current_context_tokens);
        dump.erase(std::remove(dump.begin(), dump.end(), '\a'), dump.end());
        printf("%s\n\n", dump.c_str());
    }
}

// One sampling pass after the prompt: draw, publish, check the stops.
void sampling_pass(const generation_inputs & inputs, request_state & rq) {
    gpt_params & params = *adapter_params;

    if (!rq.started) {
        params.batch_size = rq.saved_batch_size;
        params.n_threads = rq.saved_threads;
        params.n_threads_batch = rq.saved_threads_batch;
        rq.t_process = timer_check();
        timer_start();
        if (rq.progress) {
            printf("\n");
        }
    }
    rq.started = true;

    const int32_t eos = EosTokenForFormat(loaded_file_format, (uint32_t) std::max(model_n_vocab, 0));

    size_t n_logits = 0;
    float * logits = last_logits(n_logits);
    float ban = 0.0f;
    if (n_logits > 0) {
        const float lowest = *std::min_element(logits, logits + n_logits);
        ban = lowest < 0.0f ? lowest - 8.0f : 0.0f;
    }
    const auto in_range = [&](int32_t id) { return id >= 0 && (size_t) id < n_logits; };
    if (!inputs.allow_eos_token && in_range(eos)) {
        logits[eos] = ban;
    }
    for (int32_t id : banned_token_ids) {
        if (in_range(id)) {
            logits[id] = ban;
        }
    }

    // Without logits (nothing evaluated and no buffer) there is nothing to
    // draw from; the request then ends as at the end of sequence.
    if (logits == nullptr || model_n_vocab <= 0 || n_logits < (size_t) model_n_vocab) {
        stop_budget();
        last_stop_reason = 1;
        return;
    }

    const int32_t id = SampleLogits(logits, rq.nctx, model_n_vocab, params.rep_pen_range, params.rep_pen,
                                    params.presence_penalty, (float) params.top_k, inputs.top_a, params.top_p,
                                    params.min_p, params.typical_p, params.tfs, params.temperature, rq.rng,
                                    params.mirostat, params.mirostat_tau, params.mirostat_eta, rq.order, grammar,
                                    params.dynamic_temp_range);

    const std::string piece = TokenTextForFormat(id, loaded_file_format);

    if (grammar != nullptr && !frontend_grammar_accept(grammar, id, id == eos, piece)) {
        // The grammar allows no token here (or the draw ended an unfinished
        // parse): the output so far is all the grammar can give.
        stop_budget();
        last_stop_reason = 1;
        if (rq.progress) {
            printf("\n(EOS token triggered!)");
        }
        return;
    }

    // An abort that came during the draw already counted this token as
    // unused: it is dropped, so the text and the count agree.
    if (!take_from_budget()) {
        return;
    }
    last_n_tokens.erase(last_n_tokens.begin());
    last_n_tokens.push_back(id);
    current_context_tokens.push_back(id);
    rq.batch.push_back(id);

    gpttype_append_output(piece, rq.stream);

    if (rq.progress) {
        printf("\rGenerating (%d / %d tokens)", rq.budget - remaining_tokens.load(), rq.budget);
    }
    if (adapter_debug_mode == 1 && !top_picks.empty()) {
        print_top_picks();
    }

    bool eos_stopped = false;
    if (inputs.allow_eos_token && id == eos) {
        stop_budget();
        eos_stopped = true;
        if (rq.progress) {
            printf("\n(EOS token triggered!)");
        }
        last_stop_reason = 1;
    }
    for (const std::string & stop : active_stop_sequences) {
        if (pending_output.find(stop) != std::string::npos) { // this thread is the only writer
            if (!eos_stopped) {
                unused_tokens = remaining_tokens.load();
            }
            remaining_tokens = 0;
            if (rq.progress) {
                printf("\n(Stop sequence triggered: %s)", utreplace(stop, "\n", "\\n").c_str());
            }
            last_stop_reason = 2;
            break;
        }
    }
    fflush(stdout);
}

generation_outputs run_request(const generation_inputs & inputs, generation_outputs & output) {
    gpttype_begin_output();

    request_state rq;
    prepare_request(inputs, rq);

    while (remaining_tokens > 0) {
        if (!rq.started && rq.progress) {
            printf("\rProcessing Prompt%s (%d / %zu tokens)", rq.blas ? " [BLAS]" : "", (int) rq.consumed,
                   rq.embd_inp.size());
        }
        fflush(stdout);

        if (!rq.batch.empty()) {
            // A budget that runs past the context ends where the context is
            // full, as a budget stop with the text so far: the drawn token
            // has no cell left to be evaluated in.
            const int32_t capacity = context_capacity();
            if (rq.started && (int64_t) n_past + (int64_t) rq.batch.size() > capacity) {
                stop_budget();
                last_stop_reason = 0;
                fprintf(stderr, "\nToken budget cut to the context: %d of %d tokens generated, the context of %d is full\n",
                        rq.budget - unused_tokens.load(), rq.budget, capacity);
                break;
            }
            if (!evaluate(rq)) {
                fprintf(stderr, "\nFailed to predict at %d! Check your context buffer sizes!\n", n_past);
                return failed(output);
            }
        }
        n_past += (int32_t) rq.batch.size();
        evaluated_context_len = n_past;
        rq.batch.clear();

        if (rq.consumed < rq.embd_inp.size()) {
            while (rq.consumed < rq.embd_inp.size()) {
                const int32_t token = rq.embd_inp[rq.consumed];
                rq.batch.push_back(token);
                last_n_tokens.erase(last_n_tokens.begin());
                last_n_tokens.push_back(token);
                current_context_tokens.push_back(token);
                rq.consumed++;
                if ((int32_t) rq.batch.size() >= adapter_params->batch_size) {
                    break;
                }
            }
            continue;
        }
        sampling_pass(inputs, rq);
    }

    const double t_gen = timer_check();
    const double t_process = rq.t_process;
    const double process_ms = rq.embd_inp.empty() ? t_process * 1000.0 : t_process * 1000.0 / rq.embd_inp.size();
    const int32_t generated = rq.budget - unused_tokens.load();
    double gen_ms = t_gen * 1000.0;
    double throughput = 0.0;
    if (generated != 0) {
        gen_ms = t_gen * 1000.0 / generated;
        throughput = generated / (t_process + t_gen);
    }
    const float pt1 = (float) process_ms, pt2 = (float) gen_ms, ts = (float) throughput;
    printf("\nContextLimit: %d/%d, Processing:%.2fs (%.1fms/T), Generation:%.2fs (%.1fms/T), Total:%.2fs (%.2fT/s)",
           (int) current_context_tokens.size(), rq.nctx, t_process, pt1, t_gen, pt2, t_process + t_gen, ts);
    fflush(stdout);

    {
        std::lock_guard<std::mutex> lock(output_mutex);
        const size_t n = std::min(pending_output.size(), sizeof(output.text) - 1);
        memcpy(output.text, pending_output.data(), n);
        output.text[n] = '\0';
    }
    output.status = 1;
    last_eval_time = pt2;
    last_process_time = pt1;
    last_token_count = generated;
    last_seed = (int32_t) adapter_params->seed;
    total_gens++;
    generation_finished = true;
    return output;
}

} // namespace

generation_outputs gpttype_generate(const generation_inputs inputs, generation_outputs & output) {
    if (adapter_params == nullptr) {
        printf("\nWarning: Quorvane not initialized!\n");
        output.status = 0;
        output.text[0] = '\0';
        generation_finished = true;
        return output;
    }
    try {
        return run_request(inputs, output);
    } catch (const std::exception & e) {
        // A tokenizer that rejects the prompt (or a token text) ends the
        // request; the model context keeps only what was evaluated.
        fprintf(stderr, "%s: %s\n", "gpttype_generate", e.what());
    }
    return failed(output);
}
