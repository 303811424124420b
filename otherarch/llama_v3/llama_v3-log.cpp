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
    llama_log_render(fmt, args, [](const char * text, void * sink) {
        g_v3_log_callback(*(const enum llama_v3_log_level *) sink, text, g_v3_log_user_data);
    }, &level);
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
