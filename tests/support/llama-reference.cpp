// Double-precision LLaMA forward pass for the runtime tests.

#include "llama-reference.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

// The processor's conversions (round to nearest even), which need no table
// of either tensor library to be filled first.
double qv_half(double x) {
    // The value is rounded to float first and then to half. Magnitudes from 65520 up become
    // infinity.
    return _cvtsh_ss(_cvtss_sh((float) x, _MM_FROUND_TO_NEAREST_INT));
}

qv_llama_reference::qv_llama_reference(const qv_ggml_file & f, int n_gqa, double eps, const qv_to_float_fn & to_float)
    : eps(eps) {
    n_embd    = (int) f.hparams.n_embd;
    n_head    = (int) f.hparams.n_head;
    n_head_kv = n_head / n_gqa;
    n_layer   = (int) f.hparams.n_layer;
    n_vocab   = (int) f.hparams.n_vocab;
    // The file's header has no such field, so the width is derived by the same rule the writer
    // uses.
    n_ff      = (int) qv_ggml_llama_n_ff(f.hparams.n_embd, f.hparams.n_mult);
    for (const qv_ggml_tensor & t : f.tensors) {
        size_t n = 1;
        for (uint32_t d : t.ne) {
            n *= d;
        }
        std::vector<float> values(n);
        if (t.type == 0) { // F32
            memcpy(values.data(), t.data.data(), n * sizeof(float));
        } else {
            to_float(t.type, t.data.data(), values.data(), n);
        }
        // Weights are looked up by tensor name later on; of two tensors with one name, the last
        // wins.
        w[t.name] = std::vector<double>(values.begin(), values.end());
    }
    k_cache.resize(n_layer);
    v_cache.resize(n_layer);
}

std::vector<double> qv_llama_reference::matvec(const std::string & name, const std::vector<double> & x) const {
    const std::vector<double> & m = w.at(name);
    // The row count comes from the matrix size, so one routine serves all shapes: 3072 weights and
    // an x of 32 values give 96 results.
    const size_t n_in = x.size(), n_out = m.size() / n_in;
    std::vector<double> y(n_out, 0.0);
    for (size_t r = 0; r < n_out; r++) {
        for (size_t i = 0; i < n_in; i++) {
            y[r] += m[r * n_in + i] * x[i];
        }
    }
    return y;
}

std::vector<double> qv_llama_reference::rms_norm(const std::vector<double> & x, const std::string & weight) const {
    double sum = 0.0;
    for (double v : x) {
        sum += v * v;
    }
    // eps sits inside the root, so with a positive eps an all-zero x gives zeros instead of a
    // division by zero.
    const double scale = 1.0 / std::sqrt(sum / x.size() + eps);
    std::vector<double> y(x.size());
    for (size_t i = 0; i < x.size(); i++) {
        y[i] = x[i] * scale * w.at(weight)[i];
    }
    return y;
}

// adjacent pairs of each head rotated by pos × base^(-2i / head size)
void qv_llama_reference::rope(std::vector<double> & x, int pos) const {
    const int n_rot = n_embd / n_head;
    // The head count is taken from x, because keys may have fewer heads than queries. With 8
    // values per head, 32 query values are 4 heads and 16 key values are 2.
    for (size_t h = 0; h < x.size() / n_rot; h++) {
        for (int i = 0; i < n_rot; i += 2) {
            const double theta = pos * std::pow(rope_base, -(double) i / n_rot);
            double & x0 = x[h * n_rot + i];
            double & x1 = x[h * n_rot + i + 1];
            // Both old values are kept, since x0 is overwritten before x1 is computed from it.
            const double a = x0, b = x1;
            x0 = a * std::cos(theta) - b * std::sin(theta);
            x1 = a * std::sin(theta) + b * std::cos(theta);
        }
    }
}

std::vector<double> qv_llama_reference::row(const std::string & name, int id) const {
    const std::vector<double> & m = w.at(name);
    return std::vector<double>(m.begin() + (size_t) id * n_embd, m.begin() + (size_t) (id + 1) * n_embd);
}

