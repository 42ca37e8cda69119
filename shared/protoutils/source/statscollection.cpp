// Export and import of a StatsCollector as a qv::st::StatsCollection message.
#include <utils/statscollector.h>

#include "stats.pb.h"

namespace qv {

// Copies a collector's counters and timers into a message and rebuilds them from one. The export
// empties the message and writes one entry per key, split into name and id; the import joins these
// into a key again.
void StatsCollector::FillStatsCollection(qv::st::StatsCollection& collection) const {
    collection.Clear();
    for (const auto& [key, counter] : m_counters) {
        qv::st::CounterData* data = collection.add_counters();
        data->set_name(key.name);
        data->set_id(key.id);
        data->set_value(counter.value);
        data->set_count(counter.count);
        data->set_min(counter.min);
        data->set_max(counter.max);
        data->set_last(counter.last);
    }
    for (const auto& [key, timer] : m_timers) {
        qv::st::TimerData* data = collection.add_timers();
        data->set_name(key.name);
        data->set_id(key.id);
        data->set_total(timer.total);
        data->set_count(timer.count);
        data->set_min(timer.min);
        data->set_max(timer.max);
        data->set_last(timer.last);
    }
}

void StatsCollector::ReadStatsCollection(const qv::st::StatsCollection& collection) {
    // Both containers are emptied first, so the message replaces earlier statistics and is not
    // merged with them.
    m_counters.clear();
    m_timers.clear();
    for (const qv::st::CounterData& data : collection.counters()) {
        // The key takes the id before the name, and the braced values are matched by position, so
        // their order must follow StatCounter.
        m_counters.emplace(StatKey(data.id(), data.name()),
                           StatCounter{data.value(), data.count(), data.min(), data.max(), data.last()});
    }
    for (const qv::st::TimerData& data : collection.timers()) {
        m_timers.emplace(StatKey(data.id(), data.name()),
                         StatTimer{data.total(), data.count(), data.min(), data.max(), data.last()});
    }
}

}  // namespace qv
