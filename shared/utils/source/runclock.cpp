// RunClock: the pause-discounting clock and the process's looking thread.
#include <utils/runclock.h>

#include <unistd.h>

#include <algorithm>
#include <thread>
#include <utility>

#include <utils/osutils.h>

namespace qv {

namespace {

int64_t SteadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The process's clock and the pid of the process whose thread looks at it.
// Never destroyed: the looking thread may run while the process exits.
struct ProcessRunClock {
    PauseDiscountingClock clock{SteadyNowNs, kRunClockLongestGapMs * 1'000'000};
    pid_t owner = getpid();
};

ProcessRunClock* StartProcessRunClock() {
    auto* state = new ProcessRunClock();
    try {
        std::thread([state] {
            SetCurrentThreadName("Run clock");
            for (;;) {
                std::this_thread::sleep_for(std::chrono::milliseconds(kRunClockLookMs));
                state->clock.Look();
            }
        }).detach();
    } catch (const std::system_error&) {
        // Without a looker the clock stops kRunClockLongestGapMs after its
        // making: the steady clock then.
        state->owner = 0;
    }
    return state;
}

}  // namespace

PauseDiscountingClock::PauseDiscountingClock(Source source, int64_t longestGapNs)
    : m_source(std::move(source)), m_longestGapNs(std::max<int64_t>(longestGapNs, 0)) {
    m_lastLookNs = m_source();
}

int64_t PauseDiscountingClock::Now() const {
    std::lock_guard lock(m_mutex);
    const int64_t now = m_source();
    // A gap the next look will leave out, left out already.
    const int64_t unseen = std::max<int64_t>(now - m_lastLookNs - m_longestGapNs, 0);
    return now - m_leftOutNs - unseen;
}

void PauseDiscountingClock::Look() {
    std::lock_guard lock(m_mutex);
    const int64_t now = m_source();
    const int64_t gap = now - m_lastLookNs;
    if (gap > m_longestGapNs) {
        m_leftOutNs += gap - m_longestGapNs;
    }
    m_lastLookNs = std::max(m_lastLookNs, now);
}

int64_t PauseDiscountingClock::LeftOutNs() const {
    std::lock_guard lock(m_mutex);
    return m_leftOutNs;
}

RunClock::time_point RunClock::now() noexcept {
    static ProcessRunClock* const state = StartProcessRunClock();
    if (state->owner != getpid()) {
        return time_point(duration(SteadyNowNs()));
    }
    return time_point(duration(state->clock.Now()));
}

}  // namespace qv
