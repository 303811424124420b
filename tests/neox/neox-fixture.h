/*
 * Generates random weights, encodes them as a model file and computes the logits they should give.
 * neox_make_model stores every tensor twice: as encoded bytes in the file records and, under its
 * name, as the floats those bytes decode to. neox_reference_logits reads only the floats, so
 * rounding of the weights does not count as an evaluator error. The model has to be made before
 * the reference runs, because making it also prepares the half-precision conversion the reference
 * uses.
 */
#pragma once

// Tiny random GPT-NeoX models written as files, and a plain double-precision
// forward pass of the same weights to check the evaluators against.

#include "gpt-reference.h"
#include "gpt-writer.h"

#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// The defaults give heads of 32 / 4 = 8 values, of which n_rot = 4 are rotated and 4 are not.
// ftype goes into the header and matrix_code into the matrix records. They are separate because
// the numberings differ: Q8_0 is 7 as a weight code but 8 as a tensor type.
struct neox_test_config {
    int32_t n_vocab = 16;
    int32_t n_ctx   = 16;
    int32_t n_embd  = 32;
    int32_t n_head  = 4;
    int32_t n_layer = 2;
    int32_t n_rot   = 4;
    int32_t par_res = 1;
    bool    par_res_word = true; // FileFormat 403 to 406 carry it
    int32_t ftype   = 0;         // weight code (0 F32, 1 F16, 7 Q8_0 of the current library)
    int32_t matrix_code = 0;     // record type code of the matrices
    uint32_t seed   = 11;
};

// The weights by tensor name, as floats (matrices row after row of ne0).
struct neox_test_model {
    neox_test_config                         cfg;
    std::map<std::string, std::vector<float>> w;
    qv_gpt_file                              file;
};

inline neox_test_model neox_make_model(const neox_test_config & cfg) {
    // The ggml half-precision conversions can read lookup tables, so these must be filled before
    // the first conversion below and before neox_ref::half is used.
    qv_gpt_init_half_tables();
    neox_test_model m;
    m.cfg = cfg;
    const int32_t E = cfg.n_embd, V = cfg.n_vocab;
    m.file.hparams = { cfg.n_vocab, cfg.n_ctx, cfg.n_embd, cfg.n_head, cfg.n_layer, cfg.n_rot };
    // The optional word moves what follows it: the weight code is header word 7 when par_res is
    // present and word 6 when it is not. Tests that patch the header rely on these positions.
    if (cfg.par_res_word) {
        m.file.hparams.push_back(cfg.par_res);
    }
    m.file.hparams.push_back(cfg.ftype);
    m.file.count_word = false;
    for (int i = 0; i < V; i++) {
        // The 16 default tokens become the strings 0 to 9 and then a to f, so the string "7" has
        // id 7.
        m.file.vocab.push_back(i < 10 ? std::to_string(i) : std::string(1, (char) ('a' + i - 10)));
    }
    uint32_t seed = cfg.seed;
    // Draws one tensor, applies the rounding of its storage type and files the result under its
    // name. Each call uses the next seed, so the order of the calls below determines the weights.
    // Vectors, called with matrix false, stay F32 under every weight code.
    auto add = [&](const std::string & name, std::vector<int32_t> ne, bool matrix, float scale, float offset) {
        size_t n = 1;
        for (int32_t e : ne) {
            n *= (size_t) e;
        }
        std::vector<float> v = qv_gpt_random(n, seed++, scale);
        for (float & x : v) {
            x += offset;
        }
        if (matrix && cfg.ftype == 1) {
            // what the file holds is half precision: the reference uses those values
            for (float & x : v) {
                x = ggml_fp16_to_fp32(ggml_fp32_to_fp16(x));
            }
        }
        std::vector<uint8_t> bytes = matrix && cfg.ftype == 1 ? qv_gpt_f16_bytes(v) : qv_gpt_f32_bytes(v);
        // Decoding writes back into v, so the map receives the quantized values and not the
        // original draws. Rows must be whole blocks of 32, which the widths 32 and 128 satisfy.
        if (matrix && cfg.ftype == 7) {
            // Q8_0 blocks of the current library; the reference uses their values
            bytes = qv_gpt_encode(GGML_TYPE_Q8_0, v, ne[0]);
            ggml_internal_get_type_traits(GGML_TYPE_Q8_0).to_float(bytes.data(), v.data(), (int) v.size());
        }
        m.w[name] = v;
        m.file.records.push_back(qv_gpt_make_record(name, matrix ? cfg.matrix_code : 0, ne, bytes));
    };
    // Four tensors stand outside the layers and each layer adds twelve, so the default two layers
    // give 4 + 2 * 12 = 28. Layer norm gains get an offset of 1, everything else 0.
    add("gpt_neox.embed_in.weight", { E, V }, true, 1.0f, 0.0f);
    add("gpt_neox.final_layer_norm.weight", { E }, false, 0.2f, 1.0f);
    add("gpt_neox.final_layer_norm.bias", { E }, false, 0.2f, 0.0f);
    add("embed_out.weight", { E, V }, true, 0.3f, 0.0f);
    for (int il = 0; il < cfg.n_layer; il++) {
        const std::string p = "gpt_neox.layers." + std::to_string(il);
        add(p + ".input_layernorm.weight", { E }, false, 0.2f, 1.0f);
        add(p + ".input_layernorm.bias", { E }, false, 0.2f, 0.0f);
        add(p + ".attention.query_key_value.weight", { E, 3 * E }, true, 0.3f, 0.0f);
        add(p + ".attention.query_key_value.bias", { 3 * E }, false, 0.2f, 0.0f);
        add(p + ".attention.dense.weight", { E, E }, true, 0.2f, 0.0f);
        add(p + ".attention.dense.bias", { E }, false, 0.1f, 0.0f);
        add(p + ".post_attention_layernorm.weight", { E }, false, 0.2f, 1.0f);
        add(p + ".post_attention_layernorm.bias", { E }, false, 0.2f, 0.0f);
        add(p + ".mlp.dense_h_to_4h.weight", { E, 4 * E }, true, 0.2f, 0.0f);
        add(p + ".mlp.dense_h_to_4h.bias", { 4 * E }, false, 0.1f, 0.0f);
        add(p + ".mlp.dense_4h_to_h.weight", { 4 * E, E }, true, 0.1f, 0.0f);
        add(p + ".mlp.dense_4h_to_h.bias", { E }, false, 0.1f, 0.0f);
    }
    return m;
}

