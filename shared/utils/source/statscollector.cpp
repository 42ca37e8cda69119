// Counters and timers of StatsCollector, and ScopedTimer.
#include <utils/statscollector.h>

#include <algorithm>
#include <chrono>

namespace qv {

namespace {

// Keeps running statistics per StatKey: a value or total, plus count, min, max and last of the
// samples. The adding, subtracting, setting and timing methods each change their own total first
// and then pass one sample to RecordSample, which returns the new count. ScopedTimer feeds the
// same path from its destructor with the time since its construction. Nothing here takes a lock.
template <typename Entry, typename Sample>
int32_t RecordSample(Entry& entry, Sample sample) {
    // The first sample sets both bounds, so they don't depend on the entry's initial values.
    if (entry.count == 0) {
        entry.min = sample;
        entry.max = sample;
    } else {
        entry.min = std::min(entry.min, sample);
        entry.max = std::max(entry.max, sample);
    }
    ++entry.count;
    entry.last = sample;
    return entry.count;
}

int64_t SteadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

int32_t StatsCollector::AddToCounter(const StatKey& key, int32_t amount) {
    StatCounter& counter = m_counters[key];
    counter.value += amount;
    return RecordSample(counter, amount);
}

int32_t StatsCollector::SubtractFromCounter(const StatKey& key, int32_t amount) {
    StatCounter& counter = m_counters[key];
    counter.value -= amount;
    // Unsigned negation: -INT32_MIN wraps to itself instead of overflowing.
    return RecordSample(counter, static_cast<int32_t>(0u - static_cast<uint32_t>(amount)));
}

// The sample is the new value, not the change: adding 5 and then setting 3 leaves value 3, min 3,
// max 5 and count 2.
int32_t StatsCollector::SetCounter(const StatKey& key, int32_t amount) {
    StatCounter& counter = m_counters[key];
    counter.value = amount;
    return RecordSample(counter, amount);
}

void StatsCollector::ResetCounter(const StatKey& key) { m_counters[key] = StatCounter(); }

const StatCounter& StatsCollector::GetCounter(const StatKey& key) { return m_counters[key]; }

int32_t StatsCollector::AddTimerSample(const StatKey& key, int64_t nanoseconds) {
    StatTimer& timer = m_timers[key];
    timer.total += nanoseconds;
    return RecordSample(timer, nanoseconds);
}

void StatsCollector::ResetTimer(const StatKey& key) { m_timers[key] = StatTimer(); }

const StatTimer& StatsCollector::GetTimer(const StatKey& key) { return m_timers[key]; }

// Reads a steady clock, so setting the system time doesn't distort a sample.
ScopedTimer::ScopedTimer(const StatKey& key, StatsCollector* collector)
    : m_key(key), m_startNs(SteadyNowNs()), m_collector(collector) {}

ScopedTimer::~ScopedTimer() {
    // A null collector makes the timer do nothing.
    if (m_collector != nullptr) {
        m_collector->AddTimerSample(m_key, SteadyNowNs() - m_startNs);
    }
}

}  // namespace qv
