// GLTextureDownloadTask: the download of surfaces and of their rows.
#include "gltexturedownloadtask.h"

#include <limits>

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

bool GLTextureDownloadTask::DownloadRows(std::shared_ptr<SurfaceResource> surface, int firstRow, int rowCount,
                                         void* destination, ImageFormat format) {
    GLFormat gl;
    if (!GLAD_GL_VERSION_4_5 || !IsValidImageFormat(format) || !GetGLFormat(format, &gl) || destination == nullptr) {
        return false;
    }
    auto glSurface = GLSurfaceResource::ForTransfer(surface, "Download");
    if (!glSurface || glSurface->GetTarget() != GL_TEXTURE_2D) {
        return false;
    }
    const int width = glSurface->GetWidth();
    const int height = glSurface->GetHeight();
    if (firstRow < 0 || rowCount <= 0 || firstRow > height - rowCount) {
        LOG_ERROR("DownloadRows failed, rows %d to %d are not all in a surface of %d", firstRow,
                  firstRow + rowCount - 1, height);
        return false;
    }
    const int64_t bytes = int64_t{width} * rowCount * gl.bytesPerTexel;
    if (bytes > std::numeric_limits<GLsizei>::max()) {
        return false;
    }
    GLHostTransferScope transfer;
    glGetTextureSubImage(glSurface->GetTextureName(), 0, 0, firstRow, 0, width, rowCount, 1, gl.pixelFormat,
                         gl.pixelType, static_cast<GLsizei>(bytes), destination);
    return true;
}

}  // namespace qv::graphics::DriverInterface
