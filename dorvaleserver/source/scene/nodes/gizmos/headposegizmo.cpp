// HeadposeGizmo: construction.
#include <dorvaleserver/scene/nodes/gizmos/headposegizmo.h>

namespace qv {

// Builds a gizmo with lighting and replacement shaders on, both switched off by the GizmoNode
// constructor that runs first.
HeadposeGizmo::HeadposeGizmo(Scene* scene, const Uuid& id) : GizmoNode(scene, "HeadposeGizmo", id) {
    SetNodeType(NodeType::HeadposeGizmo);
    SetUseLighting(true);
    SetUseReplacementShaders(true);
}

HeadposeGizmo::~HeadposeGizmo() = default;

}  // namespace qv
