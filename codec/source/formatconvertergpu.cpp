// The GL objects, passes and state keeping of the OpenGL converters.
#include "formatconvertergpu.h"

#include <cstdint>
#include <span>

#include <glutils/glshaderutil.h>
#include <logging/logger.h>

#include "codecshaders.h"

namespace qv::codec {

namespace {

// What a conversion changes on the caller's context, put back on exit.
class GLStateScope {
public:
    // Reading starts before anything is changed, so the scope has to be constructed ahead of the
    // first GL call that alters state. GL_TEXTURE_BINDING_2D reports only the active unit, which
    // is why the loop has to switch units to read them one by one.
    GLStateScope() {
        glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &m_drawFramebuffer);
        glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &m_readFramebuffer);
        glGetIntegerv(GL_CURRENT_PROGRAM, &m_program);
        glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &m_vertexArray);
        glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &m_arrayBuffer);
        glGetIntegerv(GL_ACTIVE_TEXTURE, &m_activeTexture);
        for (GLint unit = 0; unit < kUnits; ++unit) {
            glActiveTexture(GL_TEXTURE0 + unit);
            glGetIntegerv(GL_TEXTURE_BINDING_2D, &m_textures[unit]);
        }
        // The loop leaves unit 3 active. Without this line the mere reading of the state would
        // already have changed it.
        glActiveTexture(static_cast<GLenum>(m_activeTexture));
        glGetIntegerv(GL_VIEWPORT, m_viewport);
        m_blend = glIsEnabled(GL_BLEND);
        m_srgb = glIsEnabled(GL_FRAMEBUFFER_SRGB);
        m_depthTest = glIsEnabled(GL_DEPTH_TEST);
        glGetBooleanv(GL_DEPTH_WRITEMASK, &m_depthMask);
        glGetIntegerv(GL_DEPTH_FUNC, &m_depthFunc);
    }
    ~GLStateScope() {
        for (GLint unit = 0; unit < kUnits; ++unit) {
            glActiveTexture(GL_TEXTURE0 + unit);
            glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(m_textures[unit]));
        }
        // The active unit goes back only after the loop, which itself moves it; restored earlier,
        // it would end as unit 3.
        glActiveTexture(static_cast<GLenum>(m_activeTexture));
        glBindVertexArray(static_cast<GLuint>(m_vertexArray));
        glBindBuffer(GL_ARRAY_BUFFER, static_cast<GLuint>(m_arrayBuffer));
        glUseProgram(static_cast<GLuint>(m_program));
        // Draw and read framebuffers are restored separately because BindState binds
        // GL_FRAMEBUFFER, which replaces both, while the caller may have had two different ones.
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, static_cast<GLuint>(m_drawFramebuffer));
        glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(m_readFramebuffer));
        glViewport(m_viewport[0], m_viewport[1], m_viewport[2], m_viewport[3]);
        Set(GL_BLEND, m_blend);
        Set(GL_FRAMEBUFFER_SRGB, m_srgb);
        Set(GL_DEPTH_TEST, m_depthTest);
        glDepthMask(m_depthMask);
        glDepthFunc(static_cast<GLenum>(m_depthFunc));
    }

private:
    static void Set(GLenum capability, GLboolean on) {
        if (on) {
            glEnable(capability);
        } else {
            glDisable(capability);
        }
    }
    // Covers units 0 to 3, the same number as m_inputTextures has entries. If that array grows,
    // this has to grow with it, or a pass would leave its textures on the caller's higher units.
    static constexpr GLint kUnits = 4;
    GLint m_drawFramebuffer = 0;
    GLint m_readFramebuffer = 0;
    GLint m_program = 0;
    GLint m_vertexArray = 0;
    GLint m_arrayBuffer = 0;
    GLint m_activeTexture = GL_TEXTURE0;
    GLint m_textures[kUnits] = {};
    GLint m_viewport[4] = {};
    GLboolean m_blend = GL_FALSE;
    GLboolean m_srgb = GL_FALSE;
    GLboolean m_depthTest = GL_FALSE;
    GLboolean m_depthMask = GL_TRUE;
    GLint m_depthFunc = GL_LESS;
};

