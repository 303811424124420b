// The twelve non-llama graphs: logits of tiny random models against a plain
// double-precision forward pass written from each architecture's definition,
// rotary models after a cache shift, and the graph nodes each one must have.

#include "llama-context.h"
#include "llama-graph.h"
#include "llama-model.h"
#include "llama.h"

#include "ggml-alloc.h"
#include "model-factory.h"
#include "handles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// How each architecture's block is put together

enum proj_kind { PROJ_SEPARATE, PROJ_FUSED, PROJ_FUSED_3E, PROJ_PER_HEAD };
// How the feed-forward block treats the widened vector: SiLU of a second projection times the
// first, plain GELU, or ReLU followed by squaring.
enum ffn_kind { FFN_SILU_GATED, FFN_GELU, FFN_RELU_SQR };
// How many leading elements of a head are rotated: none, the whole head, half of it, or the count
// the config gives in n_rot. ref_forward turns this into a number, so a 16-wide head with
// ROT_N_ROT and n_rot 6 keeps its last 10 elements unrotated.
enum rot_width { ROT_NONE, ROT_HEAD, ROT_HALF_HEAD, ROT_N_ROT };

// The switches that ref_forward, norm and ffn branch on. Everything that can be read off the model
// file instead, such as biases or a second attention norm, is decided by whether the tensor exists
// and has no field here.
struct arch_style {
    const char * arch;
    bool         rms;
    proj_kind    proj;
    rot_width    rot;
    int          rope_mode; // 0 adjacent pairs, 2 halves
    float        alibi;     // <= 0: none (mpt takes its own from the file)
    // When set, the feed-forward block reads the same normalised input as attention and both
    // results are added together; otherwise it reads the state after attention was added.
    bool         parallel;
    ffn_kind     ffn;
    // A row of position_embd is added to the token embedding before the first block.
    bool         learned_pos;
    bool         inp_norm;
};

// Looked up by style_of. The two baichuan rows share a name and differ in position scheme, so the
// name alone does not identify a row.
const arch_style kStyles[] = {
    // arch          rms    projection     rotation       mode alibi parallel ffn             pos    inp_norm
    { "falcon",      false, PROJ_FUSED,    ROT_HEAD,      2,   0.0f, true,    FFN_GELU,       false, false },
    { "baichuan",    true,  PROJ_SEPARATE, ROT_HEAD,      0,   0.0f, false,   FFN_SILU_GATED, false, false }, // 7B
    { "baichuan",    true,  PROJ_SEPARATE, ROT_NONE,      0,   8.0f, false,   FFN_SILU_GATED, false, false }, // 13B
    { "gpt2",        false, PROJ_FUSED,    ROT_NONE,      0,   0.0f, false,   FFN_GELU,       true,  false },
    { "starcoder",   false, PROJ_FUSED,    ROT_NONE,      0,   0.0f, false,   FFN_GELU,       true,  false },
    { "mpt",         false, PROJ_FUSED,    ROT_NONE,      0,   8.0f, false,   FFN_GELU,       false, false },
    { "persimmon",   false, PROJ_PER_HEAD, ROT_HALF_HEAD, 2,   0.0f, false,   FFN_RELU_SQR,   false, false },
    { "refact",      true,  PROJ_SEPARATE, ROT_NONE,      0,   8.0f, false,   FFN_SILU_GATED, false, false },
    { "bloom",       false, PROJ_FUSED,    ROT_NONE,      0,   8.0f, false,   FFN_GELU,       false, true  },
    { "stablelm",    false, PROJ_SEPARATE, ROT_N_ROT,     2,   0.0f, false,   FFN_SILU_GATED, false, false },
    { "qwen",        true,  PROJ_FUSED_3E, ROT_HEAD,      2,   0.0f, false,   FFN_SILU_GATED, false, false },
    { "phi2",        false, PROJ_FUSED,    ROT_N_ROT,     2,   0.0f, true,    FFN_GELU,       false, false },
    { "plamo",       true,  PROJ_SEPARATE, ROT_HEAD,      2,   0.0f, true,    FFN_SILU_GATED, false, false },
};

// Finds the row for an architecture; n_layer matters for baichuan alone, and the returned
// reference stays valid because both the table and the fallback are static.
const arch_style & style_of(const std::string & arch, uint32_t n_layer) {
    for (const arch_style & s : kStyles) {
        // For baichuan both sides of the inner comparison must agree: 40 layers gives true and
        // picks the ROT_NONE row, 32 gives false and picks the rotary row. A different layer count
        // also lands on the rotary row.
        if (arch == s.arch && (arch != "baichuan" || (n_layer == 40) == (s.rot == ROT_NONE))) return s;
    }
    // An unknown name yields a zeroed style with a null arch, not an error.
    static arch_style none{};
    return none;
}

// A small model of each architecture, with the shape its graph needs.
qv_model_config tiny_config(const std::string & arch) {
    // Four heads over 64 elements make 16-wide heads, and two key/value heads make keys and values
    // 32 wide in total. The per-architecture lines below must come after these defaults because
    // they overwrite them.
    qv_model_config cfg;
    cfg.arch         = arch;
    cfg.n_embd       = 64;
    cfg.n_head       = 4;
    cfg.n_head_kv    = 2; // grouped-query attention wherever the graph allows it
    cfg.n_layer      = 2;
    cfg.n_ff         = 96;
    cfg.n_ctx_train  = 64;
    cfg.weight_scale = 0.2f;
    // Zero key/value heads stands for as many as there are query heads, as ref_forward also reads
    // it. Half of a 64-wide head is rotated, which is 32 elements.
    if (arch == "persimmon") { cfg.n_embd = 128; cfg.n_head = 2; cfg.n_head_kv = 0; } // 64-wide heads
    if (arch == "qwen")      { cfg.n_head_kv = 0; }
    if (arch == "stablelm")  { cfg.n_rot = 8; } // half of each 16-wide head
    // 6 of the 16 elements in a head are rotated, so a graph that assumed the width to be a
    // divisor of 16 would give other logits than the reference.
    if (arch == "phi2")      { cfg.n_rot = 6; } // does not divide the head width
    return cfg;
}

// The layer count selects the variant: 32 for the rotary model, 40 for the ALiBi one. With 4 heads
// the 32-wide embedding gives 8-wide heads.
qv_model_config baichuan_config(uint32_t n_layer) {
    qv_model_config cfg = tiny_config("baichuan");
    cfg.n_embd  = 32; // 32 or 40 blocks: keep them small
    cfg.n_ff    = 48;
    cfg.n_layer = n_layer;
    // The 40-layer variant is refused at load when its keys are grouped, so it gets full key/value
    // heads.
    if (n_layer == 40) cfg.n_head_kv = 0;
    return cfg;
}

// ---------------------------------------------------------------------------
// Reference forward pass in double precision

