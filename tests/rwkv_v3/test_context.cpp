// Contexts on a loaded model: sharing the instance, clones, the refusal of a
// model too deep for the one-token graph, the accessors, error queries and
// the GPU offload.

#include "rwkv_v3-context.h"
#include "rwkv_v3-graph.h"
#include "rwkv-fixtures.h"
#include "rwkv-writer.h"
#include "temp-files.h"

#include "ggml-cuda.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

std::string write_model(const qv_rwkv_model_config & cfg = {}) {
    const std::string path = qv_temp_path("rwkv.bin");
    qv_write_rwkv_file(path, qv_rwkv_model(cfg));
    return path;
}

} // namespace

// Two contexts hold one instance through shared ownership but keep separate state tensors, so
// freeing the first must leave the clone able to evaluate.
TEST(RwkvContext, ContextsShareOneInstance) {
    const std::string path  = write_model();
    rwkv_context *    first = rwkv_init_from_file(path.c_str(), 2);
    ASSERT_NE(first, nullptr);
    rwkv_context * second = rwkv_clone_context(first, 1);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first->instance.get(), second->instance.get());
    EXPECT_EQ(second->n_threads, 1u);
    EXPECT_NE(first->input_state, second->input_state);

    std::vector<float> state(rwkv_get_state_len(first)), logits_a(rwkv_get_logits_len(first));
    std::vector<float> logits_b(logits_a.size());
    // Both evaluations pass a null input state, so what the first writes to state does not feed
    // the second and the logits have to match exactly.
    ASSERT_TRUE(rwkv_eval(first, 1, 3, nullptr, state.data(), logits_a.data()));

    // A weak pointer watches the instance without keeping it alive. A shared one would hold it
    // past the last rwkv_free() and the final expiry check could not pass.
    const std::weak_ptr<rwkv_instance> instance = first->instance;
    rwkv_free(first);
    ASSERT_FALSE(instance.expired());
    ASSERT_TRUE(rwkv_eval(second, 1, 3, nullptr, state.data(), logits_b.data()));
    EXPECT_EQ(logits_a, logits_b);

    rwkv_free(second);
    EXPECT_TRUE(instance.expired());
    rwkv_free(nullptr);
}

TEST(RwkvContext, PrintingSwitchComesFromTheThreadOrTheClonedContext) {
    const std::string path = write_model();
    global_print_errors    = false;
    rwkv_context * quiet   = rwkv_init_from_file(path.c_str(), 1);
    // Restored before the assertion, because a failing ASSERT leaves the test at once and would
    // keep later tests on this thread quiet.
    global_print_errors    = true;
    ASSERT_NE(quiet, nullptr);
    EXPECT_FALSE(rwkv_get_print_errors(quiet));

    rwkv_context * clone = rwkv_clone_context(quiet, 1);
    ASSERT_NE(clone, nullptr);
    EXPECT_FALSE(rwkv_get_print_errors(clone));
    // The clone started with the source's value but has its own copy: switching it on leaves quiet
    // switched off.
    rwkv_set_print_errors(clone, true);
    EXPECT_TRUE(rwkv_get_print_errors(clone));
    EXPECT_FALSE(rwkv_get_print_errors(quiet));

    // a quiet context's failure prints nothing
    testing::internal::CaptureStderr();
    // The thread's switch is on again here, so the silence can only come from the context's own
    // setting.
    EXPECT_FALSE(rwkv_eval(quiet, 1, 1000, nullptr, nullptr, nullptr));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    rwkv_free(clone);
    rwkv_free(quiet);
}

