// Clocks, build features and the assertion line of the second-generation library.

#include "v2-test-util.h"

#include <cstdio>

namespace {

// Checks process-wide services that need no tensor: the clocks, the build features and the output
// of a failed assertion. Clock readings are compared with neighbouring readings instead of fixed
// times, and the feature answers with a fixed table. The assertion runs in a child process,
// because it ends the process it fails in.
TEST(V2Clocks, TheMonotonicClocksAgreeAndNeverGoBack) {
    ggml_v2_time_init();
    int64_t prev = ggml_v2_time_us();
    for (int i = 0; i < 1000; i++) {
        const int64_t now = ggml_v2_time_us();
        ASSERT_GE(now, prev);
        prev = now;
    }
    const int64_t us0 = ggml_v2_time_us();
    const int64_t ms  = ggml_v2_time_ms();
    const int64_t us1 = ggml_v2_time_us();
    // Two microsecond readings bracket the millisecond one. Truncation matters here: with us0 =
    // 5999 and us1 = 6001, both 5 and 6 are accepted.
    EXPECT_GE(ms, us0/1000);
    EXPECT_LE(ms, us1/1000);

    EXPECT_EQ(ggml_v2_cycles_per_ms(), 1000);
    const int64_t c0 = ggml_v2_cycles();
    // Being volatile, the sum must really be stored on each pass, so the loop cannot be dropped
    // and does use processor time.
    volatile double sink = 0.0;
    for (int i = 0; i < 20000000; i++) {
        sink = sink + 1e-9*i;
    }
    EXPECT_GT(ggml_v2_cycles(), c0); // processor time advances with work
}

TEST(V2Features, TheBuildFeaturesAreFixed) {
    const std::pair<const char *, int> cases[] = {
        { "avx", ggml_v2_cpu_has_avx() },       { "avx2", ggml_v2_cpu_has_avx2() },
        { "avx512", ggml_v2_cpu_has_avx512() }, { "avx512_vbmi", ggml_v2_cpu_has_avx512_vbmi() },
        { "avx512_vnni", ggml_v2_cpu_has_avx512_vnni() },
        { "fma", ggml_v2_cpu_has_fma() },       { "neon", ggml_v2_cpu_has_neon() },
        { "arm_fma", ggml_v2_cpu_has_arm_fma() }, { "f16c", ggml_v2_cpu_has_f16c() },
        { "fp16_va", ggml_v2_cpu_has_fp16_va() }, { "wasm_simd", ggml_v2_cpu_has_wasm_simd() },
        { "blas", ggml_v2_cpu_has_blas() },     { "cublas", ggml_v2_cpu_has_cublas() },
        { "clblast", ggml_v2_cpu_has_clblast() }, { "gpublas", ggml_v2_cpu_has_gpublas() },
        { "sse3", ggml_v2_cpu_has_sse3() },     { "vsx", ggml_v2_cpu_has_vsx() },
    };
    const std::pair<const char *, int> want[] = {
        { "avx", 1 }, { "avx2", 1 }, { "avx512", 0 }, { "avx512_vbmi", 0 }, { "avx512_vnni", 0 },
        { "fma", 1 }, { "neon", 0 }, { "arm_fma", 0 }, { "f16c", 1 }, { "fp16_va", 0 }, { "wasm_simd", 0 },
        { "blas", 1 }, { "cublas", 1 }, { "clblast", 0 }, { "gpublas", 1 }, { "sse3", 1 }, { "vsx", 0 },
    };
    // Both tables hold the same pair type, so equal byte sizes mean equal lengths. The loop below
    // matches rows by index alone, so both tables must also keep the same order.
    ASSERT_EQ(sizeof(cases), sizeof(want));
    for (size_t i = 0; i < sizeof(cases)/sizeof(cases[0]); i++) {
        EXPECT_EQ(cases[i].second, want[i].second) << cases[i].first;
    }
}

TEST(V2AssertDeathTest, TheLineNamesTheUnitAndAbortsWithoutFlushingStdout) {
    // the pending stdout text is lost: the process aborts without a flush
    EXPECT_DEATH(
        {
            setvbuf(stdout, NULL, _IOFBF, 1 << 12);
            printf("pending");
            ggml_v2_ftype_to_ggml_v2_type(GGML_V2_FTYPE_MOSTLY_Q4_1_SOME_F16);
        },
        "^GGML_V2_ASSERT: otherarch/ggml_v2:[0-9]+: wtype != GGML_V2_TYPE_COUNT\n$");
    // The handler is called directly, so the pattern can name the exact file, line and expression.
    EXPECT_EXIT(ggml_v2_assert_fail("x", 1, "y"), testing::KilledBySignal(SIGABRT), "^GGML_V2_ASSERT: x:1: y\n$");
}

} // namespace
