// Fatal assertions with a stack trace, clocks and build flags.

#include "ggml-impl.h"

#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// The debugger is started from fixed system locations only: the search path is
// outside input and would choose the program run with this process's rights.
static const char * const k_default_debuggers[] = { "/usr/bin/gdb", "/usr/local/bin/gdb", NULL };
const char * const * ggml_backtrace_debuggers = k_default_debuggers;

void ggml_print_backtrace(void) {
    char attach[32];
    snprintf(attach, sizeof(attach), "attach %d", (int) getpid());

    const char * const * debuggers = ggml_backtrace_debuggers;

    const pid_t pid = fork();
    if (pid < 0) {
        return;
    }
    if (pid == 0) {
        for (int i = 0; debuggers != NULL && debuggers[i] != NULL; i++) {
            execl(debuggers[i], "gdb", "--batch",
                  "-ex", "set style enabled on",
                  "-ex", attach,
                  "-ex", "bt -frame-info source-and-location",
                  "-ex", "detach",
                  "-ex", "quit",
                  (char *) NULL);
        }
        _exit(EXIT_FAILURE);
    }
    int status = 0;
    waitpid(pid, &status, 0);
}

void ggml_assert_fail(const char * file, int line, const char * cond) {
    fflush(stdout);
    fprintf(stderr, "GGML_ASSERT: %s:%d: %s\n", file, line, cond);
    ggml_print_backtrace();
    abort();
}

void ggml_time_init(void) {}

int64_t ggml_time_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t) ts.tv_sec*1000 + (int64_t) ts.tv_nsec/1000000;
}

int64_t ggml_time_us(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t) ts.tv_sec*1000000 + (int64_t) ts.tv_nsec/1000;
}

int64_t ggml_cycles(void) {
    return (int64_t) clock();
}

int64_t ggml_cycles_per_ms(void) {
    return CLOCKS_PER_SEC/1000;
}

// The flags describe the build: the kernels are written for SSE3, SSSE3, AVX,
// AVX2, FMA and F16C, and the CUDA backend with cuBLAS is part of it.
int ggml_cpu_has_avx(void)         { return 1; }
int ggml_cpu_has_avx_vnni(void)    { return 0; }
int ggml_cpu_has_avx2(void)        { return 1; }
int ggml_cpu_has_avx512(void)      { return 0; }
int ggml_cpu_has_avx512_vbmi(void) { return 0; }
int ggml_cpu_has_avx512_vnni(void) { return 0; }
int ggml_cpu_has_fma(void)         { return 1; }
int ggml_cpu_has_neon(void)        { return 0; }
int ggml_cpu_has_arm_fma(void)     { return 0; }
int ggml_cpu_has_metal(void)       { return 0; }
int ggml_cpu_has_f16c(void)        { return 1; }
int ggml_cpu_has_fp16_va(void)     { return 0; }
int ggml_cpu_has_wasm_simd(void)   { return 0; }
int ggml_cpu_has_blas(void)        { return 1; }
int ggml_cpu_has_cublas(void)      { return 1; }
int ggml_cpu_has_clblast(void)     { return 0; }
int ggml_cpu_has_gpublas(void)     { return ggml_cpu_has_cublas() || ggml_cpu_has_clblast(); }
int ggml_cpu_has_sse3(void)        { return 1; }
int ggml_cpu_has_ssse3(void)       { return 1; }
int ggml_cpu_has_vsx(void)         { return 0; }
