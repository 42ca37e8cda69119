// VulkanExternalMemory: a surface's exported memory with the semaphore that
// orders access to it, as handed to another API or process. The memory
// descriptor belongs to the surface; the semaphore is this object's.
//
// Threads: the thread that owns its context.
#pragma once

#include <cstdint>
#include <memory>

#include <graphicsdriverinterface/resource.h>

namespace qv::graphics::DriverInterface {

class VulkanRenderDeviceContext;
class VulkanSemaphoreResource;

class VulkanExternalMemory : public ExternalMemory {
public:
    explicit VulkanExternalMemory(std::shared_ptr<VulkanRenderDeviceContext> context)
        : m_context(std::move(context)) {}

    // Makes the semaphore; false without one.
    bool Init(void* memoryHandle, uint64_t size);
    // Clears the handles and releases the semaphore; the size stays.
    bool Release() override;
    void* GetHandle() override { return m_memoryHandle; }
    // Null when the device cannot export semaphores.
    void* GetSemaphoreHandle() override { return m_semaphoreHandle; }
    // The context's next submission signals the semaphore.
    bool Signal() override;
    // The context's next submission waits for the semaphore.
    bool WaitSemaphore() override;
    uint64_t GetSize() override { return m_size; }

private:
    std::shared_ptr<VulkanRenderDeviceContext> m_context;
    std::shared_ptr<VulkanSemaphoreResource> m_semaphore;
    void* m_semaphoreHandle = nullptr;
    void* m_memoryHandle = nullptr;
    uint64_t m_size = 0;
};

}  // namespace qv::graphics::DriverInterface
