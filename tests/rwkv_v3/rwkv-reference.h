/*
 * Computes logits one token at a time with plain loops, giving a result to hold the runtime's
 * graphs against. The constructor unpacks a model file's records into float vectors looked up by
 * key, and eval() runs the blocks over them through norm(), mix() and matvec(). What passes
 * between tokens lives in the caller's state vector, not in the object, so a sequence starts with
 * fresh_state() and hands the same vector to eval() in token order. A key absent from the file
 * makes the lookup throw std::out_of_range.
 */
#pragma once

// A plain scalar RWKV in double precision over the records of a test model
// (FP32 records only): time mixing and channel mixing per block, the state
// carried from token to token in the runtime's layout, and the logits.

#include "rwkv-writer.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

struct rwkv_reference {
    uint32_t n_vocab, n_embed, n_layer;
    std::map<std::string, std::vector<float>> params;
    std::map<std::string, uint32_t>           widths;

    explicit rwkv_reference(const qv_rwkv_file & file)
        : n_vocab(file.n_vocab), n_embed(file.n_embed), n_layer(file.n_layer) {
        for (const qv_rwkv_record & r : file.records) {
            params[r.key] = qv_rwkv_floats(r);
            widths[r.key] = r.width;
        }
    }

    // Five rows of n_embed values per block: 3 blocks of width 24 take 360 doubles.
    std::vector<double> fresh_state() const {
        std::vector<double> s((size_t) n_layer * 5 * n_embed, 0.0);
        for (uint32_t i = 0; i < n_layer; i++) {
            // Row 4 holds a running maximum exponent. At -1e30 its weight exp(pp - q) comes out as
            // 0 on the first token, so wkv is then just v.
            std::fill_n(s.begin() + ((size_t) 5 * i + 4) * n_embed, n_embed, -1e30);
        }
        return s;
    }

    // One token: advances state, answers the logits.
    std::vector<double> eval(uint32_t token, std::vector<double> & state) const {
        const size_t        E   = n_embed;
        // The row is found by pointer arithmetic alone, so token must be below the number of
        // embedding rows.
        const float *       emb = params.at("emb.weight").data() + (size_t) token * E;
        std::vector<double> x(emb, emb + E);
        x = norm(x, "blocks.0.ln0");

        for (uint32_t i = 0; i < n_layer; i++) {
            const std::string b       = "blocks." + std::to_string(i) + ".";
            // The pointers look straight into state, so writes through them are the update. Block
            // 2, row 4 at width 24 starts at (10 + 4) * 24 = 336.
            double *          ffn_prv = &state[((size_t) 5 * i + 0) * E];
            double *          att_prv = &state[((size_t) 5 * i + 1) * E];
            double *          aa      = &state[((size_t) 5 * i + 2) * E];
            double *          bb      = &state[((size_t) 5 * i + 3) * E];
            double *          pp      = &state[((size_t) 5 * i + 4) * E];

            // time mixing
            std::vector<double> xn = norm(x, b + "ln1");
            std::vector<double> xk = mix(xn, att_prv, b + "att.time_mix_k");
            std::vector<double> xv = mix(xn, att_prv, b + "att.time_mix_v");
            std::vector<double> xr = mix(xn, att_prv, b + "att.time_mix_r");
            std::vector<double> r  = matvec(b + "att.receptance.weight", xr);
            std::vector<double> k  = matvec(b + "att.key.weight", xk);
            std::vector<double> v  = matvec(b + "att.value.weight", xv);
            const std::vector<float> & first = params.at(b + "att.time_first");
            const std::vector<float> & decay = params.at(b + "att.time_decay");
            std::vector<double>        rwkv(E);
            for (size_t j = 0; j < E; j++) {
                double ww = first[j] + k[j];
                // Taking the larger exponent out keeps both exponentials at or below 1, and the
                // factor cancels in the quotient. With 1000 and 999 the weights are 1 and about
                // 0.37, while exp(1000) would overflow.
                double q  = std::max(pp[j], ww);
                double e1 = std::exp(pp[j] - q), e2 = std::exp(ww - q);
                const double wkv = (e1 * aa[j] + e2 * v[j]) / (e1 * bb[j] + e2);
                // The stored sums leave out time_first and fade by decay. They are kept scaled by
                // exp(-q), so q must be saved with them. This has to follow wkv, which reads the
                // old sums.
                ww = pp[j] + decay[j];
                q  = std::max(ww, k[j]);
                e1 = std::exp(ww - q);
                e2 = std::exp(k[j] - q);
                aa[j] = e1 * aa[j] + e2 * v[j];
                bb[j] = e1 * bb[j] + e2;
                pp[j] = q;
                rwkv[j] = sigmoid(r[j]) * wkv;
            }
            // Only now may the previous input be replaced, since the three mixes above read it.
            std::copy(xn.begin(), xn.end(), att_prv);
            const std::vector<double> att = matvec(b + "att.output.weight", rwkv);
            for (size_t j = 0; j < E; j++) x[j] += att[j];

            // channel mixing
            xn = norm(x, b + "ln2");
            xk = mix(xn, ffn_prv, b + "ffn.time_mix_k");
            xr = mix(xn, ffn_prv, b + "ffn.time_mix_r");
            std::vector<double> fr = matvec(b + "ffn.receptance.weight", xr);
            std::vector<double> fk = matvec(b + "ffn.key.weight", xk);
            // Squared ReLU: 3 becomes 9, -3 becomes 0.
            for (double & e : fk) e = e > 0 ? e * e : 0.0;
            const std::vector<double> fv = matvec(b + "ffn.value.weight", fk);
            std::copy(xn.begin(), xn.end(), ffn_prv);
            for (size_t j = 0; j < E; j++) x[j] += sigmoid(fr[j]) * fv[j];
        }

        return matvec("head.weight", norm(x, "ln_out"));
    }

private:
    static double sigmoid(double v) { return 1.0 / (1.0 + std::exp(-v)); }

    std::vector<double> norm(const std::vector<double> & x, const std::string & prefix) const {
        const std::vector<float> & w = params.at(prefix + ".weight");
        const std::vector<float> & b = params.at(prefix + ".bias");
        double mean = 0, var = 0;
        for (double v : x) mean += v;
        mean /= x.size();
        for (double v : x) var += (v - mean) * (v - mean);
        var /= x.size();
        std::vector<double> y(x.size());
        // The 1e-5 keeps the root above zero when the elements are equal; the result is then just
        // the bias.
        for (size_t j = 0; j < x.size(); j++) y[j] = (x[j] - mean) / std::sqrt(var + 1e-5) * w[j] + b[j];
        return y;
    }

    std::vector<double> mix(const std::vector<double> & x, const double * prev, const std::string & key) const {
        const std::vector<float> & m = params.at(key);
        std::vector<double>        y(x.size());
        // A factor of 0.25 with x = 4 and prev = 8 gives 1 + 6 = 7.
        for (size_t j = 0; j < x.size(); j++) y[j] = x[j] * m[j] + prev[j] * (1.0 - m[j]);
        return y;
    }

    // rows of width elements, one output per row
    std::vector<double> matvec(const std::string & key, const std::vector<double> & x) const {
        const std::vector<float> & w     = params.at(key);
        const size_t               width = widths.at(key);
        // The row count follows from the size: 960 values at width 24 give 40 outputs.
        std::vector<double>        y(w.size() / width, 0.0);
        for (size_t r = 0; r < y.size(); r++) {
            for (size_t c = 0; c < width; c++) y[r] += (double) w[r * width + c] * x[c];
        }
        return y;
    }
};
