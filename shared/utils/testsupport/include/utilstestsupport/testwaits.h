// How long a test waits for an event before it gives up.
//
// A test waits for the event it needs; the limit only ends a test whose
// event never comes. Sanitizer builds run the server, the hub and their
// clients several times slower, so a limit that is ample in a normal build
// is not there: every wait helper of the test support passes its limit
// through ScaledWaitMs, which multiplies it by the build's own slowdown
// (the factor its CTest time-outs get), or by QV_TEST_WAIT_FACTOR where the
// environment gives one.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <thread>

#include <utils/sanitizerslowdown.h>

namespace qv::test {

inline int64_t WaitFactor() {
    static const int64_t factor = [] {
        const char* text = std::getenv("QV_TEST_WAIT_FACTOR");
        const long long value = text ? std::atoll(text) : kSanitizerSlowdown;
        return static_cast<int64_t>(value >= 1 && value <= 100 ? value : kSanitizerSlowdown);
    }();
    return factor;
}

inline int64_t ScaledWaitMs(int64_t timeoutMs) {
    return timeoutMs < 0 ? timeoutMs : timeoutMs * WaitFactor();
}

// Asks condition, on the calling thread, every 2 ms until it holds: true
// then, false when timeoutMs (scaled) passed first.
inline bool WaitUntil(const std::function<bool()>& condition, int64_t timeoutMs = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ScaledWaitMs(timeoutMs));
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace qv::test
