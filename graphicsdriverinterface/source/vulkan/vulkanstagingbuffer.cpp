// VulkanStagingBuffer: creation, growth and host access.
#include "vulkanstagingbuffer.h"

#include <cstring>

#include <logging/logger.h>
#include <vkutils/vkutils.h>

#include "vulkanformats.h"
#include "vulkanrenderdevice.h"
#include "vulkanrenderdevicecontext.h"

namespace qv::graphics::DriverInterface {

using VulkanUtils::VkCheck;
using VulkanUtils::VkResultDigits;

// Keeps one buffer in CPU-visible memory through which texel data passes between the host and the
// GPU. Ensure comes first and either keeps the present buffer or replaces it; Read and Write then
// copy through a mapping that lasts for the one call. Both depend on m_size, which is non-zero
// only after Ensure has fully succeeded. A buffer of 4096 bytes serves a later request for 1024,
// while a request for 8192 replaces it and loses its contents.
bool VulkanStagingBuffer::Ensure(VulkanRenderDeviceContext& context, VkDeviceSize size) {
    if (m_buffer != VK_NULL_HANDLE && m_device == context.GetDevice() && m_size >= size) {
        return true;
    }
    // Too small for this surface, or of another device: made again.
    Release();
    // Set after Release, which still needs the old device to destroy the old handles.
    m_device = context.GetDevice();
    VkBufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.size = size;
    info.usage = m_usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    const uint32_t family = context.GetVulkanRenderDevice()->GetGraphicsQueueFamilyIndex();
    info.queueFamilyIndexCount = 1;
    info.pQueueFamilyIndices = &family;
    VkResult result = vkCreateBuffer(m_device, &info, nullptr, &m_buffer);
    if (!VkCheck(result, "vkCreateBuffer", VkResultDigits::Decimal)) {
        m_buffer = VK_NULL_HANDLE;
        return false;
    }
    VkMemoryRequirements requirements{};
    vkGetBufferMemoryRequirements(m_device, m_buffer, &requirements);
    uint32_t type = 0;
    // Coherent memory lets Read and Write do without explicit flush and invalidate calls around
    // the mapping.
    if (!FindMemoryType(context.GetVulkanRenderDevice()->GetVkPhysicalDevice(), requirements.memoryTypeBits,
                        VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT, &type)) {
        LOG_ERROR("Failed to find a proper memory type");
        Release();
        return false;
    }
    VkMemoryAllocateInfo allocate{};
    allocate.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    // The driver's figure may be larger than the requested size, so the allocation must not use
    // size itself.
    allocate.allocationSize = requirements.size;
    allocate.memoryTypeIndex = type;
    result = vkAllocateMemory(m_device, &allocate, nullptr, &m_memory);
    if (!VkCheck(result, "vkAllocateMemory")) {
        m_memory = VK_NULL_HANDLE;
        Release();
        return false;
    }
    result = vkBindBufferMemory(m_device, m_buffer, m_memory, 0);
    if (!VkCheck(result, "vkBindBufferMemory")) {
        Release();
        return false;
    }
    m_size = size;
    return true;
}

// Also the clean-up for a half-finished Ensure, hence a separate test for each handle. Zeroing
// m_size makes a later Read or Write of one byte or more fail before it maps anything.
void VulkanStagingBuffer::Release() {
    if (m_buffer != VK_NULL_HANDLE) {
        vkDestroyBuffer(m_device, m_buffer, nullptr);
        m_buffer = VK_NULL_HANDLE;
    }
    if (m_memory != VK_NULL_HANDLE) {
        vkFreeMemory(m_device, m_memory, nullptr);
        m_memory = VK_NULL_HANDLE;
    }
    m_size = 0;
}

bool VulkanStagingBuffer::Map(void** data) {
    const VkResult result = vkMapMemory(m_device, m_memory, 0, m_size, 0, data);
    if (result != VK_SUCCESS) {
        LOG_ERROR("Failed to map vulkan memory %d", static_cast<int>(result));
        return false;
    }
    return true;
}

// The GPU work that fills the buffer must have finished before this call, since nothing here waits
// for it.
bool VulkanStagingBuffer::Read(void* destination, size_t size) {
    void* data = nullptr;
    if (size > m_size || !Map(&data)) {
        return false;
    }
    std::memcpy(destination, data, size);
    vkUnmapMemory(m_device, m_memory);
    return true;
}

bool VulkanStagingBuffer::Write(const void* source, size_t size) {
    void* data = nullptr;
    if (size > m_size || !Map(&data)) {
        return false;
    }
    std::memcpy(data, source, size);
    vkUnmapMemory(m_device, m_memory);
    return true;
}

}  // namespace qv::graphics::DriverInterface
