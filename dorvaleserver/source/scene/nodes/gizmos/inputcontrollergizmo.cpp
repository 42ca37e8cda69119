// InputControllerGizmo: construction and the tracker binding.
#include <dorvaleserver/scene/nodes/gizmos/inputcontrollergizmo.h>

#include <dorvaleserver/sceneutils/trackers/inputcontrollertracker.h>

namespace qv {

InputControllerGizmo::InputControllerGizmo(Scene* scene, const Uuid& id)
    : GizmoNode(scene, "InputControllerGizmo", id) {
    SetNodeType(NodeType::InputControllerGizmo);
}

InputControllerGizmo::~InputControllerGizmo() = default;

bool InputControllerGizmo::InitGizmo(std::shared_ptr<InputControllerTracker> tracker, int32_t controllerId) {
    if (!tracker) {
        return false;
    }
    m_tracker = std::move(tracker);
    m_controllerId = controllerId;
    return true;
}

bool InputControllerGizmo::UpdateGizmo(int64_t) {
    if (!m_tracker) {
        return false;
    }
    const glm::vec3 position = m_tracker->GetWorldPosition();
    const glm::quat rotation = m_tracker->GetWorldRotation();
    if (position == GetLocalPosition() && rotation == GetLocalRotation()) {
        return false;
    }
    SetLocalTransform(position, rotation);
    return true;
}

}  // namespace qv