// Export hands the GL texture name over in a pointer-sized value, so it is turned back into an
// integer first and then narrowed to GLuint. The plane must be present, which HasConversionPlanes
// checks before RunConversion gets here.
GLuint TextureOf(const ImageBuffer& buffer, int plane) {
    return static_cast<GLuint>(reinterpret_cast<uintptr_t>(buffer.planes[plane]->Export()));
}

}  // namespace

FormatConverterGPU::FormatConverterGPU()
    : m_vertexSource(kDefaultPassthroughVert.source), m_fragmentSource(kDefaultNoOpFrag.source) {}

FormatConverterGPU::~FormatConverterGPU() {
    ReleaseGfx();
}

// Only the pointer is kept, so the text has to stay valid until InitGfx has compiled it.
void FormatConverterGPU::SetFragmentShader(const char* source) {
    m_fragmentSource = source;
}

void FormatConverterGPU::SetViewport(int32_t width, int32_t height) {
    m_viewportWidth = width;
    m_viewportHeight = height;
}

void FormatConverterGPU::SetOutput(GLuint colourTexture, GLuint depthTexture) {
    m_colourOutput = colourTexture;
    m_depthOutput = depthTexture;
}

void FormatConverterGPU::SetIntUniform(const std::string& name, int32_t value) {
    m_intUniforms[name] = value;
}

// Stores both halves of a sampler binding: the unit number as an int uniform and the texture in
// the slot of that unit. Nothing reaches GL until RunPass. With four slots, unit 3 is the last one
// taken; unit 4 is logged and leaves uniforms and textures as they were.
void FormatConverterGPU::SetInputTexture(const std::string& name, uint32_t unit, GLuint texture) {
    if (unit >= m_inputTextures.size()) {
        LOG_ERROR("FormatConverterGPU::SetInputTexture failed, unit %u is past the last unit", unit);
        return;
    }
    SetIntUniform(name, static_cast<int32_t>(unit));
    m_inputTextures[unit] = texture;
}

bool FormatConverterGPU::InitGfx() {
    if (m_initialized) {
        return true;
    }
    // glGetError also clears the flag it returns, so an error left behind by earlier code is
    // reported here and not mistaken below for a failure of this initialization.
    if (GLenum error = glGetError(); error != GL_NO_ERROR) {
        LOG_WARNING("Found gl error before the initialization (%d)", error);
    }
    glGenVertexArrays(1, &m_vertexArray);
    glGenBuffers(1, &m_vertexBuffer);
    m_program = GLCompileProgram(m_vertexSource, m_fragmentSource, nullptr, {});
    glUseProgram(m_program);
    glGenFramebuffers(1, &m_framebuffer);
    glBindVertexArray(m_vertexArray);
    glBindBuffer(GL_ARRAY_BUFFER, m_vertexBuffer);
    glBufferData(GL_ARRAY_BUFFER, sizeof(kGLQuad), kGLQuad, GL_STATIC_DRAW);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glBindVertexArray(0);
    glUseProgram(0);
    // This catches errors from making the objects. It does not catch a program name of 0, since
    // glUseProgram(0) is legal and raises nothing, hence the separate check that follows.
    if (GLenum error = glGetError(); error != GL_NO_ERROR) {
        LOG_ERROR("Init gl resources failed (%d)", error);
        ReleaseGfx();
        return false;
    }
    // A program that did not build (GLCompileProgram said why) would draw
    // nothing into planes the caller then takes as converted.
    if (m_program == 0) {
        LOG_ERROR("Init gl resources failed, the conversion program did not build");
        ReleaseGfx();
        return false;
    }
    // Locations belong to one linked program, so those cached for an earlier program must go
    // before RunPass looks names up again.
    m_uniformLocations.clear();
    m_initialized = true;
    return true;
}

