// The LLaMA v3 context: buffers sized from the tables, the KV cache, the
// generator's seed, the state size, the accessors, ownership of the model
// and the failure paths of the constructors.

#include "llama_v3-context.h"
#include "llama-impl.h"
#include "v3-fixtures.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// Builds LLaMA v3 contexts over small model files written on the spot and reads their fields
// straight after construction; no batch is evaluated here. The usual path is a file from
// tiny_model_path, parameters adjusted for the case, and llama_v3_init_from_file, whose result a
// context_ptr frees. A context made that way owns its model, while one from
// llama_v3_new_context_with_model does not, so those tests free the model themselves, after its
// contexts. Expected sizes are worked out from the tiny model's dimensions, and the two /proc
// readers check memory use and file mappings from outside the library.
struct context_deleter {
    void operator()(llama_v3_context * c) const { llama_v3_free(c); }
};
using context_ptr = std::unique_ptr<llama_v3_context, context_deleter>;

// The size_t type matters: 2048 * MiB is 2^31, which would overflow an int.
const size_t MiB = 1024 * 1024;

// The model has 2 layers, is 32 wide and knows 288 tokens, and the literal sizes in the tests rest
// on these numbers. A caller that passes n_gqa must set the same value in its context parameters,
// as the cache test does.
std::string tiny_model_path(uint32_t n_gqa = 1) {
    qv_ggml_model_config cfg;
    cfg.n_gqa = n_gqa;
    return v3_write(qv_ggml_llama_model(cfg));
}

// The first two fields of statm are the total and the resident size in pages, so the second times
// the page size gives the bytes really backed by memory.
size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    size_t pages_total = 0, pages_resident = 0;
    statm >> pages_total >> pages_resident;
    return pages_resident * (size_t) sysconf(_SC_PAGESIZE);
}

