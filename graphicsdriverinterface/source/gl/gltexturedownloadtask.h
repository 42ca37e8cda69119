// GLTextureDownloadTask: a surface, or rows of it, into host memory, rows
// tightly packed, on the thread for which its context is current.
#pragma once

#include <glad/gl.h>

#include <graphicsdriverinterface/task.h>

#include "glformats.h"

namespace qv::graphics::DriverInterface {

class GLSurfaceResource;

class GLTextureDownloadTask : public TextureDownloadTask {
public:
    bool Release() override { return true; }
    // False, writing nothing, for planar and invalid formats, for surfaces of
    // other back-ends and for surfaces whose size is unknown (a wrapped
    // texture of an internal format the table lacks).
    bool Download(std::shared_ptr<SurfaceResource> surface, void* destination, ImageFormat format) override;
    // With GL 4.5 one bounded copy (glGetTextureImage), whatever the texture
    // holds by then; below it the texture's size as the GL gives it, asked
    // on the copy's own binding just before it, bounds the copy.
    bool DownloadInto(std::shared_ptr<SurfaceResource> surface, void* destination, uint64_t capacity,
                      ImageFormat format) override;
    // Through glGetTextureSubImage, where the context has it (OpenGL 4.5).
    bool DownloadRows(std::shared_ptr<SurfaceResource> surface, int firstRow, int rowCount, void* destination,
                      ImageFormat format) override;

private:
    // DownloadInto below GL 4.5: false (logged), writing nothing, when the
    // texture holds more than capacity bytes in gl's layout.
    static bool DownloadWithinByItsSize(GLSurfaceResource& surface, void* destination, uint64_t capacity,
                                        const GLFormat& gl);
};

}  // namespace qv::graphics::DriverInterface
