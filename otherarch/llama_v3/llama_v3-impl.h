#pragma once

// Shared inside the LLaMA v3 runtime: its log channel and its assertion
// lines. Text building uses the library's one `format` (llama-impl.h).

#include "llama_v3.h"
#include "llama-impl.h"

#include <stdarg.h>

// Formats the message and hands it to the installed callback with the stored
// user data. Texts shorter than 128 bytes are formatted on the stack, longer
// ones in a heap buffer freed after the call.
void llama_v3_log_internal(enum llama_v3_log_level level, const char * fmt, ...) __attribute__((format(printf, 2, 3)));
void llama_v3_log_internal_v(enum llama_v3_log_level level, const char * fmt, va_list args);

// The writer installed at start-up: the text to standard error, flushed.
void llama_v3_default_log_callback(enum llama_v3_log_level level, const char * text, void * user_data);

#define LLAMA_V3_LOG_INFO(...)  llama_v3_log_internal(LLAMA_V3_LOG_LEVEL_INFO,  __VA_ARGS__)
#define LLAMA_V3_LOG_WARN(...)  llama_v3_log_internal(LLAMA_V3_LOG_LEVEL_WARN,  __VA_ARGS__)
#define LLAMA_V3_LOG_ERROR(...) llama_v3_log_internal(LLAMA_V3_LOG_LEVEL_ERROR, __VA_ARGS__)

// Prints "LLAMA_V3_ASSERT: <source>:<line>: <expression>" to standard error
// and aborts, without flushing standard output and without a stack trace.
[[noreturn]] void llama_v3_assert_fail(const char * source, int line, const char * expr);

// The runtime names its sources by fixed paths, so the lines read the same
// wherever the library was built: the file utilities report as the first,
// everything else as the second.
#define LLAMA_V3_UTIL_SOURCE "./otherarch/llama_v3/llama_v3-util.cpp"
#define LLAMA_V3_MAIN_SOURCE "./otherarch/llama_v3.cpp"

// The expression text is taken here, before its macros (NULL) are expanded.
#define LLAMA_V3_ASSERT_IN(source, x, text)                                    \
    do {                                                                       \
        if (!(x)) {                                                            \
            llama_v3_assert_fail(source, __LINE__, text);                      \
        }                                                                      \
    } while (0)

#define LLAMA_V3_UTIL_ASSERT(x) LLAMA_V3_ASSERT_IN(LLAMA_V3_UTIL_SOURCE, x, #x)
#define LLAMA_V3_ASSERT(x)      LLAMA_V3_ASSERT_IN(LLAMA_V3_MAIN_SOURCE, x, #x)
