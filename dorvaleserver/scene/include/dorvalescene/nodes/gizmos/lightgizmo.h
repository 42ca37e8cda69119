// LightGizmo: the wireframe marker of a light of the room: an arrow for a
// directional light, a sphere of its range for a point light, a cone of its
// range and angle for a spot light, in the light's colour.
#pragma once

#include <array>
#include <memory>
#include <string>

#include <dorvalescene/nodes/gizmonode.h>
#include <dorvalescene/nodes/lightnode.h>

namespace qv {

class Material;
class MeshNode;
class Shader;

// Node type 17. Follows its LightNode as its tracker, so it stands where the
// light stands and asks to be removed once the light is gone. Drawn only
// while the lights' "RenderLightMesh" switch is on.
//
// The shapes hang below a display node of the gizmo's own, which carries the
// size taken from the light's range and cone: the light itself is never
// scaled by its marker.
//
// Threads: InitGizmo runs before the gizmo is added to the scene; UpdateGizmo
// and the render hooks on the main thread, which alone touches the shapes,
// the display node and the material.
class LightGizmo : public GizmoNode {
public:
    enum Shape { kDirectional = 0, kPoint = 1, kSpot = 2, kShapeCount = 3 };

    LightGizmo(Scene* scene, const std::string& name);
    ~LightGizmo() override;

    // Follows light and builds the three shapes with the gizmo's own
    // material and the "UnlitColor" shader (a missing shader is logged and
    // the shapes are built all the same). False only for an empty light.
    bool InitGizmo(std::shared_ptr<LightNode> light);
    std::weak_ptr<LightNode> GetLight() const;

    // The gizmo's rule, then "RenderLightMesh"; refused (with a warning)
    // before InitGizmo.
    bool CheckRender(const RenderContext& context) override;
    // Draws the shapes as wireframes: the polygon mode is switched to lines
    // for the children and restored after them.
    void PreRender(const RenderContext& context) override;
    void PostRender(const RenderContext& context) override;
    // Recolours the material with the light's colour times its intensity every
    // frame; picks and sizes the shape when the light's type, range or cone
    // angle changed.
    bool UpdateGizmo(int64_t frameTimeMs) override;

    // Main thread; empty before InitGizmo.
    std::shared_ptr<MeshNode> GetShape(Shape shape) const { return m_shapes[shape]; }
    std::shared_ptr<NodeBase> GetDisplayNode() const { return m_display; }
    std::shared_ptr<Material> GetMaterial() const { return m_material; }

    // The display scale of a light: (1, 1, 1) for a directional light and
    // unknown types; (range, range, range) for a point light (0.0001 for a
    // range of 0, so the sphere never collapses); for a spot light
    // (s, s, range) with s = 4 range tan(cone angle / 2).
    static glm::vec3 DisplayScale(LightType type, float range, float coneAngleDegrees);

private:
    bool m_initialized = false;
    std::array<std::shared_ptr<MeshNode>, kShapeCount> m_shapes;
    std::shared_ptr<NodeBase> m_display;
    std::array<int, 2> m_savedPolygonModes;
    std::shared_ptr<Material> m_material;
    std::shared_ptr<Shader> m_shader;
    LightType m_shownLightType = LightType::Directional;
    float m_shownConeAngle = 0.0f;
    float m_shownRange = 0.0f;
    bool m_shapesConfigured = false;
};

}  // namespace qv
