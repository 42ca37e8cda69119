// The Vulkan back-end's one mapping of neutral formats to Vulkan's, and the
// small helpers its objects share: memory types, handles as descriptors.
#pragma once

#include <cstdint>
#include <vector>

#include <vkruntimeloader/vkruntimeloader.h>

#include <graphicsdriverinterface/driverenums.h>

namespace qv::graphics::DriverInterface {

struct VulkanFormat {
    VkFormat format = VK_FORMAT_UNDEFINED;
    int bytesPerTexel = 0;
    VkImageUsageFlags usage = 0;
    VkImageAspectFlags aspect = 0;
};

// False for the planar formats and values outside ImageFormat.
bool GetVulkanFormat(ImageFormat format, VulkanFormat* vulkanFormat);

// The lowest memory type allowed by typeBits whose flags include required;
// false when there is none.
bool FindMemoryType(VkPhysicalDevice physicalDevice, uint32_t typeBits, VkMemoryPropertyFlags required,
                    uint32_t* index);

// The runtime's two-call enumeration: call(&count, nullptr), then
// call(&count, data). The result of the last call (VK_INCOMPLETE counts as
// success); out holds what was filled.
template <typename T, typename Call>
VkResult Enumerate(std::vector<T>* out, Call call) {
    uint32_t count = 0;
    VkResult result = call(&count, nullptr);
    out->resize(result == VK_SUCCESS ? count : 0);
    if (result == VK_SUCCESS && count > 0) {
        result = call(&count, out->data());
        out->resize(count);
    }
    return result == VK_INCOMPLETE ? VK_SUCCESS : result;
}

// Exported objects travel as opaque file descriptors in the driver
// interface's void* handles; null stands for none. The exporter owns its
// descriptor (an OwnedDescriptor); an import takes ownership of the
// descriptor it is given, so importers hand it a duplicate.
void* HandleFromFd(int fd);
int FdFromHandle(const void* handle);

}  // namespace qv::graphics::DriverInterface
