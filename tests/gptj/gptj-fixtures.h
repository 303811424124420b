#pragma once

// Tiny random GPT-J models for the loader and evaluator tests: the weights in
// their logical orientation (each matrix row-major, rows = outputs, so ne0 is
// the input width), a file of them in any generation's numbering, and a plain
// double-precision forward pass to compare the evaluators with.

#include "gpt-reference.h"
#include "gpt-writer.h"
#include "temp-files.h"

#include "ggml.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct gptj_test_shape {
    int32_t n_vocab = 16;
    int32_t n_ctx   = 16;
    int32_t n_embd  = 64;
    int32_t n_head  = 2;  // heads of 32: the first generation needs whole runs of 32
    int32_t n_layer = 2;
    int32_t n_rot   = 16;
};

struct gptj_test_layer {
    std::vector<float> ln_1_g, ln_1_b, q, k, v, proj, fc_w, fc_b, proj_w, proj_b;
};

struct gptj_test_weights {
    gptj_test_shape shape;
    std::vector<float> wte, ln_f_g, ln_f_b, lm_head, lm_head_b;
    std::vector<gptj_test_layer> layers;
};

// Random weights; with f16 the matrices hold values a half can represent, so
// the reference sees exactly what an F16 file stores.
inline gptj_test_weights gptj_test_random(const gptj_test_shape & s, uint32_t seed, bool f16) {
    gptj_test_weights w;
    w.shape = s;
    const size_t E = s.n_embd, V = s.n_vocab;
    auto matrix = [&](size_t n, float scale) {
        std::vector<float> m = qv_gpt_random(n, seed++, scale);
        if (f16) {
            for (float & x : m) {
                x = qv_ref_half(x);
            }
        }
        return m;
    };
    auto gain = [&](size_t n) {
        std::vector<float> g = qv_gpt_random(n, seed++, 0.2f);
        for (float & x : g) {
            x += 1.0f;
        }
        return g;
    };
    w.wte       = matrix(V * E, 1.0f);
    w.ln_f_g    = gain(E);
    w.ln_f_b    = qv_gpt_random(E, seed++, 0.1f);
    w.lm_head   = matrix(V * E, 0.3f);
    w.lm_head_b = qv_gpt_random(V, seed++, 0.1f);
    for (int l = 0; l < s.n_layer; ++l) {
        gptj_test_layer L;
        L.ln_1_g = gain(E);
        L.ln_1_b = qv_gpt_random(E, seed++, 0.1f);
        L.q      = matrix(E * E, 0.25f);
        L.k      = matrix(E * E, 0.25f);
        L.v      = matrix(E * E, 0.25f);
        L.proj   = matrix(E * E, 0.15f);
        L.fc_w   = matrix(4 * E * E, 0.15f);
        L.fc_b   = qv_gpt_random(4 * E, seed++, 0.1f);
        L.proj_w = matrix(4 * E * E, 0.08f);
        L.proj_b = qv_gpt_random(E, seed++, 0.1f);
        w.layers.push_back(L);
    }
    return w;
}

// rows x cols row-major into cols x rows.
inline std::vector<float> gptj_test_transpose(const std::vector<float> & m, size_t rows, size_t cols) {
    std::vector<float> t(m.size());
    for (size_t r = 0; r < rows; ++r) {
        for (size_t c = 0; c < cols; ++c) {
            t[c * rows + r] = m[r * cols + c];
        }
    }
    return t;
}

// Bytes of a matrix of rows of ne0 values in a file's weight type.
typedef std::function<std::vector<uint8_t>(const std::vector<float> & values, int64_t ne0)> gptj_test_encoder;

// The file of w. weight_code is the record type code of the matrices and
// ftype the weight word; encode gives their bytes (by default F32 for code 0
// and F16 for code 1, the same numbers in every generation). transposed
// stores the five orientable weights of each layer transposed (FileFormat 100).
inline qv_gpt_file gptj_test_file(const gptj_test_weights & w, int32_t weight_code, int32_t ftype, bool transposed,
                                  gptj_test_encoder encode = nullptr) {
    if (!encode) {
        encode = [weight_code](const std::vector<float> & v, int64_t) {
            return weight_code == 1 ? qv_gpt_f16_bytes(v) : qv_gpt_f32_bytes(v);
        };
    }
    const gptj_test_shape & s = w.shape;
    const int32_t E = s.n_embd, V = s.n_vocab;
    qv_gpt_file f;
    f.hparams = { s.n_vocab, s.n_ctx, s.n_embd, s.n_head, s.n_layer, s.n_rot, ftype };
    for (int i = 0; i < V; ++i) {
        f.vocab.push_back("t" + std::to_string(i));
    }
    auto vec = [&](const std::string & name, const std::vector<float> & v) {
        f.records.push_back(qv_gpt_make_record(name, 0, { (int32_t) v.size() }, qv_gpt_f32_bytes(v)));
    };
    auto mat = [&](const std::string & name, const std::vector<float> & m, int32_t in, int32_t out, bool t) {
        const std::vector<float> stored = t ? gptj_test_transpose(m, out, in) : m;
        const std::vector<int32_t> ne = t ? std::vector<int32_t>{ out, in } : std::vector<int32_t>{ in, out };
        f.records.push_back(qv_gpt_make_record(name, weight_code, ne, encode(stored, ne[0])));
    };
    mat("transformer.wte.weight", w.wte, E, V, false);
    vec("transformer.ln_f.weight", w.ln_f_g);
    vec("transformer.ln_f.bias", w.ln_f_b);
    mat("lm_head.weight", w.lm_head, E, V, false);
    vec("lm_head.bias", w.lm_head_b);
    for (int l = 0; l < s.n_layer; ++l) {
        const gptj_test_layer & L = w.layers[l];
        const std::string p = "transformer.h." + std::to_string(l);
        vec(p + ".ln_1.weight", L.ln_1_g);
        vec(p + ".ln_1.bias", L.ln_1_b);
        mat(p + ".attn.q_proj.weight", L.q, E, E, transposed);
        mat(p + ".attn.k_proj.weight", L.k, E, E, transposed);
        mat(p + ".attn.v_proj.weight", L.v, E, E, transposed);
        mat(p + ".attn.out_proj.weight", L.proj, E, E, transposed);
        mat(p + ".mlp.fc_in.weight", L.fc_w, E, 4 * E, transposed);
        vec(p + ".mlp.fc_in.bias", L.fc_b);
        mat(p + ".mlp.fc_out.weight", L.proj_w, 4 * E, E, false);
        vec(p + ".mlp.fc_out.bias", L.proj_b);
    }
    return f;
}

