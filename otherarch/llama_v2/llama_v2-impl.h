#pragma once

// Shared inside the LLaMA v2 runtime: its assertion lines. Text building uses
// the library's one `format` (llama-impl.h).

#include "llama_v2.h"
#include "llama-impl.h"

// Prints "LLAMA_V2_ASSERT: <source>:<line>: <expression>" to standard error
// and aborts, without a stack trace.
[[noreturn]] void llama_v2_assert_fail(const char * source, int line, const char * expr);

#define LLAMA_V2_UTIL_SOURCE "llama_v2-util"
#define LLAMA_V2_MAIN_SOURCE "llama_v2"

#define LLAMA_V2_ASSERT_IN(source, x, text)               \
    do {                                                  \
        if (!(x)) {                                       \
            llama_v2_assert_fail(source, __LINE__, text); \
        }                                                 \
    } while (0)

#define LLAMA_V2_UTIL_ASSERT(x) LLAMA_V2_ASSERT_IN(LLAMA_V2_UTIL_SOURCE, x, #x)
#define LLAMA_V2_ASSERT(x) LLAMA_V2_ASSERT_IN(LLAMA_V2_MAIN_SOURCE, x, #x)
