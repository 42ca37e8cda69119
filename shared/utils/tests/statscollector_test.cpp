// Tests of statistic keys, counters, timers and ScopedTimer.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <utils/statscollector.h>

namespace qv {
namespace {

// Computed by the compiler: a key constant costs no hashing at run time.
static_assert(Crc32("123456789") == 0xCBF43926u);
static_assert(Crc32("") == 0u);

TEST(StatKey, CompileTimeIdEqualsRunTimeCrc) {
    static const StatKey kKey("123456789");
    // Builds the same nine characters at run time, so the hash of a std::string is compared with
    // the id made from a literal.
    std::string runtimeName = std::to_string(123456789);
    EXPECT_EQ(Crc32(runtimeName), 0xCBF43926u);
    EXPECT_EQ(kKey.id, Crc32(runtimeName));
    EXPECT_EQ(kKey.name, "123456789");
    static const StatKey kFrame("DorvaleServer_FrameDeltaTime");
    EXPECT_EQ(kFrame.id, Crc32(std::string("DorvaleServer_") + "FrameDeltaTime"));
}

TEST(StatsCollector, CounterAndTimerSamples) {
    static const StatKey kKey("SparseDevice_Test");
    // The lambdas capture nothing, so they convert to plain function pointers and get the
    // collector and key as arguments. Adding 5 and then subtracting 2 gives value 3 from 2
    // samples, with minimum -2, maximum 5 and last -2: a subtraction is recorded as a negative
    // sample.
    struct Case {
        const char* name;
        void (*record)(StatsCollector&, const StatKey&);
        StatCounter expected;
    } cases[] = {
        {"three increments",
         [](StatsCollector& c, const StatKey& k) {
             EXPECT_EQ(c.IncrementCounter(k), 1);
             EXPECT_EQ(c.IncrementCounter(k), 2);
             EXPECT_EQ(c.IncrementCounter(k), 3);
         },
         {3, 3, 1, 1, 1}},
        {"add 5, subtract 2",
         [](StatsCollector& c, const StatKey& k) {
             c.AddToCounter(k, 5);
             c.SubtractFromCounter(k, 2);
         },
         {3, 2, -2, 5, -2}},
        {"set 7 over 10",
         [](StatsCollector& c, const StatKey& k) {
             c.AddToCounter(k, 10);
             // The result is the number of samples, 2, not the value 7. The sample recorded is the
             // new value itself and not the change of -3, so the minimum and the last are both 7.
             EXPECT_EQ(c.SetCounter(k, 7), 2);
         },
         {7, 2, 7, 10, 7}},
        {"decrement",
         [](StatsCollector& c, const StatKey& k) { c.DecrementCounter(k); },
         {-1, 1, -1, -1, -1}},
        {"reset",
         [](StatsCollector& c, const StatKey& k) {
             // The reset must clear the count, minimum, maximum and last sample along with the
             // value, as if the counter had never been used.
             c.AddToCounter(k, 4);
             c.ResetCounter(k);
         },
         {0, 0, 0, 0, 0}},
        {"never used", [](StatsCollector&, const StatKey&) {}, {0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        // A collector per case keeps samples from leaking into the next one, since all cases share
        // the key.
        StatsCollector collector;
        c.record(collector, kKey);
        const StatCounter& counter = collector.GetCounter(kKey);
        EXPECT_EQ(counter.value, c.expected.value) << c.name;
        EXPECT_EQ(counter.count, c.expected.count) << c.name;
        EXPECT_EQ(counter.min, c.expected.min) << c.name;
        EXPECT_EQ(counter.max, c.expected.max) << c.name;
        EXPECT_EQ(counter.last, c.expected.last) << c.name;
        EXPECT_EQ(collector.GetCounters().size(), 1u) << c.name;  // GetCounter creates the entry
    }

    StatsCollector collector;
    // The last sample is neither the smallest nor the largest, so a mix-up of min, max and last
    // would show.
    for (int64_t ns : {30, 10, 20}) {
        collector.AddTimerSample(kKey, ns);
    }
    const StatTimer& timer = collector.GetTimer(kKey);
    EXPECT_EQ(timer.total, 60);
    EXPECT_EQ(timer.count, 3);
    EXPECT_EQ(timer.min, 10);
    EXPECT_EQ(timer.max, 30);
    EXPECT_EQ(timer.last, 20);
    collector.ResetTimer(kKey);
    EXPECT_EQ(collector.GetTimer(kKey).count, 0);
    EXPECT_EQ(collector.GetTimer(kKey).total, 0);
}

TEST(StatsCollector, EntriesOrderByIdAndShareIds) {
    static const StatKey kA("A");
    static const StatKey kB("B");
    static const StatKey kC("C");
    StatsCollector collector;
    // Each key gets one counter sample and one timer sample, so both containers hold the same
    // three ids and can be checked against one sorted list.
    for (const StatKey* key : {&kA, &kB, &kC}) {
        collector.IncrementCounter(*key);
        collector.AddTimerSample(*key, 1);
    }
    std::vector<uint32_t> counterIds;
    for (const auto& [key, counter] : collector.GetCounters()) {
        counterIds.push_back(key.id);
    }
    std::vector<uint32_t> timerIds;
    for (const auto& [key, timer] : collector.GetTimers()) {
        timerIds.push_back(key.id);
    }
    std::vector<uint32_t> sorted = {kA.id, kB.id, kC.id};
    std::sort(sorted.begin(), sorted.end());
    // Guards the premise of the test: if the ids happened to rise in name order, the checks below
    // could not tell sorting by id from sorting by name. Keys chosen in place of these must keep
    // this true.
    EXPECT_NE(sorted, (std::vector<uint32_t>{kA.id, kB.id, kC.id}));  // id order is not name order here
    EXPECT_EQ(counterIds, sorted);
    EXPECT_EQ(timerIds, sorted);

    // A key with the same id but another name is the same statistic; the
    // first name stays.
    collector.IncrementCounter(StatKey(kA.id, "other"));
    // One sample came from the loop and one from the key named "other", which found the same entry
    // by id.
    EXPECT_EQ(collector.GetCounter(kA).count, 2);
    EXPECT_EQ(collector.GetCounters().find(kA)->first.name, "A");
}

TEST(StatsCollector, ScopedTimerAddsOneSample) {
    static const StatKey kKey("SparseDevice_Scope");
    StatsCollector collector;
    {
        // The sample is added when the timer goes out of scope, so the block must end before the
        // collector is read.
        ScopedTimer timer(kKey, &collector);
    }
    {
        ScopedTimer timer(kKey, nullptr);  // records nothing
    }
    const StatTimer& timer = collector.GetTimer(kKey);
    EXPECT_EQ(timer.count, 1);
    // Zero is allowed, because an empty scope may be shorter than the clock can tell.
    EXPECT_GE(timer.last, 0);
    // With a single sample the total and the last must agree, whatever time was measured.
    EXPECT_EQ(timer.total, timer.last);
}

}  // namespace
}  // namespace qv
