// VulkanSemaphoreResource: a binary semaphore, waited for and signalled only
// through submissions (a context's pending sets). Exported as a descriptor
// and imported into every context of its group when the device can;
// otherwise it lives in its own context only and has no handle for others.
//
// Threads: as VulkanFenceResource.
#pragma once

#include <graphicsdriverinterface/resource.h>

#include "vulkanshareable.h"
#include <systemcalls/owneddescriptor.h>
#include <vkruntimeloader/vkruntimeloader.h>

namespace qv::graphics::DriverInterface {

class VulkanSemaphoreResource : public SemaphoreResource, public VulkanShareableTemplate<VkSemaphore> {
public:
    explicit VulkanSemaphoreResource(VulkanContextPtr context) : m_context(std::move(context)) {}

    bool Init();
    // The semaphore of the calling thread's context (else the own
    // context's); null when that context has none.
    void* Export() override;
    bool Release() override;
    // The exported descriptor as a handle; null when the device cannot
    // export semaphores.
    void* GetHandle() const;

protected:
    bool CreateVkHandles(const VulkanContextPtr& context, VkSemaphore* semaphore) override;
    bool ClearVkHandles(const VulkanContextPtr& context, VkSemaphore semaphore) override;

private:
    VulkanContextPtr m_context;
    VkSemaphore m_semaphore = VK_NULL_HANDLE;
    OwnedDescriptor m_exportedFd;
    bool m_exportable = false;
    bool m_released = false;
};

}  // namespace qv::graphics::DriverInterface
