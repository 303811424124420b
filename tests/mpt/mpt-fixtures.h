/*
 * Builds small models with random weights, describes them as a model file and computes the logits
 * an evaluator should give for them. One weights object feeds both file_of, whose result a test
 * writes and loads, and reference, which reads the same vectors directly, so the two outputs can
 * be compared. The shape travels inside the weights, and the file header, the tensor sizes and the
 * reference loops are all taken from it. Nothing here validates a shape or a token id.
 */
#pragma once

// Tiny random MPT models for tests: their weights, the file the test writer
// makes of them and a plain double-precision forward pass with ALiBi biases
// and the clamped fused product. Public headers only.

#include "gpt-reference.h"
#include "gpt-writer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace mpt_test {

// d_model has to be a multiple of n_heads, because reference derives the head width by integer
// division: 96 / 6 = 16. The width of 96 also makes each row three whole blocks of 32 values,
// which the quantized-record test counts on.
struct mpt_test_shape {
    int32_t d_model     = 96;
    int32_t max_seq_len = 16;
    int32_t n_heads     = 6; // not a power of two: both slope series are used
    int32_t n_layers    = 2;
    int32_t n_vocab     = 16;
    float   alibi_bias_max = 8.0f;
    float   clip_qkv       = 0.0f;
};

struct mpt_test_layer {
    std::vector<float> norm_1, wqkv, out_proj, norm_2, up, down;
};

struct mpt_test_weights {
    mpt_test_shape shape;
    std::vector<float> wte, norm_f;
    std::vector<mpt_test_layer> layers;
};

// Every tensor consumes one seed, and gain advances the same counter through its reference
// capture. Adding or reordering a draw therefore changes all the weights drawn after it.
inline mpt_test_weights random_weights(const mpt_test_shape & s, uint32_t seed) {
    mpt_test_weights w;
    w.shape = s;
    const size_t d = s.d_model;
    auto gain = [&](size_t n) {
        std::vector<float> g = qv_gpt_random(n, seed++, 0.2f);
        for (float & x : g) {
            x += 1.0f;
        }
        return g;
    };
    w.wte    = qv_gpt_random(s.n_vocab * d, seed++, 1.0f);
    w.norm_f = gain(d);
    for (int l = 0; l < s.n_layers; ++l) {
        mpt_test_layer L;
        L.norm_1   = gain(d);
        L.wqkv     = qv_gpt_random(3 * d * d, seed++, 0.3f);
        L.out_proj = qv_gpt_random(d * d, seed++, 0.15f);
        L.norm_2   = gain(d);
        L.up       = qv_gpt_random(4 * d * d, seed++, 0.15f);
        L.down     = qv_gpt_random(4 * d * d, seed++, 0.08f);
        w.layers.push_back(L);
    }
    return w;
}

// The header order matters to tests that damage single words: index 2 is the heads, 3 the layers,
// 5 and 6 the two floats stored as raw words, and 7 the weight code. Records are written as F32
// whatever ftype says.
inline qv_gpt_file file_of(const mpt_test_weights & w, int32_t ftype = 0) {
    const mpt_test_shape & s = w.shape;
    const int32_t d = s.d_model;
    qv_gpt_file f;
    f.hparams = { s.d_model, s.max_seq_len, s.n_heads, s.n_layers, s.n_vocab,
                  qv_gpt_float_word(s.alibi_bias_max), qv_gpt_float_word(s.clip_qkv), ftype };
    f.count_word = false;
    for (int i = 0; i < s.n_vocab; ++i) {
        f.vocab.push_back("m" + std::to_string(i));
    }
    auto add = [&](const std::string & name, const std::vector<float> & v, std::vector<int32_t> ne) {
        f.records.push_back(qv_gpt_make_record(name, GGML_TYPE_F32, ne, qv_gpt_f32_bytes(v)));
    };
    // Dimensions are listed with the row length first, so { d, 3 * d } means 3 * d rows of d
    // values, the layout qv_ref_matvec is given in reference.
    add("transformer.wte.weight", w.wte, { d, s.n_vocab });
    add("transformer.norm_f.weight", w.norm_f, { d });
    for (int l = 0; l < s.n_layers; ++l) {
        const mpt_test_layer & L = w.layers[l];
        const std::string p = "transformer.blocks." + std::to_string(l);
        add(p + ".norm_1.weight", L.norm_1, { d });
        add(p + ".attn.Wqkv.weight", L.wqkv, { d, 3 * d });
        add(p + ".attn.out_proj.weight", L.out_proj, { d, d });
        add(p + ".norm_2.weight", L.norm_2, { d });
        add(p + ".ffn.up_proj.weight", L.up, { d, 4 * d });
        add(p + ".ffn.down_proj.weight", L.down, { 4 * d, d });
    }
    return f;
}