using vec = std::vector<double>;

// A weight matrix widened to double and stored row after row: element (r, c) is w[r * cols + c].
// One-dimensional tensors such as norms and biases end up with rows = 1 and are read through w
// directly.
struct ref_tensor {
    int64_t cols = 0, rows = 0; // cols: input width (ne0)
    vec     w;

    // Matrix times vector. x must hold at least cols elements; the result has rows elements.
    vec apply(const vec & x) const {
        vec y(rows, 0.0);
        for (int64_t r = 0; r < rows; r++) {
            double s = 0.0;
            for (int64_t c = 0; c < cols; c++) s += w[r * cols + c] * x[c];
            y[r] = s;
        }
        return y;
    }
};

// Everything the reference pass needs. ref_load fills just the tensor map, so a test that calls
// ref_forward must set cfg, st and, for a clamped model, clamp_kqv itself.
struct ref_model {
    qv_model_config cfg;
    arch_style      st;
    // Zero means the fused projection is not clamped.
    float           clamp_kqv = 0.0f;
    std::map<std::string, ref_tensor> t;

    bool has(const std::string & n) const { return t.count(n) != 0; }
    // A missing name throws std::out_of_range, so optional tensors have to be tested with has
    // first.
    const ref_tensor & get(const std::string & n) const { return t.at(n); }
};

// Reads the tensors of a model file into m.t under their file names, widened to double. It returns
// false when the file cannot be opened or a type has no conversion to float; metadata is not read.
bool ref_load(const std::string & path, ref_model & m) {
    struct ggml_context * data = nullptr;
    // The first field is no_alloc: with false the reader also loads the tensor bytes into the new
    // context, so x->data can be read below.
    struct gguf_init_params params = { false, &data };
    struct gguf_context * g = gguf_init_from_file(path.c_str(), params);
    if (!g) return false;
    for (struct ggml_tensor * x = ggml_get_first_tensor(data); x; x = ggml_get_next_tensor(data, x)) {
        if (x->name[0] == '\0') continue; // the reader's blob of all tensor bytes
        ref_tensor r;
        r.cols = x->ne[0];
        // Dimensions beyond the first are folded into rows, so a 64-element norm becomes 1 row of
        // 64 columns and a matrix keeps its usual shape.
        r.rows = ggml_nelements(x) / x->ne[0];
        // quantized weights as the model holds them, so only the activations differ
        std::vector<float> f(ggml_nelements(x));
        // F32 data is copied as it is; other types go through the converter registered for them,
        // which takes a flat element count.
        if (x->type == GGML_TYPE_F32) {
            memcpy(f.data(), x->data, f.size() * sizeof(float));
        } else {
            const ggml_type_traits_t traits = ggml_internal_get_type_traits(x->type);
            if (!traits.to_float) return false;
            traits.to_float(x->data, f.data(), (int) f.size());
        }
        r.w.assign(f.begin(), f.end());
        m.t[x->name] = std::move(r);
    }
    gguf_free(g);
    ggml_free(data);
    return true;
}

// The kernels read GELU, SiLU and the softmax exponential from half-precision
// tables; the reference rounds the same way so the comparison can be tight.
double half(double x) { return ggml_fp16_to_fp32(ggml_fp32_to_fp16((float) x)); }
// Both the argument and the result are rounded, because a table is indexed by a half-precision
// value and also stores one.
double silu(double x) { const double h = half(x); return half(h / (1.0 + std::exp(-h))); }
// The tanh approximation of GELU, not the exact form with the error function; 0.7978846 is
// sqrt(2/pi). The two forms differ by more than the tolerance would forgive in a systematic way,
// so they are not interchangeable here.
double gelu(double x) {
    const double h = half(x);
    return half(0.5 * h * (1.0 + std::tanh(0.7978846 * h * (1.0 + 0.044715 * h * h))));
}
// Used for the attention softmax, after the maximum has been subtracted.
double table_exp(double x) { return half(std::exp(half(x))); }

// RMS norm or layer norm by style, then the stored weight and, if the file has one, the bias. In
// both forms epsilon is added under the square root, and the variance divides by n, not n - 1.
vec norm(const ref_model & m, const vec & x, const std::string & name) {
    const double n = (double) x.size();
    vec y(x.size());
    if (m.st.rms) {
        double ss = 0.0;
        for (double v : x) ss += v * v;
        const double s = 1.0 / std::sqrt(ss / n + m.cfg.norm_rms_eps);
        for (size_t i = 0; i < x.size(); i++) y[i] = x[i] * s;
    } else {
        double mean = 0.0, var = 0.0;
        for (double v : x) mean += v / n;
        for (double v : x) var += (v - mean) * (v - mean) / n;
        const double s = 1.0 / std::sqrt(var + m.cfg.norm_eps);
        for (size_t i = 0; i < x.size(); i++) y[i] = (x[i] - mean) * s;
    }
    const vec & w = m.get(name + ".weight").w;
    // The modulo repeats a weight that is shorter than x, in the way ggml broadcasts; with equal
    // sizes it has no effect.
    for (size_t i = 0; i < y.size(); i++) y[i] *= w[i % w.size()];
    if (m.has(name + ".bias")) {
        const vec & b = m.get(name + ".bias").w;
        for (size_t i = 0; i < y.size(); i++) y[i] += b[i % b.size()];
    }
    return y;
}

// A linear layer. Whether a bias is added depends on the file alone, so the same call serves
// architectures with and without one.
vec project(const ref_model & m, const std::string & name, const vec & x) {
    vec y = m.get(name + ".weight").apply(x);
    if (m.has(name + ".bias")) {
        const vec & b = m.get(name + ".bias").w;
        for (size_t i = 0; i < y.size(); i++) y[i] += b[i];
    }
    return y;
}

// The first n_dims elements of each d-wide head; mode 0 pairs (2i, 2i+1),
// mode 2 pairs (i, i + n_dims/2); angle pos * 10000^(-2i/n_dims).
void rope(vec & v, int64_t n_heads, int64_t d, int64_t n_dims, int mode, int64_t pos) {
    // Elements from n_dims up to d are left alone, which is what makes partial rotation work.
    // Heads are d apart even when n_dims is smaller.
    for (int64_t h = 0; h < n_heads; h++) {
        for (int64_t i = 0; i < n_dims / 2; i++) {
            // The angle falls with i: for n_dims = 4 the first pair turns by pos and the second by
            // pos * 0.01.
            const double theta = pos * std::pow(10000.0, -2.0 * i / n_dims);
            const double c = std::cos(theta), s = std::sin(theta);
            // With n_dims = 6, mode 2 pairs elements 0-3, 1-4 and 2-5, while mode 0 pairs 0-1, 2-3
            // and 4-5.
            double & a = v[h * d + (mode == 2 ? i : 2 * i)];
            double & b = v[h * d + (mode == 2 ? i + n_dims / 2 : 2 * i + 1)];
            // a and b are references into v, so the old values are saved before the first
            // assignment overwrites one that the second still needs.
            const double a0 = a, b0 = b;
            a = a0 * c - b0 * s;
            b = a0 * s + b0 * c;
        }
    }
}

