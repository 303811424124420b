#pragma once

// Shared by the RWKV runtime's tests: a failure report captured from standard
// error together with the thread's error bits.

#include "rwkv_v3.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

struct rwkv_outcome {
    bool            ok;
    rwkv_error_bits bits; // the thread's bits after the call (cleared before it)
    std::string     err;  // what the call printed to standard error
};

inline rwkv_outcome rwkv_run(const std::function<bool()> & f) {
    global_last_error = 0;
    testing::internal::CaptureStderr();
    const bool ok = f();
    rwkv_outcome out{ ok, global_last_error, testing::internal::GetCapturedStderr() };
    global_last_error = 0;
    return out;
}

// Number of location lines in a report (each "\n<source>:<line>: <condition>\n").
inline int rwkv_location_lines(const std::string & err) {
    int n = 0;
    for (size_t at = err.find("\notherarch/rwkv_v3/"); at != std::string::npos;
         at = err.find("\notherarch/rwkv_v3/", at + 1)) {
        n++;
    }
    return n;
}
