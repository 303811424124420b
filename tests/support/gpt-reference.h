#pragma once

// Pieces of the double-precision forward passes the GPT-family tests check
// the runtimes against: matrix products, LayerNorm, GELU and causal
// attention over stored keys and values. A matrix is kept as its rows, each
// as long as the input (the current library's [ne0, ne1] layout).

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

// A float rounded to half precision and back by the processor (no library
// table, which is filled only once a context exists, is needed).
inline float qv_ref_half(float x) {
    return _cvtsh_ss(_cvtss_sh(x, 0));
}

// y[r] = sum over c of m[r][c] * x[c], for out rows of x.size() values.
inline std::vector<double> qv_ref_matvec(const std::vector<float> & m, const std::vector<double> & x, size_t out) {
    const size_t in = x.size();
    std::vector<double> y(out, 0.0);
    for (size_t r = 0; r < out; ++r) {
        double s = 0.0;
        for (size_t c = 0; c < in; ++c) {
            s += (double) m[r * in + c] * x[c];
        }
        y[r] = s;
    }
    return y;
}

// (x - mean) / sqrt(variance + 1e-5) * g + b; an empty b adds nothing.
inline std::vector<double> qv_ref_layer_norm(const std::vector<double> & x, const std::vector<float> & g,
                                             const std::vector<float> & b) {
    double mean = 0, var = 0;
    for (double v : x) {
        mean += v;
    }
    mean /= (double) x.size();
    for (double v : x) {
        var += (v - mean) * (v - mean);
    }
    var /= (double) x.size();
    std::vector<double> y(x.size());
    for (size_t i = 0; i < x.size(); ++i) {
        y[i] = (x[i] - mean) / std::sqrt(var + 1e-5) * g[i] + (b.empty() ? 0.0 : b[i]);
    }
    return y;
}

// The tanh form of GELU.
inline double qv_ref_gelu(double x) {
    return 0.5 * x * (1.0 + std::tanh(0.7978845608028654 * x * (1.0 + 0.044715 * x * x)));
}

// Causal attention of query q over positions 0 to n - 1 of keys and values,
// head by head (hd values each): scores q.k / sqrt(hd), plus slopes[h] * j at
// position j when slopes are given, soft-max, weighted sum of the values.
inline std::vector<double> qv_ref_attention(const std::vector<double> & q, const std::vector<std::vector<double>> & keys,
                                            const std::vector<std::vector<double>> & values, int n, int n_head,
                                            int hd, const std::vector<double> & slopes = {}) {
    std::vector<double> att((size_t) n_head * hd, 0.0);
    for (int h = 0; h < n_head; ++h) {
        std::vector<double> sc(n);
        double mx = -1e300;
        for (int j = 0; j < n; ++j) {
            double dot = 0;
            for (int i = 0; i < hd; ++i) {
                dot += q[h * hd + i] * keys[j][h * hd + i];
            }
            sc[j] = dot / std::sqrt((double) hd) + (slopes.empty() ? 0.0 : j * slopes[h]);
            mx    = std::max(mx, sc[j]);
        }
        double sum = 0;
        for (double & v : sc) {
            v = std::exp(v - mx);
            sum += v;
        }
        for (int j = 0; j < n; ++j) {
            for (int i = 0; i < hd; ++i) {
                att[h * hd + i] += sc[j] / sum * values[j][h * hd + i];
            }
        }
    }
    return att;
}
