// The neutral-to-Vulkan format table and the descriptor helpers.
#include "vulkanformats.h"

#include <unistd.h>

#include <cstdint>

#include <vkutils/vkutils.h>

namespace qv::graphics::DriverInterface {

namespace {

// Transfer source and destination, sampled, colour attachment.
constexpr VkImageUsageFlags kColourUsage = 0x17;
// The same with a depth-stencil attachment instead of a colour one.
constexpr VkImageUsageFlags kDepthUsage = 0x27;

}  // namespace

// Translates neutral image formats into the Vulkan format, texel size, usage and aspect that
// belong together, and converts descriptors to and from the void* handles of the driver interface.
// The functions keep no state and can be called in any order. GetVulkanFormat leaves its output
// untouched when it returns false, so the result must be tested before the output is used.
bool GetVulkanFormat(ImageFormat format, VulkanFormat* vulkanFormat) {
    switch (format) {
        case ImageFormat::RGBA8:
            *vulkanFormat = {VK_FORMAT_R8G8B8A8_UNORM, 4, kColourUsage, VK_IMAGE_ASPECT_COLOR_BIT};
            return true;
        case ImageFormat::R8:
            *vulkanFormat = {VK_FORMAT_R8_UNORM, 1, kColourUsage, VK_IMAGE_ASPECT_COLOR_BIT};
            return true;
        case ImageFormat::RG8:
            *vulkanFormat = {VK_FORMAT_R8G8_UNORM, 2, kColourUsage, VK_IMAGE_ASPECT_COLOR_BIT};
            return true;
        case ImageFormat::DEPTH:
            *vulkanFormat = {VK_FORMAT_D32_SFLOAT, 4, kDepthUsage, VK_IMAGE_ASPECT_DEPTH_BIT};
            return true;
        case ImageFormat::BGRA8:
            *vulkanFormat = {VK_FORMAT_B8G8R8A8_UNORM, 4, kColourUsage, VK_IMAGE_ASPECT_COLOR_BIT};
            return true;
        case ImageFormat::SRGB8_ALPHA8:
            *vulkanFormat = {VK_FORMAT_R8G8B8A8_SRGB, 4, kColourUsage, VK_IMAGE_ASPECT_COLOR_BIT};
            return true;
        default:
            return false;
    }
}

bool FindMemoryType(VkPhysicalDevice physicalDevice, uint32_t typeBits, VkMemoryPropertyFlags required,
                    uint32_t* index) {
    return VulkanUtils::FindMemoryType(physicalDevice, typeBits, required, index);
}

// Only the number travels; nothing is duplicated, so ownership of the descriptor does not change.
// Descriptor 7 becomes the pointer value 7, and FdFromHandle turns it back into 7; -1 becomes
// null.
void* HandleFromFd(int fd) {
    return fd < 0 ? nullptr : reinterpret_cast<void*>(static_cast<intptr_t>(fd));
}

int FdFromHandle(const void* handle) {
    return handle == nullptr ? -1 : static_cast<int>(reinterpret_cast<intptr_t>(handle));
}

}  // namespace qv::graphics::DriverInterface
