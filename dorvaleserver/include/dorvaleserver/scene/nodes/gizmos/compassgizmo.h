// CompassGizmo: the orientation marker of the scene view.
#pragma once

#include <memory>

#include <dorvaleserver/scene/nodes/gizmonode.h>

namespace qv {

class SceneViewCamera;

// Node type 9, not selectable, drawn over the room in the scene view.
//
// So far the node and its camera binding; the compass mesh and its placement
// in the view come with the gizmo kinds.
class CompassGizmo : public GizmoNode {
public:
    // A nil id is replaced by a fresh one.
    CompassGizmo(Scene* scene, const Uuid& id);
    ~CompassGizmo() override;

    // Binds the compass to the camera it is shown in (held weakly); false
    // without one.
    bool InitGizmo(const std::shared_ptr<SceneViewCamera>& camera);

private:
    std::weak_ptr<SceneViewCamera> m_camera;
};

}  // namespace qv
