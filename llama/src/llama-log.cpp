// The runtime's log channel, text formatting, assertion lines, the build
// feature text and the small start-up and capability entry points.

#include "llama-impl.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <vector>

// Constant-initialised, so the default writer is in place before any other
// start-up code of the library can log.
static llama_log_callback g_log_callback           = llama_log_callback_default;
// Passed back as the last argument of the callback. The default writer ignores it.
static void *             g_log_callback_user_data = nullptr;

// Passing null brings the default writer back, so g_log_callback is never null when
// llama_log_internal_v calls it. user_data is stored in either case.
void llama_log_set(llama_log_callback log_callback, void * user_data) {
    g_log_callback           = log_callback ? log_callback : llama_log_callback_default;
    g_log_callback_user_data = user_data;
}

void llama_log_callback_default(enum llama_log_level level, const char * text, void * user_data) {
    (void) level;
    (void) user_data;
    // fputs adds no newline, so each message must bring its own. The flush lets partial lines,
    // such as the progress dots of the lora code, show at once.
    fputs(text, stderr);
    fflush(stderr);
}

// Calls deliver at most once, before returning. The text lives in a local or temporary buffer, so
// deliver must not keep the pointer.
void llama_log_render(const char * fmt, va_list args, void (*deliver)(const char * text, void * sink), void * sink) {
    va_list args_copy;
    // The first vsnprintf uses up args, so the second pass for long text needs a copy taken
    // beforehand.
    va_copy(args_copy, args);
    char buffer[128];
    const int len = vsnprintf(buffer, sizeof(buffer), fmt, args);
    // A negative length is a formatting error: the message is dropped and deliver is not called.
    if (len < 0) {
        va_end(args_copy);
        return;
    }
    // len leaves out the terminator: 127 characters just fit into the 128 bytes, while 128
    // characters take the heap path with 129 bytes.
    if (len < (int) sizeof(buffer)) {
        deliver(buffer, sink);
    } else {
        char * buffer2 = new char[(size_t) len + 1];
        vsnprintf(buffer2, (size_t) len + 1, fmt, args_copy);
        buffer2[len] = 0;
        deliver(buffer2, sink);
        delete[] buffer2;
    }
    va_end(args_copy);
}

void llama_log_internal_v(enum llama_log_level level, const char * fmt, va_list args) {
    // A lambda without captures converts to the plain function pointer that deliver is, so the
    // level travels through sink. Its address stays valid because rendering finishes before this
    // function returns.
    llama_log_render(fmt, args, [](const char * text, void * sink) {
        g_log_callback(*(const enum llama_log_level *) sink, text, g_log_callback_user_data);
    }, &level);
}

void llama_log_internal(enum llama_log_level level, const char * fmt, ...) {
    va_list args;
    va_start(args, fmt);
    llama_log_internal_v(level, fmt, args);
    va_end(args);
}

void llama_log_info(const char * fmt, ...) {
    va_list args;
    va_start(args, fmt);
    llama_log_internal_v(LLAMA_LOG_LEVEL_INFO, fmt, args);
    va_end(args);
}

void llama_log_warn(const char * fmt, ...) {
    va_list args;
    va_start(args, fmt);
    llama_log_internal_v(LLAMA_LOG_LEVEL_WARN, fmt, args);
    va_end(args);
}

// Works in two passes: the first only measures, the second writes. For "%d" with 42 the size is 2,
// the buffer holds 3 bytes and the returned string has 2 characters.
std::string format(const char * fmt, ...) {
    va_list ap;
    va_list ap2;
    va_start(ap, fmt);
    va_copy(ap2, ap);
    const int size = vsnprintf(NULL, 0, fmt, ap);
    LLAMA_ASSERT(size >= 0 && size < INT_MAX);
    std::vector<char> buf((size_t) size + 1);
    const int size2 = vsnprintf(buf.data(), (size_t) size + 1, fmt, ap2);
    LLAMA_ASSERT(size2 == size);
    va_end(ap2);
    va_end(ap);
    return std::string(buf.data(), (size_t) size);
}

// Only prints the failed condition and returns, so the caller carries on.
void llama_assert_continue(int line, const char * cond) {
    fprintf(stderr, "GGML_ASSERT_CONTINUE: %s:%d: %s\n", "llama", line, cond);
}

const char * llama_print_system_info(void) {
    // Static so that the returned pointer outlives the call; the next call rebuilds the text and
    // may invalidate earlier pointers.
    static std::string s;

    s  = "";
    s += "AVX = "         + std::to_string(ggml_cpu_has_avx())         + " | ";
    s += "AVX_VNNI = "    + std::to_string(ggml_cpu_has_avx_vnni())    + " | ";
    s += "AVX2 = "        + std::to_string(ggml_cpu_has_avx2())        + " | ";
    s += "AVX512 = "      + std::to_string(ggml_cpu_has_avx512())      + " | ";
    s += "AVX512_VBMI = " + std::to_string(ggml_cpu_has_avx512_vbmi()) + " | ";
    s += "AVX512_VNNI = " + std::to_string(ggml_cpu_has_avx512_vnni()) + " | ";
    s += "FMA = "         + std::to_string(ggml_cpu_has_fma())         + " | ";
    s += "NEON = "        + std::to_string(ggml_cpu_has_neon())        + " | ";
    s += "ARM_FMA = "     + std::to_string(ggml_cpu_has_arm_fma())     + " | ";
    s += "F16C = "        + std::to_string(ggml_cpu_has_f16c())        + " | ";
    s += "FP16_VA = "     + std::to_string(ggml_cpu_has_fp16_va())     + " | ";
    s += "WASM_SIMD = "   + std::to_string(ggml_cpu_has_wasm_simd())   + " | ";
    s += "BLAS = "        + std::to_string(ggml_cpu_has_blas())        + " | ";
    s += "SSE3 = "        + std::to_string(ggml_cpu_has_sse3())        + " | ";
    s += "SSSE3 = "       + std::to_string(ggml_cpu_has_ssse3())       + " | ";
    s += "VSX = "         + std::to_string(ggml_cpu_has_vsx())         + " | ";

    return s.c_str();
}

void llama_backend_init(bool numa) {
    ggml_time_init();

    // The first context of the process fills the half-precision tables and
    // starts the CUDA backend; this one exists only for that.
    {
        struct ggml_init_params params = { 0, NULL, false };
        struct ggml_context * ctx = ggml_init(params);
        ggml_free(ctx);
    }

    if (numa) {
        ggml_numa_init();
    }
}

// Nothing is left to release here, since llama_backend_init frees its own temporary context.
void llama_backend_free(void) {}

int64_t llama_time_us(void) {
    return ggml_time_us();
}

int llama_max_devices(void) {
    return LLAMA_MAX_DEVICES;
}

bool llama_mmap_supported(void) {
    return true;
}

bool llama_mlock_supported(void) {
    return true;
}
