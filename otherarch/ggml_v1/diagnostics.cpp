// Fatal assertions, clocks and build features.

#include "ggml_v1-impl.h"

#include "ggml.h"

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

void ggml_v1_assert_fail(const char * file, int line, const char * cond) {
    fprintf(stderr, "GGML_V1_ASSERT: %s:%d: %s\n", file, line, cond);
    abort();
}

struct ggml_v1_tensor * ggml_v1_created(struct ggml_v1_context * ctx, struct ggml_v1_tensor * tensor, int line) {
    if (tensor == NULL) {
        char cond[128];
        snprintf(cond, sizeof(cond), "tensor != NULL (context %p: memory pool or scratch buffer full)", (void *) ctx);
        ggml_v1_assert_fail(GGML_V1_ASSERT_FILE, line, cond);
    }
    return tensor;
}

// The clocks are the current library's: the monotonic clock in milliseconds
// and microseconds, and clock() for processor time.
static_assert(CLOCKS_PER_SEC == 1000000, "processor time counts 1000 units per millisecond");

void    ggml_v1_time_init(void) {}
int64_t ggml_v1_time_ms(void) { return ggml_time_ms(); }
int64_t ggml_v1_time_us(void) { return ggml_time_us(); }
int64_t ggml_v1_cycles(void) { return ggml_cycles(); }
int64_t ggml_v1_cycles_per_ms(void) { return ggml_cycles_per_ms(); }

// The kernels are written for SSE3, AVX, AVX2, FMA and F16C; this library has
// no BLAS path.
int ggml_v1_cpu_has_avx(void)       { return 1; }
int ggml_v1_cpu_has_avx2(void)      { return 1; }
int ggml_v1_cpu_has_avx512(void)    { return 0; }
int ggml_v1_cpu_has_fma(void)       { return 1; }
int ggml_v1_cpu_has_neon(void)      { return 0; }
int ggml_v1_cpu_has_arm_fma(void)   { return 0; }
int ggml_v1_cpu_has_f16c(void)      { return 1; }
int ggml_v1_cpu_has_fp16_va(void)   { return 0; }
int ggml_v1_cpu_has_wasm_simd(void) { return 0; }
int ggml_v1_cpu_has_blas(void)      { return 0; }
int ggml_v1_cpu_has_sse3(void)      { return 1; }
int ggml_v1_cpu_has_vsx(void)       { return 0; }
