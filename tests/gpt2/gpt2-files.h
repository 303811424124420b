#pragma once

// GPT-2 files of a reference model's weights in each generation's layout,
// written by the test writer. Uses only the public headers, so that a host
// linking the shared library alone can write them too.

#include "gpt-writer.h"
#include "gpt2-reference.h"
#include "temp-files.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

// The first generation's matrices that are held in the other orientation.
inline bool gpt2_fx_v1_transposed(const std::string & name) {
    return name.find("/attn/c_attn/w") != std::string::npos || name.find("/attn/c_proj/w") != std::string::npos ||
           name.find("/mlp/c_fc/w") != std::string::npos;
}

enum class gpt2_fx_gen { current, second, first };

// The weights that take the file's weight type (the rest stay F32).
inline bool gpt2_fx_is_matrix(const std::string & name) {
    return name == "model/wte" || name == "model/lm_head" ||
           (name.size() > 2 && name.compare(name.size() - 2, 2, "/w") == 0);
}

// A GPT-2 file of ref's weights: hyper-parameters with ftype_word, a
// vocabulary of "t<i>" tokens (vocab_texts overrides entries by index), the
// matrices in matrix_type (current numbering; the first generation always
// F16, in its own orientation), records in the order ln_f, wte, wpe, lm_head
// and the layers.
struct gpt2_fx_file_options {
    int32_t                    ftype_word  = 1;
    enum ggml_type             matrix_type = GGML_TYPE_F16;
    bool                       lm_head     = true;
    std::map<int, std::string> vocab_texts;
};

inline qv_gpt_file gpt2_fx_file(const gpt2_ref_model & ref, gpt2_fx_gen g, const gpt2_fx_file_options & o = {}) {
    const gpt2_ref_shape & s = ref.shape;
    qv_gpt_file f;
    f.hparams = {s.n_vocab, s.n_ctx, s.n_embd, s.n_head, s.n_layer, o.ftype_word};
    for (int i = 0; i < s.n_vocab; i++) {
        const auto it = o.vocab_texts.find(i);
        f.vocab.push_back(it != o.vocab_texts.end() ? it->second : "t" + std::to_string(i));
    }
    std::vector<std::string> order = {"model/ln_f/g", "model/ln_f/b", "model/wte", "model/wpe"};
    if (o.lm_head && g != gpt2_fx_gen::first) {
        order.push_back("model/lm_head");
    }
    for (const auto & kv : ref.w) {
        if (kv.first.rfind("model/h", 0) == 0) {
            order.push_back(kv.first);
        }
    }
    for (const std::string & name : order) {
        std::vector<int32_t> ne = {ref.extents.at(name)[0], ref.extents.at(name)[1]};
        std::vector<float>   v  = ref.w.at(name);
        const bool matrix = gpt2_fx_is_matrix(name);
        if (g == gpt2_fx_gen::first && gpt2_fx_v1_transposed(name)) {
            v  = ref.transposed(name);
            ne = {ne[1], ne[0]};
        }
        if (ne[1] == 1) {
            ne.pop_back();
        }
        enum ggml_type type = GGML_TYPE_F32;
        if (matrix) {
            type = g == gpt2_fx_gen::first ? GGML_TYPE_F16 : o.matrix_type;
        }
        // F32 and F16 have the codes 0 and 1 in every generation
        f.records.push_back(qv_gpt_make_record(name, (int32_t) type, ne, qv_gpt_encode(type, v, ne[0])));
    }
    return f;
}

// Writes the file to a fresh temporary path and answers the path.
inline std::string gpt2_fx_write(const qv_gpt_file & f, const char * stem = "gpt2") {
    const std::string path = qv_temp_path(stem);
    EXPECT_TRUE(qv_write_gpt_file(path, f));
    return path;
}
