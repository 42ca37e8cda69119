// VulkanTextureDownloadTask: copies a whole surface (layers in order, rows
// tightly packed from the top) into host memory through a staging buffer of
// its own; submits and waits.
//
// Threads: one thread at a time, with a context of the task's group current.
// Release before dropping the task: the destructor frees nothing.
#pragma once

#include <graphicsdriverinterface/task.h>

#include "vulkanshareable.h"
#include "vulkanstagingbuffer.h"

namespace qv::graphics::DriverInterface {

class VulkanTextureDownloadTask : public TextureDownloadTask {
public:
    explicit VulkanTextureDownloadTask(VulkanContextPtr context)
        : m_context(std::move(context)), m_staging(VK_BUFFER_USAGE_TRANSFER_DST_BIT) {}
    bool Release() override;
    // Writes GetSize() bytes in the surface's own texel order; format must
    // have the surface's texel size.
    bool Download(std::shared_ptr<SurfaceResource> surface, void* destination, ImageFormat format) override;

private:
    VulkanContextPtr m_context;
    VulkanStagingBuffer m_staging;
};

}  // namespace qv::graphics::DriverInterface
