// The legacy vocabulary record of the GPT-family and RWKV runtimes and the
// name test of their loaders.

#include "gpt-vocab.h"

void gpt_vocab::add_special_token(const std::string & text) {
    special_tokens.push_back(text);
}

bool should_transpose_layer(const std::string & name) {
    static const char * const orientable[] = {
        ".mlp.fc_in.weight",   ".attn.out_proj.weight", ".attn.q_proj.weight",
        ".attn.k_proj.weight", ".attn.v_proj.weight",   "/attn/c_attn/w",
        "/attn/c_proj/w",      "/mlp/c_fc/w",           "/mlp/c_proj/w",
    };
    for (const char * part : orientable) {
        if (name.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}
