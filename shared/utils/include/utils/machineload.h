// How busy the machine is, as a factor on time bounds: on a machine with
// more runnable threads than processors every process gets a share of one,
// and work that takes a second on an idle machine takes that many seconds.
// The few bounds the product puts on time (how long a stopping application
// may take, the grace before the work-memory account refuses a wait for
// ever) and the waits of the tests stretch by it, as they stretch in
// sanitizer builds (sanitizerslowdown.h).
#pragma once

#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <utility>

namespace qv {

// The most the machine's load stretches a bound: past this many times it,
// the work is stuck rather than slow.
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

// The processors this process may run on: its affinity (a taskset's, a
// container's), which may be fewer than the machine has online; those
// online where the affinity cannot be read.
inline long ProcessorsForThisProcess() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0 && CPU_COUNT(&allowed) > 0) {
        return CPU_COUNT(&allowed);
    }
    return sysconf(_SC_NPROCESSORS_ONLN);
}

// The machine's factor now: the load average of the last minute over the
// processors this process may run on (ProcessorsForThisProcess, as the
// model-import helpers are counted by default). Under an affinity narrower
// than the machine the load it carries is not known: taken as all of the
// machine's, a bound is at worst longer than it needs to be, never shorter.
// Any thread; reads /proc.
inline double MachineLoadFactor() {
    double load = 0.0;
    if (getloadavg(&load, 1) != 1) {
        return 1.0;
    }
    return LoadFactorOf(load, ProcessorsForThisProcess());
}

// A bound of boundMs from its making, stretched by the machine's load:
// when it seems to have passed, the load is looked at again, and a larger
// factor than the one it had stretches it (the load average follows the
// last minute, so a load that grew after the bound began shows late). The
// clock and the load are the machine's unless given. Not thread-safe: one
// thread asks it.
class LoadStretchedDeadline {
public:
    using Clock = std::chrono::steady_clock;

    explicit LoadStretchedDeadline(int64_t boundMs, std::function<double()> loadFactor = MachineLoadFactor,
                                   std::function<Clock::time_point()> now = Clock::now)
        : m_boundMs(boundMs),
          m_loadFactor(std::move(loadFactor)),
          m_now(std::move(now)),
          m_start(m_now()),
          m_factor(m_loadFactor()) {}

    // When the bound seems to pass at the factor known now (Passed looks at
    // the load again then).
    Clock::time_point Due() const {
        return m_start + std::chrono::duration_cast<Clock::duration>(Limit());
    }

    bool Passed() {
        if (m_now() - m_start <= Limit()) {
            return false;
        }
        m_factor = std::max(m_factor, m_loadFactor());
        return m_now() - m_start > Limit();
    }

private:
    std::chrono::milliseconds Limit() const {
        return std::chrono::milliseconds(static_cast<int64_t>(std::ceil(static_cast<double>(m_boundMs) * m_factor)));
    }

    int64_t m_boundMs;
    std::function<double()> m_loadFactor;
    std::function<Clock::time_point()> m_now;
    Clock::time_point m_start;
    double m_factor;
};

}  // namespace qv
