// HeadposeGizmo: the gizmo of the simulated head pose.
#pragma once

#include <atomic>

#include <dorvaleserver/scene/nodes/gizmonode.h>

namespace qv {

// Node type 4, named "HeadposeGizmo", lit. The scene finds it among the roots
// of its gizmo graph. So far only the node; the head-set model, its camera
// and device binding come with the gizmo kinds.
class HeadposeGizmo : public GizmoNode {
public:
    // A nil id is replaced by a fresh one.
    HeadposeGizmo(Scene* scene, const Uuid& id);
    ~HeadposeGizmo() override;

    // Whether the gizmo has been seen at its starting pose (never cleared).
    bool IsAtStartingPose() const { return m_atStartingPose.load(); }

private:
    std::atomic<bool> m_atStartingPose{false};
};

}  // namespace qv
