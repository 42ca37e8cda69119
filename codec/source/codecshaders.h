// The programs of the GPU format converters: one pass-through vertex program
// and one fragment program per kind of conversion, as GLSL text.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv::codec {

struct GLShaderSource {
    const char* fileName;
    const char* source;
    uint32_t stage;  // GL_VERTEX_SHADER or GL_FRAGMENT_SHADER
};

extern const GLShaderSource kDefaultPassthroughVert;  // "DefaultPassthrough.vert"
extern const GLShaderSource kDefaultNoOpFrag;         // "DefaultNoOP.frag": writes (0, 0, 0, 0)
extern const GLShaderSource kI420ToRGBAFrag;          // "I420ToRGBA.frag"
extern const GLShaderSource kNV12ToRGBAFrag;          // "NV12ToRGBA.frag"
extern const GLShaderSource kRGBAToI420NV12Frag;      // "RGBAToI420NV12.frag", selector convert_mat_index
extern const GLShaderSource kDEPTHToI420NV12Frag;     // "DEPTHToI420NV12.frag", selector is_uv

// The full-screen quad: six vertices of position x, y, z and uv u, v, w
// (stride 24 bytes, uv at 12); uv (0, 0) at position (-1, -1), so the row
// first in memory samples the row first in memory (no flip).
inline constexpr float kGLQuad[36] = {
    -1, 1,  0, 0, 1, 0,  //
    1,  1,  0, 1, 1, 0,  //
    1,  -1, 0, 1, 0, 1,  //
    -1, 1,  0, 0, 1, 0,  //
    1,  -1, 0, 1, 0, 1,  //
    -1, -1, 0, 0, 0, 0,  //
};

}  // namespace qv::codec

namespace qv::codec {

// The same programs as SPIR-V for the Vulkan converters, compiled from their
// GLSL 450 twins at build time. Samplers are at bindings 1 up of set 0; the
// selector is a 4-byte push constant of the fragment stage.
struct SpirvModule {
    const uint32_t* words;
    size_t size;  // in bytes
};

extern const SpirvModule kPassthroughVertSpirv;
extern const SpirvModule kI420ToRGBASpirv;
extern const SpirvModule kNV12ToRGBASpirv;
extern const SpirvModule kRGBAToI420NV12Spirv;  // one module for the I420 and the NV12 destinations
extern const SpirvModule kDEPTHToI420NV12Spirv;  // likewise

// The quad in the Vulkan converters' vertex order (uv (0, 0) at (-1, -1)).
inline constexpr float kVulkanQuad[36] = {
    -1, -1, 0, 0, 0, 0,  //
    1,  1,  0, 1, 1, 0,  //
    -1, 1,  0, 0, 1, 0,  //
    -1, -1, 0, 0, 0, 0,  //
    1,  -1, 0, 1, 0, 1,  //
    1,  1,  0, 1, 1, 0,  //
};

}  // namespace qv::codec
