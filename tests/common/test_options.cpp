// The parameter record turned into runtime options, and model set-up from it.

#include "common.h"
#include "shared-files.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

namespace {

const std::string k_model = qv_stories_path();

TEST(Options, ContextOptionsFollowTheRecord) {
    gpt_params params;
    params.n_threads = 6;
    // A batch thread count of -1 means "same as n_threads", so 6 is expected for both; the later
    // value of 2 is passed on unchanged.
    params.n_threads_batch = -1;
    params.ctx_size = 256;
    params.batch_size = 32;
    // The record says "no offload" and the runtime option says "offload", so the value must be
    // inverted.
    params.no_kv_offload = true;
    // Only the key type is changed, which shows that the two cache types are read separately: the
    // value type stays at F16.
    params.cache_type_k = "q8_0";
    llama_context_params c = llama_context_params_from_gpt_params(params);
    EXPECT_EQ(c.n_threads, 6u);
    EXPECT_EQ(c.n_threads_batch, 6u);
    EXPECT_EQ(c.n_ctx, 256u);
    EXPECT_EQ(c.n_batch, 32u);
    EXPECT_FALSE(c.offload_kqv);
    EXPECT_EQ(c.type_k, GGML_TYPE_Q8_0);
    EXPECT_EQ(c.type_v, GGML_TYPE_F16);

    params.n_threads_batch = 2;
    EXPECT_EQ(llama_context_params_from_gpt_params(params).n_threads_batch, 2u);

    // Cache type names are case-sensitive, and an unknown one throws with the name in the message.
    // The failure line is reached only if nothing was thrown.
    params.cache_type_k = "Q8_0";
    try {
        llama_context_params_from_gpt_params(params);
        ADD_FAILURE() << "an upper-case cache type was accepted";
    } catch (const std::runtime_error & e) {
        EXPECT_STREQ(e.what(), "Invalid cache type: Q8_0");
    }
}

TEST(Options, ModelOptionsKeepTheRuntimeDefaultLayerCount) {
    gpt_params params;
    params.n_gpu_layers = -1;
    params.mlock = true;
    params.use_mmap = false;
    llama_model_params m = llama_model_params_from_gpt_params(params);
    // -1 is not passed on as a layer count; it leaves the runtime's own default in place.
    EXPECT_EQ(m.n_gpu_layers, llama_model_default_params().n_gpu_layers);
    // The options hold a pointer to the record's array, not a copy, so the record must outlive
    // them. The same goes for kv_overrides, which is null while the list is empty.
    EXPECT_EQ(m.tensor_split, params.tensor_split);
    EXPECT_TRUE(m.use_mlock);
    EXPECT_FALSE(m.use_mmap);
    EXPECT_EQ(m.kv_overrides, nullptr);

    params.n_gpu_layers = 7;
    llama_model_kv_override o;
    std::memset(&o, 0, sizeof(o));
    std::strcpy(o.key, "general.name");
    params.kv_overrides.push_back(o);
    // A non-empty override list must end with an entry whose key is empty. The death check runs in
    // a child process, so this process can go on to add the terminator and try again.
    EXPECT_DEATH(llama_model_params_from_gpt_params(params), "KV overrides not terminated with empty key");
    params.kv_overrides.push_back(llama_model_kv_override{});
    m = llama_model_params_from_gpt_params(params);
    EXPECT_EQ(m.n_gpu_layers, 7);
    EXPECT_EQ(m.kv_overrides, params.kv_overrides.data());
}

TEST(Options, InitFromTheRecordLoadsWarmsUpAndClears) {
    gpt_params params;
    params.model = k_model;
    params.n_threads = 1;
    params.ctx_size = 64;
    params.ignore_eos = true;
    auto [model, ctx] = llama_init_from_gpt_params(params);
    ASSERT_NE(model, nullptr);
    ASSERT_NE(ctx, nullptr);
    // Initialisation writes the end-of-sequence ban into the caller's record. count is checked
    // first because operator[] would insert a missing entry.
    EXPECT_EQ(params.sampling.logit_bias.count(llama_token_eos(model)), 1u);
    EXPECT_LT(params.sampling.logit_bias[llama_token_eos(model)], 0.0f);
    // the warm-up left nothing in the cache
    llama_kv_cache_view view = llama_kv_cache_view_init(ctx, 1);
    llama_kv_cache_view_update(ctx, &view);
    EXPECT_EQ(view.cells_in_use, 0);
    llama_kv_cache_view_free(&view);
    llama_free(ctx);
    llama_free_model(model);

    // A model that can't be loaded gives two null pointers and a message on stderr, not an
    // exception.
    params.model = "/nonexistent/model.gguf";
    testing::internal::CaptureStderr();
    auto [none, none_ctx] = llama_init_from_gpt_params(params);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(none_ctx, nullptr);
    EXPECT_NE(err.find("llama_init_from_gpt_params: error: failed to load model '/nonexistent/model.gguf'\n"),
              std::string::npos);
}

TEST(Options, BatchRowsAreAppendedInOrder) {
    // Room for four rows with up to two sequence ids each. Each add writes at index n_tokens and
    // then raises it.
    llama_batch batch = llama_batch_init(4, 0, 2);
    llama_batch_add(batch, 11, 0, { 0 }, false);
    llama_batch_add(batch, 12, 1, { 0, 1 }, true);
    ASSERT_EQ(batch.n_tokens, 2);
    EXPECT_EQ(batch.token[1], 12);
    EXPECT_EQ(batch.pos[1], 1);
    EXPECT_EQ(batch.n_seq_id[1], 2);
    EXPECT_EQ(batch.seq_id[1][1], 1);
    EXPECT_EQ(batch.logits[0], 0);
    EXPECT_EQ(batch.logits[1], 1);
    // Clearing resets the row count so the batch can be filled again; the arrays must still be
    // freed separately.
    llama_batch_clear(batch);
    EXPECT_EQ(batch.n_tokens, 0);
    llama_batch_free(batch);
}

} // namespace
