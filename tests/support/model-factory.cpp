// Test model writer: metadata, vocabulary and weights of a small GGUF model.

#include "model-factory.h"

#include "ggml-quants.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Deterministic on every platform (the standard distributions are not).
struct qv_rng {
    uint64_t state;
    // A zero state would stay zero through every shift and xor. The added 1 makes seed 0 start
    // from state 1.
    explicit qv_rng(uint64_t seed) : state(seed * 0x9E3779B97F4A7C15ull + 1) {}
    uint32_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return (uint32_t) (state >> 32);
    }
    // Dropping 8 bits leaves 24, which a float holds exactly. 0 gives -1 and the largest value
    // gives just under 1, so 1 itself is not reached.
    float uniform() { return (float) (next() >> 8) / (float) (1u << 24) * 2.0f - 1.0f; } // [-1, 1)
};

// Picks the epsilon key that qv_write_model writes. An architecture in neither this list nor the
// RMS one gets no epsilon key at all.
bool is_layer_norm_arch(const std::string & a) {
    return a == "falcon" || a == "gpt2" || a == "mpt" || a == "starcoder" || a == "persimmon" || a == "bloom" ||
           a == "stablelm" || a == "phi2" || a == "gptneox";
}

bool is_rms_norm_arch(const std::string & a) {
    return a == "llama" || a == "baichuan" || a == "refact" || a == "qwen" || a == "plamo";
}

struct list_builder {
    std::vector<qv_tensor_desc> out;
    enum ggml_type wtype;

    void add(const std::string & name, std::vector<int64_t> ne) {
        // The number of extents alone decides the type: anything with two or more takes wtype, and
        // vectors such as norms and biases stay F32.
        const enum ggml_type type = ne.size() >= 2 ? wtype : GGML_TYPE_F32;
        out.push_back({ name, std::move(ne), type });
    }
    // nb is passed separately because a bias is as long as the matrix's output, its second extent:
    // ffn_down {F, E} has a bias of E values.
    void add_wb(const std::string & name, std::vector<int64_t> ne, int64_t nb) {
        add(name + ".weight", std::move(ne));
        add(name + ".bias", { nb });
    }
};

std::string blk(int i, const char * what) {
    return "blk." + std::to_string(i) + "." + what;
}

// Byte-level BPE image of each byte: printable Latin-1 maps to itself, the
// rest to code points from 256 on, in byte order.
std::vector<std::string> bpe_byte_images() {
    std::vector<std::string> images(256);
    int n = 0;
    for (int b = 0; b < 256; b++) {
        const bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
        // n counts the unprintable bytes seen so far. Space is the 33rd of them, so it gets 256 +
        // 32 = 288, encoded below as C4 A0, the prefix used in k_bpe_merges. The largest code
        // point is 323, so two UTF-8 bytes are enough.
        const uint32_t cp = printable ? (uint32_t) b : 256u + (uint32_t) n++;
        std::string s;
        if (cp < 0x80) {
            s += (char) cp;
        } else {
            s += (char) (0xC0 | (cp >> 6));
            s += (char) (0x80 | (cp & 0x3F));
        }
        images[b] = s;
    }
    return images;
}

// E2 96 81 is the mark U+2581 that stands for a space before a word. The literals are split after
// it because a following letter such as "a" would otherwise be read as part of the hex escape. The
// order matters: a piece's position sets both its id and its score in write_vocab.
const char * const k_spm_pieces[] = {
    "\xe2\x96\x81", "e", "t", "a", "o", "n", "i", "h", "s", "r", "d", "l", "u", "w", "m", "y", "g", "c", "f", "b",
    "p", "k", "v", ",", ".", "\xe2\x96\x81" "t", "he", "\xe2\x96\x81" "a", "\xe2\x96\x81" "the", "in", "\xe2\x96\x81" "s",
    "\xe2\x96\x81" "w", "er", "an", "\xe2\x96\x81" "Once", "\xe2\x96\x81" "upon", "\xe2\x96\x81" "time", "\xe2\x96\x81" "there",
    "\xe2\x96\x81" "was", "\xe2\x96\x81" "little",
};