// Each line of maps ends with the path of the mapped file, if it has one, so finding the path as a
// substring is enough.
bool is_mapped(const std::string & path) {
    std::ifstream maps("/proc/self/maps");
    std::string   line;
    while (std::getline(maps, line)) {
        if (line.find(path) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Takes the generator by reference and moves it on by n draws, so a second call on the same
// generator gives different values.
std::vector<uint32_t> draws(std::mt19937 & rng, int n = 4) {
    std::vector<uint32_t> out;
    for (int i = 0; i < n; i++) {
        out.push_back(rng());
    }
    return out;
}

// Whether the generator was seeded with some second in [t0, t1].
bool seeded_with_time(std::mt19937 rng, time_t t0, time_t t1) {
    // The generator came in by value, so these draws leave the one in the context where it was.
    const std::vector<uint32_t> got = draws(rng);
    // Both ends are included because the clock may tick between the caller's two time readings;
    // the seed then matches either second.
    for (time_t t = t0; t <= t1; t++) {
        std::mt19937 ref((uint32_t) t);
        if (draws(ref) == got) {
            return true;
        }
    }
    return false;
}

} // namespace

TEST(LlamaV3Context, BuffersFollowTheSizeTablesAndTheBatchMultiplier) {
    const std::string path = tiny_model_path(); // 2 layers: the 7B rows
    struct row {
        int    n_ctx, n_batch;
        size_t mul;
    };
    // The multiplier is n_batch in blocks of 512, rounded up: 512 gives 1, 513 and 1024 give 2,
    // 2048 gives 4.
    for (const row & r : std::vector<row>{ { 2048, 512, 1 }, { 2048, 1024, 2 }, { 100, 513, 2 }, { 64, 2048, 4 } }) {
        SCOPED_TRACE(testing::Message() << r.n_ctx << " " << r.n_batch);
        llama_v3_context_params p = v3_params(r.n_ctx);
        p.n_batch = r.n_batch;
        v3_log log;
        context_ptr ctx(llama_v3_init_from_file(path.c_str(), p));
        ASSERT_TRUE(ctx);
        // The graph overhead is added once, after the multiplication, whatever the batch size.
        EXPECT_EQ(ctx->compute_buf.size, 20 * MiB * r.mul + ggml_graph_overhead());
        // The division is an integer one. With n_ctx 100 it gives 6, so the slot is 6 + 164 = 170
        // MiB, doubled to 340 MiB for n_batch 513.
        EXPECT_EQ(ctx->scratch_bufs[0].size, (r.n_ctx / 16 + 164) * MiB * r.mul);
        EXPECT_EQ(ctx->scratch_bufs[1].size, 224 * MiB * r.mul);
        // Just the first two scratch slots get memory; the rest must stay null with a zero mark.
        for (int i = 2; i < LLAMA_V3_MAX_SCRATCH_BUFFERS; i++) {
            EXPECT_EQ(ctx->scratch_bufs[i].addr, nullptr);
            EXPECT_EQ(ctx->scratch_high_water[i], 0u);
        }
        EXPECT_NE(ctx->compute_buf.addr, nullptr);
        EXPECT_NE(ctx->scratch_bufs[0].addr, nullptr);
        EXPECT_NE(ctx->scratch_bufs[1].addr, nullptr);
        EXPECT_EQ(ctx->scratch_last, 0);
    }
}

TEST(LlamaV3Context, LargeBuffersCommitNoMemoryUntilUsed) {
    const std::string path = tiny_model_path();
    llama_v3_context_params p = v3_params(2048);
    p.n_batch = 2048; // four times the 7B rows: over 2 GiB of buffers
    v3_log log;
    // One baseline serves both checks below, so the buffers and the separate cache together must
    // stay under 64 MiB of resident memory.
    const size_t before = resident_bytes();
    context_ptr  ctx(llama_v3_init_from_file(path.c_str(), p));
    ASSERT_TRUE(ctx);
    // With multiplier 4 this is 80 + 1168 + 896 = 2144 MiB plus the graph overhead, just above the
    // 2048 MiB asked for below.
    const size_t reserved = ctx->compute_buf.size + ctx->scratch_bufs[0].size + ctx->scratch_bufs[1].size;
    EXPECT_GT(reserved, 2048 * MiB);
    EXPECT_LT(resident_bytes() - before, 64 * MiB);

    // a 7B cache (4096 wide, 32 layers) of 2048 positions in F16
    llama_v3_hparams hp;
    hp.n_embd    = 4096;
    hp.n_head    = 32;
    hp.n_head_kv = 32;
    hp.n_layer   = 32;
    llama_v3_kv_cache cache;
    // The cache is built directly from the dimensions, so no 7B model file is needed.
    ASSERT_TRUE(kv_cache_init(hp, cache, GGML_TYPE_F16, 2048, 0));
    // One tensor holds 4096 x 32 x 2048 = 2^28 elements; two tensors of 2-byte values make 2^30
    // bytes, and 2 MiB come on top.
    EXPECT_EQ(cache.buf.size, 1073741824u + 2097152u);
    EXPECT_EQ(ggml_nbytes(cache.k) + ggml_nbytes(cache.v), 1073741824u);
    EXPECT_LT(resident_bytes() - before, 64 * MiB);
}

TEST(LlamaV3Context, KvCacheHoldsEveryLayerAndPositionInTheCacheType) {
    struct row {
        bool     kv_f16;
        uint32_t n_gqa;
    };
    for (const row & r : std::vector<row>{ { true, 1 }, { false, 1 }, { true, 2 }, { false, 4 } }) {
        SCOPED_TRACE(testing::Message() << "f16 " << r.kv_f16 << " gqa " << r.n_gqa);
        const std::string path = tiny_model_path(r.n_gqa);
        llama_v3_context_params p = v3_params(100);
        p.kv_f16 = r.kv_f16;
        p.n_gqa  = (int32_t) r.n_gqa;
        v3_log log;
        context_ptr ctx(llama_v3_init_from_file(path.c_str(), p));
        ASSERT_TRUE(ctx) << log.text();

        // Grouping the queries shrinks the keys and values by n_gqa. With a factor of 4 a row is 8
        // wide, so a tensor holds 8 x 2 layers x 100 positions = 1600 elements instead of 6400.
        const int64_t        n_elements = (32 / r.n_gqa) * 2 * 100;
        const enum ggml_type type       = r.kv_f16 ? GGML_TYPE_F16 : GGML_TYPE_F32;
        const size_t         bytes      = (size_t) n_elements * ggml_type_size(type);
        const llama_v3_kv_cache & kv = ctx->kv_self;
        ASSERT_NE(kv.ctx, nullptr);
        for (const ggml_tensor * t : { kv.k, kv.v }) {
            EXPECT_EQ(t->type, type);
            EXPECT_EQ(ggml_n_dims(t), 1);
            EXPECT_EQ(t->ne[0], n_elements);
            EXPECT_EQ(t->backend, GGML_BACKEND_CPU);
        }
        EXPECT_STREQ(ggml_get_name(kv.k), "cache_k");
        EXPECT_STREQ(ggml_get_name(kv.v), "cache_v");
        // The buffer includes 2 MiB beyond the two tensors, but the size logged below counts the
        // tensors alone.
        EXPECT_EQ(kv.buf.size, 2 * bytes + 2 * MiB);
        EXPECT_EQ(kv.n, 0);
        EXPECT_EQ(llama_v3_get_kv_cache_token_count(ctx.get()), 0);
        EXPECT_TRUE(log.has_entry(format("llama_v3_new_context_with_model: kv self size  = %7.2f MB\n",
                                         2 * bytes / 1024.0 / 1024.0),
                                  LLAMA_V3_LOG_LEVEL_INFO));
    }
}

TEST(LlamaV3Context, SeedsAreRepeatableUnlessTheDefaultAsksForTheTime) {
    const std::string path = tiny_model_path();
    v3_log log;
    llama_v3_context_params p = v3_vocab_params();
    p.seed = 42;
    context_ptr a(llama_v3_init_from_file(path.c_str(), p));
    context_ptr b(llama_v3_init_from_file(path.c_str(), p));
    ASSERT_TRUE(a && b);
    std::mt19937 ref(42);
    const std::vector<uint32_t> expected = draws(ref);
    EXPECT_EQ(draws(a->rng), expected);
    EXPECT_EQ(draws(b->rng), expected);

    // The draws above have moved the generator on; a new seed must restart it as if freshly
    // constructed.
    llama_v3_set_rng_seed(a.get(), 7);
    std::mt19937 ref7(7);
    EXPECT_EQ(draws(a->rng), draws(ref7));

    time_t t0 = time(NULL);
    p.seed    = LLAMA_V3_DEFAULT_SEED;
    context_ptr c(llama_v3_init_from_file(path.c_str(), p));
    // Here -1 asks for the time, as the default seed does at construction. Both calls sit between
    // t0 and t1 so that one range covers them.
    llama_v3_set_rng_seed(b.get(), -1);
    time_t t1 = time(NULL);
    ASSERT_TRUE(c);
    EXPECT_TRUE(seeded_with_time(c->rng, t0, t1));
    EXPECT_TRUE(seeded_with_time(b->rng, t0, t1));
}

TEST(LlamaV3Context, StateSizeCountsTheFixedPartLogitsEmbeddingAndCache) {
    const std::string path = tiny_model_path(); // 288 tokens, 32 wide
    v3_log log;
    {
        context_ptr ctx(llama_v3_init_from_file(path.c_str(), v3_vocab_params()));
        ASSERT_TRUE(ctx);
        // A vocabulary-only context gets no cache, logits or compute buffer, so its state size is
        // the fixed part alone, 65580 bytes.
        EXPECT_EQ(ctx->kv_self.ctx, nullptr);
        EXPECT_EQ(ctx->kv_self.buf.size, 0u);
        EXPECT_EQ(ctx->logits.capacity(), 0u);
        EXPECT_TRUE(ctx->embedding.empty());
        EXPECT_EQ(ctx->compute_buf.addr, nullptr);
        EXPECT_EQ(llama_v3_get_state_size(ctx.get()), 65580u);
    }
    struct row {
        bool   all_rows, keep_embedding;
        size_t logits, embedding;
    };
    for (const row & r : std::vector<row>{ { false, false, 288, 0 }, { true, false, 64 * 288, 0 },
                                           { false, true, 288, 32 }, { true, true, 64 * 288, 32 } }) {
        SCOPED_TRACE(testing::Message() << r.all_rows << r.keep_embedding);
        llama_v3_context_params p = v3_params(64);
        p.logits_all_rows = r.all_rows;
        p.keep_embedding  = r.keep_embedding;
        context_ptr ctx(llama_v3_init_from_file(path.c_str(), p));
        ASSERT_TRUE(ctx);
        // Room for the logits is reserved but not filled: one row of 288, or 64 rows, one for each
        // position, when all rows are kept.
        EXPECT_EQ(ctx->logits.capacity(), r.logits);
        EXPECT_TRUE(ctx->logits.empty());
        EXPECT_EQ(ctx->logits_all_rows, r.all_rows);
        EXPECT_EQ(ctx->embedding, std::vector<float>(r.embedding, 0.0f));
        // Two tensors of 32 x 2 layers x 64 positions at 2 bytes each, 16384 bytes, plus the 2
        // MiB.
        const size_t kv = 2 * (32 * 2 * 64) * 2 + 2 * MiB;
        EXPECT_EQ(ctx->kv_self.buf.size, kv);
        // The logits are still empty, so the state size must count their capacity. With all rows
        // and the embedding kept it is 65580 + 73728 + 128 + 2113536 = 2252972 bytes.
        EXPECT_EQ(llama_v3_get_state_size(ctx.get()), 65580 + 4 * r.logits + 4 * r.embedding + kv);
        EXPECT_EQ(llama_v3_get_logits(ctx.get()), ctx->logits.data());
        if (r.keep_embedding) {
            EXPECT_EQ(llama_v3_get_embeddings(ctx.get()), ctx->embedding.data());
        }
    }
}

TEST(LlamaV3Context, AccessorsAndStartingValues) {
    const std::string path = tiny_model_path();
    v3_log log;
    llama_v3_context_params p = v3_params(96);
    context_ptr ctx(llama_v3_init_from_file(path.c_str(), p));
    ASSERT_TRUE(ctx);
    EXPECT_EQ(llama_v3_n_vocab(ctx.get()), 288);
    EXPECT_EQ(llama_v3_n_ctx(ctx.get()), 96);
    EXPECT_EQ(llama_v3_n_embd(ctx.get()), 32);
    // Since init_from_file hands out no model pointer, the context has to free the model itself.
    EXPECT_TRUE(ctx->owns_model);
    EXPECT_FALSE(ctx->evaluated_once);
    EXPECT_EQ(ctx->t_sample_us + ctx->t_eval_us + ctx->t_p_eval_us, 0);
    EXPECT_EQ(ctx->n_sample + ctx->n_eval + ctx->n_p_eval, 0);
    // The load time and the start time are taken over from the model, so the load time already
    // covers reading the file.
    EXPECT_EQ(ctx->t_load_us, ctx->model.t_load_us);
    EXPECT_EQ(ctx->t_start_us, ctx->model.t_start_us);
    EXPECT_EQ(ctx->bytes_per_token, 0u);
    EXPECT_TRUE(ctx->work_data.empty());

    const auto & map = llama_v3_internal_get_tensor_map(ctx.get());
    // Three tensors belong to the whole model and nine to each of the 2 layers, 21 in all. The
    // order matters as well: the token embeddings come first and the last layer's w3 closes the
    // list.
    ASSERT_EQ(map.size(), 3u + 9u * 2u);
    EXPECT_EQ(map.front().first, "tok_embeddings.weight");
    EXPECT_EQ(map.back().first, "layers.1.feed_forward.w3.weight");
    EXPECT_EQ(map.front().second, ctx->model.tok_embeddings);
}

TEST(LlamaV3Context, SeveralContextsShareAModelNoneOfThemOwns) {
    const std::string path = tiny_model_path();
    v3_log log;
    llama_v3_model * model = llama_v3_load_model_from_file(path.c_str(), v3_params());
    ASSERT_NE(model, nullptr);
    llama_v3_context * a = llama_v3_new_context_with_model(model, v3_params());
    llama_v3_context * b = llama_v3_new_context_with_model(model, v3_params());
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(a->owns_model);
    // The model is shared, the caches are not: each context must have tensors of its own.
    EXPECT_NE(a->kv_self.k, b->kv_self.k);
    llama_v3_free(a);
    llama_v3_free(b);
    // Freeing both contexts must leave the model usable and its file mapped; the mapping ends with
    // llama_v3_free_model.
    EXPECT_STREQ(llama_v3_token_to_str_with_model(model, 2), "</s>");
    EXPECT_TRUE(is_mapped(path));
    llama_v3_free_model(model);
    EXPECT_FALSE(is_mapped(path));

    EXPECT_EQ(llama_v3_new_context_with_model(nullptr, v3_params()), nullptr);
    llama_v3_free(nullptr);
}

TEST(LlamaV3Context, ACacheBeyondAnyAddressSpaceIsRefused) {
    // a vocabulary-only model was never checked against tensors: 2^31 wide
    qv_ggml_hparams hp;
    hp.n_embd = 1u << 31;
    hp.n_head = 4;
    // Keeps n_rot at n_embd / n_head, here 2^29.
    hp.n_rot  = hp.n_embd / 4;
    const std::string path = v3_write(v3_vocab_file({ { "a", 0.0f } }, hp));
    v3_log log;
    llama_v3_context_params p = v3_vocab_params();
    p.n_ctx = 1 << 30; // 2^62 cache elements: 2^64 bytes, which wrap to 0
    llama_v3_model * model = llama_v3_load_model_from_file(path.c_str(), p);
    ASSERT_NE(model, nullptr);
    // The model was loaded for its vocabulary alone; clearing the flag makes the new context ask
    // for a cache. A size wrapped to 0 would leave just the 2 MiB extra to allocate, which would
    // succeed, so the refusal has to come from checking the product.
    p.vocab_load_only = false;
    EXPECT_EQ(llama_v3_new_context_with_model(model, p), nullptr);
    EXPECT_TRUE(log.has_entry("kv_cache_init: failed to allocate memory for kv cache\n", LLAMA_V3_LOG_LEVEL_ERROR));
    EXPECT_TRUE(log.has_entry("llama_v3_new_context_with_model: kv_cache_init() failed for self-attention cache\n",
                              LLAMA_V3_LOG_LEVEL_ERROR));
    // A failed context does not take the caller's model with it, so it is still freed here.
    llama_v3_free_model(model);
}

TEST(LlamaV3Context, InitFromFileFailsCleanlyAndFreesAModelItCannotServe) {
    v3_log log;
    EXPECT_EQ(llama_v3_init_from_file(qv_temp_path("absent.bin").c_str(), v3_params()), nullptr);
    EXPECT_TRUE(log.has_entry("llama_v3_load_model_from_file: failed to load model\n", LLAMA_V3_LOG_LEVEL_ERROR));

    // a cache of 2^31 positions cannot be had: the model loads, the context does not
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer ends the process where operator new would throw";
#endif
    const std::string path = tiny_model_path();
    // Clears the entries of the missing-file case, so that the last entry checked below comes from
    // this call.
    log.entries.clear();
    llama_v3_context * ctx = llama_v3_init_from_file(path.c_str(), v3_params(INT32_MAX));
    // Address space may be reserved without memory behind it, so the allocation can succeed on
    // some machines; there is then no failure to check.
    if (ctx != nullptr) {
        llama_v3_free(ctx);
        GTEST_SKIP() << "this machine hands out 512 GiB of address space";
    }
    EXPECT_TRUE(log.has("llama_v3_model_load_internal: model size = 7B\n"));
    ASSERT_FALSE(log.entries.empty());
    EXPECT_EQ(log.entries.back().level, LLAMA_V3_LOG_LEVEL_ERROR);
    // the cache's size is named: 2 x 32 x 2 layers x (2^31 - 1) positions x 2 bytes + 2 MiB
    const size_t kv_bytes = (size_t) 2 * 32 * 2 * INT32_MAX * 2 + 2 * MiB;
    // rfind with position 0 can match at the very start only, so this tests for a prefix and
    // leaves the rest of the message open.
    EXPECT_EQ(log.entries.back().text.rfind("llama_v3_new_context_with_model: failed to create the context: cannot "
                                            "allocate " + std::to_string(kv_bytes) + " bytes",
                                            0),
              0u)
        << log.entries.back().text;
    EXPECT_FALSE(is_mapped(path)); // the loaded model went with the failure
}
