// The texture copy: a direct copy, or a framebuffer blit before OpenGL 4.3.
#include <glutils/glcopytexture.h>

#include <glutils/glplatformutils.h>
#include <logging/logger.h>

namespace qv::graphics {

namespace {

// The two framebuffers of one blit, made for it and deleted after it. They
// are not kept per context: a context's handle is reused by the next context
// once it is destroyed, and names cached for the old one would be wrong there.
struct BlitFramebuffers {
    BlitFramebuffers() {
        glGenFramebuffers(1, &readFramebuffer);
        glGenFramebuffers(1, &drawFramebuffer);
    }
    ~BlitFramebuffers() {
        glDeleteFramebuffers(1, &readFramebuffer);
        glDeleteFramebuffers(1, &drawFramebuffer);
    }
    BlitFramebuffers(const BlitFramebuffers&) = delete;
    BlitFramebuffers& operator=(const BlitFramebuffers&) = delete;

    GLuint readFramebuffer = 0;
    GLuint drawFramebuffer = 0;
};

// Attaches one layer of a texture to the bound framebuffer at target. False
// (logged) for a texture target the blit cannot attach.
bool AttachLayer(GLenum framebufferTarget, GLenum attachment, GLuint name, GLenum textureTarget, GLint level,
                 GLint layer) {
    switch (textureTarget) {
    case GL_TEXTURE_2D:
    case GL_TEXTURE_RECTANGLE:
        glFramebufferTexture2D(framebufferTarget, attachment, textureTarget, name, level);
        return true;
    case GL_TEXTURE_2D_ARRAY:
        glFramebufferTextureLayer(framebufferTarget, attachment, name, level, layer);
        return true;
    default:
        LOG_ERROR("Unexpected target %d", static_cast<int>(textureTarget));
        return false;
    }
}

void Blit(const BlitFramebuffers& state, GLuint srcName, GLenum srcTarget, GLint srcLevel, GLint srcX, GLint srcY, GLint srcZ,
          GLuint dstName, GLenum dstTarget, GLint dstLevel, GLint dstX, GLint dstY, GLint dstZ, GLsizei srcWidth,
          GLsizei srcHeight, int aspect, bool srgb) {
    const GLenum attachment = aspect == 1 ? GL_DEPTH_ATTACHMENT : GL_COLOR_ATTACHMENT0;
    GLint savedFramebuffer = 0;
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &savedFramebuffer);

    // Puts the caller's binding back, also when the copy is refused.
    auto restore = [&]() {
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
        glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
        glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(savedFramebuffer));
    };

    glBindFramebuffer(GL_READ_FRAMEBUFFER, state.readFramebuffer);
    if (!AttachLayer(GL_READ_FRAMEBUFFER, attachment, srcName, srcTarget, srcLevel, srcZ)) {
        restore();
        return;
    }
    glReadBuffer(GL_COLOR_ATTACHMENT0);

    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, state.drawFramebuffer);
    if (!AttachLayer(GL_DRAW_FRAMEBUFFER, attachment, dstName, dstTarget, dstLevel, dstZ)) {
        restore();
        return;
    }
    const GLenum drawBuffer = GL_COLOR_ATTACHMENT0;
    glDrawBuffers(1, &drawBuffer);

    GLenum readStatus = glCheckFramebufferStatus(GL_READ_FRAMEBUFFER);
    if (readStatus != GL_FRAMEBUFFER_COMPLETE) {
        LOG_ERROR("Incomplete read %d", static_cast<int>(readStatus));
    }
    GLenum drawStatus = glCheckFramebufferStatus(GL_DRAW_FRAMEBUFFER);
    if (drawStatus != GL_FRAMEBUFFER_COMPLETE) {
        LOG_ERROR("Incomplete write %d", static_cast<int>(drawStatus));
    }

    // Rectangle textures hold their layers stacked vertically.
    if (srcTarget == GL_TEXTURE_RECTANGLE) {
        srcY += srcZ * srcHeight;
    }
    if (dstTarget == GL_TEXTURE_RECTANGLE) {
        dstY += dstZ * srcHeight;
    }

    const bool srgbWasEnabled = glIsEnabled(GL_FRAMEBUFFER_SRGB) == GL_TRUE;
    if (srgb) {
        glEnable(GL_FRAMEBUFFER_SRGB);
    } else {
        glDisable(GL_FRAMEBUFFER_SRGB);
    }
    const GLbitfield mask = aspect == 1 ? GL_DEPTH_BUFFER_BIT : GL_COLOR_BUFFER_BIT;
    glBlitFramebuffer(srcX, srcY, srcX + srcWidth, srcY + srcHeight, dstX, dstY, dstX + srcWidth, dstY + srcHeight,
                      mask, GL_NEAREST);
    if (srgbWasEnabled) {
        glEnable(GL_FRAMEBUFFER_SRGB);
    } else {
        glDisable(GL_FRAMEBUFFER_SRGB);
    }
    restore();
}

}  // namespace

void GLCopyImageSubData(GLuint srcName, GLenum srcTarget, GLint srcLevel, GLint srcX, GLint srcY, GLint srcZ,
                        GLuint dstName, GLenum dstTarget, GLint dstLevel, GLint dstX, GLint dstY, GLint dstZ,
                        GLsizei srcWidth, GLsizei srcHeight, GLsizei srcDepth, int aspect, bool srgb) {
    // glCopyImageSubData is core from 4.3 on; the loader has it only then.
    int major = 0;
    int minor = 0;
    gl::GetGLVersion(&major, &minor);
    const bool direct = (major > 4 || (major == 4 && minor >= 3)) && glad_glCopyImageSubData != nullptr;
    if (direct) {
        glCopyImageSubData(srcName, srcTarget, srcLevel, srcX, srcY, srcZ, dstName, dstTarget, dstLevel, dstX, dstY,
                           dstZ, srcWidth, srcHeight, srcDepth);
        return;
    }
    BlitFramebuffers framebuffers;
    Blit(framebuffers, srcName, srcTarget, srcLevel, srcX, srcY, srcZ, dstName, dstTarget, dstLevel, dstX, dstY, dstZ,
         srcWidth, srcHeight, aspect, srgb);
}

}  // namespace qv::graphics
