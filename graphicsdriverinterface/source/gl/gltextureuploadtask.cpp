// GLTextureUploadTask: the upload of whole surfaces.
#include "gltextureuploadtask.h"

#include <logging/logger.h>

#include "glformats.h"
#include "glsurfaceresource.h"

namespace qv::graphics::DriverInterface {

bool GLTextureUploadTask::Upload(std::shared_ptr<SurfaceResource> surface, const void* source, ImageFormat format) {
    GLFormat gl;
    if (!IsValidImageFormat(format) || !GetGLFormat(format, &gl)) {
        return false;
    }
    auto glSurface = GLSurfaceResource::ForTransfer(surface, "Upload");
    if (!glSurface) {
        return false;
    }
    if (source == nullptr) {
        LOG_ERROR("Upload failed, no source");
        return false;
    }
    const int width = glSurface->GetWidth();
    const int height = glSurface->GetHeight();
    const auto internalFormat = static_cast<GLint>(glSurface->GetInternalFormat());
    const GLenum target = glSurface->GetTarget();
    GLHostTransferScope transfer;
    glBindTexture(target, glSurface->GetTextureName());
    if (target == GL_TEXTURE_2D_ARRAY) {
        glTexImage3D(target, 0, internalFormat, width, height, glSurface->GetLayers(), 0, gl.pixelFormat,
                     gl.pixelType, source);
    } else {
        glTexImage2D(target, 0, internalFormat, width, height, 0, gl.pixelFormat, gl.pixelType, source);
    }
    return true;
}

}  // namespace qv::graphics::DriverInterface
