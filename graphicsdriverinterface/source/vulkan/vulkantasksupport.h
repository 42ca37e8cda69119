// What the Vulkan texture tasks share: finding the calling thread's context
// and the surface's image in it, and one fenced submission waited for.
#pragma once

#include <memory>

#include <graphicsdriverinterface/resource.h>

#include "vulkansurfaceresource.h"

namespace qv::graphics::DriverInterface {

struct VulkanTaskTarget {
    VulkanContextPtr context;  // the calling thread's current context
    std::shared_ptr<VulkanSurfaceResource> surface;
    VkImage image = VK_NULL_HANDLE;  // the surface's image in that context
};

// False (logged, naming operation) when the calling thread has no current
// context of taskContext's group, surface is not a Vulkan surface of that
// group, or it has no image there.
bool FindTaskTarget(const VulkanContextPtr& taskContext, const std::shared_ptr<SurfaceResource>& surface,
                    const char* operation, VulkanTaskTarget* target);
// Host data in format may be moved to or from surface: a texture format of
// the surface's texel size (the bytes keep the surface's own order).
bool IsTransferFormatAccepted(const std::shared_ptr<VulkanSurfaceResource>& surface, ImageFormat format,
                              const char* operation);
// Every layer of surface, tightly packed from buffer offset 0.
VkBufferImageCopy WholeSurfaceRegion(VulkanSurfaceResource& surface);
// Flushes context with a fence of its own and waits for it.
bool SubmitAndWait(const VulkanContextPtr& context);

}  // namespace qv::graphics::DriverInterface
