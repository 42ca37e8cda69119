// LightGizmo: the light's shapes, their size and colour, and their wireframe
// drawing.
#include <dorvalescene/nodes/gizmos/lightgizmo.h>

#include <cmath>
#include <utility>

#include <glad/gl.h>
#include <glm/trigonometric.hpp>

#include <dorvalescene/core/scene.h>
#include <dorvalescene/nodes/meshnode.h>
#include <dorvalescene/resources/material.h>
#include <dorvalescene/resources/primitives/arrow.h>
#include <dorvalescene/resources/primitives/cone.h>
#include <dorvalescene/resources/primitives/icosphere.h>
#include <dorvalescene/resources/resourcemanager.h>
#include <dorvalescene/shaders/shadermanager.h>
#include <dorvalescene/nodeutils/gizmoutils.h>
#include <logging/logger.h>
#include <utils/mathutils.h>

namespace qv {
namespace {

// A sphere of size 0 would make a degenerate matrix.
constexpr float kMinPointScale = 0.0001f;

}  // namespace

LightGizmo::LightGizmo(Scene* scene, const std::string& name)
    : GizmoNode(scene, name, Uuid()), m_savedPolygonModes{GL_FILL, GL_FILL} {
    SetNodeType(NodeType::LightGizmo);
}

LightGizmo::~LightGizmo() = default;

// Empty when there is no tracker or it is not a LightNode. The weak result does not keep the light
// alive.
std::weak_ptr<LightNode> LightGizmo::GetLight() const {
    return std::dynamic_pointer_cast<LightNode>(LockTracker());
}

bool LightGizmo::InitGizmo(std::shared_ptr<LightNode> light) {
    // Refused before anything is changed, so a failed call leaves the gizmo as it was.
    if (!light) {
        return false;
    }
    SetTracker(std::move(light));
    Scene* scene = GetScene();
    const std::string name = GetName();

    m_material = std::make_shared<Material>(name + " Light Material");
    if (std::shared_ptr<ResourceManager> resources = scene != nullptr ? scene->GetResourceManager() : nullptr) {
        // The material the manager hands back is the one kept, so UpdateGizmo colours the same
        // object the shapes are given.
        m_material = resources->AddMaterial(m_material);
    }
    m_shader = ShaderManager::GetSceneShader(scene, "UnlitColor");
    // A missing shader does not stop the setup: the shapes are still built, with a null shader in
    // their list.
    if (!m_shader && ShaderManager::IsMissingShaderAFault(scene)) {
        LOG_WARNING("Failed to retrieve shader for light");
    }

    m_display = std::make_shared<NodeBase>(scene, name + "Display", Uuid());
    m_display->SetNodeType(NodeType::LightGizmo);
    AddChild(m_display, false);
    // The order must match kDirectional, kPoint and kSpot, because m_shapes is filled by position
    // here and read through those constants elsewhere.
    const std::pair<const char*, std::shared_ptr<Mesh>> shapes[kShapeCount] = {
        {"Directional", Arrow::GetMesh(scene)},
        {"Point", IcoSphere::GetMesh(scene)},
        {"Spot", Cone::GetMesh(scene)},
    };
    const GizmoUtils::Shading shading = GizmoUtils::ShadingOf(*this, false);
    for (int i = 0; i < kShapeCount; ++i) {
        auto shape = std::make_shared<MeshNode>(scene, shapes[i].first, shapes[i].second,
                                                std::vector<std::shared_ptr<Material>>{m_material},
                                                std::vector<std::shared_ptr<Shader>>{m_shader}, Uuid());
        m_display->AddChild(shape, false);
        GizmoUtils::ConfigureSubComponent(scene, name, shapes[i].first, shape, NodeType::LightGizmo, shading, false,
                                          false);
        m_shapes[i] = std::move(shape);
    }
    // The cone's apex (at +Y) turns to the light and its base opens along the
    // light's +Z, one unit (the range, once scaled) away.
    m_shapes[kSpot]->SetLocalTransform(glm::vec3(0.0f, 0.0f, 1.0f), QuatFromEulerDegrees(glm::vec3(-90.0f, 0.0f, 0.0f)));
    // Set last, since CheckRender and UpdateGizmo take it as proof that the material, display node
    // and shapes exist.
    m_initialized = true;
    return true;
}

// Turns the light's values into the scale of the display node. Types other than point and spot
// keep size 1, whatever their range.
glm::vec3 LightGizmo::DisplayScale(LightType type, float range, float coneAngleDegrees) {
    switch (type) {
        case LightType::Point: {
            // Only a range of exactly 0 is replaced; a range of 5 gives (5, 5, 5).
            const float size = range == 0.0f ? kMinPointScale : range;
            return glm::vec3(size);
        }
        case LightType::Spot: {
            // The width grows with the range and the tangent of half the cone angle. Range 10 and
            // 90 degrees give tan(45) = 1, so the scale is (40, 40, 10).
            const float side = 4.0f * range * std::tan(glm::radians(coneAngleDegrees * 0.5f));
            return glm::vec3(side, side, range);
        }
        default:
            return glm::vec3(1.0f);
    }
}

bool LightGizmo::CheckRender(const RenderContext& context) {
    if (!GizmoNode::CheckRender(context)) {
        return false;
    }
    if (!m_initialized) {
        LOG_WARNING("Sub components are not initialized for LightGizmo");
        return false;
    }
    // A gizmo of no scene has no switch to show it.
    const Scene* scene = GetScene();
    // The scene's lighting settings hold one switch for the light shapes, checked after the
    // gizmo's own tests.
    return scene != nullptr && scene->GetLightingSettings().IsRenderLightMesh();
}

void LightGizmo::PreRender(const RenderContext&) {
    // OpenGL may return two values for this query, front and back, so the buffer needs room for
    // both.
    GLint modes[2] = {GL_FILL, GL_FILL};
    glGetIntegerv(GL_POLYGON_MODE, modes);
    m_savedPolygonModes = {modes[0], modes[1]};
    glPolygonMode(GL_FRONT_AND_BACK, GL_LINE);
}

void LightGizmo::PostRender(const RenderContext&) {
    // Without this, whatever is drawn next would stay in wireframe. Core profiles accept only
    // GL_FRONT_AND_BACK here, so one mode is set for both faces.
    glPolygonMode(GL_FRONT_AND_BACK, static_cast<GLenum>(m_savedPolygonModes[0]));
}

bool LightGizmo::UpdateGizmo(int64_t frameTimeMs) {
    // The base step runs first and its result is kept, so tracker movement is reported even when
    // the light's shape is unchanged.
    bool changed = GizmoNode::UpdateGizmo(frameTimeMs);
    if (!m_initialized) {
        return changed;
    }
    std::shared_ptr<LightNode> light = std::dynamic_pointer_cast<LightNode>(LockTracker());
    if (!light) {
        return changed;
    }
    // Done before the early return below, so a new colour or intensity shows without the shapes
    // being set up again.
    m_material->SetDiffuse(glm::vec4(light->GetColor() * light->GetIntensity(), 1.0f));

    const LightType type = light->GetLightType();
    const float range = light->GetRange();
    const float coneAngle = light->GetConeAngle();
    // m_shapesConfigured forces the first pass through, when the remembered values do not yet
    // describe what is shown.
    if (m_shapesConfigured && type == m_shownLightType && range == m_shownRange && coneAngle == m_shownConeAngle) {
        return changed;
    }
    // An unknown type gives -1, which matches no index, so the loop disables all the shapes.
    const int shown = type == LightType::Directional ? kDirectional
                      : type == LightType::Point     ? kPoint
                      : type == LightType::Spot      ? kSpot
                                                     : -1;
    for (int i = 0; i < kShapeCount; ++i) {
        m_shapes[i]->SetEnabled(i == shown);
    }
    // The scale sits on the parent of the shapes, so it also stretches the spot cone's offset: one
    // unit along Z becomes 10 for a range of 10.
    m_display->SetLocalScale(DisplayScale(type, range, coneAngle));
    m_shapesConfigured = true;
    m_shownLightType = type;
    m_shownRange = range;
    m_shownConeAngle = coneAngle;
    // A new scale changes the extent of the shapes, so the node is marked dirty.
    MarkDirty();
    return true;
}

}  // namespace qv