// Evaluates one token and returns its logits. Positions must be fed in order from 0, because
// attention reads the cached keys and values of all positions up to pos. Going back to an earlier
// position drops the cached ones after it.
std::vector<double> qv_llama_reference::step(int token, int pos, std::vector<double> * norm_out) {
    const int n_rot = n_embd / n_head, n_gqa = n_head / n_head_kv;
    std::vector<double> x = row("tok_embeddings.weight", token);
    for (int il = 0; il < n_layer; il++) {
        const std::string p = "layers." + std::to_string(il);
        const std::vector<double> h = rms_norm(x, p + ".attention_norm.weight");
        std::vector<double> q = matvec(p + ".attention.wq.weight", h);
        std::vector<double> k = matvec(p + ".attention.wk.weight", h);
        std::vector<double> v = matvec(p + ".attention.wv.weight", h);
        rope(q, pos);
        rope(k, pos);
        // Rounding happens after the rotation and before caching, so later steps see the rounded
        // keys and values too.
        if (kv_half) {
            for (double & e : k) e = qv_half(e);
            for (double & e : v) e = qv_half(e);
            for (double & e : q) e = qv_half(e);
        }
        k_cache[il].resize(pos + 1);
        v_cache[il].resize(pos + 1);
        k_cache[il][pos] = k;
        v_cache[il][pos] = v;

        std::vector<double> att(n_embd, 0.0);
        for (int hd = 0; hd < n_head; hd++) {
            // Neighbouring query heads share a key/value head: with 4 heads and n_gqa 2, heads 0
            // and 1 use 0, heads 2 and 3 use 1.
            const int kvh = hd / n_gqa;
            std::vector<double> s(pos + 1);
            double max = -INFINITY;
            for (int j = 0; j <= pos; j++) {
                double dot = 0.0;
                for (int d = 0; d < n_rot; d++) {
                    dot += q[hd * n_rot + d] * k_cache[il][j][kvh * n_rot + d];
                }
                s[j] = (float) (dot * (1.0 / std::sqrt((double) n_rot)));
                max = std::max(max, s[j]);
            }
            double sum = 0.0;
            for (double & e : s) {
                // Subtracting the maximum makes the largest exponential 1, so nothing overflows
                // and the sum is at least 1. Scores far below the maximum may round to 0 in half
                // precision.
                e = qv_half(std::exp(qv_half(e - max)));
                sum += e;
            }
            for (int j = 0; j <= pos; j++) {
                const double pj = kv_half ? qv_half(s[j] / sum) : s[j] / sum;
                for (int d = 0; d < n_rot; d++) {
                    att[hd * n_rot + d] += pj * v_cache[il][j][kvh * n_rot + d];
                }
            }
        }
        const std::vector<double> o = matvec(p + ".attention.wo.weight", att);
        // Adds to x instead of replacing it; the feed-forward norm below must read this updated x.
        for (int i = 0; i < n_embd; i++) {
            x[i] += o[i];
        }

        const std::vector<double> h2 = rms_norm(x, p + ".ffn_norm.weight");
        const std::vector<double> a = matvec(p + ".feed_forward.w1.weight", h2);
        const std::vector<double> b = matvec(p + ".feed_forward.w3.weight", h2);
        std::vector<double> m(n_ff);
        for (int i = 0; i < n_ff; i++) {
            // The activation x / (1 + e^-x) has its input and its result rounded to half; the
            // product with the w3 branch stays in double.
            const double xa = qv_half(a[i]);
            m[i] = qv_half(xa / (1.0 + std::exp(-xa))) * b[i];
        }
        const std::vector<double> down = matvec(p + ".feed_forward.w2.weight", m);
        for (int i = 0; i < n_embd; i++) {
            x[i] += down[i];
        }
    }
    const std::vector<double> normed = rms_norm(x, "norm.weight");
    if (norm_out) {
        *norm_out = normed;
    }
    return matvec("output.weight", normed);
}

double qv_relative_error(const float * got, const std::vector<double> & want) {
    double max_ref = 0.0, max_diff = 0.0;
    for (size_t i = 0; i < want.size(); i++) {
        max_ref  = std::max(max_ref, std::fabs(want[i]));
        max_diff = std::max(max_diff, std::fabs(got[i] - want[i]));
    }
    // Divides the largest difference by the largest reference magnitude, so values near 0 don't
    // inflate the error. For want { 2, -4 } and got { 2, -3 } it is 1 / 4 = 0.25. want needs at
    // least one non-zero value.
    return max_diff / max_ref;
}