// The ALiBi slope of head h. With 4 heads and max_bias 8, m0 is 2^-2 and the slopes are 0.25,
// 0.0625, 0.015625 and 0.00390625; max_bias 4 gives 0.5, 0.25, 0.125 and 0.0625.
double alibi_slope(int64_t h, int64_t n_head, double max_bias) {
    // The largest power of two not above n_head. Heads past it take odd powers of m1: with 6 heads
    // and max_bias 8, n_floor is 4, m1 is 0.5, and heads 4 and 5 get 0.5 and 0.125.
    const int64_t n_floor = (int64_t) 1 << (int64_t) std::floor(std::log2((double) n_head));
    const double m0 = std::pow(2.0, -max_bias / n_floor);
    const double m1 = std::pow(2.0, -(max_bias / 2.0) / n_floor);
    return h < n_floor ? std::pow(m0, h + 1) : std::pow(m1, 2 * (h - n_floor) + 1);
}

// The feed-forward block of one token: widen, activate, project back. p is the block prefix
// including its trailing dot, and h must already be normalised if the architecture asks for that.
vec ffn(const ref_model & m, const std::string & p, const vec & h) {
    vec u = project(m, p + "ffn_up", h);
    switch (m.st.ffn) {
        case FFN_SILU_GATED: {
            // The gate is projected from the same input as ffn_up, and the activation is applied
            // to the gate, not to u.
            const vec g = project(m, p + "ffn_gate", h);
            for (size_t i = 0; i < u.size(); i++) u[i] = silu(g[i]) * u[i];
            break;
        }
        case FFN_GELU:
            for (double & e : u) e = gelu(e);
            // Activation scales divide the GELU output element by element, so they need n_ff
            // entries and no zeros.
            if (m.has(p + "ffn.act.scales")) {
                const vec & s = m.get(p + "ffn.act.scales").w;
                for (size_t i = 0; i < u.size(); i++) u[i] /= s[i];
            }
            break;
        case FFN_RELU_SQR:
            for (double & e : u) e = e > 0 ? e * e : 0.0;
            break;
    }
    return project(m, p + "ffn_down", u);
}

// Logits of every token of one sequence at positions pos0, pos0 + 1, ...,
// held in KV cells 0, 1, ... (ALiBi biases by cell).
std::vector<vec> ref_forward(const ref_model & m, const std::vector<llama_token> & tokens, int64_t pos0) {
    const qv_model_config & c = m.cfg;
    // E is the embedding width, H and HKV the query and key/value head counts, d the width of one
    // head. A config value of 0 for n_head_kv means the same number as n_head.
    const int64_t E = c.n_embd, H = c.n_head, HKV = c.n_head_kv ? c.n_head_kv : c.n_head, d = E / H;
    // G is the total width of the keys, and of the values: 16 * 2 = 32 for the default tiny model,
    // against 64 for the queries.
    const int64_t G = d * HKV, n = (int64_t) tokens.size();
    int64_t n_rot = 0;
    switch (m.st.rot) {
        case ROT_NONE:      n_rot = 0; break;
        case ROT_HEAD:      n_rot = d; break;
        case ROT_HALF_HEAD: n_rot = d / 2; break;
        case ROT_N_ROT:     n_rot = c.n_rot; break;
    }
    // The table value decides whether the architecture uses ALiBi at all; mpt then takes the
    // strength from its config. An mpt config with 0 therefore ends up with no bias.
    const double alibi = m.st.alibi > 0 ? (std::string(m.st.arch) == "mpt" ? c.max_alibi_bias : m.st.alibi) : 0.0;

    std::vector<vec> x(n);
    const ref_tensor & emb = m.get("token_embd.weight");
    for (int64_t j = 0; j < n; j++) {
        // Token t owns elements t * E up to (t + 1) * E of the embedding table.
        x[j].assign(emb.w.begin() + tokens[j] * E, emb.w.begin() + (tokens[j] + 1) * E);
        if (m.st.learned_pos) {
            // The row is chosen by position, not by index in the batch: with pos0 = 3 the first
            // token reads row 3.
            const vec & pe = m.get("position_embd.weight").w;
            for (int64_t i = 0; i < E; i++) x[j][i] += pe[(pos0 + j) * E + i];
        }
        if (m.st.inp_norm) x[j] = norm(m, x[j], "token_embd_norm");
    }

    // Each block runs in two passes. The first derives queries, keys and values from the block's
    // input; the second attends over them and updates x[j] in place, reading no other token's x.
    for (int64_t il = 0; il < c.n_layer; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        std::vector<vec> q(n), k(n), v(n), an(n);
        for (int64_t j = 0; j < n; j++) {
            // Kept beyond this pass because a parallel feed-forward block reads it in the second
            // one.
            an[j] = norm(m, x[j], p + "attn_norm");
            // A second norm, where present, feeds attention alone; the feed-forward block still
            // uses an[j]. The conditional yields a temporary vector whose lifetime the const
            // reference extends to the end of the iteration.
            const vec & in = m.has(p + "attn_norm_2.weight") ? norm(m, x[j], p + "attn_norm_2") : an[j];
            if (m.st.proj == PROJ_SEPARATE) {
                q[j] = project(m, p + "attn_q", in);
                k[j] = project(m, p + "attn_k", in);
                v[j] = project(m, p + "attn_v", in);
            } else {
                vec qkv = project(m, p + "attn_qkv", in);
                // Clamping comes after the bias and before the split, so queries, keys and values
                // are bounded alike.
                if (m.clamp_kqv > 0) {
                    for (double & e : qkv) e = std::min<double>(std::max<double>(e, -m.clamp_kqv), m.clamp_kqv);
                }
                // Width of the key part and of the value part. With E = 64 and G = 32 the fused
                // output is 128 wide: queries at 0..63, keys at 64..95, values at 96..127.
                const int64_t kw = m.st.proj == PROJ_FUSED_3E ? E : G;
                if (m.st.proj == PROJ_PER_HEAD) {
                    q[j].resize(E); k[j].resize(E); v[j].resize(E);
                    // Here the three parts lie side by side within each head instead of in three
                    // large blocks. With d = 64, head 1 has its query at 192, its key at 256 and
                    // its value at 320.
                    for (int64_t h = 0; h < H; h++) {
                        for (int64_t e = 0; e < d; e++) {
                            q[j][h * d + e] = qkv[(3 * h + 0) * d + e];
                            k[j][h * d + e] = qkv[(3 * h + 1) * d + e];
                            v[j][h * d + e] = qkv[(3 * h + 2) * d + e];
                        }
                    }
                } else {
                    q[j].assign(qkv.begin(), qkv.begin() + E);
                    k[j].assign(qkv.begin() + E, qkv.begin() + E + kw);
                    v[j].assign(qkv.begin() + E + kw, qkv.begin() + E + 2 * kw);
                }
            }
            if (m.st.proj == PROJ_PER_HEAD) { // each head normalised on its own
                for (int64_t h = 0; h < H; h++) {
                    vec qh(q[j].begin() + h * d, q[j].begin() + (h + 1) * d);
                    vec kh(k[j].begin() + h * d, k[j].begin() + (h + 1) * d);
                    qh = norm(m, qh, p + "attn_q_norm");
                    kh = norm(m, kh, p + "attn_k_norm");
                    std::copy(qh.begin(), qh.end(), q[j].begin() + h * d);
                    std::copy(kh.begin(), kh.end(), k[j].begin() + h * d);
                }
            }
            // Rotation comes after the per-head norms and leaves the values alone. Keys have HKV
            // heads, so passing H for them would run past the end of k[j] in a grouped model.
            if (n_rot > 0) {
                rope(q[j], H, d, n_rot, m.st.rope_mode, pos0 + j);
                rope(k[j], HKV, d, n_rot, m.st.rope_mode, pos0 + j);
            }
        }
        for (int64_t j = 0; j < n; j++) {
            vec att(E, 0.0);
            for (int64_t h = 0; h < H; h++) {
                // Neighbouring query heads share a key/value head: with H = 4 and HKV = 2, heads 0
                // and 1 use 0, heads 2 and 3 use 1. H has to be a multiple of HKV.
                const int64_t hk = h / (H / HKV);
                // Scores exist just for tokens 0 to j, which is the causal mask.
                vec s(j + 1);
                double mx = -INFINITY;
                for (int64_t i = 0; i <= j; i++) {
                    double dot = 0.0;
                    for (int64_t e = 0; e < d; e++) dot += q[j][h * d + e] * k[i][hk * d + e];
                    // The bias grows with the cell index i instead of falling with the distance j
                    // - i. The two differ by a constant within one row, and the softmax cancels
                    // it: with slope 0.25 and j = 2, biases 0, 0.25, 0.5 weigh the same as -0.5,
                    // -0.25, 0.
                    s[i] = dot / std::sqrt((double) d) + (alibi > 0 ? i * alibi_slope(h, H, alibi) : 0.0);
                    mx = std::max(mx, s[i]);
                }
                double sum = 0.0;
                // Subtracting the maximum keeps the exponent at or below 0, so nothing overflows
                // and the largest weight is 1. The assignment inside the sum replaces each score
                // by its unnormalised weight, which the next loop divides by sum.
                for (double & e : s) sum += (e = table_exp(e - mx));
                for (int64_t i = 0; i <= j; i++)
                    for (int64_t e = 0; e < d; e++) att[h * d + e] += s[i] / sum * v[i][hk * d + e];
            }
            const vec o = project(m, p + "attn_output", att);
            // In the parallel form both branches start from the block's input, so a single
            // addition applies both. In the sequential form attention has to be added before the
            // feed-forward input is taken.
            if (m.st.parallel) {
                const vec f = ffn(m, p, an[j]);
                for (int64_t e = 0; e < E; e++) x[j][e] += o[e] + f[e];
            } else {
                for (int64_t e = 0; e < E; e++) x[j][e] += o[e];
                // Without an ffn_norm tensor the feed-forward block reads the state as it is.
                const vec f = ffn(m, p, m.has(p + "ffn_norm.weight") ? norm(m, x[j], p + "ffn_norm") : x[j]);
                for (int64_t e = 0; e < E; e++) x[j][e] += f[e];
            }
        }
    }

    std::vector<vec> out(n);
    // The final norm and output projection are applied to each token, which is why the engine has
    // to run with logits_all to be compared.
    for (int64_t j = 0; j < n; j++) out[j] = project(m, "output", norm(m, x[j], "output_norm"));
    return out;
}

