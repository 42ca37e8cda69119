// QueryVolumeGizmo's definitions, included by the file of each kind that
// instantiates it.
#pragma once

#include <string>
#include <vector>

#include <logging/logger.h>
#include <utils/uuid.h>

#include <dorvalescene/core/scene.h>
#include <dorvalesensing/gizmos/queryvolumegizmo.h>
#include <dorvalescene/nodes/meshnode.h>
#include <dorvalescene/resources/material.h>
#include <dorvalescene/resources/primitives/wireframecube.h>
#include <dorvalescene/resources/resourcemanager.h>
#include <dorvalescene/shaders/shadermanager.h>
#include <dorvalescene/nodeutils/gizmoutils.h>

namespace qv {

// Only names the node and makes it unselectable. The box is built by the first UpdateGizmo, so the
// gizmo does not pass CheckRender before that.
template <typename Traits>
QueryVolumeGizmo<Traits>::QueryVolumeGizmo(Scene* scene, std::shared_ptr<GizmoPool> pool)
    : PooledGizmoNode(scene, std::move(pool), "New Gizmo", Uuid()) {
    SetName(Traits::kNodeName);
    SetSelectable(false);
}

template <typename Traits>
QueryVolumeGizmo<Traits>::~QueryVolumeGizmo() = default;

// The result is never null. If the scene is null or does not accept the gizmo, the error is logged
// and the volume is still returned, so the caller cannot tell failure from the pointer.
template <typename Traits>
std::shared_ptr<PooledGizmoNode> QueryVolumeGizmo<Traits>::MakePooled(Scene* scene, std::shared_ptr<GizmoPool> pool) {
    auto volume = std::make_shared<QueryVolumeGizmo<Traits>>(scene, std::move(pool));
    if (scene == nullptr || !scene->AddGizmo(volume)) {
        LOG_ERROR("Failed to initialize %s gizmo", Traits::kKindName);
    }
    return volume;
}

// Finds or makes the material, fetches the shader and attaches one wireframe cube as the child
// that shows the volume.
template <typename Traits>
bool QueryVolumeGizmo<Traits>::InitGizmo() {
    Scene* scene = GetScene();
    std::shared_ptr<ResourceManager> resources = scene != nullptr ? scene->GetResourceManager() : nullptr;
    // Volumes of one kind share a material by name. One that is found keeps its present colour;
    // only a new one is set to blue.
    std::shared_ptr<Material> material = resources ? resources->GetMaterialByName(Traits::kMaterialName) : nullptr;
    if (!material) {
        material = std::make_shared<Material>(Traits::kMaterialName);
        if (resources) {
            material = resources->AddMaterial(material);
        }
        material->SetDiffuse(glm::vec4(0.0f, 0.0f, 1.0f, 1.0f));
    }
    // Tested before the mesh node is made, so a failure leaves no child behind and the initialised
    // flag unset.
    std::shared_ptr<Shader> shader = ShaderManager::GetSceneShader(scene, "UnlitColor");
    if (!shader) {
        LOG_ERROR("Failed to retrieve shader for %s gizmo", Traits::kKindName);
        return false;
    }
    m_extents = std::make_shared<MeshNode>(scene, "Extents", WireframeCube::GetMesh(scene),
                                           std::vector<std::shared_ptr<Material>>{material},
                                           std::vector<std::shared_ptr<Shader>>{shader}, Uuid());
    AddChild(m_extents, false);
    GizmoUtils::ConfigureSubComponent(scene, GetName(), "Extents", m_extents, NodeType::GizmoNode,
                                      GizmoUtils::ShadingOf(*this, false), false, false);
    // Set last, so CheckRender lets the gizmo draw only once the cube is attached and configured.
    m_initialized.store(true);
    return true;
}

template <typename Traits>
bool QueryVolumeGizmo<Traits>::CheckRender(const RenderContext& context) {
    if (!PooledGizmoNode::CheckRender(context)) {
        return false;
    }
    if (m_initialized.load()) {
        return true;
    }
    // The flag limits the warning to one per gizmo, although the check may fail on every frame.
    if (!m_warnedUninitialized) {
        LOG_WARNING("Sub components are not initialized for %s", Traits::kNodeName);
        m_warnedUninitialized = true;
    }
    return false;
}

// Initialises on the first call, lets the traits drive the tracker, then runs the base update in
// every case.
template <typename Traits>
bool QueryVolumeGizmo<Traits>::UpdateGizmo(int64_t frameTimeMs) {
    // The attempt is recorded before it is made, so a failed initialisation is logged once and not
    // repeated each frame. The tracker is driven even then.
    if (!m_initAttempted) {
        m_initAttempted = true;
        if (!InitGizmo()) {
            LOG_ERROR("Failed to initialize %s gizmo", Traits::kKindName);
        }
    }
    std::shared_ptr<ITransform> tracker = LockTracker();
    // An enabled tracker is enough to be driven even while the node itself is disabled. A loading
    // scene or a missing tracker skips the step.
    if ((NodeBase::IsEnabled() || (tracker && tracker->IsEnabled())) && !(GetScene() != nullptr && GetScene()->IsLoading()) &&
        tracker) {
        if (auto typed = std::dynamic_pointer_cast<Tracker>(tracker)) {
            Traits::Drive(*typed, GetScene(), frameTimeMs);
        } else if (!m_warnedWrongTracker) {
            // Logged once per gizmo; a tracker of the wrong type is simply not driven.
            LOG_ERROR("%s follows a tracker of another kind", Traits::kNodeName);
            m_warnedWrongTracker = true;
        }
    }
    return PooledGizmoNode::UpdateGizmo(frameTimeMs);
}

}  // namespace qv
