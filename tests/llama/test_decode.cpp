// Decoding end to end: a real trained model's greedy text, logits against a
// plain double-precision forward pass, and the equivalences the KV cache
// promises (batch vs. token by token, shifted positions, embeddings input).

#include "llama-context.h"
#include "llama-model.h"
#include "llama.h"

#include "model-factory.h"
#include "handles.h"
#include "shared-files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// Reference forward pass, straight from the file's weights

struct ref_matrix {
    int64_t cols = 0, rows = 0; // cols: input width (ne0), rows: outputs (ne1)
    std::vector<double> w;      // row-major: row r holds output r's weights

    // Plain matrix times vector, where x needs at least cols entries. With cols = 3 and rows = 2,
    // the last weight of output 1 is w[1 * 3 + 2]. Summing in double keeps the rounding of the
    // reference far below the tolerances used in the tests.
    std::vector<double> apply(const std::vector<double> & x) const {
        std::vector<double> y(rows, 0.0);
        for (int64_t r = 0; r < rows; r++) {
            double s = 0.0;
            for (int64_t c = 0; c < cols; c++) s += w[r * cols + c] * x[c];
            y[r] = s;
        }
        return y;
    }
};

struct ref_model {
    // An expert count of 0 selects the plain feed-forward block in ref_forward.
    int64_t n_embd, n_head, n_head_kv, n_layer, n_vocab, n_expert, n_expert_used;
    double rms_eps, rope_base;
    // Tensors under their names in the file. Lookup by at() throws on an unknown name, so a
    // missing weight cannot pass as zeros.
    std::map<std::string, ref_matrix> t;

    const ref_matrix & get(const std::string & name) const { return t.at(name); }
    bool has(const std::string & name) const { return t.count(name) != 0; }
};

// Reads the hyperparameters and every tensor into doubles, independently of the runtime's model
// loader. It returns false when the file cannot be opened or a tensor type has no conversion to
// float.
bool ref_load(const std::string & path, ref_model & m) {
    struct ggml_context * data = nullptr;
    // With false for no_alloc and a context to fill, the gguf reader loads the tensor data too and
    // not only the descriptions.
    struct gguf_init_params params = { false, &data };
    struct gguf_context * g = gguf_init_from_file(path.c_str(), params);
    if (!g) return false;
    // For keys that must exist. Optional keys are first checked with gguf_find_key, which gives a
    // negative index when the key is absent.
    auto u32 = [&](const char * k) { return (int64_t) gguf_get_val_u32(g, gguf_find_key(g, k)); };
    m.n_embd    = u32("llama.embedding_length");
    m.n_head    = u32("llama.attention.head_count");
    // Without this key each head has its own keys and values, so the count equals n_head.
    m.n_head_kv = gguf_find_key(g, "llama.attention.head_count_kv") >= 0 ? u32("llama.attention.head_count_kv") : m.n_head;
    m.n_layer   = u32("llama.block_count");
    m.n_expert      = gguf_find_key(g, "llama.expert_count") >= 0 ? u32("llama.expert_count") : 0;
    m.n_expert_used = gguf_find_key(g, "llama.expert_used_count") >= 0 ? u32("llama.expert_used_count") : 0;
    m.rms_eps   = gguf_get_val_f32(g, gguf_find_key(g, "llama.attention.layer_norm_rms_epsilon"));
    const int kb = gguf_find_key(g, "llama.rope.freq_base");
    m.rope_base = kb >= 0 ? gguf_get_val_f32(g, kb) : 10000.0;

    for (struct ggml_tensor * x = ggml_get_first_tensor(data); x; x = ggml_get_next_tensor(data, x)) {
        if (x->name[0] == '\0') continue; // the reader's blob of all tensor bytes
        ref_matrix mat;
        mat.cols = x->ne[0];
        // A one-dimensional tensor ends up as a single row: 64 elements with ne0 = 64 give rows =
        // 1. Norm weights can therefore be read directly as w[i].
        mat.rows = ggml_nelements(x) / x->ne[0];
        std::vector<float> f(ggml_nelements(x));
        if (x->type == GGML_TYPE_F32) {
            memcpy(f.data(), x->data, f.size() * sizeof(float));
        } else if (x->type == GGML_TYPE_F16) {
            ggml_fp16_to_fp32_row((const ggml_fp16_t *) x->data, f.data(), (int) f.size());
        } else {
            // Quantized weights are decoded by the library's own routine. The reference then works
            // with the values the file really holds, and the tolerances need not cover the loss
            // from quantizing the weights.
            const ggml_type_traits_t traits = ggml_internal_get_type_traits(x->type);
            if (!traits.to_float) return false;
            traits.to_float(x->data, f.data(), (int) f.size());
        }
        mat.w.assign(f.begin(), f.end());
        m.t[x->name] = std::move(mat);
    }
    // The embedding table has one row per token, so its row count is the vocabulary size.
    m.n_vocab = m.get("token_embd.weight").rows;
    // All weights have been copied into the map by now, so neither the reader nor its tensor
    // context is needed any more.
    gguf_free(g);
    ggml_free(data);
    return true;
}

