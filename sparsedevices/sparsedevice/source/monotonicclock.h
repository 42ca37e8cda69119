// The monotonic clock of the device framework, in nanoseconds.
#pragma once

#include <chrono>
#include <cstdint>

namespace qv::sd {

inline int64_t MonotonicNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace qv::sd
