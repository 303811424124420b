// Evaluation of a batch in the LLaMA v2 runtime: logits and the final-norm
// vector of every file generation and weight type against a plain
// double-precision forward pass over the same weights, batches against
// token-by-token evaluation, the cache layout (values transposed), the
// counters and the load time, logits that do not depend on the thread count,
// and the refusals of batches that cannot be
// evaluated.

#include "ggjt-from-gguf.h"
#include "llama_v2-context.h"
#include "llama-reference.h"
#include "shared-files.h"
#include "v2-fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// The runtime's fixed RMS-norm epsilon.
const double k_eps = 1e-6;

// The reference decodes the records in the block layout the switch selects.
void to_float(uint32_t type, const uint8_t * data, float * out, size_t n) {
    if (type == GGML_V2_TYPE_F16) {
        ggml_v2_fp16_to_fp32_row((const ggml_v2_fp16_t *) data, out, n);
    } else {
        ggml_v2_select_quantize_fns((enum ggml_v2_type) type).dequantize_row_q(data, out, (int) n);
    }
}

struct layout_switch {
    explicit layout_switch(bool unshuffled) { SetQuantsUnshuffled(unshuffled); }
    ~layout_switch() { SetQuantsUnshuffled(false); }
};

const uint32_t k_vocab = 64;

qv_ggml_file eval_model(qv_ggml_container container, enum ggml_v2_type wtype, bool unshuffled) {
    return v2_model(container, wtype, unshuffled, 2, 64, k_vocab, 0.3f);
}

llama_v2_context_params eval_params(bool f16_kv, bool logits_all, int n_ctx = 64) {
    llama_v2_context_params p = v2_params();
    p.n_ctx      = n_ctx;
    p.f16_kv     = f16_kv;
    p.logits_all = logits_all;
    p.embedding  = true;
    return p;
}

// Runs one evaluation with its output collected.
int eval(llama_v2_context * ctx, const std::vector<llama_v2_token> & tokens, int n_past, int n_threads,
         std::string * err = nullptr) {
    testing::internal::CaptureStderr();
    const int rc = llama_v2_eval(ctx, tokens.data(), (int) tokens.size(), n_past, n_threads);
    const std::string text = testing::internal::GetCapturedStderr();
    if (err) {
        *err = text;
    }
    return rc;
}

const std::vector<llama_v2_token> prompt = { 1, 40, 7, 63, 12 };

} // namespace

TEST(LlamaV2Eval, LogitsAndEmbeddingFollowTheReferenceForwardPass) {
    struct row {
        const char *      name;
        qv_ggml_container container;
        enum ggml_v2_type wtype;
        bool              unshuffled;
        bool              kv_f16;
        uint32_t          n_parts;
        double            tol;
    };
    const row rows[] = {
        { "ggml, f32 weights, f32 cache", QV_GGML, GGML_V2_TYPE_F32, false, false, 1, 1e-5 },
        // the activations meet half-precision weights rounded to half precision
        { "ggmf, f16 weights, f16 cache", QV_GGMF_V1, GGML_V2_TYPE_F16, false, true, 1, 5e-3 },
        // a rounding to half precision may land on the other side
        { "ggjt v1, f32 weights, f16 cache", QV_GGJT_V1, GGML_V2_TYPE_F32, false, true, 1, 5e-4 },
        { "ggmf in two parts, f32 weights", QV_GGMF_V1, GGML_V2_TYPE_F32, false, false, 2, 1e-5 },
        // the activations meet the blocks quantized to 8 bits
        { "ggjt v1, q4_0 in the older layout", QV_GGJT_V1, GGML_V2_TYPE_Q4_0, false, true, 1, 5e-2 },
        { "ggjt v1, q4_2 in the older layout", QV_GGJT_V1, GGML_V2_TYPE_Q4_2, false, true, 1, 5e-2 },
        { "ggjt v2, q4_0 unshuffled", QV_GGJT_V2, GGML_V2_TYPE_Q4_0, true, true, 1, 5e-2 },
        { "ggjt v2, q5_1 unshuffled", QV_GGJT_V2, GGML_V2_TYPE_Q5_1, true, true, 1, 5e-2 },
        { "ggjt v2, q8_0 unshuffled", QV_GGJT_V2, GGML_V2_TYPE_Q8_0, true, false, 1, 5e-2 },
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        layout_switch layout(r.unshuffled);
        const qv_ggml_file file = eval_model(r.container, r.wtype, r.unshuffled);
        v2_load ld(v2_write(file, r.n_parts), eval_params(r.kv_f16, true));
        ASSERT_TRUE(ld.ctx) << ld.err;
        llama_v2_context * ctx = ld.ctx;

        qv_llama_reference ref(file, 1, k_eps, to_float);
        ref.kv_half = r.kv_f16;
        const int n_vocab = ref.n_vocab;

        // the prompt as one batch, every row kept
        ASSERT_EQ(eval(ctx, prompt, 0, 2), 0);
        ASSERT_EQ(ctx->logits.size(), prompt.size() * n_vocab);
        EXPECT_EQ(llama_v2_get_kv_cache_token_count(ctx), (int) prompt.size());
        std::vector<double> norm;
        for (size_t i = 0; i < prompt.size(); i++) {
            const std::vector<double> want = ref.step(prompt[i], (int) i, &norm);
            EXPECT_LT(qv_relative_error(llama_v2_get_logits(ctx) + i * n_vocab, want), r.tol) << "row " << i;
        }
        EXPECT_LT(qv_relative_error(llama_v2_get_embeddings(ctx), norm), r.tol);

        // then one token on top of what the cache holds
        ASSERT_EQ(eval(ctx, { 33 }, (int) prompt.size(), 1), 0);
        ASSERT_EQ(ctx->logits.size(), (size_t) n_vocab);
        EXPECT_EQ(llama_v2_get_kv_cache_token_count(ctx), (int) prompt.size() + 1);
        const std::vector<double> want = ref.step(33, (int) prompt.size(), &norm);
        EXPECT_LT(qv_relative_error(llama_v2_get_logits(ctx), want), r.tol);
        EXPECT_LT(qv_relative_error(llama_v2_get_embeddings(ctx), norm), r.tol);
    }
}