// ---------------------------------------------------------------------------
// Extra tensors the factory does not write: falcon's second norm, mpt's
// activation scales. They are added from the metadata hook, so their bytes
// must live until the file is written.

struct extra_tensors {
    // One buffer per tensor. When the outer vector grows, the inner vectors are moved and keep
    // their heap storage, so the data pointers handed out in add stay valid.
    std::vector<std::vector<float>> data;
    struct ggml_context * meta = nullptr;

    extra_tensors() {
        // The last field is no_alloc: the context holds tensor headers only, with room for 64 of
        // them over the life of the object. The values live in data.
        struct ggml_init_params ip = { 64 * ggml_tensor_overhead(), nullptr, true };
        meta = ggml_init(ip);
    }
    ~extra_tensors() { ggml_free(meta); }

    // Adds a 1-D tensor with repeatable values from base up to base + spread * 16/17. For
    // "blk.0.ffn.act.scales" (20 characters) with base 0.5 and spread 1, element 0 is 0.5 + 16/17
    // and element 1 is 0.5 + 2/17.
    void add(struct gguf_context * g, const std::string & name, int64_t n, float base, float spread) {
        data.emplace_back(n);
        for (int64_t i = 0; i < n; i++) data.back()[i] = base + spread * (float) ((i * 37 + name.size() * 11) % 17) / 17.0f;
        struct ggml_tensor * t = ggml_new_tensor_1d(meta, GGML_TYPE_F32, n);
        ggml_set_name(t, name.c_str());
        t->data = data.back().data();
        gguf_add_tensor(g, t);
    }
};

// The handle is empty when loading fails, so callers must test it; the refusal test depends on
// that.
model_ptr load(const std::string & path) {
    return model_ptr(llama_load_model_from_file(path.c_str(), llama_model_default_params()));
}

// Context settings that keep the engine's own rounding small enough for tight tolerances.
// logits_all is needed to read the logits of tokens other than the last.
llama_context_params exact_params(bool logits_all = false) {
    llama_context_params cp = llama_context_default_params();
    cp.seed       = 1;
    cp.n_ctx      = 64;
    cp.n_batch    = 64;
    // An F32 cache stores keys and values without rounding them to half precision.
    cp.type_k     = GGML_TYPE_F32;
    cp.type_v     = GGML_TYPE_F32;
    cp.logits_all = logits_all;
    cp.n_threads = cp.n_threads_batch = 2;
    return cp;
}

