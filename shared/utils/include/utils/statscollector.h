// StatsCollector: named counters and timers of a device or of the server;
// ScopedTimer: times one block of code into a collector.
#pragma once

#include <cstdint>
#include <map>

#include <utils/statkey.h>

namespace qv::st {
class StatsCollection;
}  // namespace qv::st

namespace qv {

// Every sample updates count, min, max and last; min and max take the first
// sample as they are.
struct StatCounter {
    int64_t value = 0;
    int32_t count = 0;
    int32_t min = 0;
    int32_t max = 0;
    int32_t last = 0;
};

// Durations in nanoseconds.
struct StatTimer {
    int64_t total = 0;
    int32_t count = 0;
    int64_t min = 0;
    int64_t max = 0;
    int64_t last = 0;
};

// No lock: each collector is used from its owner's thread. Every operation
// creates a missing entry with zeros first, so none fails. Both maps iterate
// in ascending id order, the order of the statistics messages.
class StatsCollector {
public:
    using Counters = std::map<StatKey, StatCounter>;
    using Timers = std::map<StatKey, StatTimer>;

    // Each returns the counter's new sample count.
    int32_t AddToCounter(const StatKey& key, int32_t amount);
    int32_t IncrementCounter(const StatKey& key) { return AddToCounter(key, 1); }
    // The sample recorded is -amount.
    int32_t SubtractFromCounter(const StatKey& key, int32_t amount);
    int32_t DecrementCounter(const StatKey& key) { return SubtractFromCounter(key, 1); }
    int32_t SetCounter(const StatKey& key, int32_t amount);
    void ResetCounter(const StatKey& key);
    const StatCounter& GetCounter(const StatKey& key);

    // Returns the timer's new sample count.
    int32_t AddTimerSample(const StatKey& key, int64_t nanoseconds);
    void ResetTimer(const StatKey& key);
    const StatTimer& GetTimer(const StatKey& key);

    // The statistics message (defined in library protoutils). Fill clears
    // the collection, then appends every counter and every timer in id order.
    // Read replaces both maps with the records of the collection; of records
    // with the same id the first one counts.
    void FillStatsCollection(qv::st::StatsCollection& collection) const;
    void ReadStatsCollection(const qv::st::StatsCollection& collection);

    const Counters& GetCounters() const { return m_counters; }
    const Timers& GetTimers() const { return m_timers; }

private:
    Counters m_counters;
    Timers m_timers;
};

// Adds one timer sample of the steady-clock time between construction and
// destruction. key must outlive the timer (key constants are static); a null
// collector records nothing.
class ScopedTimer {
public:
    ScopedTimer(const StatKey& key, StatsCollector* collector);
    ~ScopedTimer();
    ScopedTimer(const ScopedTimer&) = delete;
    ScopedTimer& operator=(const ScopedTimer&) = delete;

private:
    const StatKey& m_key;
    int64_t m_startNs;
    StatsCollector* m_collector;
};

}  // namespace qv