// Divides by the root mean square and then applies the learned weights. For x = {3, 4}, eps 0 and
// weights 1, the mean square is 12.5 and the scale 0.283, which gives about {0.85, 1.13}. The eps
// sits inside the root and keeps an all-zero x from dividing by zero.
std::vector<double> ref_rms_norm(const std::vector<double> & x, const ref_matrix & w, double eps) {
    double ss = 0.0;
    for (double v : x) ss += v * v;
    const double scale = 1.0 / std::sqrt(ss / x.size() + eps);
    std::vector<double> y(x.size());
    for (size_t i = 0; i < x.size(); i++) y[i] = x[i] * scale * w.w[i];
    return y;
}

// Adjacent pairs over the whole head, angle pos * base^(-2i/d).
void ref_rope(std::vector<double> & v, int64_t n_heads, int64_t d, int64_t pos, double base) {
    // Each head is rotated on its own with the same set of angles, so v must hold n_heads * d
    // values.
    for (int64_t h = 0; h < n_heads; h++) {
        for (int64_t i = 0; i < d; i += 2) {
            // The loop variable steps by 2, so it already is the doubled pair index. With d = 16,
            // base 10000, i = 2 and pos = 3, the factor is 10000^(-0.125) = 0.316 and the angle
            // 0.949.
            const double theta = pos * std::pow(base, -(double) i / d);
            const double c = std::cos(theta), s = std::sin(theta);
            double & a = v[h * d + i];
            double & b = v[h * d + i + 1];
            // a and b are references into v, so the old values are saved first. Otherwise the
            // second line would use the a that was just rotated.
            const double a0 = a, b0 = b;
            a = a0 * c - b0 * s;
            b = a0 * s + b0 * c;
        }
    }
}

// The kernels read SiLU and the softmax exponential from half-precision
// tables: argument and result pass through half precision. The reference
// does the same so that the comparison can be tight.
double half(double x) { return ggml_fp16_to_fp32(ggml_fp32_to_fp16((float) x)); }
// x times its sigmoid, rounded to half precision on the way in and on the way out. For x = 1 that
// is about 0.731.
double silu(double x) { const double h = half(x); return half(h / (1.0 + std::exp(-h))); }
// Callers subtract the maximum first, so the argument is at most 0 and the result at most 1. Very
// small results vanish in half precision: exp(-20) becomes 0.
double table_exp(double x) { return half(std::exp(half(x))); }

// The gate output goes through SiLU and scales the up projection element by element before the
// down projection. The suffix selects the expert: ".weight" for the plain block, or ".2.weight" to
// get a name like "blk.0.ffn_gate.2.weight".
std::vector<double> ref_ffn(const ref_model & m, const std::string & p, const std::string & sfx, const std::vector<double> & h) {
    std::vector<double> g = m.get(p + "ffn_gate" + sfx).apply(h);
    std::vector<double> u = m.get(p + "ffn_up" + sfx).apply(h);
    for (size_t i = 0; i < g.size(); i++) g[i] = silu(g[i]) * u[i];
    return m.get(p + "ffn_down" + sfx).apply(g);
}

