// The Vulkan texture tasks' shared steps.
#include "vulkantasksupport.h"

#include <logging/logger.h>

#include "vulkanrenderdevicecontext.h"
#include "vulkanrenderdevicecontextgroup.h"

namespace qv::graphics::DriverInterface {

// Gives texture tasks their common steps around a transfer: resolve the target, check the host
// format, describe the region, then submit and wait. FindTaskTarget fills in the context, surface
// and image that the recorded commands use. Its target is meaningful only when it returns true,
// since a failure can leave it partly filled.
bool FindTaskTarget(const VulkanContextPtr& taskContext, const std::shared_ptr<SurfaceResource>& surface,
                    const char* operation, VulkanTaskTarget* target) {
    target->context = taskContext->GetSharedGroup() ? taskContext->GetSharedGroup()->GetCurrentContext() : nullptr;
    if (!target->context) {
        LOG_ERROR("Failed to get the current context");
        return false;
    }
    // The cast yields null for a null surface as well as for another kind, so one test covers
    // both.
    target->surface = std::dynamic_pointer_cast<VulkanSurfaceResource>(surface);
    if (!target->surface || target->surface->GetContext()->GetSharedGroup() != taskContext->GetSharedGroup()) {
        LOG_ERROR("%s failed, not a Vulkan surface of the task's group", operation);
        return false;
    }
    target->image = static_cast<VkImage>(target->surface->Export());
    if (target->image == VK_NULL_HANDLE) {
        LOG_ERROR("%s failed, the surface has no image in the current context", operation);
        return false;
    }
    return true;
}

bool IsTransferFormatAccepted(const std::shared_ptr<VulkanSurfaceResource>& surface, ImageFormat format,
                              const char* operation) {
    const int bytes = GetBytesPerTexel(format);
    // Zero means the format has no single texel size; without this test two such formats would
    // compare equal and pass.
    if (bytes == 0 || bytes != GetBytesPerTexel(surface->GetFormat())) {
        LOG_ERROR("%s failed, format %d does not have the texels of the surface's format %d", operation,
                  static_cast<int>(format), static_cast<int>(surface->GetFormat()));
        return false;
    }
    return true;
}

// Row length and image height of 0 tell Vulkan to take both from the extent. With 4-byte texels, a
// 4x2 surface of 3 layers fills 4 * 2 * 3 * 4 = 96 bytes, layer after layer.
VkBufferImageCopy WholeSurfaceRegion(VulkanSurfaceResource& surface) {
    VkBufferImageCopy region{};
    region.bufferOffset = 0;
    region.bufferRowLength = 0;
    region.bufferImageHeight = 0;
    region.imageSubresource = {surface.GetAspectMask(), 0, 0, static_cast<uint32_t>(surface.GetLayers())};
    region.imageOffset = {0, 0, 0};
    region.imageExtent = {static_cast<uint32_t>(surface.GetWidth()), static_cast<uint32_t>(surface.GetHeight()), 1};
    return region;
}

bool SubmitAndWait(const VulkanContextPtr& context) {
    std::shared_ptr<FenceResource> fence = context->CreateFenceResource({});
    if (!fence) {
        // Nothing to wait with: the work is submitted, the caller fails.
        context->Flush({}, {});
        return false;
    }
    // Wait is skipped when Flush fails, as a fence that was not submitted would not be signalled.
    const bool done = context->Flush(fence, {}) && fence->Wait();
    fence->Release();
    return done;
}

}  // namespace qv::graphics::DriverInterface
