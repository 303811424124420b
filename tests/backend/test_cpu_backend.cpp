// The CPU backend: its identity and settings, the work buffer that grows with
// the largest plan and is reused, graph computation through a plan and
// directly, and which matrix products it accepts.

#include "backend/ggml-backend-impl.h"
#include "ggml-impl.h"
#include "death-tests.h"

#include <gtest/gtest.h>

#include <random>
#include <string.h>
#include <vector>

namespace {

class CpuBackend : public ::testing::Test {
protected:
    void SetUp() override {
        qv_no_debugger();
        // 16 MiB with tensor data included, as no_alloc is false. Tensors made in ctx can be
        // filled and computed at once, with no backend buffer involved.
        struct ggml_init_params params = { 16u << 20, NULL, false };
        ctx = ggml_init(params);
        ASSERT_NE(ctx, nullptr);
        backend = ggml_backend_cpu_init();
        ASSERT_NE(backend, nullptr);
    }
    void TearDown() override {
        ggml_backend_free(backend);
        ggml_free(ctx);
    }

    // The cast is valid only for a backend made by ggml_backend_cpu_init. It opens the private
    // state, so the tests can watch the work buffer directly.
    struct ggml_backend_cpu_context * state() { return (struct ggml_backend_cpu_context *) backend->context; }

    struct ggml_cgraph * graph_of(struct ggml_tensor * t) {
        struct ggml_cgraph * gf = ggml_new_graph(ctx);
        ggml_build_forward_expand(gf, t);
        return gf;
    }

    // Writes t->data as packed floats, so t must be F32, contiguous and already have memory. The
    // fixed seed gives the same values in every run with the same library.
    void fill(struct ggml_tensor * t, uint32_t seed) {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
        float * d = (float *) t->data;
        for (int64_t i = 0; i < ggml_nelements(t); i++) {
            d[i] = dist(rng);
        }
    }

