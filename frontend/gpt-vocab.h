#pragma once

// The vocabulary record of the runtimes without a tokenizer of their own
// (GPT-J, GPT-2, GPT-NeoX, MPT and RWKV), and the name test their loaders use
// to tell a weight stored in the other orientation.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Filled by the loaders (entry i: token_to_id[text] = i, id_to_token[i] =
// text, neither map cleared first); read by gpt_tokenize. Not thread-safe:
// the front end loads and tokenizes on one thread.
struct gpt_vocab {
    std::map<std::string, int32_t> token_to_id;
    std::map<int32_t, std::string> id_to_token;
    std::vector<std::string> special_tokens; // kept whole by gpt_tokenize, in the order added

    // Appends a copy of text to special_tokens (duplicates are kept).
    void add_special_token(const std::string & text);
};

// True when name contains one of the GPT-J or GPT-2 weight names whose
// orientation differs between file versions (".mlp.fc_in.weight",
// ".attn.out_proj.weight", ".attn.q_proj.weight", ".attn.k_proj.weight",
// ".attn.v_proj.weight", "/attn/c_attn/w", "/attn/c_proj/w", "/mlp/c_fc/w",
// "/mlp/c_proj/w").
bool should_transpose_layer(const std::string & name);
