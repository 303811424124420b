#pragma once

// The vocabulary record of the runtimes without a tokenizer of their own
// (GPT-J, GPT-2, GPT-NeoX, MPT and RWKV), its word split and tokenizer, the
// readers of the RWKV vocabulary files, and the name test the loaders use to
// tell a weight stored in the other orientation.
//
// None of this is thread-safe: the front end loads and tokenizes on one
// thread.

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

// Appends the words of text to words, left to right: the contractions 's 't
// 're 've 'm 'll 'd, then an optional space before a run of letters, of
// digits or of other non-space characters, then whitespace (a run that is
// followed by a non-space gives its last character to the next word). The
// letter, digit and space classes are those of the process's global locale.
void gpt_split_words(const std::string & text, std::vector<std::string> & words);

// Token ids of text: the special tokens (leftmost occurrence first; at one
// position the first listed wins) are kept as whole words, the rest is split
// by gpt_split_words, and each word is covered greedily by the longest
// pieces that are keys of token_to_id. A byte no piece covers is reported as
// "gpt_tokenize: unknown token '%s'\n" on standard error and skipped.
std::vector<int32_t> gpt_tokenize(const gpt_vocab & vocab, const std::string & text);

// Append the token texts of an RWKV model to rwkv_vocab from
// executable_path + "rwkv_vocab.embd" (one token a line in the byte-level
// spelling of the special byte map, turned back into bytes) or
// executable_path + "rwkv_world_vocab.embd" ("<<UNUSED_TOKEN>>" first, then
// one token a line as hexadecimal bytes). A file that cannot be opened
// prints its message on standard output and leaves rwkv_vocab unchanged.
void read_rwkv_vocab();
void read_rwkv_world_vocab();
