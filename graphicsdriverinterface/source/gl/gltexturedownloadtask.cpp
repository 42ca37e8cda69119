// GLTextureDownloadTask: the download of whole surfaces.
#include "gltexturedownloadtask.h"

#include <logging/logger.h>

#include "glformats.h"
#include "glsurfaceresource.h"

namespace qv::graphics::DriverInterface {

bool GLTextureDownloadTask::Download(std::shared_ptr<SurfaceResource> surface, void* destination,
                                     ImageFormat format) {
    GLFormat gl;
    if (!IsValidImageFormat(format) || !GetGLFormat(format, &gl)) {
        return false;
    }
    auto glSurface = GLSurfaceResource::ForTransfer(surface, "Download");
    if (!glSurface) {
        return false;
    }
    if (destination == nullptr) {
        LOG_ERROR("Download failed, no destination");
        return false;
    }
    const GLenum target = glSurface->GetTarget();
    GLHostTransferScope transfer;
    glBindTexture(target, glSurface->GetTextureName());
    glGetTexImage(target, 0, gl.pixelFormat, gl.pixelType, destination);
    return true;
}

}  // namespace qv::graphics::DriverInterface
