// GizmoNode: the gizmo defaults and the per-frame hooks.
#include <dorvaleserver/scene/nodes/gizmonode.h>

namespace qv {

GizmoNode::GizmoNode(Scene* scene, const std::string& name, const Uuid& id) : NodeBase(scene, name, id) {
    SetNodeType(NodeType::GizmoNode);
    SetUseLighting(false);
    SetUseTintOverride(true);
    SetUseReplacementShaders(false);
    SetScalable(false);
    SetSelectionFlags(1);
}

GizmoNode::~GizmoNode() = default;

bool GizmoNode::IsRequestingRemoval() {
    return false;
}

bool GizmoNode::UpdateGizmo(int64_t) {
    return false;
}

bool GizmoNode::GetHeadposeFollow() {
    return false;
}

void GizmoNode::SetHeadposeFollow(bool) {}

}  // namespace qv
