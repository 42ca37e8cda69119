// VulkanExternalMemory: the memory's description and its semaphore.
#include "vulkanexternalmemory.h"

#include "vulkanrenderdevicecontext.h"
#include "vulkansemaphoreresource.h"

namespace qv::graphics::DriverInterface {

// m_context must already be set. The handles and size are stored only once the semaphore exists,
// so a failure leaves them as they were.
bool VulkanExternalMemory::Init(void* memoryHandle, uint64_t size) {
    m_semaphore = m_context->CreateVulkanSemaphoreResource();
    if (!m_semaphore) {
        return false;
    }
    m_semaphoreHandle = m_semaphore->GetHandle();
    m_memoryHandle = memoryHandle;
    m_size = size;
    return true;
}

// The memory handle is only forgotten here, not closed or freed. A second call finds no semaphore
// and does nothing more.
bool VulkanExternalMemory::Release() {
    m_memoryHandle = nullptr;
    m_semaphoreHandle = nullptr;
    if (m_semaphore) {
        m_semaphore->Release();
        m_semaphore.reset();
    }
    return true;
}

// Passes the semaphore to the context instead of signalling it here. False before a successful
// Init and after Release.
bool VulkanExternalMemory::Signal() {
    if (!m_semaphore) {
        return false;
    }
    m_context->AddSignalSemaphore(m_semaphore);
    return true;
}

bool VulkanExternalMemory::WaitSemaphore() {
    if (!m_semaphore) {
        return false;
    }
    // This is the same semaphore that Signal passes on, so both sides order work on this one
    // memory.
    m_context->AddWaitSemaphore(m_semaphore);
    return true;
}

}  // namespace qv::graphics::DriverInterface
