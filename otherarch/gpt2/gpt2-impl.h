#pragma once

// What the three GPT-2 generations share inside the runtime: tensor names,
// the checks on hyper-parameters and evaluator inputs, the sizing of each
// generation's context, and the creation of each record's tensors.

#include "gpt-file.h"
#include "gpt-records.h"
#include "gpt2.h"
#include "gpt2_v1.h"
#include "gpt2_v2.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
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
// sized from them: every value at the fewest bytes a record of the codes can
// store it in (gpt_record_min_value_bytes), so that a record smaller than the
// model's tensor still reaches its own byte-size check, against bytes_left
// after the vocabulary. Prints "<func>: invalid model file '<fname>' (tensor
// data larger than the file)" on standard error and answers false.
bool gpt2_check_file_room(const char * func, const std::string & fname, int32_t n_vocab, int32_t n_ctx,
                          int32_t n_embd, int32_t n_layer, gpt_record_codes codes, uint64_t bytes_left);

// Refuses an evaluation before anything is built: no model, more layers than
// a graph of max_nodes nodes holds, no tokens, n_past below 0, n_past + N
// beyond n_ctx (the positions wpe and the memory stride hold), or a token
// outside [0, n_vocab). Prints "<func>: ..." on standard error and answers
// false.
bool gpt2_check_eval_inputs(const char * func, bool loaded, int32_t n_layer, int max_nodes, int32_t n_vocab,
                            int32_t n_ctx, int n_past, const std::vector<int32_t> & tokens);

// Reads the file's six hyper-parameter words over n_vocab, n_ctx, n_embd,
// n_head, n_layer and weight (ftype, or the first generation's f16), then
// prints the first five: n_ctx alone, or (n_ctx_req not NULL) beside the
// requested length. False after the reader's line when the file is short.
template <typename H>
bool gpt2_read_hparams(gpt_file & file, const char * func, const std::string & fname, H & hp, int32_t & weight,
                       const int32_t * n_ctx_req) {
    if (!gpt_read_hparam_fields(file, func, fname,
                                {&hp.n_vocab, &hp.n_ctx, &hp.n_embd, &hp.n_head, &hp.n_layer, &weight})) {
        return false;
    }
    gpt_print_hparam(func, "n_vocab", hp.n_vocab);
    if (n_ctx_req != nullptr) {
        gpt_print_n_ctx_pair(func, hp.n_ctx, *n_ctx_req);
    } else {
        gpt_print_hparam(func, "n_ctx", hp.n_ctx);
    }
    gpt_print_hparam(func, "n_embd", hp.n_embd);
    gpt_print_hparam(func, "n_head", hp.n_head);
    gpt_print_hparam(func, "n_layer", hp.n_layer);
    return true;
}

// The record hook of the files that may lack an output matrix: once wte is
// read, its wte_bytes go into lm_head unless lm_head has been read already;
// an lm_head record read later overwrites the copy.
template <typename Model>
gpt_record_hook gpt2_lm_head_fallback(Model & model, size_t wte_bytes, bool & has_lm_head) {
    return [&model, &has_lm_head, wte_bytes](const std::string & name) {
        if (name == "model/wte" && !has_lm_head) {
            memcpy(model.lm_head->data, model.wte->data, wte_bytes);
        } else if (name == "model/lm_head") {
            has_lm_head = true;
        }
    };
}

// Enters t under name in the record's map; a tensor that could not be made
// (NULL) clears ok instead.
template <typename Model, typename Tensor>
Tensor * gpt2_enter(Model & model, Tensor * t, const std::string & name, bool & ok) {
    if (t == nullptr) {
        ok = false;
        return nullptr;
    }
    model.tensors[name] = t;
    return t;
}

// Makes layer i's twelve tensors in file order with new_tensor(is_weight,
// ne0, ne1) (ne1 0: one dimension) and enters them: gains and biases of
// n_embd values (qkv for the fused attention bias), the matrices [n_embd,
// qkv], [n_embd, n_embd], [n_embd, 4 n_embd] and [4 n_embd, n_embd], the
// first and third the other way round when transposed (the first
// generation's files).
template <typename Model, typename NewTensor>
void gpt2_make_layer(Model & model, int i, int64_t n_embd, int64_t qkv, bool transposed, bool & ok,
                     NewTensor new_tensor) {
    auto & l    = model.layers[i];
    auto vector = [&](int64_t n, const char * suffix) {
        return gpt2_enter(model, new_tensor(false, n, 0), gpt2_layer_tensor_name(i, suffix), ok);
    };
    auto matrix = [&](int64_t ne0, int64_t ne1, bool turn, const char * suffix) {
        return gpt2_enter(model, turn ? new_tensor(true, ne1, ne0) : new_tensor(true, ne0, ne1),
                          gpt2_layer_tensor_name(i, suffix), ok);
    };
    l.ln_1_g        = vector(n_embd, "/ln_1/g");
    l.ln_1_b        = vector(n_embd, "/ln_1/b");
    l.ln_2_g        = vector(n_embd, "/ln_2/g");
    l.ln_2_b        = vector(n_embd, "/ln_2/b");
    l.c_attn_attn_w = matrix(n_embd, qkv, transposed, "/attn/c_attn/w");
    l.c_attn_attn_b = vector(qkv, "/attn/c_attn/b");
    l.c_attn_proj_w = matrix(n_embd, n_embd, false, "/attn/c_proj/w");
    l.c_attn_proj_b = vector(n_embd, "/attn/c_proj/b");
    l.c_mlp_fc_w    = matrix(n_embd, 4 * n_embd, transposed, "/mlp/c_fc/w");
    l.c_mlp_fc_b    = vector(4 * n_embd, "/mlp/c_fc/b");
    l.c_mlp_proj_w  = matrix(4 * n_embd, n_embd, false, "/mlp/c_proj/w");
    l.c_mlp_proj_b  = vector(n_embd, "/mlp/c_proj/b");
}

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
