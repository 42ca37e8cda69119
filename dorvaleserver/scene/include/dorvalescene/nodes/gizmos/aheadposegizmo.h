// AHeadposeGizmo: the gizmo of the simulated head as the scene and the other
// gizmos know it; its kind, with the head-pose device it moves, lives in
// sensing (HeadposeGizmo).
#pragma once

#include <dorvalescene/nodes/gizmonode.h>

namespace qv {

// Node type 4 (NodeType::HeadposeGizmo). The scene finds it among the roots
// of its gizmo graph (Scene::GetHeadposeGizmoNode); the gizmos that follow
// the head read its world pose, and place themselves once it stands at its
// starting pose. Threads: as GizmoNode; IsAtStartingPose from any thread.
class AHeadposeGizmo : public GizmoNode {
public:
    using GizmoNode::GizmoNode;
    ~AHeadposeGizmo() override = default;

    // Whether the gizmo has been seen at its starting pose (never cleared).
    virtual bool IsAtStartingPose() const = 0;
};

}  // namespace qv
