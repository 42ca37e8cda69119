// Deadlines from durations a setting or a client gives.
#pragma once

#include <chrono>
#include <cstdint>

namespace qv {

// The steady-clock time ms milliseconds after from, saturated at the clock's
// last time instead of overflowing: the clock counts nanoseconds in 64 bits
// (some 292 years), so 10^13 ms added as they come would wrap into the past
// and end every wait at once. ms of 0 or less gives from.
inline std::chrono::steady_clock::time_point DeadlineAfterMs(std::chrono::steady_clock::time_point from, int64_t ms) {
    using Clock = std::chrono::steady_clock;
    if (ms <= 0) {
        return from;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - from).count();
    if (ms >= left) {
        return Clock::time_point::max();
    }
    return from + std::chrono::milliseconds(ms);
}

}  // namespace qv