// The order matters: attribute switches and pointers are recorded in the bound vertex array, and
// glVertexAttribPointer takes the buffer bound to GL_ARRAY_BUFFER at that moment. Both therefore
// have to be bound first.
void FormatConverterGPU::BindState() {
    glBindFramebuffer(GL_FRAMEBUFFER, m_framebuffer);
    glBindVertexArray(m_vertexArray);
    glEnableVertexAttribArray(0);
    glEnableVertexAttribArray(1);
    glUseProgram(m_program);
    glDisable(GL_BLEND);
    // An SRGB8_ALPHA8 output is encoded on write.
    glEnable(GL_FRAMEBUFFER_SRGB);
    glBindBuffer(GL_ARRAY_BUFFER, m_vertexBuffer);
    // A vertex is six floats, 6 * 4 = 24 bytes: attribute 0 starts at byte 0 and attribute 1 after
    // three floats, at byte 12.
    glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 24, reinterpret_cast<const void*>(0));
    glVertexAttribPointer(1, 3, GL_FLOAT, GL_FALSE, 24, reinterpret_cast<const void*>(12));
}

// The attribute switches are turned off while the converter's vertex array is still bound; after
// glBindVertexArray(0) they would no longer apply to it. Bindings go to 0, not to what they were
// before BindState, so RunConversion relies on GLStateScope instead.
void FormatConverterGPU::UnbindState() {
    glDisableVertexAttribArray(0);
    glDisableVertexAttribArray(1);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glBindVertexArray(0);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glUseProgram(0);
    for (GLenum unit = 0; unit < m_inputTextures.size(); ++unit) {
        glActiveTexture(GL_TEXTURE0 + unit);
        glBindTexture(m_textureTarget, 0);
    }
}

// Draws with whatever the setters stored last, so viewport, output, uniforms and textures have to
// be set beforehand, and InitGfx must have succeeded.
bool FormatConverterGPU::RunPass() {
    BindState();
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, m_colourOutput, 0);
    if (m_depthOutput != 0) {
        // GL writes depth only while the depth test is enabled. GL_ALWAYS lets each fragment
        // through, so the old depth content has no influence on the result.
        glEnable(GL_DEPTH_TEST);
        glDepthFunc(GL_ALWAYS);
        glDepthMask(GL_TRUE);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_TEXTURE_2D, m_depthOutput, 0);
    } else {
        glDisable(GL_DEPTH_TEST);
        glDepthMask(GL_FALSE);
    }
    glViewport(0, 0, m_viewportWidth, m_viewportHeight);
    // glUniform1i writes to the program in use, so this has to come after BindState. The location
    // is asked for once per name and then taken from the cache.
    for (const auto& [name, value] : m_intUniforms) {
        auto found = m_uniformLocations.find(name);
        if (found == m_uniformLocations.end()) {
            // A name the program lacks stores -1, which glUniform1i ignores.
            found = m_uniformLocations.emplace(name, glGetUniformLocation(m_program, name.c_str())).first;
        }
        glUniform1i(found->second, value);
    }
    GLenum unit = 0;
    for (GLuint texture : m_inputTextures) {
        if (texture != 0) {
            glActiveTexture(GL_TEXTURE0 + unit++);
            glBindTexture(m_textureTarget, texture);
        }
    }
    glDrawBuffer(GL_COLOR_ATTACHMENT0);
    glDrawArrays(GL_TRIANGLES, 0, 6);
    return true;
}

