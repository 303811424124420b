#pragma once

// What the GPT-J loaders of all generations share: the checks on the
// hyper-parameters and the list of the model's tensors (names, roles and
// extents), from which each loader creates its tensors in its own library.

#include "gptj.h"

#include "gpt-records.h"

#include <cstdint>
#include <string>
#include <vector>

enum gptj_role {
    GPTJ_WTE,
    GPTJ_LN_F_G,
    GPTJ_LN_F_B,
    GPTJ_LM_HEAD,
    GPTJ_LM_HEAD_B,
    GPTJ_LN_1_G,
    GPTJ_LN_1_B,
    GPTJ_ATTN_Q,
    GPTJ_ATTN_K,
    GPTJ_ATTN_V,
    GPTJ_ATTN_PROJ,
    GPTJ_MLP_FC_W,
    GPTJ_MLP_FC_B,
    GPTJ_MLP_PROJ_W,
    GPTJ_MLP_PROJ_B,
};

struct gptj_tensor_def {
    std::string name;
    gptj_role   role;
    int         layer;  // -1 for the model tensors
    bool        weight; // of the weight type; otherwise F32
    int64_t     ne0;
    int64_t     ne1;    // 1 for vectors
};

// The model tensors in creation order: wte, ln_f_g, ln_f_b, lm_head,
// lm_head_b, then per layer its ten tensors. fc_in_transposed gives
// c_mlp_fc_w the extents [4 n_embd, n_embd] (FileFormat 100).
std::vector<gptj_tensor_def> gptj_tensor_defs(const gptj_hparams & hp, bool fc_in_transposed);

// The field of a model record that holds the tensor of def.
template <typename Tensor, typename Context>
Tensor *& gptj_tensor_field(gptj_model_of<Tensor, Context> & model, const gptj_tensor_def & def) {
    switch (def.role) {
        case GPTJ_WTE:       return model.wte;
        case GPTJ_LN_F_G:    return model.ln_f_g;
        case GPTJ_LN_F_B:    return model.ln_f_b;
        case GPTJ_LM_HEAD:   return model.lm_head;
        case GPTJ_LM_HEAD_B: return model.lm_head_b;
        default:             break;
    }
    gptj_layer_of<Tensor> & l = model.layers[def.layer];
    switch (def.role) {
        case GPTJ_LN_1_G:     return l.ln_1_g;
        case GPTJ_LN_1_B:     return l.ln_1_b;
        case GPTJ_ATTN_Q:     return l.c_attn_q_w;
        case GPTJ_ATTN_K:     return l.c_attn_k_w;
        case GPTJ_ATTN_V:     return l.c_attn_v_w;
        case GPTJ_ATTN_PROJ:  return l.c_attn_proj_w;
        case GPTJ_MLP_FC_W:   return l.c_mlp_fc_w;
        case GPTJ_MLP_FC_B:   return l.c_mlp_fc_b;
        case GPTJ_MLP_PROJ_W: return l.c_mlp_proj_w;
        default:              return l.c_mlp_proj_b;
    }
}

// The values of the model's tensors (without the key and value memory),
// counted without listing the tensors, so any hyper-parameter words can be
// asked about; in double precision.
double gptj_value_count(const gptj_hparams & hp);

// The geometry checks made before anything is sized (shared GPT-family ones,
// plus: at least one layer, and the head width a multiple of row_multiple
// when it is above 1). Prints
// the failure line and answers false.
bool gptj_check_hparams(const char * func, const std::string & fname, const gptj_hparams & hp, int row_multiple);

// Refuses weights whose rows are not whole blocks of the weight type (blck
// values a block), and, with "%s: invalid model file '%s' (tensor data larger
// than the file)\n", a model whose tensors need more bytes than the file has
// left even with every record in the smallest type of the record codes.
bool gptj_check_file_room(const char * func, const std::string & fname, const gptj_hparams & hp, int blck,
                          gpt_record_codes codes, uint64_t bytes_left);
