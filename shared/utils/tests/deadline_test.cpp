// Deadlines from durations of any size.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include <utils/deadline.h>

namespace qv {
namespace {

using Clock = std::chrono::steady_clock;

// Class of fault: a duration added to the clock as it came (10^13 ms is
// past the 292 years its nanoseconds hold) wrapped into the past and ended
// a wait at once. Every length from none to the largest integer gives a
// deadline no earlier than its start, later the longer it is, and the
// clock's last time once it passes the clock's range.
TEST(Deadline, AnyDurationGivesADeadlineThatIsNotInThePast) {
    const Clock::time_point now = Clock::now();
    struct Case {
        int64_t ms;
        Clock::time_point expected;
    };
    const Case cases[] = {
        {INT64_MIN, now},
        {-1, now},
        {0, now},
        {1, now + std::chrono::milliseconds(1)},
        {600000, now + std::chrono::minutes(10)},
        {10000000000000, Clock::time_point::max()},
        {INT64_MAX / 1000000, Clock::time_point::max()},
        {INT64_MAX, Clock::time_point::max()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ms);
        EXPECT_EQ(DeadlineAfterMs(now, c.ms), c.expected);
    }
    // Just below the clock's range: still a time of its own.
    const int64_t left = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now).count();
    EXPECT_LT(DeadlineAfterMs(now, left - 1), Clock::time_point::max());
    EXPECT_GT(DeadlineAfterMs(now, left - 1), now);
}

}  // namespace
}  // namespace qv
