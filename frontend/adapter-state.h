#pragma once

// The front end's process-wide state beyond what the exported unit sees
// (model_adapter.h), and the functions the load, token, reuse, sampler and
// generation files share. All of it belongs to the host's model thread;
// what the host polls is in model_adapter.h and expose.h.

#include "model_adapter.h"
#include "llama.h"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

struct llama_v2_context;
struct llama_v3_context;

// ---------------------------------------------------------------------------
// Settings of the load (written by every load attempt)

// Replaces adapter_params with a fresh record of defaults and answers it.
gpt_params * frontend_new_params();

extern bool    smart_context_enabled;
extern bool    context_shift_enabled;
extern int32_t adapter_n_threads;
extern int32_t adapter_blas_threads;
extern int32_t adapter_n_batch;
extern int32_t adapter_blas_batch;
extern int32_t adapter_n_ctx; // context length of the load; requests are clamped to it
extern int32_t model_n_vocab;

// Runtime handles; each load replaces the one of its format.
extern llama_context *    llama_ctx;
extern llama_v3_context * llama_v3_ctx;
extern llama_v2_context * llama_v2_ctx;

extern std::vector<std::string> banned_token_texts;
extern std::vector<int32_t>     banned_token_ids; // cleared by every load, built by the first request

// ---------------------------------------------------------------------------
// Request state that outlives a request

extern std::vector<std::string> active_stop_sequences;
extern std::vector<logit_bias>  active_logit_biases;

extern int32_t n_past;
extern std::vector<int32_t> current_context_tokens; // what the model context holds, in position order
extern std::vector<int32_t> smart_context_tokens;
extern std::vector<int32_t> last_n_tokens;           // repetition window, oldest first

// How many leading entries of current_context_tokens the model context has
// evaluated when the last request ended. A request ends right after its last
// draw (and an abort or failure can leave a fed batch behind), so the tail
// past this count was never evaluated and must not count as reused.
extern int32_t evaluated_context_len;

extern std::vector<llama_token_data> top_picks;
extern float mirostat_mu;
extern bool  mirostat_mu_set;
extern std::string previous_grammar_text;

// ---------------------------------------------------------------------------
// Load settings (load.cpp)

// Context length after the 16k limit of the non-GGUF formats (with its warning).
int32_t frontend_context_limit(int32_t max_context_length, FileFormat format);

struct frontend_rope {
    bool  custom;
    float base;
    float scale;
};

// The automatic frequency base for an effective context m.
float frontend_auto_rope_base(int32_t m);

// Custom RoPE when rope_freq_scale > 0, else the automatic choice for context
// c; n_ctx_train is the file's training context (GGUF only).
frontend_rope frontend_choose_rope(float rope_freq_scale, float rope_freq_base, int32_t c, FileFormat format,
                                   int32_t n_ctx_train);

// ---------------------------------------------------------------------------
// Tokens by format (tokens.cpp). The GGUF forms throw what the tokenizer throws.

void        TokenizeForFormat(const std::string & input, std::vector<int32_t> & output, FileFormat format);
std::string TokenTextForFormat(int32_t id, FileFormat format);
std::string DumpTokenList(const std::vector<int32_t> & tokens);
int32_t     EosTokenForFormat(FileFormat format, uint32_t n_vocab);

// Every line break of s replaced by a backslash and n.
std::string utreplace(const std::string & s, const std::string & from, const std::string & to);

// ---------------------------------------------------------------------------
// Context reuse (context-reuse.cpp)

std::vector<int32_t> LongestCommonSubseq(const std::vector<int32_t> & a, const std::vector<int32_t> & b);
bool    ArrStartWith(const std::vector<int32_t> & target, const std::vector<int32_t> & prefix);
int32_t ArrFindIndexOf(const std::vector<int32_t> & target, const std::vector<int32_t> & sequence);

