// The Vulkan context's command ring and submissions, with the runtime's
// submit and wait faked where a test needs to see or steer them.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "vulkan/vulkanfenceresource.h"
#include "vulkan/vulkansemaphoreresource.h"
#include "vulkantestsupport.h"

namespace qv::graphics::DriverInterface {
namespace {

using test::ScopedVulkanFake;
using test::VulkanContextTest;

// What the fakes saw, and what they pass on to.
struct Recorded {
    PFN_vkQueueSubmit realSubmit = nullptr;
    PFN_vkWaitForFences realWait = nullptr;
    std::vector<uint32_t> waitCounts;
    std::vector<uint32_t> signalCounts;
    std::vector<VkFence> waitedFences;
    int lostSubmits = 0;  // answered VK_ERROR_DEVICE_LOST before passing on
    VkResult failWith = VK_SUCCESS;
    int calls = 0;
};
Recorded g_recorded;

VkResult VKAPI_CALL RecordingSubmit(VkQueue queue, uint32_t count, const VkSubmitInfo* submits, VkFence fence) {
    ++g_recorded.calls;
    if (g_recorded.failWith != VK_SUCCESS) {
        return g_recorded.failWith;
    }
    if (g_recorded.lostSubmits > 0) {
        --g_recorded.lostSubmits;
        return VK_ERROR_DEVICE_LOST;
    }
    g_recorded.waitCounts.push_back(submits[0].waitSemaphoreCount);
    g_recorded.signalCounts.push_back(submits[0].signalSemaphoreCount);
    return g_recorded.realSubmit(queue, count, submits, fence);
}

VkResult VKAPI_CALL RecordingWait(VkDevice device, uint32_t count, const VkFence* fences, VkBool32 all,
                                  uint64_t timeout) {
    g_recorded.waitedFences.insert(g_recorded.waitedFences.end(), fences, fences + count);
    return g_recorded.realWait(device, count, fences, all, timeout);
}

class VulkanFlushTest : public VulkanContextTest {
protected:
    void SetUp() override {
        VulkanContextTest::SetUp();
        g_recorded = Recorded{};
        g_recorded.realSubmit = vkQueueSubmit;
        g_recorded.realWait = vkWaitForFences;
    }
};

TEST_F(VulkanFlushTest, TheRingWaitsForASlotOnlyWhenItComesBack) {
    ScopedVulkanFake wait(vkWaitForFences, &RecordingWait);
    EXPECT_EQ(m_context->GetCurrentSlot(), 1u);
    ASSERT_TRUE(m_context->Flush({}, {}));
    EXPECT_TRUE(m_context->IsSlotPending(1));
    EXPECT_EQ(m_context->GetCurrentSlot(), 2u);
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(m_context->Flush({}, {}));
    }
    EXPECT_EQ(m_context->GetCurrentSlot(), 0u);
    EXPECT_TRUE(g_recorded.waitedFences.empty()) << "nine flushes never wait";
    // The tenth submits slot 0, then waits for slot 1's first submission.
    ASSERT_TRUE(m_context->Flush({}, {}));
    EXPECT_EQ(m_context->GetCurrentSlot(), 1u);
    ASSERT_EQ(g_recorded.waitedFences.size(), 1u);
    EXPECT_EQ(g_recorded.waitedFences[0], m_context->GetSlotFence(1));
    EXPECT_FALSE(m_context->IsSlotPending(1));
}

TEST_F(VulkanFlushTest, AFlushWithAFenceLeavesItsSlotUnmarked) {
    auto fence = m_context->CreateFenceResource({});
    ASSERT_TRUE(fence);
    const uint32_t slot = m_context->GetCurrentSlot();
    ASSERT_TRUE(m_context->Flush(fence, {}));
    EXPECT_FALSE(m_context->IsSlotPending(slot));
    EXPECT_TRUE(fence->Wait());
    EXPECT_TRUE(fence->Wait()) << "a signalled fence returns at once";
    EXPECT_TRUE(fence->Release());
    EXPECT_EQ(m_context->GetSharedGroup()->GetShareableCount(), 0u);
}

TEST_F(VulkanFlushTest, PendingSemaphoresGoWithExactlyOneSubmission) {
    ScopedVulkanFake submit(vkQueueSubmit, &RecordingSubmit);
    auto semaphore = m_context->CreateVulkanSemaphoreResource();
    ASSERT_TRUE(semaphore);
    // Signalled by the first submission, waited for by the second only.
    m_context->AddSignalSemaphore(semaphore);
    ASSERT_TRUE(m_context->Flush({}, {}));
    m_context->AddWaitSemaphore(semaphore);
    ASSERT_TRUE(m_context->Flush({}, {}));
    ASSERT_TRUE(m_context->Flush({}, {}));
    // A fence's wait set goes with the submission that signals it.
    m_context->AddSignalSemaphore(semaphore);
    ASSERT_TRUE(m_context->Flush({}, {}));
    auto fence = m_context->CreateFenceResource({semaphore});
    ASSERT_TRUE(m_context->Flush(fence, {semaphore}));
    EXPECT_TRUE(fence->Wait());
    EXPECT_EQ(g_recorded.signalCounts, (std::vector<uint32_t>{1, 0, 0, 1, 1}));
    EXPECT_EQ(g_recorded.waitCounts, (std::vector<uint32_t>{0, 1, 0, 0, 1}));
    // Leave the semaphore unsignalled for its release.
    m_context->AddWaitSemaphore(semaphore);
    ASSERT_TRUE(m_context->Flush({}, {}));
    fence->Release();
    semaphore->Release();
}

TEST_F(VulkanFlushTest, ALostDeviceIsTriedAgainForASecond) {
    ScopedVulkanFake submit(vkQueueSubmit, &RecordingSubmit);
    g_recorded.lostSubmits = 2;
    EXPECT_TRUE(m_context->Flush({}, {}));
    EXPECT_EQ(g_recorded.calls, 3);

    g_recorded.calls = 0;
    g_recorded.failWith = VK_ERROR_DEVICE_LOST;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(m_context->Flush({}, {}));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(1000));
    EXPECT_LT(elapsed, std::chrono::milliseconds(5000));
    EXPECT_GT(g_recorded.calls, 1);
}

// A failed submission never carried its slot's fence: coming back to the
// slot must not wait for it (that wait would never end).
TEST_F(VulkanFlushTest, AFailedSubmissionLeavesNoSlotToWaitFor) {
    {
        ScopedVulkanFake submit(vkQueueSubmit, &RecordingSubmit);
        g_recorded.failWith = VK_ERROR_OUT_OF_HOST_MEMORY;
        const uint32_t slot = m_context->GetCurrentSlot();
        EXPECT_FALSE(m_context->Flush({}, {}));
        EXPECT_FALSE(m_context->IsSlotPending(slot));
    }
    for (uint32_t i = 0; i < VulkanRenderDeviceContext::kRingSize + 1; ++i) {
        ASSERT_TRUE(m_context->Flush({}, {}));
    }
}

}  // namespace
}  // namespace qv::graphics::DriverInterface
