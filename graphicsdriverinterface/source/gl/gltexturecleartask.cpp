// GLTextureClearTask: the clear-texture and the framebuffer paths.
#include "gltexturecleartask.h"

#include <glutils/glplatformutils.h>
#include <logging/logger.h>

#include "glsurfaceresource.h"

namespace qv::graphics::DriverInterface {

// Needs a current context, since it reads the version and may create a framebuffer. The path
// chosen here holds for the life of the task.
GLTextureClearTask::GLTextureClearTask() {
    int major = 0;
    int minor = 0;
    gl::GetGLVersion(&major, &minor);
    // 4.3 gives false and 4.4 gives true. Testing major alone first lets a 5.0 pass although its
    // minor is below 4.
    m_useClearTexture = major > 4 || (major == 4 && minor >= 4);
    if (!m_useClearTexture) {
        glGenFramebuffers(1, &m_framebuffer);
    }
}

// Framebuffer objects are not shared between contexts, so the context that made this one must be
// current. On the clear-texture path the name is 0 and no GL call is made.
bool GLTextureClearTask::Release() {
    if (m_framebuffer != 0) {
        glDeleteFramebuffers(1, &m_framebuffer);
        m_framebuffer = 0;
    }
    return true;
}

bool GLTextureClearTask::Clear(std::shared_ptr<SurfaceResource> surface, float red, float green, float blue,
                               float alpha) {
    auto glSurface = std::dynamic_pointer_cast<GLSurfaceResource>(surface);
    if (!glSurface) {
        LOG_ERROR("Clear failed, not an OpenGL surface");
        return false;
    }
    const GLenum target = glSurface->GetTarget();
    const GLuint texture = glSurface->GetTextureName();
    const int layers = glSurface->GetLayers();

    if (m_useClearTexture) {
        const float colour[4] = {red, green, blue, alpha};
        // Clears all of level 0, every layer of an array included, without binding the texture or
        // a framebuffer.
        glClearTexImage(texture, 0, GL_RGBA, GL_FLOAT, colour);
        return true;
    }

    glClearColor(red, green, blue, alpha);
    // Reached with 0 when Clear is called after Release on the framebuffer path.
    if (m_framebuffer == 0) {
        LOG_ERROR("Unintialized fbo");
        return false;
    }
    GLint saved = 0;
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &saved);
    glBindFramebuffer(GL_FRAMEBUFFER, m_framebuffer);
    if (target == GL_TEXTURE_2D_ARRAY) {
        // glClear touches just the attached layer, so each layer is attached and cleared in turn.
        for (int layer = 0; layer < layers; ++layer) {
            glFramebufferTextureLayer(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, texture, 0, layer);
            glClear(GL_COLOR_BUFFER_BIT);
        }
    } else {
        glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, target, texture, 0);
        glClear(GL_COLOR_BUFFER_BIT);
    }
    glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(saved));
    return true;
}

}  // namespace qv::graphics::DriverInterface
