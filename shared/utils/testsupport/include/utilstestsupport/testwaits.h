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

#include <cstdint>
#include <cstdlib>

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

}  // namespace qv::test
