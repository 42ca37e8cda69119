// WakeEvent: signals are kept until taken, several count as one, and a
// signal from another thread ends a long wait.
#include <gtest/gtest.h>

#include <thread>

#include <utils/wakeevent.h>

namespace qv {
namespace {

TEST(WakeEventTest, SignalsAreKeptUntilTakenAndCountAsOne) {
    WakeEvent wake;
    ASSERT_GE(wake.GetDescriptor(), 0);
    EXPECT_FALSE(wake.Clear());
    EXPECT_FALSE(wake.Wait(0));
    wake.Signal();
    wake.Signal();
    EXPECT_TRUE(wake.Wait(0));
    EXPECT_FALSE(wake.Clear());
    wake.Signal();
    EXPECT_TRUE(wake.Clear());
    EXPECT_FALSE(wake.Wait(0));
}

TEST(WakeEventTest, ASignalFromAnotherThreadEndsAnHourLongWait) {
    WakeEvent wake;
    std::thread signaller([&wake] { wake.Signal(); });
    EXPECT_TRUE(wake.Wait(3'600'000'000'000));
    signaller.join();
    EXPECT_FALSE(wake.Clear());
}

}  // namespace
}  // namespace qv