// The largest absolute error divided by the largest reference magnitude, not an error per element,
// so logits near zero cannot dominate. For want {2, 0.001} and got {2.001, 0.002} the result is
// 0.001 / 2 = 5e-4.
double max_rel_diff(const float * got, const vec & want) {
    double scale = 0.0, diff = 0.0;
    for (size_t i = 0; i < want.size(); i++) {
        scale = std::max(scale, std::fabs(want[i]));
        diff  = std::max(diff, std::fabs((double) got[i] - want[i]));
    }
    // The floor avoids dividing by zero when the reference is entirely zero.
    return diff / std::max(scale, 1e-30);
}

// Expects a context without logits_all, where the buffer starts with the last token's row; with
// logits_all it would return the first token's row instead.
std::vector<float> last_logits(llama_context * ctx) {
    const int32_t n_vocab = llama_n_vocab(llama_get_model(ctx));
    return std::vector<float>(llama_get_logits(ctx), llama_get_logits(ctx) + n_vocab);
}

// Eleven tokens: the cache shift test sends ten and then the last one, so shortening the list
// would break its fixed indices.
const std::vector<llama_token> kPrompt = { 1, 290, 17, 42, 260, 5, 99, 280, 3, 200, 150 };

// One model to write and compare. The tests below fill it by position, so reordering the fields
// would change their meaning.
struct ref_case {
    std::string name;
    qv_model_config cfg;
    // Zero leaves the key out of the file.
    float clamp_kqv;       // mpt only
    bool  extra;           // falcon's second norm, mpt's activation scales
    float max_alibi_bias;  // mpt only
};

// The tiny model of each architecture, both baichuan sizes, and variants that reach optional
// parts: the second norm, clamping with activation scales, and other bias strengths.
std::vector<ref_case> reference_cases() {
    std::vector<ref_case> cases;
    for (const char * a : { "falcon", "gpt2", "starcoder", "mpt", "persimmon", "refact", "bloom", "stablelm", "qwen",
                            "phi2", "plamo" }) {
        cases.push_back({ a, tiny_config(a), 0.0f, false, 8.0f });
    }
    cases.push_back({ "baichuan 7B", baichuan_config(32), 0.0f, false, 8.0f });
    cases.push_back({ "baichuan 13B", baichuan_config(40), 0.0f, false, 8.0f });
    cases.push_back({ "falcon with a second norm", tiny_config("falcon"), 0.0f, true, 8.0f });
    // The file stores this limit and the reference receives the same value, so both sides clamp to
    // -0.5..0.5.
    cases.push_back({ "mpt clamped, with activation scales", tiny_config("mpt"), 0.5f, true, 8.0f });
    cases.push_back({ "mpt with a smaller bias", tiny_config("mpt"), 0.0f, false, 4.0f });
    // A zero bias turns ALiBi off in the reference, so the engine must then add none either.
    cases.push_back({ "mpt without bias", tiny_config("mpt"), 0.0f, false, 0.0f });
    return cases;
}

// Writes the case's model to a temporary path and returns that path. c and extra are used by the
// hook while the file is written, so both must be alive during this call.
std::string write_case(const ref_case & c, extra_tensors & extra) {
    qv_model_config cfg = c.cfg;
    cfg.max_alibi_bias = c.max_alibi_bias;
    const std::string arch = cfg.arch;
    const ref_case * rc = &c;
    // rc and extra are captured by pointer and reference, while cfg is copied before edit_meta is
    // assigned, so the copy inside the hook does not contain the hook.
    cfg.edit_meta = [rc, arch, &extra, cfg](struct gguf_context * g) {
        if (rc->clamp_kqv > 0) gguf_set_val_f32(g, (arch + ".attention.clamp_kqv").c_str(), rc->clamp_kqv);
        if (!rc->extra) return;
        for (int il = 0; il < (int) cfg.n_layer; il++) {
            const std::string p = "blk." + std::to_string(il) + ".";
            if (arch == "falcon") {
                // Weights run from 0.8 to just under 1.2 and biases from -0.1 to just under 0.1,
                // far enough from an identity norm that skipping it would show.
                extra.add(g, p + "attn_norm_2.weight", cfg.n_embd, 0.8f, 0.4f);
                extra.add(g, p + "attn_norm_2.bias", cfg.n_embd, -0.1f, 0.2f);
            } else {
                // The scales lie between 0.5 and 1.5, so the division in ffn never meets a zero.
                extra.add(g, p + "ffn.act.scales", cfg.n_ff, 0.5f, 1.0f);
            }
        }
    };
    const std::string path = qv_temp_path("arch");
    // EXPECT and not ASSERT, because a gtest ASSERT returns without a value and cannot be used in
    // a function that returns a string.
    EXPECT_TRUE(qv_write_model(path, cfg));
    return path;
}

} // namespace

// ---------------------------------------------------------------------------

TEST(ArchGraphs, LogitsMatchTheDoublePrecisionForward) {
    for (const ref_case & c : reference_cases()) {
        SCOPED_TRACE(c.name);
        extra_tensors extra;
        const std::string path = write_case(c, extra);

        ref_model ref;
        // The reference takes its settings from the case, since ref_load reads tensors only. The
        // bias strength is set separately because write_case puts it into its own copy of the
        // config.
        ref.cfg = c.cfg;
        ref.cfg.max_alibi_bias = c.max_alibi_bias;
        ref.st = style_of(c.cfg.arch, c.cfg.n_layer);
        ref.clamp_kqv = c.clamp_kqv;
        ASSERT_TRUE(ref_load(path, ref));

        model_ptr model = load(path);
        ASSERT_TRUE(model);
        context_ptr ctx(llama_new_context_with_model(model.get(), exact_params(true)));
        ASSERT_TRUE(ctx);

        // start past 0 so that position-dependent parts are exercised
        const llama_pos pos0 = 3;
        std::vector<llama_token> tokens = kPrompt;
        // Eleven tokens at positions 3 to 13, held in cells 0 to 10 of the new cache, which is the
        // layout ref_forward assumes.
        ASSERT_EQ(llama_decode(ctx.get(), llama_batch_get_one(tokens.data(), (int32_t) tokens.size(), pos0, 0)), 0);

        // An argument of a half-precision table that rounds the other way in
        // single than in double precision moves one value by up to 1/2048;
        // a wrong block (an ALiBi slope off by a fifth, say) costs above 1e-2.
        const std::vector<vec> want = ref_forward(ref, tokens, pos0);
        for (size_t j = 0; j < tokens.size(); j++) {
            EXPECT_LT(max_rel_diff(llama_get_logits_ith(ctx.get(), (int32_t) j), want[j]), 5e-4) << "token " << j;
        }
    }
}

