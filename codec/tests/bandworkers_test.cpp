// The host converters' kept threads: every unit of a run is worked once,
// whatever the threads, the band size and the runs before.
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

}  // namespace
}  // namespace qv::codec
