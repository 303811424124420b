// Context settings, creation and the graph-building tables: derived RoPE and
// YaRN values, the offload table and its decisions, the attention mask.

#include "llama-context.h"
#include "llama-graph.h"
#include "llama-hparams.h"
#include "llama-model.h"
#include "llama.h"

#include "ggml-backend.h"
#include "model-factory.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/sysinfo.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

// Zeroing the whole struct makes each field that is not set below read as 0. The values that are
// set differ from what the cases pass in, so an expected result shows which source it came from.
llama_hparams trained() {
    llama_hparams hp;
    memset(&hp, 0, sizeof(hp));
    hp.n_ctx_train             = 2048;
    hp.rope_freq_base_train    = 10000.0f;
    hp.rope_freq_scale_train   = 0.25f;
    // Zero counts as not given here. The expected original context then falls through to the
    // trained length, 2048, unless a case sets 4096 on the model or 1000 on the caller's side.
    hp.n_yarn_orig_ctx         = 0;
    // With linear scaling as the trained type, a case that leaves the type alone keeps the trained
    // scale 0.25 and ends with an ext factor of 0. Only the two YaRN cases expect anything else
    // there.
    hp.rope_scaling_type_train = LLAMA_ROPE_SCALING_LINEAR;
    return hp;
}

const float kInf = std::numeric_limits<float>::infinity();

} // namespace

TEST(ContextSettings, DerivedFromOptionsAndTrainedValues) {
    struct Case {
        const char * what;
        // Lambdas without captures convert to this plain function pointer. The edit works on fresh
        // defaults and fresh trained values, so a case states just what it changes.
        void (*edit)(llama_context_params &, llama_hparams &);
        // The expected results, in the order the initialisers list them. Cases that leave n_ctx
        // alone expect 512, the default of the context parameters, and not the trained 2048. Only
        // n_ctx = 0 asks for the trained length.
        uint32_t n_ctx;
        float base, scale, ext;
        uint32_t orig_ctx;
    };
    // In the second case the caller's 100, 500 and 0.5 win, yet the original YaRN context stays
    // 2048. It follows the trained length and not the n_ctx that was asked for.
    const Case cases[] = {
        { "defaults take the trained values",
          [](llama_context_params & p, llama_hparams &) { p.n_ctx = 0; },
          2048, 10000.0f, 0.25f, 0.0f, 2048 },
        { "given values win",
          [](llama_context_params & p, llama_hparams &) { p.n_ctx = 100; p.rope_freq_base = 500.0f; p.rope_freq_scale = 0.5f; },
          100, 500.0f, 0.5f, 0.0f, 2048 },
        { "scaling none forces scale 1",
          [](llama_context_params & p, llama_hparams &) { p.rope_scaling_type = LLAMA_ROPE_SCALING_NONE; p.rope_freq_scale = 0.5f; },
          512, 10000.0f, 1.0f, 0.0f, 2048 },
        { "trained scaling none forces scale 1",
          [](llama_context_params &, llama_hparams & h) { h.rope_scaling_type_train = LLAMA_ROPE_SCALING_NONE; },
          512, 10000.0f, 1.0f, 0.0f, 2048 },
        { "yarn derives ext factor 1",
          [](llama_context_params & p, llama_hparams &) { p.rope_scaling_type = LLAMA_ROPE_SCALING_YARN; },
          512, 10000.0f, 0.25f, 1.0f, 2048 },
        { "a non-negative ext factor is kept",
          [](llama_context_params & p, llama_hparams &) { p.rope_scaling_type = LLAMA_ROPE_SCALING_YARN; p.yarn_ext_factor = 0.5f; },
          512, 10000.0f, 0.25f, 0.5f, 2048 },
        { "model's yarn context before the trained length",
          [](llama_context_params &, llama_hparams & h) { h.n_yarn_orig_ctx = 4096; },
          512, 10000.0f, 0.25f, 0.0f, 4096 },
        { "caller's yarn context first",
          [](llama_context_params & p, llama_hparams & h) { h.n_yarn_orig_ctx = 4096; p.yarn_orig_ctx = 1000; },
          512, 10000.0f, 0.25f, 0.0f, 1000 },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        llama_context_params p = llama_context_default_params();
        llama_hparams hp = trained();
        c.edit(p, hp);
        const llama_context_settings s = llama_context_derive_settings(hp, p);
        EXPECT_EQ(s.n_ctx, c.n_ctx);
        // Exact float comparison is right here, because the settings are picked from given values
        // and not computed, and 0.25, 0.5 and 1 have exact float forms.
        EXPECT_EQ(s.rope_freq_base, c.base);
        EXPECT_EQ(s.rope_freq_scale, c.scale);
        EXPECT_EQ(s.yarn_ext_factor, c.ext);
        EXPECT_EQ(s.n_yarn_orig_ctx, c.orig_ctx);
        // The batch size passes through unchanged, also in the case where n_ctx is only 100.
        EXPECT_EQ(s.n_batch, p.n_batch);
        EXPECT_EQ(s.yarn_beta_fast, 32.0f);
    }

    llama_context_params p = llama_context_default_params();
    // Only a real "not set" value may be replaced by the trained base. A NaN from the caller must
    // come through, and it needs isnan because NaN never equals itself.
    p.rope_freq_base = std::numeric_limits<float>::quiet_NaN();
    EXPECT_TRUE(std::isnan(llama_context_derive_settings(trained(), p).rope_freq_base));
}