// Merges (left, right) in rank order; every merged text becomes a token.
const char * const k_bpe_merges[][2] = {
    { "\xc4\xa0", "t" }, { "h", "e" }, { "\xc4\xa0", "a" }, { "i", "n" }, { "\xc4\xa0" "t", "he" },
    { "e", "r" }, { "o", "n" }, { "\xc4\xa0", "s" }, { "r", "e" }, { "\xc4\xa0", "w" },
    { "a", "n" }, { "\xc4\xa0", "o" }, { "o", "r" }, { "e", "n" }, { "\xc4\xa0" "w", "as" },
    { "a", "s" },
};

// Writes the pair unless the config lists the key in omit_keys, which lets a test drop a single
// key without changing the rest of the file. set_f32 and set_str follow the same rule.
void set_u32(gguf_context * ctx, const qv_model_config & cfg, const std::string & key, uint32_t v) {
    if (std::find(cfg.omit_keys.begin(), cfg.omit_keys.end(), key) == cfg.omit_keys.end()) {
        gguf_set_val_u32(ctx, key.c_str(), v);
    }
}

void set_f32(gguf_context * ctx, const qv_model_config & cfg, const std::string & key, float v) {
    if (std::find(cfg.omit_keys.begin(), cfg.omit_keys.end(), key) == cfg.omit_keys.end()) {
        gguf_set_val_f32(ctx, key.c_str(), v);
    }
}

void set_str(gguf_context * ctx, const qv_model_config & cfg, const std::string & key, const std::string & v) {
    if (std::find(cfg.omit_keys.begin(), cfg.omit_keys.end(), key) == cfg.omit_keys.end()) {
        gguf_set_val_str(ctx, key.c_str(), v.c_str());
    }
}

// The same test for array keys, which are written directly with the gguf calls and not through the
// setters above.
bool omitted(const qv_model_config & cfg, const std::string & key) {
    return std::find(cfg.omit_keys.begin(), cfg.omit_keys.end(), key) != cfg.omit_keys.end();
}

// Fills tokens, scores and types in step, so that one index in all three is the token's id, then
// writes them as separate arrays. The number of tokens pushed here must equal qv_vocab_size, which
// sizes the embedding and output matrices.
void write_vocab(gguf_context * ctx, const qv_model_config & cfg) {
    std::vector<std::string> tokens;
    std::vector<float>       scores;
    std::vector<int32_t>     types;

    if (cfg.vocab == QV_VOCAB_SPM) {
        tokens = { "<unk>", "<s>", "</s>" };
        scores = { 0.0f, 0.0f, 0.0f };
        types  = { 2, 3, 3 };
        // The byte tokens follow the three special ones, so byte b has id b + 3: 0x41 is token 68.
        for (int b = 0; b < 256; b++) {
            char buf[8];
            snprintf(buf, sizeof(buf), "<0x%02X>", b);
            tokens.push_back(buf);
            scores.push_back(0.0f);
            types.push_back(6);
        }
        int i = 0;
        for (const char * p : k_spm_pieces) {
            tokens.push_back(p);
            // Scores fall by one per piece, 0, -1, -2 and so on, so earlier pieces rank higher.
            // The ninth piece of the second row group, "the" with its space mark, is at index 28
            // and gets score -28 and id 287.
            scores.push_back((float) -(i++));
            types.push_back(1);
        }
        set_str(ctx, cfg, "tokenizer.ggml.model", "llama");
        set_u32(ctx, cfg, "tokenizer.ggml.bos_token_id", 1);
        set_u32(ctx, cfg, "tokenizer.ggml.eos_token_id", 2);
        set_u32(ctx, cfg, "tokenizer.ggml.unknown_token_id", 0);
    } else {
        // Here byte b has id b, with no special tokens in front.
        for (const std::string & s : bpe_byte_images()) {
            tokens.push_back(s);
            types.push_back(1);
        }
        std::vector<std::string> merges;
        for (const auto & m : k_bpe_merges) {
            // A merge is stored as its two halves with a space between them, which works because a
            // real space byte is written as C4 A0. The joined text becomes token 256 + rank, so
            // "he", at rank 1, is token 257.
            merges.push_back(std::string(m[0]) + " " + m[1]);
            tokens.push_back(std::string(m[0]) + m[1]);
            types.push_back(1);
        }
        tokens.push_back("<|endoftext|>");
        types.push_back(3);
        scores.assign(tokens.size(), 0.0f);

        set_str(ctx, cfg, "tokenizer.ggml.model", "gpt2");
        if (!omitted(cfg, "tokenizer.ggml.merges")) {
            // The pointers refer to strings inside merges, which must not grow or go away before
            // the array has been set.
            std::vector<const char *> ptrs;
            for (const auto & m : merges) {
                ptrs.push_back(m.c_str());
            }
            gguf_set_arr_str(ctx, "tokenizer.ggml.merges", ptrs.data(), (int) ptrs.size());
        }
        // The end-of-text token was pushed last, so its id is the size less one: 272 with the 16
        // merges above. It serves as both the start and the end token.
        const uint32_t eot = (uint32_t) tokens.size() - 1;
        set_u32(ctx, cfg, "tokenizer.ggml.bos_token_id", eot);
        set_u32(ctx, cfg, "tokenizer.ggml.eos_token_id", eot);
    }

    if (!omitted(cfg, "tokenizer.ggml.tokens")) {
        std::vector<const char *> ptrs;
        for (const auto & t : tokens) {
            ptrs.push_back(t.c_str());
        }
        gguf_set_arr_str(ctx, "tokenizer.ggml.tokens", ptrs.data(), (int) ptrs.size());
    }
    // Only the SPM vocabulary gets scores; BPE ranks its pieces by the order of the merges.
    if (cfg.vocab == QV_VOCAB_SPM && !omitted(cfg, "tokenizer.ggml.scores")) {
        gguf_set_arr_data(ctx, "tokenizer.ggml.scores", GGUF_TYPE_FLOAT32, scores.data(), (int) scores.size());
    }
    if (!omitted(cfg, "tokenizer.ggml.token_type")) {
        gguf_set_arr_data(ctx, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, types.data(), (int) types.size());
    }
}

