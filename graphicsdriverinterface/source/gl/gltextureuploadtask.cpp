// GLTextureUploadTask: the upload of whole surfaces.
#include "gltextureuploadtask.h"

#include <logging/logger.h>

#include "glformats.h"
#include "glsurfaceresource.h"

namespace qv::graphics::DriverInterface {

bool GLTextureUploadTask::Upload(std::shared_ptr<SurfaceResource> surface, const void* source, ImageFormat format) {
    GLFormat gl;
    // The validity test runs first, so GetGLFormat is asked only about valid formats.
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
    // Read before the bind below: on a wrapped surface these queries bind the texture and then 0,
    // which would undo it. source must hold the whole surface in format; 100 x 50 texels, 2 layers
    // and 4 bytes need 40000 bytes.
    const int width = glSurface->GetWidth();
    const int height = glSurface->GetHeight();
    const GLenum target = glSurface->GetTarget();
    GLHostTransferScope transfer;
    glBindTexture(target, glSurface->GetTextureName());
    // Into the existing storage: a texture on shared memory is immutable and
    // cannot be defined again.
    if (target == GL_TEXTURE_2D_ARRAY) {
        // GetLayers is harmless to the binding here, because an array surface is a described one
        // and answers from its record.
        glTexSubImage3D(target, 0, 0, 0, 0, width, height, glSurface->GetLayers(), gl.pixelFormat, gl.pixelType,
                        source);
    } else {
        glTexSubImage2D(target, 0, 0, 0, width, height, gl.pixelFormat, gl.pixelType, source);
    }
    return true;
}

}  // namespace qv::graphics::DriverInterface
