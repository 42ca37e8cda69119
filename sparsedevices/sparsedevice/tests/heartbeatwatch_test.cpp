// The heartbeat watch on an in-process hub that beats every 50 ms: its
// time-out counted on the clock it is given, stretched by the load, and its
// last look for a beat before the hub is taken for lost.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>

#include <hubstandin/hubclient.h>
#include <hubstandin/hubfixture.h>
#include <utils/runclock.h>
#include <utilstestsupport/testwaits.h>

#include "heartbeatwatch.h"
#include "hubtestsupport.h"

namespace qv::sd {
namespace {

using qv::test::WaitUntil;

constexpr int64_t kMsNs = 1'000'000;

class HeartbeatWatchTest : public test::HubTest {
protected:
    // Settings on the hub's heartbeat that count beats and the loss.
    HeartbeatWatch::Settings Watching(int64_t timeoutMs) {
        HeartbeatWatch::Settings settings;
        settings.address = m_hub->Addresses().heartbeat;
        settings.name = standin::test::UniqueName("watch");
        settings.timeoutNs = timeoutMs * kMsNs;
        settings.onHeartbeat = [this] { ++beats; };
        settings.onLost = [this] { lost = true; };
        settings.loadFactor = [] { return 1.0; };
        return settings;
    }

    std::atomic<int> beats{0};
    std::atomic<bool> lost{false};
};

// Class of fault: a server continued after a stop longer than the time-out
// compared its clock before its socket's I/O thread had handed it the
// beats the hub sent meanwhile (they wait in the kernel's buffer), and
// ended though its hub beat all along. On a clock the test moves: the hub
// falls silent, the clock jumps 40 s past the last beat (as the steady
// clock does across such a stop) and the watch looks at it; the beats that
// come after that, the clock still, keep the hub, and so do the beats
// after the clock moves on.
TEST_F(HeartbeatWatchTest, BeatsThatArriveAfterItsClockJumpedPastTheTimeOutKeepTheHub) {
    std::atomic<int64_t> nowNs{0};
    std::atomic<int> looks{0};
    HeartbeatWatch::Settings settings = Watching(500);
    settings.now = [&] {
        ++looks;
        return RunClock::time_point(std::chrono::nanoseconds(nowNs.load()));
    };
    const auto looked = [&](int times) {
        const int seen = looks.load();
        return WaitUntil([&] { return looks.load() >= seen + times || lost.load(); });
    };
    HeartbeatWatch watch;
    ASSERT_TRUE(watch.Start(m_client->Provider(), settings));
    ASSERT_TRUE(WaitUntil([this] { return beats.load() >= 3; }));
    // Silent: no beat comes between three looks (one on its way when the
    // beats paused may still come first).
    m_hub->Hub().SetHeartbeatPaused(true);
    ASSERT_TRUE(WaitUntil([&] {
        const int before = beats.load();
        return looked(3) && beats.load() == before;
    }));
    const int silentBeats = beats.load();
    nowNs = 40'000 * kMsNs;
    ASSERT_TRUE(looked(2));
    EXPECT_FALSE(lost.load());
    m_hub->Hub().SetHeartbeatPaused(false);
    ASSERT_TRUE(WaitUntil([&] { return beats.load() > silentBeats || lost.load(); }));
    EXPECT_FALSE(lost.load());
    nowNs = 45'000 * kMsNs;
    const int resumedBeats = beats.load();
    ASSERT_TRUE(WaitUntil([&] { return beats.load() >= resumedBeats + 5 || lost.load(); }));
    EXPECT_FALSE(lost.load());
    watch.Stop();
}

// A silent hub: on a clock the test moves, the watch takes it for lost only
// once the time-out stretched by the load (read when the time-out, and then
// the stretched one, seem to have passed) and the last look stretched alike
// have passed; a beat in the last look keeps it. Each step sets the clock
// and lets the watch look at it twice.
TEST_F(HeartbeatWatchTest, ASilentHubIsLostAfterTheStretchedTimeOutAndTheLastLookOnly) {
    for (const bool beatInTheLastLook : {false, true}) {
        SCOPED_TRACE(beatInTheLastLook ? "a beat in the last look" : "no beat");
        beats = 0;
        lost = false;
        m_hub->Hub().SetHeartbeatPaused(true);
        std::atomic<int64_t> nowNs{0};
        std::atomic<int> looks{0};
        std::atomic<int> loadReadings{0};
        HeartbeatWatch::Settings settings = Watching(1000);
        settings.now = [&] {
            ++looks;
            return RunClock::time_point(std::chrono::nanoseconds(nowNs.load()));
        };
        settings.loadFactor = [&] {
            ++loadReadings;
            return 2.0;
        };
        HeartbeatWatch watch;
        ASSERT_TRUE(watch.Start(m_client->Provider(), settings));
        const auto at = [&](int64_t ms) {
            nowNs = ms * kMsNs;
            const int seen = looks.load();
            return WaitUntil([&] { return looks.load() >= seen + 2 || lost.load(); });
        };
        // The time-out (1 s) stretched twice, then the last look (1 s)
        // stretched twice.
        ASSERT_TRUE(at(999));
        EXPECT_EQ(loadReadings.load(), 0);
        ASSERT_TRUE(at(1001));
        EXPECT_EQ(loadReadings.load(), 1);
        ASSERT_TRUE(at(1999));
        EXPECT_EQ(loadReadings.load(), 1);
        ASSERT_TRUE(at(2001));
        EXPECT_EQ(loadReadings.load(), 2);
        ASSERT_TRUE(at(3999));
        EXPECT_FALSE(lost.load());
        if (beatInTheLastLook) {
            m_hub->Hub().SetHeartbeatPaused(false);
            ASSERT_TRUE(WaitUntil([this] { return beats.load() >= 1; }));
            ASSERT_TRUE(at(4001));
            EXPECT_FALSE(lost.load());
        } else {
            nowNs = 4001 * kMsNs;
            EXPECT_TRUE(WaitUntil([this] { return lost.load(); }));
        }
        EXPECT_EQ(loadReadings.load(), 2);
        watch.Stop();
    }
}

}  // namespace
}  // namespace qv::sd
