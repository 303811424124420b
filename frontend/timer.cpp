// The wall-clock stopwatch of a request.

#include "model_adapter.h"

#include <chrono>
#include <cstdint>

// Measures elapsed seconds from one shared start time, which is set at program start and reset by
// timer_start.
static std::chrono::system_clock::time_point timer_start_time = std::chrono::system_clock::now();

void timer_start() {
    timer_start_time = std::chrono::system_clock::now();
}

double timer_check() {
    const auto elapsed = std::chrono::system_clock::now() - timer_start_time;
    const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
    // The integer division drops fractions of a millisecond: 1234567890 ns gives 1.234.
    return (double) (ns / 1000000) / 1000.0;
}
