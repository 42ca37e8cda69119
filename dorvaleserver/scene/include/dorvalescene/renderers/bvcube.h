// BVCube: a scene's renderer of boxes as wireframe cubes.
#pragma once

#include <cstdint>
#include <memory>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include <dorvalescene/core/aabb.h>

namespace qv {

class Material;
class Shader;
class ShaderManager;
struct MeshRenderParams;
struct RenderContext;

// Each scene owns one (Scene::GetBoundingBoxCube) beside its shader manager;
// a pass finds it in its RenderContext.
//
// Render thread only; the cube and its colour are shared by the scene's
// drawers without a lock. A caller that changes the colour puts the previous
// one back after its draw.
//
// Draws the twelve edges of the unit cube from a vertex buffer of its own,
// scaled to the box, with the unlit colour shader of the shader manager it
// was made with; that manager must be initialised first. It never goes
// through Mesh::Render: the debug boxes that meshes draw on request are drawn
// with this cube, and debug geometry must not ask for debug boxes of its own. Its GL objects live
// in the context current at InitGfx.
class BVCube {
public:
    // shaders outlives the cube (the scene owns both).
    explicit BVCube(ShaderManager& shaders) : m_shaders(shaders) {}
    // Makes no GL call: the owner releases the GL objects at its graphics
    // shutdown (ReleaseGfx), while the context is current.
    ~BVCube();
    BVCube(const BVCube&) = delete;
    BVCube& operator=(const BVCube&) = delete;

    // False, logged, when the colour shader is missing.
    bool InitGfx();
    // Deletes the GL objects and drops shader and material; keeps the colour.
    // The next draw makes them again.
    void ReleaseGfx();

    // Draws box transformed by model (an oriented box). False when the
    // graphics could not be made or a shader call failed. An empty box (min
    // above max) draws nothing.
    bool RenderBV(const RenderContext& context, const glm::mat4& model, const AABB& box);
    // The render context and model matrix of params.
    bool RenderBV(const MeshRenderParams& params, const AABB& box);
    // The box in world space.
    bool RenderAABB(const RenderContext& context, const AABB& box);
    // The axis-aligned box around the eight corners of box transformed by
    // model, in world space.
    bool RenderAABB(const RenderContext& context, const glm::mat4& model, const AABB& box);
    bool RenderAABB(const MeshRenderParams& params, const AABB& box);

    const glm::vec4& GetColor() const { return m_color; }
    // Also the material's colour once it exists.
    void SetColor(const glm::vec4& color);
    void SetColor(const glm::vec3& color) { SetColor(glm::vec4(color, 1.0f)); }

private:
    ShaderManager& m_shaders;
    glm::vec4 m_color{0.0f, 1.0f, 0.0f, 1.0f};  // RGBA, green
    bool m_initialized = false;
    std::shared_ptr<Shader> m_shader;
    std::shared_ptr<Material> m_material;
    uint32_t m_vertexArray = 0;
    uint32_t m_vertexBuffer = 0;
};

}  // namespace qv