TEST(OffloadTable, LooksUpWholeBaseNamesOnly) {
    struct Case {
        const char * name;
        llm_offload_func_e kind;
    };
    // The near misses pin the match down: "attn_nor" is one letter short, "attn_norm_3" is too
    // long, and "Q" differs from "q" only in case. "attn_norm-7" is not found either, so a caller
    // has to cut off the layer suffix before looking a name up.
    const Case cases[] = {
        { "attn_norm", LLM_OFFLOAD_LAYER }, { "ffn_sqr(relu)", LLM_OFFLOAD_LAYER }, { "l_out", LLM_OFFLOAD_LAYER },
        { "K_shifted", LLM_OFFLOAD_LAYER }, { "ffn_moe_out", LLM_OFFLOAD_LAYER },
        { "KQ_mask", LLM_OFFLOAD_FRC },     { "inp_pos", LLM_OFFLOAD_FRC },      { "K_shift", LLM_OFFLOAD_FRC },
        { "Qcur", LLM_OFFLOAD_KQV },        { "kq_soft_max_ext", LLM_OFFLOAD_KQV }, { "kqv_out", LLM_OFFLOAD_KQV },
        { "q", LLM_OFFLOAD_KQV },
        { "inp_norm_w", LLM_OFFLOAD_NR },   { "pos_embd", LLM_OFFLOAD_NR },
        { "result_norm", LLM_OFFLOAD_EMB }, { "result_output", LLM_OFFLOAD_OUTPUT },
        // not in the table
        { "attn_nor", LLM_OFFLOAD_NONE },   { "attn_norm_3", LLM_OFFLOAD_NONE }, { "inp_norm_", LLM_OFFLOAD_NONE },
        { "inp_tokens", LLM_OFFLOAD_NONE }, { "inp_embd", LLM_OFFLOAD_NONE },    { "Q", LLM_OFFLOAD_NONE },
        { "attn_norm-7", LLM_OFFLOAD_NONE }, { "", LLM_OFFLOAD_NONE },
    };
    for (const Case & c : cases) {
        EXPECT_EQ(llm_offload_lookup(c.name), c.kind) << c.name;
    }
}

