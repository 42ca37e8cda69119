// GLSL shader compilation and program linking on the current GL context.
#pragma once

#include <vector>

#include <glad/gl.h>

namespace qv {

// Compiles one shader stage. Returns the shader object, or 0 after logging
// the compiler's log and the numbered source. A null source is refused.
GLuint GLCompileShader(const char* source, GLenum type);

// Compiles the vertex, fragment and (when geometrySource is not null)
// geometry stages and links them, together with extraShaders, into a program.
// extraShaders are shader objects the caller compiled (a shared library of
// functions, say); they are attached in list order before the stages and stay
// the caller's to delete. Returns the program, or 0 after logging why; every
// object made here is deleted on failure.
GLuint GLCompileProgram(const char* vertexSource, const char* fragmentSource, const char* geometrySource,
                        const std::vector<GLuint>& extraShaders);

// Deletes each non-zero shader object.
void GLDeleteShaders(GLuint first, GLuint second = 0, GLuint third = 0);

// Deletes the program when program is not 0, then sets program to 0.
void GLDeleteProgram(GLuint& program);

}  // namespace qv
