// Evaluation of a batch: logits and the final-norm vector against a plain
// double-precision forward pass over the same weights, batches against
// token-by-token evaluation, the cache count, input vectors, the refusals of
// batches that do not fit, and the graph as it is exported.

#include "llama_v3-context.h"
#include "llama-reference.h"
#include "v3-fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// Runs small generated models through llama_v3_eval, llama_v3_eval_embd and llama_v3_eval_export
// and checks what they leave in the context. eval_model makes the weights and eval_params the
// matching settings, which must agree on n_gqa; load joins them into a context. Results are
// compared with qv_llama_reference, which steps through the same weights one token at a time, or
// with a second context fed in another way. A context's cache carries over between calls, so
// n_past has to continue from the tokens evaluated before.
struct context_deleter {
    void operator()(llama_v3_context * c) const { llama_v3_free(c); }
};
using context_ptr = std::unique_ptr<llama_v3_context, context_deleter>;

// The reference decodes the block types with the current library.
void to_float(uint32_t type, const uint8_t * data, float * out, size_t n) {
    // The traits function takes its element count as an int, hence the cast.
    ggml_internal_get_type_traits((enum ggml_type) type).to_float(data, out, (int) n);
}

// The runtime's default RMS-norm epsilon.
const double k_eps = 5e-6;

qv_ggml_file eval_model(enum ggml_type wtype, uint32_t n_gqa) {
    qv_ggml_model_config cfg;
    cfg.wtype        = wtype;
    cfg.n_gqa        = n_gqa;
    cfg.weight_scale = 0.3f;
    return qv_ggml_llama_model(cfg);
}

// The context has 64 positions. keep_embedding is set in every case, because the reference test
// reads the final-norm vector through llama_v3_get_embeddings.
llama_v3_context_params eval_params(uint32_t n_gqa, bool kv_f16, bool all_rows) {
    llama_v3_context_params p = v3_params(64);
    p.n_gqa           = (int32_t) n_gqa;
    p.kv_f16          = kv_f16;
    p.logits_all_rows = all_rows;
    p.keep_embedding  = true;
    return p;
}

// A failed load comes back as an empty pointer, so test the result before using it.
context_ptr load(const std::string & path, const llama_v3_context_params & p) {
    v3_log quiet;
    return context_ptr(llama_v3_init_from_file(path.c_str(), p));
}

const std::vector<llama_v3_token> prompt = { 1, 280, 40, 7, 270 }; // of 288 ids

} // namespace

TEST(LlamaV3Eval, LogitsAndEmbeddingFollowTheReferenceForwardPass) {
    struct row {
        const char *   name;
        enum ggml_type wtype;
        uint32_t       n_gqa;
        bool           kv_f16;
        double         tol;
    };
    // The tolerance grows with the rounding involved: 1e-5 for plain floats, 3e-5 once the cache
    // is in half precision, 8e-2 for quantized weights.
    const row rows[] = {
        { "f32 weights, f32 cache", GGML_TYPE_F32, 1, false, 1e-5 },
        { "f32 weights, f32 cache, grouped queries", GGML_TYPE_F32, 2, false, 1e-5 },
        // a rounding to half precision may land on the other side
        { "f32 weights, f16 cache, grouped queries", GGML_TYPE_F32, 2, true, 3e-5 },
        // the activations meet the blocks quantized to 8 bits
        { "q8_0 weights", GGML_TYPE_Q8_0, 1, true, 8e-2 },
        { "q4_0 weights", GGML_TYPE_Q4_0, 2, true, 8e-2 },
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        const qv_ggml_file file = eval_model(r.wtype, r.n_gqa);
        context_ptr        ctx  = load(v3_write(file), eval_params(r.n_gqa, r.kv_f16, true));
        ASSERT_TRUE(ctx);

        qv_llama_reference ref(file, (int) r.n_gqa, k_eps, to_float);
        // Set before the first step, so that the reference rounds its cached keys and values like
        // a context with an F16 cache.
        ref.kv_half = r.kv_f16;
        const int n_vocab = ref.n_vocab;

        // the prompt as one batch, every row kept
        ASSERT_EQ(llama_v3_eval(ctx.get(), prompt.data(), (int) prompt.size(), 0, 2), 0);
        // Five tokens with 288 logits each make 1440 values; row i starts at i * n_vocab, so the
        // last row starts at 1152.
        ASSERT_EQ(ctx->logits.size(), prompt.size() * n_vocab);
        EXPECT_EQ(llama_v3_get_kv_cache_token_count(ctx.get()), (int) prompt.size());
        std::vector<double> norm;
        for (size_t i = 0; i < prompt.size(); i++) {
            // The reference must take the tokens in order, since each step builds on the earlier
            // ones. norm is overwritten every time and ends up holding the last token's vector,
            // the one the context keeps.
            const std::vector<double> want = ref.step(prompt[i], (int) i, &norm);
            EXPECT_LT(qv_relative_error(llama_v3_get_logits(ctx.get()) + i * n_vocab, want), r.tol) << "row " << i;
        }
        EXPECT_LT(qv_relative_error(llama_v3_get_embeddings(ctx.get()), norm), r.tol);

        // then one token on top of what the cache holds
        const llama_v3_token next = 260;
        ASSERT_EQ(llama_v3_eval(ctx.get(), &next, 1, (int) prompt.size(), 1), 0);
        // The logits shrink to the single row of this batch; the five rows from the prompt are
        // gone.
        ASSERT_EQ(ctx->logits.size(), (size_t) n_vocab);
        EXPECT_EQ(llama_v3_get_kv_cache_token_count(ctx.get()), (int) prompt.size() + 1);
        const std::vector<double> want = ref.step(next, (int) prompt.size(), &norm);
        EXPECT_LT(qv_relative_error(llama_v3_get_logits(ctx.get()), want), r.tol);
        EXPECT_LT(qv_relative_error(llama_v3_get_embeddings(ctx.get()), norm), r.tol);
    }
}