namespace neox_ref {

typedef std::vector<double> vec;

// W stored [ne0 = x.size(), ne1 = rows]: out[r] = sum_c W[r][c] x[c] + b[r].
inline vec affine(const std::vector<float> & W, const vec & x, const std::vector<float> * b) {
    // The row count follows from the sizes: a fused matrix of 3 * 32 * 32 values applied to 32
    // inputs gives 96 rows. x must not be empty, and a null b means no bias.
    vec y = qv_ref_matvec(W, x, W.size() / x.size());
    for (size_t r = 0; b != nullptr && r < y.size(); r++) {
        y[r] += (*b)[r];
    }
    return y;
}

inline double half(double v) {
    return ggml_fp16_to_fp32(ggml_fp32_to_fp16((float) v));
}

} // namespace neox_ref

// Logits of the last of tokens (positions 0 ..), with the keys and values
// rounded to half precision as the model's memory holds them.
inline std::vector<double> neox_reference_logits(const neox_test_model & m, const std::vector<int32_t> & tokens,
                                                 int32_t par_res, double freq_base = 10000.0, double freq_scale = 1.0) {
    using namespace neox_ref;
    const neox_test_config & c = m.cfg;
    const int E = c.n_embd, H = c.n_head, hd = E / H, T = (int) tokens.size();
    // The explicit return type avoids copying a whole matrix at each lookup, and at() throws on a
    // name that was not generated.
    auto W = [&](const std::string & n) -> const std::vector<float> & { return m.w.at(n); };

    std::vector<vec> x(T, vec(E));
    for (int t = 0; t < T; t++) {
        for (int i = 0; i < E; i++) {
            x[t][i] = W("gpt_neox.embed_in.weight")[(size_t) tokens[t] * E + i];
        }
    }
    for (int il = 0; il < c.n_layer; il++) {
        const std::string p = "gpt_neox.layers." + std::to_string(il);
        std::vector<vec> q(T), k(T), v(T), attn(T);
        for (int t = 0; t < T; t++) {
            const vec h   = qv_ref_layer_norm(x[t], W(p + ".input_layernorm.weight"), W(p + ".input_layernorm.bias"));
            const vec qkv = affine(W(p + ".attention.query_key_value.weight"), h, &W(p + ".attention.query_key_value.bias"));
            q[t] = k[t] = v[t] = vec(E);
            for (int hh = 0; hh < H; hh++) {
                for (int d = 0; d < hd; d++) {
                    // The fused output is grouped by head, each with its query, key and value side
                    // by side. With heads of 8, head 1 has its query at 24 to 31, its key at 32 to
                    // 39 and its value at 40 to 47.
                    q[t][hh * hd + d] = qkv[3 * hd * hh + d];
                    k[t][hh * hd + d] = qkv[3 * hd * hh + hd + d];
                    v[t][hh * hd + d] = qkv[3 * hd * hh + 2 * hd + d];
                }
                // rotate the pairs (i, i + n_rot/2) of the first n_rot dimensions
                for (int i = 0; i < c.n_rot / 2; i++) {
                    // The angle grows with the position and shrinks with the pair index. With
                    // n_rot 4 and the default base and scale, pair 0 turns by t and pair 1 by t *
                    // 10000^-0.5 = 0.01 t.
                    const double theta = freq_scale * t * std::pow(freq_base, -2.0 * i / c.n_rot);
                    // Queries and keys are rotated, values are not. Both old numbers are copied
                    // first because b still needs the unrotated a.
                    for (vec * r : { &q[t], &k[t] }) {
                        double & a = (*r)[hh * hd + i];
                        double & b = (*r)[hh * hd + i + c.n_rot / 2];
                        const double a0 = a, b0 = b;
                        a = a0 * std::cos(theta) - b0 * std::sin(theta);
                        b = a0 * std::sin(theta) + b0 * std::cos(theta);
                    }
                }
            }
            // The rounding follows the rotation because the rotated keys are what gets stored.
            // Queries are not stored and keep full precision.
            for (int i = 0; i < E; i++) {
                k[t][i] = half(k[t][i]);
                v[t][i] = half(v[t][i]);
            }
        }
        for (int t = 0; t < T; t++) {
            // Keys and values of all positions exist by now, so the count t + 1 is what keeps
            // position t from seeing later ones.
            const vec merged = qv_ref_attention(q[t], k, v, t + 1, H, hd);
            attn[t] = affine(W(p + ".attention.dense.weight"), merged, &W(p + ".attention.dense.bias"));
        }
        auto ff = [&](const vec & in) {
            vec h = qv_ref_layer_norm(in, W(p + ".post_attention_layernorm.weight"), W(p + ".post_attention_layernorm.bias"));
            h     = affine(W(p + ".mlp.dense_h_to_4h.weight"), h, &W(p + ".mlp.dense_h_to_4h.bias"));
            for (double & e : h) {
                e = qv_ref_gelu(e);
            }
            return affine(W(p + ".mlp.dense_4h_to_h.weight"), h, &W(p + ".mlp.dense_4h_to_h.bias"));
        };
        for (int t = 0; t < T; t++) {
            // In the parallel form the feed-forward step reads the same x[t] as the attention did
            // and both results are added together. Otherwise it reads the sum of x[t] and the
            // attention result.
            if (par_res != 0) {
                const vec f = ff(x[t]);
                for (int i = 0; i < E; i++) {
                    x[t][i] = f[i] + attn[t][i] + x[t][i];
                }
            } else {
                vec y(E);
                for (int i = 0; i < E; i++) {
                    y[i] = attn[t][i] + x[t][i];
                }
                const vec f = ff(y);
                for (int i = 0; i < E; i++) {
                    x[t][i] = f[i] + y[i];
                }
            }
        }
    }
    // Only the last position is projected, so tokens must hold at least one id.
    const vec h = qv_ref_layer_norm(x[T - 1], W("gpt_neox.final_layer_norm.weight"), W("gpt_neox.final_layer_norm.bias"));
    return affine(W("embed_out.weight"), h, nullptr);
}
