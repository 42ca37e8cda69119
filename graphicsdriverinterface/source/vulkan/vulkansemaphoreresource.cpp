// VulkanSemaphoreResource: creation, export and import.
#include "vulkansemaphoreresource.h"

#include <unistd.h>

#include <logging/logger.h>
#include <vkutils/vkutils.h>

#include "vulkanformats.h"
#include "vulkanrenderdevicecontext.h"

namespace qv::graphics::DriverInterface {

using VulkanUtils::VkCheck;
using VulkanUtils::VkResultDigits;

// Creates one semaphore on the owning context's device and, where descriptors can be exported,
// keeps a descriptor from which other contexts get handles to the same payload. Init settles which
// of the two modes applies, and CreateVkHandles and ClearVkHandles follow it for each context.
// Release undoes everything in an order that these two depend on.
bool VulkanSemaphoreResource::Init() {
    m_exportable = m_context->CanExportSemaphores();
    VkExportSemaphoreCreateInfo exportInfo{};
    exportInfo.sType = VK_STRUCTURE_TYPE_EXPORT_SEMAPHORE_CREATE_INFO;
    exportInfo.handleTypes = VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_OPAQUE_FD_BIT;
    VkSemaphoreCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
    info.pNext = m_exportable ? &exportInfo : nullptr;
    VkResult result = vkCreateSemaphore(m_context->GetDevice(), &info, nullptr, &m_semaphore);
    if (!VkCheck(result, "vkCreateSemaphore")) {
        // Null tells Release that there is nothing to destroy.
        m_semaphore = VK_NULL_HANDLE;
        return false;
    }
    // A descriptor can be fetched only from a semaphore created with the export structure chained
    // in, hence the same condition as above. If the fetch fails, the semaphore stays in
    // m_semaphore for Release to destroy.
    if (m_exportable) {
        VkSemaphoreGetFdInfoKHR get{};
        get.sType = VK_STRUCTURE_TYPE_SEMAPHORE_GET_FD_INFO_KHR;
        get.semaphore = m_semaphore;
        get.handleType = VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_OPAQUE_FD_BIT;
        int exported = -1;
        result = vkGetSemaphoreFdKHR(m_context->GetDevice(), &get, &exported);
        if (!VkCheck(result, "vkGetSemaphoreFdKHR")) {
            return false;
        }
        m_exportedFd.Reset(exported);
    }
    return true;
}

bool VulkanSemaphoreResource::CreateVkHandles(const VulkanContextPtr& context, VkSemaphore* semaphore) {
    // Without a descriptor no other device can reach the payload, so only the owning context is
    // served, and it gets m_semaphore itself rather than a new handle.
    if (!m_exportable) {
        if (context != m_context) {
            return false;
        }
        *semaphore = m_semaphore;
        return true;
    }
    // In the exportable mode even the owning context gets a separate semaphore, which shares the
    // payload once the import succeeds.
    VkSemaphoreCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
    VkResult result = vkCreateSemaphore(context->GetDevice(), &info, nullptr, semaphore);
    if (!VkCheck(result, "vkCreateSemaphore")) {
        return false;
    }
    VkImportSemaphoreFdInfoKHR import{};
    import.sType = VK_STRUCTURE_TYPE_IMPORT_SEMAPHORE_FD_INFO_KHR;
    import.semaphore = *semaphore;
    import.handleType = VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_OPAQUE_FD_BIT;
    // A successful import takes the descriptor it is given.
    OwnedDescriptor copy = m_exportedFd.Duplicate();
    import.fd = copy.Get();
    // Importing a duplicate leaves m_exportedFd usable for the next context: three contexts use up
    // three duplicates and the original stays open.
    result = vkImportSemaphoreFdKHR(context->GetDevice(), &import);
    if (!VkCheck(result, "vkImportSemaphoreFdKHR")) {
        vkDestroySemaphore(context->GetDevice(), *semaphore, nullptr);
        return false;
    }
    // The driver owns the descriptor now, so the wrapper must let go of it without closing it.
    copy.Release();
    return true;
}

bool VulkanSemaphoreResource::ClearVkHandles(const VulkanContextPtr& context, VkSemaphore semaphore) {
    // Equality means the handle was lent by the non-exportable path; Release destroys that one, so
    // destroying it here would free it twice.
    if (semaphore != m_semaphore) {
        vkDestroySemaphore(context->GetDevice(), semaphore, nullptr);
    }
    return true;
}

void* VulkanSemaphoreResource::Export() {
    VkSemaphore semaphore = VK_NULL_HANDLE;
    // The handle belongs to the calling thread's current context, so two threads may get different
    // values for one semaphore.
    FindHandles(m_context->GetThreadContext(), semaphore);
    return semaphore;
}

void* VulkanSemaphoreResource::GetHandle() const {
    return HandleFromFd(m_exportedFd.Get());
}

bool VulkanSemaphoreResource::Release() {
    if (m_released) {
        return true;
    }
    m_released = true;
    // Must run while m_semaphore is still set, because ClearVkHandles compares against it to spare
    // the lent handle.
    ClearAllHandles();
    if (m_semaphore != VK_NULL_HANDLE) {
        vkDestroySemaphore(m_context->GetDevice(), m_semaphore, nullptr);
        m_semaphore = VK_NULL_HANDLE;
    }
    // A descriptor, unlike a global share handle, is the process's to close.
    m_exportedFd.Close();
    LeaveGroup(m_context);
    return true;
}

}  // namespace qv::graphics::DriverInterface