// Types without a case share the value of F32. For a config with tensors that does no harm, as
// qv_write_model refuses such a type for its matrices.
uint32_t file_type_of(enum ggml_type t) {
    switch (t) {
        case GGML_TYPE_F32:  return 0;
        case GGML_TYPE_F16:  return 1;
        case GGML_TYPE_Q4_0: return 2;
        case GGML_TYPE_Q8_0: return 7;
        default:             return 0;
    }
}

} // namespace

// Counts without building the vocabulary: 3 + 256 + 40 = 299 for SPM and 256 + 16 + 1 = 273 for
// BPE. A token added to write_vocab outside the two tables must be added here too.
uint32_t qv_vocab_size(const qv_model_config & cfg) {
    switch (cfg.vocab) {
        case QV_VOCAB_SPM: return 3 + 256 + (uint32_t) (sizeof(k_spm_pieces) / sizeof(k_spm_pieces[0]));
        case QV_VOCAB_BPE: return 256 + (uint32_t) (sizeof(k_bpe_merges) / sizeof(k_bpe_merges[0])) + 1;
        default:           return 0;
    }
}

// Builds names, extents and types only; qv_write_model draws the values. Extents are in ggml
// order, with the row length first, so a matrix {E, F} takes E inputs to F outputs. The order of
// the add calls is the order in the file.
std::vector<qv_tensor_desc> qv_model_tensors(const qv_model_config & cfg) {
    const std::string & a = cfg.arch;
    const int64_t E = cfg.n_embd;
    // Without a vocabulary the size is 0, and the minimum of 1 keeps the embedding from having an
    // empty extent.
    const int64_t V = std::max<uint32_t>(qv_vocab_size(cfg), 1);
    const int64_t F = cfg.n_ff;
    const int64_t T = cfg.n_ctx_train;
    const int64_t n_head_kv = cfg.n_head_kv ? cfg.n_head_kv : cfg.n_head;
    // Width of the keys or values over all their heads. With 32 embeddings and 4 heads, a head has
    // 8, so G is 32 by default and 16 with n_head_kv = 2. A head count of 0, as a crafted file may
    // have, gives 0 instead of a division by zero.
    const int64_t G = cfg.n_head ? (E / cfg.n_head) * n_head_kv : 0;

    list_builder l;
    l.wtype = cfg.wtype;

    const bool has_list = a == "llama" || a == "refact" || a == "falcon" || a == "baichuan" || a == "gpt2" ||
                          a == "starcoder" || a == "mpt" || a == "persimmon" || a == "bloom" || a == "stablelm" ||
                          a == "qwen" || a == "phi2" || a == "plamo";
    if (!has_list) {
        l.add("token_embd.weight", { E, V });
        return l.out;
    }

    // model tensors
    l.add("token_embd.weight", { E, V });
    if (a == "gpt2" || a == "starcoder") {
        l.add("position_embd.weight", { E, T });
    }
    if (a == "bloom") {
        l.add_wb("token_embd_norm", { E }, E);
    }
    // The bias comes before the weight here, unlike the order add_wb gives.
    if (a == "stablelm") {
        l.add("output_norm.bias", { E });
        l.add("output_norm.weight", { E });
    } else if (a == "falcon" || a == "gpt2" || a == "starcoder" || a == "persimmon" || a == "bloom" || a == "phi2") {
        l.add_wb("output_norm", { E }, E);
    } else {
        l.add("output_norm.weight", { E });
    }
    l.add("output.weight", { E, V });
    if (a == "phi2") {
        l.add("output.bias", { V });
    }

    for (int i = 0; i < (int) cfg.n_layer; i++) {
        if (a == "llama" || a == "refact" || a == "baichuan" || a == "plamo" || a == "stablelm") {
            if (a == "stablelm") {
                l.add_wb(blk(i, "attn_norm"), { E }, E);
            } else {
                l.add(blk(i, "attn_norm.weight"), { E });
            }
            l.add(blk(i, "attn_q.weight"), { E, E });
            l.add(blk(i, "attn_k.weight"), { E, G });
            l.add(blk(i, "attn_v.weight"), { E, G });
            l.add(blk(i, "attn_output.weight"), { E, E });
            if (a == "stablelm") {
                // plamo has no second norm in its layers, so it is left out of both branches.
                l.add_wb(blk(i, "ffn_norm"), { E }, E);
            } else if (a != "plamo") {
                l.add(blk(i, "ffn_norm.weight"), { E });
            }
            // With experts, numbered matrices replace the single feed-forward set, and a gate
            // matrix with one output per expert comes before them. The number goes before the
            // suffix, as in "blk.0.ffn_gate.3.weight".
            if (a == "llama" && cfg.n_expert > 0) {
                l.add(blk(i, "ffn_gate_inp.weight"), { E, (int64_t) cfg.n_expert });
                for (int x = 0; x < (int) cfg.n_expert; x++) {
                    const std::string p = "blk." + std::to_string(i) + ".";
                    l.add(p + "ffn_gate." + std::to_string(x) + ".weight", { E, F });
                    l.add(p + "ffn_down." + std::to_string(x) + ".weight", { F, E });
                    l.add(p + "ffn_up."   + std::to_string(x) + ".weight", { E, F });
                }
            } else {
                l.add(blk(i, "ffn_gate.weight"), { E, F });
                l.add(blk(i, "ffn_down.weight"), { F, E });
                l.add(blk(i, "ffn_up.weight"), { E, F });
            }
        } else if (a == "falcon") {
            l.add_wb(blk(i, "attn_norm"), { E }, E);
            // One matrix yields queries (E) and keys and values (G each): 32 + 2 * 32 = 96 rows by
            // default, or 64 with two key/value heads.
            l.add(blk(i, "attn_qkv.weight"), { E, E + 2 * G });
            l.add(blk(i, "attn_output.weight"), { E, E });
            l.add(blk(i, "ffn_down.weight"), { F, E });
            l.add(blk(i, "ffn_up.weight"), { E, F });
        } else if (a == "mpt") {
            l.add(blk(i, "attn_norm.weight"), { E });
            l.add(blk(i, "attn_qkv.weight"), { E, E + 2 * G });
            l.add(blk(i, "attn_output.weight"), { E, E });
            l.add(blk(i, "ffn_norm.weight"), { E });
            l.add(blk(i, "ffn_down.weight"), { F, E });
            l.add(blk(i, "ffn_up.weight"), { E, F });
        } else if (a == "qwen") {
            l.add(blk(i, "attn_norm.weight"), { E });
            // Always three full widths, so n_head_kv has no effect on the qwen tensors.
            l.add_wb(blk(i, "attn_qkv"), { E, 3 * E }, 3 * E);
            l.add(blk(i, "attn_output.weight"), { E, E });
            l.add(blk(i, "ffn_norm.weight"), { E });
            // The feed-forward width is half of n_ff. Rows of ffn_down are F / 2 long, so a
            // quantized type needs n_ff to be a multiple of 64 here, not 32.
            l.add(blk(i, "ffn_gate.weight"), { E, F / 2 });
            l.add(blk(i, "ffn_down.weight"), { F / 2, E });
            l.add(blk(i, "ffn_up.weight"), { E, F / 2 });
        } else if (a == "persimmon") {
            l.add_wb(blk(i, "attn_norm"), { E }, E);
            l.add_wb(blk(i, "attn_qkv"), { E, E + 2 * G }, E + 2 * G);
            l.add_wb(blk(i, "attn_output"), { E, E }, E);
            l.add_wb(blk(i, "ffn_down"), { F, E }, E);
            l.add_wb(blk(i, "ffn_up"), { E, F }, F);
            l.add_wb(blk(i, "ffn_norm"), { E }, E);
            // This length and the next are fixed at 64 and do not follow n_embd / n_head.
            l.add_wb(blk(i, "attn_q_norm"), { 64 }, 64);
            l.add_wb(blk(i, "attn_k_norm"), { 64 }, 64);
        } else if (a == "phi2") {
            l.add_wb(blk(i, "attn_norm"), { E }, E);
            l.add_wb(blk(i, "attn_qkv"), { E, E + 2 * G }, E + 2 * G);
            l.add_wb(blk(i, "attn_output"), { E, E }, E);
            l.add_wb(blk(i, "ffn_down"), { F, E }, E);
            l.add_wb(blk(i, "ffn_up"), { E, F }, F);
        } else { // gpt2, starcoder, bloom
            l.add_wb(blk(i, "attn_norm"), { E }, E);
            l.add_wb(blk(i, "attn_qkv"), { E, E + 2 * G }, E + 2 * G);
            l.add_wb(blk(i, "attn_output"), { E, E }, E);
            l.add_wb(blk(i, "ffn_norm"), { E }, E);
            l.add_wb(blk(i, "ffn_down"), { F, E }, E);
            l.add_wb(blk(i, "ffn_up"), { E, F }, F);
        }
    }
    return l.out;
}

