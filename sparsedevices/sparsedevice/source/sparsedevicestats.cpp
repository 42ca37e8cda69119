// The message form of a device's statistics.
#include <sparsedevice/sparsedevicestats.h>

#include "stats.pb.h"

namespace qv::sd {

// Copies the collector's counters and timers into the message, one entry for each key, with name
// and id kept as separate fields so that equal names with different ids stay apart.
void FillStatsCollection(const StatsCollector& stats, st::StatsCollection& collection) {
    // Entries are only ever appended below, so a message used twice would otherwise repeat the old
    // ones.
    collection.Clear();
    for (const auto& [key, counter] : stats.GetCounters()) {
        st::CounterData* entry = collection.add_counters();
        entry->set_name(key.name);
        entry->set_id(key.id);
        entry->set_value(counter.value);
        entry->set_count(counter.count);
        entry->set_min(counter.min);
        entry->set_max(counter.max);
        entry->set_last(counter.last);
    }
    for (const auto& [key, timer] : stats.GetTimers()) {
        st::TimerData* entry = collection.add_timers();
        entry->set_name(key.name);
        entry->set_id(key.id);
        entry->set_total(timer.total);
        entry->set_count(timer.count);
        entry->set_min(timer.min);
        entry->set_max(timer.max);
        entry->set_last(timer.last);
    }
}

}  // namespace qv::sd