TEST(LlamaV2Eval, ABatchEqualsTokenByTokenAndWritesTheCacheLayout) {
    const qv_ggml_file file = eval_model(QV_GGJT_V1, GGML_V2_TYPE_F32, false);
    const std::string  path = v2_write(file);
    const int          n_ctx = 32;
    v2_load batch(path, eval_params(false, false, n_ctx));
    v2_load steps(path, eval_params(false, false, n_ctx));
    ASSERT_TRUE(batch.ctx && steps.ctx);

    // ten positions first, then a batch of four after them
    const std::vector<llama_v2_token> first = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10 };
    const std::vector<llama_v2_token> next  = { 20, 21, 22, 23 };
    ASSERT_EQ(eval(batch.ctx, first, 0, 3), 0);
    const llama_v2_kv_cache & kv = batch.ctx->model.kv_self;
    const std::vector<float> k_before((float *) kv.k->data, (float *) kv.k->data + ggml_v2_nelements(kv.k));
    const std::vector<float> v_before((float *) kv.v->data, (float *) kv.v->data + ggml_v2_nelements(kv.v));
    ASSERT_EQ(eval(batch.ctx, next, (int) first.size(), 4), 0);
    ASSERT_EQ(batch.ctx->logits.size(), (size_t) k_vocab); // the last row only

    std::vector<llama_v2_token> all = first;
    all.insert(all.end(), next.begin(), next.end());
    for (size_t i = 0; i < all.size(); i++) {
        ASSERT_EQ(eval(steps.ctx, { all[i] }, (int) i, 1), 0);
    }
    std::vector<double> want(batch.ctx->logits.begin(), batch.ctx->logits.end());
    EXPECT_LT(qv_relative_error(llama_v2_get_logits(steps.ctx), want), 1e-5);

    // keys: the n_embd values of a position, head after head; values: one
    // row of n_ctx positions per dimension of each layer
    qv_llama_reference ref(file, 1, k_eps, to_float);
    for (size_t i = 0; i < all.size(); i++) {
        ref.step(all[i], (int) i);
    }
    const int n_embd = ref.n_embd;
    const float * k = (const float *) kv.k->data;
    const float * v = (const float *) kv.v->data;
    double k_err = 0.0, v_err = 0.0;
    for (int l = 0; l < ref.n_layer; l++) {
        for (int p = 0; p < n_ctx; p++) {
            for (int d = 0; d < n_embd; d++) {
                const size_t k_at = (size_t) n_embd * (l * n_ctx + p) + d;
                const size_t v_at = (size_t) l * n_ctx * n_embd + (size_t) d * n_ctx + p;
                if (p < (int) first.size() || p >= (int) all.size()) {
                    // what the batch does not cover stays as it was
                    ASSERT_EQ(k[k_at], k_before[k_at]) << l << " " << p << " " << d;
                    ASSERT_EQ(v[v_at], v_before[v_at]) << l << " " << p << " " << d;
                    continue;
                }
                k_err = std::max(k_err, std::fabs(k[k_at] - ref.k_cache[l][p][d]));
                v_err = std::max(v_err, std::fabs(v[v_at] - ref.v_cache[l][p][d]));
            }
        }
    }
    EXPECT_LT(k_err, 1e-5);
    EXPECT_LT(v_err, 1e-5);
}