// Logits of every token of a sequence at positions pos0, pos0 + 1, ...
std::vector<std::vector<double>> ref_forward(const ref_model & m, const std::vector<llama_token> & tokens, int64_t pos0 = 0) {
    // d is the width of one head. The tiny model has E = 64 and 4 heads, so d = 16, and its 2
    // key/value heads make keys and values 32 wide.
    const int64_t E = m.n_embd, d = E / m.n_head, G = d * m.n_head_kv, n = (int64_t) tokens.size();
    const ref_matrix & emb = m.get("token_embd.weight");

    std::vector<std::vector<double>> x(n);
    // The embedding of a token is its row in the table: with E = 64, token 2 takes values 128 to
    // 191. Ids must be below the vocabulary size.
    for (int64_t j = 0; j < n; j++) x[j].assign(emb.w.begin() + tokens[j] * E, emb.w.begin() + (tokens[j] + 1) * E);

    for (int64_t il = 0; il < m.n_layer; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        std::vector<std::vector<double>> q(n), k(n), v(n);
        // Queries, keys and values of the whole sequence are taken before any x[j] is updated, so
        // they all come from the input of this layer. Only q and k are rotated, while v carries no
        // position.
        for (int64_t j = 0; j < n; j++) {
            const std::vector<double> h = ref_rms_norm(x[j], m.get(p + "attn_norm.weight"), m.rms_eps);
            q[j] = m.get(p + "attn_q.weight").apply(h);
            k[j] = m.get(p + "attn_k.weight").apply(h);
            v[j] = m.get(p + "attn_v.weight").apply(h);
            ref_rope(q[j], m.n_head, d, pos0 + j, m.rope_base);
            ref_rope(k[j], m.n_head_kv, d, pos0 + j, m.rope_base);
        }
        for (int64_t j = 0; j < n; j++) {
            std::vector<double> att(E, 0.0);
            for (int64_t h = 0; h < m.n_head; h++) {
                // Neighbouring heads share one key/value head. With 4 heads and 2 key/value heads,
                // heads 0 and 1 use 0, and heads 2 and 3 use 1.
                const int64_t hk = h / (m.n_head / m.n_head_kv);
                std::vector<double> s(j + 1);
                double mx = -INFINITY;
                // Stopping at i = j is the causal mask: a token sees itself and the tokens before
                // it. The runtime gets the same effect from minus infinity in its mask.
                for (int64_t i = 0; i <= j; i++) {
                    double dot = 0.0;
                    for (int64_t c = 0; c < d; c++) dot += q[j][h * d + c] * k[i][hk * d + c];
                    s[i] = dot / std::sqrt((double) d);
                    mx = std::max(mx, s[i]);
                }
                double sum = 0.0;
                // Replaces each score by its exponential and sums them in one go. The largest
                // score becomes exp(0) = 1, so the sum is at least 1 and the division below cannot
                // fail on zero.
                for (double & e : s) sum += (e = table_exp(e - mx));
                for (int64_t i = 0; i <= j; i++)
                    for (int64_t c = 0; c < d; c++) att[h * d + c] += s[i] / sum * v[i][hk * d + c];
            }
            (void) G;
            // Each head has filled its own stretch of d values in att, and the output matrix mixes
            // them.
            const std::vector<double> o = m.get(p + "attn_output.weight").apply(att);
            for (int64_t c = 0; c < E; c++) x[j][c] += o[c];

            // The second norm reads x[j] with the attention result already added, so the addition
            // above has to come first.
            const std::vector<double> h2 = ref_rms_norm(x[j], m.get(p + "ffn_norm.weight"), m.rms_eps);
            std::vector<double> f(E, 0.0);
            if (m.n_expert == 0) {
                f = ref_ffn(m, p, ".weight", h2);
            } else {
                // The gate scores become probabilities over all experts, not just the chosen ones.
                // The choice and the second scaling follow.
                std::vector<double> lg = m.get(p + "ffn_gate_inp.weight").apply(h2);
                const double mx = *std::max_element(lg.begin(), lg.end());
                double sum = 0.0;
                for (double & e : lg) sum += (e = table_exp(e - mx));
                for (double & e : lg) e /= sum;
                std::vector<int> order(m.n_expert);
                std::iota(order.begin(), order.end(), 0);
                // Orders the experts by falling probability. Being stable, the sort puts the lower
                // expert number first on a tie.
                std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return lg[a] > lg[b]; });
                // The chosen probabilities are scaled to sum to 1. With 0.5, 0.3, 0.15 and 0.05
                // and two experts used, wsum is 0.8 and the weights are 0.625 and 0.375. With one
                // expert the weight is 1.
                double wsum = 0.0;
                for (int64_t s = 0; s < m.n_expert_used; s++) wsum += lg[order[s]];
                for (int64_t s = 0; s < m.n_expert_used; s++) {
                    const std::vector<double> y = ref_ffn(m, p, "." + std::to_string(order[s]) + ".weight", h2);
                    for (int64_t c = 0; c < E; c++) f[c] += lg[order[s]] / wsum * y[c];
                }
            }
            for (int64_t c = 0; c < E; c++) x[j][c] += f[c];
        }
    }

    std::vector<std::vector<double>> out(n);
    for (int64_t j = 0; j < n; j++) {
        // The final norm is applied per token, and out[j] holds one logit per vocabulary entry.
        out[j] = m.get("output.weight").apply(ref_rms_norm(x[j], m.get("output_norm.weight"), m.rms_eps));
    }
    return out;
}

