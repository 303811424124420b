#pragma once

// Failure reports of the RWKV runtime. A failed check ORs its bits into a set
// of error bits (the thread's, or a context's) and, while the matching
// printing switch is on, prints its message (no line end) and then the
// location line "\n<source>:<line>: <condition>\n" to standard error. The
// switch is read before each of the two prints.
//
// Each source file of the runtime defines RWKV_SOURCE, the path its location
// lines name, before it uses the checks.

#include "rwkv_v3.h"

// Adds bits to *target and prints the report while *print is on. fmt may be
// NULL: then only the location line is printed. errno is kept, so that the
// report of an outer check may still name the failed call's error.
void rwkv_report(rwkv_error_bits * target, const bool * print, rwkv_error_bits bits, const char * source, int line,
                 const char * condition, const char * fmt, ...) __attribute__((format(printf, 7, 8)));

// Checks against the calling thread's bits and switch. The condition text is
// the check's own source text. _MSG forms print a message first.
#define RWKV_ENSURE_OR(ret, bits, x)                                                                   \
    do {                                                                                               \
        if (!(x)) {                                                                                    \
            rwkv_report(&global_last_error, &global_print_errors, (bits), RWKV_SOURCE, __LINE__, #x,  \
                        NULL);                                                                         \
            return ret;                                                                                \
        }                                                                                              \
    } while (0)

#define RWKV_ENSURE_OR_MSG(ret, bits, x, ...)                                                          \
    do {                                                                                               \
        if (!(x)) {                                                                                    \
            rwkv_report(&global_last_error, &global_print_errors, (bits), RWKV_SOURCE, __LINE__, #x,  \
                        __VA_ARGS__);                                                                  \
            return ret;                                                                                \
        }                                                                                              \
    } while (0)

#define RWKV_ENSURE(bits, x)          RWKV_ENSURE_OR(false, bits, x)
#define RWKV_ENSURE_MSG(bits, x, ...) RWKV_ENSURE_OR_MSG(false, bits, x, __VA_ARGS__)

// The same against a context's last_error and print_errors.
#define RWKV_CTX_ENSURE_OR_MSG(ctx, ret, bits, x, ...)                                                 \
    do {                                                                                               \
        if (!(x)) {                                                                                    \
            rwkv_report(&(ctx)->last_error, &(ctx)->print_errors, (bits), RWKV_SOURCE, __LINE__, #x,   \
                        __VA_ARGS__);                                                                  \
            return ret;                                                                                \
        }                                                                                              \
    } while (0)