// Quantized matrices: the products quantize the activations as well.
TEST(ArchGraphs, QuantizedModelsFollowTheReferenceOnTheirOwnWeights) {
    // tol is wider for the block-quantized types (5e-2) than for F16 (5e-3), as rounding the
    // activations to 4 or 8 bits costs more.
    struct Case {
        const char *   arch;
        enum ggml_type wtype;
        double         tol;
    };
    const Case cases[] = {
        { "falcon", GGML_TYPE_Q8_0, 5e-2 }, { "phi2", GGML_TYPE_F16, 5e-3 },   { "mpt", GGML_TYPE_Q4_0, 5e-2 },
        { "persimmon", GGML_TYPE_Q8_0, 5e-2 }, { "qwen", GGML_TYPE_F16, 5e-3 },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(testing::Message() << c.arch << " " << ggml_type_name(c.wtype));
        ref_model ref;
        ref.cfg = tiny_config(c.arch);
        ref.cfg.wtype = c.wtype;
        ref.st = style_of(c.arch, ref.cfg.n_layer);
        const std::string path = qv_temp_path("quant");
        ASSERT_TRUE(qv_write_model(path, ref.cfg));
        // The reference gets the weights converted back from the file, so the loss from quantizing
        // them is on both sides and does not count as a difference.
        ASSERT_TRUE(ref_load(path, ref));

        model_ptr model = load(path);
        ASSERT_TRUE(model);
        context_ptr ctx(llama_new_context_with_model(model.get(), exact_params(true)));
        ASSERT_TRUE(ctx);
        std::vector<llama_token> tokens = kPrompt;
        ASSERT_EQ(llama_decode(ctx.get(), llama_batch_get_one(tokens.data(), (int32_t) tokens.size(), 0, 0)), 0);

        const std::vector<vec> want = ref_forward(ref, tokens, 0);
        for (size_t j = 0; j < tokens.size(); j++) {
            EXPECT_LT(max_rel_diff(llama_get_logits_ith(ctx.get(), (int32_t) j), want[j]), c.tol) << "token " << j;
        }
    }
}

// Rotary positions make attention depend on position differences only, so a
// cache moved as a whole must give what decoding at the new positions gives;
// the partial rotations (stablelm, phi2, persimmon) must rotate exactly the
// elements the forward pass rotated.
TEST(ArchGraphs, RotaryModelsAfterACacheShiftEqualDecodingAtTheNewPositions) {
    std::vector<qv_model_config> cfgs;
    for (const char * a : { "falcon", "persimmon", "stablelm", "qwen", "phi2", "plamo" }) cfgs.push_back(tiny_config(a));
    cfgs.push_back(baichuan_config(32));
    const std::vector<llama_token> tokens = kPrompt;
    struct Shift {
        llama_pos      delta;
        enum ggml_type cache; // an F16 cache rounds the keys before and after the rotation
        double         tol;
    };
    // From the start position 2, a shift of 7 moves the first token to 9 and a shift of -2 moves
    // it to 0, the lowest position that keeps it in the cache.
    const Shift shifts[] = { { 7, GGML_TYPE_F32, 1e-5 }, { -2, GGML_TYPE_F32, 1e-5 }, { 7, GGML_TYPE_F16, 2e-2 } };
    for (const qv_model_config & cfg : cfgs) {
        for (const Shift & sh : shifts) {
            const llama_pos delta = sh.delta;
            SCOPED_TRACE(testing::Message() << cfg.arch << " shift " << delta << " cache " << ggml_type_name(sh.cache));
            llama_context_params cp = exact_params();
            cp.type_k = cp.type_v = sh.cache;
            const std::string path = qv_temp_path("shift");
            ASSERT_TRUE(qv_write_model(path, cfg));
            model_ptr model = load(path);
            ASSERT_TRUE(model);

            const llama_pos pos0 = 2;
            context_ptr shifted(llama_new_context_with_model(model.get(), cp));
            ASSERT_TRUE(shifted);
            // The first ten tokens take positions 2 to 11; the eleventh is held back to be decoded
            // after the shift.
            ASSERT_EQ(llama_decode(shifted.get(), llama_batch_get_one(const_cast<llama_token *>(tokens.data()), 10, pos0, 0)), 0);
            // An end of -1 means no upper limit, so the whole sequence moves. The call changes
            // positions and sets has_shift; the stored keys are rotated by the next decode.
            llama_kv_cache_seq_shift(shifted.get(), 0, pos0, -1, delta);
            ASSERT_TRUE(shifted->kv_self.has_shift);
            // The first position after the moved tokens: 2 + 10 + 7 = 19, or 10 for a shift of -2.
            const llama_pos next = pos0 + 10 + delta;
            llama_token last = tokens[10];
            // This decode rotates the cached keys first and then lets the new token attend to
            // them, so its logits depend on the rotation being right.
            ASSERT_EQ(llama_decode(shifted.get(), llama_batch_get_one(&last, 1, next, 0)), 0);

            // The comparison context has never shifted: it decodes the same ten tokens directly at
            // their final positions, then the same last token.
            context_ptr fresh(llama_new_context_with_model(model.get(), cp));
            ASSERT_TRUE(fresh);
            ASSERT_EQ(llama_decode(fresh.get(), llama_batch_get_one(const_cast<llama_token *>(tokens.data()), 10, pos0 + delta, 0)), 0);
            ASSERT_EQ(llama_decode(fresh.get(), llama_batch_get_one(&last, 1, next, 0)), 0);

            const std::vector<float> a = last_logits(shifted.get()), b = last_logits(fresh.get());
            EXPECT_LT(max_rel_diff(a.data(), vec(b.begin(), b.end())), sh.tol);
        }
    }
}

// ---------------------------------------------------------------------------
// Graph nodes

namespace {

// Builds graphs without computing them, so tests can look at the nodes by name. ctx is declared
// after model and so is destroyed before it, as a context refers to its model.
struct GraphOfArch : testing::Test {
    model_ptr   model;
    context_ptr ctx;
    extra_tensors extra;

    std::vector<llama_token>    tokens = { 10, 11, 12 };
    std::vector<llama_pos>      pos    = { 4, 5, 6 };
    std::vector<int32_t>        n_seq  = { 1, 1, 1 };
    std::vector<llama_seq_id>   seq    = { 0, 0, 0 };
    // Points into seq, so it must be declared after it: members are initialised in declaration
    // order.
    std::vector<llama_seq_id *> seq_p  = { &seq[0], &seq[1], &seq[2] };

    // Writes the case's model, loads it and makes a context for it. A test that opens several
    // models has to reset ctx and then model in between, so that no context outlives its model.
    void open(const ref_case & c) {
        const std::string path = write_case(c, extra);
        model = load(path);
        ASSERT_TRUE(model);
        ctx.reset(llama_new_context_with_model(model.get(), exact_params()));
        ASSERT_TRUE(ctx);
    }