// ---------------------------------------------------------------------------
// Runtime side

model_ptr load(const std::string & path) {
    llama_model_params mp = llama_model_default_params();
    // The handle frees the model when it goes out of scope. Callers check it with ASSERT_TRUE
    // before use, since a failed load gives null.
    return model_ptr(llama_load_model_from_file(path.c_str(), mp));
}

// Settings for numeric comparisons. The batch size equals the context size, so a whole prompt that
// fits the cache also fits into one decode call.
llama_context_params exact_params(uint32_t n_ctx = 64) {
    llama_context_params cp = llama_context_default_params();
    cp.seed     = 1;
    cp.n_ctx    = n_ctx;
    cp.n_batch  = n_ctx;
    cp.type_k   = GGML_TYPE_F32; // keep the cache exact, so only the arithmetic order differs
    cp.type_v   = GGML_TYPE_F32;
    cp.n_threads       = 2;
    cp.n_threads_batch = 2;
    return cp;
}

// Copies the first n_vocab floats of the logits buffer. That is the last token's row only when
// logits_all is off and the batch flags no other rows. The copy stays valid when the context
// decodes again.
std::vector<float> last_logits(llama_context * ctx) {
    const int32_t n_vocab = llama_n_vocab(llama_get_model(ctx));
    return std::vector<float>(llama_get_logits(ctx), llama_get_logits(ctx) + n_vocab);
}

// The largest absolute error divided by the largest absolute wanted value. For want {2, -4} and
// got {2.002, -4} it is 0.002 / 4 = 0.0005. The floor of 1e-30 avoids dividing by zero when all
// wanted values are 0. got must be at least as long as want.
double max_rel_diff(const std::vector<float> & got, const std::vector<double> & want) {
    double scale = 0.0, diff = 0.0;
    for (size_t i = 0; i < want.size(); i++) {
        scale = std::max(scale, std::fabs(want[i]));
        diff  = std::max(diff, std::fabs((double) got[i] - want[i]));
    }
    return diff / std::max(scale, 1e-30);
}

// Widens the wanted floats to double, which is exact, and uses the overload above to compare two
// runtime results.
double max_rel_diff(const std::vector<float> & got, const std::vector<float> & want) {
    return max_rel_diff(got, std::vector<double>(want.begin(), want.end()));
}

