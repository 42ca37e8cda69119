// VulkanFenceResource: a fence for one submission, usable from the contexts
// of its group. Exported as a descriptor and imported into every context when
// the device can; otherwise it lives in its own context only.
//
// Threads: used from the threads on which its group's contexts are current.
// Release before dropping the last reference (the group holds one).
#pragma once

#include <set>

#include <graphicsdriverinterface/resource.h>

#include "vulkanshareable.h"
#include <systemcalls/owneddescriptor.h>
#include <vkruntimeloader/vkruntimeloader.h>

namespace qv::graphics::DriverInterface {

class VulkanFenceResource : public FenceResource, public VulkanShareableTemplate<VkFence> {
public:
    explicit VulkanFenceResource(VulkanContextPtr context) : m_context(std::move(context)) {}

    // Creates the fence (unsignalled), exportable when the device can.
    bool Init(const std::set<std::shared_ptr<SemaphoreResource>>& waitSemaphores);
    // The fence of the calling thread's context (else the own context's);
    // null when that context has none.
    void* Export() override;
    // Destroys every context's fence and the own one, closes the descriptor
    // and leaves the group. A second call does nothing.
    bool Release() override;
    // Blocks until signalled; needs a current context of the group.
    bool Wait() override;

    // What the submission that signals this fence waits for.
    const std::set<std::shared_ptr<SemaphoreResource>>& GetWaitSemaphores() const { return m_waitSemaphores; }

protected:
    bool CreateVkHandles(const VulkanContextPtr& context, VkFence* fence) override;
    bool ClearVkHandles(const VulkanContextPtr& context, VkFence fence) override;

private:
    std::set<std::shared_ptr<SemaphoreResource>> m_waitSemaphores;
    VulkanContextPtr m_context;
    VkFence m_fence = VK_NULL_HANDLE;
    OwnedDescriptor m_exportedFd;
    bool m_exportable = false;
    bool m_released = false;
};

}  // namespace qv::graphics::DriverInterface