void ContextFastForward(std::vector<int32_t> & current_context_tokens, std::vector<int32_t> & embd_inp,
                        int32_t & n_past, std::vector<int32_t> & last_n_tokens, int32_t nctx,
                        std::vector<int32_t> & smart_context_tokens, bool use_smart_context,
                        bool require_full_subset);

// The KV edit a context shift would make: erase positions [trimstart, idx)
// and move the rest down by idx - trimstart. idx 0 means none.
struct purge_plan {
    int32_t trimstart;
    int32_t idx;
};
purge_plan PlanPurgeMissingTokens(const std::vector<int32_t> & old_tokens, const std::vector<int32_t> & new_tokens,
                                  int32_t genamt, int32_t nctx);

// Diagnostics: "[" then the entries separated by "," then "]\n" on standard
// output; the float list shows at most its first 21 entries.
void print_vec(const std::vector<std::string> & texts);
void print_tok_vec(const std::vector<int32_t> & tokens);
void print_tok_vec(const std::vector<float> & values);

// Applies the plan to ctx's KV cache (sequence 0) and to current_context_tokens.
void PurgeMissingTokens(llama_context * ctx, std::vector<int32_t> & current_context_tokens,
                        const std::vector<int32_t> & new_context_tokens, int32_t genamt, int32_t nctx);

// ---------------------------------------------------------------------------
// Sampler chain and grammar (sampler-chain.cpp)

// Codes come from hosts as plain integers; with a fixed 32-bit type every code,
// known or not, is a value the chain can hold and report.
enum samplers : int32_t {
    SAMPLER_TOP_K   = 0,
    SAMPLER_TOP_A   = 1,
    SAMPLER_TOP_P   = 2,
    SAMPLER_TFS     = 3,
    SAMPLER_TYPICAL = 4,
    SAMPLER_TEMP    = 5,
    SAMPLER_REP_PEN = 6,
};

void    sample_top_a(llama_token_data_array * candidates, float a, size_t min_keep);
void    sample_rep_pen(int n_ctx, int rep_pen_range, float rep_pen, float presence_penalty,
                       llama_token_data_array * candidates);
void    sample_temperature(llama_token_data_array * candidates, float temp);
int32_t sample_token(llama_token_data_array * candidates, std::mt19937 & rng);
int32_t sample_token_mirostat(int n_vocab, llama_token_data_array * candidates, std::mt19937 & rng, float tau,
                              float eta, int m, float * mu);
int32_t sample_token_mirostat_v2(llama_token_data_array * candidates, std::mt19937 & rng, float tau, float eta,
                                 float * mu);
void    sample_grammar(FileFormat file_format, int32_t n_vocab, llama_token_data_array * candidates,
                       const struct llama_grammar * grammar);

int32_t SampleLogits(const float * logits, int n_ctx, int n_vocab, int rep_pen_range, float rep_pen,
                     float presence_penalty, float top_k, float top_a, float top_p, float min_p, float typical_p,
                     float tfs, float temp, std::mt19937 & rng, int mirostat, float mirostat_tau,
                     float mirostat_eta, const std::vector<samplers> & sampler_order, struct llama_grammar * grammar,
                     float dynatemp_range);

// Replaces the request grammar from text ("" = none; an invalid text is
// reported and gives none).
void LoadGrammar(const std::string & gammarstr);

// Advances the grammar over the token's text and answers true, or answers
// false and leaves the grammar as it was when it cannot take the text. An
// end-of-sequence token is taken only by a finished parse.
bool frontend_grammar_accept(struct llama_grammar * grammar, int32_t id, bool is_eos, const std::string & piece);

// ---------------------------------------------------------------------------
// Request preparation (generate.cpp)

// Trims prompt and memory from the front so that they and budget fit nctx,
// then puts memory in front of prompt. probe is the empty text's tokens.
void frontend_trim_prompt(std::vector<int32_t> & prompt, std::vector<int32_t> memory,
                          const std::vector<int32_t> & probe, int32_t nctx, int32_t budget);