// A random tiny llama from the factory, with grouped-query attention.
std::string write_tiny(const std::string & stem, enum ggml_type wtype, uint32_t n_expert = 0, uint32_t n_expert_used = 0) {
    qv_model_config cfg;
    // The widths 64 and 96 are multiples of 32, the block size of Q8_0 and Q4_0, so rows of
    // weights split into whole blocks when wtype is quantized.
    cfg.n_embd        = 64;
    cfg.n_head        = 4;
    cfg.n_head_kv     = 2;
    cfg.n_layer       = 2;
    cfg.n_ff          = 96;
    cfg.n_ctx_train   = 128;
    cfg.wtype         = wtype;
    cfg.n_expert      = n_expert;
    cfg.n_expert_used = n_expert_used;
    cfg.weight_scale  = 0.2f;
    const std::string path = qv_temp_path(stem);
    // A function that returns a value cannot use the ASSERT macros. A failed write is recorded
    // here and the path is returned anyway.
    EXPECT_TRUE(qv_write_model(path, cfg));
    return path;
}

// Eleven tokens: the shift test decodes ten and uses the last one to probe the cache. The tests
// copy the list because llama_batch_get_one takes a pointer to non-const tokens.
const std::vector<llama_token> kPrompt = { 1, 290, 17, 42, 260, 5, 99, 280, 3, 200, 150 };

} // namespace

// ---------------------------------------------------------------------------

TEST(DecodeStories, GreedyTextFromBos) {
    model_ptr model = load(qv_stories_path());
    ASSERT_TRUE(model);
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx = 256;
    // Declared after the model handle and so destroyed before it, which matters because the
    // context uses the model. The other tests keep the same order.
    context_ptr ctx(llama_new_context_with_model(model.get(), cp));
    ASSERT_TRUE(ctx);

    llama_token tok = llama_token_bos(model.get());
    std::string text;
    for (int pos = 0; pos < 60; pos++) {
        // Each round feeds back the token picked in the round before, at the next position. The
        // cache supplies everything earlier, so one token per call is enough.
        ASSERT_EQ(llama_decode(ctx.get(), llama_batch_get_one(&tok, 1, pos, 0)), 0);
        const std::vector<float> logits = last_logits(ctx.get());
        // Greedy choice: the index of the largest logit is the token id, and on a tie the lowest
        // id wins.
        tok = (llama_token) (std::max_element(logits.begin(), logits.end()) - logits.begin());
        if (tok == llama_token_eos(model.get())) break;
        char buf[64];
        // The piece is not zero-terminated, so it is appended by its length. A negative result
        // means it did not fit into the buffer.
        const int n = llama_token_to_piece(model.get(), tok, buf, sizeof(buf));
        ASSERT_GE(n, 0);
        text.append(buf, n);
    }
    RecordProperty("text", text);
    const std::string expected = "Once upon a time, there was a little girl named Lily. She loved to play outside in the park.";
    // The comparison below starts at the second character, so the text must be at least one longer
    // than the expected string.
    ASSERT_GE(text.size(), expected.size() + 1);
    EXPECT_EQ(text.substr(1, expected.size()), expected) << text;
    EXPECT_GT(text.size(), expected.size() + 20) << "the story goes on: " << text;
}

