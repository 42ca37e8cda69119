// Tests of the export and import of statistics as a qv::st::StatsCollection.
#include <gtest/gtest.h>

#include <utils/statscollector.h>

#include "stats.pb.h"

namespace qv {
namespace {

// Records counters and timers in one collector, exports them to a protobuf message, reads that
// message into a second collector and compares the two. Each export or import target holds an
// entry beforehand, so the size checks also prove that old contents are replaced, not merged. The
// second test builds its message by hand to give two records the same id.
TEST(StatsCollection, ExportListsCountersThenTimersByIdAndImportRestoresThem) {
    static const StatKey kUpdateCalls("SparseDevice_UpdateCalls");
    static const StatKey kFrameTime("DorvaleServer_FrameDeltaTime");
    static const StatKey kUpdateTime("SparseDevice_UpdateTime");
    StatsCollector collector;
    collector.AddToCounter(kUpdateCalls, 5);
    // A subtraction counts as a sample of its own with a negative amount: 5 then -2 gives value 3,
    // count 2, min -2, max 5 and last -2.
    collector.SubtractFromCounter(kUpdateCalls, 2);
    // The same key serves a counter here and a timer below, so the two kinds must be kept apart.
    collector.IncrementCounter(kFrameTime);
    collector.AddTimerSample(kUpdateTime, 30);
    collector.AddTimerSample(kUpdateTime, 10);
    // Too large for 32 bits, so a narrower field anywhere on the way would change it.
    collector.AddTimerSample(kFrameTime, 5'000'000'000);

    st::StatsCollection collection;
    collection.add_counters()->set_name("stale");
    collector.FillStatsCollection(collection);
    ASSERT_TRUE(collection.IsInitialized()) << collection.InitializationErrorString();
    ASSERT_EQ(collection.counters_size(), 2);
    ASSERT_EQ(collection.timers_size(), 2);
    // Ascending id, whatever the names.
    EXPECT_LT(collection.counters(0).id(), collection.counters(1).id());
    EXPECT_LT(collection.timers(0).id(), collection.timers(1).id());
    // Which key has the lower id is not assumed, so the record is picked by id.
    const st::CounterData& calls =
        collection.counters(0).id() == kUpdateCalls.id ? collection.counters(0) : collection.counters(1);
    EXPECT_EQ(calls.name(), "SparseDevice_UpdateCalls");
    EXPECT_EQ(calls.value(), 3);
    EXPECT_EQ(calls.count(), 2);
    EXPECT_EQ(calls.min(), -2);
    EXPECT_EQ(calls.max(), 5);
    EXPECT_EQ(calls.last(), -2);

    StatsCollector restored;
    restored.IncrementCounter(StatKey("Other"));
    restored.ReadStatsCollection(collection);
    ASSERT_EQ(restored.GetCounters().size(), 2u);
    ASSERT_EQ(restored.GetTimers().size(), 2u);
    // Walks both counter maps in step, which relies on equal sizes and the same order.
    auto counter = collector.GetCounters().begin();
    for (const auto& [key, value] : restored.GetCounters()) {
        EXPECT_EQ(key.id, counter->first.id);
        EXPECT_EQ(key.name, counter->first.name);
        EXPECT_EQ(value.value, counter->second.value);
        EXPECT_EQ(value.count, counter->second.count);
        EXPECT_EQ(value.min, counter->second.min);
        EXPECT_EQ(value.max, counter->second.max);
        EXPECT_EQ(value.last, counter->second.last);
        ++counter;
    }
    const StatTimer& frame = restored.GetTimer(kFrameTime);
    EXPECT_EQ(frame.total, 5'000'000'000);
    EXPECT_EQ(frame.min, 5'000'000'000);
    const StatTimer& update = restored.GetTimer(kUpdateTime);
    EXPECT_EQ(update.total, 40);
    EXPECT_EQ(update.count, 2);
    EXPECT_EQ(update.min, 10);
    EXPECT_EQ(update.max, 30);
    EXPECT_EQ(update.last, 10);
}

TEST(StatsCollection, ImportKeepsTheFirstRecordOfAnId) {
    st::StatsCollection collection;
    for (int64_t value : {1, 2}) {
        st::TimerData* timer = collection.add_timers();
        timer->set_name(value == 1 ? "first" : "second");
        timer->set_id(77);
        timer->set_total(value);
    }
    StatsCollector collector;
    // Must be gone after the import, which leaves one timer.
    collector.AddTimerSample(StatKey("Old"), 1);
    collector.ReadStatsCollection(collection);
    ASSERT_EQ(collector.GetTimers().size(), 1u);
    EXPECT_TRUE(collector.GetCounters().empty());
    const auto& [key, timer] = *collector.GetTimers().begin();
    EXPECT_EQ(key.name, "first");
    // The total is 1: the later record neither replaces the first (2) nor adds to it (3).
    EXPECT_EQ(timer.total, 1);
}

}  // namespace
}  // namespace qv
