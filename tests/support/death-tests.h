#pragma once

// Death tests end in a fatal assertion, whose handler attaches a debugger for
// a backtrace; that only slows them down, so tests turn it off.

#include "ggml-impl.h"

// No debugger is started by a fatal assertion of this process (and of the
// children its death tests fork).
inline void qv_no_debugger() {
    ggml_backtrace_debuggers = nullptr;
}
