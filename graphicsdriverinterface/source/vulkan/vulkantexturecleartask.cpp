// VulkanTextureClearTask: the recorded clear.
#include "vulkantexturecleartask.h"

#include <logging/logger.h>

#include "vulkanrenderdevicecontext.h"
#include "vulkantasksupport.h"

namespace qv::graphics::DriverInterface {

// Records a clear of a whole colour surface into the command buffer of the calling thread's
// current context. FindTaskTarget supplies the context and image, the surface is moved to the
// transfer destination layout, and the clear command follows. True means the clear was recorded,
// not that it has run.
bool VulkanTextureClearTask::Clear(std::shared_ptr<SurfaceResource> surface, float red, float green, float blue,
                                   float alpha) {
    VulkanTaskTarget target;
    if (!FindTaskTarget(m_context, surface, "Clear", &target)) {
        return false;
    }
    // vkCmdClearColorImage accepts colour images only; this also stops the transition from being
    // recorded for a depth surface.
    if (target.surface->GetAspectMask() != VK_IMAGE_ASPECT_COLOR_BIT) {
        LOG_ERROR("Clear failed, not a colour surface");
        return false;
    }
    target.surface->TransitionTo(target.context, target.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                 VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
    VkClearColorValue colour{};
    colour.float32[0] = red;
    colour.float32[1] = green;
    colour.float32[2] = blue;
    colour.float32[3] = alpha;
    // Mip level 0 and all layers, the same range that TransitionTo has just moved to the new
    // layout.
    VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0,
                                  static_cast<uint32_t>(target.surface->GetLayers())};
    vkCmdClearColorImage(target.context->GetCurrentCommandBuffer(), target.image,
                         VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &colour, 1, &range);
    return true;
}

}  // namespace qv::graphics::DriverInterface
