#pragma once

// What the three GPT-2 generations share inside the runtime: tensor names,
// the checks on hyper-parameters and evaluator inputs, the sizing of each
// generation's context, and the creation of each record's tensors.

#include "gpt2.h"
#include "gpt2_v1.h"
#include "gpt2_v2.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// "model/h<layer><suffix>", the layer in decimal without padding.
std::string gpt2_layer_tensor_name(int layer, const char * suffix);

// The chat markers a current-generation load turns into special tokens, in order.
extern const char * const gpt2_chat_markers[4];

// Refuses hyper-parameters the model cannot be built from: those the family's
// shared check refuses (counts of 0 or below, n_embd not a multiple of
// n_head), a row length that is not a whole
// number of row_block values, (head_multiple > 1) a head width that is not a
// multiple of head_multiple, and sizes whose element counts (with n_mem
// positions of key and value memory) would pass 2^50, so that every later
// product fits 64 bits. Prints "<func>: invalid model file '<fname>' (bad
// hyper-parameters: <reason>)" on standard error and answers false.
bool gpt2_check_hparams(const char * func, const std::string & fname, int32_t n_vocab, int32_t n_ctx, int32_t n_embd,
                        int32_t n_head, int32_t n_layer, int32_t n_mem, int row_block, int head_multiple);

// Refuses a file too short for the tensor data its hyper-parameters ask
// for (the optional output matrix not counted), before the model's context is
// sized from them: matrices of matrix_bytes bytes per value, everything else
// F32, against bytes_left after the vocabulary. Prints "<func>: invalid model
// file '<fname>' (tensor data larger than the file)" on standard error and
// answers false.
bool gpt2_check_file_room(const char * func, const std::string & fname, int32_t n_vocab, int32_t n_ctx,
                          int32_t n_embd, int32_t n_layer, double matrix_bytes, uint64_t bytes_left);

// Refuses an evaluation before anything is built: no model, more layers than
// a graph of max_nodes nodes holds, no tokens, n_past below 0, n_past + N
// beyond n_ctx (the positions wpe and the memory stride hold), or a token
// outside [0, n_vocab). Prints "<func>: ..." on standard error and answers
// false.
bool gpt2_check_eval_inputs(const char * func, bool loaded, int32_t n_layer, int max_nodes, int32_t n_vocab,
                            int32_t n_ctx, int n_past, const std::vector<int32_t> & tokens);

// Pool bytes of each generation's model context. n_ctx_req is the requested
// context length (the second generation does not look at it).
size_t gpt2_ctx_size(const gpt2_hparams & hp, enum ggml_type wtype, int32_t n_ctx_req);
size_t gpt2_v2_ctx_size(const gpt2_v2_hparams & hp, enum ggml_v2_type wtype);
size_t gpt2_v1_ctx_size(const gpt2_v1_hparams & hp, int32_t n_ctx_req);

// Elements of each of memory_k and memory_v.
int64_t gpt2_memory_elements(int32_t n_embd, int32_t n_layer, int32_t n_ctx_file, int32_t n_ctx_req); // current, first
int64_t gpt2_v2_memory_elements(int32_t n_embd, int32_t n_layer, int32_t n_ctx_file);

// Sizes and creates the record's context, its tensors (entered into the name
// map) and its key and value memory, printing the context and memory lines.
// False after a line on standard error when the context or a tensor cannot be
// made.
bool gpt2_model_build(gpt2_model & model, enum ggml_type wtype, int32_t n_ctx_req, const char * func);
bool gpt2_v2_model_build(gpt2_v2_model & model, enum ggml_v2_type wtype, const char * func);
bool gpt2_v1_model_build(gpt2_v1_model & model, int32_t n_ctx_req, const char * func);
