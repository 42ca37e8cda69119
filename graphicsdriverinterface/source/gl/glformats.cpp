// The format table of the OpenGL back-end and the tight-packing scope.
#include "glformats.h"

namespace qv::graphics::DriverInterface {

namespace {

// The pixel-store parameters a host transfer depends on, in both directions,
// and the buffer bindings that would redirect it.
constexpr GLenum kPixelStoreNames[] = {
    GL_PACK_ALIGNMENT,   GL_PACK_ROW_LENGTH,   GL_PACK_SKIP_ROWS,   GL_PACK_SKIP_PIXELS,
    GL_UNPACK_ALIGNMENT, GL_UNPACK_ROW_LENGTH, GL_UNPACK_SKIP_ROWS, GL_UNPACK_SKIP_PIXELS,
};
// Matches kPixelStoreNames entry by entry, pack first, then unpack. With OpenGL's default
// alignment of 4, an R8 row of 3 texels would take 4 bytes of host memory instead of 3.
constexpr GLint kTightPixelStore[] = {1, 0, 0, 0, 1, 0, 0, 0};
// Must equal the length of both arrays above. The parameters fill m_saved[0] to m_saved[7], which
// leaves slots 8 and 9 to the buffer bindings.
constexpr int kPixelStoreCount = 8;

}  // namespace

// The byte counts agree with GetBytesPerTexel for each format accepted here, and must stay so. On
// false, out is left untouched.
bool GetGLFormat(ImageFormat format, GLFormat* out) {
    switch (format) {
        case ImageFormat::RGBA8:
            *out = {GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 4};
            return true;
        case ImageFormat::R8:
            *out = {GL_R8, GL_RED, GL_UNSIGNED_BYTE, 1};
            return true;
        case ImageFormat::RG8:
            *out = {GL_RG8, GL_RG, GL_UNSIGNED_BYTE, 2};
            return true;
        case ImageFormat::DEPTH:
            *out = {GL_DEPTH_COMPONENT32F, GL_DEPTH_COMPONENT, GL_FLOAT, 4};
            return true;
        // Stored as GL_RGBA8, with only the transfer in BGRA order, so
        // GetImageFormatOfInternalFormat reports such a texture as RGBA8.
        case ImageFormat::BGRA8:
            *out = {GL_RGBA8, GL_BGRA, GL_UNSIGNED_BYTE, 4};
            return true;
        case ImageFormat::SRGB8_ALPHA8:
            *out = {GL_SRGB8_ALPHA8, GL_RGBA, GL_UNSIGNED_BYTE, 4};
            return true;
        case ImageFormat::I420:
        case ImageFormat::NV12:
            break;
    }
    return false;
}

bool GetImageFormatOfInternalFormat(GLenum internalFormat, ImageFormat* out) {
    switch (internalFormat) {
        case GL_RED:
        case GL_R8:
            *out = ImageFormat::R8;
            return true;
        case GL_RG:
        case GL_RG8:
            *out = ImageFormat::RG8;
            return true;
        // Three-channel textures download as four channels.
        case GL_RGB:
        case GL_RGBA:
        case GL_RGB8:
        case GL_RGBA8:
            *out = ImageFormat::RGBA8;
            return true;
        // 24-bit depth is also reported as DEPTH, which transfers as 32-bit floats: a 10 x 10
        // texture downloads as 400 bytes.
        case GL_DEPTH_COMPONENT24:
        case GL_DEPTH_COMPONENT32F:
            *out = ImageFormat::DEPTH;
            return true;
        case GL_SRGB8_ALPHA8:
            *out = ImageFormat::SRGB8_ALPHA8;
            return true;
        default:
            return false;
    }
}

GLHostTransferScope::GLHostTransferScope() {
    for (int i = 0; i < kPixelStoreCount; ++i) {
        // Each value is read before it is overwritten, because the destructor restores from
        // m_saved.
        glGetIntegerv(kPixelStoreNames[i], &m_saved[i]);
        glPixelStorei(kPixelStoreNames[i], kTightPixelStore[i]);
    }
    glGetIntegerv(GL_PIXEL_PACK_BUFFER_BINDING, &m_saved[8]);
    glGetIntegerv(GL_PIXEL_UNPACK_BUFFER_BINDING, &m_saved[9]);
    // While a buffer is bound, OpenGL takes the pointer given to a transfer as an offset into that
    // buffer, not as a host address.
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
}

GLHostTransferScope::~GLHostTransferScope() {
    for (int i = 0; i < kPixelStoreCount; ++i) {
        glPixelStorei(kPixelStoreNames[i], m_saved[i]);
    }
    glBindBuffer(GL_PIXEL_PACK_BUFFER, static_cast<GLuint>(m_saved[8]));
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, static_cast<GLuint>(m_saved[9]));
}

}  // namespace qv::graphics::DriverInterface
