// The test points and their schedule: actions on the arriving thread by name
// and subject, as often as asked; holds; a section a lock keeps whole; no
// action once the schedule ends.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <utils/testpoint.h>
#include <utilstestsupport/testpoints.h>

namespace qv::test {
namespace {

TEST(TestPointSchedule, ActsAtTheNamedPointAboutItsSubjectAsOftenAsAsked) {
    int first = 0;
    int second = 0;
    const int subject = 0;
    const int other = 0;
    {
        TestPointSchedule schedule;
        schedule.At("counted", &subject, [&] { ++first; }, 2);
        schedule.At("any", nullptr, [&] { ++second; });
        ReachTestPoint("counted", &other);
        ReachTestPoint("elsewhere", &subject);
        for (int i = 0; i < 3; ++i) {
            ReachTestPoint("counted", &subject);
        }
        ReachTestPoint("any", &other);
        ReachTestPoint("any");
    }
    EXPECT_EQ(first, 2);
    EXPECT_EQ(second, 1);
    ReachTestPoint("counted", &subject);
    EXPECT_EQ(first, 2) << "a point does nothing once the schedule ended";
}

TEST(TestPointSchedule, HoldsTheArrivingThreadUntilReleasedOrTheScheduleEnds) {
    for (const bool release : {true, false}) {
        SCOPED_TRACE(release ? "released" : "the schedule ended");
        std::atomic<bool> past{false};
        std::thread thread;
        {
            TestPointSchedule schedule;
            std::shared_ptr<ThreadHold> hold = schedule.HoldAt("held");
            thread = std::thread([&] {
                ReachTestPoint("held");
                past.store(true);
            });
            EXPECT_TRUE(hold->WaitArrived());
            EXPECT_FALSE(past.load());
            if (release) {
                hold->Release();
                thread.join();
                EXPECT_TRUE(past.load());
            }
        }
        if (!release) {
            thread.join();
            EXPECT_TRUE(past.load());
        }
    }
}

// A thread held inside a section: another thread's section finishes meanwhile
// only when no lock keeps the two apart.
TEST(TestPointSchedule, TellsWhetherASectionIsKeptWhole) {
    for (const bool locked : {true, false}) {
        SCOPED_TRACE(locked ? "locked" : "not locked");
        std::mutex mutex;
        int value = 0;
        auto section = [&] {
            std::unique_lock lock(mutex, std::defer_lock);
            if (locked) {
                lock.lock();
            }
            const int read = value;
            ReachTestPoint("section", &mutex);
            value = read + 1;
        };
        TestPointSchedule schedule;
        std::shared_ptr<ThreadHold> hold = schedule.HoldAt("section", &mutex);
        std::thread first(section);
        EXPECT_TRUE(hold->WaitArrived());
        EXPECT_EQ(FinishesWhileHeld(*hold, section), !locked);
        first.join();
        EXPECT_EQ(value, locked ? 2 : 1) << "an update lost";
    }
}

}  // namespace
}  // namespace qv::test
