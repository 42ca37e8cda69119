// BVCube: the process-wide renderer of boxes as wireframe cubes.
#pragma once

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include <memory>

#include <dorvaleserver/scene/core/aabb.h>

namespace qv {

class Material;
class Mesh;
struct RenderContext;
class Shader;

// Render thread only; the instance and its colour are shared without a lock.
// A caller that changes the colour puts the previous one back after its draw.
//
// Draws the wireframe-cube primitive, scaled to the box, with the shader
// manager's unlit colour shader; the shader manager must be initialised
// first. Its GL objects live in the context current at InitGfx.
class BVCube {
public:
    // Created on first use (thread-safe) and destroyed at exit.
    static BVCube& GetInstance();

    // False, logged, when the colour shader or the cube's buffers are
    // missing.
    bool InitGfx();
    // Releases the cube's GL objects; the next draw makes them again.
    void ReleaseGfx();

    // Draws box transformed by model (an oriented box); false when the
    // graphics could not be made.
    bool RenderBV(const RenderContext& context, const glm::mat4& model, const AABB& box);
    // The box in world space.
    bool RenderAABB(const RenderContext& context, const AABB& box);
    // The axis-aligned box around the eight corners of box transformed by
    // model, in world space.
    bool RenderTransformedAABB(const RenderContext& context, const glm::mat4& model, const AABB& box);

    const glm::vec4& GetColor() const { return m_color; }
    void SetColor(const glm::vec4& color) { m_color = color; }
    void SetColor(const glm::vec3& color) { m_color = glm::vec4(color, 1.0f); }

private:
    BVCube() = default;

    glm::vec4 m_color{0.0f, 1.0f, 0.0f, 1.0f};  // RGBA, green
    bool m_initialized = false;
    std::shared_ptr<Shader> m_shader;
    std::shared_ptr<Mesh> m_mesh;
    std::shared_ptr<Material> m_material;
};

}  // namespace qv
