// Shader compilation and program linking with the compiler's and linker's logs.
#include <glutils/glshaderutil.h>

#include <string>

#include <logging/logger.h>

namespace qv {

namespace {

// GL's reported length counts the terminating null while written does not: for the log "abc"
// length is 4 and written is 3, so the resize drops the extra character.
std::string GetShaderLog(GLuint shader) {
    GLint length = 0;
    glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &length);
    if (length <= 0) {
        return {};
    }
    std::string log(static_cast<size_t>(length), '\0');
    GLsizei written = 0;
    glGetShaderInfoLog(shader, length, &written, log.data());
    log.resize(static_cast<size_t>(written));
    return log;
}

// Works like GetShaderLog, but programs need their own GL queries. The log belongs to the program
// object, so it must be fetched before that is deleted.
std::string GetProgramLog(GLuint program) {
    GLint length = 0;
    glGetProgramiv(program, GL_INFO_LOG_LENGTH, &length);
    if (length <= 0) {
        return {};
    }
    std::string log(static_cast<size_t>(length), '\0');
    GLsizei written = 0;
    glGetProgramInfoLog(program, length, &written, log.data());
    log.resize(static_cast<size_t>(written));
    return log;
}

}  // namespace

GLuint GLCompileShader(const char* source, GLenum type) {
    if (source == nullptr) {
        LOG_ERROR("Failed to compile shader, source is null");
        return 0;
    }
    GLuint shader = glCreateShader(type);
    if (shader == 0) {
        LOG_ERROR("glCreateShader failed. glError: %d", static_cast<int>(glGetError()));
        return 0;
    }
    // The null length array tells GL to read the source up to its terminating null. GL copies the
    // text, so the caller's string need not outlive this call.
    glShaderSource(shader, 1, &source, nullptr);
    glCompileShader(shader);

    GLint status = GL_FALSE;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &status);
    if (status == GL_TRUE) {
        return shader;
    }

    // Must come before glDeleteShader below, since the log goes with the object.
    std::string log = GetShaderLog(shader);
    LOG_ERROR("Error compiling shader: %s", log.c_str());
    LOG_ERROR("Shader source:");
    std::string text(source);
    size_t start = 0;
    int lineNumber = 1;
    // Logs one numbered line per pass, counting from 1 to match the compiler's messages. For
    // "a\nb" the first pass finds end 1 and logs "a", then start becomes 2; the second finds no
    // newline, logs "b" and stops. A source ending in a newline logs a last empty line.
    while (true) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        LOG_ERROR("%d:  %s", lineNumber, line.c_str());
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
        ++lineNumber;
    }
    glDeleteShader(shader);
    return 0;
}

// Each failure exit deletes exactly what the earlier steps created. A null vertex or fragment
// source ends here too, because GLCompileShader returns 0 for it.
GLuint GLCompileProgram(const char* vertexSource, const char* fragmentSource, const char* geometrySource,
                        const std::vector<GLuint>& extraShaders) {
    GLuint vertexShader = GLCompileShader(vertexSource, GL_VERTEX_SHADER);
    if (vertexShader == 0) {
        return 0;
    }
    GLuint fragmentShader = GLCompileShader(fragmentSource, GL_FRAGMENT_SHADER);
    if (fragmentShader == 0) {
        GLDeleteShaders(vertexShader);
        return 0;
    }
    GLuint program = glCreateProgram();
    if (program == 0) {
        LOG_ERROR("glCreateProgram failed. glError: %d", static_cast<int>(glGetError()));
        GLDeleteShaders(vertexShader, fragmentShader);
        return 0;
    }
    // Stays 0 when there is no geometry source; the attach step and GLDeleteShaders both skip 0,
    // so the later paths need no separate case.
    GLuint geometryShader = 0;
    if (geometrySource != nullptr) {
        geometryShader = GLCompileShader(geometrySource, GL_GEOMETRY_SHADER);
        if (geometryShader == 0) {
            GLDeleteShaders(vertexShader, fragmentShader);
            GLDeleteProgram(program);
            return 0;
        }
    }

    // These are attached but not deleted on any path. If the caller deletes one while the program
    // exists, GL only marks it and frees it once it is detached.
    for (GLuint extra : extraShaders) {
        glAttachShader(program, extra);
    }
    if (geometryShader != 0) {
        glAttachShader(program, geometryShader);
    }
    glAttachShader(program, vertexShader);
    glAttachShader(program, fragmentShader);
    glLinkProgram(program);

    // glLinkProgram returns nothing, so success has to be queried.
    GLint status = GL_FALSE;
    glGetProgramiv(program, GL_LINK_STATUS, &status);
    if (status == GL_TRUE) {
        // The program keeps the attached stages alive.
        GLDeleteShaders(vertexShader, fragmentShader, geometryShader);
        return program;
    }

    // Read first, because GLDeleteProgram destroys the log and sets program to 0.
    std::string log = GetProgramLog(program);
    LOG_ERROR("Error linking program: %s", log.c_str());
    GLDeleteProgram(program);
    GLDeleteShaders(vertexShader, fragmentShader, geometryShader);
    return 0;
}

// Zero means "no shader", which lets callers pass only the stages they have. A shader still
// attached to a program is freed only when that program lets go of it.
void GLDeleteShaders(GLuint first, GLuint second, GLuint third) {
    for (GLuint shader : {first, second, third}) {
        if (shader != 0) {
            glDeleteShader(shader);
        }
    }
}

// Zeroing the caller's variable makes a repeated call do nothing. A program still in use by a
// context is only marked, and goes away once it is no longer current.
void GLDeleteProgram(GLuint& program) {
    if (program != 0) {
        glDeleteProgram(program);
        program = 0;
    }
}

}  // namespace qv
