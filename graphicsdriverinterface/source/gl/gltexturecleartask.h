// GLTextureClearTask: clears every layer of a surface on the current context,
// with glClearTexImage from OpenGL 4.4 on and through a framebuffer before.
#pragma once

#include <glad/gl.h>

#include <graphicsdriverinterface/task.h>

namespace qv::graphics::DriverInterface {

class GLTextureClearTask : public TextureClearTask {
public:
    // Reads the current context's version: 4.4 and later clear with
    // glClearTexImage; earlier ones through a framebuffer made here.
    GLTextureClearTask();

    bool Release() override;
    bool Clear(std::shared_ptr<SurfaceResource> surface, float red, float green, float blue, float alpha) override;

    bool UsesClearTexture() const { return m_useClearTexture; }

private:
    GLuint m_framebuffer = 0;
    bool m_useClearTexture = false;
};

}  // namespace qv::graphics::DriverInterface
