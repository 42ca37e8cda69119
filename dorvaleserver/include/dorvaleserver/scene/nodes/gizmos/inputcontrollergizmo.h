// InputControllerGizmo: the gizmo of one simulated input controller.
#pragma once

#include <cstdint>
#include <memory>

#include <dorvaleserver/scene/nodes/gizmonode.h>

namespace qv {

class InputControllerTracker;

// Node type 5. Follows its controller's tracker (a weak link, so it leaves
// the scene once the tracker manager drops the tracker) and is hidden while
// the tracker is disabled.
//
// So far the node and the tracker binding; the controller model and its
// input device come with the gizmo kinds.
class InputControllerGizmo : public GizmoNode {
public:
    // A nil id is replaced by a fresh one.
    InputControllerGizmo(Scene* scene, const Uuid& id);
    ~InputControllerGizmo() override;

    // Follows the tracker of controller controllerId; false without a
    // tracker.
    bool InitGizmo(std::shared_ptr<InputControllerTracker> tracker, int32_t controllerId);

    int32_t GetControllerId() const { return m_controllerId; }

private:
    int32_t m_controllerId = 0;
};

}  // namespace qv