// Collects the metadata, then the tensors, in one GGUF context and writes it out at the end. The
// tensor list is filtered before anything is sized or drawn, and the weight buffers live in this
// function until the file is written. Both ggml contexts are freed on each way out.
bool qv_write_model(const std::string & path, const qv_model_config & cfg) {
    gguf_context * ctx = gguf_init_empty();
    const std::string & a = cfg.arch;

    set_str(ctx, cfg, "general.architecture", a);
    set_str(ctx, cfg, "general.name", cfg.name);
    set_u32(ctx, cfg, a + ".context_length", cfg.n_ctx_train);
    set_u32(ctx, cfg, a + ".embedding_length", cfg.n_embd);
    set_u32(ctx, cfg, a + ".block_count", cfg.n_layer);
    set_u32(ctx, cfg, a + ".feed_forward_length", cfg.n_ff);
    set_u32(ctx, cfg, a + ".attention.head_count", cfg.n_head);
    // A zero count leaves the key out, which differs from writing 0; qv_model_tensors then uses
    // n_head for the extents.
    if (cfg.n_head_kv) {
        set_u32(ctx, cfg, a + ".attention.head_count_kv", cfg.n_head_kv);
    }
    if (cfg.n_rot) {
        set_u32(ctx, cfg, a + ".rope.dimension_count", cfg.n_rot);
    }
    if (cfg.n_expert) {
        set_u32(ctx, cfg, a + ".expert_count", cfg.n_expert);
        set_u32(ctx, cfg, a + ".expert_used_count", cfg.n_expert_used);
    }
    if (is_layer_norm_arch(a)) {
        set_f32(ctx, cfg, a + ".attention.layer_norm_epsilon", cfg.norm_eps);
    }
    if (is_rms_norm_arch(a)) {
        set_f32(ctx, cfg, a + ".attention.layer_norm_rms_epsilon", cfg.norm_rms_eps);
    }
    if (a == "mpt") {
        set_f32(ctx, cfg, a + ".attention.max_alibi_bias", cfg.max_alibi_bias);
    }
    if (cfg.write_file_type) {
        set_u32(ctx, cfg, "general.file_type", file_type_of(cfg.wtype));
    }
    if (cfg.vocab != QV_VOCAB_NONE) {
        write_vocab(ctx, cfg);
    }
    // Runs after the standard keys so that it can replace them. Pairs it sets itself are not
    // checked against omit_keys.
    if (cfg.edit_meta) {
        cfg.edit_meta(ctx);
    }

    std::vector<qv_tensor_desc> list;
    if (cfg.with_tensors) {
        list = qv_model_tensors(cfg);
    }
    // Names must match in full. The weights come from one random sequence in list order, so
    // leaving a tensor out also changes the values of those after it.
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const qv_tensor_desc & d) {
                                  return std::find(cfg.omit_tensors.begin(), cfg.omit_tensors.end(), d.name) !=
                                         cfg.omit_tensors.end();
                              }),
               list.end());

    // The last field asks for headers without data, so the pool needs only the overhead of each
    // tensor. The extra one keeps the size above zero when the list is empty.
    struct ggml_init_params params = { (list.size() + 1) * ggml_tensor_overhead(), NULL, true };
    struct ggml_context * meta = ggml_init(params);

    qv_rng rng(cfg.seed);
    // Sized once up front: each tensor points into its own buffer here, and these must stay in
    // place until the file has been written.
    std::vector<std::vector<uint8_t>> data(list.size());
    std::vector<float> values;
    for (size_t t = 0; t < list.size(); t++) {
        const qv_tensor_desc & d = list[t];
        struct ggml_tensor * tensor = ggml_new_tensor(meta, d.type, (int) d.ne.size(), d.ne.data());
        ggml_set_name(tensor, d.name.c_str());

        const int64_t n = ggml_nelements(tensor);
        // Norm weights scatter around 1 so that they scale by about one. "blk.0.attn_norm.weight"
        // matches and its ".bias" does not. At the default scale they lie within 0.05 of 1, and
        // the other values within 0.05 of 0.
        const bool is_norm = d.name.find("norm") != std::string::npos && d.name.find(".weight") != std::string::npos;
        values.resize((size_t) n);
        for (int64_t j = 0; j < n; j++) {
            values[j] = (is_norm ? 1.0f : 0.0f) + cfg.weight_scale * rng.uniform();
        }

        // ggml_nbytes accounts for block types: 32 values take 128 bytes as F32, 34 as Q8_0 and 18
        // as Q4_0.
        data[t].resize(ggml_nbytes(tensor));
        switch (d.type) {
            case GGML_TYPE_F32:  memcpy(data[t].data(), values.data(), data[t].size()); break;
            case GGML_TYPE_F16:  ggml_fp32_to_fp16_row(values.data(), (ggml_fp16_t *) data[t].data(), (int) n); break;
            // The whole tensor is converted as one run, which keeps rows apart only because each
            // row is a whole number of 32-value blocks.
            case GGML_TYPE_Q8_0: quantize_row_q8_0_reference(values.data(), (block_q8_0 *) data[t].data(), (int) n); break;
            case GGML_TYPE_Q4_0: quantize_row_q4_0_reference(values.data(), (block_q4_0 *) data[t].data(), (int) n); break;
            default:
                // ADD_FAILURE records the failure but does not leave the function, so the contexts
                // are freed and false returned by hand. No file has been touched by then.
                ADD_FAILURE() << "the model factory writes F32, F16, Q8_0 and Q4_0 only";
                ggml_free(meta);
                gguf_free(ctx);
                return false;
        }
        // The pool holds no data, so the tensor must be pointed at its buffer before it is added.
        tensor->data = data[t].data();
        gguf_add_tensor(ctx, tensor);
    }

    // Removes a file left at this path, since the stat check below would otherwise take it for a
    // new one.
    unlink(path.c_str());
    // The last argument, false, asks for the tensor data as well as the metadata.
    gguf_write_to_file(ctx, path.c_str(), false);
    ggml_free(meta);
    gguf_free(ctx);

    struct stat st;
    // Tests only that a file exists at the path, not its size or contents.
    if (stat(path.c_str(), &st) != 0) {
        ADD_FAILURE() << "could not write " << path;
        return false;
    }
    return true;
}