// Only the block count differs between the two models, so the refusal of the second is down to
// depth.
TEST(RwkvContext, ModelTooDeepForTheOneTokenGraphIsRefused) {
    qv_rwkv_model_config cfg;
    cfg.n_vocab = 4, cfg.n_embed = 4, cfg.ffn_key_size = 8;

    cfg.n_layer = 60; // fits
    const std::string fits = write_model(cfg);
    rwkv_context *    ctx  = rwkv_init_from_file(fits.c_str(), 1);
    ASSERT_NE(ctx, nullptr);
    // The node count up to and including the logits has to stay within the graph's fixed capacity.
    EXPECT_LE(ctx->serial_graph.post_logits_nodes, (uint64_t) RWKV_MAX_NODES);
    EXPECT_TRUE(rwkv_eval(ctx, 2, 1, nullptr, nullptr, nullptr));
    rwkv_free(ctx);

    cfg.n_layer = 120;
    const std::string  deep = write_model(cfg);
    // The lambda reduces the pointer to a bool, and rwkv_run() clears the thread's bits first, so
    // the bits compared below come from this load alone.
    const rwkv_outcome out  = rwkv_run([&] { return rwkv_init_from_file(deep.c_str(), 1) != nullptr; });
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.bits, 0x500u);
    EXPECT_NE(out.err.find("Model of 120 blocks is too deep for the one-token graph"), std::string::npos) << out.err;
}

// The one-token graph is sized from block 0's parameters: a model of no
// blocks is refused whichever way it reaches the constructor.
TEST(RwkvContext, AModelWithoutBlocksIsRefused) {
    qv_rwkv_file f = qv_rwkv_model({});
    // Only the header's count changes; the block records built for the default model stay in the
    // file.
    f.n_layer      = 0;
    const std::string no_blocks = qv_temp_path("rwkv.bin");
    qv_write_rwkv_file(no_blocks, f);

    const auto loaded = std::make_shared<rwkv_instance>();
    ASSERT_TRUE(rwkv_instance_from_file(write_model().c_str(), *loaded));
    // Zeroed after a successful load, so the constructor meets an instance that has its parameters
    // but a header claiming no blocks.
    loaded->model.header.n_layer = 0;

    // Each case is a callable, so that the context is made inside rwkv_run(), after the bits are
    // cleared and while standard error is captured.
    const struct {
        const char *                     what;
        std::function<rwkv_context *()> make;
    } cases[] = {
        { "file of no blocks", [&] { return rwkv_init_from_file(no_blocks.c_str(), 1); } },
        { "instance never loaded", [] { return rwkv_new_context_impl(std::make_shared<rwkv_instance>(), 1); } },
        { "instance whose header has no blocks", [&] { return rwkv_new_context_impl(loaded, 1); } },
    };
    for (const auto & c : cases) {
        const rwkv_outcome out = rwkv_run([&] { return c.make() != nullptr; });
        EXPECT_FALSE(out.ok) << c.what;
        EXPECT_EQ(out.bits, 0x20Bu) << c.what;
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test: the message must come first, and location lines may follow.
        EXPECT_EQ(out.err.rfind("Model has no layers (n_layer is 0)\n", 0), 0u) << c.what << ": " << out.err;
    }
}