// Floats of n values stored in a file's weight type, rows of ne0 values.
typedef std::function<std::vector<float>(const std::vector<uint8_t> & bytes, size_t n, int64_t ne0)> gptj_test_decoder;

// w with every matrix replaced by what its stored form holds (decode of
// encode, along the stored rows: transposed as gptj_test_file stores them),
// for the reference of a quantized file.
inline gptj_test_weights gptj_test_as_stored(gptj_test_weights w, const gptj_test_encoder & encode,
                                             const gptj_test_decoder & decode, bool transposed) {
    const int64_t E = w.shape.n_embd;
    auto round_trip = [&](std::vector<float> & m, int64_t ne0) { m = decode(encode(m, ne0), m.size(), ne0); };
    // a matrix of `out` rows of `in` values, stored transposed
    auto round_trip_t = [&](std::vector<float> & m, int64_t in, int64_t out) {
        std::vector<float> t = gptj_test_transpose(m, out, in);
        round_trip(t, out);
        m = gptj_test_transpose(t, in, out);
    };
    round_trip(w.wte, E);
    round_trip(w.lm_head, E);
    for (gptj_test_layer & L : w.layers) {
        for (std::vector<float> * m : { &L.q, &L.k, &L.v, &L.proj }) {
            if (transposed) {
                round_trip_t(*m, E, E);
            } else {
                round_trip(*m, E);
            }
        }
        if (transposed) {
            round_trip_t(L.fc_w, E, 4 * E);
        } else {
            round_trip(L.fc_w, E);
        }
        round_trip(L.proj_w, 4 * E);
    }
    return w;
}

inline std::string gptj_test_write(const qv_gpt_file & f) {
    const std::string path = qv_temp_path("gptj.bin");
    qv_write_gpt_file(path, f);
    return path;
}

namespace gptj_ref {

// Adjacent pairs of each head's first n_rot values turned by p * theta_i.
inline void rope(std::vector<double> & x, int n_head, int H, int n_rot, int p, double base, double scale) {
    for (int h = 0; h < n_head; ++h) {
        for (int i = 0; i < n_rot; i += 2) {
            const double a  = scale * p * std::pow(base, -(double) i / n_rot);
            const double x0 = x[h * H + i], x1 = x[h * H + i + 1];
            x[h * H + i]     = x0 * std::cos(a) - x1 * std::sin(a);
            x[h * H + i + 1] = x0 * std::sin(a) + x1 * std::cos(a);
        }
    }
}

} // namespace gptj_ref

// The logits of every position of tokens (evaluated from position 0).
inline std::vector<std::vector<double>> gptj_test_reference(const gptj_test_weights & w,
                                                            const std::vector<int32_t> & tokens, double base = 10000.0,
                                                            double scale = 1.0) {
    using namespace gptj_ref;
    const gptj_test_shape & s = w.shape;
    const int E = s.n_embd, H = E / s.n_head, T = (int) tokens.size();
    std::vector<std::vector<std::vector<double>>> keys(s.n_layer), values(s.n_layer);
    std::vector<std::vector<double>> out;
    for (int p = 0; p < T; ++p) {
        std::vector<double> x(w.wte.begin() + (size_t) tokens[p] * E, w.wte.begin() + (size_t) (tokens[p] + 1) * E);
        for (int l = 0; l < s.n_layer; ++l) {
            const gptj_test_layer & L = w.layers[l];
            const std::vector<double> h = qv_ref_layer_norm(x, L.ln_1_g, L.ln_1_b);
            std::vector<double> q = qv_ref_matvec(L.q, h, E), k = qv_ref_matvec(L.k, h, E);
            rope(q, s.n_head, H, s.n_rot, p, base, scale);
            rope(k, s.n_head, H, s.n_rot, p, base, scale);
            keys[l].push_back(k);
            values[l].push_back(qv_ref_matvec(L.v, h, E));
            const std::vector<double> att = qv_ref_attention(q, keys[l], values[l], p + 1, s.n_head, H);
            const std::vector<double> a = qv_ref_matvec(L.proj, att, E);
            std::vector<double> f = qv_ref_matvec(L.fc_w, h, 4 * E);
            for (int i = 0; i < 4 * E; ++i) {
                f[i] = qv_ref_gelu(f[i] + L.fc_b[i]);
            }
            const std::vector<double> f2 = qv_ref_matvec(L.proj_w, f, E);
            for (int i = 0; i < E; ++i) {
                x[i] += a[i] + f2[i] + L.proj_b[i];
            }
        }
        std::vector<double> logits = qv_ref_matvec(w.lm_head, qv_ref_layer_norm(x, w.ln_f_g, w.ln_f_b), s.n_vocab);
        for (int i = 0; i < s.n_vocab; ++i) {
            logits[i] += w.lm_head_b[i];
        }
        out.push_back(logits);
    }
    return out;
}
