// VulkanSurfaceResource: a 2D image (one or more layers) on device-local
// memory exported as an opaque descriptor; every context of its group gets
// an image of its own bound to that memory.
//
// Threads: used on the threads whose current context belongs to its group;
// recording goes to the calling thread's current context. Release before
// dropping the last reference (the group holds one). The layout is tracked
// for the surface as a whole (transitions cover every layer), so each
// transition starts from the layout the last one left and no content is
// discarded.
#pragma once

#include <cstdint>

#include <graphicsdriverinterface/resource.h>

#include "vulkanshareable.h"
#include <systemcalls/owneddescriptor.h>
#include <vkruntimeloader/vkruntimeloader.h>

namespace qv::graphics::DriverInterface {

class VulkanSurfaceResource : public SurfaceResource,
                              public VulkanShareableTemplate<VkImage, VkDeviceMemory> {
public:
    explicit VulkanSurfaceResource(VulkanContextPtr context) : m_context(std::move(context)) {}

    // False (logged) for planar and unknown formats, sizes below 1 and
    // failed Vulkan calls; Release frees what was made.
    bool Init(int width, int height, ImageFormat format, int layers);
    bool CreateExternalVkImage(const VulkanContextPtr& context, VkImage* image);

    // The image of the calling thread's context (else the own context's);
    // null when that context has none.
    void* Export() override;
    // Destroys every context's image and memory, the own image; the own
    // memory is freed late (deferred); closes the descriptor; leaves the
    // group. A second call does nothing.
    bool Release() override;
    // Records the copy into the calling thread's current context; it runs at
    // that context's next Flush.
    bool CopyFrom(std::shared_ptr<SurfaceResource> source, int srcX, int srcY, int srcZ, int dstX, int dstY,
                  int dstZ, int width, int height, int depth) override;
    int GetWidth() override { return m_width; }
    int GetHeight() override { return m_height; }
    int GetLayers() override { return m_layers; }
    int64_t GetSize() override { return m_size; }
    ImageFormat GetFormat() override { return m_format; }
    int GetNativeFormat() override { return static_cast<int>(m_vkFormat); }
    std::shared_ptr<ExternalMemory> GetExternalMemory() override { return m_externalMemory; }

    void SetExternalMemory(std::shared_ptr<ExternalMemory> memory) { m_externalMemory = std::move(memory); }
    VkImage GetVkImage() { return static_cast<VkImage>(Export()); }
    VkFormat GetVkFormat() const { return m_vkFormat; }
    VkImageAspectFlags GetAspectMask() const { return m_aspectMask; }
    // The exported descriptor as a handle (the surface keeps and closes it).
    void* GetMemoryHandle() const;
    VkDeviceSize GetAllocationSize() const { return m_allocationSize; }
    const VulkanContextPtr& GetContext() const { return m_context; }

    // Records a transition of the calling context's image from the tracked
    // layout to layout, over every layer.
    void TransitionTo(const VulkanContextPtr& context, VkImage image, VkImageLayout layout,
                      VkPipelineStageFlags srcStages, VkPipelineStageFlags dstStages);
    VkImageLayout GetLayout() const { return m_layout; }
    // Records that work recorded elsewhere (a render pass's final layout)
    // leaves the image in layout.
    void SetLayout(VkImageLayout layout) { m_layout = layout; }

protected:
    bool CreateVkHandles(const VulkanContextPtr& context, VkImage* image, VkDeviceMemory* memory) override;
    bool ClearVkHandles(const VulkanContextPtr& context, VkImage image, VkDeviceMemory memory) override;

private:
    VulkanContextPtr m_context;
    std::shared_ptr<ExternalMemory> m_externalMemory;
    VkImage m_image = VK_NULL_HANDLE;
    VkDeviceMemory m_memory = VK_NULL_HANDLE;
    uint32_t m_memoryTypeIndex = 0;
    VkDeviceSize m_allocationSize = 0;
    int32_t m_width = 0;
    int32_t m_height = 0;
    int32_t m_layers = 0;
    int64_t m_size = 0;
    ImageFormat m_format = ImageFormat::RGBA8;
    VkFormat m_vkFormat = VK_FORMAT_UNDEFINED;
    VkImageAspectFlags m_aspectMask = 0;
    VkImageUsageFlags m_usage = 0;
    OwnedDescriptor m_memoryFd;
    VkImageLayout m_layout = VK_IMAGE_LAYOUT_UNDEFINED;
    bool m_released = false;
};

}  // namespace qv::graphics::DriverInterface
