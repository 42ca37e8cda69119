// GLSurfaceResource: a 2D or 2D-array texture, made by the context or wrapped
// around an existing texture (a render target's).
//
// Used on the thread for which a context of its share group is current. The
// texture is deleted by Release only, never by the destructor; Release of a
// wrapped surface deletes the wrapped texture too.
#pragma once

#include <cstdint>

#include <glad/gl.h>

#include <graphicsdriverinterface/resource.h>

#include "glformats.h"

namespace qv::graphics::DriverInterface {

class GLSurfaceResource : public SurfaceResource {
public:
    // Makes a zeroed texture of layers layers (an array from 2 on; fewer than
    // 1 count as 1). False (logged) for planar and invalid formats and sizes
    // below 1, leaving the texture name 0.
    bool Init(int width, int height, ImageFormat format, int layers);
    // Wraps texture (a GL_TEXTURE_2D) without taking it over; every query
    // then asks GL, so the texture may be redefined later.
    void Wrap(GLuint texture, int width, int height);

    void* Export() override;
    bool Release() override;
    bool CopyFrom(std::shared_ptr<SurfaceResource> source, int srcX, int srcY, int srcZ, int dstX, int dstY,
                  int dstZ, int width, int height, int depth) override;
    int GetWidth() override;
    int GetHeight() override;
    int GetLayers() override;
    // For a wrapped texture: texels x the bytes of GetFormat(); 0 (logged)
    // when the internal format is not one of the table's.
    int64_t GetSize() override;
    // For a wrapped texture: from the internal format; RGBA8 (logged) when it
    // is not one of the table's, with GetSize() 0.
    ImageFormat GetFormat() override;
    int GetNativeFormat() override;
    std::shared_ptr<ExternalMemory> GetExternalMemory() override;

    GLenum GetInternalFormat();

    // The OpenGL surface a download or upload moves texels of, or null
    // (logged with operation) when surface is of another back-end or its size
    // is unknown (no storage, or a wrapped internal format the table lacks):
    // moving texels then would run past a buffer sized from GetSize().
    static std::shared_ptr<GLSurfaceResource> ForTransfer(const std::shared_ptr<SurfaceResource>& surface,
                                                          const char* operation);
    GLenum GetTarget() const { return m_target; }
    GLuint GetTextureName() const { return m_texture; }

protected:
    // Records the description Init makes a texture of (target from the layer
    // count, internal format, size); false (logged) for planar and invalid
    // formats and sizes below 1.
    bool Describe(int width, int height, ImageFormat format, int layers, GLFormat* gl);
    void SetTextureName(GLuint texture) { m_texture = texture; }

private:
    // The format a wrapped texture's internal format maps to; false (logged)
    // for one the table lacks.
    bool GetWrappedFormat(ImageFormat* format);
    // A level-0 parameter of the texture (binds it, then binds 0).
    GLint ReadLevelParameter(GLenum parameter);

    GLenum m_target = 0;
    GLuint m_texture = 0;
    int32_t m_width = 0;
    int32_t m_height = 0;
    int32_t m_layers = 0;
    int64_t m_size = 0;
    GLenum m_internalFormat = 0;
    ImageFormat m_format = ImageFormat::RGBA8;
    // True when made by Init; a wrapped surface asks GL on every query.
    bool m_described = false;
};

}  // namespace qv::graphics::DriverInterface
