// ViewGridGizmo: the floor grid of the scene view.
#pragma once

#include <dorvaleserver/scene/nodes/gizmonode.h>

namespace qv {

// Node type 10, not selectable. Its enabled flag follows the setting
// "ViewGridGizmoEnabled" of the scene's configuration state.
//
// So far the node and its switch; the grid mesh comes with the gizmo kinds.
class ViewGridGizmo : public GizmoNode {
public:
    // A nil id is replaced by a fresh one.
    ViewGridGizmo(Scene* scene, const Uuid& id);
    ~ViewGridGizmo() override;

    // Registers the listener of "ViewGridGizmoEnabled" (it runs once at
    // once) when the scene has a configuration state. The gizmo must be held
    // by a std::shared_ptr: the listener holds it weakly. True.
    bool InitGizmo();
    // Stores the flag and writes the setting "ViewGridGizmoEnabled".
    void SetEnabled(bool enabled) override;
};

}  // namespace qv
