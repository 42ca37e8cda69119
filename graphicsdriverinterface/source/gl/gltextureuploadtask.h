// GLTextureUploadTask: the whole surface from host memory, rows tightly
// packed, on the thread for which its context is current.
#pragma once

#include <glad/gl.h>

#include <graphicsdriverinterface/task.h>

namespace qv::graphics::DriverInterface {

class GLTextureUploadTask : public TextureUploadTask {
public:
    bool Release() override { return true; }
    // Re-specifies level 0 from source. False for planar and invalid formats,
    // for surfaces of other back-ends and for surfaces whose size is unknown.
    bool Upload(std::shared_ptr<SurfaceResource> surface, const void* source, ImageFormat format) override;
};

}  // namespace qv::graphics::DriverInterface
