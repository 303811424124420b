// Clocks, build features and the assertion line of the first-generation library.

#include "v1-test-util.h"

#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace {

// Checks the clocks against each other, the reported processor features against a fixed table, and
// the exact text and signal of a failed assertion. The assertion cases run in child processes and
// match their standard error from the first to the last character.
TEST(V1Clocks, TheMonotonicClocksAgreeAndProcessorTimeAdvancesWithWork) {
    ggml_v1_time_init();
    int64_t prev = ggml_v1_time_us();
    for (int i = 0; i < 1000; i++) {
        const int64_t now = ggml_v1_time_us();
        ASSERT_GE(now, prev);
        prev = now;
    }
    // The millisecond reading is bracketed by two microsecond readings, so it must lie between
    // their truncated values: 1999 and 2001 allow 1 or 2.
    const int64_t us0 = ggml_v1_time_us();
    const int64_t ms  = ggml_v1_time_ms();
    const int64_t us1 = ggml_v1_time_us();
    EXPECT_GE(ms, us0/1000);
    EXPECT_LE(ms, us1/1000);

    EXPECT_EQ(ggml_v1_cycles_per_ms(), 1000);
    const int64_t c0 = ggml_v1_cycles();
    // The volatile sink keeps the compiler from removing the loop, which has to use processor
    // time.
    volatile double sink = 0.0;
    for (int i = 0; i < 20000000; i++) {
        sink = sink + 1e-9*i;
    }
    EXPECT_GT(ggml_v1_cycles(), c0);
}

TEST(V1Features, TheBuildFeaturesAreFixed) {
    const std::pair<const char *, int> cases[] = {
        { "avx", ggml_v1_cpu_has_avx() },         { "avx2", ggml_v1_cpu_has_avx2() },
        { "avx512", ggml_v1_cpu_has_avx512() },   { "fma", ggml_v1_cpu_has_fma() },
        { "neon", ggml_v1_cpu_has_neon() },       { "arm_fma", ggml_v1_cpu_has_arm_fma() },
        { "f16c", ggml_v1_cpu_has_f16c() },       { "fp16_va", ggml_v1_cpu_has_fp16_va() },
        { "wasm_simd", ggml_v1_cpu_has_wasm_simd() }, { "blas", ggml_v1_cpu_has_blas() },
        { "sse3", ggml_v1_cpu_has_sse3() },       { "vsx", ggml_v1_cpu_has_vsx() },
    };
    // Paired with cases by position, so a new feature needs an entry at the same place in both
    // arrays.
    const int want[] = { 1, 1, 0, 1, 0, 0, 1, 0, 0, 0, 1, 0 };
    ASSERT_EQ(sizeof(cases)/sizeof(cases[0]), sizeof(want)/sizeof(want[0]));
    for (size_t i = 0; i < sizeof(want)/sizeof(want[0]); i++) {
        EXPECT_EQ(cases[i].second, want[i]) << cases[i].first;
    }
}

// The child sends stdout to stderr and gives it a full buffer, so a flush during the abort would
// put "pending" into the matched output and break the anchored pattern.
TEST(V1AssertDeathTest, TheLineNamesTheUnitAndAbortsWithoutFlushingStdout) {
    // the pending stdout text is lost: the process aborts without a flush or a trace
    EXPECT_EXIT(
        {
            dup2(2, 1);
            setvbuf(stdout, NULL, _IOFBF, 1 << 12);
            printf("pending");
            V1Context ctx(1 << 10);
            ggml_v1_get_f32_1d(ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_Q4_1, 32), 0);
        },
        testing::KilledBySignal(SIGABRT), "^GGML_V1_ASSERT: otherarch/ggml_v1:[0-9]+: false\n$");
    EXPECT_EXIT(ggml_v1_assert_fail("x", 1, "y"), testing::KilledBySignal(SIGABRT), "^GGML_V1_ASSERT: x:1: y\n$");
}

} // namespace
