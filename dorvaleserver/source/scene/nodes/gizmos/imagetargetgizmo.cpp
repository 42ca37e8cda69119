// ImageTargetGizmo: construction.
#include <dorvaleserver/scene/nodes/gizmos/imagetargetgizmo.h>

namespace qv {

// Builds a gizmo that is lit, unlike the GizmoNode default, while replacement shaders stay off.
ImageTargetGizmo::ImageTargetGizmo(Scene* scene, const Uuid& id) : GizmoNode(scene, "ImageTargetGizmo", id) {
    SetNodeType(NodeType::ImageTargetGizmo);
    SetUseLighting(true);
}

ImageTargetGizmo::~ImageTargetGizmo() = default;

}  // namespace qv