TEST(DecodeReference, LogitsMatchDoublePrecisionForward) {
    struct Case {
        enum ggml_type wtype;
        uint32_t n_expert, n_expert_used;
        double tol;
    };
    const Case cases[] = {
        { GGML_TYPE_F32,  0, 0, 1e-5 },
        { GGML_TYPE_F32,  4, 2, 1e-5 }, // mixture of experts, weights renormalised over the two picked
        { GGML_TYPE_F32,  4, 1, 1e-5 },
        { GGML_TYPE_F16,  0, 0, 2e-3 }, // activations meet half precision in the products
        // the products quantize the activations to 8 bits as well
        { GGML_TYPE_Q8_0, 0, 0, 5e-2 },
        { GGML_TYPE_Q4_0, 0, 0, 5e-2 },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(testing::Message() << ggml_type_name(c.wtype) << " experts " << c.n_expert << "/" << c.n_expert_used);
        const std::string path = write_tiny("ref", c.wtype, c.n_expert, c.n_expert_used);
        // The reference reads the same file as the runtime, so a difference in the logits comes
        // from the computation and not from the weights.
        ref_model ref;
        ASSERT_TRUE(ref_load(path, ref));
        model_ptr model = load(path);
        ASSERT_TRUE(model);

        llama_context_params cp = exact_params();
        // Keeps a row of logits for each token. Without it only the last of the eleven rows could
        // be compared.
        cp.logits_all = true;
        context_ptr ctx(llama_new_context_with_model(model.get(), cp));
        ASSERT_TRUE(ctx);

        std::vector<llama_token> tokens = kPrompt;
        ASSERT_EQ(llama_decode(ctx.get(), llama_batch_get_one(tokens.data(), (int32_t) tokens.size(), 0, 0)), 0);

        const std::vector<std::vector<double>> want = ref_forward(ref, tokens);
        const int32_t n_vocab = llama_n_vocab(model.get());
        for (size_t j = 0; j < tokens.size(); j++) {
            // Checking each row also tests the causal mask: row 0 depends on token 0 alone, so any
            // look ahead would change it.
            const float * row = llama_get_logits_ith(ctx.get(), (int32_t) j);
            EXPECT_LT(max_rel_diff(std::vector<float>(row, row + n_vocab), want[j]), c.tol) << "token " << j;
        }
    }
}

TEST(DecodeCache, WholePromptEqualsTokenByToken) {
    const std::string path = write_tiny("batch", GGML_TYPE_F32);
    model_ptr model = load(path);
    ASSERT_TRUE(model);
    // Both contexts share the model but have their own caches, so neither run can affect the
    // other.
    context_ptr whole(llama_new_context_with_model(model.get(), exact_params()));
    context_ptr steps(llama_new_context_with_model(model.get(), exact_params()));
    ASSERT_TRUE(whole && steps);

    std::vector<llama_token> tokens = kPrompt;
    ASSERT_EQ(llama_decode(whole.get(), llama_batch_get_one(tokens.data(), (int32_t) tokens.size(), 0, 0)), 0);
    for (size_t j = 0; j < tokens.size(); j++) {
        // The position has to be passed on each call, as it sets both the rotation and what the
        // mask lets through.
        ASSERT_EQ(llama_decode(steps.get(), llama_batch_get_one(&tokens[j], 1, (llama_pos) j, 0)), 0);
    }
    // Not an exact comparison, since batches of different size may add up in a different order.
    EXPECT_LT(max_rel_diff(last_logits(steps.get()), last_logits(whole.get())), 1e-5);
    EXPECT_EQ(llama_get_kv_cache_used_cells(steps.get()), (int32_t) tokens.size());
}

