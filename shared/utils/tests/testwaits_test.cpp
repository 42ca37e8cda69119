// Bounds on a busy machine (utils/machineload.h), as the test support's
// waits and the application's shutdown bound use them: the factor a load
// average gives, and a deadline that stretches when the load grows while it
// runs.
#include <gtest/gtest.h>

#include <sched.h>

#include <chrono>
#include <limits>
#include <thread>
#include <vector>

#include <utilstestsupport/affinity.h>
#include <utilstestsupport/testwaits.h>

namespace qv::test {
namespace {

TEST(TestWaits, LoadFactorIsTheRunnableThreadsPerProcessorWithinItsBounds) {
    struct Case {
        double load;
        long processors;
        double factor;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const Case& c : std::vector<Case>{{0.0, 8, 1.0},
                                           {7.9, 8, 1.0},
                                           {16.0, 8, 2.0},
                                           {50.0, 8, 6.0},
                                           {30.0, 8, 3.75},
                                           {5.0, 2, 2.5},
                                           {1000.0, 8, kMaxLoadFactor},
                                           {-1.0, 8, 1.0},
                                           {nan, 8, 1.0},
                                           {16.0, 0, 1.0}}) {
        EXPECT_DOUBLE_EQ(LoadFactorOf(c.load, c.processors), c.factor) << c.load << " over " << c.processors;
    }
}

// Class of fault: the factor divided by every processor online while the
// model-import helpers were counted by the affinity, so that a server
// under a taskset stretched its bounds less than its load asked for. On a
// thread of one and of two processors, the factor's processors are one and
// two.
TEST(TestWaits, TheLoadFactorsProcessorsAreThoseOfTheAffinity) {
    const std::vector<int> processors = AffinityProcessors(2);
    ASSERT_FALSE(processors.empty());
    for (size_t count = 1; count <= processors.size(); ++count) {
        long seen = 0;
        std::thread narrowed([&] {
            cpu_set_t set;
            CPU_ZERO(&set);
            for (size_t i = 0; i < count; ++i) {
                CPU_SET(processors[i], &set);
            }
            if (sched_setaffinity(0, sizeof(set), &set) == 0) {
                seen = ProcessorsForThisProcess();
            }
        });
        narrowed.join();
        EXPECT_EQ(seen, static_cast<long>(count));
    }
}

// A clock and a load the test sets.
struct FakeMachine {
    ScaledDeadline::Clock::time_point now{};
    double factor = 1.0;
    int loadReadings = 0;

    ScaledDeadline Deadline(int64_t timeoutMs) {
        return ScaledDeadline(
            timeoutMs,
            [this] {
                ++loadReadings;
                return factor;
            },
            [this] { return now; });
    }
    void Advance(int64_t ms) { now += std::chrono::milliseconds(ms); }
};

// A load that grew after the wait began (the load average follows it late)
// stretches the deadline when it would have passed; a load that fell
// again does not shorten it.
TEST(TestWaits, ADeadlineStretchesWhenTheLoadGrowsWhileItRuns) {
    FakeMachine machine;
    ScaledDeadline deadline = machine.Deadline(100);
    const int64_t limitMs = 100 * WaitFactor();
    machine.Advance(limitMs);
    EXPECT_FALSE(deadline.Passed());
    machine.factor = 3.0;
    machine.Advance(1);
    EXPECT_FALSE(deadline.Passed()) << "the grown load did not stretch it";
    machine.factor = 1.0;
    machine.Advance(2 * limitMs - 2);
    EXPECT_FALSE(deadline.Passed()) << "the fallen load shortened it";
    machine.Advance(2);
    EXPECT_TRUE(deadline.Passed());
}

// The load is read once at the start and then only when the deadline seems
// to have passed, not on each look of a polling wait.
TEST(TestWaits, ADeadlineReadsTheLoadOnlyWhenItSeemsToHavePassed) {
    FakeMachine machine;
    ScaledDeadline deadline = machine.Deadline(1000);
    for (int i = 0; i < 100; ++i) {
        machine.Advance(1);
        EXPECT_FALSE(deadline.Passed());
    }
    EXPECT_EQ(machine.loadReadings, 1);
    machine.Advance(1000 * WaitFactor());
    EXPECT_TRUE(deadline.Passed());
    EXPECT_EQ(machine.loadReadings, 2);
}

}  // namespace
}  // namespace qv::test
