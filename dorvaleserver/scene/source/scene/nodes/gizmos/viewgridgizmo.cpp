// ViewGridGizmo: construction, the settings, the grid nodes and the
// distance-dependent spacing.
#include <dorvalescene/nodes/gizmos/viewgridgizmo.h>

#include <cmath>
#include <string>
#include <vector>

#include <glm/geometric.hpp>
#include <glm/vec4.hpp>

#include <virtualdevicedatatypes/configurationstate.h>

#include <dorvalescene/camera/camera.h>
#include <dorvalescene/core/scene.h>
#include <dorvalescene/nodes/meshnode.h>
#include <dorvalescene/resources/material.h>
#include <dorvalescene/resources/primitives/grid.h>
#include <dorvalescene/resources/resourcemanager.h>
#include <dorvalescene/shaders/shadermanager.h>
#include <dorvalescene/nodeutils/gizmoutils.h>
#include <logging/logger.h>

#include <dorvalescene/core/scenesettings.h>

namespace qv {
namespace {

// Draws a ground grid at a configurable height whose spacing can grow with the camera's distance
// from the world origin. InitGizmo adds listeners that copy settings into members, then builds two
// grid nodes sharing one mesh, each with its own material. The setters store a value and write it
// to the configuration state. Nothing reaches the nodes until Render, which applies height, scale,
// colour and alpha from the current members.
constexpr const char* kViewGridEnabledKey = "ViewGridGizmoEnabled";
constexpr const char* kColorKey = "ViewGridColor";
constexpr const char* kHeightKey = "ViewGridHeight";
constexpr const char* kExpansionKey = "ViewGridExpansion";
constexpr int kGridSize = 32;
// Grid 1 lies this far above grid 0, so the two never fight for depth.
constexpr float kCoarseGridLift = 0.005f;

}  // namespace

// Spacing doubles each time the distance doubles from 8 m on: below 16 m the base scale is 1, at
// 20 m f is about 1.32 and the scale 2. Shortly before the next doubling the coarser grid is faded
// in over the base one.
ViewGridGizmo::Expansion ViewGridGizmo::ComputeExpansion(float distance) {
    // log2 of 0 is minus infinity: raised to just below 0, one grid of 1 m.
    float f = std::log2(distance * 0.125f);
    // Written as a negated >= so that a NaN distance is caught too. The bound must stay above -1:
    // trunc(-0.99) is 0 and gives scale 1, while trunc(-1) would give 0.5.
    if (!(f >= -0.99f)) {
        f = -0.99f;
    }
    const float n = std::trunc(f);
    const float r = std::ceil(f) - f;
    Expansion expansion;
    expansion.baseScale = std::exp2(n);
    expansion.coarseScale = std::exp2(n + 1.0f);
    // r is what f lacks to the next whole number, and the fade covers its last 0.4. At 14 m f is
    // about 0.81 and r 0.19, so the base grid has alpha 0.48 and the coarse one 0.52. At 12 m r is
    // about 0.415, so there is no fade yet. The f > 0 test keeps distances up to 8 m on one grid.
    if (r <= 0.4f && f > 0.0f) {
        const float a = r * 0.25f * 10.0f;
        expansion.baseAlpha = a;
        expansion.coarseAlpha = 1.0f - a;
        expansion.crossFade = true;
    }
    return expansion;
}

ViewGridGizmo::ViewGridGizmo(Scene* scene, const Uuid& id) : GizmoNode(scene, "ViewGridGizmo", id) {
    SetNodeType(NodeType::ViewGridGizmo);
    SetSelectable(false);
    SetSelectionFlags(0);
    SetTransparencyOverride(true);
    SetShowBoundingVolume(false);
    // Render sets the position itself, at x = 0 and z = 0, so the grid does not move with a
    // tracker.
    SetFollowsTracker(false);
}

ViewGridGizmo::~ViewGridGizmo() = default;

bool ViewGridGizmo::InitGizmo() {
    Scene* scene = GetScene();
    if (cfg::ConfigurationState* state = SettingsOf(scene)) {
        // The listeners hold the gizmo weakly, so they neither keep it alive nor touch it once it
        // is gone. shared_from_this needs a shared_ptr that already owns the gizmo, so this cannot
        // move to the constructor.
        std::weak_ptr<ViewGridGizmo> weak = std::static_pointer_cast<ViewGridGizmo>(shared_from_this());
        state->AddSettingListener(kViewGridEnabledKey, [weak, state] {
            if (auto gizmo = weak.lock()) {
                gizmo->m_gizmoEnabled.store(ReadBoolSetting(*state, kViewGridEnabledKey));
            }
        });
        state->AddSettingListener(kColorKey, [weak, state] {
            glm::vec3 color;
            // A value that does not read as a vector leaves the colour as it was.
            if (auto gizmo = weak.lock(); gizmo && ReadVec3Setting(*state, kColorKey, color)) {
                std::lock_guard lock(gizmo->m_valuesMutex);
                gizmo->m_color = color;
            }
        });
        state->AddSettingListener(kHeightKey, [weak, state] {
            if (auto gizmo = weak.lock()) {
                // Read before the lock is taken, so m_valuesMutex is not held during a call into
                // the configuration state.
                const float height = ReadFloatSetting(*state, kHeightKey);
                std::lock_guard lock(gizmo->m_valuesMutex);
                gizmo->m_height = height;
            }
        });
        state->AddSettingListener(kExpansionKey, [weak, state] {
            if (auto gizmo = weak.lock()) {
                gizmo->m_expansion.store(ReadBoolSetting(*state, kExpansionKey));
            }
        });
    }

    std::shared_ptr<Mesh> mesh = Grid::GetMesh(scene, kGridSize);
    std::shared_ptr<Shader> shader = ShaderManager::GetSceneShader(scene, "UnlitColor");
    // The listeners added above stay in place on this failure, but m_subComponentsInitialized
    // stays false and CheckRender refuses the draw.
    if (!shader) {
        LOG_ERROR("Failed to retrieve shader for view grid");
        return false;
    }
    std::shared_ptr<ResourceManager> resources = scene != nullptr ? scene->GetResourceManager() : nullptr;
    const std::string name = GetName();
    const GizmoUtils::Shading shading = GizmoUtils::ShadingOf(*this, false);
    for (size_t i = 0; i < m_gridNodes.size(); ++i) {
        const std::string gridName = "Grid" + std::to_string(i);
        const std::string materialName = "View Grid Material " + std::to_string(i);
        // Without a scene there is no manager; the material is then created unregistered and used
        // all the same.
        std::shared_ptr<Material> material = resources ? resources->GetMaterialByName(materialName) : nullptr;
        if (!material) {
            material = std::make_shared<Material>(materialName);
            if (resources) {
                material = resources->AddMaterial(material);
            }
            // Only a starting colour for a fresh material: Render overwrites the diffuse value at
            // every draw, for reused materials too.
            material->SetDiffuse(glm::vec4(GetColor(), 1.0f));
        }
        m_gridMaterials[i] = material;
        auto node = std::make_shared<MeshNode>(scene, gridName, mesh, std::vector<std::shared_ptr<Material>>{material},
                                               std::vector<std::shared_ptr<Shader>>{shader}, Uuid());
        AddChild(node, false);
        GizmoUtils::ConfigureSubComponent(scene, name, gridName, node, NodeType::ViewGridGizmo, shading, false, false);
        node->SetSelectable(false);
        m_gridNodes[i] = std::move(node);
    }
    m_gridNodes[1]->SetLocalPosition(glm::vec3(0.0f, kCoarseGridLift, 0.0f));
    // Set only once both nodes and materials exist, because Render uses them without null checks.
    m_subComponentsInitialized = true;
    return true;
}

void ViewGridGizmo::SetGizmoEnabled(bool enabled) {
    m_gizmoEnabled.store(enabled);
    if (cfg::ConfigurationState* state = SettingsOf(GetScene())) {
        state->SetBool(kViewGridEnabledKey, enabled);
    }
}

void ViewGridGizmo::SetColor(const glm::vec3& color) {
    {
        // The lock ends before the write-back. The colour listener takes the same non-recursive
        // mutex, so a listener run from within SetFloatList would otherwise deadlock.
        std::lock_guard lock(m_valuesMutex);
        m_color = color;
    }
    if (cfg::ConfigurationState* state = SettingsOf(GetScene())) {
        state->SetFloatList(kColorKey, {color.x, color.y, color.z});
    }
}

void ViewGridGizmo::SetHeight(float height) {
    {
        std::lock_guard lock(m_valuesMutex);
        m_height = height;
    }
    if (cfg::ConfigurationState* state = SettingsOf(GetScene())) {
        state->SetFloat(kHeightKey, height);
    }
}

void ViewGridGizmo::SetExpansion(bool expansion) {
    m_expansion.store(expansion);
    if (cfg::ConfigurationState* state = SettingsOf(GetScene())) {
        state->SetBool(kExpansionKey, expansion);
    }
}

glm::vec3 ViewGridGizmo::GetColor() const {
    std::lock_guard lock(m_valuesMutex);
    return m_color;
}

float ViewGridGizmo::GetHeight() const {
    std::lock_guard lock(m_valuesMutex);
    return m_height;
}

bool ViewGridGizmo::CheckRender(const RenderContext& context) {
    if (!GizmoNode::CheckRender(context)) {
        return false;
    }
    if (!m_subComponentsInitialized) {
        LOG_WARNING("Sub components are not initialized for ViewGridGizmo");
        return false;
    }
    return m_gizmoEnabled.load();
}

bool ViewGridGizmo::Render(const RenderContext& context) {
    if (!m_subComponentsInitialized) {
        return true;
    }
    const glm::vec3 color = GetColor();
    SetWorldPosition(glm::vec3(0.0f, GetHeight(), 0.0f));
    Expansion expansion;  // one opaque grid of 1 m
    if (m_expansion.load() && context.camera) {
        // The length of the camera's position is its distance from the world origin, not from the
        // grid plane or its height.
        expansion = ComputeExpansion(glm::length(context.camera->GetWorldPosition()));
    }
    m_gridNodes[0]->SetLocalScale(glm::vec3(expansion.baseScale));
    // Without a cross-fade the coarse node keeps its old scale; its alpha is still set below.
    if (expansion.crossFade) {
        m_gridNodes[1]->SetLocalScale(glm::vec3(expansion.coarseScale));
    }
    m_gridMaterials[0]->SetDiffuse(glm::vec4(color, expansion.baseAlpha));
    m_gridMaterials[1]->SetDiffuse(glm::vec4(color, expansion.coarseAlpha));
    return true;
}

}  // namespace qv
