// The one mapping between the neutral image formats and OpenGL's, both ways,
// and the pixel-store state of host transfers.
#pragma once

#include <glad/gl.h>

#include <graphicsdriverinterface/driverenums.h>

namespace qv::graphics::DriverInterface {

// How a texture of an ImageFormat is stored and transferred.
struct GLFormat {
    GLenum internalFormat = 0;
    GLenum pixelFormat = 0;
    GLenum pixelType = 0;
    int bytesPerTexel = 0;
};

// The texture format of format; false for the planar and invalid formats.
bool GetGLFormat(ImageFormat format, GLFormat* out);

// The ImageFormat a texture of internalFormat is reported and downloaded as;
// false for internal formats this back-end does not handle. Its bytes per
// texel are what a download in that format writes, so a surface's size and
// format always agree.
bool GetImageFormatOfInternalFormat(GLenum internalFormat, ImageFormat* out);

// For the scope of one transfer: rows tightly packed (alignment 1, no row
// length or skips) and no pixel buffer bound, so host memory holds exactly
// width x height x layers texels. The previous state comes back at the end.
// Needs a current context.
class GLHostTransferScope {
public:
    GLHostTransferScope();
    ~GLHostTransferScope();
    GLHostTransferScope(const GLHostTransferScope&) = delete;
    GLHostTransferScope& operator=(const GLHostTransferScope&) = delete;

private:
    static constexpr int kStateCount = 10;
    GLint m_saved[kStateCount] = {};
};

}  // namespace qv::graphics::DriverInterface
