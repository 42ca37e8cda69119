// The host converters' kept threads: every unit of a run is worked once,
// whatever the threads, the band size and the runs before; units that
// arrive during a run are worked only once they are there.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "bandworkers.h"

namespace qv::codec {
namespace {

TEST(BandWorkersTest, EveryUnitOnceInEveryRun) {
    struct Case {
        uint32_t threads, count, bandSize;
    };
    const Case cases[] = {
        {0, 150, 16}, {1, 150, 16}, {3, 150, 16}, {3, 512, 16}, {3, 7, 1},
        {3, 16, 16},  {3, 0, 16},   {3, 1, 16},   {3, 100, 0},  {8, 33, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.threads << " threads, " << c.count << " in bands of " << c.bandSize);
        BandWorkers workers(c.threads);
        for (int run = 0; run < 20; ++run) {
            std::vector<std::atomic<int>> hits(c.count);
            std::atomic<bool> outOfRange{false};
            workers.Run(c.count, c.bandSize, [&](uint32_t first, uint32_t end) {
                if (first > end || end > c.count) {
                    outOfRange = true;
                    return;
                }
                for (uint32_t i = first; i < end; ++i) {
                    hits[i].fetch_add(1);
                }
            });
            ASSERT_FALSE(outOfRange) << "run " << run;
            for (uint32_t i = 0; i < c.count; ++i) {
                ASSERT_EQ(hits[i].load(), 1) << "unit " << i << ", run " << run;
            }
        }
    }
}

// Units that arrive during the run: each is worked once, only after it
// arrived, and arrive covers [0, count) in order in its steps; an arrival
// that fails ends the run with false, works nothing that had not arrived,
// and leaves the workers fit for the next run.
TEST(BandWorkersTest, ArrivingUnitsAreWorkedOnceAfterTheyArrive) {
    struct Case {
        uint32_t threads, count, bandSize, arriveSize;
        int failAt;  // the arrival that fails, -1 for none
    };
    const Case cases[] = {
        {0, 150, 16, 32, -1}, {3, 150, 16, 32, -1}, {3, 512, 8, 16, -1}, {3, 512, 8, 1, -1},
        {3, 150, 16, 7, -1},  {3, 150, 16, 500, -1}, {3, 1, 16, 16, -1},  {2, 33, 2, 0, -1},
        {3, 512, 8, 16, 0},   {3, 512, 8, 16, 5},   {0, 150, 16, 32, 2},  {3, 150, 16, 32, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.threads << " threads, " << c.count << " in bands of " << c.bandSize
                                        << ", arriving by " << c.arriveSize << ", failing at " << c.failAt);
        BandWorkers workers(c.threads);
        for (int run = 0; run < 10; ++run) {
            const bool fails = c.failAt >= 0 && run % 2 == 0;
            std::vector<std::atomic<int>> hits(c.count);
            std::atomic<uint32_t> arrived{0};
            std::atomic<bool> early{false};
            uint32_t expectedFirst = 0;
            int arrivals = 0;
            bool inOrder = true;
            const bool ran = workers.Run(
                c.count, c.bandSize,
                [&](uint32_t first, uint32_t end) {
                    early = early || end > arrived.load();
                    for (uint32_t i = first; i < end && i < c.count; ++i) {
                        hits[i].fetch_add(1);
                    }
                },
                c.arriveSize,
                [&](uint32_t first, uint32_t end) {
                    inOrder = inOrder && first == expectedFirst && end > first && end <= c.count;
                    expectedFirst = end;
                    if (fails && arrivals++ == c.failAt) {
                        return false;
                    }
                    arrived = end;
                    return true;
                });
            ASSERT_EQ(ran, !fails) << "run " << run;
            ASSERT_TRUE(inOrder) << "run " << run;
            ASSERT_FALSE(early) << "run " << run;
            if (!fails) {
                ASSERT_EQ(expectedFirst, c.count) << "run " << run;
            }
            // After a failure the units that arrived may or may not have
            // been worked; the others never are.
            for (uint32_t i = 0; i < c.count; ++i) {
                if (!fails) {
                    ASSERT_EQ(hits[i].load(), 1) << "unit " << i << ", run " << run;
                } else {
                    ASSERT_LE(hits[i].load(), i < arrived.load() ? 1 : 0) << "unit " << i << ", run " << run;
                }
            }
        }
    }
}

}  // namespace
}  // namespace qv::codec
