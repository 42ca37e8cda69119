// MeshRenderParams: the parameter block of one mesh draw.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <glm/mat4x4.hpp>

namespace qv {

struct RenderContext;
class Shader;
class Material;

// Built on the stack around one draw and discarded after it. It holds strong
// references to the shaders and materials for the draw's duration and points
// at the pass's context, which outlives it.
struct MeshRenderParams {
    const RenderContext* renderContext = nullptr;
    glm::mat4 model{1.0f};  // the object's world transform
    std::vector<std::shared_ptr<Shader>> shaders;      // by material slot
    std::vector<std::shared_ptr<Material>> materials;  // by material slot
    int32_t drawMode = 4;  // GL primitive mode; 4 is GL_TRIANGLES
    // Let the shader manager swap each shader for its variant chosen by the
    // Texturing and Lighting switches.
    bool useReplacementShaders = true;
    // Draw every entry with alpha blending.
    bool transparencyOverride = false;
};

}  // namespace qv
