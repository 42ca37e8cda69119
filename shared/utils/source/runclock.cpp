// RunClock: the pause-discounting clock and the process's looking thread.
#include <utils/runclock.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <utility>

#include <utils/osutils.h>

namespace qv {

namespace {

int64_t SteadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The process's clock, and whether this process has its looking thread
// (false in a child forked after it started, which has none).
// Never destroyed: the looking thread may run while the process exits.
struct ProcessRunClock {
    PauseDiscountingClock clock{SteadyNowNs, kRunClockLongestGapMs * 1'000'000};
    std::atomic<bool> looked{true};
};

ProcessRunClock* g_processRunClock = nullptr;

ProcessRunClock* StartProcessRunClock() {
    auto* state = new ProcessRunClock();
    g_processRunClock = state;
    // Marked in the child as fork returns there: no system call on each
    // reading to learn whether this is still the process that looks.
    pthread_atfork(nullptr, nullptr, [] { g_processRunClock->looked.store(false, std::memory_order_relaxed); });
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
        state->looked.store(false, std::memory_order_relaxed);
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
    if (!state->looked.load(std::memory_order_relaxed)) {
        return time_point(duration(SteadyNowNs()));
    }
    return time_point(duration(state->clock.Now()));
}

}  // namespace qv
