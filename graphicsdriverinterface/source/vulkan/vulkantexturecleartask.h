// VulkanTextureClearTask: records a clear of every layer into the calling
// thread's current context; it runs at that context's next Flush.
#pragma once

#include <graphicsdriverinterface/task.h>

#include "vulkanshareable.h"

namespace qv::graphics::DriverInterface {

class VulkanTextureClearTask : public TextureClearTask {
public:
    explicit VulkanTextureClearTask(VulkanContextPtr context) : m_context(std::move(context)) {}
    bool Release() override { return true; }
    // Colour surfaces only (a depth surface is refused, logged).
    bool Clear(std::shared_ptr<SurfaceResource> surface, float red, float green, float blue, float alpha) override;

private:
    VulkanContextPtr m_context;
};

}  // namespace qv::graphics::DriverInterface