TEST(OffloadTable, DecisionsByKindLayerAndSettings) {
    struct Case {
        llm_offload_func_e kind;
        // A layer index of -1 stands for a tensor that belongs to no layer. Offloading counts from
        // the last layer back, so the first layer on the GPU is n_layer - n_gpu, as in 32 - 10 =
        // 22.
        int il, n_layer, n_gpu;
        bool kqv, embd;
        bool gpu;
    };
    // With all 32 layers offloaded even layer -1 gives true for the LAYER kind, while with 10 it
    // gives false. EMB needs every layer and no request for embeddings, NR needs one more than the
    // layer count (33), and OUTPUT stays off even at 99.
    const Case cases[] = {
        // nothing offloaded: only the forced inputs, and only with offload_kqv
        { LLM_OFFLOAD_FRC,    -1, 32, 0,  true,  false, true  },
        { LLM_OFFLOAD_FRC,    -1, 32, 0,  false, false, false },
        { LLM_OFFLOAD_LAYER,  31, 32, 0,  true,  false, false },
        { LLM_OFFLOAD_KQV,    31, 32, 0,  true,  false, false },
        // 10 of 32 layers: layers 22..31
        { LLM_OFFLOAD_LAYER,  22, 32, 10, true,  false, true  },
        { LLM_OFFLOAD_LAYER,  21, 32, 10, true,  false, false },
        { LLM_OFFLOAD_LAYER,  -1, 32, 10, true,  false, false },
        { LLM_OFFLOAD_KQV,    22, 32, 10, false, false, false },
        // every layer
        { LLM_OFFLOAD_LAYER,  -1, 32, 32, true,  false, true  },
        { LLM_OFFLOAD_KQV,     0, 32, 32, true,  false, true  },
        { LLM_OFFLOAD_EMB,    -1, 32, 32, true,  false, true  },
        { LLM_OFFLOAD_EMB,    -1, 32, 32, true,  true,  false },
        { LLM_OFFLOAD_NR,     -1, 32, 32, true,  false, false },
        { LLM_OFFLOAD_NR,     -1, 32, 33, true,  false, true  },
        { LLM_OFFLOAD_OUTPUT, -1, 32, 99, true,  false, false },
        { LLM_OFFLOAD_NONE,    0, 32, 99, true,  false, false },
    };
    for (const Case & c : cases) {
        EXPECT_EQ(llm_offload_wanted(c.kind, c.il, c.n_layer, c.n_gpu, c.kqv, c.embd), c.gpu)
            << "kind " << c.kind << " layer " << c.il << " gpu layers " << c.n_gpu;
    }
}

TEST(AttentionMask, OwnSequenceAtOrBeforeTheTokensPosition) {
    // cells: 0 {0}@0, 1 {0,1}@1, 2 {1}@0, 3 free, 4 {0}@5
    llama_kv_cache kv;
    llama_kv_cache_init_cells(kv, 5);
    // Cell 3 is skipped on purpose: it keeps its initial state, and its column must be masked for
    // all three tokens.
    kv.cells[0].pos = 0; kv.cells[0].seq_set = {0};
    kv.cells[1].pos = 1; kv.cells[1].seq_set = {0, 1};
    kv.cells[2].pos = 0; kv.cells[2].seq_set = {1};
    kv.cells[4].pos = 5; kv.cells[4].seq_set = {0};

    // tokens: seq 0 @1, seq 1 @2 (second id 0 plays no part), seq 0 @5
    llama_pos pos[] = { 1, 2, 5 };
    // The second id of s1 is there as a trap. If it counted, the token at position 2 would also
    // see cell 0, and its row would begin with 0 instead of minus infinity.
    llama_seq_id s0[] = { 0 }, s1[] = { 1, 0 }, s2[] = { 0 };
    llama_seq_id * ids[] = { s0, s1, s2 };
    int32_t n_ids[] = { 1, 2, 1 };
    // The other pointers stay null, as the mask depends only on positions and sequence ids. The
    // arrays live on the stack, so this batch must not go to llama_batch_free.
    llama_batch batch = {};
    batch.n_tokens = 3;
    batch.pos = pos;
    batch.n_seq_id = n_ids;
    batch.seq_id = ids;

    // The fill value 1 is neither 0 nor minus infinity, so an entry the function forgets to write
    // makes the comparison fail. Token j and cell i meet at index j * 5 + i.
    std::vector<float> mask(5 * 3, 1.0f);
    llm_fill_kq_mask(mask.data(), kv, batch, 5);
    const float I = -kInf;
    const std::vector<float> want = {
        0, 0, I, I, I, // seq 0 @1: not cell 4 (later), not cell 2 (other sequence)
        I, 0, 0, I, I, // seq 1 @2: the shared cell and its own
        0, 0, I, I, 0, // seq 0 @5: its own cells up to and including position 5
    };
    // Whole vectors can be compared exactly, since minus infinity equals itself.
    EXPECT_EQ(mask, want);
}