TEST(LlamaV3Eval, ABatchEqualsTokenByTokenAndInputVectorsEqualTokens) {
    const qv_ggml_file file = eval_model(GGML_TYPE_F32, 2);
    const std::string  path = v3_write(file);

    // Three contexts over one file, because each way of feeding the prompt needs a cache of its
    // own.
    context_ptr batch = load(path, eval_params(2, true, false));
    context_ptr steps = load(path, eval_params(2, true, false));
    context_ptr embds = load(path, eval_params(2, true, false));
    ASSERT_TRUE(batch && steps && embds);

    ASSERT_EQ(llama_v3_eval(batch.get(), prompt.data(), (int) prompt.size(), 0, 4), 0);
    ASSERT_EQ(batch->logits.size(), (size_t) llama_v3_n_vocab(batch.get())); // the last row only
    for (size_t i = 0; i < prompt.size(); i++) {
        // n_past grows by one per call, so token i lands in position i, where the batch puts it
        // too.
        ASSERT_EQ(llama_v3_eval(steps.get(), &prompt[i], 1, (int) i, 1), 0);
    }
    std::vector<double> want(batch->logits.begin(), batch->logits.end());
    // Different batch shapes may round differently, so this comparison has a tolerance.
    EXPECT_LT(qv_relative_error(llama_v3_get_logits(steps.get()), want), 1e-5);

    // the embedding rows of the tokens in place of the tokens
    qv_llama_reference ref(file, 2, k_eps, to_float);
    std::vector<float> vectors;
    for (llama_v3_token id : prompt) {
        // The weights are F32, so the doubles convert back to float without loss. The rows follow
        // one another, 5 x 32 = 160 floats.
        for (double v : ref.row("tok_embeddings.weight", id)) {
            vectors.push_back((float) v);
        }
    }
    ASSERT_EQ(llama_v3_eval_embd(embds.get(), vectors.data(), (int) prompt.size(), 0, 2), 0);
    // Compared bit for bit: the same vectors enter the same computation, and running on 2 threads
    // instead of 4 must not change the result.
    EXPECT_EQ(embds->logits, batch->logits);
}

