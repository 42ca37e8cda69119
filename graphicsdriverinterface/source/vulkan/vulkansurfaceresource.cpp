// VulkanSurfaceResource: image and exported memory, imports, copies.
#include "vulkansurfaceresource.h"

#include <unistd.h>

#include <logging/logger.h>
#include <vkutils/vkutils.h>

#include "vulkanformats.h"
#include "vulkanrenderdevice.h"
#include "vulkanrenderdevicecontext.h"
#include "vulkanrenderdevicecontextgroup.h"

namespace qv::graphics::DriverInterface {

using VulkanUtils::VkCheck;
using VulkanUtils::VkResultDigits;

// Creates an image whose memory is exported as a descriptor, and gives other contexts images over
// that same memory. Init makes the own image, the allocation and the descriptor; CreateVkHandles,
// reached through AddContext, later imports the descriptor with the size and memory type Init
// stored. Export looks up the image of the calling thread's context, and CopyFrom records commands
// on such images. The contexts share m_layout, which TransitionTo reads as the old layout and then
// updates. Release undoes it all and leaves the group last.
bool VulkanSurfaceResource::Init(int width, int height, ImageFormat format, int layers) {
    m_width = width;
    m_height = height;
    m_format = format;
    // A layer count of 0 or below becomes 1, whereas a width or height below 1 is refused further
    // down.
    m_layers = layers < 1 ? 1 : layers;
    VulkanFormat vulkan;
    if (!GetVulkanFormat(format, &vulkan)) {
        LOG_ERROR("Planar or device format %d shouldn't be used to create texture", static_cast<int>(format));
        return false;
    }
    if (width < 1 || height < 1) {
        LOG_ERROR("VulkanSurfaceResource::Init failed, invalid size %dx%d", width, height);
        return false;
    }
    m_vkFormat = vulkan.format;
    m_usage = vulkan.usage;
    m_aspectMask = vulkan.aspect;
    // 64-bit: a large layered surface would overflow 32 bits.
    m_size = static_cast<int64_t>(width) * height * m_layers * vulkan.bytesPerTexel;

    VkDevice device = m_context->GetDevice();
    if (!CreateExternalVkImage(m_context, &m_image)) {
        return false;
    }
    VkMemoryRequirements requirements{};
    vkGetImageMemoryRequirements(device, m_image, &requirements);
    // Kept for the imports, which must allocate the same size. It can exceed m_size, which counts
    // texel bytes without the driver's padding and alignment.
    m_allocationSize = requirements.size;
    if (!FindMemoryType(m_context->GetVulkanRenderDevice()->GetVkPhysicalDevice(), requirements.memoryTypeBits,
                        VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, &m_memoryTypeIndex)) {
        LOG_ERROR("Can't find the required memory type");
        return false;
    }
    // Memory can be exported only if the handle type was named when it was allocated, so this has
    // to be chained in here for vkGetMemoryFdKHR to work later.
    VkExportMemoryAllocateInfo exportInfo{};
    exportInfo.sType = VK_STRUCTURE_TYPE_EXPORT_MEMORY_ALLOCATE_INFO;
    exportInfo.handleTypes = VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT;
    VkMemoryAllocateInfo allocate{};
    allocate.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    allocate.pNext = &exportInfo;
    allocate.allocationSize = m_allocationSize;
    allocate.memoryTypeIndex = m_memoryTypeIndex;
    VkResult result = vkAllocateMemory(device, &allocate, nullptr, &m_memory);
    if (!VkCheck(result, "vkAllocateMemory")) {
        // Release tests this handle, so it must not keep an undefined value after a failed
        // allocation.
        m_memory = VK_NULL_HANDLE;
        return false;
    }
    result = vkBindImageMemory(device, m_image, m_memory, 0);
    if (!VkCheck(result, "vkBindImageMemory")) {
        return false;
    }
    VkMemoryGetFdInfoKHR get{};
    get.sType = VK_STRUCTURE_TYPE_MEMORY_GET_FD_INFO_KHR;
    get.memory = m_memory;
    get.handleType = VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT;
    int exported = -1;
    result = vkGetMemoryFdKHR(device, &get, &exported);
    if (!VkCheck(result, "vkGetMemoryFdKHR")) {
        return false;
    }
    // The call hands a new descriptor to the process, and m_memoryFd keeps it open so that
    // contexts added later can still import from it.
    m_memoryFd.Reset(exported);
    return true;
}

// Used for the own image and for each context's image, so that all of them have identical
// parameters. They alias one allocation, and a difference in format, extent, usage or tiling could
// make them read the same bytes differently.
bool VulkanSurfaceResource::CreateExternalVkImage(const VulkanContextPtr& context, VkImage* image) {
    // Declares that the image will be bound to external memory; the handle type must match the one
    // used for the export and the import.
    VkExternalMemoryImageCreateInfo external{};
    external.sType = VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_IMAGE_CREATE_INFO;
    external.handleTypes = VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT;
    VkImageCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    info.pNext = &external;
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = m_vkFormat;
    info.extent = {static_cast<uint32_t>(m_width), static_cast<uint32_t>(m_height), 1};
    info.mipLevels = 1;
    info.arrayLayers = static_cast<uint32_t>(m_layers);
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = m_usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    // Agrees with the initial value of m_layout, from which the first TransitionTo starts.
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    const VkResult result = vkCreateImage(context->GetDevice(), &info, nullptr, image);
    if (!VkCheck(result, "vkCreateImage")) {
        *image = VK_NULL_HANDLE;
        return false;
    }
    return true;
}

// Imports the shared memory into context and binds a new image to it. On failure it destroys what
// it made itself, because AddContext then drops the handles without storing them.
bool VulkanSurfaceResource::CreateVkHandles(const VulkanContextPtr& context, VkImage* image,
                                            VkDeviceMemory* memory) {
    if (!CreateExternalVkImage(context, image)) {
        return false;
    }
    VkImportMemoryFdInfoKHR import{};
    import.sType = VK_STRUCTURE_TYPE_IMPORT_MEMORY_FD_INFO_KHR;
    import.handleType = VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT;
    // A successful import owns the descriptor it is given.
    OwnedDescriptor copy = m_memoryFd.Duplicate();
    import.fd = copy.Get();
    VkMemoryAllocateInfo allocate{};
    allocate.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    allocate.pNext = &import;
    // An opaque descriptor must be imported with the size and memory type of the original
    // allocation, so both come from Init and are not queried again.
    allocate.allocationSize = m_allocationSize;
    allocate.memoryTypeIndex = m_memoryTypeIndex;
    VkResult result = vkAllocateMemory(context->GetDevice(), &allocate, nullptr, memory);
    if (!VkCheck(result, "vkAllocateMemory")) {
        vkDestroyImage(context->GetDevice(), *image, nullptr);
        return false;
    }
    // The driver owns the descriptor from here on, so copy must give it up. This stands before the
    // bind because a failed bind does not undo the import.
    copy.Release();
    result = vkBindImageMemory(context->GetDevice(), *image, *memory, 0);
    if (!VkCheck(result, "vkBindImageMemory")) {
        vkDestroyImage(context->GetDevice(), *image, nullptr);
        vkFreeMemory(context->GetDevice(), *memory, nullptr);
        return false;
    }
    return true;
}

bool VulkanSurfaceResource::ClearVkHandles(const VulkanContextPtr& context, VkImage image, VkDeviceMemory memory) {
    vkDestroyImage(context->GetDevice(), image, nullptr);
    vkFreeMemory(context->GetDevice(), memory, nullptr);
    return true;
}

// FindHandles leaves its outputs untouched when the context has no entry, so the null set here is
// what the caller gets. The result comes from the handle table, not from m_image.
void* VulkanSurfaceResource::Export() {
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    FindHandles(m_context->GetThreadContext(), image, memory);
    return image;
}

void* VulkanSurfaceResource::GetMemoryHandle() const {
    return HandleFromFd(m_memoryFd.Get());
}

bool VulkanSurfaceResource::Release() {
    if (m_released) {
        return true;
    }
    m_released = true;
    // Images go before the memory they are bound to, here and for the own pair below. The null
    // tests below also let Release follow an Init that stopped half-way.
    ClearAllHandles();
    if (m_image != VK_NULL_HANDLE) {
        vkDestroyImage(m_context->GetDevice(), m_image, nullptr);
        m_image = VK_NULL_HANDLE;
    }
    if (m_memory != VK_NULL_HANDLE) {
        m_context->DeferFreeMemory(m_memory);
        m_memory = VK_NULL_HANDLE;
    }
    // The exported descriptor is this process's: closed here, or one would
    // leak per surface.
    m_memoryFd.Close();
    LeaveGroup(m_context);
    return true;
}

// m_layout changes when the barrier is recorded, not when the GPU runs it. Command buffers must
// therefore be submitted in the order they were recorded, or a barrier would name the wrong old
// layout.
void VulkanSurfaceResource::TransitionTo(const VulkanContextPtr& context, VkImage image, VkImageLayout layout,
                                         VkPipelineStageFlags srcStages, VkPipelineStageFlags dstStages) {
    context->TransitionImageLayout(image, m_aspectMask, m_layout, layout, srcStages, dstStages,
                                   static_cast<uint32_t>(m_layers));
    m_layout = layout;
}

// Checks everything before recording, so a refused copy leaves no commands behind and both layouts
// unchanged. The z values and depth count array layers.
bool VulkanSurfaceResource::CopyFrom(std::shared_ptr<SurfaceResource> source, int srcX, int srcY, int srcZ,
                                     int dstX, int dstY, int dstZ, int width, int height, int depth) {
    if (!source) {
        LOG_ERROR("Invalid source surface");
        return false;
    }
    VulkanContextPtr current = m_context->GetSharedGroup()->GetCurrentContext();
    if (!current) {
        LOG_ERROR("Failed to get the current context");
        return false;
    }
    auto vulkanSource = std::dynamic_pointer_cast<VulkanSurfaceResource>(source);
    if (!vulkanSource || vulkanSource->GetContext()->GetSharedGroup() != m_context->GetSharedGroup()) {
        LOG_ERROR("CopyFrom failed, the source is not a Vulkan surface of this group");
        return false;
    }
    // A box may touch the edge but not cross it: in a source 256 wide, srcX 156 with width 100
    // ends at 256 and passes, while srcX 200 ends at 300 and fails. The destination test needs no
    // size check of its own, as both must pass.
    const bool sourceFits = srcX >= 0 && srcY >= 0 && srcZ >= 0 && width > 0 && height > 0 && depth > 0 &&
                            srcX + width <= vulkanSource->GetWidth() && srcY + height <= vulkanSource->GetHeight() &&
                            srcZ + depth <= vulkanSource->GetLayers();
    const bool destinationFits = dstX >= 0 && dstY >= 0 && dstZ >= 0 && dstX + width <= m_width &&
                                 dstY + height <= m_height && dstZ + depth <= m_layers;
    // The copy moves raw texels without conversion, so formats may differ as long as their texel
    // sizes and aspects agree.
    if (!sourceFits || !destinationFits || GetBytesPerTexel(vulkanSource->GetFormat()) != GetBytesPerTexel(m_format) ||
        vulkanSource->GetAspectMask() != m_aspectMask) {
        LOG_ERROR("CopyFrom failed, the box does not fit both surfaces or their texels differ");
        return false;
    }
    // An image handle is valid only on its own device, so both are looked up for the calling
    // thread, whose context records the commands.
    auto sourceImage = static_cast<VkImage>(vulkanSource->Export());
    auto destinationImage = static_cast<VkImage>(Export());
    if (sourceImage == VK_NULL_HANDLE || destinationImage == VK_NULL_HANDLE) {
        LOG_ERROR("CopyFrom failed, a surface has no image in the current context");
        return false;
    }
    VkImageLayout sourceLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    VkImageLayout destinationLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    if (vulkanSource.get() == this) {
        // Between layers of one image: one layout serves both ends.
        sourceLayout = destinationLayout = VK_IMAGE_LAYOUT_GENERAL;
        TransitionTo(current, destinationImage, VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                     VK_PIPELINE_STAGE_TRANSFER_BIT);
    } else {
        // Waiting for all earlier commands lets previous writes to either surface finish before
        // the transfer starts.
        vulkanSource->TransitionTo(current, sourceImage, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                   VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
        TransitionTo(current, destinationImage, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                     VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
    }
    VkImageCopy region{};
    // For a 2D image the z range goes into the layer fields while the extent's depth stays 1: srcZ
    // 2 with depth 3 copies layers 2, 3 and 4 of mip level 0.
    region.srcSubresource = {m_aspectMask, 0, static_cast<uint32_t>(srcZ), static_cast<uint32_t>(depth)};
    region.srcOffset = {srcX, srcY, 0};
    region.dstSubresource = {m_aspectMask, 0, static_cast<uint32_t>(dstZ), static_cast<uint32_t>(depth)};
    region.dstOffset = {dstX, dstY, 0};
    region.extent = {static_cast<uint32_t>(width), static_cast<uint32_t>(height), 1};
    vkCmdCopyImage(current->GetCurrentCommandBuffer(), sourceImage, sourceLayout, destinationImage,
                   destinationLayout, 1, &region);
    return true;
}

}  // namespace qv::graphics::DriverInterface
