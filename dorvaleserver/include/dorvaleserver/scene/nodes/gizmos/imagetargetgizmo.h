// ImageTargetGizmo: the gizmo of one image target.
#pragma once

#include <dorvaleserver/scene/nodes/gizmonode.h>

namespace qv {

// Node type 7, named "ImageTargetGizmo", lit. The scene keeps a list of these
// for its visibility test. So far only the node; the target's image, tracker
// and tracking state come with the gizmo kinds.
class ImageTargetGizmo : public GizmoNode {
public:
    // A nil id is replaced by a fresh one.
    ImageTargetGizmo(Scene* scene, const Uuid& id);
    ~ImageTargetGizmo() override;
};

}  // namespace qv