// With no context to carry them, load errors and the printing switch belong to the thread, reached
// by passing a null context.
TEST(RwkvContext, LoadFailuresGoToTheThreadsBits) {
    qv_rwkv_file f = qv_rwkv_model({});
    f.magic        = 0x12345678;
    const std::string path = qv_temp_path("rwkv.bin");
    qv_write_rwkv_file(path, f);

    global_last_error = 0;
    EXPECT_EQ(rwkv_get_last_error(nullptr), 0u);

    rwkv_set_print_errors(nullptr, false);
    EXPECT_FALSE(rwkv_get_print_errors(nullptr));
    testing::internal::CaptureStderr();
    EXPECT_EQ(rwkv_init_from_file(path.c_str(), 1), nullptr);
    EXPECT_EQ(rwkv_init_from_file(nullptr, 1), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Switched back on for the tests that follow. The capture has ended, so the next failure's
    // report goes to the real standard error.
    rwkv_set_print_errors(nullptr, true);

    EXPECT_EQ(rwkv_init_from_file(path.c_str(), 1), nullptr);
    // Reading also clears: the first query returns the bits and the second returns 0.
    EXPECT_EQ(rwkv_get_last_error(nullptr), 0x206u);
    EXPECT_EQ(rwkv_get_last_error(nullptr), 0u);
}

TEST(RwkvContext, SizesOfTheModelAndItsBuffers) {
    qv_rwkv_model_config cfg;
    // The four sizes differ from one another, so an accessor returning the wrong dimension shows
    // up.
    cfg.n_vocab = 20, cfg.n_embed = 24, cfg.n_layer = 3, cfg.ffn_key_size = 40;
    const std::string path = write_model(cfg);
    rwkv_context *    ctx  = rwkv_init_from_file(path.c_str(), 1);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(rwkv_get_n_vocab(ctx), 20u);
    EXPECT_EQ(rwkv_get_n_embed(ctx), 24u);
    EXPECT_EQ(rwkv_get_n_layer(ctx), 3u);
    EXPECT_EQ(rwkv_get_state_len(ctx), 24u * 3 * 5);
    EXPECT_EQ(rwkv_get_state_buffer_element_count(ctx), 24u * 3 * 5);
    EXPECT_EQ(rwkv_get_logits_len(ctx), 20u);
    EXPECT_EQ(rwkv_get_logits_buffer_element_count(ctx), 20u);
    // block 2's maximum part
    EXPECT_EQ((char *) ctx->input_layers[2].att_max->data - (char *) ctx->input_state->data, 4 * (5 * 2 + 4) * 24);
    // Block 1's first part starts after the five parts of block 0: 4 bytes * 5 * 24 = 480 bytes
    // into the output state.
    EXPECT_EQ((char *) ctx->output_layers[1].ffn_prev_x->data - (char *) ctx->output_state->data, 4 * 5 * 24);
    rwkv_free(ctx);
}

TEST(RwkvOffload, NothingMovesWhileTheBackendIsOff) {
    if (ggml_cublas_loaded()) GTEST_SKIP() << "the CUDA backend is on";
    const std::string path = write_model();
    rwkv_context *    ctx  = rwkv_init_from_file(path.c_str(), 1);
    ASSERT_NE(ctx, nullptr);
    testing::internal::CaptureStdout();
    // The requested count is announced even though nothing moves; the false result and the
    // unchanged gpu_layers tell the caller so.
    EXPECT_FALSE(rwkv_gpu_offload_layers(ctx, 100));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("\nOffloading 100 (or fewer) layers..."), std::string::npos);
    EXPECT_NE(out.find("CUDA backend is off"), std::string::npos);
    EXPECT_EQ(ctx->gpu_layers, 0u);
    EXPECT_EQ(ctx->instance->model.layers[0].att_key->backend, GGML_BACKEND_CPU);
    std::vector<float> logits(rwkv_get_logits_len(ctx));
    // The refused offload must leave the context usable on the CPU.
    EXPECT_TRUE(rwkv_eval(ctx, 1, 2, nullptr, nullptr, logits.data()));
    rwkv_free(ctx);
}

TEST(RwkvOffload, BlocksMoveFromTheFirstUpwardPerContext) {
    if (!ggml_cublas_loaded()) GTEST_SKIP() << "the CUDA backend is off";
    qv_rwkv_model_config cfg;
    cfg.n_layer = 24, cfg.n_embed = 32;
    const std::string path = write_model(cfg);
    rwkv_context *    ctx  = rwkv_init_from_file(path.c_str(), 1);
    ASSERT_NE(ctx, nullptr);
    testing::internal::CaptureStdout();
    // The result says whether any block moved, so a request for none answers false.
    EXPECT_FALSE(rwkv_gpu_offload_layers(ctx, 0));
    EXPECT_TRUE(rwkv_gpu_offload_layers(ctx, 10));
    EXPECT_EQ(ctx->gpu_layers, 10u);
    // Ten blocks are indices 0 to 9, so block 9 is the last on the GPU and block 10 the first left
    // behind. Within a moved block the layer norm weights stay on the CPU.
    EXPECT_EQ(ctx->instance->model.layers[9].ffn_receptance->backend, GGML_BACKEND_GPU);
    EXPECT_EQ(ctx->instance->model.layers[10].att_key->backend, GGML_BACKEND_CPU);
    EXPECT_EQ(ctx->instance->model.layers[0].ln1_weight->backend, GGML_BACKEND_CPU);
    // The request is cut to what remains: 10 blocks are already there, the other 14 move and the
    // count stops at 24. Asking again finds nothing left and answers false.
    EXPECT_TRUE(rwkv_gpu_offload_layers(ctx, 100));
    EXPECT_EQ(ctx->gpu_layers, 24u);
    EXPECT_FALSE(rwkv_gpu_offload_layers(ctx, 100));
    // The text is dropped, but the call is needed: googletest allows one standard output capture
    // at a time.
    testing::internal::GetCapturedStdout();
    rwkv_free(ctx);
}

