#pragma once

// What the two GPT-NeoX loaders share: the tensor names and the order in
// which the model's tensors are made, whatever the library generation.

#include "neox.h"

#include "gpt-records.h"

#include <string>

// Makes wte, ln_f_g, ln_f_b, lm_head and then each layer's twelve tensors
// with new_tensor(type_is_weight, ne0, ne1) (ne1 0: one dimension), entering
// each under its name. The map is emptied first: names of an earlier load
// (another layer count, or a context freed by a retry) must not be written
// to or required. False when a tensor cannot be made.
template <typename Model, typename Tensor, typename NewTensor>
bool gpt_neox_make_tensors(Model & model, NewTensor new_tensor) {
    const int64_t n_embd  = model.hparams.n_embd;
    const int64_t n_vocab = model.hparams.n_vocab;
    const int     n_layer = model.hparams.n_layer;
    bool ok = true;
    model.tensors.clear();
    auto make = [&](Tensor *& slot, const std::string & name, bool weight, int64_t ne0, int64_t ne1) {
        slot = new_tensor(weight, ne0, ne1);
        ok   = ok && slot != nullptr;
        model.tensors[name] = slot;
    };
    make(model.wte, "gpt_neox.embed_in.weight", true, n_embd, n_vocab);
    make(model.ln_f_g, "gpt_neox.final_layer_norm.weight", false, n_embd, 0);
    make(model.ln_f_b, "gpt_neox.final_layer_norm.bias", false, n_embd, 0);
    make(model.lm_head, "embed_out.weight", true, n_embd, n_vocab);
    model.layers.resize(n_layer);
    for (int i = 0; i < n_layer && ok; i++) {
        auto & l = model.layers[i];
        const std::string p = "gpt_neox.layers." + std::to_string(i);
        make(l.ln_1_g, p + ".input_layernorm.weight", false, n_embd, 0);
        make(l.ln_1_b, p + ".input_layernorm.bias", false, n_embd, 0);
        make(l.c_attn_attn_w, p + ".attention.query_key_value.weight", true, n_embd, 3 * n_embd);
        make(l.c_attn_attn_b, p + ".attention.query_key_value.bias", false, 3 * n_embd, 0);
        make(l.c_attn_proj_w, p + ".attention.dense.weight", true, n_embd, n_embd);
        make(l.c_attn_proj_b, p + ".attention.dense.bias", false, n_embd, 0);
        make(l.ln_2_g, p + ".post_attention_layernorm.weight", false, n_embd, 0);
        make(l.ln_2_b, p + ".post_attention_layernorm.bias", false, n_embd, 0);
        make(l.c_mlp_fc_w, p + ".mlp.dense_h_to_4h.weight", true, n_embd, 4 * n_embd);
        make(l.c_mlp_fc_b, p + ".mlp.dense_h_to_4h.bias", false, 4 * n_embd, 0);
        make(l.c_mlp_proj_w, p + ".mlp.dense_4h_to_h.weight", true, 4 * n_embd, n_embd);
        make(l.c_mlp_proj_b, p + ".mlp.dense_4h_to_h.bias", false, n_embd, 0);
    }
    return ok;
}

// The values of every tensor a file must hold (the key and value memory not
// counted), in double precision.
double gpt_neox_value_count(const gpt_neox_hparams & hp);

// Refuses, before anything is sized, hyper-parameters whose tensors no file
// with bytes_left bytes after the vocabulary could hold, even with every
// record in the smallest type the codes know ("%s: invalid model file '%s'
// (unexpected end of file)\n"); and weights whose rows are not whole blocks
// of the weight type (blck values a block). Answers false after the line.
bool gpt_neox_check_file_room(const char * func, const std::string & fname, const gpt_neox_hparams & hp, int blck,
                              gpt_record_codes codes, uint64_t bytes_left);

// Prints the hyper-parameter lines common to both loaders after n_ctx:
// n_embd, n_head, n_layer, n_rot, par_res, then ftype and qntvr; answers the
// weight code.
int32_t gpt_neox_print_hparams_tail(const char * func, const gpt_neox_hparams & hp);

// The checks both evaluators make before building anything: at least one
// token, n_past + N within the hparams.n_ctx positions of the memory, every
// token inside the vocabulary. False with a line on standard error
// beginning with func.
bool gpt_neox_batch_fits(const char * func, const gpt_neox_hparams & hp, int n_past,
                         const std::vector<int32_t> & tokens);