TEST(LlamaV3Eval, BatchesThatDoNotFitAreRefusedBeforeAnythingChanges) {
    const std::string path = v3_write(eval_model(GGML_TYPE_F32, 1));
    llama_v3_context_params p = eval_params(1, true, false);
    p.n_ctx = 1100; // room for more than the buffers of n_batch 512 take
    context_ptr ctx = load(path, p);
    ASSERT_TRUE(ctx);
    ASSERT_EQ(ctx->batch_capacity, 512);
    const int n_vocab = llama_v3_n_vocab(ctx.get());

    ASSERT_EQ(llama_v3_eval(ctx.get(), prompt.data(), 3, 0, 1), 0);
    // A copy, since the context's own vector is what a refused batch might have altered.
    const std::vector<float> logits = ctx->logits;
    const int64_t t_load = ctx->t_load_us;

    struct row {
        const char *                name;
        std::vector<llama_v3_token> tokens;
        int                         n_past;
    };
    // Each batch breaks one limit and keeps the others: two tokens at 1099 would end at 1101 of
    // 1100 positions, 513 tokens at 3 fit the context but not the capacity of 512, and 288 is the
    // first id outside the vocabulary.
    const std::vector<row> rows = {
        { "past the context", { 5, 6 }, 1099 },
        { "larger than the buffers", std::vector<llama_v3_token>(513, 5), 3 },
        { "token past the vocabulary", { 5, n_vocab }, 3 },
        { "negative token", { -1 }, 3 },
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        v3_log log;
        EXPECT_EQ(llama_v3_eval(ctx.get(), r.tokens.data(), (int) r.tokens.size(), r.n_past, 1), 1);
        EXPECT_TRUE(log.has_entry("llama_v3_eval: failed to eval\n", LLAMA_V3_LOG_LEVEL_ERROR)) << log.text();
        // The three tokens evaluated before the loop must still be the whole cache, and their
        // logits must be unchanged.
        EXPECT_EQ(llama_v3_get_kv_cache_token_count(ctx.get()), 3);
        EXPECT_EQ(ctx->logits, logits);
    }
    {
        v3_log log;
        // Two rows of input vectors, enough for the batch asked for, so the position is the one
        // thing to refuse.
        std::vector<float> vectors(2 * llama_v3_n_embd(ctx.get()), 0.5f);
        EXPECT_EQ(llama_v3_eval_embd(ctx.get(), vectors.data(), 2, 1099, 1), 1);
        EXPECT_TRUE(log.has_entry("llama_v3_eval_embd: failed to eval\n", LLAMA_V3_LOG_LEVEL_ERROR));
    }
    EXPECT_EQ(ctx->t_load_us, t_load); // only the first successful evaluation moves it

    // exactly at the limits
    EXPECT_EQ(llama_v3_eval(ctx.get(), std::vector<llama_v3_token>(512, 5).data(), 512, 3, 1), 0);
    // The count is n_past plus the batch size, 1099 + 1 = 1100, although positions 515 to 1098
    // were never evaluated in this context.
    EXPECT_EQ(llama_v3_eval(ctx.get(), prompt.data(), 1, 1099, 1), 0);
    EXPECT_EQ(llama_v3_get_kv_cache_token_count(ctx.get()), 1100);

    // a larger batch size gives larger buffers
    p.n_batch = 600;
    context_ptr wide = load(path, p);
    ASSERT_TRUE(wide);
    // The capacity is n_batch rounded up to a multiple of 512, so 600 gives 1024, and a batch of
    // 1024 is then accepted in full.
    EXPECT_EQ(wide->batch_capacity, 1024);
    EXPECT_EQ(llama_v3_eval(wide.get(), std::vector<llama_v3_token>(1024, 5).data(), 1024, 0, 4), 0);
}

TEST(LlamaV3Eval, TheFirstEvaluationCountsIntoTheLoadTime) {
    context_ptr ctx = load(v3_write(eval_model(GGML_TYPE_F32, 1)), eval_params(1, true, false));
    ASSERT_TRUE(ctx);
    // Taken before any evaluation; the first one adds to the load time and sets bytes_per_token,
    // and later ones must leave the load time alone.
    const int64_t t_load = ctx->t_load_us;
    EXPECT_FALSE(ctx->evaluated_once);
    ASSERT_EQ(llama_v3_eval(ctx.get(), prompt.data(), 2, 0, 1), 0);
    EXPECT_TRUE(ctx->evaluated_once);
    EXPECT_GT(ctx->t_load_us, t_load);
    EXPECT_GT(ctx->bytes_per_token, 0u);
    const int64_t t_first = ctx->t_load_us;
    ASSERT_EQ(llama_v3_eval(ctx.get(), prompt.data(), 1, 2, 1), 0);
    EXPECT_EQ(ctx->t_load_us, t_first);
    // both scratch slots were used, and their marks kept when the next was selected
    EXPECT_GT(ctx->scratch_high_water[0], 0u);
    EXPECT_GT(ctx->scratch_high_water[1], 0u);
    // A new context starts with 0 here; -1 after an evaluation means that no scratch slot is left
    // selected.
    EXPECT_EQ(ctx->scratch_last, -1);
}

