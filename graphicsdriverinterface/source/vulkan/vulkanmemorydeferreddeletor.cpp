// VulkanMemoryDeferredDeletor: delayed frees on task threads.
#include "vulkanmemorydeferreddeletor.h"

#include <thread>

#include <logging/logger.h>

namespace qv::graphics::DriverInterface {

// Frees device memory after a fixed delay, with one async task for each block.
// RegisterDeferredDeletion keeps the task's future in m_pending; the task frees the memory, moves
// its future to m_done and notifies. WaitForPendingDeletions refuses new work and waits until
// m_pending is empty, so it has to run before the device is destroyed.
VulkanMemoryDeferredDeletor::~VulkanMemoryDeferredDeletor() {
    WaitForPendingDeletions();
}

void VulkanMemoryDeferredDeletor::RegisterDeferredDeletion(VkDevice device, VkDeviceMemory memory) {
    std::lock_guard lock(m_mutex);
    if (m_shuttingDown) {
        LOG_WARNING("Failed to perform deferred deletion while shutting down ...");
        return;
    }
    const uint64_t id = ++m_lastId;
    // A task cannot destroy its own future; the finished ones go here.
    m_done.clear();
    // The mutex is held while the task starts, so the task cannot look for its id before the
    // future is stored.
    m_pending.emplace(id, std::async(std::launch::async, &VulkanMemoryDeferredDeletor::DeferredDelete, this, id,
                                     device, memory));
}

void VulkanMemoryDeferredDeletor::DeferredDelete(uint64_t id, VkDevice device, VkDeviceMemory memory) {
    std::this_thread::sleep_for(kDelay);
    {
        std::lock_guard lock(m_mutex);
        vkFreeMemory(device, memory, nullptr);
        auto found = m_pending.find(id);
        if (found != m_pending.end()) {
            m_done.emplace(id, std::move(found->second));
            m_pending.erase(found);
        }
    }
    m_finished.notify_all();
}

void VulkanMemoryDeferredDeletor::WaitForPendingDeletions() {
    std::unique_lock lock(m_mutex);
    m_shuttingDown = true;
    m_finished.wait(lock, [this] { return m_pending.empty(); });
    // The tasks have done their work; their futures join their threads.
    auto done = std::move(m_done);
    m_done.clear();
    lock.unlock();
    // Destroying a std::async future blocks until its thread ends, hence after the unlock.
    done.clear();
}

size_t VulkanMemoryDeferredDeletor::GetPendingCount() {
    std::lock_guard lock(m_mutex);
    return m_pending.size();
}

}  // namespace qv::graphics::DriverInterface
