// The GPU hook: the CUDA backend registers itself, the first context starts the
// registered backend once, and the executor leaves a node phase to it exactly
// when it answers true.

#include "ggml-gpu-impl.h"
#include "ggml-cuda.h"
#include "cpu-test-util.h"

#include <mutex>
#include <set>
#include <utility>

namespace {

// Puts a probe in the place of the GPU backend and checks when it is started, which node phases it
// is offered and what its answer does to the CPU kernels. Registering hooks returns the ones they
// replace, which is how the tests inspect the CUDA table and later restore it. The probe's state
// is global and is not reset between tests. The start test needs a process in which no context
// exists yet, and skips itself otherwise.
struct Probe {
    int starts = 0;
    // This and the next default are the opposite of what the test expects, so a start function
    // that never ran cannot pass.
    bool tables_filled_at_start = false;
    bool phase_flags_set_at_start = true;

    std::mutex lock;
    const struct ggml_tensor * claimed = nullptr;
    // A set, so repeated offers from several threads collapse into one entry: it tells which
    // phases were offered, not how often.
    std::set<std::pair<const struct ggml_tensor *, int>> offered; // (node, phase)
};

Probe g_probe;

void probe_init(void) {
    g_probe.starts++;
    // 0x3c00 is 1.0 in half precision, so a filled conversion table holds 1.0f there.
    g_probe.tables_filled_at_start   = ggml_table_f32_f16[0x3c00] == 1.0f;
    g_probe.phase_flags_set_at_start = GGML_OP_HAS_INIT[GGML_OP_MUL_MAT];
}

bool probe_compute_forward(struct ggml_compute_params * params, struct ggml_tensor * tensor) {
    std::lock_guard<std::mutex> g(g_probe.lock);
    g_probe.offered.insert({ tensor, (int) params->type });
    // The phase is ignored: a claimed node is taken in whatever phase it is offered.
    return tensor == g_probe.claimed;
}

const struct ggml_gpu_hooks probe_hooks = { probe_init, probe_compute_forward };

struct ggml_context * new_context() {
    // 16 MiB, allocated by ggml itself since no buffer is passed.
    struct ggml_init_params p = { 16u << 20, NULL, false };
    return ggml_init(p);
}

TEST(GpuHook, TheCudaBackendIsRegisteredAndTheFirstContextStartsTheBackendOnce) {
    // The flag is set when the first context is made, so it tells whether the one-time start is
    // already spent.
    if (GGML_OP_HAS_INIT[GGML_OP_MUL_MAT]) {
        GTEST_SKIP() << "a context was made earlier in this process";
    }
    const struct ggml_gpu_hooks * cuda = ggml_gpu_register(&probe_hooks);
    ASSERT_NE(cuda, nullptr);
    EXPECT_EQ(cuda->init, &ggml_init_cublas);
    EXPECT_EQ(cuda->compute_forward, &ggml_cuda_compute_forward);

    struct ggml_context * a = new_context();
    struct ggml_context * b = new_context();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(g_probe.starts, 1);
    EXPECT_TRUE(g_probe.tables_filled_at_start);
    EXPECT_FALSE(g_probe.phase_flags_set_at_start);
    ggml_free(a);
    ggml_free(b);
    EXPECT_EQ(ggml_gpu_register(cuda), &probe_hooks);
}

class GpuOffer : public qv_cpu::Fixture {
protected:
    void TearDown() override {
        ggml_gpu_register(saved);
        qv_cpu::Fixture::TearDown();
    }
    // Runs at construction, before SetUp, so the tests begin with no hooks registered.
    const struct ggml_gpu_hooks * saved = ggml_gpu_register(nullptr);
};

TEST_F(GpuOffer, AClaimedNodeSkipsItsCpuKernelAndTheRestReadItsResult) {
    ggml_gpu_register(&probe_hooks);
    struct ggml_tensor * x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 16, 16);
    qv_cpu::fill_uniform(x, 5);
    struct ggml_tensor * masked = ggml_diag_mask_inf(ctx, x, 0); // has an INIT phase
    struct ggml_tensor * sum = ggml_add(ctx, masked, x);
    // Written before the run; the CPU kernel would replace it with x on and below the diagonal and
    // -inf above.
    ggml_set_f32(masked, 7.0f); // what the "GPU" left there
    g_probe.claimed = masked;

    ASSERT_EQ(qv_cpu::compute(ctx, sum, 4), GGML_EXIT_SUCCESS);

    for (float v : qv_cpu::values(masked)) {
        ASSERT_EQ(v, 7.0f);
    }
    const std::vector<float> xs = qv_cpu::values(x), sums = qv_cpu::values(sum);
    for (size_t i = 0; i < xs.size(); ++i) {
        ASSERT_EQ(sums[i], 7.0f + xs[i]) << i;
    }
    // The add has no INIT entry, and neither node has a FINALIZE entry.
    EXPECT_EQ(g_probe.offered, (std::set<std::pair<const struct ggml_tensor *, int>>{
                                   { masked, GGML_TASK_INIT }, { masked, GGML_TASK_COMPUTE }, { sum, GGML_TASK_COMPUTE } }));
}

TEST_F(GpuOffer, WithoutABackendOrWithTheOffOneTheCpuComputesEverything) {
    struct ggml_tensor * x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 16, 16);
    qv_cpu::fill_uniform(x, 6);
    struct ggml_tensor * out = ggml_soft_max(ctx, ggml_add(ctx, ggml_diag_mask_inf(ctx, x, 0), x));

    ASSERT_EQ(qv_cpu::compute(ctx, out, 4), GGML_EXIT_SUCCESS); // nothing registered
    const std::vector<float> bare = qv_cpu::values(out);

    ggml_gpu_register(saved);
    // Wiped so that the second run cannot pass on values left by the first.
    ggml_set_f32(out, 0.0f);
    ASSERT_EQ(qv_cpu::compute(ctx, out, 4), GGML_EXIT_SUCCESS);
    const std::vector<float> off = qv_cpu::values(out);
    ASSERT_EQ(memcmp(bare.data(), off.data(), bare.size() * sizeof(float)), 0);
    // Rules out two equal but empty results. Row 0 keeps only column 0 under the mask, so its
    // softmax there is 1.
    EXPECT_NE(bare[0], 0.0f);
}

} // namespace
