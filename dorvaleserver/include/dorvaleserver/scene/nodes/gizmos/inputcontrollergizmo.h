// InputControllerGizmo: the gizmo of one simulated input controller.
#pragma once

#include <cstdint>
#include <memory>

#include <dorvaleserver/scene/nodes/gizmonode.h>

namespace qv {

class InputControllerTracker;

// Node type 5. Follows its controller's tracker in the scene's per-frame
// update (main thread).
//
// So far the node and the tracker binding; the controller model and its
// input device come with the gizmo kinds.
class InputControllerGizmo : public GizmoNode {
public:
    // A nil id is replaced by a fresh one.
    InputControllerGizmo(Scene* scene, const Uuid& id);
    ~InputControllerGizmo() override;

    // Binds the gizmo to the tracker of controller controllerId; false
    // without a tracker.
    bool InitGizmo(std::shared_ptr<InputControllerTracker> tracker, int32_t controllerId);
    // Takes the tracker's pose; true when it changed.
    bool UpdateGizmo(int64_t frameTimeMs) override;

    int32_t GetControllerId() const { return m_controllerId; }

private:
    std::shared_ptr<InputControllerTracker> m_tracker;
    int32_t m_controllerId = 0;
};

}  // namespace qv
