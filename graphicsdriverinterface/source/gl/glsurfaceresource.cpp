// GLSurfaceResource: texture creation from the zero buffer, queries of wrapped
// textures, copies.
#include "glsurfaceresource.h"

#include <cstdint>
#include <mutex>
#include <vector>

#include <glutils/glcopytexture.h>
#include <logging/logger.h>

#include "glformats.h"

namespace qv::graphics::DriverInterface {

namespace {

// Initial contents of new textures, shared by every thread that makes
// surfaces. Only grows; the mutex is held while it grows and while a texture
// is defined from it.
std::mutex& ZeroBufferMutex() {
    // A function-local static is built on first use, and C++ makes that initialisation safe
    // between threads, so the mutex exists before any surface can need it.
    static std::mutex mutex;
    return mutex;
}

std::vector<uint32_t>& ZeroBuffer() {
    static std::vector<uint32_t> buffer;
    return buffer;
}

}  // namespace

// The fields are recorded before the checks, so a failed call still leaves the surface described.
// m_size is set last, so on a fresh object it stays 0 after a failure, and ForTransfer then
// refuses the surface.
bool GLSurfaceResource::Describe(int width, int height, ImageFormat format, int layers, GLFormat* gl) {
    // Fewer than one layer would give a size of 0 for a texture that has one.
    layers = layers < 1 ? 1 : layers;
    m_width = width;
    m_height = height;
    m_format = format;
    m_layers = layers;
    m_described = true;
    // The clamped count picks the target: 0 or 1 layers give a plain 2D texture, 2 give an array.
    m_target = layers < 2 ? GL_TEXTURE_2D : GL_TEXTURE_2D_ARRAY;

    if (!IsValidImageFormat(format)) {
        LOG_ERROR("Unknown format %d", static_cast<int>(format));
        return false;
    }
    if (!GetGLFormat(format, gl)) {
        LOG_ERROR("Planar format %d shouldn't be used to create texture", static_cast<int>(format));
        return false;
    }
    if (width < 1 || height < 1) {
        LOG_ERROR("GLSurfaceResource::Init failed, invalid size %dx%d", width, height);
        return false;
    }
    m_internalFormat = gl->internalFormat;
    // The cast comes first so that the whole product is 64-bit. 32768 x 32768 texels of 4 bytes
    // are 4294967296 bytes, which would overflow a 32-bit int.
    m_size = static_cast<int64_t>(width) * height * layers * gl->bytesPerTexel;
    return true;
}

bool GLSurfaceResource::Init(int width, int height, ImageFormat format, int layers) {
    GLFormat gl;
    if (!Describe(width, height, format, layers, &gl)) {
        return false;
    }
    // Takes back the count Describe clamped. With a raw 0, texels would be 0 and the zero buffer
    // might be too small for the one layer that is defined.
    layers = m_layers;
    const int64_t texels = static_cast<int64_t>(width) * height * layers;

    glGenTextures(1, &m_texture);
    glBindTexture(m_target, m_texture);
    {
        std::lock_guard lock(ZeroBufferMutex());
        // GL reads through zeros.data() during the calls below. A resize on another thread could
        // move the storage meanwhile, so the lock lasts to the end of this block.
        std::vector<uint32_t>& zeros = ZeroBuffer();
        // One 32-bit word per texel covers the widest format.
        if (zeros.size() < static_cast<size_t>(texels)) {
            // Nothing ever writes to the buffer, so the old words are still zero and only the
            // added ones need filling. A 1024 x 1024 surface grows it to 1048576 words, and a
            // smaller one later reuses them.
            zeros.resize(static_cast<size_t>(texels), 0u);
        }
        GLHostTransferScope transfer;
        if (m_target == GL_TEXTURE_2D_ARRAY) {
            glTexImage3D(GL_TEXTURE_2D_ARRAY, 0, static_cast<GLint>(gl.internalFormat), width, height, layers, 0,
                         gl.pixelFormat, gl.pixelType, zeros.data());
        } else {
            glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(gl.internalFormat), width, height, 0, gl.pixelFormat,
                         gl.pixelType, zeros.data());
        }
    }
    // Only level 0 is defined. GL's default minifying filter expects mipmaps and would leave the
    // texture incomplete for sampling.
    glTexParameteri(m_target, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(m_target, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(m_target, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_BORDER);
    glTexParameteri(m_target, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_BORDER);
    glBindTexture(m_target, 0);
    return true;
}

// Clearing m_described sends the size and format queries to GL, which is why the layer count,
// format and byte size are not set here.
void GLSurfaceResource::Wrap(GLuint texture, int width, int height) {
    m_texture = texture;
    m_width = width;
    m_height = height;
    m_target = GL_TEXTURE_2D;
    m_described = false;
}

// The pointer carries the texture name as its value and is not an address. Cast it back through
// uintptr_t; name 0 comes out as null.
void* GLSurfaceResource::Export() {
    return reinterpret_cast<void*>(static_cast<uintptr_t>(m_texture));
}

bool GLSurfaceResource::Release() {
    if (m_texture != 0) {
        glDeleteTextures(1, &m_texture);
        // A second Release must not delete a name GL has handed out again.
        m_texture = 0;
    }
    return true;
}

bool GLSurfaceResource::CopyFrom(std::shared_ptr<SurfaceResource> source, int srcX, int srcY, int srcZ, int dstX,
                                 int dstY, int dstZ, int width, int height, int depth) {
    // The cast gives null both for a null source and for a surface of another back-end, so one
    // test covers the two.
    auto glSource = std::dynamic_pointer_cast<GLSurfaceResource>(source);
    if (!glSource) {
        LOG_ERROR("CopyFrom failed, the source is not an OpenGL surface");
        return false;
    }
    // The aspect follows this surface, the destination, and not the source. If it is wrapped,
    // GetFormat queries GL and leaves its target bound to 0.
    const int aspect = GetFormat() == ImageFormat::DEPTH ? 1 : 0;
    graphics::GLCopyImageSubData(glSource->m_texture, glSource->m_target, 0, srcX, srcY, srcZ, m_texture, m_target, 0,
                                 dstX, dstY, dstZ, width, height, depth, aspect, false);
    return true;
}

// value starts at 0 because a failed GL query leaves it untouched. Callers then see a size of 0.
// The previous binding of the target is not restored, so call this before binding a texture for
// other work.
GLint GLSurfaceResource::ReadLevelParameter(GLenum parameter) {
    GLint value = 0;
    glBindTexture(m_target, m_texture);
    glGetTexLevelParameteriv(m_target, 0, parameter, &value);
    glBindTexture(m_target, 0);
    return value;
}

int GLSurfaceResource::GetWidth() {
    return m_described ? m_width : ReadLevelParameter(GL_TEXTURE_WIDTH);
}

int GLSurfaceResource::GetHeight() {
    return m_described ? m_height : ReadLevelParameter(GL_TEXTURE_HEIGHT);
}

int GLSurfaceResource::GetLayers() {
    // Wrapped textures are GL_TEXTURE_2D, for which GL reports a depth of 1 once level 0 has
    // storage.
    return m_described ? m_layers : ReadLevelParameter(GL_TEXTURE_DEPTH);
}

// GetSize and GetFormat both go through this lookup, so they agree on which internal formats are
// known. The callers read *format only after a true result.
bool GLSurfaceResource::GetWrappedFormat(ImageFormat* format) {
    const GLenum internalFormat = GetInternalFormat();
    if (!GetImageFormatOfInternalFormat(internalFormat, format)) {
        LOG_ERROR("Unknown format %d", static_cast<int>(internalFormat));
        return false;
    }
    return true;
}

int64_t GLSurfaceResource::GetSize() {
    if (m_described) {
        return m_size;
    }
    ImageFormat format;
    if (!GetWrappedFormat(&format)) {
        return 0;
    }
    // Each factor is asked from GL anew. A wrapped 640 x 480 texture of 4 bytes per texel gives
    // 640 x 480 x 1 x 4 = 1228800.
    return static_cast<int64_t>(GetWidth()) * GetHeight() * GetLayers() * GetBytesPerTexel(format);
}

ImageFormat GLSurfaceResource::GetFormat() {
    if (m_described) {
        return m_format;
    }
    ImageFormat format;
    return GetWrappedFormat(&format) ? format : ImageFormat::RGBA8;
}

int GLSurfaceResource::GetNativeFormat() {
    return static_cast<int>(GetInternalFormat());
}

// Always null here, so callers must test the result before using it.
std::shared_ptr<ExternalMemory> GLSurfaceResource::GetExternalMemory() {
    return {};
}

std::shared_ptr<GLSurfaceResource> GLSurfaceResource::ForTransfer(const std::shared_ptr<SurfaceResource>& surface,
                                                                  const char* operation) {
    auto glSurface = std::dynamic_pointer_cast<GLSurfaceResource>(surface);
    if (!glSurface) {
        LOG_ERROR("%s failed, not an OpenGL surface", operation);
        return nullptr;
    }
    // GetSize is 0 for a surface whose description failed and for a wrapped texture without
    // storage, so this one test stops both before any texel moves.
    if (glSurface->GetSize() <= 0) {
        LOG_ERROR("%s failed, texture %u has no known size", operation, glSurface->GetTextureName());
        return nullptr;
    }
    return glSurface;
}

GLenum GLSurfaceResource::GetInternalFormat() {
    return m_described ? m_internalFormat : static_cast<GLenum>(ReadLevelParameter(GL_TEXTURE_INTERNAL_FORMAT));
}

}  // namespace qv::graphics::DriverInterface