TEST(LlamaV3Eval, TheGraphHasTheLayersNodesInOrder) {
    const std::string path = v3_write(eval_model(GGML_TYPE_F32, 2));
    {
        context_ptr small = load(path, eval_params(2, true, false));
        v3_log      log;
        // The export needs more than the 64 positions of this context and must return an error.
        EXPECT_EQ(llama_v3_eval_export(small.get(), qv_temp_path("small.ggml").c_str()), 1); // 64 positions
        EXPECT_TRUE(log.has_entry("llama_v3_eval_export: failed to eval\n", LLAMA_V3_LOG_LEVEL_ERROR));
    }

    llama_v3_context_params p = eval_params(2, true, false);
    p.n_ctx         = 512;
    context_ptr ctx = load(path, p);
    ASSERT_TRUE(ctx);
    const std::string graph_file = qv_temp_path("graph.ggml");
    // The output of the export is captured to keep it out of the test log. Both captures end
    // before the assertion, which may leave the test, because gtest allows just one open capture
    // per stream.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int rc = llama_v3_eval_export(ctx.get(), graph_file.c_str());
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(rc, 0);
    // The export runs a real evaluation that fills the cache count to 512, yet it does not count
    // as the context's first.
    EXPECT_EQ(llama_v3_get_kv_cache_token_count(ctx.get()), 512);
    EXPECT_FALSE(ctx->evaluated_once);

    // the graph is the first object of the compute buffer and stays readable
    // there until the next evaluation
    const struct ggml_object * first = (const struct ggml_object *) ctx->compute_buf.addr;
    ASSERT_EQ(first->type, GGML_OBJECT_GRAPH);
    // offs is measured from the start of the buffer, not from the object header.
    const struct ggml_cgraph * gf = (const struct ggml_cgraph *) (ctx->compute_buf.addr + first->offs);
    // This is the capacity of the graph, not the number of nodes in it; no gradients are attached.
    EXPECT_EQ(gf->size, 8192);
    EXPECT_FALSE(gf->grads);
    std::vector<std::string> names;
    for (int i = 0; i < gf->n_nodes; i++) {
        names.push_back(ggml_get_name(gf->nodes[i]));
    }
    // Joined into one string for the trace, so that a mismatch prints the whole node order.
    std::string all;
    for (const std::string & name : names) {
        all += name + "|";
    }
    SCOPED_TRACE(all);
    // each layer: the cache writes first, then attention (the cache views
    // before the query, as the product takes them) and the feed-forward part
    const std::vector<std::string> layer = {
        "rms_norm_0", "attention_norm_0", "tmpk", "tmpk (reshaped)", "Kcur", "k", "k (copy of Kcur)", "tmpv",
        "tmpv (reshaped)", "Vcur", "v", "v (copy of Vcur)", "V", "K", "tmpq", "tmpq (reshaped)", "Qcur", "Q", "KQ",
        "KQ_scaled", "KQ_masked", "KQ_soft_max", "KQV", "KQV_merged", "KQV_merged_contiguous", "result_wo", "inpFF",
        "rms_norm_1", "ffn_norm", "result_w1", "silu", "result_w3", "silu_x_result_w3", "result_w2",
    };
    // The two layers give 35 names each, the input and the 34 listed above, and four closing names
    // follow: 74 nodes in all.
    std::vector<std::string> want;
    for (int il = 0; il < 2; il++) {
        want.push_back("layer_inp_" + std::to_string(il)); // the previous layer's sum, renamed
        want.insert(want.end(), layer.begin(), layer.end());
    }
    // The last layer's sum keeps its own name, since no further layer takes it as input and
    // renames it.
    for (const char * name : { "inpFF_+_result_w2", "rms_norm_2", "result_norm", "result_output" }) {
        want.push_back(name);
    }
    EXPECT_EQ(names, want);
}
