// FormatConverterGPU: the GL objects and the draw of the OpenGL converters.
// A conversion is one draw of the full-screen quad per destination plane.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>

#include <glad/gl.h>

#include <codec/imagebuffer.h>

namespace qv::codec {

// One conversion: which source planes feed which samplers (units from 0 in
// order) and which destination plane each pass writes with which selector.
struct GPUConversion {
    struct Input {
        const char* sampler;
        int sourcePlane;
    };
    struct Pass {
        int32_t selector;
        int destinationPlane;
        const char* failure;  // logged when the pass fails; null: none
    };
    const char* fragmentSource;
    const char* selectorName;  // null: the program has no selector
    int inputCount;
    Input inputs[3];
    int passCount;
    Pass passes[3];
};

// The planes are checked before anything is bound: every plane a conversion
// reads or writes is present, on buffers that describe device surfaces.
bool HasConversionPlanes(const GPUConversion& conversion, const ImageBuffer& source,
                         const ImageBuffer& destination);

// Every operation needs the converter's GL context current on the calling
// thread; the destructor too (it deletes the GL objects).
class FormatConverterGPU {
public:
    FormatConverterGPU();
    ~FormatConverterGPU();
    FormatConverterGPU(const FormatConverterGPU&) = delete;
    FormatConverterGPU& operator=(const FormatConverterGPU&) = delete;

    // Only the source stored when InitGfx compiles is used.
    void SetFragmentShader(const char* source);
    void SetViewport(int32_t width, int32_t height);
    void SetOutput(GLuint colourTexture, GLuint depthTexture);
    void SetIntUniform(const std::string& name, int32_t value);
    // Sampler name gets unit; the texture is bound on that unit for the pass.
    void SetInputTexture(const std::string& name, uint32_t unit, GLuint texture);

    // Makes the GL objects once. False when they could not be made or the
    // program did not compile or link (logged): nothing is drawn then, and
    // the next call tries again.
    bool InitGfx();
    // One draw into the colour output. Leaves the converter's state bound.
    bool RunPass();
    void BindState();
    void UnbindState();
    void ReleaseGfx();

    GLuint GetProgram() const { return m_program; }
    bool IsInitialized() const { return m_initialized; }

protected:
    // Runs conversion from source into destination's planes. The caller's GL
    // state (framebuffers, program, vertex array and buffer, textures of the
    // units used, active unit, viewport, blend, sRGB, depth test and writes)
    // is as it was when this returns.
    bool RunConversion(const GPUConversion& conversion, const ImageBuffer& source, const ImageBuffer& destination,
                       const char* converterName);

private:
    const char* m_vertexSource;
    const char* m_fragmentSource;
    int32_t m_viewportWidth = 0;
    int32_t m_viewportHeight = 0;
    std::unordered_map<std::string, int32_t> m_intUniforms;
    std::unordered_map<std::string, GLint> m_uniformLocations;
    GLuint m_vertexArray = 0;
    GLuint m_vertexBuffer = 0;
    GLuint m_framebuffer = 0;
    GLuint m_program = 0;
    GLuint m_colourOutput = 0;
    GLuint m_depthOutput = 0;
    GLenum m_textureTarget = GL_TEXTURE_2D;
    std::array<GLuint, 4> m_inputTextures{};
    bool m_initialized = false;
};

}  // namespace qv::codec
