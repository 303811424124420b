// Fatal assertions, clocks and build flags.

#include "ggml-impl.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

// The debugger list ends with NULL, and its one entry cannot be run, so the message must appear
// without a debugger's help. The list is replaced inside EXPECT_DEATH, which runs in a child
// process, so the parent keeps its own.
TEST(DiagnosticsDeathTest, AssertionPrintsItsLineWithoutADebugger) {
    static const char * const none[] = { "/nonexistent/gdb", NULL };
    EXPECT_DEATH({
        ggml_backtrace_debuggers = none;
        GGML_ASSERT(1 + 1 == 3);
    }, "GGML_ASSERT: .*test_diagnostics.cpp:[0-9]+: 1 \\+ 1 == 3");
}

// Skips unless gdb is executable at one of these two paths.
TEST(DiagnosticsDeathTest, AssertionPrintsItsLineWithTheDebugger) {
    if (access("/usr/bin/gdb", X_OK) != 0 && access("/usr/local/bin/gdb", X_OK) != 0) {
        GTEST_SKIP() << "no debugger installed";
    }
    EXPECT_DEATH(GGML_ASSERT(sizeof(int) == 3), "GGML_ASSERT: .*:[0-9]+: sizeof\\(int\\) == 3");
}

TEST(Diagnostics, ClocksDoNotGoBackwards) {
    ggml_time_init();
    const int64_t a = ggml_time_us();
    const int64_t b = ggml_time_us();
    EXPECT_LE(a, b);
    // The two clocks are read separately, so the millisecond may tick over in between: 4999 us
    // gives 4, while a slightly later ms reading gives 5. The 1 allows for that.
    EXPECT_LE(ggml_time_ms(), ggml_time_us() / 1000 + 1);
    EXPECT_EQ(ggml_cycles_per_ms(), 1000);
    EXPECT_GE(ggml_cycles(), 0);
}

// The values describe one particular build configuration; compiling with other instruction sets or
// backends means changing this table too.
TEST(Diagnostics, BuildFlagsDescribeTheBuild) {
    const struct { int (*fn)(void); int value; const char * name; } flags[] = {
        { ggml_cpu_has_avx, 1, "avx" },           { ggml_cpu_has_avx_vnni, 0, "avx_vnni" },
        { ggml_cpu_has_avx2, 1, "avx2" },         { ggml_cpu_has_avx512, 0, "avx512" },
        { ggml_cpu_has_avx512_vbmi, 0, "vbmi" },  { ggml_cpu_has_avx512_vnni, 0, "vnni" },
        { ggml_cpu_has_fma, 1, "fma" },           { ggml_cpu_has_neon, 0, "neon" },
        { ggml_cpu_has_arm_fma, 0, "arm_fma" },   { ggml_cpu_has_metal, 0, "metal" },
        { ggml_cpu_has_f16c, 1, "f16c" },         { ggml_cpu_has_fp16_va, 0, "fp16_va" },
        { ggml_cpu_has_wasm_simd, 0, "wasm" },    { ggml_cpu_has_blas, 1, "blas" },
        { ggml_cpu_has_cublas, 1, "cublas" },     { ggml_cpu_has_clblast, 0, "clblast" },
        { ggml_cpu_has_gpublas, 1, "gpublas" },   { ggml_cpu_has_sse3, 1, "sse3" },
        { ggml_cpu_has_ssse3, 1, "ssse3" },       { ggml_cpu_has_vsx, 0, "vsx" },
    };
    // Prints the name on failure, since the function pointer alone would not tell which flag
    // differs.
    for (const auto & f : flags) EXPECT_EQ(f.fn(), f.value) << f.name;
}

} // namespace