TEST(LlamaV2Eval, CountersAndTheFirstEvaluationInTheLoadTime) {
    v2_load ld(v2_write(eval_model(QV_GGJT_V1, GGML_V2_TYPE_F32, false)), eval_params(true, false));
    ASSERT_TRUE(ld.ctx);
    llama_v2_context * ctx = ld.ctx;
    const int64_t t_load = ctx->t_load_us;
    EXPECT_FALSE(ctx->has_evaluated_once);

    ASSERT_EQ(eval(ctx, prompt, 0, 2), 0);
    EXPECT_TRUE(ctx->has_evaluated_once);
    EXPECT_GT(ctx->t_load_us, t_load);
    EXPECT_EQ(ctx->n_p_eval, (int) prompt.size());
    EXPECT_GT(ctx->t_p_eval_us, 0);
    EXPECT_EQ(ctx->n_eval, 0);

    const int64_t t_first = ctx->t_load_us;
    ASSERT_EQ(eval(ctx, { 3 }, (int) prompt.size(), 2), 0);
    EXPECT_EQ(ctx->t_load_us, t_first);
    EXPECT_EQ(ctx->n_eval, 1);
    EXPECT_GT(ctx->t_eval_us, 0);
    EXPECT_EQ(ctx->n_p_eval, (int) prompt.size());
}

TEST(LlamaV2Eval, BatchesThatCannotBeEvaluatedAreRefusedBeforeAnythingChanges) {
    // a long context: a batch of all of it needs more scratch memory than the
    // buffers hold (its attention scores alone take 1 GiB)
    const int n_ctx = 8192;
    v2_load ld(v2_write(eval_model(QV_GGJT_V1, GGML_V2_TYPE_F32, false)), eval_params(true, false, n_ctx));
    ASSERT_TRUE(ld.ctx);
    llama_v2_context * ctx = ld.ctx;

    ASSERT_EQ(eval(ctx, { 1, 2, 3 }, 0, 1), 0);
    const std::vector<float> logits = ctx->logits;
    const int64_t t_load = ctx->t_load_us;
    const llama_v2_kv_cache & kv = ctx->model.kv_self;
    const std::vector<uint8_t> k_cache((uint8_t *) kv.k->data, (uint8_t *) kv.k->data + ggml_v2_nbytes(kv.k));

    struct row {
        const char *                name;
        std::vector<llama_v2_token> tokens;
        int                         n_past;
        int                         n_threads;
        const char *                message;
    };
    const std::vector<row> rows = {
        { "no tokens", {}, 3, 1, "no tokens to evaluate" },
        { "negative n_past", { 5 }, -1, 1, "do not fit the context" },
        { "past the context", { 5, 6 }, n_ctx - 1, 1, "do not fit the context" },
        { "token past the vocabulary", { 5, (int) k_vocab }, 3, 1, "not in the vocabulary" },
        { "negative token", { -1 }, 3, 1, "not in the vocabulary" },
        { "no thread", { 5 }, 3, 0, "at least one thread" },
        { "more than the scratch buffers hold", std::vector<llama_v2_token>(n_ctx, 5), 0, 1, "have no room" },
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        std::string err;
        testing::internal::CaptureStdout();
        EXPECT_EQ(eval(ctx, r.tokens, r.n_past, r.n_threads, &err), 1);
        testing::internal::GetCapturedStdout();
        EXPECT_NE(err.find(r.message), std::string::npos) << err;
        EXPECT_NE(err.find("llama_v2_eval: failed to eval\n"), std::string::npos) << err;
        EXPECT_EQ(llama_v2_get_kv_cache_token_count(ctx), 3);
        EXPECT_EQ(ctx->logits, logits);
        EXPECT_EQ(memcmp(kv.k->data, k_cache.data(), k_cache.size()), 0);
    }
    EXPECT_EQ(ctx->t_load_us, t_load);
    EXPECT_EQ(llama_v2_eval(nullptr, prompt.data(), 1, 0, 1), 1);

    // the context still evaluates, up to its last position
    EXPECT_EQ(eval(ctx, { 4, 5 }, 3, 2), 0);
    EXPECT_EQ(eval(ctx, { 6 }, n_ctx - 1, 1), 0);
    EXPECT_EQ(llama_v2_get_kv_cache_token_count(ctx), n_ctx);
}