// Also called by InitGfx after a failure, when some of the objects may be missing. Names are set
// to 0 once deleted, so another call does not delete them twice, and the cleared flag makes the
// next InitGfx build everything anew.
void FormatConverterGPU::ReleaseGfx() {
    if (m_vertexArray != 0) {
        glDeleteVertexArrays(1, &m_vertexArray);
        m_vertexArray = 0;
    }
    if (m_vertexBuffer != 0) {
        glDeleteBuffers(1, &m_vertexBuffer);
        m_vertexBuffer = 0;
    }
    if (m_framebuffer != 0) {
        glDeleteFramebuffers(1, &m_framebuffer);
        m_framebuffer = 0;
    }
    GLDeleteProgram(m_program);
    m_initialized = false;
}

bool HasConversionPlanes(const GPUConversion& conversion, const ImageBuffer& source,
                         const ImageBuffer& destination) {
    // The planes are checked before anything is bound: a missing plane would
    // be a null surface, a device-memory flag on host data a wrong texture.
    auto planesPresent = [](const ImageBuffer& buffer, auto planes) {
        if (buffer.memoryType != MemoryType::DeviceSurface) {
            return false;
        }
        for (int plane : planes) {
            if (!buffer.planes[plane]) {
                return false;
            }
        }
        return true;
    };
    std::array<int, 3> sourcePlanes{};
    std::array<int, 3> destinationPlanes{};
    for (int i = 0; i < conversion.inputCount; ++i) {
        sourcePlanes[i] = conversion.inputs[i].sourcePlane;
    }
    for (int i = 0; i < conversion.passCount; ++i) {
        destinationPlanes[i] = conversion.passes[i].destinationPlane;
    }
    // The spans cut the arrays to the entries in use. With one pass writing plane 2, the array
    // holds {2, 0, 0}; checking all of it would wrongly demand plane 0 as well.
    return planesPresent(source, std::span(sourcePlanes.data(), conversion.inputCount)) &&
           planesPresent(destination, std::span(destinationPlanes.data(), conversion.passCount));
}

bool FormatConverterGPU::RunConversion(const GPUConversion& conversion, const ImageBuffer& source,
                                       const ImageBuffer& destination, const char* converterName) {
    if (!HasConversionPlanes(conversion, source, destination)) {
        LOG_ERROR("%s::Convert failed, a plane of the source or the destination is missing", converterName);
        return false;
    }

    // Has to precede InitGfx, which itself resets the vertex array, buffer and program bindings to
    // 0. From here on every return restores the caller's state.
    GLStateScope keepCallerState;
    SetFragmentShader(conversion.fragmentSource);
    if (!InitGfx()) {
        LOG_ERROR("%s::Convert failed, no GL resources", converterName);
        return false;
    }
    // The surfaces stay alive for the call whatever the caller does.
    ImageBuffer held = destination;
    ImageBuffer heldSource = source;
    for (int i = 0; i < conversion.inputCount; ++i) {
        const GPUConversion::Input& input = conversion.inputs[i];
        SetInputTexture(input.sampler, static_cast<uint32_t>(i), TextureOf(heldSource, input.sourcePlane));
    }
    bool result = true;
    for (int i = 0; i < conversion.passCount; ++i) {
        const GPUConversion::Pass& pass = conversion.passes[i];
        // The selector is an ordinary int uniform that RunPass uploads, so it must be stored
        // before the draw of its pass.
        if (conversion.selectorName != nullptr) {
            SetIntUniform(conversion.selectorName, pass.selector);
        }
        const auto& plane = held.planes[pass.destinationPlane];
        // Each pass takes the size of its own plane, so a 1920x1080 plane followed by a 960x540
        // one are both covered exactly. The depth texture of 0 makes RunPass switch depth test and
        // depth writes off.
        SetViewport(plane->GetWidth(), plane->GetHeight());
        SetOutput(TextureOf(held, pass.destinationPlane), 0);
        result = RunPass();
        if (!result) {
            if (pass.failure != nullptr) {
                LOG_ERROR("%s", pass.failure);
            }
            break;
        }
    }
    // The vertex attribute switches belong to the converter's vertex array;
    // the rest of the converter's bindings go with the scope.
    return result;
}

}  // namespace qv::codec
