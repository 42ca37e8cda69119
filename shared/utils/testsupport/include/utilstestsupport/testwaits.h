// How long a test waits for an event before it gives up.
//
// A test waits for the event it needs; the limit only ends a test whose
// event never comes. Two things make the server, the hub and their clients
// slower than on the idle machine a limit is chosen on, and every wait
// helper of the test support passes its limit through ScaledWaitMs, which
// multiplies it by both:
// - the build: sanitizer builds run several times slower (WaitFactor: the
//   factor their CTest time-outs get, or QV_TEST_WAIT_FACTOR where the
//   environment gives one);
// - the machine: on a busy one (ctest -j past the processors, or other
//   work beside the tests) each process gets a share of a processor
//   (LoadFactor: the runnable threads per processor, read at each call).
// A wait that may begin before the machine's load shows in the load average
// (it follows the last minute) takes a ScaledDeadline, which looks at the
// load again while it runs and keeps the largest factor it saw.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <thread>
#include <utility>

#include <utils/machineload.h>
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

// The machine's factor now (utils/machineload.h).
inline double LoadFactor() {
    return MachineLoadFactor();
}

inline int64_t ScaledWaitMs(int64_t timeoutMs) {
    if (timeoutMs < 0) {
        return timeoutMs;
    }
    return static_cast<int64_t>(std::ceil(static_cast<double>(timeoutMs * WaitFactor()) * LoadFactor()));
}

// A limit of timeoutMs from its making, scaled as ScaledWaitMs scales and
// stretched when the machine's load grows while it runs. Not thread-safe:
// one waiting thread asks it.
class ScaledDeadline : public LoadStretchedDeadline {
public:
    explicit ScaledDeadline(int64_t timeoutMs, std::function<double()> loadFactor = LoadFactor,
                            std::function<Clock::time_point()> now = Clock::now)
        : LoadStretchedDeadline(timeoutMs * WaitFactor(), std::move(loadFactor), std::move(now)) {}
};

// Asks condition, on the calling thread, every 2 ms until it holds: true
// then, false when timeoutMs (scaled, stretched under load) passed first.
inline bool WaitUntil(const std::function<bool()>& condition, int64_t timeoutMs = 10000) {
    ScaledDeadline deadline(timeoutMs);
    while (!condition()) {
        if (deadline.Passed()) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace qv::test
