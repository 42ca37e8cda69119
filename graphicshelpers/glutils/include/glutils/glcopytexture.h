// Texture-to-texture copy on the current context, with a framebuffer blit
// where the context has no glCopyImageSubData (before OpenGL 4.3).
#pragma once

#include <glad/gl.h>

namespace qv::graphics {

// The first fifteen arguments are those of glCopyImageSubData. aspect 1 copies
// depth, anything else colour; srgb asks the blit to convert to sRGB. The blit
// copies one layer (srcZ to dstZ) of 2D, rectangle (layers stacked vertically)
// and 2D-array textures; other targets are refused with a log. Failures are
// logged, nothing is returned. The caller's framebuffer bindings are kept.
// The context's version decides between the two ways on every call.
void GLCopyImageSubData(GLuint srcName, GLenum srcTarget, GLint srcLevel, GLint srcX, GLint srcY, GLint srcZ,
                        GLuint dstName, GLenum dstTarget, GLint dstLevel, GLint dstX, GLint dstY, GLint dstZ,
                        GLsizei srcWidth, GLsizei srcHeight, GLsizei srcDepth, int aspect, bool srgb);

}  // namespace qv::graphics
