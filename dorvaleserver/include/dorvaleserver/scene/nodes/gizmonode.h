// GizmoNode: the base of the nodes that show something other than room
// content (head set, controllers, light markers, manipulators...).
#pragma once

#include <cstdint>
#include <string>

#include <dorvaleserver/scene/core/nodebase.h>

namespace qv {

// A gizmo lives as a top-level node of the scene's gizmo graph. The scene
// polls every top-level gizmo once per frame on the main thread:
// IsRequestingRemoval, then UpdateGizmo.
//
// So far the node defaults of a gizmo and the per-frame hooks, which a gizmo
// kind overrides; the tracker link and head-pose follow come with the gizmo
// kinds.
class GizmoNode : public NodeBase {
public:
    // Node type 3; unlit, tint override on, no replacement shaders, not
    // scalable, selected on its own (selection group 1).
    GizmoNode(Scene* scene, const std::string& name, const Uuid& id);
    ~GizmoNode() override;

    // True when the gizmo asks to be taken out of the scene; the scene then
    // removes it in its next update. False here.
    virtual bool IsRequestingRemoval();
    // The gizmo's per-frame step; true when it changed and the view should be
    // redrawn. frameTimeMs is the scene update's frame time. Nothing here.
    virtual bool UpdateGizmo(int64_t frameTimeMs);
    virtual bool GetHeadposeFollow();
    virtual void SetHeadposeFollow(bool follow);
};

}  // namespace qv