// ---------------------------------------------------------------------------
// Creation on a factory model

namespace {

// Fixture that owns one factory model. A test calls load first and has to free its own contexts
// before it ends, because TearDown then frees the model they use.
struct TinyModel : testing::Test {
    llama_model * model = nullptr;

    // Writes a model file for the given config and loads it back, so the tests go through the real
    // loader. It returns void because the ASSERT macros need that.
    void load(qv_model_config cfg = qv_model_config(), bool vocab_only = false) {
        const std::string path = qv_temp_path("ctx");
        ASSERT_TRUE(qv_write_model(path, cfg));
        llama_model_params mp = llama_model_default_params();
        mp.vocab_only = vocab_only;
        model = llama_load_model_from_file(path.c_str(), mp);
        ASSERT_NE(model, nullptr);
    }
    void TearDown() override { llama_free_model(model); }
};

} // namespace

TEST_F(TinyModel, CreationSizesBuffersAndCacheFromTheSettings) {
    qv_model_config cfg;
    // 48 differs from the default context of 512, so a result of 48 can only have come from the
    // model.
    cfg.n_ctx_train = 48;
    load(cfg);

    llama_context_params cp = llama_context_default_params();
    cp.n_ctx      = 0;    // the trained length
    cp.n_batch    = 1000; // more than the cache: the measured batch is n_ctx tokens
    cp.logits_all = true;
    cp.seed       = 7;
    // Creation logs to stderr while it runs, so the capture has to start before the call.
    testing::internal::CaptureStderr();
    llama_context * ctx = llama_new_context_with_model(model, cp);
    // The capture ends before the first assertion, so a failure there cannot leave stderr
    // redirected for the next test.
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(llama_n_ctx(ctx), 48u);
    EXPECT_EQ(llama_n_batch(ctx), 1000u);
    EXPECT_EQ(ctx->kv_self.size, 48u);
    EXPECT_EQ(ctx->kv_self.k_layers.size(), (size_t) cfg.n_layer);
    EXPECT_EQ(ctx->kv_self.k_layers[0]->type, GGML_TYPE_F16);
    // One V tensor per layer: 48 cells times 32 values. K and V are checked on different layers, 0
    // and 1.
    EXPECT_EQ(ggml_nelements(ctx->kv_self.v_layers[1]), 48 * 32);
    EXPECT_STREQ(ggml_get_name(ctx->kv_self.v_layers[1]), "cache_v_l1");
    // Nothing has been decoded yet, so the check is on reserved room and not on size. With
    // logits_all each token can need a row, which makes 48 rows of n_vocab floats.
    EXPECT_GE(ctx->logits.capacity(), (size_t) 48 * llama_n_vocab(model));
    EXPECT_TRUE(ctx->embedding.empty());
    ASSERT_NE(ctx->compute_buf, nullptr);
    EXPECT_GT(ggml_backend_buffer_get_size(ctx->compute_buf), 0u);
    EXPECT_NE(log.find("n_ctx      = 48"), std::string::npos) << log;
    EXPECT_NE(log.find("compute buffer total size"), std::string::npos);
    EXPECT_NE(log.find("non-view tensors processed"), std::string::npos);

    // The same seed gives the same random sequence.
    llama_context * again = llama_new_context_with_model(model, cp);
    ASSERT_NE(again, nullptr);
    // Neither generator has been used since creation, so both are still at the start of the
    // sequence for seed 7.
    EXPECT_EQ(ctx->rng(), again->rng());
    llama_free(again);
    llama_free(ctx);
}

TEST_F(TinyModel, RefusesCacheTypesThatSplitAHead) {
    load(); // head width 8: a 32-value block cannot hold one head
    llama_context_params cp = llama_context_default_params();
    cp.type_k = GGML_TYPE_Q4_0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(llama_new_context_with_model(model, cp), nullptr);
    // The text tells this refusal apart from other reasons for a null result, such as a failed
    // allocation.
    EXPECT_NE(testing::internal::GetCapturedStderr().find("KV cache types"), std::string::npos);
    EXPECT_EQ(llama_new_context_with_model(nullptr, cp), nullptr);
}