namespace {

// The bits of every logit of a prompt batch (all rows kept) and of three
// single tokens after it, folded into one FNV-1a sum.
uint64_t logit_bits(const std::string & path, bool kv_f16, int n_threads) {
    v2_load ld(path, eval_params(kv_f16, true));
    EXPECT_TRUE(ld.ctx) << ld.err;
    if (!ld.ctx) {
        return 0;
    }
    uint64_t h = 1469598103934665603ull;
    auto fold = [&](size_t n) {
        const float * p = llama_v2_get_logits(ld.ctx);
        for (size_t i = 0; i < n; i++) {
            uint32_t b;
            memcpy(&b, &p[i], sizeof(b));
            h = (h ^ b) * 1099511628211ull;
        }
    };
    const int n_vocab = llama_v2_n_vocab(ld.ctx);
    EXPECT_EQ(eval(ld.ctx, prompt, 0, n_threads), 0);
    fold(prompt.size() * n_vocab);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(eval(ld.ctx, { (llama_v2_token) (11 + 17 * i) }, (int) prompt.size() + i, n_threads), 0);
        fold(n_vocab);
    }
    return h;
}

} // namespace

// Each thread computes whole rows, so the thread count changes no bit; the
// sums were taken from the one-thread evaluation and hold every kernel's
// rounding and summation order as it stands.
TEST(LlamaV2Eval, LogitsAreTheSameBitsAtEveryThreadCount) {
    qv_ggml_file stories;
    ASSERT_TRUE(qv_ggjt_from_gguf(qv_stories_path(), GGML_TYPE_F32, stories));
    stories.container = QV_GGJT_V2;

    struct row {
        const char *      name;
        qv_ggml_file      file;
        enum ggml_v2_type wtype;
        bool              kv_f16;
        uint64_t          want;
    };
    const row rows[] = {
        { "stories260K as ggjt v2, f16, f16 cache", stories, GGML_V2_TYPE_F16, true, 0xdb25222af5191a81ull },
        { "generated ggjt v2, q4_0, f16 cache", eval_model(QV_GGJT_V2, GGML_V2_TYPE_F32, true), GGML_V2_TYPE_Q4_0,
          true, 0xbe1180d3c3d589afull },
        { "generated ggjt v2, q5_1, f32 cache", eval_model(QV_GGJT_V2, GGML_V2_TYPE_F32, true), GGML_V2_TYPE_Q5_1,
          false, 0xc76b10ff02edfdd7ull },
    };
    layout_switch layout(true);
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        qv_ggml_file file = r.file;
        v2_store_matrices(file, r.wtype, true);
        const std::string path = v2_write(file);
        const uint64_t one = logit_bits(path, r.kv_f16, 1);
        EXPECT_EQ(one, r.want);
        for (int n_threads : { 2, 4, 8, 15 }) {
            EXPECT_EQ(logit_bits(path, r.kv_f16, n_threads), one) << n_threads << " threads";
        }
    }
}

// Four times as many threads as the machine has processors: the waits of the
// executor give the processor away, so the evaluations take at most a few
// times what they take with one thread per processor, not the minutes of
// threads spinning on one another's processors.
TEST(LlamaV2Eval, ManyMoreThreadsThanProcessorsKeepTheLogitsAndTakeSeconds) {
    layout_switch layout(true);
    qv_ggml_file file = eval_model(QV_GGJT_V2, GGML_V2_TYPE_F32, true);
    v2_store_matrices(file, GGML_V2_TYPE_Q4_0, true);
    const std::string path = v2_write(file);
    const uint64_t one = logit_bits(path, true, 1);
    const int n_cpu = (int) std::max(1u, std::thread::hardware_concurrency());
    double seconds[2];
    for (int k = 0; k < 2; k++) {
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(logit_bits(path, true, (k + 1) * (k + 1) * n_cpu), one);
        seconds[k] = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    EXPECT_LT(seconds[1], 5.0 * seconds[0] + 10.0) << 4 * n_cpu << " threads against " << seconds[0] << " s at "
                                                    << n_cpu;
}