    // Places the batch as decode would and builds its graph, with or without
    // a pending cache shift.
    struct ggml_cgraph * build(bool shift) {
        // llama_batch_get_one leaves the per-token arrays null and describes positions by a start
        // and a step. Finding a slot and building the graph read the arrays, so they are filled in
        // here.
        llama_batch b = llama_batch_get_one(tokens.data(), 3, 0, 0);
        b.pos = pos.data();
        b.n_seq_id = n_seq.data();
        b.seq_id = seq_p.data();
        // Places the three tokens in the cache; this comes before the build because the graph
        // depends on where the batch sits.
        EXPECT_TRUE(llama_kv_cache_find_slot(ctx->kv_self, b));
        // The number of cells the graph attends over, set by hand here; it has to cover the three
        // cells just taken.
        ctx->kv_self.n = 32;
        ctx->kv_self.has_shift = shift;
        // Clears the allocator so that inputs created during the build start from an empty buffer.
        ggml_allocr_reset(ctx->graph_alloc);
        return llama_build_graph(*ctx, b);
    }
};

// Looks a node up by its exact name; a suffix such as "-0" is the block index.
bool has(struct ggml_cgraph * gf, const std::string & name) {
    return ggml_graph_get_tensor(gf, name.c_str()) != nullptr;
}

} // namespace

TEST_F(GraphOfArch, EachArchitectureHasItsNodesAndEndsWithTheOutput) {
    struct Case {
        ref_case                 model;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    // The names show which path was built. Graphs with ALiBi scale, bias, mask and normalise in
    // separate nodes, while those without it use the combined kq_soft_max_ext; an absent name
    // guards against the wrong path being taken.
    const std::vector<Case> cases = {
        { { "falcon", tiny_config("falcon"), 0, false, 8 },
          { "wqkv-0", "Qcur-1", "ffn_gelu-0", "ffn_out-1", "kq_soft_max_ext-0", "inp_pos" },
          { "attn_norm_2-0", "ffn_inp-0", "ffn_norm-0", "kqv_wo-0" } },
        { { "falcon 2", tiny_config("falcon"), 0, true, 8 }, { "attn_norm_2-0", "attn_norm_2-1" }, {} },
        { { "baichuan 13B", baichuan_config(40), 0, false, 8 },
          { "kq_scaled-0", "kq_scaled_alibi-0", "kq_masked-39", "kq_soft_max-0", "ffn_gate_par-0" },
          { "kq_soft_max_ext-0" } },
        { { "gpt2", tiny_config("gpt2"), 0, false, 8 },
          { "pos_embd", "inpL", "inp_pos", "bqkv-0", "kqv_wo-1", "ffn_up_b-0", "ffn_down-0", "ffn_gelu-1" },
          { "kq_scaled_alibi-0" } },
        { { "mpt", tiny_config("mpt"), 0, false, 8 }, { "kq_scaled_alibi-0", "ffn_gelu-0" },
          { "wqkv_clamped-0", "ffn_act-0", "inp_pos", "kqv_wo-0" } },
        { { "mpt clamped", tiny_config("mpt"), 8.0f, true, 8 }, { "wqkv_clamped-0", "ffn_act-1" }, {} },
        { { "mpt no alibi", tiny_config("mpt"), 0, false, 0 }, { "kq_soft_max_ext-0" }, { "kq_scaled_alibi-0" } },
        { { "refact", tiny_config("refact"), 0, false, 8 }, { "kq_scaled_alibi-1", "Kcur-0" }, { "inp_pos" } },
        { { "bloom", tiny_config("bloom"), 0, false, 8 },
          { "inp_norm", "kq_scaled-0", "kq_scaled_alibi-0", "kq_masked-0", "kq_soft_max-0", "kqv_wo-0" },
          { "inp_pos" } },
        { { "persimmon", tiny_config("persimmon"), 0, false, 8 },
          { "tmpqkv-0", "tmpq-0", "tmpk-1", "qrot-0", "krot-0", "qpass-0", "kpass-0", "qrotated-0", "krotated-1",
            "Q-0", "Kcur-0", "Vcur-0", "bqkv-0", "ffn_sqr(relu)-0", "ffn_down-1", "kqv_wo-0" },
          {} },
        { { "stablelm", tiny_config("stablelm"), 0, false, 8 }, { "ffn_inp-0", "ffn_gate_par-1" }, {} },
        { { "qwen", tiny_config("qwen"), 0, false, 8 }, { "bqkv-0", "ffn_silu-0" }, {} },
        { { "phi2", tiny_config("phi2"), 0, false, 8 }, { "bqkv-1", "kqv_wo-0", "ffn_gelu-0" }, { "ffn_inp-0" } },
        { { "plamo", tiny_config("plamo"), 0, false, 8 }, { "ffn_gate_par-0", "l_out-1" }, { "ffn_norm-0", "ffn_inp-0" } },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.model.name);
        open(c.model);
        struct ggml_cgraph * gf = build(false);
        ASSERT_NE(gf, nullptr);
        EXPECT_STREQ(gf->nodes[gf->n_nodes - 1]->name, "result_output");
        // phi2 has an output bias, so its last three nodes are result_norm, result_output_no_bias
        // and result_output. The others end with result_norm and result_output, and for them the
        // next check repeats the one above.
        const bool phi2 = c.model.cfg.arch == "phi2";
        EXPECT_STREQ(gf->nodes[gf->n_nodes - (phi2 ? 2 : 1)]->name, phi2 ? "result_output_no_bias" : "result_output");
        EXPECT_STREQ(gf->nodes[gf->n_nodes - (phi2 ? 3 : 2)]->name, "result_norm");
        // The graph was built without a pending shift, so rotary models must not have the rotation
        // input either.
        EXPECT_FALSE(has(gf, "K_shift"));
        for (const std::string & n : c.present) EXPECT_TRUE(has(gf, n)) << n;
        for (const std::string & n : c.absent) EXPECT_FALSE(has(gf, n)) << n;
        // The context goes first because it uses the model; the next open would otherwise replace
        // the model under a living context.
        ctx.reset();
        model.reset();
    }
}

