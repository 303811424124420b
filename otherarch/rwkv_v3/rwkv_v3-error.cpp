// The thread-local error bits and printing switch, and the report printer.

#include "rwkv_v3-error.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>

// Each thread starts with no error bits and with printing on, so a failure or a switched-off
// report in one thread leaves the others alone.
RWKV_THREAD_LOCAL rwkv_error_bits global_last_error   = RWKV_ERROR_NONE;
RWKV_THREAD_LOCAL bool            global_print_errors = true;

void rwkv_report(rwkv_error_bits * target, const bool * print, rwkv_error_bits bits, const char * source, int line,
                 const char * condition, const char * fmt, ...) {
    // Saved before any output, because the stdio calls below may overwrite errno.
    const int error = errno;
    *target |= bits;
    if (fmt != NULL && *print) {
        va_list args;
        va_start(args, fmt);
        vfprintf(stderr, fmt, args);
        va_end(args);
    }
    if (*print) {
        fprintf(stderr, "\n%s:%d: %s\n", source, line, condition);
    }
    errno = error;
}
