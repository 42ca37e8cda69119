// VulkanTextureUploadTask: host to staging buffer to image.
#include "vulkantextureuploadtask.h"

#include "vulkanrenderdevicecontext.h"
#include "vulkantasksupport.h"

namespace qv::graphics::DriverInterface {

// Replaces a surface's content from host memory in one blocking call. The bytes go into the task's
// staging buffer first, then a copy to the image is recorded, submitted and waited for. Release
// gives back the staging buffer, which otherwise stays with the task between uploads.
bool VulkanTextureUploadTask::Release() {
    m_staging.Release();
    return true;
}

bool VulkanTextureUploadTask::Upload(std::shared_ptr<SurfaceResource> surface, const void* source,
                                     ImageFormat format) {
    VulkanTaskTarget target;
    if (!FindTaskTarget(m_context, surface, "Upload", &target) ||
        !IsTransferFormatAccepted(target.surface, format, "Upload")) {
        return false;
    }
    const auto size = static_cast<VkDeviceSize>(target.surface->GetSize());
    // Filling the buffer comes before the transition and the copy are recorded, so a failure here
    // returns without having recorded either.
    if (!m_staging.Ensure(*target.context, size) || !m_staging.Write(source, static_cast<size_t>(size))) {
        return false;
    }
    target.surface->TransitionTo(target.context, target.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                 VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
    const VkBufferImageCopy region = WholeSurfaceRegion(*target.surface);
    vkCmdCopyBufferToImage(target.context->GetCurrentCommandBuffer(), m_staging.GetBuffer(), target.image,
                           VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
    // Waiting matters here too: the next Upload writes into the same staging buffer, which the GPU
    // must have finished reading.
    return SubmitAndWait(target.context);
}

}  // namespace qv::graphics::DriverInterface
