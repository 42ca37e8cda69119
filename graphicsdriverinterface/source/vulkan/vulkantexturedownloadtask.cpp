// VulkanTextureDownloadTask: image to staging buffer to host.
#include "vulkantexturedownloadtask.h"

#include "vulkanrenderdevicecontext.h"
#include "vulkantasksupport.h"

namespace qv::graphics::DriverInterface {

// Copies a surface into host memory in one blocking call. The target and format are checked, the
// staging buffer is sized, and the copy is recorded, submitted and waited for before the bytes are
// read out. The staging buffer stays with the task between downloads; Release gives it back.
bool VulkanTextureDownloadTask::Release() {
    m_staging.Release();
    return true;
}

bool VulkanTextureDownloadTask::Download(std::shared_ptr<SurfaceResource> surface, void* destination,
                                         ImageFormat format) {
    VulkanTaskTarget target;
    if (!FindTaskTarget(m_context, surface, "Download", &target) ||
        !IsTransferFormatAccepted(target.surface, format, "Download")) {
        return false;
    }
    const auto size = static_cast<VkDeviceSize>(target.surface->GetSize());
    if (!m_staging.Ensure(*target.context, size)) {
        return false;
    }
    // The copy names this layout, so the transition is recorded first; it makes the transfer wait
    // for earlier commands that may still write the image.
    target.surface->TransitionTo(target.context, target.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                 VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
    const VkBufferImageCopy region = WholeSurfaceRegion(*target.surface);
    vkCmdCopyImageToBuffer(target.context->GetCurrentCommandBuffer(), target.image,
                           VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, m_staging.GetBuffer(), 1, &region);
    // A failed submission or wait leaves stale bytes in the buffer: nothing
    // is handed out then.
    if (!SubmitAndWait(target.context)) {
        return false;
    }
    return m_staging.Read(destination, static_cast<size_t>(size));
}

}  // namespace qv::graphics::DriverInterface