// Rotary positions make attention depend on position differences only, so a
// cache moved as a whole must give what decoding at the new positions gives.
// Dropping tokens first is exact only for one layer: deeper cached keys still
// carry what the dropped tokens contributed.
TEST(DecodeCache, ShiftedCacheEqualsDecodingAtTheShiftedPositions) {
    struct Case {
        uint32_t  n_layer;
        llama_pos pos0;   // where the first decode puts token 0
        int       n_drop; // leading tokens removed before the shift
        llama_pos delta;
        enum ggml_type cache_type;
        double tol;
    };
    // In the third case ten tokens go to 0..9, the first three are removed, and 3..9 move by -3 to
    // 0..6. The probe token then goes to 0 + 10 - 3 = 7. In the first case 0..9 become 5..14 and
    // the probe goes to 15.
    const Case cases[] = {
        { 2, 0, 0, 5,  GGML_TYPE_F32, 1e-5 },
        { 2, 5, 0, -5, GGML_TYPE_F32, 1e-5 },
        { 1, 0, 3, -3, GGML_TYPE_F32, 1e-5 },
        { 2, 0, 0, 5,  GGML_TYPE_F16, 5e-3 }, // the rotated keys are stored back in half precision
    };
    std::vector<llama_token> tokens = kPrompt;
    for (const Case & c : cases) {
        SCOPED_TRACE(testing::Message() << c.n_layer << " layers, from " << c.pos0 << ", drop " << c.n_drop
                                        << ", shift " << c.delta);
        qv_model_config cfg;
        cfg.n_embd = 64; cfg.n_head = 4; cfg.n_head_kv = 2; cfg.n_ff = 96; cfg.n_ctx_train = 128;
        cfg.n_layer = c.n_layer;
        cfg.weight_scale = 0.2f;
        const std::string path = qv_temp_path("shift");
        ASSERT_TRUE(qv_write_model(path, cfg));
        model_ptr model = load(path);
        ASSERT_TRUE(model);

        llama_context_params cp = exact_params();
        cp.type_k = cp.type_v = c.cache_type;
        context_ptr shifted(llama_new_context_with_model(model.get(), cp));
        ASSERT_TRUE(shifted);
        ASSERT_EQ(llama_decode(shifted.get(), llama_batch_get_one(tokens.data(), 10, c.pos0, 0)), 0);
        if (c.n_drop > 0) {
            // The end of the range is exclusive: pos0 = 0 with n_drop = 3 removes positions 0, 1
            // and 2.
            llama_kv_cache_seq_rm(shifted.get(), 0, c.pos0, c.pos0 + c.n_drop);
        }
        // An end of -1 means no upper limit, so all cells that remain in sequence 0 move.
        llama_kv_cache_seq_shift(shifted.get(), 0, c.pos0 + c.n_drop, -1, c.delta);
        // The call only records the move in the cells. The cached keys are rotated during the next
        // decode.
        EXPECT_TRUE(shifted->kv_self.has_shift);
        const llama_pos next = c.pos0 + 10 + c.delta;
        ASSERT_EQ(llama_decode(shifted.get(), llama_batch_get_one(&tokens[10], 1, next, 0)), 0);
        // Flag and deltas must be cleared once the rotation is done, or the next decode would
        // rotate the same keys again.
        EXPECT_FALSE(shifted->kv_self.has_shift);
        for (const llama_kv_cell & cell : shifted->kv_self.cells) EXPECT_EQ(cell.delta, 0);

        context_ptr fresh(llama_new_context_with_model(model.get(), cp));
        ASSERT_TRUE(fresh);
        // The control run decodes just the tokens that were kept, straight at their final
        // positions. For the third case these are seven tokens starting at 0.
        ASSERT_EQ(llama_decode(fresh.get(), llama_batch_get_one(&tokens[c.n_drop], 10 - c.n_drop,
                                                                c.pos0 + c.n_drop + c.delta, 0)), 0);
        ASSERT_EQ(llama_decode(fresh.get(), llama_batch_get_one(&tokens[10], 1, next, 0)), 0);

        EXPECT_LT(max_rel_diff(last_logits(shifted.get()), last_logits(fresh.get())), c.tol);
    }
}

