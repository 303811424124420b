#pragma once

// A plain GPT-2 in double precision for the runtime's tests: learned token and
// position embeddings, LayerNorm, causal multi-head attention, a GELU
// feed-forward block and the output matrix. Weights are kept under their file
// names in the current generation's orientation (a matrix [ne0, ne1] is ne1
// rows of ne0 values, and row i dotted with the input is output i).

#include "gpt-reference.h"

#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

struct gpt2_ref_shape {
    int32_t n_vocab, n_ctx, n_embd, n_head, n_layer;
};

struct gpt2_ref_model {
    gpt2_ref_shape                            shape;
    std::map<std::string, std::vector<float>> w;
    std::map<std::string, std::vector<int>>   extents; // [ne0, ne1] of each weight, current orientation
    bool                                      has_lm_head = true;

    static std::string layer_name(int i, const char * suffix) { return "model/h" + std::to_string(i) + suffix; }

    // Random weights of that shape; matrices rounded to half precision when
    // half_matrices is set (what an F16 model holds).
    static gpt2_ref_model random(const gpt2_ref_shape & s, uint32_t seed, bool half_matrices) {
        gpt2_ref_model m;
        m.shape = s;
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        const int E = s.n_embd;
        auto add = [&](const std::string & name, int ne0, int ne1, float scale, float offset, bool matrix) {
            std::vector<float> v((size_t) ne0 * ne1);
            for (float & x : v) {
                x = offset + scale * u(rng);
                if (matrix && half_matrices) {
                    x = qv_ref_half(x);
                }
            }
            m.w[name]       = v;
            m.extents[name] = {ne0, ne1};
        };
        add("model/ln_f/g", E, 1, 0.2f, 1.0f, false);
        add("model/ln_f/b", E, 1, 0.2f, 0.0f, false);
        add("model/wte", E, s.n_vocab, 1.0f, 0.0f, true);
        add("model/wpe", E, s.n_ctx, 0.5f, 0.0f, false);
        add("model/lm_head", E, s.n_vocab, 0.3f, 0.0f, true);
        const float in  = 1.7f / std::sqrt((float) E);
        const float in4 = 1.7f / std::sqrt((float) (4 * E));
        for (int i = 0; i < s.n_layer; i++) {
            add(layer_name(i, "/ln_1/g"), E, 1, 0.2f, 1.0f, false);
            add(layer_name(i, "/ln_1/b"), E, 1, 0.2f, 0.0f, false);
            add(layer_name(i, "/ln_2/g"), E, 1, 0.2f, 1.0f, false);
            add(layer_name(i, "/ln_2/b"), E, 1, 0.2f, 0.0f, false);
            add(layer_name(i, "/attn/c_attn/w"), E, 3 * E, in, 0.0f, true);
            add(layer_name(i, "/attn/c_attn/b"), 3 * E, 1, 0.2f, 0.0f, false);
            add(layer_name(i, "/attn/c_proj/w"), E, E, in, 0.0f, true);
            add(layer_name(i, "/attn/c_proj/b"), E, 1, 0.2f, 0.0f, false);
            add(layer_name(i, "/mlp/c_fc/w"), E, 4 * E, in, 0.0f, true);
            add(layer_name(i, "/mlp/c_fc/b"), 4 * E, 1, 0.2f, 0.0f, false);
            add(layer_name(i, "/mlp/c_proj/w"), 4 * E, E, in4, 0.0f, true);
            add(layer_name(i, "/mlp/c_proj/b"), E, 1, 0.2f, 0.0f, false);
        }
        return m;
    }

    // A matrix [ne0, ne1] as [ne1, ne0]: the first generation's orientation.
    std::vector<float> transposed(const std::string & name) const {
        const std::vector<float> & v = w.at(name);
        const int ne0 = extents.at(name)[0], ne1 = extents.at(name)[1];
        std::vector<float> t(v.size());
        for (int r = 0; r < ne1; r++) {
            for (int c = 0; c < ne0; c++) {
                t[(size_t) c * ne1 + r] = v[(size_t) r * ne0 + c];
            }
        }
        return t;
    }

    std::vector<double> matvec(const std::string & name, const std::vector<double> & x) const {
        return qv_ref_matvec(w.at(name), x, extents.at(name)[1]);
    }

    std::vector<double> layer_norm(const std::vector<double> & x, const std::string & prefix) const {
        return qv_ref_layer_norm(x, w.at(prefix + "/g"), w.at(prefix + "/b"));
    }

    void add_bias(std::vector<double> & y, const std::string & name) const {
        const std::vector<float> & b = w.at(name);
        for (size_t i = 0; i < y.size(); i++) {
            y[i] += b[i];
        }
    }

    // Logits of the last of tokens, the tokens at positions 0, 1, ...
    std::vector<double> logits(const std::vector<int32_t> & tokens) const {
        const int E = shape.n_embd, H = shape.n_head, D = E / H, T = (int) tokens.size();
        std::vector<std::vector<std::vector<double>>> keys(shape.n_layer), values(shape.n_layer);
        std::vector<double> x;
        for (int t = 0; t < T; t++) {
            x.assign(E, 0.0);
            for (int i = 0; i < E; i++) {
                x[i] = (double) w.at("model/wte")[(size_t) tokens[t] * E + i] + (double) w.at("model/wpe")[(size_t) t * E + i];
            }
            for (int l = 0; l < shape.n_layer; l++) {
                std::vector<double> h = layer_norm(x, layer_name(l, "/ln_1"));
                std::vector<double> qkv = matvec(layer_name(l, "/attn/c_attn/w"), h);
                add_bias(qkv, layer_name(l, "/attn/c_attn/b"));
                keys[l].emplace_back(qkv.begin() + E, qkv.begin() + 2 * E);
                values[l].emplace_back(qkv.begin() + 2 * E, qkv.end());
                // the query is the first third of qkv
                const std::vector<double> att = qv_ref_attention(qkv, keys[l], values[l], t + 1, H, D);
                std::vector<double> proj = matvec(layer_name(l, "/attn/c_proj/w"), att);
                add_bias(proj, layer_name(l, "/attn/c_proj/b"));
                for (int i = 0; i < E; i++) {
                    x[i] += proj[i];
                }
                std::vector<double> h2 = layer_norm(x, layer_name(l, "/ln_2"));
                std::vector<double> f = matvec(layer_name(l, "/mlp/c_fc/w"), h2);
                add_bias(f, layer_name(l, "/mlp/c_fc/b"));
                for (double & v : f) {
                    v = qv_ref_gelu(v);
                }
                std::vector<double> out = matvec(layer_name(l, "/mlp/c_proj/w"), f);
                add_bias(out, layer_name(l, "/mlp/c_proj/b"));
                for (int i = 0; i < E; i++) {
                    x[i] += out[i];
                }
            }
        }
        std::vector<double> xf = layer_norm(x, "model/ln_f");
        return matvec(has_lm_head ? "model/lm_head" : "model/wte", xf);
    }
};

// Largest absolute difference between the runtime's and the reference's logits.
inline double gpt2_ref_max_diff(const std::vector<float> & got, const std::vector<double> & want) {
    double d = got.size() == want.size() ? 0.0 : INFINITY;
    for (size_t i = 0; i < got.size() && i < want.size(); i++) {
        d = std::max(d, std::fabs((double) got[i] - want[i]));
    }
    return d;
}
