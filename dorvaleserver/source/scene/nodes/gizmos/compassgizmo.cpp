// CompassGizmo: construction and the camera binding.
#include <dorvaleserver/scene/nodes/gizmos/compassgizmo.h>

#include <dorvaleserver/scene/camera/sceneviewcamera.h>

namespace qv {

// Builds a gizmo bound to a scene view camera, with selection flags 0 in place of the GizmoNode
// default; InitGizmo refuses a null camera with false and keeps any earlier binding.
CompassGizmo::CompassGizmo(Scene* scene, const Uuid& id) : GizmoNode(scene, "CompassGizmo", id) {
    SetNodeType(NodeType::CompassGizmo);
    SetSelectionFlags(0);
}

CompassGizmo::~CompassGizmo() = default;

bool CompassGizmo::InitGizmo(const std::shared_ptr<SceneViewCamera>& camera) {
    if (!camera) {
        return false;
    }
    m_camera = camera;
    return true;
}

}  // namespace qv
