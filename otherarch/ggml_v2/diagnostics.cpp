// Fatal assertions, clocks and build features.

#include "ggml_v2-impl.h"

#include "ggml.h"

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

void ggml_v2_assert_fail(const char * file, int line, const char * cond) {
    fprintf(stderr, "GGML_V2_ASSERT: %s:%d: %s\n", file, line, cond);
    abort();
}

// The clocks are the current library's: the monotonic clock in milliseconds
// and microseconds, and clock() for processor time.
static_assert(CLOCKS_PER_SEC == 1000000, "processor time counts 1000 units per millisecond");

void    ggml_v2_time_init(void) {}
int64_t ggml_v2_time_ms(void) { return ggml_time_ms(); }
int64_t ggml_v2_time_us(void) { return ggml_time_us(); }
int64_t ggml_v2_cycles(void) { return ggml_cycles(); }
int64_t ggml_v2_cycles_per_ms(void) { return ggml_cycles_per_ms(); }

// The kernels are written for SSE3, AVX, AVX2, FMA and F16C; the GPU units use
// cuBLAS, which counts as BLAS.
int ggml_v2_cpu_has_avx(void)         { return 1; }
int ggml_v2_cpu_has_avx2(void)        { return 1; }
int ggml_v2_cpu_has_avx512(void)      { return 0; }
int ggml_v2_cpu_has_avx512_vbmi(void) { return 0; }
int ggml_v2_cpu_has_avx512_vnni(void) { return 0; }
int ggml_v2_cpu_has_fma(void)         { return 1; }
int ggml_v2_cpu_has_neon(void)        { return 0; }
int ggml_v2_cpu_has_arm_fma(void)     { return 0; }
int ggml_v2_cpu_has_f16c(void)        { return 1; }
int ggml_v2_cpu_has_fp16_va(void)     { return 0; }
int ggml_v2_cpu_has_wasm_simd(void)   { return 0; }
int ggml_v2_cpu_has_blas(void)        { return 1; }
int ggml_v2_cpu_has_cublas(void)      { return 1; }
int ggml_v2_cpu_has_clblast(void)     { return 0; }
int ggml_v2_cpu_has_gpublas(void)     { return ggml_v2_cpu_has_cublas() || ggml_v2_cpu_has_clblast(); }
int ggml_v2_cpu_has_sse3(void)        { return 1; }
int ggml_v2_cpu_has_vsx(void)         { return 0; }