    struct ggml_context * ctx = nullptr;
    ggml_backend_t backend = nullptr;
};

// A backend of another kind, for the kind checks.
const char * other_name(ggml_backend_t) { return "OTHER"; }

TEST_F(CpuBackend, IsNamedCpuWithFourThreadsAndNoWorkBuffer) {
    EXPECT_STREQ(ggml_backend_name(backend), "CPU");
    EXPECT_TRUE(ggml_backend_is_cpu(backend));
    EXPECT_EQ(state()->n_threads, GGML_DEFAULT_N_THREADS);
    // No work memory exists until a plan asks for some; WorkBufferGrowsToTheLargestPlanAndStays
    // follows it from here.
    EXPECT_EQ(state()->work_data, nullptr);
    EXPECT_EQ(state()->work_size, 0u);
    EXPECT_EQ(ggml_backend_get_default_buffer_type(backend), ggml_backend_cpu_buffer_type());
    EXPECT_EQ(ggml_backend_get_alignment(backend), 64u);
    EXPECT_TRUE(ggml_backend_buft_supports_backend(ggml_backend_cpu_buffer_type(), backend));

    ggml_backend_buffer_t buf = ggml_backend_alloc_buffer(backend, 100);
    // 100 bytes asked for plus the 64 alignment bytes of the CPU buffer type.
    EXPECT_EQ(ggml_backend_buffer_get_size(buf), 164u);
    ggml_backend_buffer_free(buf);

    ggml_backend_cpu_set_n_threads(backend, 3);
    EXPECT_EQ(state()->n_threads, 3);
}

// Without a queue the asynchronous transfers are done at once, with the
// same bounds as the plain ones.
TEST_F(CpuBackend, AsyncTransfersCompleteAtOnce) {
    ggml_backend_buffer_t buf = ggml_backend_alloc_buffer(backend, 64);
    // Tensors made in ctx come with data already. This one must start without any, so that it can
    // be placed in buf.
    struct ggml_init_params params = { 4 * ggml_tensor_overhead(), NULL, true };
    struct ggml_context * meta = ggml_init(params);
    struct ggml_tensor * t = ggml_new_tensor_1d(meta, GGML_TYPE_F32, 4);
    ggml_backend_tensor_alloc(buf, t, ggml_backend_buffer_get_base(buf));

    const float in[4] = { 1, 2, 3, 4 };
    float out[4] = {};
    ggml_backend_tensor_set_async(backend, t, in, 0, sizeof(in));
    // Twelve bytes from byte 4 are elements 1 to 3, so out begins with 2 and out[2] is 4.
    ggml_backend_tensor_get_async(backend, t, out, 4, 12);
    ggml_backend_synchronize(backend);
    EXPECT_EQ(out[0], 2.0f);
    EXPECT_EQ(out[2], 4.0f);
    // The tensor has 16 bytes. The write would end at 20, and the read below at 17.
    EXPECT_DEATH(ggml_backend_tensor_set_async(backend, t, in, 4, 16), "tensor write out of bounds");
    EXPECT_DEATH(ggml_backend_tensor_get_async(backend, t, out, 1, 16), "tensor read out of bounds");

    ggml_free(meta);
    ggml_backend_buffer_free(buf);
}

TEST_F(CpuBackend, SettingsOfAnotherKindAreRefused) {
    // Every slot but get_name is NULL, so the kind checks have to reach their answer without
    // calling any other function of the backend.
    struct ggml_backend other = {};
    other.iface.get_name = other_name;
    EXPECT_FALSE(ggml_backend_is_cpu(&other));
    EXPECT_FALSE(ggml_backend_buft_supports_backend(ggml_backend_cpu_buffer_type(), &other));
    EXPECT_DEATH(ggml_backend_cpu_set_n_threads(&other, 2), "GGML_ASSERT: ggml-backend:[0-9]+: ggml_backend_is_cpu\\(backend_cpu\\)");
}

// An F16 x F32 product converts its second operand into the work buffer:
// 2 bytes per element with one thread, so 512 Ki elements need 1 MiB.
TEST_F(CpuBackend, WorkBufferGrowsToTheLargestPlanAndStays) {
    // The work size of the product depends on the thread count, so the exact sizes below hold for
    // one thread only.
    ggml_backend_cpu_set_n_threads(backend, 1);

    struct ggml_tensor * x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 4);
    fill(x, 1);
    // Negation needs no work memory, and a plan of size 0 must not cause an allocation.
    EXPECT_TRUE(ggml_backend_graph_compute(backend, graph_of(ggml_neg(ctx, x))));
    EXPECT_EQ(state()->work_data, nullptr);
    EXPECT_EQ(state()->work_size, 0u);

    struct ggml_tensor * w = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 64, 1);
    memset(w->data, 0, ggml_nbytes(w));
    // 64 x 8192 is 524288 elements, and at 2 bytes each the converted operand takes 1048576 bytes,
    // which is 1 << 20. The contents do not matter here and are zeroed only to be defined.
    struct ggml_tensor * big = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 8192);
    memset(big->data, 0, ggml_nbytes(big));
    EXPECT_TRUE(ggml_backend_graph_compute(backend, graph_of(ggml_mul_mat(ctx, w, big))));
    EXPECT_NE(state()->work_data, nullptr);
    EXPECT_EQ(state()->work_size, (size_t) 1 << 20);
    void * grown = state()->work_data;

    // Converting this operand takes 64 * 16 * 2 = 2048 bytes, far below what is held. Both size
    // and address must stay, which rules out a shrink as well as a new allocation.
    struct ggml_tensor * small = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 16);
    memset(small->data, 0, ggml_nbytes(small));
    EXPECT_TRUE(ggml_backend_graph_compute(backend, graph_of(ggml_mul_mat(ctx, w, small))));
    EXPECT_EQ(state()->work_size, (size_t) 1 << 20);
    EXPECT_EQ(state()->work_data, grown);
}