namespace {

// What a graph's tensor context really holds, against its dry run: record
// pool bytes beside the graph record, scratch bytes up to the last tensor's
// end, and tensors.
void expect_dry_run_covers(const rwkv_eval_graph & graph, const rwkv_future_ctx & future, const char * what) {
    // The graph record sits in the same pool as the tensor records and is not part of the dry
    // run's figures, so its size is taken off first.
    const size_t pool = ggml_used_mem(graph.ctx.ctx) - ggml_graph_overhead_custom(RWKV_MAX_NODES, false);
    EXPECT_LE(pool, future.record_bytes + rwkv_object_header_size() * future.object_count) << what;

    const uint8_t * scratch = graph.ctx.scratch.get();
    size_t          used = 0, tensors = 0;
    for (ggml_tensor * t = ggml_get_first_tensor(graph.ctx.ctx); t; t = ggml_get_next_tensor(graph.ctx.ctx, t)) {
        // Counted before the filter below, so views and tensors with data elsewhere are included.
        tensors++;
        const uint8_t * data = (const uint8_t *) t->data;
        // Views add no memory of their own, and data outside the scratch buffer is not its
        // concern. The range takes in the reserve on purpose: a tensor running past the estimate
        // is still seen and fails the check below.
        if (t->view_src == nullptr && data >= scratch && data < scratch + future.scratch_bytes + RWKV_SCRATCH_RESERVE) {
            // The furthest end counts, not the sum of sizes: a tensor of 128 bytes at offset 256
            // gives 384.
            used = std::max(used, (size_t) (data - scratch) + ggml_nbytes(t));
        }
    }
    EXPECT_LE(used, future.scratch_bytes) << what;
    EXPECT_LE(tensors, future.tensor_count) << what;
    EXPECT_GT(used, future.scratch_bytes / 2) << what; // and it is not far off
}

} // namespace

TEST(RwkvContext, DryRunsCoverWhatTheGraphsHold) {
    for (uint32_t type : { (uint32_t) QV_RWKV_FP32, (uint32_t) QV_RWKV_Q4_0 }) {
        qv_rwkv_model_config cfg;
        // Q4_0 packs values in blocks of 32, so both widths are multiples of that.
        cfg.n_embed = 64, cfg.ffn_key_size = 128, cfg.matrix_type = type;
        const std::string path = write_model(cfg);
        rwkv_context *    ctx  = rwkv_init_from_file(path.c_str(), 4);
        ASSERT_NE(ctx, nullptr);

        rwkv_future_ctx serial;
        // Given the same 4 threads as the context, so that the dry run describes the graph the
        // context built.
        rwkv_future_serial_graph(serial, *ctx->instance, 4);
        expect_dry_run_covers(ctx->serial_graph, serial, "one token");

        for (size_t n : { (size_t) 1, (size_t) 5 }) {
            // This call has to come first: it leaves the graph for n tokens in
            // ctx->sequence_graph, which is then measured against a dry run of the same length.
            ASSERT_TRUE(rwkv_eval_sequence(ctx, 1, nullptr, n, nullptr, nullptr, nullptr));
            rwkv_future_ctx sequence;
            rwkv_future_sequence_graph(sequence, *ctx->instance, n);
            expect_dry_run_covers(ctx->sequence_graph, sequence, "sequence");
        }
        rwkv_free(ctx);
    }
}
