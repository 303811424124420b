// The llama graph as built for a batch: tensor names, the inputs the callback
// fills, the cache rotation and the mixture-of-experts block.

#include "llama-context.h"
#include "llama-graph.h"
#include "llama-model.h"
#include "llama.h"

#include "ggml-alloc.h"
#include "model-factory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Fixture for one model, one context and one batch. A test calls open, then build with the result
// of batch, and can then read the input tensors without computing the graph.
struct GraphOf : testing::Test {
    llama_model   * model = nullptr;
    llama_context * ctx   = nullptr;

    // Batch storage: three tokens of sequence 0 at positions 4, 5, 6.
    std::vector<llama_token>    tokens = { 10, 11, 12 };
    // The positions start at 4 so that they differ from cell numbers: in an empty cache the token
    // at position 4 lands in cell 0.
    std::vector<llama_pos>      pos    = { 4, 5, 6 };
    std::vector<int32_t>        n_seq  = { 1, 1, 1 };
    std::vector<llama_seq_id>   seq    = { 0, 0, 0 };
    // These pointers go into seq, so seq must be declared before this member and must not be
    // resized later.
    std::vector<llama_seq_id *> seq_p  = { &seq[0], &seq[1], &seq[2] };

    void open(qv_model_config cfg = qv_model_config()) {
        const std::string path = qv_temp_path("graph");
        ASSERT_TRUE(qv_write_model(path, cfg));
        model = llama_load_model_from_file(path.c_str(), llama_model_default_params());
        ASSERT_NE(model, nullptr);
        llama_context_params cp = llama_context_default_params();
        cp.n_ctx = 64;
        ctx = llama_new_context_with_model(model, cp);
        ASSERT_NE(ctx, nullptr);
    }

    // The explicit arrays replace the single start position and sequence of llama_batch_get_one,
    // because filling the mask reads them per token. The batch only borrows the fixture's vectors
    // and is never freed.
    llama_batch batch() {
        llama_batch b = llama_batch_get_one(tokens.data(), 3, 0, 0);
        b.pos = pos.data();
        b.n_seq_id = n_seq.data();
        b.seq_id = seq_p.data();
        return b;
    }

    // Places the batch as decode would and builds its graph.
    struct ggml_cgraph * build(const llama_batch & b) {
        EXPECT_TRUE(llama_kv_cache_find_slot(ctx->kv_self, b));
        // The graph sees just the first 32 of the 64 cells, which is why the mask is 32 wide.
        ctx->kv_self.n = 32;
        // Has to come before the build, which places tensors through this allocator and fills the
        // inputs as it goes.
        ggml_allocr_reset(ctx->graph_alloc);
        return llama_build_graph(*ctx, b);
    }

    void TearDown() override {
        llama_free(ctx);
        llama_free_model(model);
    }
};

bool has(struct ggml_cgraph * gf, const char * name) {
    return ggml_graph_get_tensor(gf, name) != nullptr;
}

} // namespace

TEST_F(GraphOf, NamesLayersAndEndsWithTheOutput) {
    open();
    struct ggml_cgraph * gf = build(batch());
    ASSERT_NE(gf, nullptr);
    // Nodes run in order, so the output must be last, directly after the norm it is made from.
    EXPECT_STREQ(gf->nodes[gf->n_nodes - 1]->name, "result_output");
    EXPECT_STREQ(gf->nodes[gf->n_nodes - 2]->name, "result_norm");
    // The number after the dash is the layer. Inputs shared by all layers have none.
    for (const char * name : { "inp_tokens", "inp_pos", "KQ_mask", "attn_norm-0", "Qcur-1", "kq_soft_max_ext-1",
                               "kqv_out-0", "ffn_silu-1", "ffn_gate_par-0", "ffn_out-1", "l_out-1", "norm-0" }) {
        EXPECT_TRUE(has(gf, name)) << name;
    }
    // no biases in this model, no pending shift
    for (const char * name : { "kqv_wo-0", "K_shift", "K_shifted-0", "ffn_down-0", "inp_embd-0" }) {
        EXPECT_FALSE(has(gf, name)) << name;
    }
}

