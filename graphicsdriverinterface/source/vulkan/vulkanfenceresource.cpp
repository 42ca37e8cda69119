// VulkanFenceResource: creation, export and import, waits.
#include "vulkanfenceresource.h"

#include <unistd.h>

#include <logging/logger.h>
#include <vkutils/vkutils.h>

#include "vulkanformats.h"
#include "vulkanrenderdevicecontext.h"
#include "vulkanrenderdevicecontextgroup.h"

namespace qv::graphics::DriverInterface {

using VulkanUtils::VkCheck;
using VulkanUtils::VkResultDigits;

// Gives one submission a fence that the other contexts of its group can wait on too. Init creates
// the fence in the owning context and, where the device can, exports it once to a descriptor;
// CreateVkHandles then makes a context's own fence by importing a duplicate of that descriptor.
// Export picks the handle that fits the calling thread, and Wait blocks on it. If Init fails half
// way, the fence made so far stays in m_fence, so the caller must still call Release.
bool VulkanFenceResource::Init(const std::set<std::shared_ptr<SemaphoreResource>>& waitSemaphores) {
    m_exportable = m_context->CanExportFences();
    VkExportFenceCreateInfo exportInfo{};
    exportInfo.sType = VK_STRUCTURE_TYPE_EXPORT_FENCE_CREATE_INFO;
    exportInfo.handleTypes = VK_EXTERNAL_FENCE_HANDLE_TYPE_OPAQUE_FD_BIT;
    VkFenceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    info.pNext = m_exportable ? &exportInfo : nullptr;
    VkResult result = vkCreateFence(m_context->GetDevice(), &info, nullptr, &m_fence);
    if (!VkCheck(result, "vkCreateFence")) {
        m_fence = VK_NULL_HANDLE;
        return false;
    }
    m_waitSemaphores = waitSemaphores;
    if (m_exportable) {
        VkFenceGetFdInfoKHR get{};
        get.sType = VK_STRUCTURE_TYPE_FENCE_GET_FD_INFO_KHR;
        get.fence = m_fence;
        get.handleType = VK_EXTERNAL_FENCE_HANDLE_TYPE_OPAQUE_FD_BIT;
        int exported = -1;
        result = vkGetFenceFdKHR(m_context->GetDevice(), &get, &exported);
        if (!VkCheck(result, "vkGetFenceFdKHR", VkResultDigits::Decimal)) {
            return false;
        }
        m_exportedFd.Reset(exported);
    }
    return true;
}

bool VulkanFenceResource::CreateVkHandles(const VulkanContextPtr& context, VkFence* fence) {
    if (!m_exportable) {
        // The own fence serves its own context only.
        if (context != m_context) {
            return false;
        }
        *fence = m_fence;
        return true;
    }
    VkFenceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    VkResult result = vkCreateFence(context->GetDevice(), &info, nullptr, fence);
    if (!VkCheck(result, "vkCreateFence")) {
        return false;
    }
    VkImportFenceFdInfoKHR import{};
    import.sType = VK_STRUCTURE_TYPE_IMPORT_FENCE_FD_INFO_KHR;
    import.fence = *fence;
    import.handleType = VK_EXTERNAL_FENCE_HANDLE_TYPE_OPAQUE_FD_BIT;
    // A successful import takes the descriptor it is given.
    OwnedDescriptor copy = m_exportedFd.Duplicate();
    import.fd = copy.Get();
    result = vkImportFenceFdKHR(context->GetDevice(), &import);
    if (!VkCheck(result, "vkImportFenceFdKHR")) {
        vkDestroyFence(context->GetDevice(), *fence, nullptr);
        return false;
    }
    // Vulkan owns the descriptor after a successful import, so copy gives it up here. The failure
    // path above skips this step because a failed import leaves the descriptor with the caller.
    copy.Release();
    return true;
}

bool VulkanFenceResource::ClearVkHandles(const VulkanContextPtr& context, VkFence fence) {
    // Without export the handle handed out is m_fence itself. Release destroys that one later, so
    // destroying it here as well would free it twice.
    if (fence != m_fence) {
        vkDestroyFence(context->GetDevice(), fence, nullptr);
    }
    return true;
}

void* VulkanFenceResource::Export() {
    VkFence fence = VK_NULL_HANDLE;
    // The result is not looked at: fence starts as null, and Wait and Flush test the returned
    // handle for null instead.
    FindHandles(m_context->GetThreadContext(), fence);
    return fence;
}

bool VulkanFenceResource::Wait() {
    VkFence fence = static_cast<VkFence>(Export());
    // Handle and device must belong together. With a current context, Export looks up that
    // context's fence and the wait below uses the same context's device.
    VulkanContextPtr current = m_context->GetSharedGroup()->GetCurrentContext();
    if (!current) {
        LOG_ERROR("Failed to get the current context");
        return false;
    }
    if (fence == VK_NULL_HANDLE) {
        LOG_ERROR("Fence wait failed, the fence has no handle in the current context");
        return false;
    }
    const VkResult result = vkWaitForFences(current->GetDevice(), 1, &fence, VK_TRUE, UINT64_MAX);
    if (!VkCheck(result, "vkWaitForFences")) {
        return false;
    }
    return true;
}

bool VulkanFenceResource::Release() {
    if (m_released) {
        return true;
    }
    m_released = true;
    // ClearVkHandles compares each handle with m_fence, so this has to run before m_fence is
    // destroyed and set to null.
    ClearAllHandles();
    if (m_fence != VK_NULL_HANDLE) {
        vkDestroyFence(m_context->GetDevice(), m_fence, nullptr);
        m_fence = VK_NULL_HANDLE;
    }
    m_exportedFd.Close();
    LeaveGroup(m_context);
    return true;
}

}  // namespace qv::graphics::DriverInterface
