// VulkanTextureUploadTask: replaces a whole surface from host memory laid out as
// a download writes it, through a staging buffer of
// its own; submits and waits.
//
// Threads: one thread at a time, with a context of the task's group current.
// Release before dropping the task: the destructor frees nothing.
#pragma once

#include <graphicsdriverinterface/task.h>

#include "vulkanshareable.h"
#include "vulkanstagingbuffer.h"

namespace qv::graphics::DriverInterface {

class VulkanTextureUploadTask : public TextureUploadTask {
public:
    explicit VulkanTextureUploadTask(VulkanContextPtr context)
        : m_context(std::move(context)), m_staging(VK_BUFFER_USAGE_TRANSFER_SRC_BIT) {}
    bool Release() override;
    // Reads GetSize() bytes in the surface's own texel order; format must
    // have the surface's texel size.
    bool Upload(std::shared_ptr<SurfaceResource> surface, const void* source, ImageFormat format) override;

private:
    VulkanContextPtr m_context;
    VulkanStagingBuffer m_staging;
};

}  // namespace qv::graphics::DriverInterface
