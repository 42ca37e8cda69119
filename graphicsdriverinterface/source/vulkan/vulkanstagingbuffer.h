// VulkanStagingBuffer: a host-visible, host-coherent buffer of one transfer
// task, made on first use and made again when a transfer needs more room or
// runs on another device.
//
// Threads: the task's thread only.
#pragma once

#include <vkruntimeloader/vkruntimeloader.h>

namespace qv::graphics::DriverInterface {

class VulkanRenderDeviceContext;

class VulkanStagingBuffer {
public:
    explicit VulkanStagingBuffer(VkBufferUsageFlags usage) : m_usage(usage) {}

    // A buffer of at least size bytes on context's device; false (logged)
    // when it cannot be made, leaving none.
    bool Ensure(VulkanRenderDeviceContext& context, VkDeviceSize size);
    // Frees the buffer and its memory; harmless twice.
    void Release();
    // Copies size bytes between the buffer and host memory.
    bool Read(void* destination, size_t size);
    bool Write(const void* source, size_t size);

    VkBuffer GetBuffer() const { return m_buffer; }
    VkDeviceSize GetSize() const { return m_size; }

private:
    bool Map(void** data);

    VkBufferUsageFlags m_usage;
    VkBuffer m_buffer = VK_NULL_HANDLE;
    VkDeviceSize m_size = 0;
    VkDeviceMemory m_memory = VK_NULL_HANDLE;
    VkDevice m_device = VK_NULL_HANDLE;
};

}  // namespace qv::graphics::DriverInterface