// Builds with a pending shift. Models with learned positions or ALiBi keep no position in their
// keys, so a shift must add no rotation to their graphs.
TEST_F(GraphOfArch, OnlyRotaryArchitecturesRotateTheCacheOnAShift) {
    struct Case {
        ref_case model;
        bool     rotates;
        // The node capacity the graph is expected to be created with.
        size_t   capacity;
    };
    const std::vector<Case> cases = {
        { { "falcon", tiny_config("falcon"), 0, false, 8 }, true, 8192 },
        { { "baichuan 7B", baichuan_config(32), 0, false, 8 }, true, 8192 },
        { { "baichuan 13B", baichuan_config(40), 0, false, 8 }, false, 8192 },
        { { "persimmon", tiny_config("persimmon"), 0, false, 8 }, true, 8192 },
        { { "stablelm", tiny_config("stablelm"), 0, false, 8 }, true, 2048 },
        { { "qwen", tiny_config("qwen"), 0, false, 8 }, true, 8192 },
        { { "phi2", tiny_config("phi2"), 0, false, 8 }, true, 8192 },
        { { "plamo", tiny_config("plamo"), 0, false, 8 }, true, 2048 },
        { { "gpt2", tiny_config("gpt2"), 0, false, 8 }, false, 8192 },
        { { "starcoder", tiny_config("starcoder"), 0, false, 8 }, false, 8192 },
        { { "mpt", tiny_config("mpt"), 0, false, 8 }, false, 8192 },
        { { "refact", tiny_config("refact"), 0, false, 8 }, false, 8192 },
        { { "bloom", tiny_config("bloom"), 0, false, 8 }, false, 8192 },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.model.name);
        open(c.model);
        struct ggml_cgraph * gf = build(true);
        ASSERT_NE(gf, nullptr);
        EXPECT_EQ(gf->size, (int) c.capacity);
        EXPECT_EQ(has(gf, "K_shift"), c.rotates);
        EXPECT_EQ(has(gf, "K_shifted-0"), c.rotates);
        // Checking the last block as well as block 0 shows that the rotation reaches the end of
        // the model, for instance K_shifted-39 with 40 blocks.
        EXPECT_EQ(has(gf, "K_shifted-" + std::to_string(c.model.cfg.n_layer - 1)), c.rotates);
        ctx.reset();
        model.reset();
    }
}

// What the graphs cannot run on is refused when the file is loaded.
TEST(ArchGraphs, ShapesTheGraphsCannotRunAreRefusedAtLoad) {
    // Each config starts from one that loads and changes a single value, so a refusal can be put
    // down to that value.
    struct Case {
        const char *    what;
        qv_model_config cfg;
    };
    std::vector<Case> cases;
    {
        qv_model_config c = baichuan_config(32); c.n_layer = 12;
        cases.push_back({ "baichuan of an unknown size class", c });
    }
    {
        qv_model_config c = baichuan_config(40); c.n_head_kv = 2;
        cases.push_back({ "baichuan 13B with grouped keys", c });
    }
    {
        qv_model_config c = tiny_config("persimmon"); c.n_head_kv = 1;
        cases.push_back({ "persimmon with fewer key/value heads", c });
    }
    {
        // A 16-wide head divided by 6 leaves a remainder of 4. The same width is accepted for
        // phi2, whose tiny config uses it.
        qv_model_config c = tiny_config("stablelm"); c.n_rot = 6;
        cases.push_back({ "stablelm whose n_rot does not divide the head", c });
    }
    {
        // Rotation works on pairs, so an odd width would leave one element without a partner.
        qv_model_config c = tiny_config("phi2"); c.n_rot = 5;
        cases.push_back({ "phi2 with an odd rotated width", c });
    }
    {
        qv_model_config c = tiny_config("qwen"); c.n_head_kv = 2;
        cases.push_back({ "qwen with grouped keys", c });
    }
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = qv_temp_path("refused");
        // Writing must succeed, so that the empty handle below comes from the loader and not from
        // a missing file.
        ASSERT_TRUE(qv_write_model(path, c.cfg));
        model_ptr model = load(path);
        EXPECT_FALSE(model);
    }
}

// Batch embeddings take the place of the token rows; what the graph adds to
// them (learned positions, bloom's input norm) must still be added.
TEST(ArchGraphs, EmbeddingsInGiveTheSameLogitsAsTokens) {
    const std::vector<llama_token> tokens = kPrompt;
    for (const char * arch : { "gpt2", "bloom", "phi2" }) {
        SCOPED_TRACE(arch);
        const std::string path = qv_temp_path("embd");
        ASSERT_TRUE(qv_write_model(path, tiny_config(arch)));
        ref_model ref;
        // Loaded for the embedding table alone; no forward pass runs here, so cfg and st stay
        // unset.
        ASSERT_TRUE(ref_load(path, ref));
        model_ptr model = load(path);
        ASSERT_TRUE(model);
        context_ptr by_tokens(llama_new_context_with_model(model.get(), exact_params()));
        context_ptr by_embd(llama_new_context_with_model(model.get(), exact_params()));
        ASSERT_TRUE(by_tokens && by_embd);

        // The tokens start at position 4, so learned positions read rows 4 to 14 and a graph that
        // ignored the offset for one kind of input would differ.
        ASSERT_EQ(llama_eval(by_tokens.get(), const_cast<llama_token *>(tokens.data()), (int32_t) tokens.size(), 4), 0);

        const ref_tensor & emb = ref.get("token_embd.weight");
        std::vector<float> embd;
        // Lays the table rows of the tokens end to end, cols floats per token, which is the layout
        // llama_eval_embd reads.
        for (llama_token t : tokens) embd.insert(embd.end(), emb.w.begin() + t * emb.cols, emb.w.begin() + (t + 1) * emb.cols);
        ASSERT_EQ(llama_eval_embd(by_embd.get(), embd.data(), (int32_t) tokens.size(), 4), 0);

        const std::vector<float> a = last_logits(by_embd.get()), b = last_logits(by_tokens.get());
        EXPECT_LT(max_rel_diff(a.data(), vec(b.begin(), b.end())), 1e-6);
    }
}

// Learned positions end where the table ends (n_ctx_train rows): a batch
// that reaches past it is refused, and the cache is as it was.
TEST(ArchGraphs, LearnedPositionsPastTheTableAreRefused) {
    for (const char * arch : { "gpt2", "starcoder" }) {
        SCOPED_TRACE(arch);
        qv_model_config cfg = tiny_config(arch);
        // Fewer positions than the context has cells, so the refusals below cannot come from a
        // full cache.
        cfg.n_ctx_train = 16;
        const std::string path = qv_temp_path("pos");
        ASSERT_TRUE(qv_write_model(path, cfg));
        model_ptr model = load(path);
        ASSERT_TRUE(model);
        context_ptr ctx(llama_new_context_with_model(model.get(), exact_params())); // 64 cells, 16 positions
        ASSERT_TRUE(ctx);

        std::vector<llama_token> tokens = kPrompt;
        ASSERT_EQ(llama_decode(ctx.get(), llama_batch_get_one(tokens.data(), 4, 12, 0)), 0); // positions 12..15
        // Position 16 is the first one past rows 0 to 15; the next line tries the other side with
        // -1.
        EXPECT_EQ(llama_decode(ctx.get(), llama_batch_get_one(&tokens[4], 1, 16, 0)), -1);
        EXPECT_EQ(llama_decode(ctx.get(), llama_batch_get_one(&tokens[4], 1, -1, 0)), -1);
        // Still the four cells of the accepted batch: a refused batch must not leave cells
        // occupied.
        EXPECT_EQ(llama_get_kv_cache_used_cells(ctx.get()), 4);
    }
}