// The backend's results are the executor's, bit for bit, whether computed
// directly or through a reusable plan, at any thread count.
TEST_F(CpuBackend, ComputesAsTheExecutorDoes) {
    struct ggml_tensor * w = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 64, 24);
    struct ggml_tensor * x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 5);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (int64_t i = 0; i < ggml_nelements(w); i++) {
        ((ggml_fp16_t *) w->data)[i] = ggml_fp32_to_fp16(dist(rng));
    }
    fill(x, 3);

    struct ggml_tensor * y = ggml_tanh(ctx, ggml_mul_mat(ctx, w, x));
    struct ggml_cgraph * gf = graph_of(y);

    // The reference run bypasses the backend: the plan is made by hand for one thread, and the
    // caller supplies the work memory, which must live until the computation ends.
    struct ggml_cplan plan = ggml_graph_plan(gf, 1);
    std::vector<uint8_t> work(plan.work_size);
    plan.work_data = work.data();
    ASSERT_EQ(ggml_graph_compute(gf, &plan), GGML_EXIT_SUCCESS);
    // Copied out, because each later run writes its result into the same y->data.
    const std::vector<float> expected((float *) y->data, (float *) y->data + ggml_nelements(y));

    for (int n_threads : { 1, 3, 4 }) {
        SCOPED_TRACE(n_threads);
        ggml_backend_cpu_set_n_threads(backend, n_threads);

        // Wiped before each run, so that a computation that does nothing cannot pass on the
        // previous result.
        memset(y->data, 0, ggml_nbytes(y));
        ASSERT_TRUE(ggml_backend_graph_compute(backend, gf));
        EXPECT_EQ(memcmp(y->data, expected.data(), ggml_nbytes(y)), 0);

        // Created after the thread count is set and freed within the same round, so every count
        // gets a plan of its own. The second run shows that computing does not use the plan up.
        ggml_backend_graph_plan_t p = ggml_backend_graph_plan_create(backend, gf);
        ASSERT_NE(p, nullptr);
        for (int run = 0; run < 2; run++) {
            memset(y->data, 0, ggml_nbytes(y));
            ggml_backend_graph_plan_compute(backend, p);
            EXPECT_EQ(memcmp(y->data, expected.data(), ggml_nbytes(y)), 0);
        }
        ggml_backend_graph_plan_free(backend, p);
    }
}

// A matrix product is accepted when the second operand is F32 (converted in
// the work buffer) or already the first operand's dot-product type.
TEST_F(CpuBackend, SupportsProductsWithF32OrTheDotTypeOnly) {
    // Records only, as support is asked about and nothing is computed. Seven cases with three
    // tensors each, plus h and the sum, make 23 of the 32 records.
    struct ggml_init_params params = { 32 * ggml_tensor_overhead(), NULL, true };
    struct ggml_context * meta = ggml_init(params);

    // The dot-product type belongs to the first operand: Q4_0 pairs with Q8_0, Q4_K with Q8_K and
    // F16 with itself. F32 x F16 fails because F32 pairs only with F32. The 256 columns give whole
    // blocks for the quantized types.
    struct {
        enum ggml_type a, b;
        bool supported;
    } cases[] = {
        { GGML_TYPE_Q4_0, GGML_TYPE_Q8_0, true },
        { GGML_TYPE_Q4_0, GGML_TYPE_F16,  false },
        { GGML_TYPE_Q4_0, GGML_TYPE_F32,  true },
        { GGML_TYPE_Q4_K, GGML_TYPE_Q8_K, true },
        { GGML_TYPE_Q4_K, GGML_TYPE_Q8_0, false },
        { GGML_TYPE_F16,  GGML_TYPE_F16,  true },
        { GGML_TYPE_F32,  GGML_TYPE_F16,  false },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(testing::Message() << ggml_type_name(c.a) << " x " << ggml_type_name(c.b));
        struct ggml_tensor * a = ggml_new_tensor_2d(meta, c.a, 256, 4);
        struct ggml_tensor * b = ggml_new_tensor_2d(meta, c.b, 256, 2);
        EXPECT_EQ(ggml_backend_supports_op(backend, ggml_mul_mat(meta, a, b)), c.supported);
    }

    // every other op, whatever its types
    struct ggml_tensor * h = ggml_new_tensor_2d(meta, GGML_TYPE_F16, 256, 2);
    EXPECT_TRUE(ggml_backend_supports_op(backend, ggml_add(meta, h, h)));
    ggml_free(meta);
}

} // namespace