// Slope of head h: g the largest power of two not above n_heads.
inline double alibi_slope(int h, int n_heads, double bias_max) {
    // With 6 heads and bias_max 8, g is 4, m0 is 2^-2 and m1 is 2^-1. Heads 0 to 3 get 2^-2, 2^-4,
    // 2^-6 and 2^-8; heads 4 and 5 take the odd powers of m1, 2^-1 and 2^-3.
    int g = 1;
    while (g * 2 <= n_heads) {
        g *= 2;
    }
    const double m0 = std::pow(2.0, -bias_max / g), m1 = std::pow(2.0, -(bias_max / 2) / g);
    return h < g ? std::pow(m0, h + 1) : std::pow(m1, 2 * (h - g) + 1);
}

// The logits of every position of tokens, evaluated from position 0.
inline std::vector<std::vector<double>> reference(const mpt_test_weights & w, const std::vector<int32_t> & tokens) {
    const mpt_test_shape & s = w.shape;
    const int d = s.d_model, hd = d / s.n_heads, T = (int) tokens.size();
    // Each layer gains one key row and one value row per position. Attention at position p thus
    // sees p + 1 entries and no later token, without needing a mask.
    std::vector<std::vector<std::vector<double>>> keys(s.n_layers), values(s.n_layers);
    std::vector<std::vector<double>> out;
    std::vector<double> slopes(s.n_heads);
    for (int h = 0; h < s.n_heads; ++h) {
        slopes[h] = alibi_slope(h, s.n_heads, s.alibi_bias_max);
    }
    for (int p = 0; p < T; ++p) {
        std::vector<double> x(w.wte.begin() + (size_t) tokens[p] * d, w.wte.begin() + (size_t) (tokens[p] + 1) * d);
        for (int l = 0; l < s.n_layers; ++l) {
            const mpt_test_layer & L = w.layers[l];
            std::vector<double> qkv = qv_ref_matvec(L.wqkv, qv_ref_layer_norm(x, L.norm_1, {}), 3 * d);
            // Clamping before the split limits queries, keys and values alike. With a limit of
            // 0.5, 1.3 becomes 0.5 and -0.7 becomes -0.5; a limit of 0 leaves the product as it
            // is.
            if (s.clip_qkv > 0) {
                for (double & v : qkv) {
                    v = std::min<double>(std::max<double>(v, -s.clip_qkv), s.clip_qkv);
                }
            }
            const std::vector<double> q(qkv.begin(), qkv.begin() + d);
            keys[l].emplace_back(qkv.begin() + d, qkv.begin() + 2 * d);
            values[l].emplace_back(qkv.begin() + 2 * d, qkv.end());
            const std::vector<double> att = qv_ref_attention(q, keys[l], values[l], p + 1, s.n_heads, hd, slopes);
            const std::vector<double> a = qv_ref_matvec(L.out_proj, att, d);
            // The attention result is added before the second norm reads x, so the feed-forward
            // step depends on it.
            for (int i = 0; i < d; ++i) {
                x[i] += a[i];
            }
            std::vector<double> m = qv_ref_matvec(L.up, qv_ref_layer_norm(x, L.norm_2, {}), 4 * d);
            for (double & v : m) {
                v = qv_ref_gelu(v);
            }
            const std::vector<double> m2 = qv_ref_matvec(L.down, m, d);
            for (int i = 0; i < d; ++i) {
                x[i] += m2[i];
            }
        }
        // The embedding matrix serves again as the output projection, so the file has no separate
        // output tensor.
        out.push_back(qv_ref_matvec(w.wte, qv_ref_layer_norm(x, w.norm_f, {}), s.n_vocab));
    }
    return out;
}

} // namespace mpt_test
