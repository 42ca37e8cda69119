// LightGizmo: construction and the binding to its light.
#include <dorvaleserver/scene/nodes/gizmos/lightgizmo.h>

#include <utility>

#include <dorvaleserver/scene/nodes/lightnode.h>

namespace qv {

LightGizmo::LightGizmo(Scene* scene, const std::string& name) : GizmoNode(scene, name, Uuid()) {
    SetNodeType(NodeType::LightGizmo);
}

LightGizmo::~LightGizmo() = default;

bool LightGizmo::InitGizmo(std::shared_ptr<LightNode> light) {
    if (!light) {
        return false;
    }
    m_light = std::move(light);
    return true;
}

}  // namespace qv
