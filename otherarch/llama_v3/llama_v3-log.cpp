// The LLaMA v3 runtime's log channel and assertion line.

#include "llama_v3-impl.h"

#include <cstdio>
#include <cstdlib>

// Constant-initialised, so the default writer is in place before any other
// start-up code of the library can log.
static llama_v3_log_callback g_v3_log_callback  = llama_v3_default_log_callback;
static void *                g_v3_log_user_data = nullptr;

void llama_v3_log_set(llama_v3_log_callback log_callback, void * user_data) {
    g_v3_log_callback  = log_callback ? log_callback : llama_v3_default_log_callback;
    g_v3_log_user_data = user_data;
}

void llama_v3_default_log_callback(enum llama_v3_log_level level, const char * text, void * user_data) {
    (void) level;
    (void) user_data;
    fputs(text, stderr);
    fflush(stderr);
}

void llama_v3_log_internal_v(enum llama_v3_log_level level, const char * fmt, va_list args) {
    va_list args_copy;
    va_copy(args_copy, args);
    char buffer[128];
    const int len = vsnprintf(buffer, sizeof(buffer), fmt, args);
    if (len < 0) {
        // a format the C library cannot render: nothing sensible to deliver
        va_end(args_copy);
        return;
    }
    if (len < (int) sizeof(buffer)) {
        g_v3_log_callback(level, buffer, g_v3_log_user_data);
    } else {
        char * buffer2 = new char[(size_t) len + 1];
        vsnprintf(buffer2, (size_t) len + 1, fmt, args_copy);
        buffer2[len] = 0;
        g_v3_log_callback(level, buffer2, g_v3_log_user_data);
        delete[] buffer2;
    }
    va_end(args_copy);
}

void llama_v3_log_internal(enum llama_v3_log_level level, const char * fmt, ...) {
    va_list args;
    va_start(args, fmt);
    llama_v3_log_internal_v(level, fmt, args);
    va_end(args);
}

void llama_v3_assert_fail(const char * source, int line, const char * expr) {
    fprintf(stderr, "LLAMA_V3_ASSERT: %s:%d: %s\n", source, line, expr);
    abort();
}