TEST_F(GraphOf, CallbackFillsTheInputsFromBatchAndCache) {
    open();
    llama_batch b = batch();
    struct ggml_cgraph * gf = build(b);
    ASSERT_NE(gf, nullptr);

    struct ggml_tensor * inp_tokens = ggml_graph_get_tensor(gf, "inp_tokens");
    struct ggml_tensor * inp_pos    = ggml_graph_get_tensor(gf, "inp_pos");
    struct ggml_tensor * mask       = ggml_graph_get_tensor(gf, "KQ_mask");
    ASSERT_TRUE(inp_tokens && inp_pos && mask);
    // No compute call has been made, so this data can only come from the build.
    EXPECT_EQ(memcmp(inp_tokens->data, tokens.data(), 3 * sizeof(llama_token)), 0);
    EXPECT_EQ(memcmp(inp_pos->data, pos.data(), 3 * sizeof(llama_pos)), 0);
    ASSERT_EQ(mask->ne[0], 32);
    ASSERT_EQ(mask->ne[1], 3);
    std::vector<float> want(32 * 3);
    // The expected mask uses the same fill function on the cache as the build left it. The two
    // entries checked by hand below keep the test from just comparing the function with itself.
    llm_fill_kq_mask(want.data(), ctx->kv_self, b, 32);
    EXPECT_EQ(memcmp(mask->data, want.data(), want.size() * sizeof(float)), 0);
    EXPECT_EQ(want[0 * 32 + 0], 0.0f); // token at 4 sees cell 0 (its own position)
    EXPECT_LT(want[0 * 32 + 1], 0.0f); // not the cell of position 5
}

TEST_F(GraphOf, PendingShiftAddsTheRotationOfEveryLayer) {
    open();
    // Cell 7 lies outside cells 0 to 2, where the batch is placed, so the placement does not
    // overwrite this delta.
    ctx->kv_self.cells[7].delta = -2;
    ctx->kv_self.has_shift      = true;
    struct ggml_cgraph * gf = build(batch());
    ASSERT_NE(gf, nullptr);
    struct ggml_tensor * shift = ggml_graph_get_tensor(gf, "K_shift");
    ASSERT_NE(shift, nullptr);
    ASSERT_EQ(shift->ne[0], 64); // every cell of the cache
    // The input holds each cell's delta and not its position. An unmoved cell has 0, which is a
    // rotation by nothing.
    EXPECT_EQ(((int32_t *) shift->data)[7], -2);
    EXPECT_EQ(((int32_t *) shift->data)[6], 0);
    EXPECT_TRUE(has(gf, "K_shifted-0"));
    EXPECT_TRUE(has(gf, "K_shifted-1"));
}

TEST_F(GraphOf, EmbeddingBatchHasNoTokenInput) {
    open();
    std::vector<float> embd(32 * 3, 0.5f);
    llama_batch b = batch();
    // A batch carries either tokens or embeddings, and the null token pointer selects the second
    // kind.
    b.token = nullptr;
    b.embd  = embd.data();
    struct ggml_cgraph * gf = build(b);
    ASSERT_NE(gf, nullptr);
    EXPECT_FALSE(has(gf, "inp_tokens"));
    struct ggml_tensor * inp = ggml_graph_get_tensor(gf, "inp_embd");
    ASSERT_NE(inp, nullptr);
    // No operation means the tensor is a plain input with the caller's values copied in, not the
    // result of a table lookup.
    EXPECT_EQ(inp->op, GGML_OP_NONE);
    EXPECT_EQ(memcmp(inp->data, embd.data(), embd.size() * sizeof(float)), 0);
}

TEST_F(GraphOf, MixtureOfExpertsSumsOnlyWithMoreThanOneExpertPerToken) {
    for (uint32_t used : { 1u, 2u }) {
        SCOPED_TRACE(used);
        qv_model_config cfg;
        cfg.n_expert      = 4;
        cfg.n_expert_used = used;
        open(cfg);
        struct ggml_cgraph * gf = build(batch());
        ASSERT_NE(gf, nullptr);
        for (const char * name : { "ffn_moe_logits-0", "ffn_moe_probs-0", "ffn_moe_argsort-0", "ffn_moe_weights-0",
                                   "ffn_moe_weights_norm-1", "ffn_moe_up-0", "ffn_moe_silu-0", "ffn_moe_down-1",
                                   "ffn_moe_weighted-1" }) {
            EXPECT_TRUE(has(gf, name)) << name;
        }
        // With one expert per token there is nothing to add up, so the sum node does not exist.
        EXPECT_EQ(has(gf, "ffn_moe_out-0"), used > 1);
        EXPECT_FALSE(has(gf, "ffn_out-0"));
        // The fixture is opened twice in one test, so the first model and context are freed by
        // hand.
        TearDown();
        // The framework calls TearDown once more after the test body. Without clearing both
        // pointers it would free the same objects again.
        ctx = nullptr;
        model = nullptr;
    }
}