TEST(DecodeCache, SequencesSeeOnlyTheirOwnCells) {
    const std::string path = write_tiny("seqs", GGML_TYPE_F32);
    model_ptr model = load(path);
    ASSERT_TRUE(model);
    ref_model ref;
    ASSERT_TRUE(ref_load(path, ref));
    context_ptr ctx(llama_new_context_with_model(model.get(), exact_params()));
    ASSERT_TRUE(ctx);

    // Two prompts interleaved in one batch, sequences 0 and 1, both from position 0.
    const std::vector<llama_token> a = { 1, 290, 17, 42 }, b = { 1, 99, 280 };
    // Room for 8 tokens with one sequence id each. The 0 asks for token ids instead of embeddings.
    // Seven entries get used.
    llama_batch batch = llama_batch_init(8, 0, 1);
    int n = 0;
    // The entries come out as a0 b0 a1 b1 a2 b2 a3. Prompt b is shorter and drops out of the last
    // round, so its last token has index 5 and that of a has index 6.
    for (size_t i = 0; i < std::max(a.size(), b.size()); i++) {
        for (int s = 0; s < 2; s++) {
            const std::vector<llama_token> & src = s == 0 ? a : b;
            if (i >= src.size()) continue;
            batch.token[n] = src[i];
            batch.pos[n] = (llama_pos) i;
            batch.n_seq_id[n] = 1;
            batch.seq_id[n][0] = s;
            // Asks for logits only at the last token of each prompt, the two rows read below.
            batch.logits[n] = (s == 0 && i == a.size() - 1) || (s == 1 && i == b.size() - 1);
            n++;
        }
    }
    batch.n_tokens = n;
    ASSERT_EQ(llama_decode(ctx.get(), batch), 0);
    const int32_t n_vocab = llama_n_vocab(model.get());
    // The argument is the index in the batch, not the number of the output row: index 6 is only
    // the second row asked for.
    const float * row_a = llama_get_logits_ith(ctx.get(), 6); // a's last entry
    const float * row_b = llama_get_logits_ith(ctx.get(), 5); // b's last entry
    // The reference runs each prompt alone. If one sequence could see cells of the other, which
    // share the same positions, these logits would differ.
    EXPECT_LT(max_rel_diff(std::vector<float>(row_a, row_a + n_vocab), ref_forward(ref, a).back()), 1e-5);
    EXPECT_LT(max_rel_diff(std::vector<float>(row_b, row_b + n_vocab), ref_forward(ref, b).back()), 1e-5);
    llama_batch_free(batch);
}

TEST(DecodeInputs, EmbeddingsInGiveTheSameLogitsAsTokens) {
    const std::string path = write_tiny("embd", GGML_TYPE_F32);
    model_ptr model = load(path);
    ASSERT_TRUE(model);
    ref_model ref;
    ASSERT_TRUE(ref_load(path, ref));

    llama_context_params cp = exact_params();
    // Makes the context keep the embeddings as well, which are compared at the end next to the
    // logits.
    cp.embedding = true;
    context_ptr by_tokens(llama_new_context_with_model(model.get(), cp));
    context_ptr by_embd(llama_new_context_with_model(model.get(), cp));
    ASSERT_TRUE(by_tokens && by_embd);

    std::vector<llama_token> tokens = kPrompt;
    ASSERT_EQ(llama_eval(by_tokens.get(), tokens.data(), (int32_t) tokens.size(), 0), 0);

    const ref_matrix & emb = ref.get("token_embd.weight");
    std::vector<float> embd;
    // Row t of the table is what the runtime looks up for token t. The weights are F32 in the
    // file, so going to double and back loses nothing.
    for (llama_token t : tokens) embd.insert(embd.end(), emb.w.begin() + t * emb.cols, emb.w.begin() + (t + 1) * emb.cols);
    ASSERT_EQ(llama_eval_embd(by_embd.get(), embd.data(), (int32_t) tokens.size(), 0), 0);

    // The bound is tighter than in the other tests because both runs do the same arithmetic once
    // the input vectors are in place.
    EXPECT_LT(max_rel_diff(last_logits(by_embd.get()), last_logits(by_tokens.get())), 1e-6);
    const int64_t E = ref.n_embd;
    const std::vector<float> e_tok(llama_get_embeddings(by_tokens.get()), llama_get_embeddings(by_tokens.get()) + E);
    const std::vector<float> e_emb(llama_get_embeddings(by_embd.get()), llama_get_embeddings(by_embd.get()) + E);
    EXPECT_LT(max_rel_diff(e_emb, e_tok), 1e-6);
    // Two all-zero embeddings would also have a difference of 0, so this makes sure that something
    // was written.
    EXPECT_GT(std::fabs(e_tok[0]) + std::fabs(e_tok[1]), 0.0f);
}

