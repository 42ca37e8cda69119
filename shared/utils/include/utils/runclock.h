// RunClock: a steady clock that leaves out the time the process was stopped.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

#include <utils/machineload.h>

namespace qv {

// The time a process ran, out of a steady clock's readings: the steady
// clock less the spans in which the process did not run at all (stopped by
// SIGSTOP or Ctrl-Z at its terminal, held by a debugger, its container
// frozen). Someone looks at the clock now and then (Look); a gap between
// two looks longer than longestGapNs means nothing ran, and only
// longestGapNs of it counts. Between two looks the clock never runs more
// than longestGapNs past the last one, so a reading taken right after a
// stop, before the next look saw the gap, counts no more of it either.
// A looker held back past longestGapNs on a loaded machine makes the clock
// fall behind the steady one: a bound on it gets longer, never shorter.
//
// Threads: any; readings and looks are serialised by a mutex.
class PauseDiscountingClock {
public:
    // Nanoseconds of a steady clock.
    using Source = std::function<int64_t()>;

    PauseDiscountingClock(Source source, int64_t longestGapNs);

    // Nanoseconds of run time on the source's scale (the source's reading
    // less what was left out): never decreases.
    int64_t Now() const;
    // A look: the gap since the last one, past longestGapNs, is left out.
    void Look();
    // What was left out so far.
    int64_t LeftOutNs() const;

private:
    mutable std::mutex m_mutex;
    const Source m_source;
    const int64_t m_longestGapNs;
    int64_t m_lastLookNs = 0;  // guarded by m_mutex; the source's reading
    int64_t m_leftOutNs = 0;   // guarded by m_mutex
};

// The process's run time as a std::chrono clock. Its first reading starts a
// thread that looks at it every kRunClockLookMs, for the rest of the
// process; a gap of more than kRunClockLongestGapMs between two looks is a
// stop of the process. Bounds that a stop must not use up (how long the hub
// may be silent, how long a model-import helper may take) are measured on
// it. In a child forked after that thread started, which has no such
// thread, it reads as the steady clock.
struct RunClock {
    using rep = int64_t;
    using period = std::nano;
    using duration = std::chrono::nanoseconds;
    using time_point = std::chrono::time_point<RunClock>;
    static constexpr bool is_steady = true;

    static time_point now() noexcept;
};

// How often the process's run clock is looked at, and the longest gap
// between two looks that counts whole: ten looks, far more than a thread
// that sleeps that long waits for a processor on a machine with dozens of
// runnable threads a processor.
inline constexpr int64_t kRunClockLookMs = 100;
inline constexpr int64_t kRunClockLongestGapMs = 1000;

// A bound on the run clock, stretched by the machine's load.
using RunStretchedDeadline = BasicLoadStretchedDeadline<RunClock>;

}  // namespace qv
