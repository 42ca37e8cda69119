// GLTextureDownloadTask: the download of surfaces and of their rows.
#include "gltexturedownloadtask.h"

#include <algorithm>
#include <limits>

#include <logging/logger.h>

#include "glformats.h"
#include "glsurfaceresource.h"

namespace qv::graphics::DriverInterface {

namespace {

// The surface of a download into destination in format, with format's GL
// layout in *gl; null (logged where the caller could not know) when the
// download cannot be made.
std::shared_ptr<GLSurfaceResource> ForDownload(const std::shared_ptr<SurfaceResource>& surface,
                                               const void* destination, ImageFormat format, GLFormat* gl,
                                               const char* action) {
    if (!IsValidImageFormat(format) || !GetGLFormat(format, gl)) {
        return nullptr;
    }
    auto glSurface = GLSurfaceResource::ForTransfer(surface, action);
    if (glSurface && destination == nullptr) {
        LOG_ERROR("%s failed, no destination", action);
        return nullptr;
    }
    return glSurface;
}

}  // namespace

bool GLTextureDownloadTask::Download(std::shared_ptr<SurfaceResource> surface, void* destination,
                                     ImageFormat format) {
    GLFormat gl;
    auto glSurface = ForDownload(surface, destination, format, &gl, "Download");
    if (!glSurface) {
        return false;
    }
    const GLenum target = glSurface->GetTarget();
    GLHostTransferScope transfer;
    glBindTexture(target, glSurface->GetTextureName());
    glGetTexImage(target, 0, gl.pixelFormat, gl.pixelType, destination);
    // Not left bound: a texture deleted on the thread that made it is freed
    // there, not at this context's next bind.
    glBindTexture(target, 0);
    return true;
}

bool GLTextureDownloadTask::DownloadInto(std::shared_ptr<SurfaceResource> surface, void* destination,
                                         uint64_t capacity, ImageFormat format) {
    GLFormat gl;
    auto glSurface = ForDownload(surface, destination, format, &gl, "Download");
    if (!glSurface) {
        return false;
    }
    if (!GLAD_GL_VERSION_4_5) {
        return DownloadWithinByItsSize(*glSurface, destination, capacity, gl);
    }
    const GLsizei bound = static_cast<GLsizei>(std::min<uint64_t>(capacity, std::numeric_limits<GLsizei>::max()));
    GLHostTransferScope transfer;
    while (glGetError() != GL_NO_ERROR) {
    }
    // The GL checks the texture's size as it copies: one made anew at a size
    // past the destination is refused (GL_INVALID_OPERATION), nothing written.
    glGetTextureImage(glSurface->GetTextureName(), 0, gl.pixelFormat, gl.pixelType, bound, destination);
    const GLenum error = glGetError();
    if (error != GL_NO_ERROR) {
        LOG_ERROR("Download failed, texture %u does not fit %llu bytes (%d)", glSurface->GetTextureName(),
                  static_cast<unsigned long long>(capacity), static_cast<int>(error));
        return false;
    }
    return true;
}

bool GLTextureDownloadTask::DownloadWithinByItsSize(GLSurfaceResource& surface, void* destination,
                                                    uint64_t capacity, const GLFormat& gl) {
    // What the GL says the bound texture holds, asked right before the copy
    // of that binding: not the surface's own record, which a texture
    // specified again through GL leaves behind.
    const GLenum target = surface.GetTarget();
    GLHostTransferScope transfer;
    glBindTexture(target, surface.GetTextureName());
    GLint sides[3] = {0, 0, 0};
    glGetTexLevelParameteriv(target, 0, GL_TEXTURE_WIDTH, &sides[0]);
    glGetTexLevelParameteriv(target, 0, GL_TEXTURE_HEIGHT, &sides[1]);
    glGetTexLevelParameteriv(target, 0, GL_TEXTURE_DEPTH, &sides[2]);
    const uint64_t bytes = static_cast<uint64_t>(std::max(sides[0], 0)) * static_cast<uint64_t>(std::max(sides[1], 0)) *
                           static_cast<uint64_t>(std::max(sides[2], 0)) * static_cast<uint64_t>(gl.bytesPerTexel);
    const bool fits = bytes > 0 && bytes <= capacity;
    if (fits) {
        glGetTexImage(target, 0, gl.pixelFormat, gl.pixelType, destination);
    }
    glBindTexture(target, 0);
    if (!fits) {
        LOG_ERROR("Download failed, texture %u holds %llu bytes, more than %llu", surface.GetTextureName(),
                  static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(capacity));
    }
    return fits;
}

bool GLTextureDownloadTask::DownloadRows(std::shared_ptr<SurfaceResource> surface, int firstRow, int rowCount,
                                         void* destination, ImageFormat format) {
    if (!GLAD_GL_VERSION_4_5) {
        return false;
    }
    GLFormat gl;
    auto glSurface = ForDownload(surface, destination, format, &gl, "Download");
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
