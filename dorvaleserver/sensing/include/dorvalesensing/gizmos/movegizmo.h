// MoveGizmo: the translation manipulator.
#pragma once

#include <memory>

#include <dorvalesensing/gizmos/manipulatorgizmo.h>

namespace qv {

// Three arrows (one axis each), three plane handles (two axes each) and a
// camera-facing handle (free in the screen plane). A drag moves the
// selection by the mouse's movement on the drag plane, kept to the axes the
// handle allows; with snapping the target snaps to multiples of the
// selection's move snap size, along the gizmo's axes in local reference mode.
// Threads as ManipulatorGizmo.
class MoveGizmo : public ManipulatorGizmo {
public:
    enum Component { kXAxis = 0, kYAxis, kZAxis, kXYPlane, kXZPlane, kYZPlane, kScreenSpace, kComponentCount };

    explicit MoveGizmo(Scene* scene);
    ~MoveGizmo() override;

    void StartComponentDrag(const std::shared_ptr<NodeBase>& hitNode, const glm::vec3& hitPoint,
                            const std::shared_ptr<Camera>& camera, int x, int y) override;
    void UpdateComponentDrag(const std::shared_ptr<Camera>& camera, int x, int y) override;
    // The snapping step of a drag: moves the tracker to the snapped form of
    // its position plus delta and shifts the drag start point by the
    // correction, so the selection never drifts from the mouse.
    void SnapPosition(const std::shared_ptr<ITransform>& tracker, const glm::vec3& hitPoint, const glm::vec3& delta);
};

}  // namespace qv
