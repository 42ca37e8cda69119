// InputControllerGizmo: construction and the tracker binding.
#include <dorvaleserver/scene/nodes/gizmos/inputcontrollergizmo.h>

#include <dorvaleserver/sceneutils/trackers/inputcontrollertracker.h>

namespace qv {

// Builds a gizmo that follows an input controller. InitGizmo passes the tracker to GizmoNode,
// which then forwards transform calls to it, and keeps the controller id; a null tracker returns
// false and changes nothing.
InputControllerGizmo::InputControllerGizmo(Scene* scene, const Uuid& id)
    : GizmoNode(scene, "InputControllerGizmo", id) {
    SetNodeType(NodeType::InputControllerGizmo);
}

InputControllerGizmo::~InputControllerGizmo() = default;

bool InputControllerGizmo::InitGizmo(std::shared_ptr<InputControllerTracker> tracker, int32_t controllerId) {
    if (!tracker) {
        return false;
    }
    SetTracker(std::move(tracker));
    m_controllerId = controllerId;
    return true;
}

}  // namespace qv