TEST_F(TinyModel, VocabularyOnlyModelGivesAParameterOnlyContext) {
    load(qv_model_config(), true);
    llama_context * ctx = llama_new_context_with_model(model, llama_context_default_params());
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->backend, nullptr);
    EXPECT_EQ(ctx->kv_self.ctx, nullptr);
    EXPECT_EQ(ctx->compute_buf, nullptr);
    // The settings are derived all the same: the default 512 is reported although there is no
    // cache behind it.
    EXPECT_EQ(llama_n_ctx(ctx), 512u);
    llama_free(ctx);
}

namespace {

// RAM plus swap in bytes. If sysinfo fails, the result is the largest 64-bit value, so every case
// counts as one the machine could hold and is skipped.
uint64_t machine_memory() {
    struct sysinfo si;
    if (sysinfo(&si) != 0) return UINT64_MAX;
    // The totals are counted in units of mem_unit bytes, and a unit of 0 is taken as 1. The casts
    // come before the sum so that it is done in 64 bits.
    return ((uint64_t) si.totalram + (uint64_t) si.totalswap) * (si.mem_unit ? si.mem_unit : 1);
}

// On Linux ru_maxrss is in KiB and is a high-water mark that never falls. A difference of two
// readings therefore shows only growth beyond the earlier peak.
long peak_rss_kib() {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

} // namespace

TEST_F(TinyModel, CacheLargerThanTheMachineIsRefusedWithoutTouchingMemory) {
    load();
    llama_model_params mp = llama_model_default_params();
    llama_model * stories =
        llama_load_model_from_file((std::string(QV_SHARED_DIR) + "/models/stories260K.gguf").c_str(), mp);
    ASSERT_NE(stories, nullptr);

    // Bytes of cache (K and V, F16) plus the cell records each case asks for.
    struct Case {
        const char *  what;
        llama_model * model;
        uint32_t      n_ctx;
        // Per cell this is layers * 2 (K and V) * 2 bytes * 32 values, plus 56 for the record. The
        // factory model needs 256 + 56 = 312 bytes a cell. The stories model needs 640 + 56 = 696,
        // so 100 million cells take 69.6 GB. The ull suffix keeps the products in 64 bits.
        uint64_t      needs;
    } cases[] = {
        { "factory model, largest context", model, 4294967295u, 4294967295ull * (2 * 2 * 2 * 32 + 56) },
        { "stories, largest context", stories, 4294967295u, 4294967295ull * (5 * 2 * 2 * 32 + 56) },
        { "stories, 100 million cells", stories, 100000000u, 100000000ull * (5 * 2 * 2 * 32 + 56) },
    };
    // Read after both models are loaded, so their memory is not charged to the refused caches.
    const long rss_before = peak_rss_kib();
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs <= machine_memory()) {
            continue; // this machine could hold it
        }
        llama_context_params cp = llama_context_default_params();
        cp.n_ctx = c.n_ctx;
        testing::internal::CaptureStderr();
        EXPECT_EQ(llama_new_context_with_model(c.model, cp), nullptr);
        const std::string log = testing::internal::GetCapturedStderr();
        // One search string covers both messages, so they must follow each other directly: first
        // the cache's own report, then that of the context creation.
        EXPECT_NE(log.find("llama_kv_cache_init: failed to allocate memory for kv cache\n"
                           "llama_new_context_with_model: llama_kv_cache_init() failed for self-attention cache\n"),
                  std::string::npos) << log;
    }
    // The limit is 256 MiB, tiny beside the smallest request of 69.6 GB. A cache that was written
    // to before being refused would go far past it.
    EXPECT_LT(peak_rss_kib() - rss_before, 256 * 1024) << "the refused caches took memory";

    // A context of ordinary size still comes up after the refusals.
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx = 64;
    llama_context * ctx = llama_new_context_with_model(stories, cp);
    EXPECT_NE(ctx, nullptr);
    // The stories model does not belong to the fixture, so it is freed here, after the context
    // that uses it.
    llama_free(ctx);
    llama_free_model(stories);
}
