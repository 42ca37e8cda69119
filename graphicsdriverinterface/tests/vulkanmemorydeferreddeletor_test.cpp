// Deferred frees: half a second late, and none once shutting down. The
// runtime's free is faked: no device is needed.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "vulkan/vulkanmemorydeferreddeletor.h"
#include "vulkantestsupport.h"

namespace qv::graphics::DriverInterface {
namespace {

using Clock = std::chrono::steady_clock;

struct Freed {
    VkDeviceMemory memory;
    Clock::time_point at;
};
// Guards g_freed, as a free may arrive on a thread other than the test's.
std::mutex g_freedMutex;
std::vector<Freed> g_freed;

// Stands in for vkFreeMemory, so its signature must match. It releases nothing and notes only the
// handle and the time.
void VKAPI_CALL RecordingFree(VkDevice, VkDeviceMemory memory, const VkAllocationCallbacks*) {
    std::lock_guard lock(g_freedMutex);
    g_freed.push_back({memory, Clock::now()});
}

// The number is just a label to record; no memory lies behind it.
VkDeviceMemory FakeMemory(uintptr_t value) {
    return reinterpret_cast<VkDeviceMemory>(value);
}

TEST(VulkanMemoryDeferredDeletorTest, FreesLandHalfASecondLateAndNoneAfterShutdown) {
    // Declared before the deletor, so it is destroyed after it and the fake stays in place for the
    // deletor's whole life.
    test::ScopedVulkanFake fake(vkFreeMemory, &RecordingFree);
    g_freed.clear();
    VulkanMemoryDeferredDeletor deletor;
    const Clock::time_point start = Clock::now();
    deletor.RegisterDeferredDeletion(VK_NULL_HANDLE, FakeMemory(0x10));
    deletor.RegisterDeferredDeletion(VK_NULL_HANDLE, FakeMemory(0x20));
    EXPECT_EQ(deletor.GetPendingCount(), 2u);
    {
        std::lock_guard lock(g_freedMutex);
        EXPECT_TRUE(g_freed.empty()) << "registration never frees at once";
    }
    deletor.WaitForPendingDeletions();
    const auto waited = Clock::now() - start;
    // The lower bound is the delay itself; the upper one leaves room for a slow machine.
    EXPECT_GE(waited, std::chrono::milliseconds(500));
    EXPECT_LT(waited, std::chrono::milliseconds(3000));
    ASSERT_EQ(g_freed.size(), 2u);
    for (const Freed& freed : g_freed) {
        EXPECT_GE(freed.at - start, std::chrono::milliseconds(500));
    }
    EXPECT_EQ(deletor.GetPendingCount(), 0u);

    // Shutting down for good: refused, left allocated.
    deletor.RegisterDeferredDeletion(VK_NULL_HANDLE, FakeMemory(0x30));
    // The earlier wait also ended registration, so 0x30 is not queued.
    EXPECT_EQ(deletor.GetPendingCount(), 0u);
    const Clock::time_point again = Clock::now();
    deletor.WaitForPendingDeletions();
    EXPECT_LT(Clock::now() - again, std::chrono::milliseconds(100)) << "nothing pending: returns at once";
    // Still the first two handles: the refused one was not freed by the second wait either.
    EXPECT_EQ(g_freed.size(), 2u);
}

}  // namespace
}  // namespace qv::graphics::DriverInterface
