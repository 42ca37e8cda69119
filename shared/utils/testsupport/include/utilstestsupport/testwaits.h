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

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <thread>
#include <utility>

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

// The most the machine's load stretches a wait: a test that waits longer
// than this many times its limit is stuck rather than slow.
inline constexpr double kMaxLoadFactor = 6.0;

// The factor of a load average over a number of processors: 1 up to one
// runnable thread per processor, the threads per processor above it, at
// most kMaxLoadFactor; 1 for readings that make no sense.
inline double LoadFactorOf(double loadAverage, long processors) {
    if (!(loadAverage > 0.0) || !std::isfinite(loadAverage) || processors < 1) {
        return 1.0;
    }
    return std::clamp(loadAverage / static_cast<double>(processors), 1.0, kMaxLoadFactor);
}

// The machine's factor now: the load average of the last minute over the
// processors online.
inline double LoadFactor() {
    double load = 0.0;
    if (getloadavg(&load, 1) != 1) {
        return 1.0;
    }
    return LoadFactorOf(load, sysconf(_SC_NPROCESSORS_ONLN));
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
class ScaledDeadline {
public:
    using Clock = std::chrono::steady_clock;

    explicit ScaledDeadline(int64_t timeoutMs, std::function<double()> loadFactor = LoadFactor,
                            std::function<Clock::time_point()> now = Clock::now)
        : m_timeoutMs(timeoutMs * WaitFactor()),
          m_loadFactor(std::move(loadFactor)),
          m_now(std::move(now)),
          m_start(m_now()),
          m_factor(m_loadFactor()) {}

    // Whether the limit has passed. The load is looked at again when it
    // seems to have: a larger factor than the one the deadline had
    // stretches it.
    bool Passed() {
        if (m_now() - m_start <= Limit()) {
            return false;
        }
        m_factor = std::max(m_factor, m_loadFactor());
        return m_now() - m_start > Limit();
    }

private:
    std::chrono::milliseconds Limit() const {
        return std::chrono::milliseconds(static_cast<int64_t>(std::ceil(static_cast<double>(m_timeoutMs) * m_factor)));
    }

    int64_t m_timeoutMs;
    std::function<double()> m_loadFactor;
    std::function<Clock::time_point()> m_now;
    Clock::time_point m_start;
    double m_factor;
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
