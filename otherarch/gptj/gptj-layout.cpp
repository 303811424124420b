// The tensor list and the hyper-parameter checks of the GPT-J loaders.

#include "gptj-layout.h"

#include "gpt-file.h"

#include <cstdio>

std::vector<gptj_tensor_def> gptj_tensor_defs(const gptj_hparams & hp, bool fc_in_transposed) {
    const int64_t E = hp.n_embd;
    const int64_t V = hp.n_vocab;

    std::vector<gptj_tensor_def> defs;
    defs.reserve(5 + 10 * (size_t) hp.n_layer);
    defs.push_back({ "transformer.wte.weight", GPTJ_WTE, -1, true, E, V });
    defs.push_back({ "transformer.ln_f.weight", GPTJ_LN_F_G, -1, false, E, 1 });
    defs.push_back({ "transformer.ln_f.bias", GPTJ_LN_F_B, -1, false, E, 1 });
    defs.push_back({ "lm_head.weight", GPTJ_LM_HEAD, -1, true, E, V });
    defs.push_back({ "lm_head.bias", GPTJ_LM_HEAD_B, -1, false, V, 1 });

    for (int i = 0; i < hp.n_layer; ++i) {
        const std::string p = "transformer.h." + std::to_string(i);
        defs.push_back({ p + ".ln_1.weight", GPTJ_LN_1_G, i, false, E, 1 });
        defs.push_back({ p + ".ln_1.bias", GPTJ_LN_1_B, i, false, E, 1 });
        defs.push_back({ p + ".attn.q_proj.weight", GPTJ_ATTN_Q, i, true, E, E });
        defs.push_back({ p + ".attn.k_proj.weight", GPTJ_ATTN_K, i, true, E, E });
        defs.push_back({ p + ".attn.v_proj.weight", GPTJ_ATTN_V, i, true, E, E });
        defs.push_back({ p + ".attn.out_proj.weight", GPTJ_ATTN_PROJ, i, true, E, E });
        if (fc_in_transposed) {
            defs.push_back({ p + ".mlp.fc_in.weight", GPTJ_MLP_FC_W, i, true, 4 * E, E });
        } else {
            defs.push_back({ p + ".mlp.fc_in.weight", GPTJ_MLP_FC_W, i, true, E, 4 * E });
        }
        defs.push_back({ p + ".mlp.fc_in.bias", GPTJ_MLP_FC_B, i, false, 4 * E, 1 });
        defs.push_back({ p + ".mlp.fc_out.weight", GPTJ_MLP_PROJ_W, i, true, 4 * E, E });
        defs.push_back({ p + ".mlp.fc_out.bias", GPTJ_MLP_PROJ_B, i, false, E, 1 });
    }
    return defs;
}

double gptj_value_count(const gptj_hparams & hp) {
    const double E = hp.n_embd, V = hp.n_vocab, L = hp.n_layer;
    // wte and lm_head, then per layer q, k, v, out_proj (E x E each), fc_in and fc_out (4E x E each)
    const double weight_values = 2 * V * E + 12 * E * E * L;
    // ln_f gain and bias, lm_head bias; per layer ln_1 gain and bias, fc_in and fc_out biases
    const double vector_values = 2 * E + V + 7 * E * L;
    return weight_values + vector_values;
}

bool gptj_check_hparams(const char * func, const std::string & fname, const gptj_hparams & hp, int row_multiple) {
    if (!gpt_check_hparams(func, fname, hp.n_vocab, hp.n_ctx, hp.n_embd, hp.n_head, hp.n_layer, hp.n_rot)) {
        return false;
    }
    // the context's sizing leaves no room for the two memory tensors
    // without the allowance of at least one layer
    if (hp.n_layer < 1) {
        fprintf(stderr, "%s: invalid model file '%s' (bad hyper-parameters: n_layer %d)\n", func, fname.c_str(),
                hp.n_layer);
        return false;
    }
    const int32_t head = hp.n_embd / hp.n_head;
    if (row_multiple > 1 && head % row_multiple != 0) {
        fprintf(stderr, "%s: invalid model file '%s' (bad hyper-parameters: head width %d is not a multiple of %d)\n",
                func, fname.c_str(), head, row_multiple);
        return false;
    }
    return true;
}

bool gptj_check_file_room(const char * func, const std::string & fname, const gptj_hparams & hp, int blck,
                          gpt_record_codes codes, uint64_t bytes_left) {
    if (!gpt_check_whole_blocks(func, fname, hp.n_embd, blck)) {
        return false;
    }
    if (gptj_value_count(hp) * gpt_record_min_value_bytes(codes) > (double) bytes_left) {
        fprintf(stderr, "%s: invalid model file '%s' (tensor data larger than the file)\n", func, fname.c_str());
        return false;
    }
    return true;
}
