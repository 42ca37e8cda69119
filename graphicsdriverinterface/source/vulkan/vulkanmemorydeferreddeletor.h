// VulkanMemoryDeferredDeletor: frees device memory half a second after it is
// handed over, each free on a task thread of its own, so the recording thread
// never waits for frees.
//
// Threads: any; m_mutex guards every member. A task holds the mutex only
// around its free and the move of its future; the 500 ms wait is outside it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>
#include <unordered_map>

#include <vkruntimeloader/vkruntimeloader.h>

namespace qv::graphics::DriverInterface {

class VulkanMemoryDeferredDeletor {
public:
    static constexpr std::chrono::milliseconds kDelay{500};

    VulkanMemoryDeferredDeletor() = default;
    // Waits for the pending deletions.
    ~VulkanMemoryDeferredDeletor();
    VulkanMemoryDeferredDeletor(const VulkanMemoryDeferredDeletor&) = delete;
    VulkanMemoryDeferredDeletor& operator=(const VulkanMemoryDeferredDeletor&) = delete;

    // Frees memory kDelay from now; refused with a warning (memory left
    // allocated) once shutting down.
    void RegisterDeferredDeletion(VkDevice device, VkDeviceMemory memory);
    // Starts shutting down (for good) and blocks until nothing is pending.
    void WaitForPendingDeletions();

    size_t GetPendingCount();

private:
    void DeferredDelete(uint64_t id, VkDevice device, VkDeviceMemory memory);

    bool m_shuttingDown = false;
    uint64_t m_lastId = 0;
    std::mutex m_mutex;
    std::condition_variable m_finished;
    std::unordered_map<uint64_t, std::future<void>> m_pending;
    std::unordered_map<uint64_t, std::future<void>> m_done;
};

}  // namespace qv::graphics::DriverInterface
